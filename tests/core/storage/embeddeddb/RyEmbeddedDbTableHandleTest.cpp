/*
 * Checks how TableHandle_ opens a table file and what it refuses. The fixture writes one real
 * three-block table through the store, reads its bytes back, and opens altered copies from memory
 * through a replaced file system. The tests cut the table at each length, flip each byte, and
 * plant chosen values in the header, blocks, sparse index, bloom section and footer, then compare
 * the status code and text. threeBlockTable has to run before openBytes, because it fills the
 * meta_ that the open uses.
 */
#include "TableTestSupport.h"

#include "core/platform/crypto/Crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <limits>
#include <memory>
#include <string>

using namespace ryEmbeddedDbDetail;
using namespace tabletest;

namespace {

// Serves "mapped" tables straight from memory, so a sweep over thousands of
// damaged copies costs a parse each and no file work. Each table gets an
// allocation of exactly its size, so the sanitizer sees any read past it.
class MemoryTables : public ry::plat::ForwardingDurableFileSystem {
public:
    // Replaces the served table with a copy of the data and frees the previous one, so a handle
    // opened on the earlier bytes must not be read afterwards.
    void set(const char* data, std::size_t size)
    {
        bytes_.reset(size ? new char[size] : nullptr);
        size_ = size;
        if (size)
            std::memcpy(bytes_.get(), data, size);
    }
    // Ignores the path and reports success. With no bytes the mapping stays at its defaults, which
    // the open then reports as a failed size query rather than as corruption.
    int mapFile(std::string_view, ry::plat::DurableMapping& out, ry::plat::DurableMapStep*) noexcept override
    {
        out = ry::plat::DurableMapping{};
        if (size_ > 0) {
            out.address = bytes_.get();
            out.size = size_;
        }
        return 0;
    }
    // Nothing to release: the buffer belongs to bytes_ and lives until the next set or the end of
    // the fixture.
    void unmapFile(const ry::plat::DurableMapping&) noexcept override {}

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// Overwrites four bytes in place, lowest first, so 0x7FFFFFFF becomes FF FF FF 7F. The string must
// already reach at + 4.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putU64(std::string& bytes, std::size_t at, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string u32Bytes(std::uint32_t value)
{
    std::string out(4, '\0');
    putU32(out, 0, value);
    return out;
}

std::string u64Bytes(std::uint64_t value)
{
    std::string out(8, '\0');
    putU64(out, 0, value);
    return out;
}

// Positions counted from the start of the file. The sparse index begins at indexOffset, the bloom
// section at bloomOffset, and the footer takes the last 44 bytes.
struct Layout {
    std::size_t footer;
    std::uint64_t indexOffset;
    std::uint64_t bloomOffset;
};

Layout layoutOf(const std::string& bytes)
{
    // Needs at least 44 bytes, or the subtraction wraps. The offsets are read without any check,
    // so the tests take them from the undamaged table and reuse them for its altered copies.
    const std::size_t footer = bytes.size() - 44;
    return Layout{footer, u64At(bytes, footer + 8), u64At(bytes, footer + 16)};
}

class RyEmbeddedDbTableHandleTest : public ::testing::Test {
protected:
    // memory_ goes away with the fixture, so an override still pointing at it must not outlive the
    // test, even one that stops early.
    void TearDown() override { TEST_setFileSystem(nullptr); }

    // A three-block table: a small entry, one that fills a block alone, a
    // small one.
    std::string threeBlockTable()
    {
        // The sequences 3, 9 and 5 are not in key order, so the expected range 3 to 9 cannot come
        // from just the first and last entries.
        const std::vector<TableEntry_> entries{entry("alpha", 3, 0, "first value"),
                                               entry("beta", 9, 2, std::string(65500, 'b')),
                                               entry("gamma", 5, 1, "")};
        meta_ = metaFor(entries);
        EXPECT_TRUE(store_.write(meta_, entries).ok());
        return readAll(store_.tablePath(meta_.fileName.toStdString()));
    }

