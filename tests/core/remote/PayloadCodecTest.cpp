/*
 * Checks the payload codec against records assembled byte by byte. The same hand-built form is
 * used to test decoding and encoding, so a layout mistake made alike in both directions still
 * shows. The remaining cases cover damaged input and the exact end of a 4096-byte buffer.
 */
#include "core/remote/PayloadCodec.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace ry::ipc::detail;

namespace {

// Layout: 8 bytes of id, 1 of ok, 4 of text length, the text, 1 of value. With "done" that makes
// 18 bytes, the length starting at offset 9. Both flags are taken as bytes, not bool, so that a 2
// can be written.
std::vector<std::uint8_t> replyRecord(std::uint64_t id, std::uint8_t ok, const std::string& text, std::uint8_t value)
{
    std::vector<std::uint8_t> out(8);
    std::memcpy(out.data(), &id, 8);
    out.push_back(ok);
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&n), reinterpret_cast<const std::uint8_t*>(&n) + 4);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(value);
    return out;
}

}  // namespace

TEST(PayloadCodecTest, DecodeReplyRecords)
{
    using Record = std::tuple<std::uint64_t, bool, RyString, bool>;
    const std::vector<std::uint8_t> exact = replyRecord(42, 1, "done", 0);
    // Only the last flag is missing, so decoding fails at the final field after the others were
    // read.
    const std::vector<std::uint8_t> shortByOne(exact.begin(), exact.end() - 1);
    std::vector<std::uint8_t> extra = exact;
    extra.insert(extra.end(), {9, 9, 9});
    std::vector<std::uint8_t> countTooLarge = replyRecord(42, 1, "done", 0);
    // Changes the first byte of the text length. The record then claims far more text than the 5
    // bytes that follow the length, and the decoder must refuse instead of reading past the end.
    countTooLarge[9] = 200;
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        bool ok;
        Record expected;
    };
    const Case cases[] = {
        {"exact length", exact, true, {42, true, "done", false}},
        {"one byte short", shortByOne, false, {}},
        {"extra bytes ignored", extra, true, {42, true, "done", false}},
        {"text count larger than what remains", countTooLarge, false, {}},
        {"bool byte 2 is true", replyRecord(7, 2, "", 2), true, {7, true, "", true}},
        {"empty text is four zero bytes", replyRecord(0, 0, "", 0), true, {0, false, "", false}},
        {"empty payload", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoder d(c.bytes.data(), c.bytes.size());
        Record r;
        EXPECT_EQ(decodeArgs(d, r), c.ok);
        // After a failure nothing is expected of the record, which may be partly filled.
        if (c.ok) {
            EXPECT_EQ(r, c.expected);
        }
    }
}

TEST(PayloadCodecTest, EncodeMatchesTheWireForm)
{
    std::uint8_t buffer[4096];
    Encoder e(buffer, sizeof buffer);
    ASSERT_TRUE(encodeArgs(e, std::uint64_t{42}, true, RyString("done"), false));
    const std::vector<std::uint8_t> expected = replyRecord(42, 1, "done", 0);
    ASSERT_EQ(e.used(), expected.size());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + e.used()), expected);

    Encoder ints(buffer, sizeof buffer);
    // The template arguments choose the widths, 8 + 4 = 12 bytes. Going by the literals, two ints
    // would take only 8.
    ASSERT_TRUE((encodeSignature<std::uint64_t, std::int32_t>(ints, 1, -1)));
    EXPECT_EQ(ints.used(), 12u) << "the literal 1 is written as the u64 field";
    Decoder d(buffer, ints.used());
    std::tuple<std::uint64_t, std::int32_t> back;
    ASSERT_TRUE(decodeArgs(d, back));
    EXPECT_EQ(back, std::make_tuple(std::uint64_t{1}, std::int32_t{-1}));
}

TEST(PayloadCodecTest, EncodeBoundary)
{
    struct Case {
        const char* label;
        std::size_t textBytes;
        bool ok;
    };
    // The text length takes 4 bytes: 4 + 4092 fills the buffer exactly, and one letter more does
    // not fit.
    const Case cases[] = {
        {"ends at byte 4096", 4092, true},
        {"would end at byte 4097", 4093, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> buffer(4096);
        Encoder e(buffer.data(), buffer.size());
        EXPECT_EQ(encodeArgs(e, RyString(std::string(c.textBytes, 't'))), c.ok);
    }
    std::vector<std::uint8_t> buffer(4096);
    Encoder e(buffer.data(), buffer.size());
    // 8 + 4 + 4085 = 4097, one byte too many. The id and the text length are already written when
    // the text fails, so used() is 12 and does not go back to 0; a caller must go by the result,
    // not by used().
    EXPECT_FALSE(encodeArgs(e, std::uint64_t{1}, RyString(std::string(4085, 't')), true));
    EXPECT_EQ(e.used(), 12u) << "what was written before the failing text stays";
}
