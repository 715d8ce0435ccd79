#include "TableTestSupport.h"

#include "core/storage/ipc/RyEmbeddedDbChangeSignal.h"
#include "core/types/CapturedLogLines.h"
#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using tabletest::entry;
using Access = RyEmbeddedDbTestAccess;

using tabletest::describe;

namespace {

// The file name comes from level and id alone, so an index table is named like a primary one:
// level 0 and id 4 give "L0-4.sst" for both. Ids therefore have to differ across the two sets.
TableMeta_ tableMeta(std::int32_t level, std::uint64_t fileId, const std::string& indexName = "")
{
    TableMeta_ meta = tabletest::metaFor({entry("a", 1, 0, "")}, fileId, indexName);
    meta.level = level;
    meta.fileName = TableMeta_::tableFileName(level, fileId);
    return meta;
}

// Waits for a state another thread brings about.
template <typename Done>
void waitUntil(Done done)
{
    // There is no time limit: a state that never comes hangs the test instead of failing it.
    while (!done())
        std::this_thread::yield();
}

// True when nobody holds `root`/"LOCK": a second descriptor can take it.
bool lockIsFree(const std::string& root)
{
    ry::plat::UniqueFd fd;
    const int rc = fileSystem().lockFile(joinDbPath(RyString(root), "LOCK").view(), fd);
    // The probe gives the lock back at once, so asking does not change the answer for a later
    // caller.
    fileSystem().unlockFile(fd);
    return rc == 0;
}

// A gate a pool task waits at; framework locks only, as pooled work must.
class Latch {
public:
    void wait()
    {
        std::unique_lock<RyMutex> lock(mutex_);
        // The predicate covers both orders: a task that arrives after open() passes at once, since
        // open_ is never set back to false.
        opened_.wait(lock, [&] { return open_; });
    }
    void open()
    {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep for good.
        std::lock_guard<RyMutex> lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }

private:
    RyMutex mutex_;
    // The _any variant is needed because RyMutex is not std::mutex.
    std::condition_variable_any opened_;
    bool open_ = false;
};

class RyEmbeddedDbLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { Access::setDirectories(db_, RyString(folder_.path())); }

    // Commits and opens a table whose last key is `lastKey`.
    void addTable(const TableMeta_& meta, const std::string& lastKey = "k", bool open = true)
    {
        if (open) {
            ASSERT_TRUE(Access::addOpenTable(db_, meta, {entry("a", 1, 0, ""), entry(lastKey, 1, 0, "")}).ok());
        }
        // Appending keeps the manifest in commit order, which is not the read order. With `open`
        // false the table is listed here but has no open handle.
        Access::manifestState(db_).tables.push_back(meta);
    }

    std::vector<std::string> primaryOrder()
    {
        std::vector<std::string> names;
        for (const auto& handle : Access::primaryReadOrder(db_))
            names.push_back(handle->meta().fileName.toStdString());
        return names;
    }

