/*
 * Tests the table writer by writing sorted entries through a Store and checking the resulting
 * bytes, the split into blocks, the refusals and what is left after a failed file call. Layout
 * checks work on the raw file, where blocksOf follows the footer to the sparse index, and the
 * block test also reads the entries back through TableHandle_. The refusal and failure tests list
 * the table and temporary directories to see that both stay empty. The failure test swaps in a
 * faulty file system through a global setter, so the fixture resets that setter after each test.
 */
#include "TableTestSupport.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace ryEmbeddedDbDetail;
using namespace tabletest;
using ry::plat::fake::FaultyDurableFileSystem;

namespace {

class RyEmbeddedDbTableWriterTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends a test early, and before store_ is destroyed, so no later test
    // inherits a replaced file system.
    void TearDown() override { TEST_setFileSystem(nullptr); }
    Store store_;
};

// The offsets of the blocks named in the sparse index, read from the file.
std::vector<std::pair<std::uint64_t, std::uint32_t>> blocksOf(const std::string& bytes)
{
    // The footer is the last 44 bytes, and the 64-bit value 8 bytes into it is the offset of the
    // sparse index. A file shorter than 44 bytes would make this subtraction wrap.
    const std::size_t footer = bytes.size() - 44;
    std::size_t at = u64At(bytes, footer + 8);
    const std::uint32_t count = u32At(bytes, at);
    at += 4;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> blocks;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each index entry is a 4-byte key length, the key, an 8-byte block offset and a 4-byte
        // block size. With a 6-byte key this step moves 10 bytes, to the offset.
        at += 4 + u32At(bytes, at);
        blocks.emplace_back(u64At(bytes, at), u32At(bytes, at + 8));
        at += 12;
    }
    return blocks;
}

}  // namespace

TEST_F(RyEmbeddedDbTableWriterTest, OneEntryTableHasTheFormulaSizeAndLayout)
{
    struct Row {
        const char* name;
        std::string indexName;
        std::uint64_t dataStart;
    };
    const Row rows[] = {{"primary", "", 48}, {"index", "idx12", 53}};
    std::uint64_t id = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<TableEntry_> entries{entry("user/7", 41, row.indexName.empty() ? 0 : 0, "value")};
        const TableMeta_ meta = metaFor(entries, id++, row.indexName);
        const RyEmbeddedDbStatus status = store_.write(meta, entries);
        ASSERT_TRUE(status.ok()) << status.message;
        const std::string bytes = readAll(store_.tablePath(meta.fileName.toStdString()));
        const std::uint64_t L = row.indexName.size();
        const std::uint64_t K = 6;
        const std::uint64_t entryLength = entries[0].encodedSize();
        // The terms follow file order: header, index name, block prefix, entry, index count, one
        // index entry, the 8 + 32 bytes before the footer, and the footer. The entry takes 20 + 6
        // + 5 = 31 bytes, so the primary table has 197 bytes and the one with the 5-byte index
        // name 202.
        EXPECT_EQ(bytes.size(), 48 + L + 8 + entryLength + 4 + (4 + K + 8 + 4) + 8 + 32 + 44);
        EXPECT_EQ(bytes.substr(0, 8), "RYDBSST1");
        EXPECT_EQ(u32At(bytes, 8), 1u);
        EXPECT_EQ(u32At(bytes, 12), static_cast<std::uint32_t>(meta.kind));
        // With a single entry, the fields at 16 and 24 both hold its 41.
        EXPECT_EQ(u64At(bytes, 16), 41u);
        EXPECT_EQ(u64At(bytes, 24), 41u);
        EXPECT_EQ(u64At(bytes, 32), 1u);
        EXPECT_EQ(u32At(bytes, 40), L);
        EXPECT_EQ(u32At(bytes, 44), 65536u);
        EXPECT_EQ(bytes.substr(48, L), row.indexName);
        EXPECT_EQ(u32At(bytes, row.dataStart), entryLength);
        // The key starts after the 8-byte block prefix and 4 bytes of the entry itself, at 60 in
        // the primary table and 65 in the index table.
        EXPECT_EQ(bytes.substr(row.dataStart + 8 + 4, K), "user/7");
        EXPECT_EQ(bytes.substr(bytes.size() - 44, 8), "RYDBFTR1");
        EXPECT_EQ(blocksOf(bytes), (std::vector<std::pair<std::uint64_t, std::uint32_t>>{
                                       {row.dataStart, static_cast<std::uint32_t>(8 + entryLength)}}));
    }
    EXPECT_TRUE(namesIn(store_.temp()).empty());
}

