#include "core/runtime/RyIoDispatcher.h"

#include "core/platform/thread/WaitService.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCategory = "ry.core.runtime.ryiodispatcher";
// The wait thread sets this bit for every report.
constexpr std::uint32_t kReadyBit = 1;

}  // namespace

// One watched handle. Shared by the table, each running wait callback and
// each pending delivery, so it outlives its removal from the table until the
// last of them ends.
class RyIoDispatcher::Entry_ : public std::enable_shared_from_this<Entry_> {
public:
    // Fixed before the handle is registered.
    std::uint64_t id = 0;
    Poster poster;
    std::function<void(std::uint32_t)> callback;
    ry::plat::WaitHandle handle;

    // Lock-free coordination of the wait thread and the delivering thread:
    // `scheduled` is the one token saying a delivery is pending or running,
    // `readyMask` gathers bits between deliveries.
    std::atomic<bool> active{true};
    std::atomic<bool> scheduled{false};
    std::atomic<std::uint32_t> readyMask{0};
    std::atomic<std::uint64_t> waitKey{0};  // 0 once unregistered
    std::atomic<int> refusals{0};           // deliveries dropped in a row

    // Wait thread (report or retry of registration `key`).
    void signalReady(std::uint32_t bits, std::uint64_t key);
    // The delivery, wherever the poster runs it.
    void drainReady(std::uint64_t key);
    // A delivery was destroyed without having run.
    void deliveryDropped(std::uint64_t key);
};

// The state behind one handed-out delivery callable. Posters may copy the
// callable; the last copy to go decides whether it ever ran.
class RyIoDispatcher::Delivery_ {
public:
    Delivery_(std::shared_ptr<Entry_> entry, std::uint64_t key) : entry_(std::move(entry)), key_(key) {}
    ~Delivery_()
    {
        if (!ran_.load(std::memory_order_acquire)) {
            entry_->deliveryDropped(key_);
        }
    }
    Delivery_(const Delivery_&) = delete;
    Delivery_& operator=(const Delivery_&) = delete;

    void run()
    {
        if (!ran_.exchange(true, std::memory_order_acq_rel)) {
            entry_->drainReady(key_);
        }
    }

private:
    std::shared_ptr<Entry_> entry_;
    std::uint64_t key_;
    std::atomic<bool> ran_{false};
};

void RyIoDispatcher::Entry_::signalReady(std::uint32_t bits, std::uint64_t key)
{
    if (!active.load(std::memory_order_acquire) || !callback) {
        return;
    }
    readyMask.fetch_or(bits, std::memory_order_acq_rel);
    bool expected = false;
    if (!scheduled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return;  // the pending delivery will see the new bits
    }
    if (!poster) {
        drainReady(key);
        return;
    }
    auto delivery = std::make_shared<Delivery_>(shared_from_this(), key);
    poster([delivery = std::move(delivery)] { delivery->run(); });
}

void RyIoDispatcher::Entry_::drainReady(std::uint64_t key)
{
    refusals.store(0, std::memory_order_relaxed);
    bool delivered = false;
    while (active.load(std::memory_order_acquire) && callback) {
        delivered = true;
        const std::uint32_t mask = readyMask.exchange(0, std::memory_order_acq_rel);
        if (mask != 0) {
            callback(mask);
        }
        scheduled.store(false, std::memory_order_release);
        if (readyMask.load(std::memory_order_acquire) == 0) {
            break;
        }
        bool expected = false;
        if (!scheduled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            break;  // a report scheduled a delivery of its own meanwhile
        }
    }
    // A readiness watch stays quiet from its report until here, so unread
    // data leads to one more delivery, not a spinning wait thread.
    if (delivered && handle.kind == ry::plat::WaitHandleKind::LevelReadiness &&
        active.load(std::memory_order_acquire)) {
        const ry::runtime::NoPreemptScope section;
        ry::plat::WaitService::instance().rearm(key);
    }
}

void RyIoDispatcher::Entry_::deliveryDropped(std::uint64_t key)
{
    // readyMask keeps its bits: the retry delivers them. For a consumable
    // event they are all that is left of the sets the wait thread consumed.
    scheduled.store(false, std::memory_order_release);
    if (!active.load(std::memory_order_acquire)) {
        return;
    }
    const int inARow = refusals.fetch_add(1, std::memory_order_relaxed);
    const int delayMs = 2 << std::min(inARow, 5);
    const ry::runtime::NoPreemptScope section;
    ry::plat::WaitService::instance().retryLater(key, delayMs);
}

// What a WatchRef finds: the dispatcher while it lives, null afterwards.
// The lock keeps the dispatcher alive while a reference works on it.
struct RyIoDispatcher::WatchRef::Life_ {
    RyMutex mutex{0};
    RyIoDispatcher* dispatcher = nullptr;
};

RyIoDispatcher::RyIoDispatcher() : life_(std::make_shared<WatchRef::Life_>())
{
    life_->dispatcher = this;
}

