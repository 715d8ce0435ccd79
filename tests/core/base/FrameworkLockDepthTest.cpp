#include "core/base/FrameworkLockDepth.h"

#include "core/base/RyMutex.h"
#include "core/base/RyRecursiveMutex.h"
#include "core/base/RyRwLock.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

using locktest::GuardedThread;
using ry::runtime::frameworkLockDepth;

TEST(FrameworkLockDepthTest, CountsEveryKindOfLockPerThread)
{
    RyMutex mutex(0);
    RyRecursiveMutex recursive;
    RyRwLock rw(0);
    EXPECT_EQ(frameworkLockDepth(), 0);
    mutex.lock();
    recursive.lock();
    recursive.lock();
    rw.lockForRead();
    EXPECT_EQ(frameworkLockDepth(), 4);

    int otherThread = -1;
    GuardedThread other([&] { otherThread = frameworkLockDepth(); });
    other.join("a look at another thread's count");
    EXPECT_EQ(otherThread, 0);

    rw.unlock();
    recursive.unlock();
    recursive.unlock();
    mutex.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);
}

TEST(FrameworkLockDepthTest, UnlockAfterTheLockingThreadEnded)
{
    // The locker's count outlives the locker while the mutex still refers to
    // it; the late unlock must neither crash nor disturb this thread's count.
    RyMutex mutex(0);
    GuardedThread locker([&] { mutex.lock(); });
    locker.join("the locker's end");
    mutex.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);
    mutex.lock();
    EXPECT_EQ(frameworkLockDepth(), 1);
    mutex.unlock();
}

TEST(FrameworkLockDepthTest, NoPreemptSectionsNestPerThreadBesideLocks)
{
    using ry::runtime::isPreemptible;
    using ry::runtime::noPreemptDepth;
    EXPECT_TRUE(isPreemptible());
    {
        ry::runtime::NoPreemptScope outer;
        ry::runtime::NoPreemptScope inner;
        EXPECT_EQ(noPreemptDepth(), 2);
        EXPECT_EQ(frameworkLockDepth(), 0);
        EXPECT_FALSE(isPreemptible());
        bool otherPreemptible = false;
        GuardedThread other([&] { otherPreemptible = isPreemptible(); });
        other.join("a look at another thread's sections");
        EXPECT_TRUE(otherPreemptible);
    }
    EXPECT_EQ(noPreemptDepth(), 0);
    RyMutex mutex(0);
    mutex.lock();
    EXPECT_FALSE(isPreemptible());
    // A lock operation leaves no section open behind it.
    EXPECT_EQ(noPreemptDepth(), 0);
    mutex.unlock();
    EXPECT_TRUE(isPreemptible());
}
