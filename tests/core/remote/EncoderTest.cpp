/*
 * Checks the writing side of the wire form: little-endian numbers, and texts as a four-byte count
 * followed by the bytes. Each primitive write either fits whole or leaves the buffer's use
 * unchanged, but a text is written in steps, so a failure can leave its count behind. A caller
 * that sees false therefore cannot assume that nothing was written.
 */
#include "core/remote/Encoder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace ry::ipc::detail;

TEST(EncoderTest, BoundedWrites)
{
    struct Case {
        const char* label;
        std::uint64_t prefill;  // bytes already used of 4096
        bool (*write)(Encoder&);
        bool ok;
        std::uint64_t usedAfter;
    };
    // The limits follow from the sizes: 4 + 4092 and 8 + 4 + 4084 both give 4096. One byte more
    // fails on the text's bytes, with 4 or 8 + 4 = 12 bytes already used.
    const Case cases[] = {
        {"a text of 4092 bytes alone fits", 0,
         [](Encoder& e) { return e.writeString(RyString(std::string(4092, 'x'))); }, true, 4096},
        {"a text of 4093 bytes fails, its count stays written", 0,
         [](Encoder& e) { return e.writeString(RyString(std::string(4093, 'x'))); }, false, 4},
        {"(u64, text) with 4084 bytes fits", 0,
         [](Encoder& e) { return e.writeU64AndString(1, RyString(std::string(4084, 'x'))); }, true, 4096},
        {"(u64, text) with 4085 bytes fails after the u64 and count", 0,
         [](Encoder& e) { return e.writeU64AndString(1, RyString(std::string(4085, 'x'))); }, false, 12},
        {"writeU32 at 4092 fits", 4092, [](Encoder& e) { return e.writeU32(7); }, true, 4096},
        {"writeU64 at 4092 is refused, nothing written", 4092, [](Encoder& e) { return e.writeU64(7); }, false, 4092},
        {"writeBytes of 0 on a full buffer", 4096, [](Encoder& e) { return e.writeBytes(nullptr, 0); }, true, 4096},
        {"writeByte on a full buffer", 4096, [](Encoder& e) { return e.writeByte(1); }, false, 4096},
        {"a text whose count does not fit writes nothing", 4093,
         [](Encoder& e) { return ipcAppendString(e, RyString()); }, false, 4093},
        {"the empty text is its count alone", 4092, [](Encoder& e) { return ipcAppendString(e, RyString()); }, true,
         4096},
        {"null bytes with a length", 0, [](Encoder& e) { return e.writeBytes(nullptr, 1); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> buffer(4096, 0xEE);
        Encoder e(buffer.data(), buffer.size());
        // Brings used() to the case's starting point. A prefill of 4092 leaves 4 bytes: room for a
        // u32 or the count of an empty text, but not for a u64.
        ASSERT_TRUE(e.writeBytes(buffer.data(), c.prefill));
        EXPECT_EQ(c.write(e), c.ok);
        EXPECT_EQ(e.used(), c.usedAfter);
    }
}

TEST(EncoderTest, WireFormIsLittleEndian)
{
    std::uint8_t buffer[32] = {};
    Encoder e(buffer, sizeof buffer);
    ASSERT_TRUE(e.writeU32(0x04030201u));
    // A negative number travels as its two's complement, so -2 is 0xFFFFFFFE and appears as FE FF
    // FF FF.
    ASSERT_TRUE(e.writeU32(static_cast<std::uint32_t>(-2)));
    ASSERT_TRUE(e.writeU64(0x0807060504030201ull));
    ASSERT_TRUE(e.writeString("hi"));
    ASSERT_TRUE(e.writeByte(0xAB));
    const std::uint8_t expected[] = {1, 2, 3, 4, 0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8,
                                     2, 0, 0, 0, 'h', 'i', 0xAB};
    ASSERT_EQ(e.used(), sizeof expected);
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof expected), 0);
}

TEST(EncoderTest, NullBufferAcceptsNothing)
{
    Encoder e(nullptr, 4096);
    // A null buffer counts as capacity 0 whatever size is passed, so the ordinary bounds check
    // refuses writes, while a write of zero bytes still succeeds.
    EXPECT_EQ(e.capacity(), 0u);
    EXPECT_FALSE(e.writeU32(1));
    EXPECT_FALSE(e.writeString("a"));
    EXPECT_TRUE(e.writeBytes(nullptr, 0));
    EXPECT_EQ(e.used(), 0u);
}
