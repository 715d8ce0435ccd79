/*
 * Lets one thread cancel work that runs on another, through an atomic flag paired with an eventfd
 * that pollers can wait on. cancel sets the flag before it wakes them, so a woken waiter finds it
 * set unless reset came in between. A Scope makes a cancel object current for its own thread and
 * puts the previous one back when it ends.
 */
#include "core/platform/proc/CommandCancel.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ry::plat::proc {

namespace {

thread_local CommandCancel* currentCancel = nullptr;

}  // namespace

CommandCancel::CommandCancel() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CommandCancel::~CommandCancel()
{
    if (eventFd_ >= 0)
        ::close(eventFd_);
}

void CommandCancel::cancel() noexcept
{
    cancelled_.store(true, std::memory_order_release);
    if (eventFd_ >= 0) {
        // The counter only grows, so the descriptor stays readable until
        // reset() drains it, however many runs poll it meanwhile.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
    }
}

void CommandCancel::reset() noexcept
{
    cancelled_.store(false, std::memory_order_release);
    if (eventFd_ >= 0) {
        // One read takes the whole counter, so 2 after two cancels drops to 0; with nothing to
        // drain, the non-blocking descriptor returns at once.
        std::uint64_t value = 0;
        [[maybe_unused]] const ssize_t got = ::read(eventFd_, &value, sizeof value);
    }
}

bool CommandCancel::waitUntilCancelled(int timeoutMs) const noexcept
{
    if (eventFd_ < 0)
        return isCancelled();
    while (!isCancelled()) {
        pollfd fd{eventFd_, POLLIN, 0};
        const int n = ::poll(&fd, 1, timeoutMs);
        if (n == 0)
            return isCancelled();
        if (n < 0 && errno != EINTR)
            return isCancelled();
    }
    return true;
}

CommandCancel* CommandCancel::current() noexcept
{
    return currentCancel;
}

CommandCancel::Scope::Scope(CommandCancel& cancel) noexcept : previous_(currentCancel)
{
    currentCancel = &cancel;
}

CommandCancel::Scope::~Scope()
{
    currentCancel = previous_;
}

}  // namespace ry::plat::proc
