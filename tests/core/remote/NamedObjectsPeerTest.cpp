// The named events and mutexes as the framework meets them: against a
// separately started peer program.
#include "core/platform/ipc/NamedEvent.h"
#include "core/platform/ipc/NamedMutex.h"
#include "support/ipc/IpcPeer.h"
#include "support/ipc/IpcTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>

using ry::test::IpcPeer;
using ry::test::uniqueIpcName;

TEST(NamedEventTest, PeerHolderSeesThreeSetsAsOne)
{
    const std::string name = uniqueIpcName("Local\\ry_ipc_notify_peer");
    IpcPeer holder({"hold-event", name});
    ASSERT_EQ(holder.readLine(), "READY created");
    // All three sets come before the peer looks. The event is a flag and not a counter, so the
    // first CONSUME takes everything and the second finds it empty.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ry::plat::NamedEvent::setByName(name));
    holder.send("CONSUME");
    EXPECT_EQ(holder.readLine(), "SET");
    holder.send("CONSUME");
    EXPECT_EQ(holder.readLine(), "EMPTY");
    // The same set made by a third process reaches the holder too; "SET 1" tells that a holder was
    // found.
    IpcPeer setter({"set-event", name, "1"});
    EXPECT_EQ(setter.readLine(), "SET 1");
    holder.send("CONSUME");
    EXPECT_EQ(holder.readLine(), "SET");
    EXPECT_EQ(holder.finish(), 0);

    IpcPeer lost({"set-event", name, "2"});
    EXPECT_EQ(lost.readLine(), "SET 0") << "nobody holds it any more";
    // The lost set must not be kept for later: the next open creates a fresh event, and that
    // starts unset.
    ry::plat::NamedEvent later;
    ASSERT_TRUE(later.open(name).created());
    EXPECT_FALSE(later.consume());
}

TEST(NamedMutexTest, PeerKilledWhileHoldingLeavesItAbandoned)
{
    const std::string name = uniqueIpcName("peer_mutex");
    ry::plat::NamedMutex mutex;
    ASSERT_TRUE(mutex.open(name).created());
    IpcPeer peer({"lock-mutex", name});
    ASSERT_EQ(peer.readLine(), "LOCKED");
    EXPECT_EQ(mutex.tryLock(), ry::plat::MutexLockOutcome::Busy);
    peer.send("DIE");
    // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137. The peer gets no
    // chance to unlock.
    EXPECT_EQ(peer.wait(), 128 + SIGKILL);
    // Abandoned still means the lock is now held here, so it has to be unlocked. The mark is given
    // once: the next attempt is a plain Acquired.
    EXPECT_EQ(mutex.lock(), ry::plat::MutexLockOutcome::Abandoned);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(mutex.tryLock(), ry::plat::MutexLockOutcome::Acquired);
    EXPECT_TRUE(mutex.unlock());
}
