/*
 * Wakes a waiting thread through a non-blocking eventfd whose counter is the only state. Setting
 * adds one to the counter, and a successful read, in either the polling or the blocking call,
 * returns it to zero, so sets that pile up are taken as one. When the eventfd could not be made,
 * setting does nothing and both readers answer false at once.
 */
#include "core/platform/thread/WakeEvent.h"

#include "core/platform/handle/ErrorNumbers.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// Monotonic, so a change of the wall clock neither shortens nor stretches a wait.
std::int64_t wakeClockNs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

WakeEvent::WakeEvent() noexcept
{
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        creationError_ = lastError();
        return;
    }
    fd_.reset(fd);
}

void WakeEvent::set() noexcept
{
    if (!fd_.valid()) {
        return;
    }
    // Keeps the caller's errno intact, since the write may fail with EAGAIN.
    const int saved = errno;
    const std::uint64_t one = 1;
    // EAGAIN means the counter is already at its limit: the event is set.
    (void)!::write(fd_.get(), &one, sizeof one);
    errno = saved;
}

bool WakeEvent::consume() noexcept
{
    if (!fd_.valid()) {
        return false;
    }
    const int saved = errno;
    std::uint64_t count = 0;
    // A read empties the whole counter: after three sets the first call answers true and the next
    // false.
    const bool consumed = ::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    errno = saved;
    return consumed;
}

bool WakeEvent::wait(std::int64_t timeoutUs) noexcept
{
    // ppoll ignores a negative descriptor and would sleep for the whole
    // time-out: without an event the wait must return at once instead.
    if (!fd_.valid()) {
        return false;
    }
    const bool bounded = timeoutUs >= 0;
    // Zero becomes one microsecond, a deadline 1000 ns ahead; a negative time-out has no deadline.
    if (bounded && timeoutUs == 0) {
        timeoutUs = 1;
    }
    const std::int64_t deadline = bounded ? wakeClockNs() + timeoutUs * 1000 : 0;
    for (;;) {
        pollfd watch{fd_.get(), POLLIN, 0};
        timespec limit{};
        timespec* limitPointer = nullptr;
        if (bounded) {
            // Recomputed on each pass, so interruptions and lost races do not restart the full
            // time-out.
            std::int64_t leftNs = deadline - wakeClockNs();
            if (leftNs < 0) {
                leftNs = 0;
            }
            limit.tv_sec = static_cast<time_t>(leftNs / 1000000000);
            limit.tv_nsec = static_cast<long>(leftNs % 1000000000);
            limitPointer = &limit;
        }
        const int ready = ::ppoll(&watch, 1, limitPointer, nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            return false;
        }
        std::uint64_t count = 0;
        const ssize_t got = ::read(fd_.get(), &count, sizeof count);
        if (got == static_cast<ssize_t>(sizeof count)) {
            return true;
        }
        // Another reader took the set between poll and read: keep waiting.
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (bounded && wakeClockNs() >= deadline) {
            return false;
        }
    }
}

}  // namespace ry::plat