    // Opens the first `length` bytes of `bytes` as the table through memory.
    RyEmbeddedDbStatus openBytes(const std::string& bytes, TableHandle_& handle,
                                 std::size_t length = std::string::npos)
    {
        // The default length is larger than any table, so the minimum then selects all the bytes.
        memory_.set(bytes.data(), std::min(length, bytes.size()));
        // The override is in place just for the open. Tables written or opened by other calls go
        // through the normal file system.
        TEST_setFileSystem(&memory_);
        RyEmbeddedDbStatus status;
        const bool ok = handle.open(RyString(store_.root()), meta_, RyEmbeddedDbOptions(), nullptr, status);
        TEST_setFileSystem(nullptr);
        // The returned flag and the status have to tell the same story, whatever the bytes are.
        EXPECT_EQ(ok, status.ok());
        return status;
    }

    // For callers that need just the status; the handle is gone on return.
    RyEmbeddedDbStatus openBytes(const std::string& bytes, std::size_t length = std::string::npos)
    {
        TableHandle_ handle;
        return openBytes(bytes, handle, length);
    }

    Store store_;
    TableMeta_ meta_;
    MemoryTables memory_;
};

}  // namespace

TEST_F(RyEmbeddedDbTableHandleTest, OpensAWrittenTableAndReadsItBack)
{
    const std::string bytes = threeBlockTable();
    TableHandle_ handle;
    RyEmbeddedDbStatus status;
    auto context = std::make_shared<ReadContext_>();
    ASSERT_TRUE(handle.open(RyString(store_.root()), meta_, RyEmbeddedDbOptions(), context, status)) << status.message;
    EXPECT_EQ(handle.kind(), 1u);
    EXPECT_EQ(handle.minSequence(), 3u);
    EXPECT_EQ(handle.maxSequence(), 9u);
    EXPECT_EQ(handle.recordCount(), 3u);
    EXPECT_TRUE(handle.indexName().isEmpty());
    EXPECT_TRUE(handle.firstKey() == bytesOf("alpha"));
    EXPECT_TRUE(handle.lastKey() == bytesOf("gamma"));
    EXPECT_EQ(handle.sparseIndex().size(), 3u);
    EXPECT_EQ(handle.bloom().bits.size(), 32u);
    EXPECT_EQ(handle.readContext(), context);
    EXPECT_EQ(handle.mappedFile().size(), bytes.size());
    std::vector<TableEntry_> entries;
    ASSERT_TRUE(handle.readAllEntries(entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].type, 2u);
    EXPECT_EQ(entries[1].sequence, 9u);
    EXPECT_EQ(entries[1].value.size(), 65500u);
    EXPECT_TRUE(entries[2].value.isEmpty());

    // No read context without capacity; reset keeps only the bloom filter.
    RyEmbeddedDbOptions noContext;
    noContext.readContextBytes = 0;
    // Opens the same handle a second time without a reset in between. The context is still passed
    // in, so its absence afterwards comes from the zero capacity.
    ASSERT_TRUE(handle.open(RyString(store_.root()), meta_, noContext, context, status));
    EXPECT_EQ(handle.readContext(), nullptr);
    handle.reset();
    EXPECT_FALSE(handle.mappedFile().isMapped());
    EXPECT_TRUE(handle.sparseIndex().empty());
    EXPECT_TRUE(handle.firstKey().isEmpty() && handle.lastKey().isEmpty());
    EXPECT_EQ(handle.recordCount(), 0u);
    EXPECT_EQ(handle.bloom().bits.size(), 32u);

    // A missing table is an I/O failure, not corruption.
    TableMeta_ missing = meta_;
    missing.fileName = "L0-99.sst";
    EXPECT_FALSE(handle.open(RyString(store_.root()), missing, RyEmbeddedDbOptions(), nullptr, status));
    EXPECT_EQ(status.code, 6);
    EXPECT_EQ(status.message, "CreateFileW mmap failed: 2");
}

TEST_F(RyEmbeddedDbTableHandleTest, EveryCutIsRefused)
{
    const std::string bytes = threeBlockTable();
    // Stops one byte before the full size, since the uncut table is valid.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const RyEmbeddedDbStatus status = openBytes(bytes, length);
        if (length == 0) {
            // An empty file is never mapped.
            EXPECT_EQ(status.code, 6);
            EXPECT_TRUE(status.message.view().starts_with("GetFileSizeEx failed: ")) << status.message;
            continue;
        }
        ASSERT_EQ(status.code, 7) << "cut to " << length;
        const std::string& text = status.message.toStdString();
        // Below 44 bytes not even a footer fits. From there on, the last 44 bytes of the cut are
        // some other part of the table, so the footer or the header fails its check.
        if (length < 44)
            EXPECT_EQ(text, "table too small");
        else
            EXPECT_TRUE(text == "invalid table footer" || text == "invalid table header") << length << ": " << text;
    }
}

