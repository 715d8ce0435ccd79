/*
 * Exercises a read/write lock whose holds are recorded per thread, beside a per-thread lock depth
 * that is kept separately. Most tests take holds on the test thread, read the counts and the depth
 * back, then use a second thread to learn whether the lock itself is free. Tests about blocking
 * wait until the other thread is parked before they release anything, so their result does not
 * hang on timing. Each test gives back what it took, since a hold left on the test thread would
 * upset the exact counts that later tests expect.
 */
#include "core/base/RyRwLock.h"

#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyMutexLocker.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

using locktest::GuardedThread;
using ry::runtime::frameworkLockDepth;

namespace {

// The counts come from the calling thread's own entries, so this has to run on the thread whose
// holds are being checked.
void expectCounts(const RyRwLock& lock, int shared, int exclusive)
{
    const RyRwLockHoldCounts c = lock.holdCounts();
    EXPECT_EQ(c.shared, shared);
    EXPECT_EQ(c.exclusive, exclusive);
}

// Takes and drops an exclusive hold on another thread, proving the lock free.
void expectWritableFromAnotherThread(RyRwLock& lock, const char* what)
{
    // A hold left behind by any thread would keep lockForWrite() waiting, so reaching the end of
    // this thread is the proof. The thread releases its own hold, which leaves the lock as it was
    // found.
    GuardedThread writer([&] {
        lock.lockForWrite();
        lock.unlock();
    });
    writer.join(what);
}

}  // namespace

TEST(RyRwLockTest, OneSharedLevelAndTwoUnlocksReleaseOnce)
{
    RyRwLock lock(0);
    lock.lockForRead();
    expectCounts(lock, 1, 0);
    EXPECT_EQ(RyRwLock::heldLockCount(), 1u);
    EXPECT_EQ(frameworkLockDepth(), 1);

    lock.unlock();
    expectCounts(lock, 0, 0);
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
    EXPECT_EQ(frameworkLockDepth(), 0);

    // Another thread now holds it exclusively; the stray second unlock here
    // finds no entry and must not touch that hold.
    std::latch held(1);
    // The first latch makes sure the writer owns the lock before the stray unlock runs, and this
    // one keeps it owned until that unlock has returned. Without both, the stray call might meet a
    // free lock and prove nothing.
    std::latch strayDone(1);
    // Starts at -1 so that a value never stored differs from a real count of 0. The join orders
    // the writer's store before the read below.
    int writerExclusive = -1;
    GuardedThread writer([&] {
        lock.lockForWrite();
        held.count_down();
        strayDone.wait();
        writerExclusive = lock.holdCounts().exclusive;
        lock.unlock();
    });
    held.wait();
    lock.unlock();
    EXPECT_EQ(frameworkLockDepth(), 0);
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
    strayDone.count_down();
    writer.join("the writer's release");
    EXPECT_EQ(writerExclusive, 1);

    lock.lockForWrite();
    expectCounts(lock, 0, 1);
    lock.unlock();
}

TEST(RyRwLockTest, UnlockByANonHolderLeavesTheExclusiveHold)
{
    RyRwLock lock(0);
    lock.lockForWrite();
    expectCounts(lock, 0, 1);
    // This thread has no entry for the lock, so its unlock() must change neither its own count and
    // depth nor the hold of the test thread.
    GuardedThread stranger([&] {
        lock.unlock();
        EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
        EXPECT_EQ(frameworkLockDepth(), 0);
    });
    stranger.join("the non-holder's unlock");
    expectCounts(lock, 0, 1);
    EXPECT_EQ(frameworkLockDepth(), 1);
    lock.unlock();
    expectCounts(lock, 0, 0);
    // The counts alone could reach 0 with the system lock still held; a writer getting in shows
    // that the owner's unlock really released it.
    expectWritableFromAnotherThread(lock, "a write hold after the owner's unlock");
}

