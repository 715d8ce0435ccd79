/*
 * Checks that RyRecursiveMutex tracks its owner and depth correctly, alone and under contention.
 * Its own depth() is compared with the calling thread's framework lock depth, which should rise
 * and fall with it. A free mutex reports depth 0 and owner 0.
 */
#include "core/base/RyRecursiveMutex.h"

#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/FrameworkLockDepth.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

using locktest::GuardedThread;
using ry::runtime::frameworkLockDepth;

TEST(RyRecursiveMutexTest, ThreeLocksNeedThreeUnlocksThenAWaiterGetsDepthOne)
{
    RyRecursiveMutex mutex;
    const std::uint32_t self = ry::plat::currentThreadId();
    mutex.lock();
    mutex.lock();
    mutex.lock();
    EXPECT_EQ(mutex.depth(), 3u);
    EXPECT_EQ(mutex.owner(), self);
    EXPECT_EQ(frameworkLockDepth(), 3);

    std::atomic<bool> acquired{false};
    std::uint32_t depthSeen = 0;
    std::uint32_t ownerSeen = 0;
    std::uint32_t waiterId = 0;
    std::latch release(1);
    GuardedThread waiter([&] {
        waiterId = ry::plat::currentThreadId();
        mutex.lock();
        depthSeen = mutex.depth();
        ownerSeen = mutex.owner();
        acquired.store(true);
        release.wait();
        mutex.unlock();
    });
    // The waiter must be blocked before the first unlock, so that the checks below show it still
    // shut out after two of three.
    ASSERT_TRUE(locktest::waitUntilParked(waiter.tid(), "the waiter blocking in lock"));

    mutex.unlock();
    mutex.unlock();
    // Two unlocks take the depth from 3 to 1, and the owner stays the same until the last one.
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(mutex.depth(), 1u);
    EXPECT_EQ(mutex.owner(), self);
    mutex.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);

    while (!acquired.load())
        std::this_thread::yield();
    release.count_down();
    waiter.join("the waiter's hold after the third unlock");
    // The waiter starts with its own depth of 1 and inherits nothing from the three levels held
    // before.
    EXPECT_EQ(depthSeen, 1u);
    EXPECT_EQ(ownerSeen, waiterId);
    EXPECT_EQ(mutex.depth(), 0u);
    EXPECT_EQ(mutex.owner(), 0u);
}

TEST(RyRecursiveMutexTest, DepthOverflowThrowsAndKeepsTheHold)
{
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    RyRecursiveMutex mutex;
    mutex.lock();
    // Sets the depth directly, since reaching 4294967295 by locking would take far too long.
    mutex.TEST_setDepth(kMax);
    try {
        mutex.lock();
        FAIL() << "lock at the largest depth did not throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
        // 11 is the value of EAGAIN on Linux.
        EXPECT_EQ(e.code().value(), 11);
    }
    EXPECT_EQ(mutex.depth(), kMax);
    EXPECT_EQ(mutex.owner(), ry::plat::currentThreadId());
    // The failed lock is not counted, so the single successful one remains.
    EXPECT_EQ(frameworkLockDepth(), 1);

    // Puts back the true depth, so that one unlock frees the mutex.
    mutex.TEST_setDepth(1);
    mutex.unlock();
    EXPECT_EQ(mutex.depth(), 0u);
    EXPECT_EQ(frameworkLockDepth(), 0);
}

TEST(RyRecursiveMutexTest, UnlockOfAFreeLockChangesNothing)
{
    RyRecursiveMutex mutex;
    mutex.unlock();
    EXPECT_EQ(mutex.depth(), 0u);
    EXPECT_EQ(mutex.owner(), 0u);
    GuardedThread other([&] {
        mutex.lock();
        mutex.unlock();
    });
    other.join("a lock after a stray unlock");
}

TEST(RyRecursiveMutexTest, NestedHoldsOfSeveralThreadsNeverOverlap)
{
    // Each thread takes two levels and bumps a plain counter between them; a
    // lost increment or a second owner seen inside means two holds overlapped.
    RyRecursiveMutex mutex;
    // Deliberately not atomic: the mutex is its sole protection.
    long counter = 0;
    std::atomic<int> foreignOwnerSeen{0};
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::unique_ptr<GuardedThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<GuardedThread>([&] {
            const std::uint32_t self = ry::plat::currentThreadId();
            for (int i = 0; i < kRounds; ++i) {
                mutex.lock();
                mutex.lock();
                ++counter;
                // With two levels held by this thread, any other owner or depth means someone else
                // got in.
                if (mutex.owner() != self || mutex.depth() != 2)
                    foreignOwnerSeen.fetch_add(1);
                mutex.unlock();
                mutex.unlock();
            }
            EXPECT_EQ(frameworkLockDepth(), 0);
        }));
    }
    for (auto& thread : threads)
        thread->join("a thread of the contended recursive lock");
    // Four threads with 20000 rounds each must give exactly 80000.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
    EXPECT_EQ(foreignOwnerSeen.load(), 0);
    EXPECT_EQ(mutex.depth(), 0u);
    EXPECT_EQ(mutex.owner(), 0u);
}
