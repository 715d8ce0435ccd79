/*
 * Tracks one child process through a pidfd, which goes on naming that child even if its pid number
 * is reused. The single-process signals and the waits use that descriptor, while the group methods
 * use a plain number that is reliable only until the child is reaped. waitExit leaves the zombie
 * in place, so a caller can still signal the group before reap or reapBlocking collects the status
 * and empties the object. An object that is destroyed or assigned over while it still holds a
 * child passes the descriptor to the Reaper.
 */
#include "core/platform/proc/ChildProcess.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/proc/Reaper.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include "core/platform/linux/proc/Pidfd.h"
#include <sys/wait.h>

namespace ry::plat::proc {

namespace {

// si_status is a signal number after CLD_KILLED or CLD_DUMPED and an exit code after a normal
// exit, so si_code has to be read first.
int exitCodeOf(const siginfo_t& info) noexcept
{
    const bool killed = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    return exitCodeFromStatus(killed, info.si_status);
}

int signalLeader(int pidfd, int sig) noexcept
{
    if (pidfd < 0)
        return 0;
    if (sendSignalToPidfd(pidfd, sig) == 0)
        return 0;
    // A child that is gone, or one that became a program this process may
    // not signal, needs nothing more.
    if (errno == ESRCH || errno == EPERM)
        return 0;
    return systemErrorNumber(errno);
}

}  // namespace

bool descriptorShowsExit(int pidfd) noexcept
{
    // poll skips a negative descriptor and returns 0, which would read as still running, so this
    // case is answered before the call.
    if (pidfd < 0)
        return true;
    pollfd fd{pidfd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&fd, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A descriptor that cannot be polled tells nothing more: gone.
        return n != 0;
    }
}

int exitCodeFromStatus(bool killedBySignal, int value) noexcept
{
    // Signal deaths take the form shells use: SIGKILL (9) gives 137, while a plain exit with 3
    // stays 3. A program that itself exits with 137 looks the same to the caller.
    return killedBySignal ? 128 + value : value;
}

ChildProcess::ChildProcess(UniqueFd pidfd, std::uint32_t pid, std::uint32_t group) noexcept
    : pidfd_(std::move(pidfd)), pid_(pid), group_(group)
{
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pidfd_(std::move(other.pidfd_)), pid_(other.pid_), group_(other.group_)
{
    // The numbers were only copied, so they are cleared here to keep the moved-from object from
    // naming a child it no longer holds.
    other.clear_();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far must be handed over before its descriptor is overwritten, or
        // nobody would be left to collect its zombie.
        if (valid())
            handToReaper();
        pidfd_ = std::move(other.pidfd_);
        pid_ = other.pid_;
        group_ = other.group_;
        other.clear_();
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    if (valid())
        handToReaper();
}

void ChildProcess::clear_() noexcept
{
    pidfd_.reset();
    pid_ = 0;
    group_ = 0;
}

int ChildProcess::kill() noexcept
{
    return signalLeader(pidfd_.get(), SIGKILL);
}

int ChildProcess::resume() noexcept
{
    return signalLeader(pidfd_.get(), SIGCONT);
}

int ChildProcess::terminate() noexcept
{
    return signalLeader(pidfd_.get(), SIGTERM);
}

void ChildProcess::terminateGroup() noexcept
{
    // A group of 0 must not reach kill, where it would mean the caller's own process group.
    if (valid() && group_ > 0)
        ::kill(-static_cast<pid_t>(group_), SIGTERM);
}

UniqueFd ChildProcess::duplicateDescriptor() const noexcept
{
    if (!valid())
        return UniqueFd();
    return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

void ChildProcess::killGroup() noexcept
{
    // Only while the leader is unreaped: its zombie keeps the group number
    // from being handed to an unrelated process.
    if (valid() && group_ > 0)
        ::kill(-static_cast<pid_t>(group_), SIGKILL);
}

ExitWait ChildProcess::waitExit(int cancelFd) noexcept
{
    ExitWait result;
    if (!valid()) {
        result.outcome = ExitWait::Outcome::WaitFailed;
        result.errorNumber = 6;
        return result;
    }
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.outcome = ExitWait::Outcome::PollFailed;
            result.errorNumber = systemErrorNumber(errno);
            return result;
        }
        // The cancel descriptor is looked at first, so a child that exits at the same moment is
        // still reported as Cancelled.
        if (cancelFd >= 0 && fds[1].revents != 0) {
            result.outcome = ExitWait::Outcome::Cancelled;
            return result;
        }
        if (fds[0].revents != 0)
            break;
    }
    siginfo_t info {};
    // WNOWAIT: the zombie stays, and with it the group number.
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR)
            continue;
        result.outcome = ExitWait::Outcome::WaitFailed;
        result.errorNumber = systemErrorNumber(errno);
        return result;
    }
    result.outcome = ExitWait::Outcome::Exited;
    result.exitCode = exitCodeOf(info);
    return result;
}

bool ChildProcess::reap() noexcept
{
    if (!valid())
        return true;
    siginfo_t info {};
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0) {
            // With WNOHANG, waitid also succeeds while the child is still running; the si_pid that
            // stays 0 tells the two cases apart.
            if (info.si_pid == 0)
                return false;
            break;
        }
        if (errno == EINTR)
            continue;
        // ECHILD: nothing left to reap.
        if (errno != ECHILD)
            return false;
        break;
    }
    clear_();
    return true;
}

int ChildProcess::reapBlocking() noexcept
{
    if (!valid())
        return -1;
    siginfo_t info {};
    // Stays -1 when waitid fails for a reason other than an interruption; the object is emptied in
    // that case too.
    int code = -1;
    for (;;) {
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) {
            code = exitCodeOf(info);
            break;
        }
        if (errno != EINTR)
            break;
    }
    clear_();
    return code;
}

void ChildProcess::handToReaper() noexcept
{
    if (!valid())
        return;
    Reaper::instance().adopt(std::move(pidfd_), pid_);
    clear_();
}

}  // namespace ry::plat::proc
