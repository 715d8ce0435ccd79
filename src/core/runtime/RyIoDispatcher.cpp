#include "core/runtime/RyIoDispatcher.h"

#include "core/platform/thread/ReadinessSet.h"
#include "core/platform/thread/WaitService.h"
#include "core/base/AtomicThread.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyMutexLocker.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

constexpr const char* kIoDispatcherCategory = "ry.core.runtime.ryiodispatcher";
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

    // Loop watches only (loop fixed before the handle is added). The
    // registration fields are under the loop set's mutex.
    std::shared_ptr<LoopSet_> loop;
    std::uint32_t wanted = 0;      // the interest asked for
    std::uint32_t registered = 0;  // what the set holds (a superset of wanted while in it)
    bool inSet = false;
    // Out of the set until its pending delivery has run. Raised only by the
    // loop thread's wait (under the mutex), so on that thread a lowered flag
    // can be read without the mutex; any thread may lower it under it.
    std::atomic<bool> parked{false};

    // Wait thread (report or retry of registration `key`).
    void signalReady(std::uint32_t bits, std::uint64_t key);
    // The delivery, wherever the poster runs it.
    void drainReady(std::uint64_t key);
    // A delivery was destroyed without having run.
    void deliveryDropped(std::uint64_t key);
};

// One handed-out delivery callable: it runs the entry's delivery once, or,
// destroyed unrun, reports the delivery dropped. Posters may copy it; the
// first copy moves the state into a record all copies share, and the last
// copy to go decides whether it ever ran. Uncopied (the loop's poster and
// the pool only move it) the call is the callable's one allocation.
class RyIoDispatcher::Delivery_ {
public:
    Delivery_(std::shared_ptr<Entry_> entry, std::uint64_t key) noexcept : entry_(std::move(entry)), key_(key) {}
    Delivery_(Delivery_&& other) noexcept
        : entry_(std::move(other.entry_)), key_(other.key_), ran_(other.ran_), shared_(std::move(other.shared_))
    {
    }
    Delivery_(const Delivery_& other) : key_(other.key_)
    {
        if (!other.shared_) {
            other.shared_ = std::make_shared<Shared_>(std::move(other.entry_), other.key_, other.ran_);
        }
        shared_ = other.shared_;
    }
    Delivery_& operator=(const Delivery_&) = delete;
    Delivery_& operator=(Delivery_&&) = delete;
    ~Delivery_()
    {
        if (entry_ && !ran_) {
            entry_->deliveryDropped(key_);
        }
    }

    void operator()()
    {
        if (shared_) {
            shared_->run();
        } else if (entry_ && !ran_) {
            ran_ = true;
            entry_->drainReady(key_);
        }
    }

private:
    struct Shared_ {
        Shared_(std::shared_ptr<Entry_> entry, std::uint64_t key, bool ran) noexcept
            : entry(std::move(entry)), key(key), ran(ran)
        {
        }
        ~Shared_()
        {
            if (!ran.load(std::memory_order_acquire)) {
                entry->deliveryDropped(key);
            }
        }
        void run()
        {
            if (!ran.exchange(true, std::memory_order_acq_rel)) {
                entry->drainReady(key);
            }
        }
        std::shared_ptr<Entry_> entry;
        std::uint64_t key;
        std::atomic<bool> ran;
    };

    // Null once the state moved into shared_ (or this was moved from).
    mutable std::shared_ptr<Entry_> entry_;
    std::uint64_t key_;
    bool ran_ = false;
    mutable std::shared_ptr<Shared_> shared_;
};

// The loop's readiness set and its watches. Shared by the dispatcher and by
// every loop entry, so a delivery still queued after the dispatcher is gone
// finds it.
class RyIoDispatcher::LoopSet_ {
public:
    ry::plat::ReadinessSet set;
    Poster poster;  // fixed at open
    // The thread that waits on the set (and so the only one that parks),
    // known from its first wait.
    std::atomic<ry::atomic::Thread*> owner{nullptr};

    // Under mutex (a framework lock): the watches by id (their token in the
    // set; the wake event is token 0) and every entry's registration.
    RyMutex mutex{0};
    std::unordered_map<std::uint64_t, std::shared_ptr<Entry_>> entries;

    // Loop thread: the last wait's reports and what they found.
    std::vector<ry::plat::ReadinessSet::Report> reports;
    std::vector<std::pair<std::shared_ptr<Entry_>, std::uint32_t>> found;

