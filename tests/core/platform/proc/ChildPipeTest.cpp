/*
 * Exercises the pipe between a parent and a child process while holding both ends in one process.
 * A test makes a pair with makeChildPipe, puts bytes in with writeAll and takes them out with
 * readSome, or with waitReadable followed by readAvailable. Waiting calls also get a cancel
 * descriptor, set from another thread or beforehand. Resetting the child end stands for a child
 * that has gone, which a reader sees as the end and a writer as an error.
 */
#include "core/platform/proc/ChildPipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <thread>
#include <unistd.h>

using namespace ry::plat;
using namespace ry::plat::proc;

TEST(ChildPipeTest, EndsLieAboveStandardAndOnlyTheParentReadEndIsNonBlocking)
{
    for (const PipeDirection direction : {PipeDirection::ToChild, PipeDirection::FromChild}) {
        SCOPED_TRACE(direction == PipeDirection::ToChild ? "to child" : "from child");
        ChildPipe pipe;
        // Starts at a value other than None, so the check after the call proves that success
        // resets it.
        PipeStep step = PipeStep::Create;
        ASSERT_EQ(makeChildPipe(direction, pipe, step), 0);
        EXPECT_EQ(step, PipeStep::None);
        for (const UniqueFd* end : {&pipe.parentEnd, &pipe.childEnd}) {
            // Numbers 0 to 2 belong to the standard streams. Close-on-exec keeps an end out of
            // unrelated programs, where a stray write end would hold back the end of the data.
            EXPECT_GE(end->get(), 3);
            EXPECT_NE(::fcntl(end->get(), F_GETFD) & FD_CLOEXEC, 0);
        }
        const bool parentNonBlocking = (::fcntl(pipe.parentEnd.get(), F_GETFL) & O_NONBLOCK) != 0;
        EXPECT_EQ(parentNonBlocking, direction == PipeDirection::FromChild);
        // A program that inherits this end would see the flag too, and ordinary programs expect
        // their standard streams to block.
        EXPECT_EQ(::fcntl(pipe.childEnd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST(ChildPipeTest, ReadSomeGivesDataEndAndCancel)
{
    ChildPipe pipe;
    PipeStep step = PipeStep::None;
    ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, pipe, step), 0);
    UniqueFd cancel = makeCancelEvent();
    // Smaller than the six bytes written, so one read fills it with "abcd" and the next returns
    // the short rest "ef".
    char buffer[4];
    ASSERT_EQ(writeAll(pipe.childEnd.get(), "abcdef"), 0);
    ReadResult r = readSome(pipe.parentEnd.get(), cancel.get(), buffer, sizeof buffer);
    EXPECT_EQ(r.outcome, ReadResult::Outcome::Data);
    EXPECT_EQ(std::string(buffer, r.size), "abcd");

    // A set cancel wins over waiting; it is not consumed, so a second reader
    // sees it as well.
    r = readSome(pipe.parentEnd.get(), cancel.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, r.size), "ef");
    // The pipe is empty and its write end still open, so only the event can end the read, whether
    // it is set before or during the wait.
    std::thread setter([&] { setCancelEvent(cancel.get()); });
    EXPECT_EQ(readSome(pipe.parentEnd.get(), cancel.get(), buffer, sizeof buffer).outcome,
              ReadResult::Outcome::Cancelled);
    setter.join();
    EXPECT_EQ(readSome(pipe.parentEnd.get(), cancel.get(), buffer, sizeof buffer).outcome,
              ReadResult::Outcome::Cancelled);

    pipe.childEnd.reset();
    // The event is still set, so this read goes without one (-1); otherwise the result would be
    // Cancelled and not End.
    EXPECT_EQ(readSome(pipe.parentEnd.get(), -1, buffer, sizeof buffer).outcome, ReadResult::Outcome::End);
}

TEST(ChildPipeTest, WaitReadableReadsNothingAndReadAvailableNeverWaits)
{
    ChildPipe pipe;
    PipeStep step = PipeStep::None;
    ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, pipe, step), 0);
    UniqueFd cancel = makeCancelEvent();
    char buffer[4];
    // Nothing is written yet but the write end is open, which must read as Empty and not as End.
    EXPECT_EQ(readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer).outcome, ReadResult::Outcome::Empty);
    ASSERT_EQ(writeAll(pipe.childEnd.get(), "abcdef"), 0);
    EXPECT_EQ(waitReadable(pipe.parentEnd.get(), cancel.get()).outcome, WaitResult::Outcome::Ready);
    EXPECT_EQ(waitReadable(pipe.parentEnd.get(), cancel.get()).outcome, WaitResult::Outcome::Ready)
        << "the wait took a byte";
    ReadResult r = readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer);
    ASSERT_EQ(r.outcome, ReadResult::Outcome::Data);
    EXPECT_EQ(std::string(buffer, r.size), "abcd");
    r = readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer);
    ASSERT_EQ(r.outcome, ReadResult::Outcome::Data);
    EXPECT_EQ(std::string(buffer, r.size), "ef");
    EXPECT_EQ(readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer).outcome, ReadResult::Outcome::Empty);

    // Bytes and a cancel together: the cancel wins.
    ASSERT_EQ(writeAll(pipe.childEnd.get(), "g"), 0);
    setCancelEvent(cancel.get());
    EXPECT_EQ(waitReadable(pipe.parentEnd.get(), cancel.get()).outcome, WaitResult::Outcome::Cancelled);
    // The cancelled wait left "g" in the pipe. It has to be drained here, or the last read would
    // give Data before End.
    EXPECT_EQ(readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer).size, 1u);

    // The end wakes a waiter too; only then does the read tell End from Empty.
    pipe.childEnd.reset();
    EXPECT_EQ(waitReadable(pipe.parentEnd.get(), -1).outcome, WaitResult::Outcome::Ready);
    EXPECT_EQ(readAvailable(pipe.parentEnd.get(), buffer, sizeof buffer).outcome, ReadResult::Outcome::End);
}

TEST(ChildPipeTest, WriteAllToAGoneReaderGives109)
{
    // A write to a pipe without a reader raises SIGPIPE, which by default ends the process. While
    // it is ignored, the write fails with EPIPE instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    ChildPipe pipe;
    PipeStep step = PipeStep::None;
    ASSERT_EQ(makeChildPipe(PipeDirection::ToChild, pipe, step), 0);
    EXPECT_EQ(writeAll(pipe.parentEnd.get(), ""), 0);
    EXPECT_EQ(writeAll(pipe.parentEnd.get(), "abc"), 0);
    pipe.childEnd.reset();
    // The results are not plain errno values: on Linux EPIPE is 32 and EBADF is 9, yet the calls
    // give 109 and 6.
    EXPECT_EQ(writeAll(pipe.parentEnd.get(), "abc"), 109);
    EXPECT_EQ(writeAll(-1, "abc"), 6);
    ::sigaction(SIGPIPE, &previous, nullptr);
}