TEST_F(RyEmbeddedDbTableHandleTest, EveryFlippedByteIsRefusedUnlessNoCheckCoversIt)
{
    const std::string bytes = threeBlockTable();
    const Layout layout = layoutOf(bytes);
    // Bytes no check covers: the header's minimum sequence and block-size
    // field, and the bloom bits.
    auto unchecked = [&](std::size_t at) {
        // In this table these are 8 + 4 + 32 = 44 bytes. The probe count and byte count in the
        // first 8 bytes of the bloom section are checked, so the free range starts after them.
        return (at >= 16 && at < 24) || (at >= 44 && at < 48) ||
               (at >= layout.bloomOffset + 8 && at < layout.footer);
    };
    // Which check fires first depends on where the byte lies, so any of these texts will do. A
    // text outside the set fails the test.
    const std::set<std::string> texts{"invalid table magic",   "invalid table header", "invalid table footer",
                                      "table footer mismatch", "invalid sparse index", "invalid sparse entry",
                                      "invalid bloom section", "invalid table block header",
                                      "table block checksum mismatch", "failed to decode last table block"};
    std::string damaged = bytes;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Flipping all eight bits guarantees a changed byte. It is put back right after the open,
        // before any check can skip ahead, so each round has exactly one damaged byte without
        // copying the table of more than 65,000 bytes again.
        damaged[at] = static_cast<char>(bytes[at] ^ 0xFF);
        const RyEmbeddedDbStatus status = openBytes(damaged);
        damaged[at] = bytes[at];
        if (unchecked(at)) {
            EXPECT_TRUE(status.ok()) << "byte " << at << ": " << status.message;
            continue;
        }
        ASSERT_EQ(status.code, 7) << "byte " << at << " flipped was accepted";
        EXPECT_EQ(texts.count(status.message.toStdString()), 1u) << at << ": " << status.message;
    }
}

