#include "core/platform/thread/WaitService.h"

#include "core/platform/crash/CrashHandler.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/thread/ThreadControl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace ry::plat {

namespace {

// The wake descriptor's key; registration keys start at 1.
constexpr std::uint64_t kWakeKey = 0;
constexpr int kEventsPerTurn = 64;
// A consumable event flooded by a writer is read this many times per report;
// the rest is picked up on the next turn so other watches are not starved.
constexpr int kDrainReadsPerReport = 1024;

thread_local bool isWaitThread = false;

std::int64_t monotonicNs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::uint32_t levelEvents(std::uint32_t interest) noexcept
{
    std::uint32_t events = EPOLLONESHOT;
    if (interest & kWaitReadable) {
        events |= EPOLLIN | EPOLLRDHUP;
    }
    if (interest & kWaitWritable) {
        events |= EPOLLOUT;
    }
    if (interest & kWaitPeerClosed) {
        events |= EPOLLRDHUP;
    }
    return events;
}

constexpr std::uint32_t kConsumableEvents = EPOLLIN | EPOLLET;

// Reads `fd` until it has nothing more to give (end of file counts as empty).
// The descriptor may be blocking, so every read is preceded by a zero-time
// poll. Answers true when it stopped at the read bound with data left.
bool drainConsumable(int fd) noexcept
{
    char buffer[256];
    for (int reads = 0; reads < kDrainReadsPerReport; ++reads) {
        pollfd probe{fd, POLLIN, 0};
        const int ready = ::poll(&probe, 1, 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (probe.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return false;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct WaitService::State {
    struct Registration {
        std::uint64_t key = 0;
        // The number in the wait set: the caller's own, or ownDuplicate's.
        int fd = -1;
        // Only for a second watch of a descriptor the set holds already.
        UniqueFd ownDuplicate;
        WaitHandleKind kind = WaitHandleKind::ConsumableEvent;
        std::uint32_t interest = kWaitReadable;  // mutex
        Callback callback;                        // fixed after add
    };

    // Fixed at construction.
    UniqueFd epollFd;
    UniqueFd wakeFd;
    int creationError = 0;

    std::atomic<std::uint64_t> nextKey{1};
    std::atomic<std::uint64_t> settleRequested{0};

    // Everything below: mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;  // runningKey and settleDone
    bool threadStarted = false;
    std::unordered_map<std::uint64_t, std::shared_ptr<Registration>> registrations;
    // Descriptor number -> the registration whose entry in the wait set it
    // names. Only that registration may modify or delete the entry; one that
    // lost its number (its caller closed the descriptor while registered and
    // the number was added again) is superseded and must not touch it.
    std::unordered_map<int, std::uint64_t> numberOwners;
    std::map<std::uint64_t, std::int64_t> retries;  // key -> due time (ns)
    std::uint64_t runningKey = 0;                   // whose callback runs now
    std::uint64_t settleDone = 0;

    State()
    {
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll < 0) {
            creationError = lastError();
            return;
        }
        epollFd.reset(epoll);
        const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake < 0) {
            creationError = lastError();
            epollFd.reset();
            return;
        }
        wakeFd.reset(wake);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeKey;
        if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd.get(), &event) != 0) {
            creationError = lastError();
            epollFd.reset();
            wakeFd.reset();
        }
    }

    void wake() noexcept
    {
        const std::uint64_t one = 1;
        (void)!::write(wakeFd.get(), &one, sizeof one);
    }

    // Starts the thread once; mutex held.
    bool ensureThreadLocked(int* errorNumber)
    {
        if (threadStarted) {
            return true;
        }
        try {
            std::thread(&State::run, this).detach();
        } catch (const std::system_error&) {
            if (errorNumber != nullptr) {
                *errorNumber = 8;
            }
            return false;
        }
        threadStarted = true;
        return true;
    }

    int retryTimeoutMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (retries.empty()) {
            return -1;
        }
        std::int64_t earliest = INT64_MAX;
        for (const auto& [key, due] : retries) {
            earliest = std::min(earliest, due);
        }
        const std::int64_t leftNs = earliest - monotonicNs();
        if (leftNs <= 0) {
            return 0;
        }
        const std::int64_t ms = (leftNs + 999999) / 1000000;
        return ms > 60000 ? 60000 : static_cast<int>(ms);
    }