    // Declared before db_, so the store is destroyed first, while its folder object still exists.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbLifecycleTest, ResetRestoresEveryInitialValue)
{
    Access::dirtyState(db_);
    // Shows that isReset() notices the changed values; without this, the check after the reset
    // could pass for no reason.
    EXPECT_FALSE(Access::isReset(db_));
    Access::resetState(db_);
    EXPECT_TRUE(Access::isReset(db_));
}

TEST_F(RyEmbeddedDbLifecycleTest, ReadOrderPutsLowerLevelsAndNewerTablesFirst)
{
    // Committed out of order, and one table never opened.
    addTable(tableMeta(1, 2), "m");
    addTable(tableMeta(0, 3), "c");
    addTable(tableMeta(0, 7), "b");
    addTable(tableMeta(1, 9), "d");
    addTable(tableMeta(0, 5), "zz", false);
    addTable(tableMeta(0, 4, "byUser"));
    addTable(tableMeta(0, 6, "byUser"));
    // Derives the read orders from the manifest's tables and the open handles. L0-5 has no handle
    // and is left out, and the level goes before the id, so L0-3 precedes the newer L1-9.
    Access::rebuildReadOrder(db_);
    EXPECT_EQ(primaryOrder(), (std::vector<std::string>{"L0-7.sst", "L0-3.sst", "L1-9.sst", "L1-2.sst"}));
    ASSERT_EQ(Access::indexReadOrder(db_).size(), 1u);
    const auto& index = Access::indexReadOrder(db_).at(RyString("byUser"));
    ASSERT_EQ(index.size(), 2u);
    // Within an index the greater file id, the newer table, comes first as well.
    EXPECT_EQ(index[0]->meta().fileId, 6u);
    EXPECT_EQ(index[1]->meta().fileId, 4u);
    // The unopened table's "zz" is not seen.
    EXPECT_EQ(Access::maxPrimaryLastKey(db_), bytesOf("m"));

    // Removal keeps the order of the rest, and the greatest last key stays.
    Access::removeTables(db_, {tableMeta(1, 2), tableMeta(0, 4, "byUser")});
    // The read orders are checked without another rebuild, so removeTables() has to update them
    // itself.
    std::vector<std::string> committed;
    for (const auto& meta : Access::manifestState(db_).tables)
        committed.push_back(meta.fileName.toStdString());
    // Still in the order of the addTable() calls; L0-6 is the remaining index table.
    EXPECT_EQ(committed, (std::vector<std::string>{"L0-3.sst", "L0-7.sst", "L1-9.sst", "L0-5.sst", "L0-6.sst"}));
    EXPECT_FALSE(Access::openTables(db_).contains(RyString("L1-2.sst")));
    EXPECT_EQ(primaryOrder(), (std::vector<std::string>{"L0-7.sst", "L0-3.sst", "L1-9.sst"}));
    EXPECT_EQ(Access::indexReadOrder(db_).at(RyString("byUser")).size(), 1u);
    // "m" came from L1-2, which is now gone, and the open primary tables left end at "b", "c" and
    // "d". The value is thus an upper bound after a removal, not the exact greatest key.
    EXPECT_EQ(Access::maxPrimaryLastKey(db_), bytesOf("m"));

    // A longer key with the same start is greater.
    addTable(tableMeta(0, 8), "mm");
    Access::rebuildReadOrder(db_);
    EXPECT_EQ(Access::maxPrimaryLastKey(db_), bytesOf("mm"));
}

TEST_F(RyEmbeddedDbLifecycleTest, FileIdsStayUniqueAcrossThreads)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread fills its own list, sized beforehand, so the id allocation is the only
            // thing the threads share.
            for (int i = 0; i < kEach; ++i)
                ids[t].push_back(Access::allocateFileId(db_));
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::uint64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    // 8 threads with 2000 ids each give 16000 different ids. With 1 as the smallest and 16000 as
    // the greatest, none is skipped, and the next id is 16001.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
    EXPECT_EQ(Access::manifestState(db_).nextTableId, static_cast<std::uint64_t>(kThreads * kEach + 1));
}

