#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using tabletest::describe;
using tabletest::putInto;
using tabletest::removeFrom;
using tabletest::tableShapes;
using tabletest::value;
using Access = RyEmbeddedDbTestAccess;

namespace {

const RyString kIdleIndex("byName");
constexpr std::uint64_t kIdleMemtableBytes = 256 * 1024;

std::string idleKey(int n)
{
    std::string key = std::to_string(n);
    return "k" + std::string(4 - key.size(), '0') + key;
}

// Long enough that a thousand records pass the 1 MiB an idle merge needs.
std::string idleValue(int n, int pass)
{
    return std::string(1000, static_cast<char>('a' + pass)) + std::to_string(n);
}

RyEmbeddedDbOptions idleOptions(const std::string& root)
{
    RyEmbeddedDbOptions options;
    options.directory = RyString(root);
    options.memtableBytes = kIdleMemtableBytes;
    return options;
}

std::uint64_t idleFolderBytes(const std::string& folder)
{
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        bytes += entry.file_size();
    return bytes;
}

// One flushed table: keys [from, to) put in `pass`, the keys of `removed`
// deleted, each key marked present in the index.
struct IdleTableSpec {
    int from = 0;
    int to = 0;
    int pass = 0;
    std::vector<int> removed;
};

}  // namespace

