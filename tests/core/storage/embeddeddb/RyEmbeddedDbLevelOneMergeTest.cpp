/*
 * Tests when a store merges its level-1 tables, and what state remains when a merge cannot commit.
 * The fixture opens a store in a temporary folder, plants level-1 tables through the test access
 * class, then flushes one memtable, whose commit schedules the merge. The planting has to come
 * before the flush for that merge to find the tables. The checks compare the manifest, the open
 * tables, the files on disk and ordinary reads with each other.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using ry::plat::fake::FaultyDurableFileSystem;
using tabletest::bytesOf;
using tabletest::describe;
using tabletest::value;
using Access = RyEmbeddedDbTestAccess;

namespace {

const std::string kMergeIndex = "byName";

// A primary table entry holding `text` inline.
TableEntry_ valueEntry(const std::string& key, std::uint64_t sequence, const std::string& text)
{
    Record_ record;
    record.value = bytesOf(text);
    TableEntry_ entry{bytesOf(key), sequence, 0, RyByteArray()};
    record.encodeValue(entry.value);
    return entry;
}

TableEntry_ deletionEntry(const std::string& key, std::uint64_t sequence)
{
    // Type 1 marks a deletion and type 0 a value; index marks use the same two types.
    return TableEntry_{bytesOf(key), sequence, 1, RyByteArray()};
}

// The present keys of the merge test's index, in order.
std::string indexKeys(RyEmbeddedDb& db)
{
    std::string keys;
    const RyEmbeddedDbStatus status = db.scanIndex(RyString(kMergeIndex), RyByteArray(), [&](const RyByteArray& key) {
        keys += std::string(key.data(), key.size()) + " ";
        return true;
    });
    // A failed scan becomes an "error ..." text, so it cannot pass for an empty index. On success
    // every key is followed by a space, so expected strings end in one too.
    return status.ok() ? keys : "error " + describe(status);
}

// Per level and kind, how many tables the manifest lists: "L1-1" -> n.
std::map<std::string, int> tableCounts(RyEmbeddedDb& db)
{
    // Background work changes the table list, so it is read under the store mutex. A caller must
    // not hold that mutex already.
    std::lock_guard<RyMutex> lock(Access::storeMutex(db));
    std::map<std::string, int> counts;
    for (const TableMeta_& meta : Access::manifestState(db).tables)
        ++counts["L" + std::to_string(meta.level) + "-" + std::to_string(meta.kind)];
    return counts;
}

class RyEmbeddedDbLevelOneMergeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(describe(db_.open(options())), "0 "); }
    RyEmbeddedDbOptions options() const
    {
        RyEmbeddedDbOptions result;
        result.directory = RyString(root());
        return result;
    }
    std::string root() const { return folder_.path() + "/db"; }

    // `count` level-1 tables of each set, as level-0 merges would leave
    // them: "a" rewritten by each, "b" deleted by the third, "c" only in
    // the first; index key "i<n>" added by table n, "i0" deleted by the
    // last.
    void addLevelOneTables(int count)
    {
        // One counter numbers both sets, so each later table holds newer entries. With eight
        // tables, table 0 takes 1 to 4 and table 7 takes 19 to 21.
        std::uint64_t sequence = 0;
        for (int n = 0; n < count; ++n) {
            std::vector<TableEntry_> primary;
            primary.push_back(valueEntry("a", ++sequence, "a" + std::to_string(n)));
            if (n == 2)
                primary.push_back(deletionEntry("b", ++sequence));
            else if (n < 2)
                primary.push_back(valueEntry("b", ++sequence, "b" + std::to_string(n)));
            if (n == 0)
                primary.push_back(valueEntry("c", ++sequence, "c"));
            // The file name contains the level, so level and name are changed together after
            // metaFor() built the rest.
            TableMeta_ meta = tabletest::metaFor(primary, Access::allocateFileId(db_));
            meta.level = 1;
            meta.fileName = TableMeta_::tableFileName(1, meta.fileId);
            ASSERT_EQ(describe(Access::commitTable(db_, meta, primary)), "0 ");

            std::vector<TableEntry_> marks;
            // "i0" goes in before "i<n>" to keep the entries in key order. The check on n keeps a
            // lone table from both adding and deleting "i0".
            if (n == count - 1 && n > 0)
                marks.push_back(TableEntry_{bytesOf("i0"), ++sequence, 1, RyByteArray()});
            marks.push_back(TableEntry_{bytesOf("i" + std::to_string(n)), ++sequence, 0, RyByteArray()});
            TableMeta_ index = tabletest::metaFor(marks, Access::allocateFileId(db_), kMergeIndex);
            index.level = 1;
            index.fileName = TableMeta_::tableFileName(1, index.fileId);
            ASSERT_EQ(describe(Access::commitTable(db_, index, marks)), "0 ");
        }
    }

    // A flush's commit schedules the merge; it is waited for.
    void commitFlush(const std::string& key)
    {
        Memtable_ memtable;
        Record_ record;
        // Above every sequence the planted tables use, which end at 21 for eight tables.
        record.sequence = 1000;
        record.value = bytesOf("flushed");
        memtable.records[bytesOf(key)] = record;
        memtable.maxSequence = 1000;
        ASSERT_EQ(describe(Access::flushMemtable(db_, memtable, 0)), "0 ");
        ASSERT_TRUE(db_.waitForBackgroundWork(-1));
    }

    // Declared before the store, so the store is destroyed first, while its folder object still
    // exists.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbLevelOneMergeTest, SevenLevelOneTablesMergeNothingEightBecomeOneWithoutDeletions)
{
    for (const int count : {7, 8}) {
        SCOPED_TRACE(count);
        // SetUp() already opened a store, and the first round leaves one behind, so each count
        // starts from an emptied folder.
        db_.close();
        std::filesystem::remove_all(root());
        ASSERT_EQ(describe(db_.open(options())), "0 ");
        addLevelOneTables(count);
        commitFlush("z");
        // Starts at 1 because the last table deletes "i0"; seven tables give "i1 i2 i3 i4 i5 i6 ".
        const std::string expectedIndex = [&] {
            std::string keys;
            for (int n = 1; n < count; ++n)
                keys += "i" + std::to_string(n) + " ";
            return keys;
        }();
        if (count == 7) {
            EXPECT_EQ(db_.statistics().levelOneMergesCompleted, 0u);
            EXPECT_EQ(tableCounts(db_), (std::map<std::string, int>{{"L0-1", 1}, {"L1-1", 7}, {"L1-2", 7}}));
        } else {
            EXPECT_EQ(db_.statistics().levelOneMergesCompleted, 2u) << "the primary set and the index";
            EXPECT_EQ(tableCounts(db_), (std::map<std::string, int>{{"L0-1", 1}, {"L1-1", 1}, {"L1-2", 1}}));
            // Taken after tableCounts(), which locks the same mutex itself.
            std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
            std::set<std::string> listed;
            for (const TableMeta_& meta : Access::manifestState(db_).tables) {
                listed.insert(meta.fileName.toStdString());
                // The flush's level-0 table is no input of the merge; its name is listed but its
                // entries are not checked.
                if (meta.level != 1)
                    continue;
                std::vector<TableEntry_> entries;
                ASSERT_TRUE(Access::openTables(db_).at(meta.fileName)->readAllEntries(entries));
                for (const TableEntry_& entry : entries)
                    EXPECT_NE(entry.type, 1u) << "a deletion or deleted mark survived in "
                                              << meta.fileName.toStdString();
            }
            // Equality works both ways: no input file is left over, and no listed table lacks its
            // file.
            EXPECT_EQ(tabletest::namesIn(root() + "/tables"), listed) << "the inputs were deleted";
        }
        EXPECT_EQ(value(db_, "a"), "a" + std::to_string(count - 1));
        EXPECT_EQ(value(db_, "b"), "<none>");
        EXPECT_EQ(value(db_, "c"), "c");
        EXPECT_EQ(value(db_, "z"), "flushed");
        EXPECT_EQ(indexKeys(db_), expectedIndex);
    }
    db_.close();
    // Reopening shows that the merged state is read back from disk. The last round had eight
    // tables, so "a" is "a7".
    ASSERT_EQ(describe(db_.open(options())), "0 ");
    EXPECT_EQ(value(db_, "a"), "a7");
    EXPECT_EQ(indexKeys(db_), "i1 i2 i3 i4 i5 i6 i7 ");
}

TEST_F(RyEmbeddedDbLevelOneMergeTest, AFailedManifestWriteRestoresTheTableSetAndTheNextCommitRetries)
{
    // The store is reopened so that it runs on the fault-injecting file system from its open
    // onwards.
    db_.close();
    FaultyDurableFileSystem faults;
    TEST_setFileSystem(&faults);
    ASSERT_EQ(describe(db_.open(options())), "0 ");
    addLevelOneTables(8);
    std::set<std::string> listedBefore;
    std::size_t primaryOrder = 0;
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        for (const TableMeta_& meta : Access::manifestState(db_).tables)
            listedBefore.insert(meta.fileName.toStdString());
        primaryOrder = Access::primaryReadOrder(db_).size();
    }
    // The flush's manifest is the first, the primary set's merge the second.
    faults.failCall(FaultyDurableFileSystem::Op::Rename, "MANIFEST", 2, ENOSPC);
    // The failure is armed only after the planting, so the counted renames begin with this flush,
    // which itself must succeed.
    commitFlush("z");
    {
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        std::set<std::string> listed;
        for (const TableMeta_& meta : Access::manifestState(db_).tables)
            listed.insert(meta.fileName.toStdString());
        // Eight primary and eight index tables were planted, so 17 tables are expected now.
        EXPECT_EQ(listed.size(), listedBefore.size() + 1) << "the level-1 tables stay, beside the flush's";
        for (const std::string& name : listedBefore)
            EXPECT_TRUE(listed.contains(name)) << name;
        EXPECT_EQ(Access::openTables(db_).size(), listed.size());
        EXPECT_EQ(Access::primaryReadOrder(db_).size(), primaryOrder + 1);
    }
    // The index merge did not complete either, though only the primary set's manifest write was
    // made to fail.
    EXPECT_EQ(db_.statistics().levelOneMergesCompleted, 0u);
    EXPECT_EQ(value(db_, "a"), "a7");
    EXPECT_EQ(value(db_, "b"), "<none>");
    // The injected error hit one call only, so this flush's merges of both sets go through.
    commitFlush("y");
    EXPECT_EQ(db_.statistics().levelOneMergesCompleted, 2u) << "the next commit scheduled the merge again";
    EXPECT_EQ(value(db_, "a"), "a7");
    EXPECT_EQ(indexKeys(db_), "i1 i2 i3 i4 i5 i6 i7 ");
    // Closed before the file system is switched back, since `faults` is a local that ends with
    // this test while db_ lives on.
    db_.close();
    TEST_setFileSystem(nullptr);
}
