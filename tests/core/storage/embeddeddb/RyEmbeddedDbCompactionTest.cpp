/*
 * Tests how level-0 tables are merged into level 1, in the background, after a flush commits. Most
 * tests build memtables by hand with chosen sequences, flush them through the test access and then
 * compare the manifest, the files on disk and the values read back. To reach a certain moment of a
 * merge they install a step hook, which can arm a fault or hold the merge at a gate, and a fake
 * file system that fails a chosen call. Hook, gate and file system are process-wide, so each test
 * takes out what it installed.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using tabletest::putInto;
using tabletest::removeFrom;
using tabletest::tableShapes;
using Access = RyEmbeddedDbTestAccess;

using tabletest::describe;
using tabletest::value;

namespace {

const RyString kIndex("byName");

void markIn(Memtable_& memtable, const std::string& key, bool deleted, std::uint64_t sequence)
{
    memtable.indexes[kIndex][bytesOf(key)] = IndexMark_{deleted, sequence};
    memtable.indexKeysStale.erase(kIndex);
    // The maximum keeps maxSequence right when marks are added out of order or after a put with a
    // higher sequence.
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
}

// Every entry of the one listed table of `kind` at level 1, as
// key@sequence:type[=value].
std::string levelOneEntries(RyEmbeddedDb& db, std::int32_t kind)
{
    // Held for the whole read, so that no commit changes the table list or the open tables
    // halfway.
    std::lock_guard<RyMutex> lock(Access::storeMutex(db));
    std::string text;
    for (const TableMeta_& meta : Access::manifestState(db).tables) {
        if (meta.level != 1 || meta.kind != kind)
            continue;
        std::vector<TableEntry_> entries;
        if (!Access::openTables(db).at(meta.fileName)->readAllEntries(entries))
            return "<unreadable>";
        for (const TableEntry_& entry : entries) {
            text += std::string(entry.key.data(), entry.key.size()) + "@" + std::to_string(entry.sequence) + ":" +
                    std::to_string(entry.type);
            // Only a live entry of a primary table holds an encoded record. Type 1 is a deletion
            // and kind 2 an index table, so their values are not decoded. A put shows as
            // "grows@9:0=v9" and a deletion as "gone@7:1".
            if (entry.type != 0 || kind == 2) {
                text += entry.value.isEmpty() ? "" : "=<value>";
            } else {
                Record_ record;
                text += Record_::decodeValue(entry.value, record)
                            ? "=" + std::string(record.value.data(), record.value.size())
                            : "=<bad>";
            }
            text += " ";
        }
    }
    return text;
}

// File names in the manifest; compared with the names in the tables folder, they show that no file
// is left over and none is lost.
std::set<std::string> listedNames(RyEmbeddedDb& db)
{
    std::lock_guard<RyMutex> lock(Access::storeMutex(db));
    std::set<std::string> names;
    for (const TableMeta_& meta : Access::manifestState(db).tables)
        names.insert(meta.fileName.toStdString());
    return names;
}

// The step hook's test state: plain globals, as the hook is a function.
FaultyDurableFileSystem* faultOnLevelOne = nullptr;
// Waits until a level-1 table has its final name, then makes the next rename of the manifest fail.
// The merge has thus done all its work and fails at the commit itself. Level-0 tables do not match
// "/L1-", so the flushes before it commit normally.
void failManifestOnceLevelOneIsWritten(const char* step, const RyString& path)
{
    if (faultOnLevelOne && std::string(step) == "table.renamed" && path.toStdString().find("/L1-") != std::string::npos)
        faultOnLevelOne->failCall(FaultyDurableFileSystem::Op::Rename, "MANIFEST", 1, ENOSPC);
}

class RyEmbeddedDbCompactionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RyEmbeddedDbOptions options;
        options.directory = RyString(root());
        ASSERT_EQ(describe(db_.open(options)), "0 ");
    }
    // A subfolder of the temporary one, so a test can delete the whole store and have open create
    // it again.
    std::string root() const { return folder_.path() + "/db"; }

    // Commits one memtable and waits for the background work, so a merge started by this commit
    // has ended when it returns. Tests that hold a merge or block the pool must call
    // Access::flushMemtable directly, or they would wait forever.
    void flush(Memtable_ memtable)
    {
        ASSERT_EQ(describe(Access::flushMemtable(db_, memtable, 0)), "0 ");
        ASSERT_TRUE(db_.waitForBackgroundWork(-1));
    }

    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbCompactionTest, FourTablesOfAnySetMergeEverySetThreeNever)
{
    for (std::uint64_t i = 1; i <= 3; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "v" + std::to_string(i), i);
        markIn(memtable, "name" + std::to_string(i), false, i);
        flush(std::move(memtable));
    }
    EXPECT_EQ(db_.statistics().compactionsCompleted, 0u);
    EXPECT_EQ(tableShapes(db_).size(), 6u) << "three of each set schedule nothing";
    // A fourth table of the index alone merges the primary set too.
    Memtable_ indexOnly;
    // Deletes name1 at sequence 4, above its first mark at sequence 1, in a memtable without any
    // primary entry.
    markIn(indexOnly, "name1", true, 4);
    flush(std::move(indexOnly));
    EXPECT_EQ(db_.statistics().compactionsCompleted, 1u);
    // The index set has four tables and the primary set only three, yet both are merged, into one
    // level-1 table each: kind 1 for the primary set and kind 2 for byName.
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L1-1", "L1-2byName"}));
    EXPECT_EQ(levelOneEntries(db_, 2), "name1@4:1 name2@2:0 name3@3:0 ");
    // The inputs went once the commit was durable.
    std::set<std::string> onDisk = tabletest::namesIn(root() + "/tables");
    EXPECT_EQ(onDisk, listedNames(db_));
    for (std::uint64_t i = 1; i <= 3; ++i)
        EXPECT_EQ(value(db_, "k" + std::to_string(i)), "v" + std::to_string(i));
}

TEST_F(RyEmbeddedDbCompactionTest, NewestSequenceWinsTheFirstInputOnATieAndDeletionsStay)
{
    Memtable_ first;
    putInto(first, "tie", "first", 5);
    putInto(first, "gone", "old", 1);
    putInto(first, "grows", "v2", 2);
    Memtable_ second;
    putInto(second, "tie", "second", 5);
    putInto(second, "gone", "older", 3);
    Memtable_ third;
    removeFrom(third, "gone", 7);
    Memtable_ fourth;
    putInto(fourth, "grows", "v9", 9);
    // The flush order decides the tie: both entries of that key have sequence 5, and the one from
    // the table flushed first wins. For the other keys only the sequence counts, so "gone" ends
    // with the deletion at 7 and "grows" with the put at 9.
    for (Memtable_* memtable : {&first, &second, &third, &fourth})
        flush(std::move(*memtable));
    ASSERT_EQ(db_.statistics().compactionsCompleted, 1u);
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L1-1"})) << "no index input, no index output";
    // One entry is left for each key. The deletion is written out like a value instead of
    // vanishing together with the puts it hides.
    EXPECT_EQ(levelOneEntries(db_, 1), "gone@7:1 grows@9:0=v9 tie@5:0=first ");
    EXPECT_EQ(value(db_, "tie"), "first");
    EXPECT_EQ(value(db_, "gone"), "<none>");
    EXPECT_EQ(value(db_, "grows"), "v9");
}

TEST_F(RyEmbeddedDbCompactionTest, AFailedManifestWriteRestoresTheTableSetAndTheNextFlushRetries)
{
    FaultyDurableFileSystem faults;
    TEST_setFileSystem(&faults);
    faultOnLevelOne = &faults;
    // The first three flushes start no merge. The fourth does, its output is renamed into place,
    // the hook arms the fault and the manifest rename fails.
    TEST_setStepHook(&failManifestOnceLevelOneIsWritten);
    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    for (std::uint64_t i = 1; i <= 4; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "v" + std::to_string(i), i);
        flush(std::move(memtable));
    }
    // Hook and faults are removed here so that the retry below can commit.
    TEST_setStepHook(nullptr);
    faultOnLevelOne = nullptr;
    faults.clearFaults();
    EXPECT_EQ(db_.statistics().compactionsCompleted, 0u);
    // The flushes had reported success, so their four tables must still be listed after the failed
    // merge.
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>(4, "L0-1")));
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        // The merge's output must not stay among the open tables, nor in the read order, or reads
        // would use a table the manifest does not list.
        EXPECT_EQ(Access::openTables(db_).size(), 4u);
        ASSERT_EQ(Access::primaryReadOrder(db_).size(), 4u);
        // Newest first, as before the commit.
        EXPECT_EQ(Access::primaryReadOrder(db_).front()->meta().fileName,
                  Access::manifestState(db_).tables.back().fileName);
        EXPECT_TRUE(Access::indexReadOrder(db_).empty());
    }
    ASSERT_EQ(log.count(), 1u);
    EXPECT_NE(log.lines().front().find("MoveFileExW failed"), std::string::npos) << log.lines().front();
    for (std::uint64_t i = 1; i <= 4; ++i)
        EXPECT_EQ(value(db_, "k" + std::to_string(i)), "v" + std::to_string(i));

    // Its commit finds five level-0 tables, again enough for a merge, and all five go into one
    // table.
    Memtable_ fifth;
    putInto(fifth, "k5", "v5", 5);
    flush(std::move(fifth));
    // flush has waited for the merge, so no background work is using the fake when it is taken
    // out.
    TEST_setFileSystem(nullptr);
    EXPECT_EQ(db_.statistics().compactionsCompleted, 1u);
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L1-1"}));
    // The first attempt's output is an unlisted orphan; the open's sweep
    // removes it.
    db_.close();
    RyEmbeddedDbOptions options;
    options.directory = RyString(root());
    ASSERT_EQ(describe(db_.open(options)), "0 ");
    EXPECT_EQ(tabletest::namesIn(root() + "/tables"), listedNames(db_));
    for (std::uint64_t i = 1; i <= 5; ++i)
        EXPECT_EQ(value(db_, "k" + std::to_string(i)), "v" + std::to_string(i));
}

TEST_F(RyEmbeddedDbCompactionTest, ADamagedInputStopsTheMergeWithOneLineAndChangesNothing)
{
    for (std::uint64_t i = 1; i <= 3; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "value-" + std::to_string(i), i);
        flush(std::move(memtable));
    }
    // One byte of the second table's value flipped in place, after its open
    // checked it: the mapping sees the change.
    std::string damaged;
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        // Tables are listed in flush order, so index 1 is the table holding "value-2".
        damaged = Access::manifestState(db_).tables[1].fileName.toStdString();
    }
    const std::string path = root() + "/tables/" + damaged;
    const std::string bytes = tabletest::readAll(path);
    const std::size_t at = bytes.find("value-2");
    ASSERT_NE(at, std::string::npos);
    {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        // Offset 6 is the digit in "value-2". The file keeps its length, so only the content is
        // wrong, not the layout.
        file.seekp(static_cast<std::streamoff>(at + 6));
        file.put('X');
    }
    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    // From the fourth flush on there are enough tables, so each of these three commits tries a
    // merge and stops at the same damaged table. The flushes themselves still succeed.
    for (std::uint64_t i = 4; i <= 6; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "value-" + std::to_string(i), i);
        flush(std::move(memtable));
    }
    EXPECT_EQ(db_.statistics().compactionsCompleted, 0u);
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>(6, "L0-1"))) << "nothing merged, nothing dropped";
    ASSERT_EQ(log.count(), 1u) << "one line over three attempts";
    EXPECT_EQ(log.lines().front().find("compaction stopped: cannot read " + damaged) != std::string::npos, true)
        << log.lines().front();
}

namespace {

// Holds the compaction at its level-1 output's temporary file until opened.
struct LevelOneGate {
    RyMutex mutex;
    // Used in both directions: the merge announces its arrival and the test announces the opening.
    // Hence notify_all, and a condition checked at each wait. The _any variant accepts RyMutex as
    // its lock.
    std::condition_variable_any changed;
    bool open = true;
    // Counts arrivals at the gate; like open, it is read and written under the mutex.
    int held = 0;
};
LevelOneGate levelOneGate;

// Runs on the thread that writes the table and blocks it there. At this step the output has only
// its temporary name, so a held merge has renamed and committed nothing.
void holdLevelOneOutput(const char* step, const RyString& path)
{
    if (std::string(step) != "table.tempWritten" || path.toStdString().find("/L1-") == std::string::npos)
        return;
    std::unique_lock<RyMutex> lock(levelOneGate.mutex);
    ++levelOneGate.held;
    levelOneGate.changed.notify_all();
    levelOneGate.changed.wait(lock, [] { return levelOneGate.open; });
}

// The gate stays open afterwards, so later outputs of the same merge, such as the index table,
// pass without waiting.
void openLevelOneGate()
{
    std::lock_guard<RyMutex> lock(levelOneGate.mutex);
    levelOneGate.open = true;
    levelOneGate.changed.notify_all();
}

// Closes the gate, flushes four tables of each set ("k<i>" and "n<i>" at
// sequence i) and returns once the merge they start waits at the gate;
// `inputs` are the names listed before it.
void holdAMergeOfFourFlushes(RyEmbeddedDb& db, std::set<std::string>& inputs)
{
    {
        // Closed before the hook is installed and before the first flush, so the merge cannot slip
        // through.
        std::lock_guard<RyMutex> lock(levelOneGate.mutex);
        levelOneGate.open = false;
        levelOneGate.held = 0;
    }
    TEST_setStepHook(&holdLevelOneOutput);
    for (std::uint64_t i = 1; i <= 4; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "v" + std::to_string(i), i);
        markIn(memtable, "n" + std::to_string(i), false, i);
        // Not the fixture's flush: that waits for background work, which cannot end while the gate
        // is closed.
        ASSERT_EQ(describe(Access::flushMemtable(db, memtable, 0)), "0 ");
    }
    // The merge cannot commit before the gate opens, so these are the eight level-0 tables, four
    // of each set.
    inputs = listedNames(db);
    std::unique_lock<RyMutex> lock(levelOneGate.mutex);
    levelOneGate.changed.wait(lock, [] { return levelOneGate.held > 0; });
}

}  // namespace

TEST_F(RyEmbeddedDbCompactionTest, WritesWaitAtTheLevelZeroStallAndFailWhenTheCompactionFails)
{
    // Both rounds hold the merge until a writer stalls behind it. In the first the merge then
    // succeeds and all writes go through; in the second it fails and the stalled writes must
    // return an error instead of waiting on.
    for (const bool compactionFails : {false, true}) {
        SCOPED_TRACE(compactionFails);
        // Each round starts with an empty store and its own options, so the store opened by SetUp
        // is dropped too.
        db_.close();
        std::filesystem::remove_all(root());
        FaultyDurableFileSystem faults;
        TEST_setFileSystem(&faults);
        {
            std::lock_guard<RyMutex> lock(levelOneGate.mutex);
            levelOneGate.open = false;
            levelOneGate.held = 0;
        }
        TEST_setStepHook(&holdLevelOneOutput);
        RyEmbeddedDbOptions options;
        options.directory = RyString(root());
        // Each put exceeds this size, so memtables are flushed constantly and level-0 tables pile
        // up behind the held merge.
        options.memtableBytes = 1;
        // Below the floor of 4, the level at which the compaction starts.
        options.level0StallTables = 1;
        options.maxImmutableMemtables = 8;
        ASSERT_EQ(describe(db_.open(options)), "0 ");
        constexpr int kPuts = 1000;
        std::atomic<int> acknowledged{0};
        std::atomic<int> failures{0};
        RyEmbeddedDbStatus firstFailure;
        // The puts need their own thread, since a stalled put blocks until the gate is opened from
        // here. firstFailure is written only by this thread and read after the join, so it needs
        // no lock.
        std::thread writer([&] {
            for (int i = 0; i < kPuts; ++i) {
                const RyEmbeddedDbStatus status =
                    db_.put(bytesOf("stall:" + std::to_string(10000 + i)), bytesOf(std::string(1000, 'v')));
                if (status.ok()) {
                    ++acknowledged;
                } else if (failures++ == 0) {
                    firstFailure = status;
                }
            }
        });
        // Both conditions are needed: the merge must be at the gate, and a write must have been
        // counted as stalled. Opening earlier could let the merge finish before any write had to
        // wait.
        auto stalled = [&] {
            std::lock_guard<RyMutex> lock(levelOneGate.mutex);
            return levelOneGate.held == 1 && db_.statistics().level0Stalls == 1;
        };
        while (!stalled())
            std::this_thread::yield();
        EXPECT_LT(acknowledged.load(), kPuts);
        // The merge stands just before the rename of its first output, so the fault armed now is
        // sure to hit it.
        if (compactionFails)
            faults.failCall(FaultyDurableFileSystem::Op::Rename, "L1-", 1, ENOSPC);
        openLevelOneGate();
        writer.join();
        TEST_setStepHook(nullptr);
        if (compactionFails) {
            EXPECT_GT(failures.load(), 0);
            EXPECT_EQ(firstFailure.code, RyEmbeddedDbStatus::kIoError) << describe(firstFailure);
        } else {
            EXPECT_EQ(failures.load(), 0);
            EXPECT_EQ(acknowledged.load(), kPuts);
            ASSERT_TRUE(db_.waitForBackgroundWork(-1));
            EXPECT_GE(db_.statistics().compactionsCompleted, 1u);
        }
        faults.clearFaults();
        db_.close();
        TEST_setFileSystem(nullptr);
        // Every acknowledged write is there after a reopen.
        ASSERT_EQ(describe(db_.open(options)), "0 ");
        int present = 0;
        for (int i = 0; i < kPuts; ++i)
            present += value(db_, "stall:" + std::to_string(10000 + i)) == std::string(1000, 'v') ? 1 : 0;
        // More values than acknowledged are allowed: a put that returned an error may still have
        // reached the disk. Fewer would mean that an acknowledged write was lost.
        EXPECT_GE(present, acknowledged.load());
    }
}

TEST_F(RyEmbeddedDbCompactionTest, FlushesCommittingDuringACompactionNeverRepeatAnIdAndListEveryTableOnce)
{
    std::set<std::string> compactionInputs;
    // A failed ASSERT inside the helper only leaves the helper; this macro ends the test as well.
    ASSERT_NO_FATAL_FAILURE(holdAMergeOfFourFlushes(db_, compactionInputs));
    // The merge holds its first output before the rename: three flushes
    // commit meanwhile.
    for (std::uint64_t i = 5; i <= 7; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "v" + std::to_string(i), i);
        markIn(memtable, "n" + std::to_string(i), false, i);
        ASSERT_EQ(describe(Access::flushMemtable(db_, memtable, 0)), "0 ");
    }
    // Taken while the merge is held: its inputs must stay listed next to the new tables, as they
    // still serve the reads.
    std::set<std::string> duringMerge = listedNames(db_);
    for (const std::string& name : compactionInputs)
        EXPECT_TRUE(duringMerge.contains(name)) << name << " left the manifest before the merge committed";
    openLevelOneGate();
    ASSERT_TRUE(db_.waitForBackgroundWork(-1));
    TEST_setStepHook(nullptr);
    // The later flushes leave three tables in each set, one short of a second merge.
    EXPECT_EQ(db_.statistics().compactionsCompleted, 1u);

    // The vector and the multiset keep duplicates; comparing their sizes with those of plain sets
    // shows whether an id or a name occurs twice.
    std::vector<std::uint64_t> ids;
    std::multiset<std::string> names;
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        for (const TableMeta_& meta : Access::manifestState(db_).tables) {
            ids.push_back(meta.fileId);
            names.insert(meta.fileName.toStdString());
        }
    }
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size()) << "a file id was taken twice";
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    // Two level-1 outputs and the six tables of the three later flushes.
    EXPECT_EQ(tableShapes(db_).size(), 8u);
    for (const std::string& name : compactionInputs)
        EXPECT_FALSE(names.contains(name)) << name;
    EXPECT_EQ(tabletest::namesIn(root() + "/tables"), listedNames(db_));
    for (std::uint64_t i = 1; i <= 7; ++i)
        EXPECT_EQ(value(db_, "k" + std::to_string(i)), "v" + std::to_string(i));
}

TEST_F(RyEmbeddedDbCompactionTest, ACloseDuringACompactionStopsItAndKeepsLevelZero)
{
    std::set<std::string> levelZero;
    ASSERT_NO_FATAL_FAILURE(holdAMergeOfFourFlushes(db_, levelZero));
    // On its own thread, because close blocks until the held merge has ended.
    std::thread closer([&] { db_.close(); });
    // Close waits for the task; the task finds the store closing at its next
    // check and ends without committing. Close refuses new operations a step
    // before it marks the store closing: the gate opens only after the mark.
    while (!Access::isClosing(db_))
        std::this_thread::yield();
    openLevelOneGate();
    closer.join();
    TEST_setStepHook(nullptr);

    RyEmbeddedDbOptions options;
    options.directory = RyString(root());
    ASSERT_EQ(describe(db_.open(options)), "0 ");
    EXPECT_EQ(listedNames(db_), levelZero) << "the level-0 tables stay listed";
    EXPECT_EQ(tabletest::namesIn(root() + "/tables"), levelZero) << "the abandoned output was swept";
    EXPECT_EQ(db_.statistics().compactionsCompleted, 0u);
    for (std::uint64_t i = 1; i <= 4; ++i)
        EXPECT_EQ(value(db_, "k" + std::to_string(i)), "v" + std::to_string(i));
}

TEST_F(RyEmbeddedDbCompactionTest, ARefusedTaskClearsTheFlagWarnsOnceAndTheNextCommitRetries)
{
    // One worker and a queue of one, both taken by tasks held at a gate.
    Access::threadPool(db_).setMaxThreadCount(1);
    Access::threadPool(db_).setMaxQueuedTaskCount(1);
    RyMutex gateMutex;
    std::condition_variable_any gateChanged;
    bool gateOpen = false;
    std::atomic<int> running{0};
    // Captures locals by reference, so both tasks must have ended before the test returns; the
    // wait for background work below sees to that.
    auto heldTask = [&](std::uint64_t) {
        ++running;
        std::unique_lock<RyMutex> lock(gateMutex);
        gateChanged.wait(lock, [&] { return gateOpen; });
    };
    ASSERT_TRUE(Access::startBackgroundTask(db_, heldTask));
    // The first task must have left the queue before the second is started, or the second would
    // find the only place taken and be refused.
    while (running.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(Access::startBackgroundTask(db_, heldTask));

    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    for (std::uint64_t i = 1; i <= 5; ++i) {
        Memtable_ memtable;
        putInto(memtable, "k" + std::to_string(i), "v" + std::to_string(i), i);
        // The commit succeeds although its merge cannot be scheduled: a refused task must not fail
        // the flush.
        ASSERT_EQ(describe(Access::flushMemtable(db_, memtable, 0)), "0 ");
    }
    // The fourth and the fifth commit were both refused; one warning.
    ASSERT_EQ(log.count(), 1u);
    EXPECT_NE(log.lines().front().find("embedded database background task refused: compaction"), std::string::npos);
    {
        std::lock_guard<RyMutex> lock(gateMutex);
        gateOpen = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(db_.waitForBackgroundWork(-1));
    // Freeing the pool alone starts nothing; a refused merge is picked up only by a later commit.
    EXPECT_EQ(db_.statistics().compactionsCompleted, 0u);
    Memtable_ sixth;
    putInto(sixth, "k6", "v6", 6);
    flush(std::move(sixth));
    EXPECT_EQ(db_.statistics().compactionsCompleted, 1u) << "the next commit scheduled it";
    // All six level-0 tables went into this merge, including those from the two refused attempts.
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L1-1"}));
    EXPECT_EQ(log.count(), 1u);
}