TEST_F(RyEmbeddedDbTableWriterTest, BlocksFillToExactlyTheTargetSize)
{
    // Entries of 20 + 1 + V bytes: key "a" or "b", value V bytes long.
    auto sized = [](const std::string& key, std::uint64_t encoded) {
        // `encoded` must be at least 20 plus the key length, or the unsigned subtraction wraps.
        // For "a" and 30000 the value is 29979 bytes long.
        return entry(key, 1, 0, std::string(encoded - 20 - key.size(), 'v'));
    };
    struct Row {
        const char* name;
        std::vector<TableEntry_> entries;
        std::vector<std::uint32_t> blockSizes;
    };
    // The 8-byte block prefix does not count towards the 65536 target: 30000 + 35536 fills it
    // exactly and stays one block of 65544 bytes, while 35537 would exceed it and opens a second
    // block. An entry above the target closes the block before it and shares its own with no other
    // entry.
    const Row rows[] = {
        {"65536 bytes fit one block", {sized("a", 30000), sized("b", 35536)}, {8 + 65536}},
        {"one byte more starts a second", {sized("a", 30000), sized("b", 35537)}, {8 + 30000, 8 + 35537}},
        {"a large entry stands alone",
         {sized("a", 100), sized("b", 70000), sized("c", 100)},
         {8 + 100, 8 + 70000, 8 + 100}},
        {"an entry longer than the write buffer",
         {sized("a", 100), sized("b", (2u << 20) + 5), sized("c", 100)},
         {8 + 100, 8 + (2u << 20) + 5, 8 + 100}},
    };
    std::uint64_t id = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TableMeta_ meta = metaFor(row.entries, id++);
        ASSERT_TRUE(store_.write(meta, row.entries).ok());
        std::vector<std::uint32_t> sizes;
        for (const auto& [offset, size] : blocksOf(readAll(store_.tablePath(meta.fileName.toStdString()))))
            sizes.push_back(size);
        EXPECT_EQ(sizes, row.blockSizes);

        TableHandle_ handle;
        RyEmbeddedDbStatus status;
        ASSERT_TRUE(handle.open(RyString(store_.root()), meta, RyEmbeddedDbOptions(), nullptr, status))
            << status.message;
        std::vector<TableEntry_> back;
        ASSERT_TRUE(handle.readAllEntries(back));
        ASSERT_EQ(back.size(), row.entries.size());
        for (std::size_t i = 0; i < back.size(); ++i)
            EXPECT_TRUE(back[i].key == row.entries[i].key && back[i].value == row.entries[i].value);
    }
}

