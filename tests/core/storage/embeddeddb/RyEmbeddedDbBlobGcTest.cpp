/*
 * Exercises the collection that rewrites a store's primary tables once enough of a blob file is
 * garbage. Most cases build memtables by hand with explicit sequence numbers and flush them at
 * level 0: a first flush writes long values to a blob file, a second overwrites or removes some of
 * them. The second flush's commit schedules the collection in the background, and the test waits
 * for it before looking at statistics, the manifest and the folders on disk. Step hook and file
 * system are process-wide settings, so a test that replaces them has to put them back.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobGcWorker.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using tabletest::putInto;
using tabletest::removeFrom;
using tabletest::tableShapes;
using tabletest::describe;
using tabletest::value;
using Access = RyEmbeddedDbTestAccess;

namespace {

// Values longer than this go to blob files.
constexpr std::uint64_t kGcThreshold = 16;

std::string longValue(char fill, std::size_t length)
{
    return std::string(length, fill);
}

// The step hook's state for the abandon case: a write lands while the
// collection writes its table.
RyEmbeddedDb* writeDuringCollection = nullptr;
void bumpSequenceAtLevelOneRename(const char* step, const RyString& path)
{
    // A flush at level 0 renames a table too, so the path must hold "/L1-" before the write is
    // simulated; otherwise the flush that schedules the collection would trigger it already.
    if (writeDuringCollection && std::strcmp(step, "table.renamed") == 0 &&
        path.toStdString().find("/L1-") != std::string::npos) {
        // Only the last sequence moves up by one and no record is added. The durable sequence is
        // handed back as it was read, so the store looks as if one more write had been numbered
        // since the collection began.
        const std::uint64_t last = Access::lastSequence(*writeDuringCollection);
        Access::setLastSequence(*writeDuringCollection, last + 1, Access::durableSequence(*writeDuringCollection));
    }
}

class RyEmbeddedDbBlobGcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(describe(db_.open(options())), "0 "); }
    // Tests that close the store reopen it with these same options, so the folder and the blob
    // threshold stay equal across a reopen.
    RyEmbeddedDbOptions options() const
    {
        RyEmbeddedDbOptions result;
        result.directory = RyString(root());
        result.blobThreshold = kGcThreshold;
        return result;
    }
    std::string root() const { return folder_.path() + "/db"; }
    std::set<std::string> blobFiles() const { return tabletest::namesIn(root() + "/blobs"); }
    std::set<std::string> tableFiles() const { return tabletest::namesIn(root() + "/tables"); }

    // Flushes `memtable` at level 0; its commit schedules the collection,
    // which is waited for.
    void commit(Memtable_ memtable)
    {
        // A failed ASSERT in this helper returns from the helper alone; the calling test goes on
        // and reports its own mismatches after it.
        ASSERT_EQ(describe(Access::flushMemtable(db_, memtable, 0)), "0 ");
        ASSERT_TRUE(db_.waitForBackgroundWork(-1));
    }
    // The exact-share test reopens the same object and expects 0 again, so it relies on the count
    // starting over with each open.
    std::uint64_t collections() { return db_.statistics().blobCollectionsCompleted; }

    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the store still has its files while it shuts down.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbBlobGcTest, QualificationWeighsTheGarbageShareInSignedIntegers)
{
    struct Row {
        std::uint64_t size;
        std::uint64_t live;
        bool qualifies;
    };
    // The share is size minus live against size: 100 and 70 leave 30, 100 and 71 leave 29. With
    // 100 and 150 an unsigned difference would wrap to a huge garbage count and qualify the file,
    // where the signed one is -50. At 2^62 a plain multiplication of the size by 100 would no
    // longer fit 64 bits.
    const Row rows[] = {
        {100, 70, true},            // exactly 30 % garbage
        {100, 71, false},           // 29 %
        {1000, 0, true},            // nobody refers to it
        {0, 0, true},               // empty and unreferenced
        {0, 5, false},              // empty with live bytes
        {100, 150, false},          // references claim more than the file holds
        {100, 100, false},          // all live
        {1ull << 62, 1, true},      // large sizes do not overflow
        {1ull << 62, 1ull << 62, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(BlobGcManager_::fileQualifies(row.size, row.live), row.qualifies)
            << row.size << " bytes, " << row.live << " live";
}

TEST_F(RyEmbeddedDbBlobGcTest, ExactlyThirtyPercentGarbageRewritesTwentyNineDoesNot)
{
    for (const std::size_t kept : {70u, 71u}) {
        SCOPED_TRACE(kept);
        // The store must be closed before its folder is removed, and each round needs a fresh one:
        // a table or blob file left from the 70 round would spoil the file counts of the 71 round.
        db_.close();
        std::filesystem::remove_all(root());
        ASSERT_EQ(describe(db_.open(options())), "0 ");
        Memtable_ first;
        putInto(first, "a", longValue('a', kept), 1);
        // The two lengths add up to 100, so the garbage in bytes is also the percentage. Even the
        // shorter one, 30 or 29 bytes, is above the threshold of 16 and goes to the blob file.
        putInto(first, "b", longValue('b', 100 - kept), 2);
        commit(std::move(first));
        ASSERT_EQ(blobFiles().size(), 1u);
        EXPECT_EQ(collections(), 0u) << "a blob file all live is left alone";
        // "b" is overwritten inline: its blob bytes become the garbage.
        Memtable_ second;
        putInto(second, "b", "short", 3);
        commit(std::move(second));
        if (kept == 70) {
            EXPECT_EQ(collections(), 1u);
            // A shape gives the level first. The number after the dash does not count entries:
            // this table holds both "a" and "b" and still reads 1, while index tables show 2 and
            // their index name.
            EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L1-1"}));
            EXPECT_EQ(tableFiles().size(), 1u) << "the old primary tables were deleted";
        } else {
            EXPECT_EQ(collections(), 0u);
            EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L0-1", "L0-1"}));
        }
        EXPECT_EQ(value(db_, "a"), longValue('a', kept));
        EXPECT_EQ(value(db_, "b"), "short");
    }
}

TEST_F(RyEmbeddedDbBlobGcTest, TheRewriteKeepsValuesUpToTheThresholdInlineAndMovesLongerOnes)
{
    Memtable_ first;
    putInto(first, "at", longValue('t', kGcThreshold), 1);
    // One byte more than "at" puts this value on the other side of the threshold, 17 against 16.
    // With "gone" the blob file holds 217 bytes, and removing that key makes 200 of them garbage,
    // far above 30 %.
    putInto(first, "above", longValue('u', kGcThreshold + 1), 2);
    putInto(first, "gone", longValue('g', 200), 3);
    commit(std::move(first));
    const std::set<std::string> oldBlobs = blobFiles();
    Memtable_ second;
    removeFrom(second, "gone", 4);
    commit(std::move(second));
    ASSERT_EQ(collections(), 1u);

    TableMeta_ meta;
    std::vector<TableEntry_> entries;
    {
        // Held while both the table list and the open readers are used, so that `meta` and
        // `entries` describe the same table.
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        ASSERT_EQ(Access::manifestState(db_).tables.size(), 1u);
        meta = Access::manifestState(db_).tables.front();
        ASSERT_TRUE(Access::openTables(db_).at(meta.fileName)->readAllEntries(entries));
    }
    EXPECT_EQ(meta.level, 1);
    // The new blob file's id follows the new table's.
    EXPECT_EQ(meta.blobFileId, meta.fileId + 1);
    EXPECT_EQ(blobFiles(), (std::set<std::string>{blobFileName(meta.blobFileId).toStdString()}));
    for (const std::string& old : oldBlobs)
        EXPECT_FALSE(blobFiles().contains(old)) << old;
    ASSERT_EQ(entries.size(), 2u) << "the deletion is gone with the older version";
    EXPECT_EQ(std::string(entries[0].key.data(), entries[0].key.size()), "above");
    // Entries come back in key order, "above" before "at". Type 2 marks a value that is a
    // reference into a blob file, type 0 one stored inline.
    EXPECT_EQ(entries[0].type, 2u);
    EXPECT_EQ(std::string(entries[1].key.data(), entries[1].key.size()), "at");
    EXPECT_EQ(entries[1].type, 0u);
    Record_ moved;
    ASSERT_TRUE(Record_::decodeValue(entries[0].value, moved));
    // The reference itself must name the new file. Had the old reference been copied over, it
    // would point into a file that is now deleted.
    EXPECT_EQ(moved.blob.fileId, meta.blobFileId);
    EXPECT_EQ(value(db_, "at"), longValue('t', kGcThreshold));
    EXPECT_EQ(value(db_, "above"), longValue('u', kGcThreshold + 1));
    EXPECT_EQ(value(db_, "gone"), "<none>");
    // Reading after a reopen shows that the manifest on disk, and not just the state in memory,
    // names the rewritten table and its blob file.
    db_.close();
    ASSERT_EQ(describe(db_.open(options())), "0 ");
    EXPECT_EQ(value(db_, "above"), longValue('u', kGcThreshold + 1));
}

TEST_F(RyEmbeddedDbBlobGcTest, EveryKeyDeletedRemovesEveryPrimaryTableAndBlobFileAndAddsNone)
{
    Memtable_ first;
    putInto(first, "a", longValue('a', 100), 1);
    putInto(first, "b", longValue('b', 100), 2);
    // The index key makes the flush write an index table beside the primary one, which the
    // collection has to leave alone although no primary entry survives.
    first.indexes[RyString("byName")][bytesOf("n")] = IndexMark_{false, 2};
    commit(std::move(first));
    Memtable_ second;
    removeFrom(second, "a", 3);
    removeFrom(second, "b", 4);
    commit(std::move(second));
    EXPECT_EQ(collections(), 1u);
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L0-2byName"})) << "the index table stays";
    EXPECT_TRUE(blobFiles().empty());
    EXPECT_EQ(tableFiles().size(), 1u);
    EXPECT_EQ(value(db_, "a"), "<none>");
}

TEST_F(RyEmbeddedDbBlobGcTest, ValuesThatNeedNoBlobFileLeaveTheNewTableWithoutOne)
{
    Memtable_ first;
    putInto(first, "a", longValue('a', 100), 1);
    commit(std::move(first));
    Memtable_ second;
    // This leaves none of the blob file's 100 bytes live. Both new values, 5 and 4 bytes, stay
    // inline, so the rewrite has nothing to put in a blob file and the table's blob file id is 0.
    putInto(second, "a", "short", 2);
    putInto(second, "b", "tiny", 3);
    commit(std::move(second));
    ASSERT_EQ(collections(), 1u);
    std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
    ASSERT_EQ(Access::manifestState(db_).tables.size(), 1u);
    EXPECT_EQ(Access::manifestState(db_).tables.front().blobFileId, 0u);
    EXPECT_TRUE(blobFiles().empty());
}

TEST_F(RyEmbeddedDbBlobGcTest, ReferencesClaimingMoreThanTheFileHoldsDoNotMakeItQualify)
{
    Memtable_ first;
    putInto(first, "a", longValue('a', 100), 1);
    commit(std::move(first));
    // A second key refers to the very same 100 bytes: 200 live bytes in a
    // file of 100.
    TableMeta_ listed;
    std::vector<TableEntry_> entries;
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        listed = Access::manifestState(db_).tables.front();
        ASSERT_TRUE(Access::openTables(db_).at(listed.fileName)->readAllEntries(entries));
    }
    ASSERT_EQ(entries.size(), 1u);
    // Only key and sequence change. The entry's value is still the encoded reference, so "b"
    // resolves to the bytes written for "a".
    entries.front().key = bytesOf("b");
    entries.front().sequence = 2;
    TableMeta_ twin = tabletest::metaFor(entries, Access::allocateFileId(db_));
    // The table must name the blob file its entry refers to. The live total then becomes 200
    // against a size of 100, the negative garbage case of the qualification table.
    twin.blobFileId = listed.blobFileId;
    ASSERT_EQ(describe(Access::commitTable(db_, twin, entries)), "0 ");
    // A commit to schedule the collection.
    Memtable_ trigger;
    // Short enough to stay inline, so this flush adds no second blob file to the weighing.
    putInto(trigger, "c", "short", 3);
    commit(std::move(trigger));
    EXPECT_EQ(collections(), 0u);
    EXPECT_EQ(value(db_, "a"), longValue('a', 100));
    EXPECT_EQ(value(db_, "b"), longValue('a', 100));
}

TEST_F(RyEmbeddedDbBlobGcTest, AWriteDuringTheRewriteAbandonsItAndAFailedManifestRestoresEverything)
{
    for (const bool manifestFails : {false, true}) {
        SCOPED_TRACE(manifestFails);
        db_.close();
        std::filesystem::remove_all(root());
        FaultyDurableFileSystem faults;
        // Installed before the open so that the store's file calls go through it.
        TEST_setFileSystem(&faults);
        ASSERT_EQ(describe(db_.open(options())), "0 ");
        Memtable_ first;
        putInto(first, "a", longValue('a', 100), 1);
        putInto(first, "b", longValue('b', 100), 2);
        commit(std::move(first));
        const std::set<std::string> blobsBefore = blobFiles();
        if (manifestFails) {
            // The second commit's manifest is the flush's; the third the
            // collection's.
            faults.failCall(FaultyDurableFileSystem::Op::Rename, "MANIFEST", 2, ENOSPC);
        } else {
            // The hook is a plain function that gets only a step and a path, so the store reaches
            // it through this global.
            writeDuringCollection = &db_;
            TEST_setStepHook(&bumpSequenceAtLevelOneRename);
        }
        Memtable_ second;
        putInto(second, "b", "short", 3);
        ASSERT_EQ(describe(Access::flushMemtable(db_, second, 0)), "0 ");
        ASSERT_TRUE(db_.waitForBackgroundWork(-1));
        // Cleared only after the background work is done, when the collection no longer runs the
        // hook.
        TEST_setStepHook(nullptr);
        writeDuringCollection = nullptr;
        const RyEmbeddedDbStatistics statistics = db_.statistics();
        EXPECT_EQ(statistics.blobCollectionsCompleted, 0u);
        // The two outcomes are counted apart: a collection overtaken by a write is abandoned, one
        // whose manifest fails counts as neither abandoned nor completed.
        EXPECT_EQ(statistics.blobCollectionsAbandoned, manifestFails ? 0u : 1u);
        EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L0-1", "L0-1"}));
        {
            std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
            std::set<std::string> listed;
            for (const TableMeta_& meta : Access::manifestState(db_).tables)
                listed.insert(meta.fileName.toStdString());
            EXPECT_EQ(tableFiles(), listed) << "the new table was deleted";
            // The state in memory must be back as well: a reader or read-order entry left for the
            // deleted table would make three.
            EXPECT_EQ(Access::openTables(db_).size(), 2u);
            EXPECT_EQ(Access::primaryReadOrder(db_).size(), 2u);
        }
        EXPECT_EQ(blobFiles(), blobsBefore) << "the old blob file stays and the new one went";
        EXPECT_EQ(value(db_, "a"), longValue('a', 100));
        EXPECT_EQ(value(db_, "b"), "short");
        faults.clearFaults();
        db_.close();
        // `faults` lives for one round of the loop, so the store is closed and the default file
        // system put back before it goes out of scope.
        TEST_setFileSystem(nullptr);
        ASSERT_EQ(describe(db_.open(options())), "0 ");
        EXPECT_EQ(value(db_, "a"), longValue('a', 100));
    }
}

TEST_F(RyEmbeddedDbBlobGcTest, AFlippedBlobByteStopsTheCollectionWithOneLineAndChangesNothing)
{
    Memtable_ first;
    putInto(first, "a", longValue('a', 100), 1);
    putInto(first, "b", longValue('b', 100), 2);
    commit(std::move(first));
    ASSERT_EQ(blobFiles().size(), 1u);
    const std::string blobName = *blobFiles().begin();
    const std::string blobPath = root() + "/blobs/" + blobName;
    std::string bytes = tabletest::readAll(blobPath);
    // Flips one bit inside the value of "a", which stays live and so has to be read by a rewrite;
    // damage in the bytes of "b" would lie in garbage.
    bytes[10] ^= 0x01;
    tabletest::writeAll(blobPath, bytes);

    CapturedLogLines log("ry.core.storage.ryembeddeddb");
    // Each overwrite commits once and so gives the collection another try. Half of the 200 blob
    // bytes are garbage both times, so the file qualifies on each.
    for (std::uint64_t sequence = 3; sequence <= 4; ++sequence) {
        Memtable_ overwrite;
        putInto(overwrite, "b", "short " + std::to_string(sequence), sequence);
        commit(std::move(overwrite));
    }
    EXPECT_EQ(collections(), 0u);
    EXPECT_EQ(blobFiles(), (std::set<std::string>{blobName}));
    EXPECT_EQ(tableShapes(db_), (std::vector<std::string>{"L0-1", "L0-1", "L0-1"}));
    ASSERT_EQ(log.count(), 1u) << "one line over two attempts";
    EXPECT_NE(log.lines().front().find("blob collection stopped: cannot read " + blobName), std::string::npos)
        << log.lines().front();
    EXPECT_EQ(value(db_, "b"), "short 4");
    // Only the prefix is compared, since the text after it describes the read error.
    EXPECT_EQ(value(db_, "a").substr(0, 6), "error ") << "the damaged value is refused, never served";
}

TEST_F(RyEmbeddedDbBlobGcTest, ACollectionDuringAScanLeavesTheScanEveryValue)
{
    constexpr int kKeys = 10;
    Memtable_ first;
    for (int i = 0; i < kKeys; ++i)
        putInto(first, "k" + std::to_string(i), longValue(static_cast<char>('a' + i), 100), i + 1);
    commit(std::move(first));
    const std::set<std::string> oldBlobs = blobFiles();
    ASSERT_EQ(oldBlobs.size(), 1u);
    std::vector<std::string> seen;
    const RyEmbeddedDbStatus status = db_.scanPrefix(bytesOf("k"), [&](const RyByteArray& key, const RyByteArray& v) {
        // `seen` is empty only in the first callback, so the overwrite happens once, with nine
        // entries still to be visited.
        if (seen.empty()) {
            // Three of ten values become garbage: the collection rewrites
            // everything and retires the blob file the scan still reads.
            Memtable_ overwrite;
            // Sequences 107 to 109 lie above the 1 to 10 of the first flush, so the new values
            // win. They turn 300 of 1000 bytes into garbage, exactly the 30 % that qualifies.
            for (int i = 7; i < kKeys; ++i)
                putInto(overwrite, "k" + std::to_string(i), "new", 100 + i);
            // Waits for the collection from inside the scan, so it returns only if the collection
            // can finish without the scan ending first.
            commit(std::move(overwrite));
            EXPECT_EQ(collections(), 1u);
            EXPECT_TRUE(blobFiles().contains(*oldBlobs.begin())) << "the scan's view still holds it";
        }
        seen.push_back(std::string(key.data(), key.size()) + "=" + std::string(v.data(), v.size()));
        return true;
    });
    ASSERT_EQ(describe(status), "0 ");
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kKeys));
    // k7 to k9 must show their old values too: the scan keeps the view it began with, though newer
    // versions were committed before it reached them.
    for (int i = 0; i < kKeys; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)],
                  "k" + std::to_string(i) + "=" + longValue(static_cast<char>('a' + i), 100));
    EXPECT_FALSE(blobFiles().contains(*oldBlobs.begin())) << "retired once the scan let its view go";
    // What remains is the rewrite's own blob file with k0 to k6; the three new values are inline.
    EXPECT_EQ(blobFiles().size(), 1u);
    EXPECT_EQ(value(db_, "k9"), "new");
}
