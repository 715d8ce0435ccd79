/*
 * Tracks many descriptors in one epoll instance and reports which of them are ready. Interest bits
 * are translated to epoll events on the way in and back to report bits on the way out, while the
 * caller's token travels through the kernel unchanged and identifies the descriptor in each
 * report. The three calls that change the set share one helper and return 0 or an error number;
 * wait() returns a count, or a negated error number.
 */
#include "core/platform/thread/ReadinessSet.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/thread/WaitHandle.h"

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>

namespace ry::plat {

namespace {

std::uint32_t epollEvents(std::uint32_t interest) noexcept
{
    std::uint32_t events = 0;
    if ((interest & kWaitReadable) != 0)
        events |= EPOLLIN;
    if ((interest & kWaitWritable) != 0)
        events |= EPOLLOUT;
    if ((interest & kWaitPeerClosed) != 0)
        events |= EPOLLRDHUP;
    return events;
}

std::uint32_t reportBits(std::uint32_t events) noexcept
{
    std::uint32_t bits = 0;
    // Error and hang-up below need no interest bit: epoll reports both for every descriptor in the
    // set.
    if ((events & (EPOLLIN | EPOLLPRI)) != 0)
        bits |= kWaitReadable;
    if ((events & EPOLLOUT) != 0)
        bits |= kWaitWritable;
    if ((events & EPOLLRDHUP) != 0)
        bits |= kWaitPeerClosed;
    if ((events & EPOLLERR) != 0)
        bits |= kReadyError;
    if ((events & EPOLLHUP) != 0)
        bits |= kReadyHangUp;
    return bits;
}

int control(int setFd, int operation, int fd, std::uint32_t interest, std::uint64_t token) noexcept
{
    if (setFd < 0)
        return systemErrorNumber(EBADF);
    epoll_event event{};
    event.events = epollEvents(interest);
    event.data.u64 = token;
    // A removal needs no event, so interest and token are ignored for it.
    if (::epoll_ctl(setFd, operation, fd, operation == EPOLL_CTL_DEL ? nullptr : &event) != 0)
        return lastError();
    return 0;
}

}  // namespace

ReadinessSet::ReadinessSet() noexcept
{
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
        // fd_ stays unset here, which makes wait() return 0 at once.
        creationError_ = lastError();
        return;
    }
    fd_.reset(fd);
}

int ReadinessSet::add(int fd, std::uint32_t interest, std::uint64_t token) noexcept
{
    return control(fd_.get(), EPOLL_CTL_ADD, fd, interest, token);
}

// Replaces the token as well as the interest, so pass the old token again to keep it.
int ReadinessSet::modify(int fd, std::uint32_t interest, std::uint64_t token) noexcept
{
    return control(fd_.get(), EPOLL_CTL_MOD, fd, interest, token);
}

int ReadinessSet::remove(int fd) noexcept
{
    return control(fd_.get(), EPOLL_CTL_DEL, fd, 0, 0);
}

int ReadinessSet::alreadyHeldError() noexcept
{
    return systemErrorNumber(EEXIST);
}

int ReadinessSet::wait(Report* reports, int capacity, std::int64_t timeoutUs) noexcept
{
    if (!fd_.valid() || capacity <= 0)
        return 0;
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    const int wanted = capacity < kBatch ? capacity : kBatch;
    int count = 0;
    if (timeoutUs < 0) {
        count = ::epoll_wait(fd_.get(), events, wanted, -1);
    } else {
        // Loop timers are kept to the microsecond; a millisecond wait would
        // make every short timer late.
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
        // 1500000 us becomes 1 s plus 500000000 ns.
        limit.tv_nsec = static_cast<long>((timeoutUs % 1000000) * 1000);
        count = ::epoll_pwait2(fd_.get(), events, wanted, &limit, nullptr);
        if (count < 0 && errno == ENOSYS) {
            // Kernels without epoll_pwait2 get whole milliseconds, rounded up so the wait never
            // ends early: 1500 us waits 2 ms.
            const std::int64_t ms = (timeoutUs + 999) / 1000;
            count = ::epoll_wait(fd_.get(), events, wanted, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
        }
    }
    // An interrupted wait looks like a time-out, so 0 can come back before the time is up.
    if (count < 0)
        return errno == EINTR ? 0 : -lastError();
    for (int i = 0; i < count; ++i) {
        reports[i].token = events[i].data.u64;
        reports[i].bits = reportBits(events[i].events);
    }
    return count;
}

}  // namespace ry::plat
