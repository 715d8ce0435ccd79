#include "HoldGate.h"
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using tabletest::HoldGate;
using Access = RyEmbeddedDbTestAccess;

using tabletest::describe;
using tabletest::value;

namespace {

// Holds every background flush at its first table's temporary file until
// opened; the hook is process-wide, so the gate lives in one static place.
HoldGate& flushGate()
{
    static HoldGate gate;
    return gate;
}

void holdFlushAtFirstTable(const char* step, const RyString&)
{
    if (std::strcmp(step, "table.tempWritten") == 0)
        flushGate().hold();
}

// Installs the gate's hook for one test and always lets held flushes go, so
// a failing test never leaves a close waiting on them.
class GateScope {
public:
    GateScope()
    {
        flushGate().close();
        TEST_setStepHook(&holdFlushAtFirstTable);
    }
    ~GateScope()
    {
        flushGate().open();
        TEST_setStepHook(nullptr);
    }
};

template <typename Done>
void waitForState(Done done)
{
    while (!done())
        std::this_thread::yield();
}

std::string keyOf(int i)
{
    return "key:" + std::to_string(1000 + i);
}

std::string backgroundValueOf(int i)
{
    return std::string(1000, static_cast<char>('a' + i % 26)) + std::to_string(i);
}

class RyEmbeddedDbBackgroundFlushTest : public ::testing::Test {
protected:
    RyEmbeddedDbOptions options() const
    {
        RyEmbeddedDbOptions result;
        result.directory = RyString(root());
        // The floor: a memtable freezes after about 60 of these puts.
        result.memtableBytes = 1024;
        return result;
    }
    std::string root() const { return folder_.path() + "/db"; }

    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbBackgroundFlushTest, FullMemtablesFreezeOntoNewWalFilesAndFlushInTheBackground)
{
    constexpr int kPuts = 400;
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(options())), "0 ");
    const std::uint64_t firstWal = Access::activeWalId(db);
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(describe(db.put(bytesOf(keyOf(i)), bytesOf(backgroundValueOf(i)))), "0 ") << i;
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    const RyEmbeddedDbStatistics statistics = db.statistics();
    EXPECT_GE(statistics.memtablesFrozen, 5u) << "the 65536-byte floor freezes every ~60 puts";
    EXPECT_EQ(statistics.flushesCompleted, statistics.memtablesFrozen);
    EXPECT_GE(statistics.compactionsCompleted, 1u) << "every fourth flush merges level 0";
    EXPECT_EQ(Access::immutableCount(db), 0u);
    EXPECT_EQ(Access::activeWalId(db), firstWal + statistics.memtablesFrozen) << "one new WAL file per freeze";
    // Every flushed memtable's WAL file went after its durable commit.
    EXPECT_EQ(tabletest::namesIn(root() + "/wal"),
              (std::set<std::string>{"WAL-" + std::to_string(Access::activeWalId(db)) + ".log"}));
    for (int i = 0; i < kPuts; i += 7)
        EXPECT_EQ(value(db, keyOf(i)), backgroundValueOf(i)) << i;
    // A key inside every table's range but in none: the filters skip the
    // tables without a block read.
    const RyEmbeddedDbStatistics beforeMiss = db.statistics();
    EXPECT_EQ(value(db, keyOf(1) + "x"), "<none>");
    EXPECT_GT(db.statistics().bloomSkips, beforeMiss.bloomSkips);

    // A killed process keeps the tables and the newest WAL file.
    Access::dropMemtables(db);
    db.close();
    ASSERT_EQ(describe(db.open(options())), "0 ");
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(value(db, keyOf(i)), backgroundValueOf(i)) << i;
}

TEST_F(RyEmbeddedDbBackgroundFlushTest, WritesWaitWhileTooManyFrozenMemtablesQueueAndGoOnAfterTheFlush)
{
    constexpr int kPuts = 150;
    GateScope gate;
    RyEmbeddedDbOptions held = options();
    // 0 counts as 1: the first frozen memtable already holds writes back.
    held.maxImmutableMemtables = 0;
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(held)), "0 ");
    std::atomic<int> acknowledged{0};
    std::atomic<bool> failed{false};
    std::thread writer([&] {
        for (int i = 0; i < kPuts; ++i) {
            if (!db.put(bytesOf(keyOf(i)), bytesOf(backgroundValueOf(i))).ok())
                failed = true;
            ++acknowledged;
        }
    });
    waitForState([&] { return flushGate().held() == 1 && db.statistics().memtableStalls == 1; });
    // The flush holds its table; the writer waits with every later put.
    EXPECT_EQ(Access::immutableCount(db), 1u);
    EXPECT_LT(acknowledged.load(), kPuts);
    const int beforeRelease = acknowledged.load();
    EXPECT_EQ(value(db, keyOf(0)), backgroundValueOf(0)) << "the frozen memtable stays readable";
    flushGate().open();
    writer.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(acknowledged.load(), beforeRelease);
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    EXPECT_GE(db.statistics().flushesCompleted, 1u);
    for (int i = 0; i < kPuts; ++i)
        ASSERT_EQ(value(db, keyOf(i)), backgroundValueOf(i)) << i;
}