TEST(RyRwLockTest, TwoSharedLevelsNeedTwoUnlocks)
{
    RyRwLock lock(0);
    lock.lockForRead();
    lock.lockForRead();
    expectCounts(lock, 2, 0);
    // The depth rises with each level, while heldLockCount() counts locks: after one of the two
    // unlocks a single level is left and the lock still counts as one.
    EXPECT_EQ(frameworkLockDepth(), 2);
    lock.unlock();
    expectCounts(lock, 1, 0);
    EXPECT_EQ(RyRwLock::heldLockCount(), 1u);
    lock.unlock();
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
    EXPECT_EQ(frameworkLockDepth(), 0);
    expectWritableFromAnotherThread(lock, "a write hold after two unlocks");
}

TEST(RyRwLockTest, RawOperationsLeaveTheCountsAlone)
{
    RyRwLock lock(0);
    // The raw calls work the system lock and the depth but make no entry. Each needs its matching
    // raw release, because unlock() goes by the entry and would find none.
    lock.lockSharedRaw();
    expectCounts(lock, 0, 0);
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
    EXPECT_EQ(frameworkLockDepth(), 1);
    lock.unlockSharedRaw();
    EXPECT_EQ(frameworkLockDepth(), 0);

    lock.lockExclusiveRaw();
    expectCounts(lock, 0, 0);
    EXPECT_EQ(frameworkLockDepth(), 1);
    lock.unlockExclusiveRaw();
    EXPECT_EQ(frameworkLockDepth(), 0);
    expectWritableFromAnotherThread(lock, "a write hold after the raw releases");
}

TEST(RyRwLockTest, DropHoldLevelAnswersWhatWasDropped)
{
    RyRwLock lock(0);
    // These calls only write entries, so no thread could be blocked by them and nothing has to be
    // unlocked at the end.
    lock.noteSharedHold();
    lock.noteExclusiveHold();
    lock.noteSharedHold();
    expectCounts(lock, 2, 1);
    struct Step {
        const char* name;
        int expected;
        int shared;
        int exclusive;
    };
    // The answer is 2 for a dropped exclusive level, 1 for a shared one and 0 when no entry is
    // left. The exclusive level goes first although a shared one was noted last. The rows run on
    // one lock, from 2 shared and 1 exclusive down to nothing, so their order matters.
    const Step steps[] = {
        {"exclusive first", 2, 2, 0},
        {"then shared", 1, 1, 0},
        {"last shared", 1, 0, 0},
        {"no entry", 0, 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(lock.dropHoldLevel(), step.expected);
        expectCounts(lock, step.shared, step.exclusive);
    }
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
    // Noting holds never touches the system lock or the lock depth.
    EXPECT_EQ(frameworkLockDepth(), 0);
}

TEST(RyRwLockTest, ExclusiveRelockBySameThreadThrowsWithCountsUnchanged)
{
    RyRwLock lock(0);
    lock.lockForWrite();
    try {
        // The thread would be waiting for itself, so the lock reports EDEADLK as a system_error
        // instead of blocking.
        lock.lockForWrite();
        FAIL() << "a second exclusive hold did not fail";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EDEADLK);
    }
    // The failed attempt must not have added a level, or the single unlock below would leave the
    // lock counted as held.
    expectCounts(lock, 0, 1);
    EXPECT_EQ(frameworkLockDepth(), 1);
    lock.unlock();
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
}

