// The pidfd system calls, called directly: the C library's <sys/pidfd.h>
// here declares them without C linkage, so C++ cannot link against it.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace ry::plat::proc {

inline int openPidfd(pid_t pid) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

inline int sendSignalToPidfd(int pidfd, int sig) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace ry::plat::proc