    void runDueRetries()
    {
        std::vector<std::uint64_t> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::int64_t now = monotonicNs();
            for (auto it = retries.begin(); it != retries.end();) {
                if (it->second <= now) {
                    due.push_back(it->first);
                    it = retries.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const std::uint64_t key : due) {
            dispatch(key, false);
        }
    }

    // Runs one registration's callback; `reported` when its handle reported
    // (a consumable event is then read empty first), false for a retry.
    void dispatch(std::uint64_t key, bool reported)
    {
        std::shared_ptr<Registration> registration;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = registrations.find(key);
            // A superseded registration's number belongs to another file:
            // its callback could only act on that one.
            if (found == registrations.end() || !ownsNumberLocked(*found->second)) {
                return;
            }
            registration = found->second;
            runningKey = key;
        }
        // The descriptor stays open meanwhile: a remove() on another thread
        // waits for runningKey, and its caller closes only after that.
        if (reported && registration->kind == WaitHandleKind::ConsumableEvent && drainConsumable(registration->fd)) {
            // Edge-triggered: re-adding the same interest queues a fresh
            // report for what is left.
            std::lock_guard<std::mutex> lock(mutex);
            if (ownsNumberLocked(*registration)) {
                epoll_event event{};
                event.events = kConsumableEvents;
                event.data.u64 = key;
                (void)::epoll_ctl(epollFd.get(), EPOLL_CTL_MOD, registration->fd, &event);
            }
        }
        try {
            registration->callback(key);
        } catch (...) {
            // A throwing callback must not end the thread every watch needs.
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            runningKey = 0;
        }
        changed.notify_all();
    }

    // Mutex held. True while the registration is not removed and its
    // number's entry in the wait set is its own.
    bool ownsNumberLocked(const Registration& registration) const
    {
        const auto owner = numberOwners.find(registration.fd);
        return owner != numberOwners.end() && owner->second == registration.key;
    }

    // Mutex held. The registration for `key` when it may still change its
    // entry in the wait set, else null.
    Registration* ownedLocked(std::uint64_t key) const
    {
        const auto found = registrations.find(key);
        if (found == registrations.end() || !ownsNumberLocked(*found->second)) {
            return nullptr;
        }
        return found->second.get();
    }

    void run()
    {
        ensureCrashAltStack();
        isWaitThread = true;
        setCurrentThreadName("RyIoWait");
        epoll_event events[kEventsPerTurn];
        for (;;) {
            const int count = ::epoll_wait(epollFd.get(), events, kEventsPerTurn, retryTimeoutMs());
            if (count < 0) {
                if (errno != EINTR) {
                    // Nothing sensible is left to wait on; avoid a hot loop.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                continue;
            }
            std::uint64_t settleSeen = 0;
            for (int i = 0; i < count; ++i) {
                const std::uint64_t key = events[i].data.u64;
                if (key == kWakeKey) {
                    std::uint64_t value = 0;
                    (void)!::read(wakeFd.get(), &value, sizeof value);
                    settleSeen = settleRequested.load(std::memory_order_acquire);
                    continue;
                }
                dispatch(key, true);
            }
            runDueRetries();
            if (settleSeen != 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    if (settleSeen > settleDone) {
                        settleDone = settleSeen;
                    }
                }
                changed.notify_all();
            }
        }
    }
};

WaitService& WaitService::instance()
{
    // Never destroyed: the wait thread runs until the process ends.
    static WaitService* const service = new WaitService;
    return *service;
}

WaitService::WaitService() : state_(std::make_unique<State>()) {}

WaitService::~WaitService() = default;

std::uint64_t WaitService::add(const WaitHandle& handle, Callback callback, int* errorNumber)
{
    if (errorNumber != nullptr) {
        *errorNumber = 0;
    }
    if (handle.isNull() || !callback) {
        if (errorNumber != nullptr) {
            *errorNumber = 6;
        }
        return 0;
    }
    State& s = *state_;
    if (!s.epollFd.valid()) {
        if (errorNumber != nullptr) {
            *errorNumber = s.creationError;
        }
        return 0;
    }
    auto registration = std::make_shared<State::Registration>();
    registration->fd = handle.fd;
    registration->kind = handle.kind;
    registration->interest = handle.interest;
    registration->callback = std::move(callback);
    registration->key = s.nextKey.fetch_add(1, std::memory_order_relaxed);

    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.ensureThreadLocked(errorNumber)) {
        return 0;
    }
    // In the table before the descriptor can report, so the first report
    // finds its registration.
    s.registrations.emplace(registration->key, registration);
    epoll_event event{};
    event.events = handle.kind == WaitHandleKind::ConsumableEvent ? kConsumableEvents : levelEvents(handle.interest);
    event.data.u64 = registration->key;
    bool added = ::epoll_ctl(s.epollFd.get(), EPOLL_CTL_ADD, handle.fd, &event) == 0;
    if (!added && errno == EEXIST) {
        // The set holds one entry per descriptor number and open file, and
        // this pair is watched already: the second watch gets a number of
        // its own.
        const int duplicate = ::fcntl(handle.fd, F_DUPFD_CLOEXEC, 0);
        if (duplicate >= 0) {
            registration->ownDuplicate.reset(duplicate);
            registration->fd = duplicate;
            added = ::epoll_ctl(s.epollFd.get(), EPOLL_CTL_ADD, duplicate, &event) == 0;
        }
    }
    if (!added) {
        if (errorNumber != nullptr) {
            *errorNumber = lastError();
        }
        s.registrations.erase(registration->key);
        return 0;
    }
    const auto [owner, inserted] = s.numberOwners.try_emplace(registration->fd, registration->key);
    if (!inserted) {
        // Had the earlier holder's descriptor still been open under this
        // number, the add would have failed with EEXIST: it was closed while
        // registered, and the number now names this registration's file.
        // The earlier one is superseded from here on.
        s.retries.erase(owner->second);
        owner->second = registration->key;
    }
    return registration->key;
}

