// Writes held at the stalls never wait for work that is not coming: a pool
// that refuses the flush or the merge, a close while the writer waits, an
// open that finds level 0 already deep.
#include "HoldGate.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using tabletest::HoldGate;
using tabletest::describe;
using tabletest::value;
using Access = RyEmbeddedDbTestAccess;

namespace {

std::string stallKey(int i)
{
    return "stall:" + std::to_string(10000 + i);
}

std::string stallValue(int i)
{
    return std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

// The step hook is process-wide: one gate for the merge's level-1 output.
HoldGate& levelOneOutputGate()
{
    static HoldGate gate;
    return gate;
}

void holdAtLevelOneOutput(const char* step, const RyString& path)
{
    if (std::strcmp(step, "table.tempWritten") == 0 && path.toStdString().find("/L1-") != std::string::npos)
        levelOneOutputGate().hold();
}

// The store's pool made to refuse every task: one worker and a queue of one,
// both taken by tasks held at `gate`.
void fillPool(RyEmbeddedDb& db, HoldGate& gate)
{
    // What the open started first.
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    gate.close();
    Access::threadPool(db).setMaxThreadCount(1);
    Access::threadPool(db).setMaxQueuedTaskCount(1);
    auto held = [&gate](std::uint64_t) { gate.hold(); };
    ASSERT_TRUE(Access::startBackgroundTask(db, held));
    while (gate.held() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(Access::startBackgroundTask(db, held));
}

template <typename Done>
void stallWaitUntil(Done done)
{
    while (!done())
        std::this_thread::yield();
}

class RyEmbeddedDbStallTest : public ::testing::Test {
protected:
    RyEmbeddedDbOptions options() const
    {
        RyEmbeddedDbOptions result;
        result.directory = RyString(root());
        // The floor: about 60 of the puts below fill a memtable.
        result.memtableBytes = 1;
        return result;
    }
    std::string root() const { return folder_.path() + "/db"; }

    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbStallTest, RefusedFlushesAndMergesRunOnTheWriterSoStalledWritesGoOn)
{
    RyEmbeddedDbOptions stalling = options();
    stalling.maxImmutableMemtables = 1;
    // Counts as 4: the merge's own trigger.
    stalling.level0StallTables = 1;
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(stalling)), "0 ");
    HoldGate poolGate;
    ASSERT_NO_FATAL_FAILURE(fillPool(db, poolGate));
    // Enough for six frozen memtables: both stalls are met while the pool
    // refuses everything, so nothing but the writer itself can unblock them.
    constexpr int kPuts = 400;
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(describe(db.put(bytesOf(stallKey(i)), bytesOf(stallValue(i)))), "0 ") << i;
    const RyEmbeddedDbStatistics during = db.statistics();
    EXPECT_GE(during.memtableStalls, 1u);
    EXPECT_GE(during.level0Stalls, 1u);
    EXPECT_GE(during.flushesCompleted, 4u);
    EXPECT_GE(during.compactionsCompleted, 1u);
    EXPECT_EQ(poolGate.held(), 1) << "the pool's tasks were held throughout";
    poolGate.open();
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(value(db, stallKey(i)), stallValue(i)) << i;
    db.close();
    ASSERT_EQ(describe(db.open(stalling)), "0 ");
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(value(db, stallKey(i)), stallValue(i)) << i;
}

TEST_F(RyEmbeddedDbStallTest, ACloseWhileWritesWaitAtTheLevelZeroStallEndsAndKeepsEveryAcknowledgedWrite)
{
    RyEmbeddedDbOptions stalling = options();
    // No freeze: the WAL keeps the puts below unsynced.
    stalling.memtableBytes = 64ull * 1024 * 1024;
    stalling.level0StallTables = 1;
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(stalling)), "0 ");
    constexpr int kAcknowledged = 3;
    for (int i = 0; i < kAcknowledged; ++i)
        ASSERT_EQ(describe(db.put(bytesOf(stallKey(i)), bytesOf(stallValue(i)))), "0 ");
    levelOneOutputGate().close();
    TEST_setStepHook(&holdAtLevelOneOutput);
    // Four level-0 tables; their merge holds its output. Sequence 0 keeps
    // them older than every put, so the WAL replay still takes the puts.
    for (int i = 0; i < 4; ++i) {
        Memtable_ memtable;
        Record_ record;
        record.value = bytesOf("table " + std::to_string(i));
        memtable.records[bytesOf("t" + std::to_string(i))] = record;
        ASSERT_EQ(describe(Access::flushMemtable(db, memtable, 0)), "0 ");
    }
    stallWaitUntil([&] { return levelOneOutputGate().held() == 1; });
    RyEmbeddedDbStatus stalledPut;
    std::thread writer([&] { stalledPut = db.put(bytesOf(stallKey(kAcknowledged)), bytesOf("late")); });
    stallWaitUntil([&] { return db.statistics().level0Stalls == 1; });
    ASSERT_LT(Access::durableSequence(db), Access::lastSequence(db)) << "the case needs unsynced WAL bytes";
    std::thread closer([&] { db.close(); });
    stallWaitUntil([&] { return Access::isClosing(db); });
    // The merge now finds the store closing and ends without a commit: the
    // stall can never lift, and close must not wait for it.
    levelOneOutputGate().open();
    closer.join();
    writer.join();
    TEST_setStepHook(nullptr);
    EXPECT_EQ(describe(stalledPut), "5 database is closing");
    ASSERT_EQ(describe(db.open(stalling)), "0 ");
    for (int i = 0; i < kAcknowledged; ++i)
        EXPECT_EQ(value(db, stallKey(i)), stallValue(i)) << i;
    EXPECT_EQ(value(db, stallKey(kAcknowledged)), "<none>");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(value(db, "t" + std::to_string(i)), "table " + std::to_string(i));
}

TEST_F(RyEmbeddedDbStallTest, AnOpenFindingFourLevelZeroTablesMergesThem)
{
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(options())), "0 ");
    HoldGate poolGate;
    ASSERT_NO_FATAL_FAILURE(fillPool(db, poolGate));
    // Four flushes whose merges the pool refuses.
    for (int i = 0; i < 4; ++i) {
        Memtable_ memtable;
        Record_ record;
        record.sequence = static_cast<std::uint64_t>(i + 1);
        record.value = bytesOf(stallValue(i));
        memtable.records[bytesOf(stallKey(i))] = record;
        memtable.maxSequence = record.sequence;
        ASSERT_EQ(describe(Access::flushMemtable(db, memtable, 0)), "0 ");
    }
    poolGate.open();
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    EXPECT_EQ(db.statistics().compactionsCompleted, 0u);
    db.close();

    ASSERT_EQ(describe(db.open(options())), "0 ");
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    EXPECT_EQ(db.statistics().compactionsCompleted, 1u);
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db));
        ASSERT_EQ(Access::manifestState(db).tables.size(), 1u);
        EXPECT_EQ(Access::manifestState(db).tables.front().level, 1);
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(value(db, stallKey(i)), stallValue(i)) << i;
}
