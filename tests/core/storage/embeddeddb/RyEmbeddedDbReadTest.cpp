/*
 * Checks that gets, prefix scans and index scans give the newest live version when versions of a
 * key are spread over a memtable and tables on two levels. The fixture builds those tables by hand
 * through the test access, with chosen levels, file ids and sequences, and then adds memtable
 * writes through the public calls. Later tests use larger tables of many blocks to compare answers
 * with and without the read context, and overwrite bytes in table files to see how far a scan gets
 * before it fails.
 */
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <string>
#include <utility>
#include <vector>

using namespace ryEmbeddedDbDetail;
using tabletest::bytesOf;
using Access = RyEmbeddedDbTestAccess;

namespace {

std::string text(const RyByteArray& bytes)
{
    return std::string(bytes.data(), bytes.size());
}

// A primary table entry holding `value` inline.
TableEntry_ live(const std::string& key, std::uint64_t sequence, const std::string& value,
                 const RyEmbeddedDbBatch::IndexKeys& indexKeys = {})
{
    // The value goes in as an encoded record that also carries its index keys, which is where a
    // later overwrite can learn which index keys to drop.
    Record_ record;
    record.value = bytesOf(value);
    record.indexKeys = indexKeys;
    TableEntry_ entry{bytesOf(key), sequence, 0, RyByteArray()};
    record.encodeValue(entry.value);
    return entry;
}

// The 1 in the third field marks a deletion, where live has 0. The entry must hide older versions
// of its key, so it is stored like any other and has an empty value.
TableEntry_ gone(const std::string& key, std::uint64_t sequence)
{
    return TableEntry_{bytesOf(key), sequence, 1, RyByteArray()};
}

TableMeta_ meta(std::int32_t level, std::uint64_t fileId, const std::vector<TableEntry_>& entries,
                const std::string& indexName = "")
{
    TableMeta_ result = tabletest::metaFor(entries, fileId, indexName);
    // The file name is built from level and id, so both must be set together with the same level.
    result.level = level;
    result.fileName = TableMeta_::tableFileName(level, fileId);
    return result;
}

class RyEmbeddedDbReadTest : public ::testing::Test {
protected:
    // Expected winners: the memtable's remove hides both p:a versions, the deletion with sequence
    // 2 hides p:b on level 1, and p:c reads "three" over "old". In the index, ann is deleted on
    // level 1 but present again with sequence 2 on level 0.
    void SetUp() override
    {
        RyEmbeddedDbOptions options;
        options.directory = RyString(folder_.path() + "/db");
        ASSERT_TRUE(db_.open(options).ok());
        // Oldest first: one level-1 table, then two level-0 tables, then the
        // memtable.
        commit(1, 1, {live("p:a", 1, "old"), live("p:b", 1, "old"), live("p:c", 1, "old"), live("p:e", 1, "old", {{RyString("byName"), {bytesOf("eve")}}}),
                      live("q:x", 1, "other")});
        commit(0, 2, {live("p:a", 2, "two"), gone("p:b", 2)});
        commit(0, 3, {live("p:c", 3, "three")});
        commit(1, 4,
               {TableEntry_{bytesOf("ann"), 1, 1, {}}, TableEntry_{bytesOf("carl"), 1, 0, {}},
                TableEntry_{bytesOf("eve"), 1, 0, {}}},
               "byName");
        commit(0, 5, {TableEntry_{bytesOf("ann"), 2, 0, {}}, TableEntry_{bytesOf("bob"), 2, 0, {}}}, "byName");
        // The tables were committed without going through put, and their highest sequence is 3.
        // The two writes below must count as newer than that, or the remove of p:a would not hide
        // its version 2.
        Access::setLastSequence(db_, 3, 3);
        ASSERT_TRUE(db_.put(bytesOf("p:d"), bytesOf("mem"), {{RyString("byName"), {bytesOf("dora")}}}).ok());
        ASSERT_TRUE(db_.remove(bytesOf("p:a")).ok());
    }

    // Callers list the entries in ascending key order and use a new file id for each table. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void commit(std::int32_t level, std::uint64_t fileId, const std::vector<TableEntry_>& entries,
                const std::string& indexName = "")
    {
        ASSERT_TRUE(Access::commitTable(db_, meta(level, fileId, entries, indexName), entries).ok());
    }

