/*
 * Creates the pipes between a parent and its child process, and reads and writes them with support
 * for cancelling a blocked read. makeChildPipe prepares both ends; readSome alternates
 * waitReadable, which polls the pipe together with a cancel descriptor, and readAvailable, which
 * reads once without waiting on a non-blocking pipe. The cancel descriptor is an eventfd from
 * makeCancelEvent that setCancelEvent makes readable. Calls interrupted by a signal are retried in
 * the read, poll and cancel loops.
 */
#include "core/platform/proc/ChildPipe.h"

#include "core/platform/handle/ErrorNumbers.h"
#include "core/platform/linux/handle/FdTransfer.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace ry::plat::proc {

namespace {

// Moves `fd` above 2; answers false with errno set when it cannot.
bool moveAboveStandard(UniqueFd& fd) noexcept
{
    // pipe2 can hand out 0, 1 or 2 when the process runs with a standard stream closed, and the
    // pipe would then pass for that stream.
    if (fd.get() >= 3)
        return true;
    // Picks the lowest free number from 3 up and keeps close-on-exec, which a plain dup would
    // lose.
    const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return false;
    fd.reset(moved);
    return true;
}

}  // namespace

// Answers 0 or an error number, with failedStep naming the stage. After a failure `out` may still
// hold ends that were already made.
int makeChildPipe(PipeDirection direction, ChildPipe& out, PipeStep& failedStep) noexcept
{
    failedStep = PipeStep::None;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failedStep = PipeStep::Create;
        return lastError();
    }
    const bool toChild = direction == PipeDirection::ToChild;
    // fds[0] is the read end and fds[1] the write end. Both go into `out` before any later step
    // can fail, so an early return leaves neither behind as a bare number.
    out.childEnd.reset(toChild ? fds[0] : fds[1]);
    out.parentEnd.reset(toChild ? fds[1] : fds[0]);
    if (!moveAboveStandard(out.childEnd)) {
        failedStep = PipeStep::Create;
        return lastError();
    }
    if (!moveAboveStandard(out.parentEnd)) {
        failedStep = PipeStep::Configure;
        return lastError();
    }
    // Only a reading parent end becomes non-blocking. The two ends of a pipe have separate status
    // flags, so the child's end keeps blocking as ordinary programs expect.
    if (!toChild) {
        const int flags = ::fcntl(out.parentEnd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(out.parentEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            failedStep = PipeStep::Configure;
            return lastError();
        }
    }
    return 0;
}

// Never answers Empty: it goes back to waiting, which also checks for cancellation again.
ReadResult readSome(int fd, int cancelFd, char* buffer, std::size_t capacity) noexcept
{
    for (;;) {
        const WaitResult ready = waitReadable(fd, cancelFd);
        if (ready.outcome != WaitResult::Outcome::Ready) {
            ReadResult result;
            result.outcome = ready.outcome == WaitResult::Outcome::Cancelled ? ReadResult::Outcome::Cancelled
                                                                             : ReadResult::Outcome::Failed;
            result.errorNumber = ready.errorNumber;
            return result;
        }
        // Readiness can be spurious on a non-blocking pipe: wait again rather than report nothing.
        const ReadResult result = readAvailable(fd, buffer, capacity);
        if (result.outcome != ReadResult::Outcome::Empty)
            return result;
    }
}

WaitResult waitReadable(int fd, int cancelFd) noexcept
{
    WaitResult result;
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd, POLLIN, 0}};
    for (;;) {
        // A negative cancelFd leaves the second entry out, and the wait then has no limit but the
        // pipe itself.
        const int n = ::poll(fds, cancelFd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.outcome = WaitResult::Outcome::Failed;
            result.errorNumber = lastError();
            return result;
        }
        // Tested first, so cancellation wins even when data is waiting.
        if (cancelFd >= 0 && fds[1].revents != 0) {
            result.outcome = WaitResult::Outcome::Cancelled;
            return result;
        }
        // poll reports a descriptor that is not open here instead of failing, and the test below
        // would take it for readiness.
        if (fds[0].revents & POLLNVAL) {
            result.outcome = WaitResult::Outcome::Failed;
            result.errorNumber = 6;
            return result;
        }
        // A hang-up without POLLIN counts as ready too, so the following read can report the end.
        if (fds[0].revents != 0)
            return result;
    }
}

// `capacity` must be above zero, since a zero-byte read returns 0 and would be taken for the end
// of the pipe.
ReadResult readAvailable(int fd, char* buffer, std::size_t capacity) noexcept
{
    ReadResult result;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, capacity);
        if (got > 0) {
            result.outcome = ReadResult::Outcome::Data;
            result.size = static_cast<std::size_t>(got);
            return result;
        }
        if (got == 0) {
            result.outcome = ReadResult::Outcome::End;
            return result;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            result.outcome = ReadResult::Outcome::Empty;
            return result;
        }
        result.outcome = ReadResult::Outcome::Failed;
        result.errorNumber = lastError();
        return result;
    }
}

int writeAll(int fd, std::string_view data) noexcept
{
    const int err = detail::writeAll(fd, data.data(), data.size());
    return err == 0 ? 0 : systemErrorNumber(err);
}

// The counter starts at 0, so the descriptor is not readable until setCancelEvent adds to it.
// waitReadable only polls and never drains it, so a cancellation keeps applying to later waits.
UniqueFd makeCancelEvent() noexcept
{
    return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void setCancelEvent(int fd) noexcept
{
    // An eventfd takes writes of eight bytes, hence the 64-bit type. If the counter is full the
    // write fails with EAGAIN and the loop ends, which is enough because the descriptor is already
    // readable.
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace ry::plat::proc