TEST_F(RyEmbeddedDbLifecycleTest, WalCleanUpDeletesOnlyStoreWalFilesBelowTheOldestNeeded)
{
    const std::string wal = Access::walDir(db_).toStdString();
    ASSERT_TRUE(std::filesystem::create_directories(wal));
    for (const char* name : {"WAL-0.log", "WAL-1.log", "WAL-2.log", "WAL-3.log", "WAL-4.log", "WAL-6.log",
                             "WAL-3 (copy).log", "WAL-0x10.log", "WAL-02.log", "WAL-2.tmp", "XWAL-2.log"})
        tabletest::writeAll(wal + "/" + name, "x");
    // The oldest log still needed is the lowest of the active log 6, the active memtable's 5 and
    // the immutable memtable's 4, so 4. The second immutable memtable keeps its default walId,
    // which must not pull that down.
    Access::manifestState(db_).activeWalId = 6;
    Access::activeMemtable(db_).walId = 5;
    Access::immutableMemtables(db_).resize(2);
    Access::immutableMemtables(db_)[0].walId = 4;
    Access::deleteObsoleteWalFiles(db_);
    EXPECT_EQ(Access::manifestState(db_).replayFromWalId, 4u);
    // Only WAL-1, WAL-2 and WAL-3 go. WAL-0.log stays although 0 is below 4, and so do names that
    // merely resemble a log's, such as WAL-02.log.
    EXPECT_EQ(tabletest::namesIn(wal), (std::set<std::string>{"WAL-0.log", "WAL-4.log", "WAL-6.log", "WAL-3 (copy).log",
                                                              "WAL-0x10.log", "WAL-02.log", "WAL-2.tmp", "XWAL-2.log"}));
}

TEST_F(RyEmbeddedDbLifecycleTest, CloseOfAnOpenStoreFlushesStopsFailsAndResets)
{
    ASSERT_TRUE(Access::markOpen(db_));
    // The unique name keeps this signal apart from those of other test runs on the same machine.
    Access::installChangeSink(db_, std::make_unique<RyEmbeddedDbChangeSignal>(
                                       RyString(ry::test::uniqueIpcName("dbclose")), RyString("changes")));
    const auto writer = Access::startStandInWriter(db_);
    // Sequences 4 and 5 are written but not durable, so close has to ask the writer for a flush.
    Access::setLastSequence(db_, 5, 3);
    // Nothing writes these two requests; close has to complete them with an error so that no
    // caller waits forever.
    const auto first = Access::queueWrite(db_);
    const auto second = Access::queueWrite(db_);
    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    db_.close();
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(Access::flushedUpTo(db_, *writer), 5u) << "what the writer held was made durable first";
    EXPECT_FALSE(Access::writerJoinable(db_));
    for (const auto& request : {first, second}) {
        EXPECT_TRUE(request->done);
        EXPECT_EQ(describe(request->status), "5 database is closing");
    }
    EXPECT_TRUE(Access::isReset(db_));
    EXPECT_FALSE(Access::isOpened(db_));
    // The store's own record of the lock and a real attempt to take it are checked separately.
    EXPECT_FALSE(Access::holdsLockFile(db_));
    EXPECT_TRUE(lockIsFree(folder_.path()));
    EXPECT_FALSE(Access::hasChangeSink(db_));
}

