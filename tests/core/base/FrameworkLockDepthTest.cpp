#include "core/base/FrameworkLockDepth.h"

#include "core/base/RyMutex.h"
#include "core/base/RyRecursiveMutex.h"
#include "core/base/RyRwLock.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <latch>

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

TEST(FrameworkLockDepthTest, ForeignReleasesLowerTheLockersCountWhileItLivesAndAfter)
{
    // The locker keeps three levels, one given back here while it runs, one
    // by itself, and one after it ended; each side's count stays its own.
    RyMutex a(0);
    RyMutex b(0);
    RyMutex c(0);
    std::latch held(1);
    std::latch releasedHere(1);
    int depthAfterForeignRelease = -1;
    int depthAtEnd = -1;
    GuardedThread locker([&] {
        a.lock();
        b.lock();
        c.lock();
        held.count_down();
        releasedHere.wait();
        depthAfterForeignRelease = frameworkLockDepth();
        b.unlock();
        depthAtEnd = frameworkLockDepth();
    });
    held.wait();
    a.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);
    releasedHere.count_down();
    locker.join("the locker's end");
    EXPECT_EQ(depthAfterForeignRelease, 2);
    EXPECT_EQ(depthAtEnd, 1);
    c.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);
    for (RyMutex* m : {&a, &b, &c}) {
        m->lock();
        EXPECT_EQ(frameworkLockDepth(), 1);
        m->unlock();
    }
}
