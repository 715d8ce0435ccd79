#include "core/platform/ipc/ProcessLiveness.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace ry::plat {

namespace {

std::atomic<std::uint64_t> g_probes{0};

// Reads the state letter of /proc/<pid>/stat: the field after the last ')',
// since the process name in parentheses may itself hold blanks and ')'.
// Answers 0 with errno set when it cannot be read.
char readStateLetter(std::uint32_t pid) noexcept
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[1024];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
            if (used < sizeof buffer - 1)
                continue;
        } else if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    const int savedErrno = errno;
    ::close(fd);
    buffer[used] = '\0';
    const char* paren = std::strrchr(buffer, ')');
    if (!paren || paren[1] != ' ' || paren[2] == '\0') {
        errno = savedErrno ? savedErrno : EIO;
        return 0;
    }
    return paren[2];
}

}  // namespace

ProcessState processState(std::uint32_t pid) noexcept
{
    // kill() reads 0 and negative pids as process groups.
    if (pid == 0 || pid > 0x7FFFFFFFu)
        return ProcessState::Gone;
    g_probes.fetch_add(1, std::memory_order_relaxed);
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
        if (errno == ESRCH)
            return ProcessState::Gone;
        return ProcessState::Unknown;
    }
    const char state = readStateLetter(pid);
    if (state == 0)
        return errno == ENOENT ? ProcessState::Gone : ProcessState::Unknown;
    if (state == 'Z' || state == 'X')
        return ProcessState::Gone;
    return ProcessState::Running;
}

std::uint64_t TEST_processProbeCount() noexcept
{
    return g_probes.load(std::memory_order_relaxed);
}

}  // namespace ry::plat