TEST_F(RyEmbeddedDbLifecycleTest, CloseTable)
{
    struct Row {
        const char* name;
        std::function<void(RyEmbeddedDb&)> setUp;
        std::function<void(RyEmbeddedDb&)> close;
        // False: close leaves the store alone, folder paths included.
        bool runsSequence;
        // A read-only close leaves the writer alone: no durable flush, no stop.
        bool writerLeftRunning;
    };
    auto publicClose = [](RyEmbeddedDb& db) { db.close(); };
    // Set by the read-only row alone, and read after close only where writerLeftRunning is true.
    std::shared_ptr<Access::StandInWriter> writer;
    const Row rows[] = {
        {"never opened", [](RyEmbeddedDb&) {}, publicClose, false, false},
        {"second close",
         [](RyEmbeddedDb& db) {
             // The first close clears the folder paths, so the root is kept and put back. The
             // second close must then leave it as it is.
             const RyString root = Access::rootDir(db);
             ASSERT_TRUE(Access::markOpen(db));
             db.close();
             Access::setDirectories(db, root);
         },
         publicClose, false, false},
        {"read-only",
         [&](RyEmbeddedDb& db) {
             Access::options(db).readOnly = true;
             ASSERT_TRUE(Access::markOpen(db));
             writer = Access::startStandInWriter(db);
             // The same gap would make a writable close flush; here it must stay untouched. The
             // changed nextTableId gives the reset something to restore.
             Access::setLastSequence(db, 5, 3);
             Access::manifestState(db).nextTableId = 7;
         },
         publicClose, true, true},
        {"not accepting, no lock file",
         [](RyEmbeddedDb& db) {
             // Fills the state with other values, so that isReset() afterwards shows this close
             // did the reset.
             Access::dirtyState(db);
             Access::setAccepting(db, false);
         },
         [](RyEmbeddedDb& db) { Access::lifecycleClose(db); }, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        row.setUp(db);
        CapturedLogLines log("ry.core.storage.ryembeddeddb");
        Latch latch;
        if (row.runsSequence) {
            // Open only once close began: close must wait for it.
            ASSERT_TRUE(Access::startBackgroundTask(db, [&](std::uint64_t) { latch.wait(); }));
        }
        std::thread opener([&] {
            // For a row that runs the sequence, the latch opens only once the store stopped
            // accepting work. The last row is in that state from the start, so its latch may open
            // before close is called.
            waitUntil([&] { return !row.runsSequence || !Access::isAccepting(db); });
            latch.open();
        });
        row.close(db);
        opener.join();
        EXPECT_EQ(log.count(), 0u);
        EXPECT_FALSE(Access::isOpened(db));
        EXPECT_TRUE(lockIsFree(folder.path()));
        if (!row.runsSequence) {
            EXPECT_EQ(Access::rootDir(db).toStdString(), folder.path()) << "close touched a closed store";
            continue;
        }
        // The task was held at the latch, so a count of zero shows that close waited for it to
        // end.
        EXPECT_EQ(Access::pendingTasks(db), 0);
        EXPECT_TRUE(Access::isReset(db));
        EXPECT_EQ(Access::writerJoinable(db), row.writerLeftRunning);
        if (row.writerLeftRunning) {
            EXPECT_EQ(writer->wakes.load(), 0) << "a read-only close asks the writer for nothing";
            EXPECT_EQ(Access::flushedUpTo(db, *writer), 0u);
        }
    }
}

TEST_F(RyEmbeddedDbLifecycleTest, FailedDurableFlushAtCloseIsLoggedAndCloseGoesOn)
{
    ASSERT_TRUE(Access::markOpen(db_));
    (void)Access::startStandInWriter(db_);
    Access::setLastSequence(db_, 5, 3);
    // With an error already recorded, the durable flush fails at once. Close must log it in a
    // single line and still stop the writer, reset the state and release the lock.
    Access::setLastError(db_, RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, RyString("disk gone")));
    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    db_.close();
    EXPECT_TRUE(log.onlyLineContains("disk gone"));
    EXPECT_FALSE(Access::writerJoinable(db_));
    EXPECT_TRUE(Access::isReset(db_));
    EXPECT_TRUE(lockIsFree(folder_.path()));
}

