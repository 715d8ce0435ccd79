/*
 * Reaps child processes so that they do not stay zombies. adopt() puts a child's pidfd on a shared
 * list and writes to an eventfd; one detached thread polls that eventfd together with the listed
 * pidfds, and removes a child once it has been reaped. A mutex guards the list, and the first
 * valid adoption starts the thread. When the thread cannot be started, adopt() kills the child and
 * waits for it itself.
 */
#include "core/platform/proc/Reaper.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include "core/platform/linux/proc/Pidfd.h"
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ry::plat::proc {

namespace {

struct Entry {
    UniqueFd pidfd;
    std::uint32_t pid = 0;
};

struct ReaperState {
    mutable std::mutex mutex;
    std::vector<Entry> children;
    UniqueFd wake;
    bool started = false;
};

ReaperState& state()
{
    // Never deleted, because the detached thread may still use it while static objects are
    // destroyed at exit.
    static ReaperState* const instance = new ReaperState;
    return *instance;
}

// True when the child behind `pidfd` was reaped now or earlier.
bool reapNow(int pidfd) noexcept
{
    siginfo_t info {};
    for (;;) {
        // With WNOHANG a child that still runs also gives 0, but leaves si_pid at 0.
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0)
            return info.si_pid != 0;
        if (errno != EINTR)
            return errno == ECHILD;
    }
}

void reaperLoop()
{
    ReaperState& s = state();
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        {
            std::lock_guard lock(s.mutex);
            // The eventfd takes index 0, so the children start at index 1.
            fds.push_back({s.wake.get(), POLLIN, 0});
            for (const Entry& entry : s.children)
                fds.push_back({entry.pidfd.get(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            // Reading resets the counter; otherwise poll would return at once from then on.
            std::uint64_t count = 0;
            (void)!::read(s.wake.get(), &count, sizeof count);
        }
        // Only this thread removes entries, so the descriptors polled above
        // are still open here.
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || !reapNow(fds[i].fd))
                continue;
            std::lock_guard lock(s.mutex);
            for (auto it = s.children.begin(); it != s.children.end(); ++it) {
                if (it->pidfd.get() == fds[i].fd) {
                    s.children.erase(it);
                    break;
                }
            }
        }
    }
}

bool startLocked(ReaperState& s) noexcept
{
    if (s.started)
        return true;
    s.wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s.wake.valid())
        return false;
    // A new thread inherits the signal mask, so with everything blocked here no process-wide
    // signal is handled on the reaper thread.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread(reaperLoop).detach();
        s.started = true;
    } catch (...) {
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return s.started;
}

}  // namespace

Reaper& Reaper::instance()
{
    static Reaper* const instance = new Reaper;
    return *instance;
}

void Reaper::adopt(UniqueFd pidfd, std::uint32_t pid) noexcept
{
    if (!pidfd.valid())
        return;
    ReaperState& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (startLocked(s)) {
            try {
                s.children.push_back(Entry{std::move(pidfd), pid});
            } catch (...) {
            }
        }
    }
    if (pidfd.valid()) {
        // No reaper: end the child here rather than leave a zombie.
        sendSignalToPidfd(pidfd.get(), SIGKILL);
        siginfo_t info {};
        while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return;
    }
    // Ends the poll in progress, which does not yet watch this child.
    const std::uint64_t one = 1;
    (void)!::write(s.wake.get(), &one, sizeof one);
}

std::size_t Reaper::TEST_pendingCount() const noexcept
{
    ReaperState& s = state();
    std::lock_guard lock(s.mutex);
    return s.children.size();
}

}  // namespace ry::plat::proc
