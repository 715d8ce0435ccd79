/*
 * Checks the ordinary and recursive modes of RyMutex, a bare RyMutexGate and the scope guard
 * RyMutexLocker. The tests look at which threads get through and at the lock depth counted for the
 * calling thread. Latches and parked-thread checks fix the order of events, and guarded joins turn
 * a blocked thread into a named failure.
 */
#include "core/base/RyMutex.h"

#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyMutexLocker.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

using locktest::GuardedThread;
using ry::runtime::frameworkLockDepth;

TEST(RyMutexTest, AnyThreadMayUnlockAndTheLockBecomesFree)
{
    // Every mode other than 1 is the ordinary gate.
    for (const std::int32_t mode : {0, 2, -1}) {
        SCOPED_TRACE(mode);
        RyMutex mutex(mode);
        // The two latches force the sequence: lock, unlock from the other thread, then the
        // locker's second look at its depth.
        std::latch locked(1);
        std::latch unlocked(1);
        int lockerDepthWhileHeld = -1;
        int lockerDepthAfterUnlock = -1;

        GuardedThread locker([&] {
            mutex.lock();
            lockerDepthWhileHeld = frameworkLockDepth();
            locked.count_down();
            unlocked.wait();
            // Released by another thread, the hold no longer counts here.
            lockerDepthAfterUnlock = frameworkLockDepth();
        });
        locked.wait();
        GuardedThread unlocker([&] {
            mutex.unlock();
            unlocked.count_down();
        });
        unlocker.join("the unlock from a second thread");
        locker.join("the locker's end");

        EXPECT_EQ(lockerDepthWhileHeld, 1);
        EXPECT_EQ(lockerDepthAfterUnlock, 0);
        GuardedThread third([&] {
            mutex.lock();
            mutex.unlock();
        });
        third.join("a lock of the freed mutex");
    }
}

TEST(RyMutexTest, OneUnlockAdmitsOneWaiterAtATime)
{
    RyMutex mutex(0);
    mutex.lock();
    std::atomic<int> inside{0};
    std::atomic<int> entered{0};
    std::atomic<int> overlaps{0};
    std::latch release(1);

    auto waiter = [&] {
        mutex.lock();
        // fetch_add returns the previous value, so anything but 0 means another thread was already
        // inside.
        if (inside.fetch_add(1) != 0)
            overlaps.fetch_add(1);
        entered.fetch_add(1);
        release.wait();
        inside.fetch_sub(1);
        mutex.unlock();
    };
    GuardedThread a(waiter);
    GuardedThread b(waiter);
    // Both threads must be blocked before the unlock; otherwise it would not be shown to admit
    // just one of two waiters.
    ASSERT_TRUE(locktest::waitUntilParked(a.tid(), "the first waiter blocking in lock"));
    ASSERT_TRUE(locktest::waitUntilParked(b.tid(), "the second waiter blocking in lock"));

    mutex.unlock();
    // The admitted thread keeps the mutex until `release` opens, so a second one let in by the
    // same unlock could raise the counts above 1.
    while (entered.load() == 0)
        std::this_thread::yield();
    EXPECT_EQ(entered.load(), 1);
    EXPECT_EQ(inside.load(), 1);

    release.count_down();
    a.join("the first waiter");
    b.join("the second waiter");
    EXPECT_EQ(entered.load(), 2);
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(RyMutexTest, ModeOneIsRecursive)
{
    RyMutex mutex(1);
    mutex.lock();
    mutex.lock();
    // Each nested lock counts separately, so the depth goes 2, 1, 0 with the unlocks.
    EXPECT_EQ(frameworkLockDepth(), 2);
    mutex.unlock();
    EXPECT_EQ(frameworkLockDepth(), 1);
    mutex.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);

    GuardedThread other([&] {
        mutex.lock();
        mutex.unlock();
    });
    other.join("a lock from another thread after the owner's last unlock");
}

TEST(RyMutexGateTest, UnlockOfAFreeGateChangesNothing)
{
    RyMutexGate gate;
    // A stray unlock must not push the depth below 0 or keep the next lock from working.
    gate.unlock();
    EXPECT_FALSE(gate.isLocked());
    EXPECT_EQ(frameworkLockDepth(), 0);
    gate.lock();
    EXPECT_TRUE(gate.isLocked());
    gate.unlock();
    EXPECT_FALSE(gate.isLocked());
}

TEST(RyMutexLockerTest, HoldsForItsScopeAndIgnoresNull)
{
    RyMutex mutex;
    {
        RyMutexLocker locker(&mutex);
        EXPECT_EQ(frameworkLockDepth(), 1);
    }
    EXPECT_EQ(frameworkLockDepth(), 0);
    {
        // With a null mutex the guard takes nothing, so the depth stays 0.
        RyMutexLocker none(nullptr);
        EXPECT_EQ(frameworkLockDepth(), 0);
    }
    // The scope released the mutex: another thread gets it.
    GuardedThread other([&] { RyMutexLocker locker(&mutex); });
    other.join("a lock after the guard's scope");
}
