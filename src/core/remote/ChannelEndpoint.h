// The untyped steps shared by every channel endpoint (ry::ipc::Signal and
// ry::ipc::RingQueue): the kernel objects beside a channel's mapping, and the
// publish and push on its shared layout.
//
// The open functions create or open shmName + "_mtx", "_sem" (count 0,
// maximum 0x7FFFFFFF) and "_evt" and throw std::runtime_error with
// "CreateMutex failed", "CreateSemaphore failed" or "CreateEvent failed" when
// the module refuses. publishSlot and pushQueue run with the message already
// encoded; they take "_mtx" without limit (an abandoned mutex counts as
// taken) and answer false only when the mutex could not be taken at all or,
// for a queue, when it is full. Safe on any thread.
#pragma once

#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/platform/ipc/NamedSemaphore.h"
#include "core/remote/ShmLayouts.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>

namespace ry::ipc::detail {

std::unique_ptr<ry::plat::NamedMutex> openEndpointMutex(const RyString& shmName);
std::unique_ptr<ry::plat::NamedSemaphore> openEndpointSemaphore(const RyString& shmName);
std::unique_ptr<ry::plat::NamedEvent> openEndpointEvent(const RyString& shmName);

// Writes the message into the slot (payload, size, then the atomic sequence
// increment, all under "_mtx"), wakes blocked readers, and sets the notify
// event of every subscriber process of (domain, object, channel).
bool publishSlot(ShmSlotLayout<kChannelPayloadBytes>& slot, ry::plat::NamedMutex& mutex, ry::plat::NamedSemaphore* semaphore,
                 const RyString& domain, const RyString& object, const RyString& channel,
                 const std::uint8_t* message, std::uint32_t length);

// The queue's words, independent of its capacity.
struct QueueView {
    std::uint64_t* writeSequence;
    std::uint64_t* readSequence;
    std::int32_t* waiters;
    ShmQueueSlot<kChannelPayloadBytes>* slots;
    std::uint32_t capacity;
};

// Appends the message as record writeSequence + 1 in slot (w + 1) mod N;
// false when N records wait unread. Then sets "_evt" and wakes readers. No
// process notify event is set.
bool pushQueue(const QueueView& queue, ry::plat::NamedMutex& mutex, ry::plat::NamedSemaphore* semaphore,
               ry::plat::NamedEvent* event, const std::uint8_t* message, std::uint32_t length);

template <std::uint32_t N>
QueueView queueView(ShmQueueLayout<kChannelPayloadBytes, N>& layout) noexcept
{
    return QueueView{&layout.writeSequence, &layout.readSequence, &layout.waiters, layout.slots, N};
}

}  // namespace ry::ipc::detail