TEST_F(RyEmbeddedDbTableWriterTest, RefusalsTouchNoFile)
{
    struct Row {
        const char* name;
        std::vector<TableEntry_> entries;
        std::string message;
    };
    // Order is judged by key alone, so a repeated key is refused although its other fields differ.
    // A key must also come before its own extensions: "a" after "ab" is descending.
    const Row rows[] = {
        {"empty", {}, "cannot write empty table"},
        {"descending", {entry("b", 1, 0, ""), entry("a", 2, 0, "")}, "table entries not in ascending key order"},
        {"repeated key", {entry("a", 1, 0, ""), entry("a", 2, 1, "")}, "table entries not in ascending key order"},
        {"prefix after its extension", {entry("ab", 1, 0, ""), entry("a", 2, 0, "")},
         "table entries not in ascending key order"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RyEmbeddedDbStatus status = store_.write(row.entries);
        EXPECT_EQ(status.code, 4);
        EXPECT_EQ(status.message, row.message);
        EXPECT_TRUE(namesIn(store_.tables()).empty());
        EXPECT_TRUE(namesIn(store_.temp()).empty());
    }
    // No test allocates a 4 GiB entry: the bound itself is checked.
    EXPECT_TRUE(entryFitsInTable(0xFFFFFFFFull - 65536 - 8));
    // The limit keeps an entry plus 65536 and the 8-byte prefix within 32 bits: 4294901751 is
    // accepted and 4294901752 is not.
    EXPECT_FALSE(entryFitsInTable(0xFFFFFFFFull - 65536 - 8 + 1));
    EXPECT_EQ(TableMeta_::tableFileName(1, 42), "L1-42.sst");
}

TEST_F(RyEmbeddedDbTableWriterTest, WriteFailuresLeaveNoTemporaryAndNoFinalFile)
{
    using Op = FaultyDurableFileSystem::Op;
    // `err` is the errno the fake reports, while `message` holds the Windows error number it is
    // translated to, such as ENOSPC to 112 and EXDEV to 17.
    struct Row {
        const char* name;
        Op op;
        int nth;
        int err;
        std::string message;
    };
    // Two blocks, gathered into one write: writes are header 1, both blocks
    // 2, sparse index 3, bloom 4, footer 5.
    const Row rows[] = {
        {"open", Op::Open, 1, EACCES, "CreateFileW failed: 5"},
        {"header", Op::WriteAt, 1, ENOSPC, "WriteFile failed: 112"},
        {"blocks", Op::WriteAt, 2, ENOSPC, "WriteFile failed: 112"},
        {"sparse index", Op::WriteAt, 3, EIO, "WriteFile failed: 5"},
        {"bloom", Op::WriteAt, 4, EIO, "WriteFile failed: 5"},
        {"footer", Op::WriteAt, 5, EIO, "WriteFile failed: 5"},
        {"cut", Op::Truncate, 1, EIO, "truncate failed: 5"},
        {"data flush", Op::SyncData, 1, EIO, "FlushFileBuffers failed: 5"},
        {"rename", Op::Rename, 1, EXDEV, "MoveFileExW failed: 17"},
    };
    // Each entry encodes to 40021 bytes. Together they make 80042, more than 65536, which gives
    // the two blocks the call numbers above rely on.
    const std::vector<TableEntry_> entries{entry("a", 1, 0, std::string(40000, 'x')),
                                           entry("b", 2, 0, std::string(40000, 'y'))};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fake for each row starts the call counts afresh, so `nth` refers to this write
        // alone.
        FaultyDurableFileSystem faulty;
        faulty.failCall(row.op, ".sst", row.nth, row.err);
        TEST_setFileSystem(&faulty);
        const RyEmbeddedDbStatus status = store_.write(entries);
        // Reset before `faulty` goes out of scope, since the global setter would otherwise keep a
        // pointer to a destroyed object.
        TEST_setFileSystem(nullptr);
        EXPECT_EQ(status.code, 6);
        EXPECT_EQ(status.message, row.message);
        EXPECT_TRUE(namesIn(store_.tables()).empty());
        EXPECT_TRUE(namesIn(store_.temp()).empty());
    }
    // The same entries now succeed in the same store, which shows that the earlier failures left
    // nothing that blocks a retry.
    ASSERT_TRUE(store_.write(entries).ok());
    EXPECT_EQ(namesIn(store_.tables()), std::set<std::string>{"L0-1.sst"});
    EXPECT_TRUE(namesIn(store_.temp()).empty());
}
