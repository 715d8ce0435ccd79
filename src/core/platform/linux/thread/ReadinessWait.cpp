/*
 * Waits once on a small fixed table of descriptors with ppoll, and optionally on a wake event too.
 * Callers add descriptors, keep the returned index, call wait(), then ask ready() about each
 * index. The bits stay in the table until the next wait() clears them.
 */
#include "core/platform/thread/ReadinessWait.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/thread/WakeEvent.h"

#include <cerrno>
#include <ctime>
#include <poll.h>

namespace ry::plat {

namespace {

std::int64_t readinessClockNs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Zero interest still leaves the descriptor watched, since poll reports errors and hang-ups
// unasked.
short pollEventsFor(std::uint32_t interest) noexcept
{
    short events = 0;
    if ((interest & kWaitReadable) != 0)
        events |= POLLIN;
    if ((interest & kWaitWritable) != 0)
        events |= POLLOUT;
    return events;
}

}  // namespace

int ReadinessWait::add(int fd, std::uint32_t interest)
{
    if (fd < 0 || count_ >= kMaxDescriptors)
        return -1;
    entries_[count_] = Entry{fd, interest, 0};
    return static_cast<int>(count_++);
}

void ReadinessWait::setInterest(int index, std::uint32_t interest)
{
    if (index >= 0 && static_cast<std::size_t>(index) < count_)
        entries_[index].interest = interest;
}

std::uint32_t ReadinessWait::ready(int index) const noexcept
{
    if (index < 0 || static_cast<std::size_t>(index) >= count_)
        return 0;
    return entries_[index].ready;
}

int ReadinessWait::wait(WakeEvent* wake, std::int64_t timeoutUs)
{
    woken_ = false;
    // Slot i mirrors entries_[i]; the extra slot is for the wake event, which goes last.
    pollfd watched[kMaxDescriptors + 1];
    for (std::size_t i = 0; i < count_; ++i) {
        watched[i] = pollfd{entries_[i].fd, pollEventsFor(entries_[i].interest), 0};
        entries_[i].ready = 0;
    }
    std::size_t total = count_;
    const bool withWake = wake != nullptr && wake->descriptor() >= 0;
    if (withWake)
        watched[total++] = pollfd{wake->descriptor(), POLLIN, 0};
    const bool bounded = timeoutUs >= 0;
    // A fixed deadline keeps interruptions from stretching the wait: with 5000 us asked and a
    // signal after 2000 us, the next round waits only the remaining 3000 us.
    const std::int64_t deadline = bounded ? readinessClockNs() + timeoutUs * 1000 : 0;
    for (;;) {
        timespec limit{};
        timespec* limitPointer = nullptr;
        if (bounded) {
            std::int64_t leftNs = deadline - readinessClockNs();
            // ppoll rejects a negative time, so a deadline already passed becomes an immediate
            // check.
            if (leftNs < 0)
                leftNs = 0;
            limit.tv_sec = static_cast<time_t>(leftNs / 1000000000);
            limit.tv_nsec = static_cast<long>(leftNs % 1000000000);
            limitPointer = &limit;
        }
        const int n = ::ppoll(watched, total, limitPointer, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        // The ready bits and woken_ were cleared above, so a failed wait leaves no stale results.
        if (n < 0)
            return -systemErrorNumber(errno);
        break;
    }
    int ready = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        const short got = watched[i].revents;
        std::uint32_t bits = 0;
        if ((got & POLLIN) != 0)
            bits |= kWaitReadable;
        if ((got & POLLOUT) != 0)
            bits |= kWaitWritable;
        // POLLNVAL marks a descriptor that is not open; it shows up on its own entry and does not
        // fail the whole wait.
        if ((got & (POLLERR | POLLNVAL)) != 0)
            bits |= kError;
        if ((got & POLLHUP) != 0)
            bits |= kHangUp;
        entries_[i].ready = bits;
        if (bits != 0)
            ++ready;
    }
    // The wake event is not counted in the result, so a return of 0 may be a time-out or a wake;
    // woken_ tells them apart.
    if (withWake && (watched[count_].revents & POLLIN) != 0)
        woken_ = wake->consume();
    return ready;
}

}  // namespace ry::plat