TEST(RyRwLockTest, AWaitingWriterHoldsBackNewReaders)
{
    RyRwLock lock(0);
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const char* who) {
        std::lock_guard<std::mutex> g(orderMutex);
        order.emplace_back(who);
    };

    // This shared hold makes the writer wait; a new reader could join it at once if waiting
    // writers had no precedence.
    lock.lockForRead();
    GuardedThread writer([&] {
        lock.lockForWrite();
        note("writer");
        lock.unlock();
    });
    // The second reader may start only when the writer is already waiting; started earlier, it
    // could rightly get in first.
    ASSERT_TRUE(locktest::waitUntilParked(writer.tid(), "the writer blocking behind a reader"));
    GuardedThread reader([&] {
        lock.lockForRead();
        note("reader");
        lock.unlock();
    });
    // A reader that got in instead ends at once; go on so the locks are freed.
    EXPECT_TRUE(locktest::waitUntilParked(reader.tid(), "the second reader blocking behind the waiting writer"))
        << "a new shared hold got past a waiting writer";
    // Letting the first reader go frees the writer, and the writer's unlock then frees the reader,
    // which gives the order checked below.
    lock.unlock();
    writer.join("the writer after the first reader left");
    reader.join("the reader after the writer left");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST(RyRwLockTest, ModeOneSerialisesReaders)
{
    // In this mode a read hold shuts out other readers as well, so the second lockForRead() has to
    // wait for the first unlock.
    RyRwLock lock(1);
    lock.lockForRead();
    EXPECT_EQ(RyRwLock::heldLockCount(), 0u);  // mode 1 keeps no counts
    EXPECT_EQ(frameworkLockDepth(), 1);

    std::atomic<bool> released{false};
    // Set from the flag that is raised just before the unlock: a reader let in too early would
    // load false. The join makes the plain bool readable here.
    bool enteredAfterRelease = false;
    GuardedThread reader([&] {
        lock.lockForRead();
        enteredAfterRelease = released.load();
        lock.unlock();
    });
    ASSERT_TRUE(locktest::waitUntilParked(reader.tid(), "the second reader blocking in mode 1"));
    released.store(true);
    lock.unlock();
    reader.join("the second reader after the first unlock");
    EXPECT_TRUE(enteredAfterRelease);
    EXPECT_EQ(frameworkLockDepth(), 0);
}

TEST(RyRwLockTest, GuardsHoldForTheirScopeAndIgnoreNull)
{
    RyRwLock lock(0);
    {
        RyRwLock::ReadLocker reading(&lock);
        expectCounts(lock, 1, 0);
    }
    {
        RyRwLock::WriteLocker writing(&lock);
        expectCounts(lock, 0, 1);
    }
    expectCounts(lock, 0, 0);
    {
        // A guard given null takes nothing and so has nothing to release; the checks inside the
        // block cover the first half, the depth check after it the second.
        RyRwLock::ReadLocker reading(nullptr);
        RyRwLock::WriteLocker writing(nullptr);
        RyMutexLocker locking(nullptr);
        EXPECT_EQ(RyRwLock::heldLockCount(), 0u);
        EXPECT_EQ(frameworkLockDepth(), 0);
    }
    EXPECT_EQ(frameworkLockDepth(), 0);
    expectWritableFromAnotherThread(lock, "a write hold after the guards");
}

TEST(RyRwLockTest, ReadersNeverSeeAHalfWrittenPairUnderContention)
{
    // Writers change two plain fields one after the other; a reader that ever
    // finds them different got in beside a writer, and a lost increment means
    // two writers overlapped.
    RyRwLock lock(0);
    // Plain variables on purpose: only the lock orders the accesses to them, so the test would not
    // hide a failure behind atomics.
    long first = 0;
    long second = 0;
    std::atomic<int> tornReads{0};
    constexpr int kWriters = 3;
    constexpr int kReaders = 3;
    constexpr int kRounds = 20000;
    std::vector<std::unique_ptr<GuardedThread>> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.push_back(std::make_unique<GuardedThread>([&] {
            for (int i = 0; i < kRounds; ++i) {
                // The guard lives for one round, so the lock changes hands between increments and
                // readers can get in.
                RyRwLock::WriteLocker writing(&lock);
                ++first;
                ++second;
            }
        }));
    }
    for (int r = 0; r < kReaders; ++r) {
        threads.push_back(std::make_unique<GuardedThread>([&] {
            for (int i = 0; i < kRounds; ++i) {
                RyRwLock::ReadLocker reading(&lock);
                if (first != second)
                    tornReads.fetch_add(1);
            }
            EXPECT_EQ(frameworkLockDepth(), 0);
        }));
    }
    for (auto& thread : threads)
        thread->join("a reader or writer of the contended lock");
    EXPECT_EQ(tornReads.load(), 0);
    // With 3 writers of 20000 rounds each the total is 60000. The braces make the product a long.
    EXPECT_EQ(first, long{kWriters} * kRounds);
    EXPECT_EQ(second, first);
    expectWritableFromAnotherThread(lock, "a write hold after the contention");
}