// The set is merged whole once the store is idle, unless the merge would
// buy nothing (disjoint ranges), the store's tables hold under 1 MiB, the
// smaller tables hold under a sixteenth of the largest, or writes are held.
TEST(RyEmbeddedDbIdleMergeTest, AnIdleStoreMergesEachSetWhoseTablesOverlapAndAreWorthIt)
{
    struct Case {
        const char* name;
        std::vector<IdleTableSpec> tables;
        bool writeHeld;
        std::vector<std::string> shapes;
        std::uint64_t merges;
    };
    const std::vector<Case> cases = {
        {"overlapping, 1.2 MB", {{0, 600, 0, {}}, {0, 600, 1, {7, 599}}}, false, {"L1-1", "L1-2byName"}, 2},
        {"disjoint ranges", {{0, 600, 0, {}}, {600, 1200, 1, {}}}, false,
         {"L0-1", "L0-2byName", "L0-1", "L0-2byName"}, 0},
        {"below 1 MiB", {{0, 300, 0, {}}, {0, 300, 1, {}}}, false, {"L0-1", "L0-2byName", "L0-1", "L0-2byName"}, 0},
        {"a tail under a sixteenth", {{0, 1100, 0, {}}, {10, 70, 1, {}}}, false,
         {"L0-1", "L0-2byName", "L0-1", "L0-2byName"}, 0},
        {"a write held in the memtable", {{0, 600, 0, {}}, {0, 600, 1, {}}}, true,
         {"L0-1", "L0-2byName", "L0-1", "L0-2byName"}, 0},
        // The third joins the merged table: it holds over a sixteenth.
        {"a flush after the merge", {{0, 800, 0, {}}, {400, 1200, 1, {}}, {500, 580, 2, {500}}}, false,
         {"L1-1", "L1-2byName"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string root = folder.path() + "/db";
        RyEmbeddedDb db;
        ASSERT_EQ(describe(db.open(idleOptions(root))), "0 ");
        if (c.writeHeld)
            ASSERT_EQ(describe(db.put(bytesOf("held"), bytesOf("h"))), "0 ");
        std::map<std::string, std::string> expected;
        std::uint64_t sequence = 0;
        for (const IdleTableSpec& spec : c.tables) {
            Memtable_ memtable;
            for (int n = spec.from; n < spec.to; ++n) {
                const bool removed = std::find(spec.removed.begin(), spec.removed.end(), n) != spec.removed.end();
                ++sequence;
                if (removed) {
                    removeFrom(memtable, idleKey(n), sequence);
                    expected[idleKey(n)] = "<none>";
                } else {
                    putInto(memtable, idleKey(n), idleValue(n, spec.pass), sequence);
                    expected[idleKey(n)] = idleValue(n, spec.pass);
                }
                memtable.indexes[kIdleIndex][bytesOf("name" + idleKey(n))] = IndexMark_{removed, sequence};
            }
            memtable.indexKeysStale.erase(kIdleIndex);
            ASSERT_EQ(describe(Access::flushMemtable(db, memtable, 0)), "0 ");
            ASSERT_TRUE(db.waitForBackgroundWork(-1));
        }
        EXPECT_EQ(tableShapes(db), c.shapes);
        const bool merged = c.merges != 0;
        EXPECT_EQ(db.statistics().levelOneMergesCompleted, c.merges) << "the primary set and the index";
        EXPECT_EQ(db.statistics().compactionsCompleted, 0u);
        if (merged) {
            std::lock_guard<RyMutex> lock(Access::storeMutex(db));
            for (const TableMeta_& meta : Access::manifestState(db).tables) {
                std::vector<TableEntry_> entries;
                ASSERT_TRUE(Access::openTables(db).at(meta.fileName)->readAllEntries(entries));
                for (const TableEntry_& entry : entries)
                    EXPECT_NE(entry.type, 1u) << "a deletion survived the merge of every table of its set";
            }
        }
        for (const auto& [key, text] : expected)
            EXPECT_EQ(value(db, key), text) << key;
        if (c.writeHeld)
            EXPECT_EQ(value(db, "held"), "h");
        db.close();
        ASSERT_EQ(describe(db.open(idleOptions(root))), "0 ");
        if (!c.writeHeld)
            EXPECT_EQ(tableShapes(db), c.shapes) << "the reopened store lists the merged set";
        for (const auto& [key, text] : expected)
            EXPECT_EQ(value(db, key), text) << key << " after a reopen";
    }
}

// Writes through the API, two passes over the keys with removals between
// many flushes and a level-0 merge: the full wait leaves one primary table,
// its bytes within a tenth above the live data, that every get consults.
TEST(RyEmbeddedDbIdleMergeTest, OverwritesThenAFullWaitLeaveOneTableNearTheLiveBytes)
{
    TempFolder folder;
    const std::string root = folder.path() + "/db";
    RyEmbeddedDb db;
    ASSERT_EQ(describe(db.open(idleOptions(root))), "0 ");
    constexpr int kKeys = 1200;
    for (int pass = 0; pass < 2; ++pass) {
        // A stride through the keys: every flush's range spans them all.
        for (int i = 0; i < kKeys; ++i) {
            const int n = (i * 7) % kKeys;
            ASSERT_EQ(describe(db.put(bytesOf(idleKey(n)), bytesOf(idleValue(n, pass)))), "0 ");
        }
    }
    for (int n = 0; n < kKeys; n += 10)
        ASSERT_EQ(describe(db.remove(bytesOf(idleKey(n)))), "0 ");
    ASSERT_EQ(describe(db.flush()), "0 ");
    ASSERT_TRUE(db.waitForBackgroundWork(-1));
    EXPECT_GE(db.statistics().flushesCompleted, 4u);
    EXPECT_EQ(tableShapes(db), (std::vector<std::string>{"L1-1"}));
    std::uint64_t live = 0;
    const std::uint64_t searchedBefore = db.statistics().blocksSearched;
    for (int n = 0; n < kKeys; ++n) {
        if (n % 10 == 0)
            continue;
        ASSERT_EQ(value(db, idleKey(n)), idleValue(n, 1)) << n;
        live += idleKey(n).size() + idleValue(n, 1).size();
    }
    EXPECT_EQ(db.statistics().blocksSearched - searchedBefore, static_cast<std::uint64_t>(kKeys - kKeys / 10))
        << "one table consulted per get";
    for (int n = 0; n < kKeys; n += 10)
        EXPECT_EQ(value(db, idleKey(n)), "<none>") << n;
    const std::uint64_t tableBytes = idleFolderBytes(root + "/tables");
    EXPECT_LE(tableBytes * 10, live * 11) << tableBytes << " table bytes for " << live << " live bytes";
}