    // Brings the set in line with what `entry` needs: out of it when ended,
    // parked or without interest; added or widened at once; narrowed only
    // when `narrow` (a report it no longer wants), so a watcher that drops
    // and retakes an interest between two reports costs no system call.
    // Answers the system's refusal as the framework's error number, else 0.
    int applyLocked(Entry_& entry, bool narrow)
    {
        const bool active = entry.active.load(std::memory_order_acquire);
        const std::uint32_t target = active && !entry.parked.load(std::memory_order_relaxed) ? entry.wanted : 0;
        const int fd = entry.handle.fd;
        if (target == 0) {
            if (entry.inSet) {
                entry.inSet = false;
                entry.registered = 0;
                return set.remove(fd);
            }
            return 0;
        }
        if (!entry.inSet) {
            const int error = set.add(fd, target, entry.id);
            entry.inSet = error == 0;
            entry.registered = error == 0 ? target : 0;
            return error;
        }
        if ((target & ~entry.registered) != 0 || (narrow && target != entry.registered)) {
            entry.registered = target;
            return set.modify(fd, target, entry.id);
        }
        return 0;
    }

    // After the delivery the entry's report started (run or dropped).
    void deliveryEnded(Entry_& entry)
    {
        // The loop thread is the one that parks: there, an entry it did not
        // park costs no hold. Elsewhere a parking may be under way.
        if (!entry.parked.load(std::memory_order_relaxed) &&
            ry::atomic::Thread::currentThread() == owner.load(std::memory_order_relaxed)) {
            return;
        }
        RyMutexLocker hold(&mutex);
        if (entry.parked.load(std::memory_order_relaxed)) {
            entry.parked.store(false, std::memory_order_relaxed);
            (void)applyLocked(entry, false);
        }
    }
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
    poster(Delivery_(shared_from_this(), key));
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
    if (loop) {
        loop->deliveryEnded(*this);
        return;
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
    if (loop) {
        // Level-triggered in the loop's own set: what is still ready reports
        // again at the next wait, no retry needed.
        loop->deliveryEnded(*this);
        return;
    }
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

void RyIoDispatcher::WatchRef::unwatch(bool descriptorClosing)
{
    const std::uint64_t id = std::exchange(id_, 0);
    const std::shared_ptr<Life_> life = std::exchange(life_, {}).lock();
    if (!life || id == 0) {
        return;
    }
    RyMutexLocker hold(&life->mutex);
    if (life->dispatcher != nullptr) {
        life->dispatcher->unwatchHandle(id, descriptorClosing);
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
        RY_LOG_ERROR(kIoDispatcherCategory) << "[RyIoDispatcher] RegisterWaitForSingleObject failed";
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
    unregisterWait_(*entry, false);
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
    if (entry->loop) {
        RyMutexLocker hold(&entry->loop->mutex);
        entry->wanted = interest;
        return entry->loop->applyLocked(*entry, false) == 0;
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

void RyIoDispatcher::unwatchHandle(std::uint64_t id, bool descriptorClosing)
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
    unregisterWait_(*entry, descriptorClosing);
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
        unregisterWait_(*entry, false);
    }
}

std::size_t RyIoDispatcher::watchCount() const
{
    RyMutexLocker hold(&mutex_);
    return entries_.size();
}

void RyIoDispatcher::unregisterWait_(Entry_& entry, bool descriptorClosing)
{
    entry.active.store(false, std::memory_order_release);
    if (entry.loop) {
        RyMutexLocker hold(&entry.loop->mutex);
        entry.loop->entries.erase(entry.id);
        if (descriptorClosing) {
            // The close takes the descriptor out of the set.
            entry.inSet = false;
            entry.registered = 0;
            return;
        }
        (void)entry.loop->applyLocked(entry, false);
        return;
    }
    const std::uint64_t key = entry.waitKey.exchange(0, std::memory_order_acq_rel);
    if (key != 0) {
        const ry::runtime::NoPreemptScope section;
        ry::plat::WaitService::instance().remove(key);
    }
}

// ---- the loop's own set ------------------------------------------------------------

bool RyIoDispatcher::openLoopSet(int wakeFd, Poster poster)
{
    if (loop_) {
        return true;
    }
    auto loop = std::make_shared<LoopSet_>();
    if (!loop->set.valid() || !poster || loop->set.add(wakeFd, ry::plat::kWaitReadable, 0) != 0) {
        return false;
    }
    loop->poster = std::move(poster);
    loop_ = std::move(loop);
    return true;
}

bool RyIoDispatcher::addLoopInput(int fd)
{
    // Token 0 is the wake event's: a report of this descriptor wakes the
    // loop and is otherwise left to its owner.
    return loop_ && fd >= 0 && loop_->set.add(fd, ry::plat::kWaitReadable, 0) == 0;
}

void RyIoDispatcher::removeLoopInput(int fd)
{
    if (loop_ && fd >= 0) {
        (void)loop_->set.remove(fd);
    }
}

std::uint64_t RyIoDispatcher::watchOnLoop(const ry::plat::WaitHandle& handle,
                                          std::function<void(std::uint32_t)> callback, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (!loop_ || handle.isNull() || handle.kind != ry::plat::WaitHandleKind::LevelReadiness || !callback) {
        return 0;
    }
    auto entry = std::make_shared<Entry_>();
    entry->id = nextId_.fetch_add(1, std::memory_order_relaxed);
    entry->poster = loop_->poster;
    entry->callback = std::move(callback);
    entry->handle = handle;
    entry->loop = loop_;
    entry->wanted = handle.interest;
    {
        RyMutexLocker hold(&mutex_);
        if (stopping_.load(std::memory_order_acquire)) {
            return 0;
        }
        RyMutexLocker holdLoop(&loop_->mutex);
        const int error = loop_->applyLocked(*entry, false);
        if (error != 0) {
            // The set holds a descriptor number once; a second watch of the
            // same number goes through the wait thread, which can duplicate it.
            if (errorNumber != nullptr && error != ry::plat::ReadinessSet::alreadyHeldError()) {
                *errorNumber = error;
            }
            return 0;
        }
        loop_->entries.emplace(entry->id, entry);
        entries_.emplace(entry->id, entry);
    }
    return entry->id;
}

bool RyIoDispatcher::waitOnLoop(std::int64_t timeoutUs)
{
    if (!loop_) {
        return false;
    }
    LoopSet_& loop = *loop_;
    if (loop.owner.load(std::memory_order_relaxed) == nullptr) {
        loop.owner.store(ry::atomic::Thread::currentThread(), std::memory_order_relaxed);
    }
    constexpr int kReportsPerWait = 64;
    loop.reports.resize(kReportsPerWait);
    const int count = loop.set.wait(loop.reports.data(), kReportsPerWait, timeoutUs);
    const bool meantToSleep = timeoutUs != 0;
    bool woken = false;
    if (count <= 0) {
        return false;
    }
    RyMutexLocker hold(&loop.mutex);
    for (int i = 0; i < count; ++i) {
        const ry::plat::ReadinessSet::Report& report = loop.reports[static_cast<std::size_t>(i)];
        if (report.token == 0) {
            woken = true;
            continue;
        }
        const auto entry = loop.entries.find(report.token);
        if (entry == loop.entries.end()) {
            continue;  // ended after the wait took the report
        }
        Entry_& watched = *entry->second;
        const std::uint32_t wantedBits = watched.wanted | ry::plat::kReadyError | ry::plat::kReadyHangUp;
        if ((report.bits & wantedBits) == 0 || watched.wanted == 0) {
            // Ready for an interest the watcher dropped since it was added,
            // or a hang-up nobody waits for: narrowed now, so it stops
            // reporting until asked again.
            (void)loop.applyLocked(watched, true);
            continue;
        }
        if (watched.scheduled.load(std::memory_order_acquire)) {
            // Its delivery has not run yet: the bits are folded into it. A
            // busy loop's look (no time-out) comes before a queued delivery's
            // turn, so that is normal. A loop that meant to sleep has no
            // work it could run: the delivery waits (a full pool keeps it),
            // and the handle leaves the set until it has run, or the loop
            // would spin on it meanwhile.
            watched.readyMask.fetch_or(report.bits, std::memory_order_acq_rel);
            if (!meantToSleep) {
                continue;
            }
            watched.parked.store(true, std::memory_order_relaxed);
            (void)loop.applyLocked(watched, false);
            if (!watched.scheduled.load(std::memory_order_acquire)) {
                // It ended meanwhile on another thread: nothing will unpark it.
                watched.parked.store(false, std::memory_order_relaxed);
                (void)loop.applyLocked(watched, false);
                loop.found.emplace_back(entry->second, report.bits);
            }
            continue;
        }
        loop.found.emplace_back(entry->second, report.bits);
    }
    return woken;
}

void RyIoDispatcher::deliverLoopReadiness()
{
    if (!loop_ || loop_->found.empty()) {
        return;
    }
    // The poster only queues, so nothing here reaches waitOnLoop again.
    for (auto& [entry, bits] : loop_->found) {
        entry->signalReady(bits, 0);
    }
    loop_->found.clear();
}

std::size_t RyIoDispatcher::TEST_loopWatchCount() const
{
    if (!loop_) {
        return 0;
    }
    RyMutexLocker hold(&loop_->mutex);
    return loop_->entries.size();
}