// More locks at once than the table keeps inline: every count stays its own
// lock's while entries spill over and come back, whatever the release order.
TEST(RyRwLockTest, ManyLocksHeldAtOnceKeepTheirOwnCounts)
{
    constexpr int kLocks = 40;
    std::vector<std::unique_ptr<RyRwLock>> locks;
    for (int i = 0; i < kLocks; ++i) {
        locks.push_back(std::make_unique<RyRwLock>(0));
    }
    for (int i = 0; i < kLocks; ++i) {
        // Locks 0, 3, 6 up to 39 get one exclusive level, 14 in all; the other 26 get two shared
        // levels, so an entry mixed up with its neighbour's shows in the counts.
        if (i % 3 == 0) {
            locks[static_cast<std::size_t>(i)]->lockForWrite();
        } else {
            locks[static_cast<std::size_t>(i)]->lockForRead();
            locks[static_cast<std::size_t>(i)]->lockForRead();
        }
    }
    EXPECT_EQ(RyRwLock::heldLockCount(), static_cast<std::size_t>(kLocks));
    // Odd ones first, then the even ones from the back.
    std::vector<int> order;
    // Gives 1, 3 up to 39, then 38, 36 down to 0, so entries leave from the middle and not in the
    // order they were made.
    for (int i = 1; i < kLocks; i += 2) {
        order.push_back(i);
    }
    for (int i = kLocks - 2; i >= 0; i -= 2) {
        order.push_back(i);
    }
    std::size_t left = kLocks;
    for (const int i : order) {
        SCOPED_TRACE(i);
        RyRwLock& lock = *locks[static_cast<std::size_t>(i)];
        if (i % 3 == 0) {
            expectCounts(lock, 0, 1);
        } else {
            expectCounts(lock, 2, 0);
            lock.unlock();
            expectCounts(lock, 1, 0);
        }
        lock.unlock();
        expectCounts(lock, 0, 0);
        // The lock leaves the table only with its last level, so the count falls by one per lock,
        // from 40 to 0. EXPECT_EQ evaluates its arguments once, so left is lowered once.
        EXPECT_EQ(RyRwLock::heldLockCount(), --left);
    }
    EXPECT_EQ(frameworkLockDepth(), 0);
    expectWritableFromAnotherThread(*locks.front(), "a write hold after many holds");
}

// A static object whose destructor takes locks runs after the main thread's
// thread_local objects are gone; its holds must still be counted in memory
// that is alive (the sanitizer build reports a use after free otherwise).
TEST(RyRwLockFreshProcessTest, StaticDestructorsLockAfterThreadLocalsAreGone)
{
    // This style starts the test program anew for the child, so the statement runs in a process
    // where earlier tests have not touched the table.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static RyRwLock first(0);
            static RyRwLock second(0);
            static struct LateLocker {
                // Statics are destroyed in reverse order of construction. This object is made
                // after both locks, so they are still alive when it uses them.
                ~LateLocker()
                {
                    first.lockForWrite();
                    second.lockForRead();
                    second.lockForRead();
                    const bool held = first.holdCounts().exclusive == 1 && second.holdCounts().shared == 2 &&
                                      RyRwLock::heldLockCount() == 2;
                    second.unlock();
                    second.unlock();
                    first.unlock();
                    // Test assertions can no longer report at this point, so a failure is passed
                    // on as exit code 2, which the expected code 0 rules out.
                    if (!held || RyRwLock::heldLockCount() != 0 || first.holdCounts().exclusive != 0) {
                        std::_Exit(2);
                    }
                }
            } late;
            (void)late;
            // The table in use before exit, spilled past its inline entries
            // and back.
            std::vector<std::unique_ptr<RyRwLock>> many;
            for (int i = 0; i < 24; ++i) {
                many.push_back(std::make_unique<RyRwLock>(0));
                many.back()->lockForRead();
            }
            for (auto& lock : many) {
                lock->unlock();
            }
            first.lockForRead();
            first.unlock();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