    std::string get(const std::string& key)
    {
        RyByteArray value;
        bool found = false;
        const RyEmbeddedDbStatus status = db_.get(bytesOf(key), value, found);
        if (!status.ok())
            return "error " + status.message.toStdString();
        return found ? text(value) : "<none>";
    }

    // Declared before the database, so it is destroyed after it and the folder is still there
    // while the database shuts down.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

}  // namespace

TEST_F(RyEmbeddedDbReadTest, GetFindsTheNewestVersionAcrossMemtableAndLevels)
{
    const std::pair<const char*, const char*> rows[] = {
        {"p:a", "<none>"},  // removed in the memtable
        {"p:b", "<none>"},  // deleted in a level-0 table
        {"p:c", "three"},   // the newer level-0 table
        {"p:d", "mem"},     // the memtable alone
        {"p:e", "old"},     // level 1 alone
        {"q:x", "other"},
        {"p:", "<none>"},
        {"z", "<none>"},  // past every table's last key
    };
    // Only the differences are checked, so gets counted before this point do not matter.
    const RyEmbeddedDbStatistics before = db_.statistics();
    for (const auto& [key, expected] : rows) {
        SCOPED_TRACE(key);
        EXPECT_EQ(get(key), expected);
    }
    const RyEmbeddedDbStatistics after = db_.statistics();
    EXPECT_EQ(after.getsCompleted - before.getsCompleted, 8u);
    // Found are p:c, p:d, p:e and q:x. A get that ends at a deletion counts as completed but not
    // as found.
    EXPECT_EQ(after.getsFound - before.getsFound, 4u);
}

TEST_F(RyEmbeddedDbReadTest, PrefixScanGivesEachLiveKeyOnceInOrder)
{
    std::vector<std::pair<std::string, std::string>> seen;
    auto collect = [&](const RyByteArray& key, const RyByteArray& value) {
        seen.emplace_back(text(key), text(value));
        return true;
    };
    ASSERT_TRUE(db_.scanPrefix(bytesOf("p:"), collect).ok());
    // p:a and p:b are missing because their newest versions are deletions; the older values on
    // level 1 must not show through.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"p:c", "three"}, {"p:d", "mem"}, {"p:e", "old"}}));
    seen.clear();
    ASSERT_TRUE(db_.scanPrefix(RyByteArray(), collect).ok());
    // The three keys above and q:x, since an empty prefix matches every key.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back().first, "q:x");
    // Answering false stops the scan.
    seen.clear();
    ASSERT_TRUE(db_.scanPrefix(bytesOf("p:"), [&](const RyByteArray& key, const RyByteArray& value) {
                      collect(key, value);
                      return false;
                  }).ok());
    // The callback takes the key before it answers false, so exactly one is seen.
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RyEmbeddedDbReadTest, IndexScanGivesThePresentKeys)
{
    std::vector<std::string> seen;
    auto collect = [&](const RyByteArray& key) {
        seen.push_back(text(key));
        return true;
    };
    ASSERT_TRUE(db_.scanIndex(RyString("byName"), RyByteArray(), collect).ok());
    // dora comes from the memtable's put, ann and bob from level 0, carl and eve from level 1.
    EXPECT_EQ(seen, (std::vector<std::string>{"ann", "bob", "carl", "dora", "eve"}));
    seen.clear();
    ASSERT_TRUE(db_.scanIndex(RyString("byName"), bytesOf("b"), collect).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"bob"}));
    seen.clear();
    // An index that was never written is an empty scan, not an error.
    ASSERT_TRUE(db_.scanIndex(RyString("none"), RyByteArray(), collect).ok());
    EXPECT_TRUE(seen.empty());
    // The overwrite moves the key; the remove takes it away.
    ASSERT_TRUE(db_.put(bytesOf("p:d"), bytesOf("mem2"), {{RyString("byName"), {bytesOf("dot")}}}).ok());
    // The prefix "do" matches both dora and dot, so a leftover of the old record would show up
    // here.
    ASSERT_TRUE(db_.scanIndex(RyString("byName"), bytesOf("do"), collect).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"dot"}));
    seen.clear();
    ASSERT_TRUE(db_.remove(bytesOf("p:d")).ok());
    ASSERT_TRUE(db_.scanIndex(RyString("byName"), bytesOf("do"), collect).ok());
    EXPECT_TRUE(seen.empty());
    // A key whose record lies in a table loses its old index keys too.
    ASSERT_TRUE(db_.put(bytesOf("p:e"), bytesOf("new")).ok());
    ASSERT_TRUE(db_.scanIndex(RyString("byName"), bytesOf("e"), collect).ok());
    EXPECT_TRUE(seen.empty());
}

