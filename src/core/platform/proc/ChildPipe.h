// Pipes between a parent and its child, the reads and writes on the parent's
// ends, and the cancel event that stops blocked readers and waiters.
//
// Every descriptor made here is close-on-exec; the spawner's dup2 onto 0-2 is
// the only thing that hands one to a child. Failures come back as framework
// error numbers. Threads: any; one reader per read end, writes to one end
// serialised by the caller.
#pragma once

#include "core/platform/handle/UniqueFd.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ry::plat::proc {

// Which way the bytes go: ToChild for the child's standard input.
enum class PipeDirection { ToChild, FromChild };

// The step of makeChildPipe() that failed.
enum class PipeStep { None, Create, Configure };

struct ChildPipe {
    UniqueFd parentEnd;  // read end (non-blocking) or write end (blocking)
    UniqueFd childEnd;   // handed to the child's 0, 1 or 2
};

// Makes a pipe whose two ends both lie above 2 (so the spawner's dup2 onto
// 0-2 can never overwrite one). The parent's read end is non-blocking, its
// write end blocking. Answers 0, or the framework number with `failedStep`:
// Create for pipe2 or moving the child's end, Configure for setting up the
// parent's end. Ends made before a failure stay in `out` for the caller.
int makeChildPipe(PipeDirection direction, ChildPipe& out, PipeStep& failedStep) noexcept;

struct ReadResult {
    // Empty only from readAvailable(): nothing there yet, the end not reached.
    enum class Outcome { Data, End, Cancelled, Failed, Empty };
    Outcome outcome = Outcome::End;
    std::size_t size = 0;   // bytes placed in the buffer for Data
    int errorNumber = 0;    // framework number for Failed (EBADF gives 6)
};

// Waits until `fd` has bytes or its end, or `cancelFd` (an eventfd, -1 for
// none) is readable, then reads at most `capacity` bytes into `buffer`.
// A cancel is never consumed, so one set stops every reader watching it.
ReadResult readSome(int fd, int cancelFd, char* buffer, std::size_t capacity) noexcept;

struct WaitResult {
    enum class Outcome { Ready, Cancelled, Failed };
    Outcome outcome = Outcome::Ready;
    int errorNumber = 0;    // framework number for Failed (EBADF gives 6)
};

// Waits until `fd` has bytes or its end, or `cancelFd` (an eventfd, -1 for
// none) is readable, and reads nothing; a cancel wins over a ready `fd`.
// Ready may still be followed by Empty from readAvailable() when another
// thread took the bytes first.
WaitResult waitReadable(int fd, int cancelFd) noexcept;

// Reads at most `capacity` bytes that are there now from the non-blocking
// `fd`, never waiting: Data, End (every writer gone and nothing left), Empty
// (nothing yet) or Failed.
ReadResult readAvailable(int fd, char* buffer, std::size_t capacity) noexcept;

// Writes all of `data` to the blocking `fd` in pieces of at most 0x7FFFFFFF
// bytes, retrying interruptions. Answers 0, the framework number of the
// failure (a reader that went away gives 109), or -1 when a write took no
// byte.
int writeAll(int fd, std::string_view data) noexcept;

// A cancel event for readSome() and ChildProcess::waitExit(): an eventfd that
// stays readable once set. Invalid when it could not be made.
UniqueFd makeCancelEvent() noexcept;
void setCancelEvent(int fd) noexcept;

}  // namespace ry::plat::proc
