/*
 * Flushes memtables into table files, blob files and a manifest, then checks what reached the disk
 * and what the database holds in memory. Tests fill a Memtable_ through put, remove and mark, and
 * call flushMemtable for a single one or flushAllSync for the database's whole list. They compare
 * describeAll's text, the manifest state, the read orders and the names in the folders. No test
 * opens the database: Access gives it a folder and reaches its inner state directly. A fault
 * object is set just around the flush and cleared before the results are read.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobStore.h"
#include "core/storage/embeddeddb/RyEmbeddedDbTableHandle.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using Access = RyEmbeddedDbTestAccess;
using tabletest::bytesOf;

namespace {

// Small enough that a value of nine bytes already moves to a blob file, while eight stay in the
// table.
constexpr std::uint64_t kThreshold = 8;

// Copies by length, so bytes after a NUL are kept.
std::string flushTextOf(const RyByteArray& bytes)
{
    return std::string(bytes.data(), static_cast<std::size_t>(bytes.size()));
}

// Stores a live record straight in the memtable and replaces an earlier one with the same key. The
// highest sequence and the stale flag must follow by hand, since the flush takes its sequence from
// the first and the key order cached in the memtable no longer fits. The index keys only go into
// the record; entries in memtable.indexes come from mark.
void put(Memtable_& memtable, const std::string& key, const std::string& value, std::uint64_t sequence,
         const std::map<RyString, std::vector<RyByteArray>>& indexKeys = {})
{
    Record_ record;
    record.sequence = sequence;
    record.value = bytesOf(value);
    record.indexKeys = indexKeys;
    memtable.records[bytesOf(key)] = record;
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
    memtable.sortedKeysStale = true;
}

// A deletion is a record too: it replaces the key's entry instead of erasing it, so that the flush
// can write it and hide older values in other tables.
void remove(Memtable_& memtable, const std::string& key, std::uint64_t sequence)
{
    Record_ record;
    record.deleted = true;
    record.sequence = sequence;
    memtable.records[bytesOf(key)] = record;
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
    memtable.sortedKeysStale = true;
}

// Adds one entry to a named index, live or deleted. It touches neither the records nor their stale
// flag, so a memtable can hold index entries alone.
void mark(Memtable_& memtable, const std::string& name, const std::string& key, bool deleted, std::uint64_t sequence)
{
    memtable.indexes[RyString(name)][bytesOf(key)] = IndexMark_{deleted, sequence};
    memtable.indexKeysStale.erase(RyString(name));
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
}

// One listed table as text: name, kind, index, count, sequence range and
// blob id, then each entry as key@sequence:type.
std::string describe(RyEmbeddedDb& db, const TableMeta_& meta)
{
    std::string text = meta.fileName.toStdString() + " kind" + std::to_string(meta.kind) + " [" +
                       meta.indexName.toStdString() + "] n" + std::to_string(meta.recordCount) + " seq" +
                       std::to_string(meta.minSequence) + "-" + std::to_string(meta.maxSequence) + " blob" +
                       std::to_string(meta.blobFileId) + ":";
    // The manifest lists the table, but its handle lives in a separate map. A missing or null
    // handle becomes part of the text, so the comparison shows it instead of crashing.
    const auto handle = Access::openTables(db).find(meta.fileName);
    if (handle == Access::openTables(db).end() || !handle->second)
        return text + " (no handle)";
    std::vector<TableEntry_> entries;
    if (!handle->second->readAllEntries(entries))
        return text + " (unreadable)";
    for (const TableEntry_& entry : entries) {
        // The type is 0 for a value kept inline, 1 for a deletion and 2 for a value moved to a
        // blob file. For example, "over@2:2" is key "over" at sequence 2 with its bytes in a blob.
        text += " " + flushTextOf(entry.key) + "@" + std::to_string(entry.sequence) + ":" + std::to_string(entry.type);
        // A deletion must not carry a value. If one does, the extra word makes the expected text
        // differ.
        if (entry.type == 1 && !entry.value.isEmpty())
            text += "(value!)";
    }
    return text;
}

std::vector<std::string> describeAll(RyEmbeddedDb& db)
{
    std::vector<std::string> all;
    // Keeps the manifest's own order, so the expected lists also check the order in which a flush
    // adds its tables.
    for (const TableMeta_& meta : Access::manifestState(db).tables)
        all.push_back(describe(db, meta));
    return all;
}

class RyEmbeddedDbFlushTest : public ::testing::Test {
protected:
    // Sets the folder and a low threshold directly on a database that was not opened.
    void SetUp() override
    {
        Access::setDirectories(db_, RyString(folder_.path()));
        Access::options(db_).blobThreshold = kThreshold;
    }

    TempFolder folder_;
    // Declared after folder_, so it is destroyed first, while its folder still stands.
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbFlushTest, TablesIdsAndBlobValuesOfOneFlush)
{
    const std::string longValue(kThreshold + 1, 'L');
    struct Row {
        const char* name;
        // A plain function pointer, so the lambdas below can capture nothing and each row builds
        // its memtable from constants alone.
        void (*fill)(Memtable_&);
        std::vector<std::string> tables;
        // The blob file's bytes; empty: no blob file.
        std::string blob;
        // Tables and blob files draw their ids from this one counter, which starts at 1. It
        // therefore shows how many ids the flush has used.
        std::uint64_t nextTableId;
    };
    const std::vector<Row> rows = {
        {"records only",
         [](Memtable_& m) {
             // Added in the wrong order on purpose: the table must list a before b, and its range
             // must span sequences 4 and 5.
             put(m, "b", "2", 5);
             put(m, "a", "1", 4);
         },
         {"L0-1.sst kind1 [] n2 seq4-5 blob0: a@4:0 b@5:0"},
         "",
         2},
        {"indexes only",
         [](Memtable_& m) {
             // With no records there is no primary table, so the index table gets id 1. The
             // deleted mark for w is written as type 1.
             mark(m, "byName", "x", false, 3);
             mark(m, "byName", "w", true, 2);
         },
         {"L0-1.sst kind2 [byName] n2 seq2-3 blob0: w@2:1 x@3:0"},
         "",
         2},
        {"records and two indexes: primary first, then the names ascending",
         [](Memtable_& m) {
             put(m, "k", "v", 1);
             mark(m, "zeta", "z", false, 1);
             mark(m, "alpha", "a", false, 1);
             mark(m, "empty", "gone", false, 1);
             // Leaves the name in the map with no entries. Such an index gets no table and uses no
             // id, which is why the next id is 4 and not 5.
             m.indexes[RyString("empty")].clear();
         },
         {"L0-1.sst kind1 [] n1 seq1-1 blob0: k@1:0", "L0-2.sst kind2 [alpha] n1 seq1-1 blob0: a@1:0",
          "L0-3.sst kind2 [zeta] n1 seq1-1 blob0: z@1:0"},
         "",
         4},
        {"the threshold stays inline, one byte more moves; the blob id follows the table's",
         [](Memtable_& m) {
             // Eight bytes are not over the limit and stay inline; nine are and move out. The
             // table takes id 1 and the blob file id 2, so the next id is 3.
             put(m, "at", std::string(kThreshold, 'i'), 1);
             put(m, "over", std::string(kThreshold + 1, 'L'), 2);
         },
         {"L0-1.sst kind1 [] n2 seq1-2 blob2: at@1:0 over@2:2"},
         longValue,
         3},
        {"the memtable's blob id is reused",
         [](Memtable_& m) {
             // The memtable already names blob file 9, so the flush appends there and takes only
             // the table's id from the counter.
             m.blobFileId = 9;
             put(m, "over", std::string(kThreshold + 1, 'L'), 7);
         },
         {"L0-1.sst kind1 [] n1 seq7-7 blob9: over@7:2"},
         longValue,
         2},
        {"a deletion of a long value is type 1 with no value and no blob",
         [](Memtable_& m) { remove(m, "big", 6); },
         {"L0-1.sst kind1 [] n1 seq6-6 blob0: big@6:1"},
         "",
         2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder and database for each row, so ids start at 1 again and no files are left
        // over.
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        Access::options(db).blobThreshold = kThreshold;
        Memtable_ memtable;
        row.fill(memtable);
        const RyEmbeddedDbStatus status = Access::flushMemtable(db, memtable, 0);
        ASSERT_TRUE(status.ok()) << status.message.toStdString();
        EXPECT_EQ(describeAll(db), row.tables);
        const ManifestState_& state = Access::manifestState(db);
        EXPECT_EQ(state.nextTableId, row.nextTableId);
        EXPECT_EQ(state.maxSequence, memtable.maxSequence);
        // The first manifest has id 0, and CURRENT must name it once the flush has succeeded.
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-0.dbm\n");
        EXPECT_EQ(db.statistics().flushesCompleted, 1u);
        std::size_t indexTables = 0;
        for (const auto& [name, order] : Access::indexReadOrder(db))
            indexTables += order.size();
        // Each flushed table has to be entered in one of the two read orders, so together they
        // hold as many names as the row lists.
        EXPECT_EQ(Access::primaryReadOrder(db).size() + indexTables, row.tables.size());
        const std::set<std::string> blobs = tabletest::namesIn(folder / "blobs");
        if (row.blob.empty()) {
            EXPECT_TRUE(blobs.empty());
        } else {
            ASSERT_EQ(blobs.size(), 1u);
            // The blob file holds exactly the bytes of the long value, with nothing before or
            // after them.
            EXPECT_EQ(tabletest::readAll(folder / ("blobs/" + *blobs.begin())), row.blob);
            // The entry refers to the bytes it moved.
            const TableMeta_& meta = state.tables.front();
            std::vector<TableEntry_> entries;
            ASSERT_TRUE(Access::openTables(db).at(meta.fileName)->readAllEntries(entries));
            Record_ record;
            // The long value sits under the last key, "over", so the last entry is the one to
            // decode. Its table value is not the text itself but a reference with file id and
            // length, which must match the table's blob id, the file's name and the row's bytes.
            ASSERT_TRUE(Record_::decodeValue(entries.back().value, record));
            EXPECT_EQ(record.blob.fileId, meta.blobFileId);
            EXPECT_EQ(*blobs.begin(), blobFileName(meta.blobFileId).toStdString());
            EXPECT_EQ(record.blob.length, row.blob.size());
        }
    }
}

TEST_F(RyEmbeddedDbFlushTest, AnEmptyMemtableWritesNothing)
{
    Memtable_ empty;
    // Succeeds without making a file or folder, not even a manifest.
    ASSERT_TRUE(Access::flushMemtable(db_, empty, 0).ok());
    EXPECT_TRUE(tabletest::namesIn(folder_.path()).empty());

    // An empty immutable memtable still makes the list non-empty: its merge
    // flushes nothing and no manifest is written.
    Access::immutableMemtables(db_).emplace_back();
    Access::flushAllSync(db_);
    EXPECT_TRUE(Access::immutableMemtables(db_).empty());
    EXPECT_FALSE(tabletest::namesIn(folder_.path()).count("CURRENT"));
}

TEST_F(RyEmbeddedDbFlushTest, FlushAllTakesEveryMemtableAndLeavesAFreshActiveOne)
{
    ManifestState_& state = Access::manifestState(db_);
    // Log 5 is the active one, and the two older memtables below belong to logs 3 and 4.
    state.activeWalId = 5;
    state.nextWalId = 6;
    Memtable_ older;
    older.walId = 3;
    put(older, "a", "old", 1);
    put(older, "b", "only-old", 2);
    Memtable_ newer;
    newer.walId = 4;
    put(newer, "a", "new", 3);
    // The list runs from oldest to newest, with the active memtable newest of all. The merge needs
    // that order to let later entries win.
    Access::immutableMemtables(db_).push_back(std::move(older));
    Access::immutableMemtables(db_).push_back(std::move(newer));
    Memtable_& active = Access::activeMemtable(db_);
    active.walId = 5;
    // Key b has a live value at sequence 2 in the oldest memtable, so the deletion at 4 must win
    // and still be written.
    remove(active, "b", 4);
    mark(active, "byName", "n", false, 4);

    Access::flushAllSync(db_);

    // Three memtables become one primary and one index table. Key a keeps sequence 3 over 1 and
    // key b keeps the deletion at 4, so the range is 3 to 4 and the older values are gone.
    EXPECT_EQ(describeAll(db_), (std::vector<std::string>{"L0-1.sst kind1 [] n2 seq3-4 blob0: a@3:0 b@4:1",
                                                           "L0-2.sst kind2 [byName] n1 seq4-4 blob0: n@4:0"}));
    EXPECT_TRUE(Access::immutableMemtables(db_).empty());
    const Memtable_& fresh = Access::activeMemtable(db_);
    EXPECT_TRUE(fresh.records.empty());
    EXPECT_TRUE(fresh.indexes.empty());
    // The new memtable goes on with the active log, and a replay has to start there too, since the
    // contents of logs 3 and 4 now sit in tables.
    EXPECT_EQ(fresh.walId, 5u);
    // The new map is presized, to no less than the smallest count that presizedRecordCount gives.
    EXPECT_GE(fresh.records.bucket_count(), 512u);
    EXPECT_EQ(state.maxSequence, 4u);
    EXPECT_EQ(state.replayFromWalId, 5u);
}

TEST_F(RyEmbeddedDbFlushTest, FlushAllWithNothingWritesAManifestAndDeletesOnlyAfterADurableOne)
{
    struct Row {
        const char* name;
        bool closing;
        bool folderFlushFails;
        std::set<std::string> walLeft;
    };
    // Logs 3 and 4 lie below the replay start of 5 and may go, log 5 is still in use, and
    // "WAL-x.log" has no number and is left alone. While closing, or when the folder flush failed,
    // nothing is deleted: a manifest that may not survive a power cut must not cost the logs it
    // replaces.
    const Row rows[] = {
        {"open, durable", false, false, {"WAL-5.log", "WAL-x.log"}},
        {"closing", true, false, {"WAL-3.log", "WAL-4.log", "WAL-5.log", "WAL-x.log"}},
        {"folder flush failing", false, true, {"WAL-3.log", "WAL-4.log", "WAL-5.log", "WAL-x.log"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        Access::manifestState(db).activeWalId = 5;
        Access::manifestState(db).nextWalId = 6;
        ASSERT_TRUE(std::filesystem::create_directories(folder / "wal"));
        for (const char* name : {"WAL-3.log", "WAL-4.log", "WAL-5.log", "WAL-x.log"})
            tabletest::writeAll(folder / (std::string("wal/") + name), "w");
        Access::setClosing(db, row.closing);
        FaultyDurableFileSystem faulty;
        if (row.folderFlushFails)
            faulty.failCall(FaultyDurableFileSystem::Op::SyncFolder, "", 1, EIO);
        TEST_setFileSystem(&faulty);
        Access::flushAllSync(db);
        TEST_setFileSystem(nullptr);
        Access::setClosing(db, false);
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-0.dbm\n");
        // This is where the rows differ; CURRENT names the new manifest in all three.
        EXPECT_EQ(tabletest::namesIn(folder / "wal"), row.walLeft);
        if (!row.closing) {
            EXPECT_NE(tabletest::readAll(folder / "MANIFEST-0.dbm").find("\"replayFromWalId\": 5,"), std::string::npos);
        }
    }
}

TEST_F(RyEmbeddedDbFlushTest, AFailedManifestWithNothingToFlushIsLogged)
{
    // Has to exist before the flush, as it collects the lines logged while it lives.
    CapturedLogLines errors("ry.core.storage.ryembeddeddb");
    FaultyDurableFileSystem faulty;
    faulty.failCall(FaultyDurableFileSystem::Op::Open, "MANIFEST", 1, EACCES);
    TEST_setFileSystem(&faulty);
    Access::flushAllSync(db_);
    TEST_setFileSystem(nullptr);
    EXPECT_TRUE(errors.onlyLineContains("[ERROR]")) << errors.count();
    EXPECT_TRUE(errors.onlyLineContains("CreateFileW failed: 5"));
    // The manifest could not be created, so CURRENT, which would point to it, must not appear
    // either.
    EXPECT_FALSE(tabletest::namesIn(folder_.path()).count("CURRENT"));
}

TEST_F(RyEmbeddedDbFlushTest, PresizingDependsOnMemtableBytesAlone)
{
    // The rows fit one record per 256 bytes, held between 512 and 8192: 1048576 / 256 is 4096, 0
    // is raised to 512, and 67108864 / 256 would be 262144 but is cut to 8192.
    const std::pair<std::uint64_t, std::uint64_t> rows[] = {
        {0, 512}, {131072, 512}, {1048576, 4096}, {2097152, 8192}, {67108864, 8192}, {1ull << 40, 8192}};
    for (const auto& [bytes, records] : rows) {
        SCOPED_TRACE(bytes);
        RyEmbeddedDbOptions options;
        options.memtableBytes = bytes;
        EXPECT_EQ(presizedRecordCount(options), records);
    }
}

// Every failure leaves the committed table set, the counters the manifest
// holds, the open tables and both read orders as they were; tables written
// before the failure stay on disk, unlisted.
TEST_F(RyEmbeddedDbFlushTest, EachFailureAnswersItsStatusAndRollsBack)
{
    using Op = FaultyDurableFileSystem::Op;
    struct Row {
        const char* name;
        Op op;
        const char* pattern;
        int err;
        std::int32_t code;
        // Only the start of the message is compared, so an empty text accepts any message.
        const char* text;
        // Files of the flush left in tables/.
        std::set<std::string> tablesLeft;
    };
    const std::set<std::string> committed{"L0-1.sst", "L0-2.sst"};
    // The flush gives id 3 to the primary table, 4 to the blob file and 5 to the index table, so
    // there is no L0-4.sst.
    const std::set<std::string> all{"L0-1.sst", "L0-2.sst", "L0-3.sst", "L0-5.sst"};
    // The rows follow the order of the steps: blob file, primary table, index table, opening of
    // the tables, manifest, CURRENT. The files left behind show how far the flush came: a table
    // whose own write failed is removed, while one finished earlier stays.
    const Row rows[] = {
        {"blob open", Op::Open, "BLOB-", EACCES, 6, "CreateFileW failed: 5", committed},
        {"externalisation", Op::WriteAtPosition, "BLOB-", ENOSPC, 6, "failed to externalize blob value", committed},
        {"blob flush", Op::SyncData, "BLOB-", EIO, 6, "FlushFileBuffers failed: 5", committed},
        {"primary table write", Op::WriteAt, "L0-3.sst", ENOSPC, 6, "WriteFile failed: 112", committed},
        {"index table write", Op::WriteAt, "L0-5.sst", ENOSPC, 6, "WriteFile failed: 112",
         {"L0-1.sst", "L0-2.sst", "L0-3.sst"}},
        {"table open", Op::MapFile, "L0-5.sst", ENOMEM, 6, "", all},
        {"manifest create", Op::Open, "MANIFEST", EACCES, 6, "CreateFileW failed: 5", all},
        {"manifest write", Op::WriteAt, "MANIFEST", ENOSPC, 6, "WriteFile failed: 112", all},
        {"manifest flush", Op::SyncData, "MANIFEST", EIO, 6, "FlushFileBuffers failed: 5", all},
        {"manifest rename", Op::Rename, "MANIFEST", EXDEV, 6, "MoveFileExW failed: 17", all},
        {"current write", Op::WriteAt, "CURRENT", ENOSPC, 6, "WriteFile failed: 112", all},
        {"current rename", Op::Rename, "CURRENT", EXDEV, 6, "MoveFileExW failed: 17", all},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempFolder folder;
        RyEmbeddedDb db;
        Access::setDirectories(db, RyString(folder.path()));
        Access::options(db).blobThreshold = kThreshold;
        // Two committed tables, one of each kind, so a rollback has a set to
        // restore.
        ManifestState_& state = Access::manifestState(db);
        // The two tables committed below use ids 1 and 2 by hand, so the counter is moved past
        // them.
        state.nextTableId = 3;
        state.maxSequence = 2;
        ASSERT_TRUE(Access::commitTable(db, tabletest::metaFor({tabletest::entry("a", 1, 0, "v")}, 1),
                                        {tabletest::entry("a", 1, 0, "v")})
                        .ok());
        ASSERT_TRUE(Access::commitTable(db, tabletest::metaFor({tabletest::entry("i", 2, 0, "")}, 2, "byName"),
                                        {tabletest::entry("i", 2, 0, "")})
                        .ok());
        bool durable = false;
        // Writes MANIFEST-0 and CURRENT before the fault is armed, so the first matching call
        // below belongs to the flush.
        ASSERT_TRUE(Access::writeManifest(db, durable).ok());
        // A copy, while state is a reference into the database. The checks below compare the live
        // state with this snapshot.
        const ManifestState_ before = state;
        const std::size_t openBefore = Access::openTables(db).size();
        const auto primaryBefore = Access::primaryReadOrder(db);
        const auto indexBefore = Access::indexReadOrder(db);

        Memtable_ memtable;
        // One value over the threshold and one index entry make the flush pass through each step
        // that the rows can break.
        put(memtable, "k", std::string(kThreshold + 1, 'L'), 7);
        mark(memtable, "byName", "j", false, 7);
        FaultyDurableFileSystem faulty;
        faulty.failCall(row.op, row.pattern, 1, row.err);
        TEST_setFileSystem(&faulty);
        const RyEmbeddedDbStatus status = Access::flushMemtable(db, memtable, 0);
        TEST_setFileSystem(nullptr);

        EXPECT_EQ(status.code, row.code);
        // Searching backwards from position 0 can only match at the start, so this tests for a
        // prefix.
        EXPECT_EQ(status.message.toStdString().rfind(row.text, 0), 0u) << status.message.toStdString();
        EXPECT_EQ(state.tables.size(), before.tables.size());
        // The size check above does not stop the test, so the loop keeps to the shorter list and
        // cannot read past either end.
        for (std::size_t i = 0; i < std::min(state.tables.size(), before.tables.size()); ++i)
            EXPECT_EQ(state.tables[i].fileName, before.tables[i].fileName);
        EXPECT_EQ(state.manifestId, before.manifestId);
        EXPECT_EQ(state.maxSequence, before.maxSequence);
        EXPECT_EQ(state.replayFromWalId, before.replayFromWalId);
        EXPECT_EQ(Access::openTables(db).size(), openBefore);
        EXPECT_EQ(Access::primaryReadOrder(db), primaryBefore);
        EXPECT_EQ(Access::indexReadOrder(db), indexBefore);
        EXPECT_EQ(db.statistics().flushesCompleted, 0u);
        // Must still name the first manifest, even in the rows where the second one was already in
        // place and only the switch of CURRENT failed.
        EXPECT_EQ(tabletest::readAll(folder / "CURRENT"), "MANIFEST-0.dbm\n");
        EXPECT_EQ(tabletest::namesIn(folder / "tables"), row.tablesLeft);
        // Ids are never handed out twice, even by a failed flush.
        EXPECT_GE(state.nextTableId, 3u);
    }
}
