/*
 * Tests a named mutex shared between processes, with forked peers that hold it and can be killed
 * on command. The outcomes tell a free mutex, one held by a live owner and one whose owner died
 * apart. Ownership belongs to the thread, not to the handle: the same thread may lock again
 * through another handle, while a different thread is refused. Each successful lock needs its own
 * unlock, and hooks count how deeply a thread is inside.
 */
#include "core/platform/ipc/NamedMutex.h"
#include "support/ipc/IpcTestSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using namespace ry::plat;
using ry::test::ForkedChild;
using ry::test::uniqueIpcName;

namespace {

// A peer that locks `name`, answers LOCKED, and on "DIE" kills itself with
// SIGKILL while still holding it.
ForkedChild* startLockingPeer(const std::string& name)
{
    // The caller owns the returned peer; the tests put it straight into a unique_ptr.
    return new ForkedChild([name](ForkedChild::Link& link) {
        NamedMutex mutex;
        if (!mutex.open(name).ok() || !lockHeld(mutex.lock()))
            return 2;
        link.writeLine("LOCKED");
        while (link.readLine() != "DIE") {
        }
        ::raise(SIGKILL);
        // Reached only if the signal could not be raised, as SIGKILL cannot be caught; it also
        // gives the lambda its return value.
        return 3;
    });
}

// Kept per thread, so a test reads only the locks and unlocks made on its own thread.
thread_local int t_criticalDepth = 0;
void enterCritical() noexcept { ++t_criticalDepth; }
void leaveCritical() noexcept { --t_criticalDepth; }

}  // namespace

TEST(NamedMutexTest, HolderKilledLeavesTheMutexAbandoned)
{
    struct Case {
        const char* label;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        MutexLockOutcome (*take)(NamedMutex&);
    };
    const Case cases[] = {
        {"lock", [](NamedMutex& m) { return m.lock(); }},
        {"tryLock", [](NamedMutex& m) { return m.tryLock(); }},
        {"lockWithin", [](NamedMutex& m) { return m.lockWithin(30000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string name = uniqueIpcName("mutex_abandoned");
        NamedMutex mutex;
        ASSERT_TRUE(mutex.open(name).created());
        std::unique_ptr<ForkedChild> peer(startLockingPeer(name));
        ASSERT_EQ(peer->readLine("lock the mutex"), "LOCKED");
        peer->send("DIE");
        // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. Waiting
        // first makes sure the holder is gone before the mutex is tried.
        EXPECT_EQ(peer->wait(), 128 + SIGKILL);

        // Abandoned still means the caller now holds the mutex, so it has to be unlocked like any
        // other lock.
        EXPECT_EQ(c.take(mutex), MutexLockOutcome::Abandoned);
        EXPECT_TRUE(mutex.unlock());
        // Afterwards it works normally.
        EXPECT_EQ(mutex.tryLock(), MutexLockOutcome::Acquired);
        EXPECT_TRUE(mutex.unlock());
        EXPECT_EQ(mutex.lock(), MutexLockOutcome::Acquired);
        EXPECT_TRUE(mutex.unlock());
    }
}

TEST(NamedMutexTest, HeldByLivePeerIsBusy)
{
    const std::string name = uniqueIpcName("mutex_busy");
    NamedMutex mutex;
    ASSERT_TRUE(mutex.open(name).created());
    std::unique_ptr<ForkedChild> peer(startLockingPeer(name));
    ASSERT_EQ(peer->readLine("lock the mutex"), "LOCKED");
    EXPECT_EQ(mutex.tryLock(), MutexLockOutcome::Busy);
    // The limited wait ends with Busy, not Failed, because the peer is alive and still holds the
    // lock.
    EXPECT_EQ(mutex.lockWithin(20), MutexLockOutcome::Busy);
    EXPECT_FALSE(mutex.unlock()) << "this thread holds nothing";
}

TEST(NamedMutexTest, RecursiveOnOneThreadAndOwnedByIt)
{
    const std::string name = uniqueIpcName("mutex_recursive");
    NamedMutex mutex;
    NamedMutex second;
    ASSERT_TRUE(mutex.open(name).created());
    ASSERT_TRUE(second.open(name).existed());
    EXPECT_EQ(mutex.lock(), MutexLockOutcome::Acquired);
    EXPECT_EQ(second.tryLock(), MutexLockOutcome::Acquired) << "the same thread, through another handle";
    MutexLockOutcome otherThread = MutexLockOutcome::Acquired;
    bool otherUnlock = true;
    // Joined at once, so both results are written before they are read. The handles are the ones
    // used above, which leaves the thread as the only difference.
    std::thread([&] {
        otherThread = second.tryLock();
        otherUnlock = mutex.unlock();
    }).join();
    EXPECT_EQ(otherThread, MutexLockOutcome::Busy);
    EXPECT_FALSE(otherUnlock) << "unlock releases only what the calling thread holds";
    // Two locks were taken through two handles, so this thread can unlock twice, even through one
    // handle. The third call finds nothing left to release.
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(mutex.unlock());
}

TEST(NamedMutexTest, HoldingRaisesTheCriticalDepth)
{
    // Installed before the open, which enters and leaves a critical section of its own; the depth
    // must be back at 0 afterwards.
    setIpcCriticalSectionHooks({&enterCritical, &leaveCritical});
    const std::string name = uniqueIpcName("mutex_depth");
    NamedMutex mutex;
    ASSERT_TRUE(mutex.open(name).created());
    EXPECT_EQ(t_criticalDepth, 0) << "the open's own section is over";
    ASSERT_EQ(mutex.lock(), MutexLockOutcome::Acquired);
    EXPECT_EQ(t_criticalDepth, 1);
    ASSERT_EQ(mutex.lock(), MutexLockOutcome::Acquired);
    // A recursive lock calls the enter hook again, so the depth goes 0, 1, 2 and needs both
    // unlocks to return to 0.
    EXPECT_EQ(t_criticalDepth, 2);
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(t_criticalDepth, 0);
    EXPECT_FALSE(mutex.unlock());
    EXPECT_EQ(t_criticalDepth, 0) << "a refused unlock leaves the depth alone";
    mutex.close();
    EXPECT_EQ(t_criticalDepth, 0);
    // The hooks outlive this test's mutex, so they are cleared to keep later tests from calling
    // them.
    setIpcCriticalSectionHooks({});
}

TEST(NamedMutexTest, ClosedHandleFails)
{
    NamedMutex mutex;
    EXPECT_EQ(mutex.lock(), MutexLockOutcome::Failed);
    // The same number the system table gives for EBADF.
    EXPECT_EQ(mutex.lastErrorNumber(), 6);
    EXPECT_FALSE(mutex.unlock());
}