TEST_F(RyEmbeddedDbReadTest, TheReadContextChangesNoAnswer)
{
    // Many tables of many blocks: small memtables, overwrites and removals,
    // so that older tables hold versions a newer one hides.
    RyEmbeddedDbOptions options;
    options.directory = RyString(folder_.path() + "/context");
    options.memtableBytes = 65536;
    {
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options).ok());
        // Round 0 writes every i, round 1 every odd i, round 2 every third from 2, removing
        // multiples of 5. So i = 7 ends with round 1's value, i = 8 with round 2's, and i = 5 is
        // written twice and then removed.
        for (int round = 0; round < 3; ++round)
            for (int i = round; i < 3000; i += 1 + round) {
                // Adding 10000 keeps every number at five digits, so the keys sort as text in the
                // order of i.
                const std::string key = "ctx:" + std::to_string(10000 + i);
                if (round == 2 && i % 5 == 0)
                    ASSERT_TRUE(db.remove(bytesOf(key)).ok());
                else
                    ASSERT_TRUE(db.put(bytesOf(key), bytesOf(std::to_string(round) + std::string(i % 97, 'v'))).ok());
            }
    }
    struct Row {
        std::uint64_t bytes;
        bool keeps;
    };
    // None; one small enough to keep dropping blocks; the default.
    const Row rows[] = {{0, false}, {65536, true}, {536870912, true}};
    std::string expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bytes);
        options.readContextBytes = row.bytes;
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options).ok());
        ASSERT_TRUE(db.waitForBackgroundWork(-1));
        // The step 7919 shares no factor with 4000, so any 4000 gets in a row ask for each key
        // once, in scattered order; i = 1 asks for ctx:13919, which was never written. The 10,000
        // gets go round two and a half times and so return to the same blocks.
        std::string answers;
        // 10,000 gets over 4000 keys, a quarter of them never written.
        for (int i = 0; i < 10000; ++i)
            answers += tabletest::value(db, "ctx:" + std::to_string(10000 + (i * 7919) % 4000)) + "\n";
        if (row.bytes == 0)
            expected = answers;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
        EXPECT_TRUE(answers == expected) << "answers differ from those without a read context";
        const RyEmbeddedDbStatistics statistics = db.statistics();
        EXPECT_GT(statistics.blocksSearched, 0u);
        if (!row.keeps) {
            EXPECT_EQ(statistics.readContextHits + statistics.readContextMisses, 0u);
            continue;
        }
        // A table whose key range misses the key is never searched inside.
        EXPECT_LE(statistics.readContextHits + statistics.readContextMisses, statistics.blocksSearched);
        EXPECT_GT(statistics.readContextHits, 0u);
        EXPECT_GT(statistics.readContextMisses, 0u);
        // With 65536 bytes this shows that the limit holds under load; the line after it shows
        // that something was kept at all.
        EXPECT_LE(Access::readContextBytesHeld(db), row.bytes);
        EXPECT_GT(Access::readContextBytesHeld(db), 0u);
    }
}

