#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using tabletest::entry;
using Access = RyEmbeddedDbTestAccess;

namespace {

TableMeta_ tableMeta(std::int32_t level, std::uint64_t fileId, const std::string& indexName = "")
{
    TableMeta_ meta = tabletest::metaFor({entry("a", 1, 0, "")}, fileId, indexName);
    meta.level = level;
    meta.fileName = TableMeta_::tableFileName(level, fileId);
    return meta;
}

class RyEmbeddedDbLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override { Access::setDirectories(db_, RyString(folder_.path())); }

    // Commits and opens a table whose last key is `lastKey`.
    void addTable(const TableMeta_& meta, const std::string& lastKey = "k", bool open = true)
    {
        if (open) {
            ASSERT_TRUE(Access::addOpenTable(db_, meta, {entry("a", 1, 0, ""), entry(lastKey, 1, 0, "")}).ok());
        }
        Access::manifestState(db_).tables.push_back(meta);
    }

    std::vector<std::string> primaryOrder()
    {
        std::vector<std::string> names;
        for (const auto& handle : Access::primaryReadOrder(db_))
            names.push_back(handle->meta().fileName.toStdString());
        return names;
    }

    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbLifecycleTest, ResetRestoresEveryInitialValue)
{
    Access::dirtyState(db_);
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
    Access::rebuildReadOrder(db_);
    EXPECT_EQ(primaryOrder(), (std::vector<std::string>{"L0-7.sst", "L0-3.sst", "L1-9.sst", "L1-2.sst"}));
    ASSERT_EQ(Access::indexReadOrder(db_).size(), 1u);
    const auto& index = Access::indexReadOrder(db_).at(RyString("byUser"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0]->meta().fileId, 6u);
    EXPECT_EQ(index[1]->meta().fileId, 4u);
    // The unopened table's "zz" is not seen.
    EXPECT_EQ(Access::maxPrimaryLastKey(db_), bytesOf("m"));

    // Removal keeps the order of the rest, and the greatest last key stays.
    Access::removeTables(db_, {tableMeta(1, 2), tableMeta(0, 4, "byUser")});
    std::vector<std::string> committed;
    for (const auto& meta : Access::manifestState(db_).tables)
        committed.push_back(meta.fileName.toStdString());
    EXPECT_EQ(committed, (std::vector<std::string>{"L0-3.sst", "L0-7.sst", "L1-9.sst", "L0-5.sst", "L0-6.sst"}));
    EXPECT_FALSE(Access::openTables(db_).contains(RyString("L1-2.sst")));
    EXPECT_EQ(primaryOrder(), (std::vector<std::string>{"L0-7.sst", "L0-3.sst", "L1-9.sst"}));
    EXPECT_EQ(Access::indexReadOrder(db_).at(RyString("byUser")).size(), 1u);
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
            for (int i = 0; i < kEach; ++i)
                ids[t].push_back(Access::allocateFileId(db_));
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::uint64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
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
    Access::manifestState(db_).activeWalId = 6;
    Access::activeMemtable(db_).walId = 5;
    Access::immutableMemtables(db_).resize(2);
    Access::immutableMemtables(db_)[0].walId = 4;
    Access::deleteObsoleteWalFiles(db_);
    EXPECT_EQ(Access::manifestState(db_).replayFromWalId, 4u);
    EXPECT_EQ(tabletest::namesIn(wal), (std::set<std::string>{"WAL-0.log", "WAL-4.log", "WAL-6.log", "WAL-3 (copy).log",
                                                              "WAL-0x10.log", "WAL-02.log", "WAL-2.tmp", "XWAL-2.log"}));
}