TEST_F(RyEmbeddedDbLifecycleTest, DurableFlushTable)
{
    const RyEmbeddedDbStatus diskFull = RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, RyString("WriteFile failed: 112"));
    struct Row {
        const char* name;
        bool open;
        bool readOnly;
        bool closing;
        bool force;
        // 0 no writer thread (stopped), 1 the stand-in, 2 the stand-in that
        // records an error when asked to flush.
        int writer;
        std::uint64_t last;
        std::uint64_t durable;
        std::optional<RyEmbeddedDbStatus> lastError;
        const char* expected;
        // The durable sequence afterwards, and whether the writer may have
        // been woken.
        std::uint64_t durableAfter;
        bool woken;
    };
    // Most rows leave 5 written and 3 durable, so the outcome depends on the flags. Force lifts
    // only the refusal while closing. A read-only store reports success with the gap still there,
    // and a recorded error is returned without waking the writer.
    const Row rows[] = {
        {"before open", false, false, false, false, 1, 5, 3, {}, "5 database is not open", 3, false},
        {"closing, without force", true, false, true, false, 1, 5, 3, {}, "5 database is closing", 3, false},
        {"closing, with force", true, false, true, true, 1, 5, 3, {}, "0 ", 5, true},
        {"read-only", true, true, false, false, 0, 5, 3, {}, "0 ", 3, false},
        {"nothing pending", true, false, false, false, 1, 3, 3, {}, "0 ", 3, false},
        {"writer stopped, target not durable", true, false, false, false, 0, 5, 3, {},
         "6 failed to durably flush pending writes", 3, false},
        {"recorded lastError", true, false, false, false, 1, 5, 3, diskFull, "6 WriteFile failed: 112", 3, false},
        {"writer records an error meanwhile", true, false, false, false, 2, 5, 3, {}, "6 WriteFile failed: 112", 3, true},
        {"target reached", true, false, false, false, 1, 5, 3, {}, "0 ", 5, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        Access::options(db).readOnly = row.readOnly;
        if (row.open) {
            ASSERT_TRUE(Access::markOpen(db));
        }
        std::shared_ptr<Access::StandInWriter> writer;
        if (row.writer == 0)
            Access::stopWriterThread(db);
        else
            writer = Access::startStandInWriter(db);
        if (row.writer == 2)
            Access::setWriterError(db, *writer, diskFull);
        // Set after the writer is started or stopped and before the flush, which takes 5 as its
        // target and returns success once the durable sequence gets there.
        Access::setLastSequence(db, row.last, row.durable);
        Access::setClosing(db, row.closing);
        if (row.lastError)
            Access::setLastError(db, *row.lastError);
        EXPECT_EQ(describe(Access::flushPendingWritesDurably(db, row.force)), row.expected);
        EXPECT_EQ(Access::durableSequence(db), row.durableAfter);
        // Only the absence of a wake is checked; where a wake is allowed, the expected status and
        // durable sequence tell whether it worked.
        if (writer && !row.woken) {
            EXPECT_EQ(writer->wakes.load(), 0);
        }
        // Runs for the rows with writer 0 as well, so stopping a stopped writer must do no harm.
        Access::stopWriterThread(db);
        EXPECT_TRUE(Access::flagsAfterWriterStop(db));
    }
}

TEST_F(RyEmbeddedDbLifecycleTest, DurableFlushOnAStoppedWriterEndsOnceTheQueueIsEmpty)
{
    ASSERT_TRUE(Access::markOpen(db_));
    Access::stopWriterThread(db_);
    Access::setLastSequence(db_, 5, 3);
    // The queued request is what keeps the flush waiting. With an empty queue and a stopped writer
    // it fails straight away, as the table test's row shows.
    const auto request = Access::queueWrite(db_);
    RyEmbeddedDbStatus status;
    std::thread flusher([&] { status = Access::flushPendingWritesDurably(db_, false); });
    // Makes sure the flush has made its request before the queue is emptied, so that the test
    // covers a waiting flush being woken.
    waitUntil([&] { return Access::flushRequested(db_); });
    Access::failPendingWrites(db_);
    // `status` is written by the flusher thread, so it may be read only after the join.
    flusher.join();
    EXPECT_EQ(describe(status), "6 failed to durably flush pending writes");
    EXPECT_EQ(describe(request->status), "5 database is closing");
}