TEST_F(RyEmbeddedDbReadTest, AScanReadsATableABlockAtATimeAsItVisits)
{
    // One table of many blocks whose last block stops decoding after the
    // open checked it: a scan that stops early never reaches it, one that
    // goes on fails there.
    std::vector<TableEntry_> entries;
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        // Zero padding makes text order equal number order, which the expected last key relies on.
        std::snprintf(key, sizeof key, "s:%05d", i);
        entries.push_back(live(key, 10, std::string(100, 'v')));
    }
    commit(0, 20, entries);
    const std::string name = TableMeta_::tableFileName(0, 20).toStdString();
    std::uint64_t lastBlock = 0;
    {
        // The map of open tables is shared with the database's own work, so it is read under the
        // store's mutex, and only the offset is carried out of the block.
        std::lock_guard<RyMutex> lock(Access::storeMutex(db_));
        const auto& sparse = Access::openTables(db_).at(RyString(name))->sparseIndex();
        // With just a block or two, the scan that stops at 100 keys could already touch the
        // damaged one.
        ASSERT_GT(sparse.size(), 4u);
        lastBlock = sparse.back().offset;
    }
    {
        // The first entry's key length, past the block's end.
        std::fstream file(folder_.path() + "/db/tables/" + name, std::ios::in | std::ios::out | std::ios::binary);
        // Opening for both reading and writing keeps the rest of the file, which writing alone
        // would truncate. The enclosing block closes the file, so the bytes are written out before
        // the scans start.
        file.seekp(static_cast<std::streamoff>(lastBlock + kTableBlockHeaderBytes));
        file.write("\xff\xff\xff\x7f", 4);
    }
    std::vector<std::string> seen;
    ASSERT_EQ(tabletest::describe(db_.scanPrefix(bytesOf("s:"),
                                                 [&](const RyByteArray& key, const RyByteArray&) {
                                                     seen.push_back(text(key));
                                                     // The 100th key is collected and then answered with
                                                     // false, so the scan ends at s:00099 with an ok
                                                     // status.
                                                     return seen.size() < 100;
                                                 })),
              "0 ");
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(seen.back(), "s:00099");
    seen.clear();
    EXPECT_EQ(tabletest::describe(db_.scanPrefix(bytesOf("s:"),
                                                 [&](const RyByteArray& key, const RyByteArray&) {
                                                     seen.push_back(text(key));
                                                     return true;
                                                 })),
              "7 failed to decode table block");
    EXPECT_GT(seen.size(), 100u) << "the keys before the damage were visited as they were read";
}

TEST_F(RyEmbeddedDbReadTest, EncodedValuesDecodeOrFailAlikeInGetAndScan)
{
    // kind, index section (its length, then its names), value length, value.
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    struct Row {
        const char* name;
        std::string encoded;
        // Null means that both reads must fail; an empty string is a valid expected value.
        const char* expected;
    };
    // The section length counts the bytes after itself: 4 for the number of names, which is 0.
    const std::string noIndex = u32(4) + u32(0);
    // Both a byte left over and a byte missing are errors: "hello" fails with length 4 as well as
    // with 6. In the padded section the length 8 covers the zero count and "pad!", so the value is
    // found by skipping the whole section. The length 40 fails because only 10 bytes follow it.
    // The leading zero byte is built with std::string(1, '\0') because a "\0" literal would add
    // nothing.
    const Row rows[] = {
        {"plain", std::string(1, '\0') + noIndex + u32(5) + "hello", "hello"},
        {"plain, empty value", std::string(1, '\0') + noIndex + u32(0), ""},
        {"value length one short", std::string(1, '\0') + noIndex + u32(4) + "hello", nullptr},
        {"value length one long", std::string(1, '\0') + noIndex + u32(6) + "hello", nullptr},
        {"cut inside the value length", std::string(1, '\0') + noIndex + "\x05", nullptr},
        {"a longer section naming no index", std::string(1, '\0') + u32(8) + u32(0) + "pad!" + u32(2) + "hi", "hi"},
        {"a section longer than the record", std::string(1, '\0') + u32(40) + u32(0) + u32(2) + "hi", nullptr},
    };
    std::uint64_t fileId = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own key and table, so a record that fails to decode does not disturb
        // the scans of the rows after it.
        const std::string key = "r:" + std::to_string(fileId);
        commit(0, fileId++, {TableEntry_{bytesOf(key), 5, 0, bytesOf(row.encoded)}});
        std::vector<std::string> seen;
        const RyEmbeddedDbStatus scan = db_.scanPrefix(bytesOf(key), [&](const RyByteArray&, const RyByteArray& value) {
            seen.push_back(text(value));
            return true;
        });
        if (row.expected) {
            EXPECT_EQ(get(key), row.expected);
            EXPECT_TRUE(scan.ok()) << scan.message.toStdString();
            EXPECT_EQ(seen, std::vector<std::string>{row.expected});
        } else {
            // rfind with position 0 tests only whether the text starts this way, so whatever
            // follows in the message is free. The scan reports the same damage as a block failure.
            EXPECT_EQ(get(key).rfind("error failed to decode table record", 0), 0u) << get(key);
            EXPECT_EQ(tabletest::describe(scan), "7 failed to decode table block");
            EXPECT_TRUE(seen.empty());
        }
    }
}

