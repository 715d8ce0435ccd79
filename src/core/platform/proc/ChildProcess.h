// A started child process as its parent holds it: the process descriptor
// (pidfd), the pid and, for an attached child, its process group.
//
// The leader is signalled only through the pidfd, so a reused pid can never be
// hit. The group is addressed only while the leader is unreaped: the leader's
// zombie keeps the group number reserved. The exit watch observes the exit
// without reaping (the zombie stays), so the group kill still reaches escaped
// grandchildren after the leader has exited.
//
// Threads: waitExit() may run on one thread while another sends signals;
// reap() and handToReaper() only once no waitExit() runs. Movable, not
// copyable. A child still unreaped when its holder goes is handed to the
// process-wide reaper, so no zombie is left behind.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstdint>

namespace ry::plat::proc {

// Exit code as the framework reports it: the status of a normal exit, 128 + N
// for a child killed by signal N.
int exitCodeFromStatus(bool killedBySignal, int value) noexcept;

// True when `pidfd` reads readable (its process has exited) or cannot be
// polled; false while the process runs. Never blocks.
bool descriptorShowsExit(int pidfd) noexcept;

// The exit code reported while a child still runs.
constexpr int kStillActive = 259;

struct ExitWait {
    enum class Outcome { Exited, Cancelled, PollFailed, WaitFailed };
    Outcome outcome = Outcome::Cancelled;
    int exitCode = 0;      // for Exited
    int errorNumber = 0;   // framework number for PollFailed and WaitFailed
};

class ChildProcess {
public:
    ChildProcess() noexcept = default;
    // Takes `pidfd` of child `pid`; `group` is its process group (0: none).
    ChildProcess(UniqueFd pidfd, std::uint32_t pid, std::uint32_t group) noexcept;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // True while a child is held (not reaped, not handed on).
    bool valid() const noexcept { return pidfd_.valid(); }
    std::uint32_t pid() const noexcept { return pid_; }
    // The process group, 0 for none (detached, handed on or reaped).
    std::uint32_t group() const noexcept { return group_; }
    // The pidfd, readable once the child has exited; -1 when none.
    int descriptor() const noexcept { return pidfd_.get(); }

    // SIGKILL to the leader. Answers 0, or the framework number of the
    // failure; a gone child (ESRCH) and EPERM answer 0.
    int kill() noexcept;
    // SIGCONT to the leader: resumes a suspended start. Same answers.
    int resume() noexcept;
    // SIGTERM to the leader, the request a program may answer by ending
    // cleanly. Same answers as kill().
    int terminate() noexcept;
    // SIGKILL to the whole group while the leader is unreaped; nothing when
    // there is no group. Failures (the group is empty, or holds a program
    // this process may not signal) are ignored.
    void killGroup() noexcept;
    // SIGTERM to the whole group, under the same rule as killGroup().
    void terminateGroup() noexcept;

    // A second pidfd of the held child (close-on-exec), kept by a caller that
    // wants to learn of the exit after the child was handed on; invalid when
    // none is held or the duplicate failed.
    UniqueFd duplicateDescriptor() const noexcept;

    // Waits until the child has exited or `cancelFd` (an eventfd, -1 for
    // none) turns readable, then reads the exit code without reaping.
    ExitWait waitExit(int cancelFd) noexcept;
    // Reaps the child when it has exited; answers true then (the object is
    // empty afterwards), false while it runs.
    bool reap() noexcept;
    // Waits for the exit and reaps; answers the exit code (-1 when the wait
    // failed).
    int reapBlocking() noexcept;
    // Gives the child to the process-wide reaper; the object is empty.
    void handToReaper() noexcept;

private:
    void clear_() noexcept;

    UniqueFd pidfd_;
    std::uint32_t pid_ = 0;
    std::uint32_t group_ = 0;
};

}  // namespace ry::plat::proc
