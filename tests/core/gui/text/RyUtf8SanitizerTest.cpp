/*
 * Pins how raw bytes become valid UTF-8 without NULs, and how offsets translate between the two
 * texts. One table fixes how many replacements a malformed sequence yields, and a second test
 * follows offsets in both directions. Random input is then compared with a round trip through the
 * UTF-16 converters, which serves as the reference.
 */
#include "core/gui/text/RyUtf8Sanitizer.h"

#include "core/platform/text/Utf16.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(RyUtf8SanitizerTest, ReplacementTable)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    // A sequence that is well formed until it breaks off becomes one replacement. One with a
    // forbidden lead or second byte gets a replacement for each byte, so the three bytes of the
    // encoded surrogate give three.
    const Case cases[] = {
        {"valid text is unchanged", "a\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a stray byte, a NUL and a&b", std::string("\xFF\0a&b", 5), kFffd + kFffd + "a&b"},
        {"a truncated sequence is one replacement", "\xE2\x82x", kFffd + "x"},
        {"truncated at the end", "ab\xF0\x9F\x98", "ab" + kFffd},
        {"an overlong form", "\xC0\xAF", kFffd + kFffd},
        {"an encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyUtf8Sanitizer sanitizer(c.bytes);
        EXPECT_EQ(sanitizer.text(), c.text);
        EXPECT_EQ(sanitizer.changed(), c.text != c.bytes);
    }
}

TEST(RyUtf8SanitizerTest, OffsetsMapBothWays)
{
    // "\xFF" "\0" "a&b": the replacements take sanitised bytes 0-2 and 3-5.
    const RyUtf8Sanitizer sanitizer(std::string_view("\xFF\0a&b", 5));
    struct Case {
        std::size_t sanitized;
        std::size_t original;
    };
    // An offset inside a replacement goes back to the start of the byte it stands for, so 5 gives
    // 1. Offsets past the end are held at the input length, 5.
    const Case toOriginal[] = {{0, 0}, {2, 0}, {3, 1}, {5, 1}, {6, 2}, {9, 5}, {40, 5}};
    for (const Case& c : toOriginal)
        EXPECT_EQ(sanitizer.originalOffset(c.sanitized), c.original) << c.sanitized;
    const Case toSanitized[] = {{0, 0}, {3, 1}, {6, 2}, {8, 4}, {9, 5}, {9, 70}};
    for (const Case& c : toSanitized)
        EXPECT_EQ(sanitizer.sanitizedOffset(c.original), c.sanitized) << c.original;
    // An offset inside a replaced sequence maps to its replacement's start.
    const RyUtf8Sanitizer truncated("\xE2\x82x");
    EXPECT_EQ(truncated.sanitizedOffset(1), 0u);
    EXPECT_EQ(truncated.sanitizedOffset(2), 3u);
}

TEST(RyUtf8SanitizerTest, AgreesWithTheUtf16ConvertersOnRandomBytes)
{
    std::mt19937 random(23);
    const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xA0,
                                         0xED, 0x9F, 0xEF, 0xF0, 0x90, 0xF4, 0x8F, 0xF5, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        const int length = static_cast<int>(random() % 12);
        for (int i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(interesting[random() % std::size(interesting)]));
        std::string expected = ry::plat::utf16ToUtf8(ry::plat::utf8ToUtf16(bytes));
        // The round trip can keep a NUL but the sanitizer replaces it, so the expected text needs
        // the same swap.
        std::string withoutNul;
        for (char c : expected)
            withoutNul += c == '\0' ? kFffd : std::string(1, c);
        const RyUtf8Sanitizer sanitizer(bytes);
        ASSERT_EQ(sanitizer.text(), withoutNul) << testing::PrintToString(bytes);
        // The loop includes the end offset, and no result may point past the input.
        for (std::size_t at = 0; at <= sanitizer.text().size(); ++at)
            ASSERT_LE(sanitizer.originalOffset(at), bytes.size());
    }
}

}  // namespace