TEST_F(RyEmbeddedDbTableHandleTest, CraftedTablesAreRefusedWithTheirStep)
{
    const std::string good = threeBlockTable();
    const Layout layout = layoutOf(good);
    // An entry is a 4-byte key length, the key, an 8-byte block offset and a 4-byte block size.
    // With the key "alpha" the offset field is at sparseKeys + 9 and the size field at sparseKeys
    // + 17.
    const std::size_t sparseKeys = layout.indexOffset + 4;  // first sparse entry
    struct Row {
        const char* name;
        std::function<void(std::string&)> damage;
        std::string text;
    };
    // huge - 3 is 2^64 - 4. Adding the 4 bytes of a count to it wraps to 0, so a bounds check that
    // adds before comparing would let it through.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The numbers sit just past a limit. Data starts at 48, so 49 leaves a gap and 20 lies in the
    // header; a block needs 8 bytes for its length and checksum, so 7 is too small; 33 bloom bytes
    // run one past the 32 in front of the footer; and a bloom offset 3 bytes after the index start
    // cuts into the 4-byte count. A payload length that disagrees with the block size is reported
    // as a sparse entry error, not as a checksum mismatch.
    const Row rows[] = {
        {"index offset near 2^64", [&](std::string& b) { putU64(b, layout.footer + 8, huge - 3); },
         "invalid sparse index"},
        {"bloom offset near 2^64", [&](std::string& b) { putU64(b, layout.footer + 16, huge - 3); },
         "invalid bloom section"},
        {"index above the bloom",
         [&](std::string& b) { putU64(b, layout.footer + 8, layout.bloomOffset + 1); }, "invalid sparse index"},
        {"index inside the header", [&](std::string& b) { putU64(b, layout.footer + 8, 20); },
         "invalid sparse index"},
        {"bloom right after the count",
         [&](std::string& b) { putU64(b, layout.footer + 16, layout.indexOffset + 3); }, "invalid sparse index"},
        {"sparse count past the entries", [&](std::string& b) { putU32(b, layout.indexOffset, 0xFFFFFFFFu); },
         "invalid sparse entry"},
        {"first block offset moved",
         [&](std::string& b) { putU64(b, sparseKeys + 4 + 5, 49); }, "invalid sparse entry"},
        {"block size below 8", [&](std::string& b) { putU32(b, sparseKeys + 4 + 5 + 8, 7); },
         "invalid sparse entry"},
        {"blocks overlapping",
         [&](std::string& b) { putU32(b, sparseKeys + 4 + 5 + 8, u32At(b, sparseKeys + 4 + 5 + 8) + 1); },
         "invalid sparse entry"},
        {"zero bloom bytes", [&](std::string& b) { putU32(b, layout.bloomOffset + 4, 0); },
         "invalid bloom section"},
        {"bloom bytes past the footer", [&](std::string& b) { putU32(b, layout.bloomOffset + 4, 33); },
         "invalid bloom section"},
        {"probe count 2^32 - 1", [&](std::string& b) { putU32(b, layout.bloomOffset, 0xFFFFFFFFu); },
         "invalid bloom section"},
        {"probe count 0", [&](std::string& b) { putU32(b, layout.bloomOffset, 0); }, "invalid bloom section"},
        {"version 2", [&](std::string& b) { putU32(b, 8, 2); }, "invalid table header"},
        {"name longer than the file", [&](std::string& b) { putU32(b, 40, 0x7FFFFFFFu); }, "invalid table header"},
        {"footer kind differs", [&](std::string& b) { putU32(b, layout.footer + 40, 2); }, "table footer mismatch"},
        {"payload longer than its block",
         [&](std::string& b) { putU32(b, 48, u32At(b, 48) + 1); }, "invalid sparse entry"},
        {"flipped payload byte", [&](std::string& b) { b[48 + 8 + 10] ^= 0x01; }, "table block checksum mismatch"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new copy per row, so damage does not add up and the text belongs to this row's change.
        std::string bytes = good;
        row.damage(bytes);
        const RyEmbeddedDbStatus status = openBytes(bytes);
        EXPECT_EQ(status.code, 7);
        EXPECT_EQ(status.message, row.text);
    }

    // Repeated sparse entries: a planted index naming the first block three
    // times does not tile the data.
    {
        std::string bytes = good.substr(0, layout.indexOffset);
        // 21 bytes for "alpha", so the planted index has 4 + 3 * 21 = 67 bytes.
        const std::size_t firstEntryLength = 4 + 5 + 8 + 4;
        std::string index = u32Bytes(3);
        for (int i = 0; i < 3; ++i)
            index += good.substr(sparseKeys, firstEntryLength);
        const std::uint64_t bloomOffset = layout.indexOffset + index.size();
        bytes += index + good.substr(layout.bloomOffset, layout.footer - layout.bloomOffset);
        std::string footer = good.substr(layout.footer);
        // The bloom section has moved with the new index, so the footer must name its new place.
        // Otherwise the open could fail for a reason other than the repeated entries.
        putU64(footer, 16, bloomOffset);
        bytes += footer;
        EXPECT_EQ(openBytes(bytes).message, "invalid sparse entry");
    }
}

TEST_F(RyEmbeddedDbTableHandleTest, IgnoredBytesAndRecordCount)
{
    const std::string good = threeBlockTable();
    const Layout layout = layoutOf(good);
    // Extra bytes between the last sparse entry and the bloom section, and
    // after the bloom bytes, are accepted.
    {
        std::string bytes = good.substr(0, layout.bloomOffset) + "XYZ" +
                            good.substr(layout.bloomOffset, layout.footer - layout.bloomOffset) + "tail";
        std::string footer = good.substr(layout.footer);
        // Three bytes for "XYZ". The index offset stays, since nothing in front of it moved, and
        // "tail" is not counted by any field.
        putU64(footer, 16, layout.bloomOffset + 3);
        bytes += footer;
        TableHandle_ handle;
        const RyEmbeddedDbStatus status = openBytes(bytes, handle);
        EXPECT_TRUE(status.ok()) << status.message;
        EXPECT_EQ(handle.bloom().bits.size(), 32u);
        EXPECT_EQ(handle.sparseIndex().size(), 3u);
    }
    // A record count that both header and footer agree on but the blocks do
    // not hold opens, and reading all entries then fails.
    {
        std::string bytes = good;
        // The header keeps the record count at 32 and the footer keeps it 32 bytes in. Both must
        // change, or the open would stop at the footer mismatch. The blocks still hold 3 entries,
        // not 4.
        putU64(bytes, 32, 4);
        putU64(bytes, layout.footer + 32, 4);
        TableHandle_ handle;
        ASSERT_TRUE(openBytes(bytes, handle).ok());
        std::vector<TableEntry_> entries;
        EXPECT_FALSE(handle.readAllEntries(entries));
    }
    // A last block with no entries opens with an empty last key.
    {
        // Header, one empty block, index naming it, bloom, footer.
        std::string bytes = good.substr(0, 48);
        // The copied header still says 3 records, while the block below has none.
        putU64(bytes, 32, 0);
        // A block is its payload length, the CRC-32 of the payload, then the payload. An empty one
        // is 8 bytes, so the index starts at 48 + 8 = 56.
        bytes += u32Bytes(0) + u32Bytes(ry::plat::crc32(nullptr, 0));
        const std::uint64_t indexOffset = bytes.size();
        // One entry with an empty key, naming the block at 48 with size 8. It takes 4 + 4 + 8 + 4
        // = 20 bytes, which puts the bloom section at 76.
        bytes += u32Bytes(1) + u32Bytes(0) + u64Bytes(48) + u32Bytes(8);
        const std::uint64_t bloomOffset = bytes.size();
        bytes += u32Bytes(6) + u32Bytes(32) + std::string(32, '\0');
        // The footer must repeat the header's values: the number at header offset 24, the record
        // count 0 and the kind 1. Its parts add up to the fixed 44 bytes: 8 + 4 * 8 + 4.
        bytes += std::string("RYDBFTR1") + u64Bytes(indexOffset) + u64Bytes(bloomOffset) +
                 u64Bytes(u64At(good, 24)) + u64Bytes(0) + u32Bytes(1);
        TableHandle_ handle;
        const RyEmbeddedDbStatus status = openBytes(bytes, handle);
        ASSERT_TRUE(status.ok()) << status.message;
        EXPECT_TRUE(handle.firstKey().isEmpty());
        EXPECT_TRUE(handle.lastKey().isEmpty());
        std::vector<TableEntry_> entries;
        // Reading succeeds with no entries, because the count of 0 agrees with the empty block.
        EXPECT_TRUE(handle.readAllEntries(entries));
        EXPECT_TRUE(entries.empty());
    }
}
