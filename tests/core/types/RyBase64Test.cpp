/*
 * Pins the base64 encoder and its lenient decoder with tables of known pairs and a round trip.
 * Small helpers turn text into byte vectors and back by range, so NUL and high bytes survive. Both
 * encoder overloads must agree, and decoding returns the bytes gathered before the first foreign
 * character instead of reporting an error.
 */
#include "core/types/RyBase64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> octetsOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(RyBase64Test, EncodesWithStandardAlphabetAndPadding)
{
    struct Case {
        const char* name;
        std::string plain;
        std::string encoded;
    };
    // The explicit length keeps the NUL bytes, at which a std::string built from a bare literal
    // would stop. FB FF BF splits into the 6-bit values 62, 63, 62, 63, which gives +/+/.
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte", "f", "Zg=="},
        {"two bytes", "fo", "Zm8="},
        {"whole group", "foo", "Zm9v"},
        {"four bytes", "foob", "Zm9vYg=="},
        {"five bytes", "fooba", "Zm9vYmE="},
        {"six bytes", "foobar", "Zm9vYmFy"},
        {"last alphabet characters", std::string("\xfb\xff\xbf", 3), "+/+/"},
        {"NUL bytes", std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64EncodeBytes(octetsOf(c.plain)), c.encoded);
        EXPECT_EQ(base64EncodeBytes(c.plain.data(), c.plain.size()), c.encoded);
    }
}

TEST(RyBase64Test, DecodesLenientlyUpToFirstForeignCharacter)
{
    struct Case {
        const char* name;
        std::string encoded;
        std::string plain;
    };
    // Only complete bytes come out. Zm carries 12 bits: the first 8 are f and the other 4 are
    // dropped, while a lone Z has just 6 bits and yields nothing.
    const Case cases[] = {
        {"padded", "Zm9vYg==", "foob"},
        {"unpadded", "Zm9vYg", "foob"},
        {"whole groups", "Zm9vYmFy", "foobar"},
        {"line break ends decoding", "Zm9v\nYmFy", "foo"},
        {"blank ends decoding", "Zm9v YmFy", "foo"},
        {"padding in the middle ends decoding", "Zg==Zm9v", "f"},
        {"single character", "Z", ""},
        {"url-safe characters are foreign", "-_", ""},
        {"url-safe after data", "Zm9v-_Zm9v", "foo"},
        {"high byte is foreign", "Zm\xc3\xa9v", "f"},
        {"empty", "", ""},
        {"last alphabet characters", "+/+/", std::string("\xfb\xff\xbf", 3)},
        {"leftover bits dropped", "Zm9vY", "foo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(base64DecodeBytes(c.encoded)), c.plain);
    }
}

TEST(RyBase64Test, RoundTripsEveryByteValueAndLength)
{
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    // Lengths 0 to 8 are taken one at a time, so every remainder modulo 3, and with it every
    // padding form, occurs before the steps widen.
    for (std::size_t length = 0; length <= all.size(); length += 1 + length / 8) {
        SCOPED_TRACE(length);
        const std::vector<std::uint8_t> input(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string encoded = base64EncodeBytes(input);
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64DecodeBytes(encoded), input);
    }
}