TEST_F(RyEmbeddedDbReadTest, APrefixScanStartsWhereItsPrefixLiesInItsBlockWithOrWithoutTheReadContext)
{
    std::vector<TableEntry_> entries;
    std::vector<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "s:%05d", i);
        keys.push_back(key);
        entries.push_back(live(key, 10, std::string(100, 'v')));
    }
    for (const std::uint64_t contextBytes : {std::uint64_t{0}, std::uint64_t{536870912}}) {
        SCOPED_TRACE(contextBytes);
        const std::string root = folder_.path() + "/seek" + std::to_string(contextBytes);
        RyEmbeddedDbOptions options;
        options.directory = RyString(root);
        options.readContextBytes = contextBytes;
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options).ok());
        ASSERT_TRUE(Access::commitTable(db, meta(0, 30, entries), entries).ok());
        std::string secondBlockFirst;
        {
            std::lock_guard<RyMutex> lock(Access::storeMutex(db));
            const auto& sparse = Access::openTables(db).at(TableMeta_::tableFileName(0, 30))->sparseIndex();
            // A second block must exist for its first key to be read, and a third keeps it from
            // being the last.
            ASSERT_GT(sparse.size(), 2u);
            // Cutting this key to six characters below drops its last digit. A first key of
            // s:00037, for example, would give the prefix s:0003, whose matches s:00030 to s:00039
            // lie on both sides of the block boundary.
            secondBlockFirst = text(sparse[1].firstKey);
        }
        // The first keys, the middle of a block, across the first block's
        // end, the last key, past it, before the first, every key.
        const std::vector<std::string> prefixes = {"s:0000", "s:0123", secondBlockFirst.substr(0, 6),
                                                   "s:01999", "s:2", "r", "s:00", ""};
        for (const std::string& prefix : prefixes) {
            SCOPED_TRACE(prefix);
            // Worked out by comparing every key, without the table: "s:0123" gives ten keys,
            // "s:00" a thousand, "s:2" and "r" none, and the empty prefix all 2000.
            std::vector<std::string> expected;
            for (const std::string& key : keys)
                if (key.compare(0, prefix.size(), prefix) == 0)
                    expected.push_back(key);
            // Twice: the second finds the blocks' offsets kept.
            for (int pass = 0; pass < 2; ++pass) {
                std::vector<std::string> seen;
                ASSERT_TRUE(db.scanPrefix(bytesOf(prefix), [&](const RyByteArray& key, const RyByteArray& value) {
                                  seen.push_back(text(key));
                                  // A wrong value stops the scan, so the keys after it are missing
                                  // from the comparison below.
                                  return text(value) == std::string(100, 'v');
                              })
                                .ok());
                EXPECT_EQ(seen, expected) << "pass " << pass;
            }
        }
        // Without a context no offsets are kept, so the damage check below would have nothing to
        // test.
        if (contextBytes == 0)
            continue;
        // An entry damaged after its block's offsets were kept: the scan
        // reads up to it and fails there, never past the block's end.
        const std::string name = root + "/tables/" + TableMeta_::tableFileName(0, 30).toStdString();
        const std::string bytes = tabletest::readAll(name);
        // The key's bytes stand unchanged in the file, directly after their four-byte length, so
        // the length to damage starts at - 4. The database stays open meanwhile, and with it the
        // offsets that the scans above left in the context.
        const std::size_t at = bytes.find("s:00124");
        ASSERT_NE(at, std::string::npos);
        {
            std::fstream file(name, std::ios::in | std::ios::out | std::ios::binary);
            file.seekp(static_cast<std::streamoff>(at - 4));
            file.write("\xff\xff\xff\x7f", 4);
        }
        std::vector<std::string> seen;
        EXPECT_EQ(tabletest::describe(db.scanPrefix(bytesOf("s:0012"),
                                                    [&](const RyByteArray& key, const RyByteArray&) {
                                                        seen.push_back(text(key));
                                                        return true;
                                                    })),
                  "7 failed to decode table block");
        // The merge reads one entry ahead of the key it visits.
        const std::vector<std::string> before = {"s:00120", "s:00121", "s:00122", "s:00123"};
        // Three keys if the failure at s:00124 comes before s:00123 is handed out, four if after.
        EXPECT_GE(seen.size(), 3u);
        // The size is checked first because std::equal reads as many elements from the second list
        // as the first one has.
        EXPECT_TRUE(seen.size() <= before.size() && std::equal(seen.begin(), seen.end(), before.begin()))
            << seen.size() << " keys, the last " << (seen.empty() ? "" : seen.back());
    }
}
