// The packet threads' wait: descriptors reported by level, the wake event
// ending a wait without time-out, and the entry limits.
#include "core/platform/thread/ReadinessWait.h"

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/thread/WakeEvent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using ry::plat::ReadinessWait;
using ry::plat::UniqueFd;
using ry::plat::WakeEvent;

namespace {

// A connected pair of non-blocking datagram sockets: what is sent on b becomes readable on a.
// UniqueFd owns both ends.
struct WaitPair {
    UniqueFd a;
    UniqueFd b;
    WaitPair()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
        a.reset(ends[0]);
        b.reset(ends[1]);
    }
};

}  // namespace

TEST(ReadinessWaitTest, WakeFromAnotherThreadEndsAWaitWithoutTimeOut)
{
    WakeEvent wake;
    ASSERT_TRUE(wake.valid());
    WaitPair pair;
    ReadinessWait wait;
    ASSERT_EQ(wait.add(pair.a.get(), ry::plat::kWaitReadable), 0);
    // The set may land before or after the wait begins; both orders must end it, or the test
    // hangs, since -1 sets no time-out.
    std::thread setter([&wake] { wake.set(); });
    // The result counts ready descriptors only, so a wake alone gives 0 and shows in woken().
    EXPECT_EQ(wait.wait(&wake, -1), 0);
    EXPECT_TRUE(wait.woken());
    EXPECT_EQ(wait.ready(0), 0u);
    setter.join();
    EXPECT_FALSE(wake.consume()) << "the wait left the set unconsumed";
}

TEST(ReadinessWaitTest, UnreadDataIsReportedAgain)
{
    WakeEvent wake;
    WaitPair first;
    WaitPair second;
    ReadinessWait wait;
    ASSERT_EQ(wait.add(first.a.get(), ry::plat::kWaitReadable), 0);
    ASSERT_EQ(wait.add(second.a.get(), ry::plat::kWaitReadable), 1);
    ASSERT_EQ(::send(second.b.get(), "x", 1, 0), 1);
    // Nothing reads the byte between the rounds, so a level report must come twice; an edge report
    // would leave the second wait hanging.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(wait.wait(&wake, -1), 1);
        EXPECT_FALSE(wait.woken());
        EXPECT_EQ(wait.ready(0), 0u);
        EXPECT_EQ(wait.ready(1), ry::plat::kWaitReadable);
    }
    char c = 0;
    ASSERT_EQ(::recv(second.a.get(), &c, 1, 0), 1);
    EXPECT_EQ(wait.wait(&wake, 0), 0) << "read data still reported";
    EXPECT_FALSE(wait.woken());
}

TEST(ReadinessWaitTest, WritableAndHangUpAreReported)
{
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    ReadinessWait wait;
    const int index = wait.add(mine.get(), ry::plat::kWaitWritable);
    ASSERT_EQ(wait.wait(nullptr, 0), 1);
    EXPECT_EQ(wait.ready(index), ry::plat::kWaitWritable);
    // With no interest left the still writable socket goes unreported, yet the peer's close below
    // must come through, since poll-style waits report a hang-up without being asked.
    wait.setInterest(index, 0);
    EXPECT_EQ(wait.wait(nullptr, 0), 0);
    theirs.reset();
    ASSERT_EQ(wait.wait(nullptr, -1), 1);
    // A mask test, because other bits may be set beside the hang-up.
    EXPECT_NE(wait.ready(index) & ReadinessWait::kHangUp, 0u);
}

TEST(ReadinessWaitTest, EntryLimits)
{
    ReadinessWait wait;
    EXPECT_EQ(wait.add(-1, ry::plat::kWaitReadable), -1);
    WaitPair pair;
    // One descriptor may fill several entries; the index returned is the order of adding, from 0
    // up to kMaxDescriptors - 1.
    for (std::size_t i = 0; i < ReadinessWait::kMaxDescriptors; ++i)
        EXPECT_EQ(wait.add(pair.a.get(), ry::plat::kWaitReadable), static_cast<int>(i));
    EXPECT_EQ(wait.add(pair.a.get(), ry::plat::kWaitReadable), -1) << "a full wait took one more";
    wait.clear();
    EXPECT_EQ(wait.size(), 0u);
    EXPECT_EQ(wait.add(pair.a.get(), ry::plat::kWaitReadable), 0);
    // A time-out with nothing ready and no wake event.
    EXPECT_EQ(wait.wait(nullptr, 1000), 0);
    EXPECT_FALSE(wait.woken());
}
