/*
 * Drives the database through its public calls and checks which writes survive: refused ones,
 * batches, synced writes from many threads, writes after a failed log write, and writes racing a
 * close. Most tests write in one database object, let it end, and open a second on the same
 * folder, so that the second answers from what reached the disk. Statuses are compared as text,
 * code first, where "0 " stands for success with an empty message. Only the index marks are read
 * from inside, through the test access class and under the store's mutex.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using Access = RyEmbeddedDbTestAccess;

using tabletest::describe;
using tabletest::value;

namespace {

class RyEmbeddedDbWriterTest : public ::testing::Test {
protected:
    // Names the same folder on each call within a test, which is what turns a second open into a
    // reopen.
    RyEmbeddedDbOptions options() const
    {
        RyEmbeddedDbOptions result;
        result.directory = RyString(folder_.path() + "/db");
        return result;
    }

    // The newest mark for `indexKey` of `index`, from the active memtable or
    // else the index tables in read order, as "present@<sequence>" or
    // "deleted@<sequence>".
    std::string mark(RyEmbeddedDb& db, const std::string& index, const std::string& indexKey)
    {
        // Held until the return, because the lookup walks through references into the store's own
        // memtable and table lists.
        std::lock_guard<RyMutex> lock(Access::storeMutex(db));
        const auto describeMark = [](bool deleted, std::uint64_t sequence) {
            return (deleted ? "deleted@" : "present@") + std::to_string(sequence);
        };
        const auto& indexes = Access::activeMemtable(db).indexes;
        const auto marks = indexes.find(RyString(index));
        // Knowing the index is not enough to stop here: if the memtable has marks for it but none
        // for this key, the search goes on to the tables.
        if (marks != indexes.end()) {
            const auto found = marks->second.find(bytesOf(indexKey));
            if (found != marks->second.end())
                return describeMark(found->second.deleted, found->second.sequence);
        }
        const auto tables = Access::indexReadOrder(db).find(RyString(index));
        if (tables == Access::indexReadOrder(db).end())
            return "<none>";
        // The first table that has the key decides, so the answer is the newest mark only because
        // the read order puts newer tables first.
        for (const auto& table : tables->second) {
            TableEntry_ entry;
            bool found = false;
            // Two answers are needed: the call's own result and whether the key was there. A table
            // that fails either is passed over. An entry of type 1 is a deletion mark.
            if (table->findEntry(bytesOf(indexKey), entry, found) && found)
                return describeMark(entry.type == 1, entry.sequence);
        }
        return "<none>";
    }

    TempFolder folder_;
};

}  // namespace

TEST_F(RyEmbeddedDbWriterTest, RefusalsWriteNothing)
{
    RyEmbeddedDb db;
    EXPECT_EQ(describe(db.put(bytesOf("k"), bytesOf("v"))), "5 database is not open");
    // The outputs are taken by reference, so they need objects to bind to; the dereferenced
    // pointers supply these and live until the whole expression has ended.
    EXPECT_EQ(describe(db.get(bytesOf("k"), *std::make_unique<RyByteArray>(), *std::make_unique<bool>())),
              "5 database is not open");
    ASSERT_TRUE(db.open(options()).ok());
    struct Row {
        const char* name;
        std::string key;
        std::string indexKey;
        const char* expected;
    };
    // The limit is 65536 bytes for keys and index keys alike, and the limit itself is still
    // accepted. The index key rows use short record keys, so that only the index key can be the
    // cause of a refusal.
    const Row rows[] = {
        {"longest key", std::string(65536, 'k'), "", "0 "},
        {"key one byte longer", std::string(65537, 'k'), "", "4 key too large"},
        {"longest index key", "i1", std::string(65536, 'i'), "0 "},
        {"index key one byte longer", "i2", std::string(65537, 'i'), "4 index key too large"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyEmbeddedDbBatch::IndexKeys indexKeys;
        if (!row.indexKey.empty())
            indexKeys[RyString("byName")] = {bytesOf(row.indexKey)};
        EXPECT_EQ(describe(db.put(bytesOf(row.key), bytesOf("v"), indexKeys)), row.expected);
        // An accepted row must be readable, and a refused one must have left nothing under its
        // key.
        EXPECT_EQ(value(db, row.key), std::string(row.expected) == "0 " ? "v" : "<none>");
    }
    // A batch with one refused operation writes none of them.
    RyEmbeddedDbBatch batch;
    // The valid operation comes before the refused one: if operations were applied while still
    // being checked, this one would stay behind.
    batch.put(bytesOf("first"), bytesOf("1"));
    batch.put(bytesOf(std::string(65537, 'k')), bytesOf("2"));
    EXPECT_EQ(describe(db.write(batch)), "4 key too large");
    EXPECT_EQ(value(db, "first"), "<none>");
    // A batch without operations is a success, not an error.
    EXPECT_EQ(describe(db.write(RyEmbeddedDbBatch())), "0 ");
}

TEST_F(RyEmbeddedDbWriterTest, BatchesOverwritesAndIndexMarksSurviveAReopen)
{
    const RyString byName("byName");
    // The first round writes and checks, the second only opens and checks. The same expectations
    // therefore hold for marks still in memory and for marks read back from a table.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Lives inside the loop, so it is gone before the next round opens the folder.
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options()).ok());
        if (round == 0) {
            ASSERT_TRUE(db.put(bytesOf("user:1"), bytesOf("Ann"), {{byName, {bytesOf("ann"), bytesOf("a")}}}).ok());
            RyEmbeddedDbBatch batch;
            // Overwriting user:1 drops the index key "ann", keeps "a" and adds "anna". All three
            // get sequence 2: a deletion mark for "ann", a present mark for the other two.
            batch.put(bytesOf("user:1"), bytesOf("Anna"), {{byName, {bytesOf("anna"), bytesOf("a")}}});
            batch.put(bytesOf("user:2"), bytesOf("Bo"), {{byName, {bytesOf("bo")}}});
            // Removes a record put by the same batch. Its index key "bo" has to be found there, as
            // the store has no earlier user:2: present at 3, then deleted at 4.
            batch.remove(bytesOf("user:2"));
            ASSERT_TRUE(db.write(batch, true).ok());
        }
        // Sequences: 1 the first put; 2, 3 and 4 the batch. The second round
        // reads the index table the close's flush wrote.
        EXPECT_EQ(value(db, "user:1"), "Anna");
        EXPECT_EQ(value(db, "user:2"), "<none>");
        EXPECT_EQ(mark(db, "byName", "ann"), "deleted@2");
        EXPECT_EQ(mark(db, "byName", "a"), "present@2");
        EXPECT_EQ(mark(db, "byName", "anna"), "present@2");
        EXPECT_EQ(mark(db, "byName", "bo"), "deleted@4");
    }
}

TEST_F(RyEmbeddedDbWriterTest, SyncedWritesFromManyThreadsShareWalSyncs)
{
    constexpr int kThreads = 16;
    constexpr int kEach = 500;
    {
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options()).ok());
        // Workers only count failures, and the main thread checks the total after joining them.
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    // The thread number is part of the key, as in "3:17", so no thread overwrites
                    // another's write and all 8000 can be checked one by one.
                    const std::string key = std::to_string(t) + ":" + std::to_string(i);
                    if (!db.put(bytesOf(key), bytesOf("v" + key), {}, true).ok())
                        ++failures;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(failures.load(), 0);
        const RyEmbeddedDbStatistics statistics = db.statistics();
        EXPECT_EQ(statistics.writesCompleted, static_cast<std::uint64_t>(kThreads * kEach));
        EXPECT_LE(statistics.walSyncs, statistics.writeGroups);
        std::cout << "[ measured ] " << kThreads * kEach << " synced writes in " << statistics.writeGroups
                  << " groups, " << statistics.walSyncs << " WAL syncs\n";
        // A sync per group at most, and the groups gathered writes: fewer
        // syncs than writes whenever two threads ever overlapped.
        EXPECT_LT(statistics.walSyncs, static_cast<std::uint64_t>(kThreads * kEach));
    }
    RyEmbeddedDb db;
    ASSERT_TRUE(db.open(options()).ok());
    // Counted and checked once, so that a loss shows up as one number instead of thousands of
    // failed lines.
    int missing = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const std::string key = std::to_string(t) + ":" + std::to_string(i);
            missing += value(db, key) == "v" + key ? 0 : 1;
        }
    EXPECT_EQ(missing, 0);
}

TEST_F(RyEmbeddedDbWriterTest, AFailedWalWriteFailsThatWriteAndEveryLaterOne)
{
    FaultyDurableFileSystem faulty;
    // Installed before the open, so that the database's files are written through it, and taken
    // out again only after that database is gone.
    TEST_setFileSystem(&faulty);
    {
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options()).ok());
        ASSERT_TRUE(db.put(bytesOf("kept"), bytesOf("1")).ok());
        // The error is given as an errno value but comes back as the Windows code: ENOSPC as 112,
        // ERROR_DISK_FULL.
        faulty.failCall(FaultyDurableFileSystem::Op::WriteAtPosition, "", 1, ENOSPC);
        EXPECT_EQ(describe(db.put(bytesOf("lost"), bytesOf("2"))), "6 WriteFile append failed: 112");
        // No new fault is armed here. The same message comes back because the database keeps the
        // first failure and answers later writes and flushes with it.
        EXPECT_EQ(describe(db.put(bytesOf("later"), bytesOf("3"))), "6 WriteFile append failed: 112");
        EXPECT_EQ(describe(db.flushDurably()), "6 WriteFile append failed: 112");
        // Reads go on working after the failure, and the write that failed is not visible to them.
        EXPECT_EQ(value(db, "kept"), "1");
        EXPECT_EQ(value(db, "lost"), "<none>");
        db.close();
    }
    TEST_setFileSystem(nullptr);
    RyEmbeddedDb db;
    ASSERT_TRUE(db.open(options()).ok());
    EXPECT_EQ(value(db, "kept"), "1");
    EXPECT_EQ(value(db, "lost"), "<none>");
    EXPECT_EQ(value(db, "later"), "<none>");
    EXPECT_TRUE(db.put(bytesOf("after"), bytesOf("4")).ok()) << "a reopen clears the failure";
}

TEST_F(RyEmbeddedDbWriterTest, WritesRacingCloseAreEitherKeptOrRefused)
{
    constexpr int kThreads = 4;
    // Sized up front, with one slot per thread. Each thread touches only its own slot, and the
    // main thread reads them after the join, so no lock is needed.
    std::vector<std::vector<std::string>> acknowledged(kThreads);
    std::vector<std::string> refusals(kThreads);
    {
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options()).ok());
        std::atomic<int> total{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Has no end of its own: a thread stops at its first refused write, so the joins
                // below return only because close makes puts fail.
                for (int i = 0;; ++i) {
                    const std::string key = std::to_string(t) + ":" + std::to_string(i);
                    const RyEmbeddedDbStatus status = db.put(bytesOf(key), bytesOf(key));
                    if (!status.ok()) {
                        refusals[t] = describe(status);
                        return;
                    }
                    acknowledged[t].push_back(key);
                    ++total;
                }
            });
        // Waits for 200 acknowledged writes, so that the close lands in the middle of running
        // writers and there is something to lose.
        while (total.load() < 200)
            std::this_thread::yield();
        // Has to come before the joins, since the threads run until they are refused.
        db.close();
        for (auto& thread : threads)
            thread.join();
    }
    RyEmbeddedDb db;
    ASSERT_TRUE(db.open(options()).ok());
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        // Which message a thread gets depends on whether its put arrives during the close or after
        // it.
        EXPECT_TRUE(refusals[t] == "5 database is closing" || refusals[t] == "5 database is not open") << refusals[t];
        int missing = 0;
        // Only acknowledged keys have to be there. Each was stored as its own value, so a mixed-up
        // value counts as missing too.
        for (const std::string& key : acknowledged[t])
            missing += value(db, key) == key ? 0 : 1;
        EXPECT_EQ(missing, 0);
    }
}