TEST_F(RyEmbeddedDbLifecycleTest, QueuedRequestsFailInQueueOrderWithoutStoreMutexHeld)
{
    std::vector<std::shared_ptr<WriteRequest_>> requests;
    for (int i = 0; i < 3; ++i)
        requests.push_back(Access::queueWrite(db_));
    ASSERT_EQ(Access::queuedWriteRequests(db_), 3u);
    // The middle request's mutex is held here, so failing stops at it.
    std::unique_lock<RyMutex> middle(requests[1]->mutex);
    std::thread failer([&] { Access::failPendingWrites(db_); });
    {
        std::unique_lock<RyMutex> lock(requests[0]->mutex);
        // `done` and `status` are guarded by the request's own mutex, which the wait releases
        // while it sleeps.
        requests[0]->completed.wait(lock, [&] { return requests[0]->done; });
        EXPECT_EQ(describe(requests[0]->status), "5 database is closing");
    }
    // The failer waits for the middle request's mutex; storeMutex must be
    // free meanwhile (a store holding it would hang here).
    EXPECT_EQ(Access::pendingWriteCount(db_), 0u);
    // The queue is empty although two requests are still incomplete: they are taken off it
    // together and completed afterwards, one by one.
    EXPECT_EQ(Access::queuedWriteRequests(db_), 0u);
    {
        std::lock_guard<RyMutex> lock(requests[2]->mutex);
        EXPECT_FALSE(requests[2]->done) << "the last request completed before the middle one";
    }
    // Read without a new lock, because this thread still holds that request's mutex through
    // `middle`.
    EXPECT_FALSE(requests[1]->done);
    // Must come before the join, as the failer cannot finish while this mutex is held.
    middle.unlock();
    failer.join();
    for (const auto& request : requests) {
        EXPECT_TRUE(request->done);
        EXPECT_EQ(describe(request->status), "5 database is closing");
    }
}

TEST_F(RyEmbeddedDbLifecycleTest, LateTaskNeitherCommitsNorOutlivesClose)
{
    TempFolder workingFolder;
    const std::filesystem::path previousDirectory = std::filesystem::current_path();
    // A task that wrote after the reset cleared the store's paths could leave its file in the
    // current directory. An empty one makes such a file show up in the check at the end.
    std::filesystem::current_path(workingFolder.path());
    // A short step makes close log soon that it is waiting, and the test relies on that line.
    TEST_setCloseWaitStepMs(100);
    ASSERT_TRUE(Access::markOpen(db_));
    bool durable = false;
    ASSERT_TRUE(Access::writeManifest(db_, durable).ok());
    // Taken after the manifest write, so that any file added later belongs to the close or to the
    // task.
    const std::set<std::string> filesBeforeClose = tabletest::namesIn(folder_.path());

    Latch latch;
    std::atomic<bool> started{false};
    std::atomic<bool> committed{false};
    ASSERT_TRUE(Access::startBackgroundTask(db_, [&](std::uint64_t generation) {
        started = true;
        latch.wait();
        // As a compaction's commit: re-checked under storeMutex.
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        // Close has begun by the time the latch opens, so the generation no longer counts and the
        // task returns. Holding the mutex over both the check and the write leaves no gap for a
        // close between them.
        if (!Access::backgroundWorkMayCommit(db_, generation))
            return;
        bool taskDurable = false;
        committed = Access::writeManifestLocked(db_, taskDurable).ok();
    }));
    // The task has to be running, not just queued, before close starts.
    waitUntil([&] { return started.load(); });

    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        db_.close();
        closed = true;
    });
    // The log line shows that close has reached its wait, so the next check does not merely catch
    // it before it began.
    waitUntil([&] { return log.count() > 0; });
    EXPECT_FALSE(closed) << "close returned with the task still running";
    latch.open();
    closer.join();

    TEST_setCloseWaitStepMs(0);
    // The current directory belongs to the whole process, so it is put back before workingFolder
    // goes away and other tests run.
    std::filesystem::current_path(previousDirectory);
    EXPECT_FALSE(committed);
    EXPECT_NE(log.lines().front().find("embedded database close is waiting for background work"), std::string::npos);
    // The close's final flush, with nothing to flush, writes one manifest
    // once the task is done; the task itself wrote nothing.
    std::set<std::string> expected = filesBeforeClose;
    expected.insert("MANIFEST-1.dbm");
    EXPECT_EQ(tabletest::namesIn(folder_.path()), expected) << "the late task wrote after close began";
    EXPECT_TRUE(tabletest::namesIn(workingFolder.path()).empty());
    EXPECT_TRUE(Access::isReset(db_));
}
