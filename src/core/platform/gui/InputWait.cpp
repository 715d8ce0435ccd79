/*
 * Turns a relative time-out into one fixed monotonic deadline, then sleeps in ppoll until a
 * descriptor reports or that deadline passes.
 */
#include "core/platform/gui/InputWait.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

namespace ry::plat::gui {

namespace {

std::int64_t monotonicNs() noexcept
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

bool waitForReadable(int wakeFd, int displayFd, std::int64_t timeoutNs) noexcept
{
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {displayFd, POLLIN, 0}};
    const std::int64_t deadline = timeoutNs >= 0 ? monotonicNs() + timeoutNs : 0;
    for (;;) {
        timespec limit{};
        timespec* limitPtr = nullptr;
        if (timeoutNs >= 0) {
            // Measured afresh on each pass, so repeated signals cannot stretch the wait: 5 ms
            // asked with 2 ms gone leaves 3,000,000 ns.
            const std::int64_t left = deadline - monotonicNs();
            if (left <= 0) {
                return false;
            }
            limit.tv_sec = static_cast<time_t>(left / 1000000000);
            limit.tv_nsec = static_cast<long>(left % 1000000000);
            limitPtr = &limit;
        }
        const int ready = ::ppoll(fds, 2, limitPtr, nullptr);
        if (ready >= 0) {
            // Error and hang-up events count as ready too, since ppoll reports them without being
            // asked.
            return ready > 0;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void setFineTimerSlack() noexcept
{
    (void)::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
}

}  // namespace ry::plat::gui
