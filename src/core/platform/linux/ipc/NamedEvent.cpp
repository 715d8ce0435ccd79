/*
 * Keeps an event as a named pipe in the scope folder: bytes in the pipe mean set, an empty pipe
 * means not set. set() and setByName() put a byte in, consume() drains the pipe, and
 * waitAndConsume() polls until there is something to drain. Several sets before one consume
 * therefore count as one.
 */
#include "core/platform/ipc/NamedEvent.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/ipc/IpcScope.h"
#include "core/platform/linux/ipc/IpcScopeInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::plat {

namespace {

// One byte marks the event set; a full pipe (EAGAIN) is set all the same.
bool writeMark(int fd) noexcept
{
    const char mark = 1;
    for (;;) {
        const ssize_t n = ::write(fd, &mark, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

}  // namespace

IpcOpenResult NamedEvent::open(std::string_view name)
{
    return file_.open(name, IpcObjectKind::Event, 0);
}

bool NamedEvent::set() noexcept
{
    if (!file_.isOpen())
        return false;
    // The file is opened for reading and writing, so this process is itself a reader and the write
    // does not depend on another one.
    return writeMark(file_.fd());
}

bool NamedEvent::consume() noexcept
{
    if (!file_.isOpen())
        return false;
    bool wasSet = false;
    char buffer[256];
    // Reads on until the pipe is empty, so that no leftover mark sets the event again: 300 marks
    // take one read of 256 and one of 44.
    for (;;) {
        const ssize_t n = ::read(file_.fd(), buffer, sizeof buffer);
        if (n > 0) {
            wasSet = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return wasSet;  // EAGAIN: empty
    }
}

bool NamedEvent::waitAndConsume(std::uint32_t timeoutMs) noexcept
{
    if (!file_.isOpen())
        return false;
    const std::int64_t deadline = steadyNanoseconds() + static_cast<std::int64_t>(timeoutMs) * 1000000LL;
    for (;;) {
        const std::int64_t left = deadline - steadyNanoseconds();
        // Rounded up to whole milliseconds, so the poll does not end before the deadline:
        // 1,500,000 ns left gives 2 ms.
        const int waitMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        pollfd p{file_.fd(), POLLIN, 0};
        const int rc = ::poll(&p, 1, waitMs);
        // poll() takes nothing out, and another holder may drain the pipe first, so consume()
        // gives the answer.
        if (rc > 0)
            return consume();
        if (rc < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool NamedEvent::setByName(std::string_view name) noexcept
{
    try {
        // Neither creates the file nor takes part in its locking, so a call leaves no object
        // behind.
        const ipcdetail::ScopeInfo& scope = ipcdetail::resolvedScope();
        if (!scope.valid)
            return false;
        const std::string path = scope.directory + "/" + ipcObjectFileName(name, IpcObjectKind::Event);
        // Write-only and non-blocking: ENOENT (no file) and ENXIO (a file
        // nobody holds open) both mean nobody watches, and the set is lost.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!fd)
            return false;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || !ipcdetail::ownerAcceptable(scope, st))
            return false;
        return writeMark(fd.get());
    } catch (...) {
        return false;
    }
}

}  // namespace ry::plat
