/*
 * Checks the byte layout of encoded records and how the decoder treats good and malformed input.
 * Small builders make inline and blob records, and the expected encodings are put together by hand
 * from 32-bit lengths and raw characters. One test compares whole encodings byte for byte; the
 * other sends a table of byte strings through Record_::decodeValue and compares the fields of the
 * accepted ones. The layout is a kind byte, a length-prefixed index section, then either a
 * length-prefixed value or a fixed run of blob fields.
 */
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"

#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

using tabletest::bytesOf;

// Copies by size, because the result holds zero bytes: le32(1) is 01 00 00 00.
std::string le32(std::uint32_t value)
{
    RyByteArray out;
    appendU32(out, value);
    return std::string(out.data(), out.size());
}

Record_ inlineRecord(const std::string& value, std::map<RyString, std::vector<RyByteArray>> indexKeys = {})
{
    Record_ record;
    record.value = bytesOf(value);
    record.indexKeys = std::move(indexKeys);
    return record;
}

Record_ blobRecord()
{
    Record_ record;
    record.inlineValue = false;
    // The five numbers are encoded in this order after the index section. No nonzero one reads the
    // same backwards, so a reversed byte order would show.
    record.blob = BlobRef_{true, 0x0102030405060708ull, 0x1122334455667788ull, 0xAABBCCDDu, 0x01020304u, 0};
    return record;
}

std::string encoded(const Record_& record)
{
    RyByteArray out;
    record.encodeValue(out);
    return std::string(out.data(), out.size());
}

}  // namespace

TEST(RyEmbeddedDbRecordTest, EncodingIsByteExactWithTheSmallerIndexNameFirst)
{
    const Record_ record = inlineRecord("v", {{RyString("zz"), {bytesOf("k1"), bytesOf("")}}, {RyString("a"), {bytesOf("q")}}});
    // The name count, then per name its length, the name, its key count and each key with its
    // length. Here that is 4 + 14 ("a") + 20 ("zz") = 38 bytes. An empty key still takes its
    // 4-byte length.
    const std::string section = le32(2) + le32(1) + "a" + le32(1) + le32(1) + "q" + le32(2) + "zz" + le32(2) +
                                le32(2) + "k1" + le32(0);
    EXPECT_EQ(encoded(record), std::string(1, '\0') + le32(static_cast<std::uint32_t>(section.size())) + section +
                                   le32(1) + "v");

    // A blob record has no value length at its end: 1 kind byte + 4 section length + 4 section + 8
    // + 8 + 4 + 4 + 4 = 37 bytes.
    const std::string blob = encoded(blobRecord());
    EXPECT_EQ(blob, std::string("\x01", 1) + le32(4) + le32(0) + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8) +
                        std::string("\x88\x77\x66\x55\x44\x33\x22\x11", 8) + le32(0xAABBCCDDu) + le32(0x01020304u) +
                        le32(0));
}

TEST(RyEmbeddedDbRecordTest, DecodeTable)
{
    const std::string inlineNoIndex = encoded(inlineRecord("value"));
    const std::string blob = encoded(blobRecord());
    const std::string emptySection = le32(0);
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        // Checked only when ok.
        Record_ expected;
    };
    Record_ blobKindTwo = blobRecord();
    std::string kindTwo = blob;
    // The kind is the first byte, so the rest of the encoding stays as it was.
    kindTwo[0] = '\x02';
    // Count 0 ends the section whatever follows inside it.
    const std::string zeroCountSection = le32(0) + "junk!";
    // "n" twice: the last group stands.
    const std::string repeated = le32(2) + le32(1) + "n" + le32(1) + le32(1) + "a" + le32(1) + "n" + le32(1) +
                                 le32(1) + "b";
    // A count far above what the section holds.
    const std::string forgedCount = le32(0xFFFFFFFFu) + le32(1) + "n" + le32(0);
    // One name "n" that claims 4294967295 keys while the section has no bytes left for them.
    const std::string forgedKeys = le32(1) + le32(1) + "n" + le32(0xFFFFFFFFu);
    const Case cases[] = {
        {"no index names", inlineNoIndex, true, inlineRecord("value")},
        {"one index name", encoded(inlineRecord("", {{RyString("i"), {bytesOf("x")}}})), true,
         inlineRecord("", {{RyString("i"), {bytesOf("x")}}})},
        {"two index names",
         encoded(inlineRecord("v", {{RyString("b"), {bytesOf("1"), bytesOf("2")}}, {RyString("a"), {}}})), true,
         inlineRecord("v", {{RyString("b"), {bytesOf("1"), bytesOf("2")}}, {RyString("a"), {}}})},
        {"blob reference", blob, true, blobRecord()},
        {"kind 2 reads as a blob reference", kindTwo, true, blobKindTwo},
        {"inline with one extra byte", inlineNoIndex + "x", false, {}},
        {"blob reference one byte short", blob.substr(0, blob.size() - 1), false, {}},
        {"blob reference one byte long", blob + "x", false, {}},
        {"count 0 with trailing section bytes",
         std::string(1, '\0') + le32(static_cast<std::uint32_t>(zeroCountSection.size())) + zeroCountSection +
             le32(1) + "v",
         true, inlineRecord("v")},
        {"a name repeated keeps its last group",
         std::string(1, '\0') + le32(static_cast<std::uint32_t>(repeated.size())) + repeated + le32(0), true,
         inlineRecord("", {{RyString("n"), {bytesOf("b")}}})},
        {"X past the end", std::string(1, '\0') + le32(1000) + emptySection + le32(0), false, {}},
        {"forged name count", std::string(1, '\0') + le32(static_cast<std::uint32_t>(forgedCount.size())) +
                                  forgedCount + le32(0),
         false, {}},
        {"forged key count", std::string(1, '\0') + le32(static_cast<std::uint32_t>(forgedKeys.size())) +
                                 forgedKeys + le32(0),
         false, {}},
        {"fewer than 5 bytes", std::string("\0\4\0\0", 4), false, {}},
        {"empty", std::string(), false, {}},
        {"inline value length past the end", std::string(1, '\0') + le32(4) + emptySection + le32(5) + "abc", false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Record_ decoded;
        // Starts from a filled record, so the checks show which fields decoding replaces and which
        // it leaves alone. The stale value and the "old" index keys must be gone even when the
        // input is a blob reference or has no index names.
        decoded.deleted = true;
        decoded.sequence = 42;
        decoded.value = bytesOf("stale");
        decoded.indexKeys[RyString("old")] = {bytesOf("stale")};
        ASSERT_EQ(Record_::decodeValue(bytesOf(c.bytes), decoded), c.ok);
        if (!c.ok)
            continue;
        // The table entry owns these two.
        EXPECT_TRUE(decoded.deleted);
        EXPECT_EQ(decoded.sequence, 42u);
        EXPECT_EQ(decoded.inlineValue, c.expected.inlineValue);
        EXPECT_EQ(decoded.value, c.expected.value);
        EXPECT_EQ(decoded.blob, c.expected.blob);
        EXPECT_EQ(decoded.indexKeys, c.expected.indexKeys);
    }
}