TEST_F(RyEmbeddedDbBackgroundFlushTest, AFailedBackgroundFlushFailsLaterWritesAndLosesNothing)
{
    FaultyDurableFileSystem faults;
    TEST_setFileSystem(&faults);
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(options())), "0 ");
    // Tables can no longer be renamed into place; the WAL keeps working.
    faults.failCall(FaultyDurableFileSystem::Op::Rename, ".sst", 1, ENOSPC, 1000000);
    int acknowledged = 0;
    RyEmbeddedDbStatus status;
    for (int i = 0; i < 1000; ++i) {
        status = db.put(bytesOf(keyOf(i)), bytesOf(backgroundValueOf(i)));
        if (!status.ok())
            break;
        ++acknowledged;
        if (i % 50 == 49) {
            ASSERT_TRUE(db.waitForBackgroundWork(-1));
        }
    }
    EXPECT_EQ(status.code, RyEmbeddedDbStatus::kIoError) << describe(status);
    EXPECT_EQ(describe(db.put(bytesOf("after"), bytesOf("x"))), describe(status)) << "every later write fails with it";
    EXPECT_GE(Access::immutableCount(db), 1u) << "the memtable stays listed";
    for (int i = 0; i < acknowledged; i += 11)
        EXPECT_EQ(value(db, keyOf(i)), backgroundValueOf(i)) << i;
    faults.clearFaults();
    db.close();
    TEST_setFileSystem(nullptr);
    RyEmbeddedDb reopened;
    ASSERT_EQ(describe(reopened.open(options())), "0 ");
    for (int i = 0; i < acknowledged; ++i)
        ASSERT_EQ(value(reopened, keyOf(i)), backgroundValueOf(i)) << i;
}

TEST_F(RyEmbeddedDbBackgroundFlushTest, FlushPutsEveryAcknowledgedWriteInATableAndLetsTheCollectionRun)
{
    RyEmbeddedDbOptions large = options();
    large.memtableBytes = 64 * 1024 * 1024;
    large.blobThreshold = 64;
    RyEmbeddedDb db;
    EXPECT_EQ(describe(db.flush()), "5 database is not open");
    ASSERT_EQ(describe(db.open(large)), "0 ");
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(describe(db.put(bytesOf(keyOf(i)), bytesOf(backgroundValueOf(i)))), "0 ");
    ASSERT_EQ(describe(db.flush()), "0 ");
    EXPECT_EQ(db.statistics().flushesCompleted, 1u);
    EXPECT_EQ(Access::immutableCount(db), 0u);
    EXPECT_TRUE(Access::activeMemtable(db).records.empty()) << "the memtable was frozen, not copied";
    EXPECT_EQ(tabletest::tableShapes(db).size(), 1u);
    ASSERT_EQ(describe(db.flush()), "0 ");
    EXPECT_EQ(db.statistics().flushesCompleted, 1u) << "nothing new: no empty table";
    // The first commit may have started a collection with nothing to reclaim:
    // still running at the next commit, it would be the one scheduled then,
    // and it gives up once it sees the overwrites.
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    const std::uint64_t collections = db.statistics().blobCollectionsCompleted;

    // Overwritten long values leave garbage in the blob file; the flush's
    // commit on an idle store starts the collection that reclaims it.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(describe(db.put(bytesOf(keyOf(i)), bytesOf(backgroundValueOf(i + 1)))), "0 ");
    ASSERT_EQ(describe(db.flush()), "0 ");
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    EXPECT_GT(db.statistics().blobCollectionsCompleted, collections);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(value(db, keyOf(i)), backgroundValueOf(i + 1)) << i;
    db.close();

    large.readOnly = true;
    ASSERT_EQ(describe(db.open(large)), "0 ");
    EXPECT_EQ(describe(db.flush()), "0 ") << "a read-only store holds nothing to flush";
}