RyIoDispatcher::~RyIoDispatcher()
{
    {
        RyMutexLocker hold(&life_->mutex);
        life_->dispatcher = nullptr;
    }
    stop();
}

RyIoDispatcher::WatchRef RyIoDispatcher::watchRef(std::uint64_t id)
{
    WatchRef ref;
    if (id != 0) {
        ref.life_ = life_;
        ref.id_ = id;
    }
    return ref;
}

bool RyIoDispatcher::WatchRef::setInterest(std::uint32_t interest) const
{
    const std::shared_ptr<Life_> life = life_.lock();
    if (!life || id_ == 0) {
        return false;
    }
    RyMutexLocker hold(&life->mutex);
    return life->dispatcher != nullptr && life->dispatcher->setInterest(id_, interest);
}

void RyIoDispatcher::WatchRef::unwatch()
{
    const std::uint64_t id = std::exchange(id_, 0);
    const std::shared_ptr<Life_> life = std::exchange(life_, {}).lock();
    if (!life || id == 0) {
        return;
    }
    RyMutexLocker hold(&life->mutex);
    if (life->dispatcher != nullptr) {
        life->dispatcher->unwatchHandle(id);
    }
}

std::uint64_t RyIoDispatcher::watchHandle(const ry::plat::WaitHandle& handle, Poster poster,
                                          std::function<void()> callback, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (handle.isNull() || !callback) {
        return 0;
    }
    auto entry = std::make_shared<Entry_>();
    entry->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    entry->poster = std::move(poster);
    entry->callback = [callback = std::move(callback)](std::uint32_t) { callback(); };
    entry->handle = handle;

    std::weak_ptr<Entry_> weak = entry;
    // Calls into the wait service are no-preempt sections: its lock is one
    // the watchdog cannot see.
    const ry::runtime::NoPreemptScope section;
    const std::uint64_t key = ry::plat::WaitService::instance().add(handle, [weak](std::uint64_t reportKey) {
        if (const std::shared_ptr<Entry_> reported = weak.lock()) {
            reported->signalReady(kReadyBit, reportKey);
        }
    }, errorNumber);
    if (key == 0) {
        RY_LOG_ERROR(kCategory) << "[RyIoDispatcher] RegisterWaitForSingleObject failed";
        return 0;
    }
    entry->waitKey.store(key, std::memory_order_release);
    {
        RyMutexLocker hold(&mutex_);
        if (!stopping_.load(std::memory_order_acquire)) {
            entries_.emplace(entry->id, entry);
            return entry->id;
        }
    }
    unregisterWait_(*entry);
    return 0;
}

bool RyIoDispatcher::setInterest(std::uint64_t id, std::uint32_t interest)
{
    std::shared_ptr<Entry_> entry;
    {
        RyMutexLocker hold(&mutex_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            return false;
        }
        entry = found->second;
    }
    const std::uint64_t key = entry->waitKey.load(std::memory_order_acquire);
    if (key == 0 || entry->handle.kind != ry::plat::WaitHandleKind::LevelReadiness) {
        return false;
    }
    const ry::runtime::NoPreemptScope section;
    ry::plat::WaitService& service = ry::plat::WaitService::instance();
    // While a delivery is pending or running the registration has reported
    // and is disarmed; re-arming it now would only report again into that
    // same delivery, so the delivery's own re-arm takes the new interest.
    // A report racing this check re-arms early at worst: one extra wake.
    if (entry->scheduled.load(std::memory_order_acquire)) {
        return service.setInterestAtRearm(key, interest);
    }
    return service.setInterest(key, interest);
}

void RyIoDispatcher::unwatchHandle(std::uint64_t id)
{
    if (id == 0) {
        return;
    }
    std::shared_ptr<Entry_> entry;
    {
        RyMutexLocker hold(&mutex_);
        const auto found = entries_.find(id);
        if (found == entries_.end()) {
            return;
        }
        entry = std::move(found->second);
        entries_.erase(found);
    }
    unregisterWait_(*entry);
}

void RyIoDispatcher::stop()
{
    std::vector<std::shared_ptr<Entry_>> ended;
    {
        RyMutexLocker hold(&mutex_);
        if (stopping_.load(std::memory_order_acquire)) {
            return;
        }
        stopping_.store(true, std::memory_order_release);
        ended.reserve(entries_.size());
        for (auto& [id, entry] : entries_) {
            ended.push_back(std::move(entry));
        }
        entries_.clear();
    }
    for (const auto& entry : ended) {
        unregisterWait_(*entry);
    }
}

std::size_t RyIoDispatcher::watchCount() const
{
    RyMutexLocker hold(&mutex_);
    return entries_.size();
}

void RyIoDispatcher::unregisterWait_(Entry_& entry)
{
    entry.active.store(false, std::memory_order_release);
    const std::uint64_t key = entry.waitKey.exchange(0, std::memory_order_acq_rel);
    if (key != 0) {
        const ry::runtime::NoPreemptScope section;
        ry::plat::WaitService::instance().remove(key);
    }
}