void WaitService::remove(std::uint64_t key)
{
    if (key == 0) {
        return;
    }
    State& s = *state_;
    std::shared_ptr<State::Registration> registration;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        const auto found = s.registrations.find(key);
        if (found == s.registrations.end()) {
            return;
        }
        registration = std::move(found->second);
        s.registrations.erase(found);
        s.retries.erase(key);
        if (s.ownsNumberLocked(*registration)) {
            s.numberOwners.erase(registration->fd);
            // Fails only when the caller closed its descriptor first; the
            // system dropped the entry then, unless another descriptor still
            // shares the file, and that entry's reports name a key no longer
            // found.
            (void)::epoll_ctl(s.epollFd.get(), EPOLL_CTL_DEL, registration->fd, nullptr);
        }
        if (!isWaitThread) {
            s.changed.wait(lock, [&] { return s.runningKey != key; });
        }
    }
    // A duplicate of a second watch closes here, outside the lock, or when a
    // callback of it running on the wait thread (our own caller) returns.
}

bool WaitService::rearm(std::uint64_t key)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    State::Registration* registration = s.ownedLocked(key);
    if (registration == nullptr || registration->kind != WaitHandleKind::LevelReadiness) {
        return false;
    }
    // A hang-up or error would report even without interest bits, so an
    // empty interest stays disarmed until the interest changes.
    if (registration->interest == 0) {
        return true;
    }
    epoll_event event{};
    event.events = levelEvents(registration->interest);
    event.data.u64 = key;
    return ::epoll_ctl(s.epollFd.get(), EPOLL_CTL_MOD, registration->fd, &event) == 0;
}

bool WaitService::setInterestAtRearm(std::uint64_t key, std::uint32_t interest)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    State::Registration* registration = s.ownedLocked(key);
    if (registration == nullptr || registration->kind != WaitHandleKind::LevelReadiness) {
        return false;
    }
    registration->interest = interest;
    return true;
}

bool WaitService::setInterest(std::uint64_t key, std::uint32_t interest)
{
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    State::Registration* registration = s.ownedLocked(key);
    if (registration == nullptr || registration->kind != WaitHandleKind::LevelReadiness) {
        return false;
    }
    registration->interest = interest;
    epoll_event event{};
    event.events = levelEvents(interest);
    event.data.u64 = key;
    return ::epoll_ctl(s.epollFd.get(), EPOLL_CTL_MOD, registration->fd, &event) == 0;
}

void WaitService::retryLater(std::uint64_t key, int delayMs)
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.ownedLocked(key) == nullptr) {
            return;
        }
        const std::int64_t due = monotonicNs() + static_cast<std::int64_t>(delayMs > 0 ? delayMs : 0) * 1000000;
        const auto [slot, inserted] = s.retries.emplace(key, due);
        if (!inserted && due < slot->second) {
            slot->second = due;
        }
    }
    // The thread recomputes its time-out at the top of every turn; on the
    // wait thread that turn comes without a wake.
    if (!isWaitThread) {
        s.wake();
    }
}

bool WaitService::onWaitThread() const noexcept
{
    return isWaitThread;
}

std::size_t WaitService::registrationCount() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->registrations.size();
}

bool WaitService::hasRegistration(std::uint64_t key) const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->registrations.count(key) != 0;
}

bool WaitService::TEST_settle()
{
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.threadStarted || isWaitThread) {
        return false;
    }
    const std::uint64_t ticket = s.settleRequested.fetch_add(1, std::memory_order_acq_rel) + 1;
    s.wake();
    return s.changed.wait_for(lock, std::chrono::seconds(10), [&] { return s.settleDone >= ticket; });
}

}  // namespace ry::plat
