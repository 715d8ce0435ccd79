/*
 * Opens a channel's named kernel objects and writes encoded messages into its shared memory,
 * either over one slot or as the next record of a ring. Both writers refuse an oversized message
 * before locking, fill in the data, advance the sequence last and release the mutex before waking
 * readers. A slot overwrites its previous value, while a full ring refuses the push.
 */
#include "core/remote/ChannelEndpoint.h"

#include "core/remote/NotifyProcess.h"
#include "core/remote/ShmWake.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/base/RyLogStream.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ry::ipc::detail {

namespace {

constexpr const char* kCategory = "ry.core.remote.channelendpoint";

bool takeChannelMutex(ry::plat::NamedMutex& mutex)
{
    if (ry::plat::lockHeld(mutex.lock())) {
        return true;
    }
    RY_LOG_ERROR(kCategory) << "[ChannelEndpoint] locking a channel mutex failed: " << mutex.lastErrorNumber();
    return false;
}

}  // namespace

std::unique_ptr<ry::plat::NamedMutex> openEndpointMutex(const RyString& shmName)
{
    auto mutex = std::make_unique<ry::plat::NamedMutex>();
    if (!mutex->open((shmName + "_mtx").view()).ok()) {
        throw std::runtime_error("CreateMutex failed");
    }
    return mutex;
}

std::unique_ptr<ry::plat::NamedSemaphore> openEndpointSemaphore(const RyString& shmName)
{
    auto semaphore = std::make_unique<ry::plat::NamedSemaphore>();
    if (!semaphore->open((shmName + "_sem").view(), 0, 0x7FFFFFFFu).ok()) {
        throw std::runtime_error("CreateSemaphore failed");
    }
    return semaphore;
}

std::unique_ptr<ry::plat::NamedEvent> openEndpointEvent(const RyString& shmName)
{
    auto event = std::make_unique<ry::plat::NamedEvent>();
    if (!event->open((shmName + "_evt").view()).ok()) {
        throw std::runtime_error("CreateEvent failed");
    }
    return event;
}

bool publishSlot(ShmSlotLayout<kChannelPayloadBytes>& slot, ry::plat::NamedMutex& mutex, ry::plat::NamedSemaphore* semaphore,
                 const RyString& domain, const RyString& object, const RyString& channel,
                 const std::uint8_t* message, std::uint32_t length)
{
    // The length is tested first, so an oversized message returns without taking the mutex and the
    // early return never leaves it held.
    if (length > sizeof slot.payload || !takeChannelMutex(mutex)) {
        return false;
    }
    // Payload and size first: a publisher that dies before the increment
    // leaves no new sequence, so no reader takes a half-written value as new.
    std::memcpy(slot.payload, message, length);
    slot.size = length;
    sharedU64(slot.sequence).fetch_add(1, std::memory_order_acq_rel);
    mutex.unlock();
    // Waking happens after the unlock, so a woken reader does not find the mutex still held by
    // this call.
    wakeReaders(&slot.sequence, &slot.waiters, semaphore);
    try {
        std::vector<std::uint32_t> pids = subscriberPids(domain, object, channel);
        // std::unique drops only adjacent duplicates, hence the sort: pids 7, 3, 7 become 3, 7,
        // and a process with several subscriptions is notified once.
        std::sort(pids.begin(), pids.end());
        pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
        for (const std::uint32_t pid : pids) {
            notifyProcess(pid);
        }
    } catch (...) {
        // The value is published; only the wake-ups were lost.
    }
    return true;
}

bool pushQueue(const QueueView& queue, ry::plat::NamedMutex& mutex, ry::plat::NamedSemaphore* semaphore,
               ry::plat::NamedEvent* event, const std::uint8_t* message, std::uint32_t length)
{
    if (length > kChannelPayloadBytes || !takeChannelMutex(mutex)) {
        return false;
    }
    const std::uint64_t w = sharedU64(*queue.writeSequence).load(std::memory_order_acquire);
    const std::uint64_t r = sharedU64(*queue.readSequence).load(std::memory_order_acquire);
    // The sequences are unsigned, so a write sequence behind the read sequence would wrap to a
    // huge count; it is treated as an empty queue instead.
    const std::uint64_t used = w < r ? 0 : w - r;
    if (used >= queue.capacity) {
        mutex.unlock();
        return false;
    }
    // With capacity 4, w = 5 and r = 2, three records are unread and record 6 goes into slot 6 % 4
    // = 2. At w = 6 the queue is full, because record 7 would overwrite unread record 3 in slot 3.
    ShmQueueSlot<kChannelPayloadBytes>& slot = queue.slots[(w + 1) % queue.capacity];
    slot.sequence = w + 1;
    slot.length = length;
    std::memcpy(slot.payload, message, length);
    // The release store comes after the slot is filled, so a reader that acquires the new value
    // also sees the whole record.
    sharedU64(*queue.writeSequence).store(w + 1, std::memory_order_release);
    mutex.unlock();
    if (event != nullptr) {
        (void)event->set();
    }
    wakeReaders(queue.writeSequence, queue.waiters, semaphore);
    return true;
}

}  // namespace ry::ipc::detail
