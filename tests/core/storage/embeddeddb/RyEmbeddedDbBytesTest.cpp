/*
 * Checks the byte encoding and the path helpers of the embedded database. The append functions
 * build one buffer that is compared byte for byte and then read back through ByteReader_ in the
 * same order; a second test feeds the reader truncated input. The last test covers joining a
 * folder and a file name and finding a path's parent.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"

#include "core/platform/fs/PathNames.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

std::string textOf(const RyByteArray& bytes)
{
    // Built from pointer and size, so zero bytes inside the data survive.
    return std::string(bytes.data(), bytes.size());
}

using tabletest::bytesOf;

}  // namespace

TEST(RyEmbeddedDbBytesTest, EncodersWriteLittleEndianAndLengthPrefixes)
{
    RyByteArray out;
    appendU8(out, 0xAB);
    appendU32(out, 0x01020304u);
    appendU64(out, 0x0102030405060708ull);
    appendBytes(out, bytesOf(std::string("k\0y", 3)));
    // An empty array still writes its four-byte length of zero, so the reader can tell where it
    // stands.
    appendBytes(out, RyByteArray());
    appendText(out, RyString("name"));
    // The lengths are given because the literals contain zero bytes, at which a plain C string
    // would end.
    const std::string expected = std::string("\xAB", 1) + std::string("\x04\x03\x02\x01", 4) +
                                 std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                                 std::string("\x03\0\0\0k\0y", 7) + std::string("\0\0\0\0", 4) +
                                 std::string("\x04\0\0\0name", 8);
    EXPECT_EQ(textOf(out), expected);

    ByteReader_ reader(out.data(), out.data() + out.size());
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    RyByteArray key;
    RyByteArray empty;
    RyString name;
    // The bytes carry no type marks, so the reads must follow the order of the writes.
    ASSERT_TRUE(reader.readU8(u8));
    ASSERT_TRUE(reader.readU32(u32));
    ASSERT_TRUE(reader.readU64(u64));
    ASSERT_TRUE(reader.readBytes(key));
    ASSERT_TRUE(reader.readBytes(empty));
    ASSERT_TRUE(reader.readText(name));
    EXPECT_EQ(u8, 0xAB);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_EQ(textOf(key), std::string("k\0y", 3));
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(name, "name");
    EXPECT_TRUE(reader.atEnd());
}

// A failed read must consume nothing, the length prefix included, so that the caller still stands
// at the start of the field.
TEST(RyEmbeddedDbBytesTest, ReadsFailWhenBytesAreMissingAndKeepThePosition)
{
    struct Row {
        const char* name;
        std::string input;
        int read;  // 0 u8, 1 u32, 2 u64, 3 bytes, 4 text
    };
    // In "bytes past the end" the prefix announces 5 bytes and 4 follow. A reader that kept the
    // prefix consumed would have 4 bytes remaining instead of all 8. The length near 2^32 must
    // fail too, without wrapping in the bounds check.
    const Row rows[] = {
        {"u8 of nothing", "", 0},
        {"u32 of three bytes", "abc", 1},
        {"u64 of seven bytes", "abcdefg", 2},
        {"length alone cut", std::string("\x01\0\0", 3), 3},
        {"bytes past the end", std::string("\x05\0\0\0abcd", 8), 3},
        {"length near 2^32", std::string("\xff\xff\xff\xff", 4) + "x", 3},
        {"text past the end", std::string("\x02\0\0\0a", 5), 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ByteReader_ reader(row.input.data(), row.input.data() + row.input.size());
        std::uint8_t u8;
        std::uint32_t u32;
        std::uint64_t u64;
        RyByteArray bytes;
        RyString text;
        bool ok = true;
        switch (row.read) {
        case 0: ok = reader.readU8(u8); break;
        case 1: ok = reader.readU32(u32); break;
        case 2: ok = reader.readU64(u64); break;
        case 3: ok = reader.readBytes(bytes); break;
        default: ok = reader.readText(text); break;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(reader.remaining(), row.input.size());
    }
}

TEST(RyEmbeddedDbBytesTest, PathsJoinAndSplitInLongForm)
{
    // Ends with a slash, as the expected paths below append to it directly.
    const std::string cwd = ry::plat::currentDirectory();
    struct JoinRow {
        const char* name;
        RyString directory;
        RyString file;
        std::string expected;
    };
    // An empty folder or name returns the other part untouched: "/db\\t" keeps its backslash, and
    // "x.sst" is not made absolute. With both parts present the result is absolute and uses
    // forward slashes.
    const JoinRow joins[] = {
        {"empty folder gives the name alone", "", "x.sst", "x.sst"},
        {"empty name gives the folder alone", "/db\\t", "", "/db\\t"},
        {"slash added", "/db/tables", "L0-1.sst", "/db/tables/L0-1.sst"},
        {"slash kept", "/db/tables/", "L0-1.sst", "/db/tables/L0-1.sst"},
        {"backslashes turned", "\\db\\tables", "L0-1.sst", "/db/tables/L0-1.sst"},
        {"relative made absolute", "db", "CURRENT", cwd + "db/CURRENT"},
    };
    for (const JoinRow& row : joins) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joinDbPath(row.directory, row.file), row.expected);
    }

    struct ParentRow {
        const char* name;
        RyString path;
        std::string expected;
    };
    // Trailing slashes go before the last part is cut, so "/db/tables//" gives "/db" and not
    // "/db/tables". A path whose only slash comes first has an empty parent, as the root has.
    const ParentRow parents[] = {
        {"plain", "/db/tables/L0-1.sst", "/db/tables"},
        {"trailing slashes dropped", "/db/tables//", "/db"},
        {"backslash", "\\db\\x", "/db"},
        {"only slash first", "/x", ""},
        {"root", "/", ""},
        {"relative", "db/x", cwd + "db"},
    };
    for (const ParentRow& row : parents) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(parentDirOfPath(row.path), row.expected);
    }
}
