/*
 * Checks reads from a bounded little-endian buffer. A number that does not fit fails and leaves
 * the position where it was. A text is a four-byte count followed by that many bytes; when the
 * bytes are short, the read fails with the target string unchanged but the position already past
 * the count.
 */
#include "core/remote/Decoder.h"

#include <gtest/gtest.h>

using namespace ry::ipc::detail;

TEST(DecoderTest, ShortReadsFail)
{
    const std::uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char* label;
        std::uint64_t size;  // bytes offered
        bool (*read)(Decoder&);
        bool ok;
        std::uint64_t positionAfter;
    };
    const Case cases[] = {
        {"u64 of 8", 8, [](Decoder& d) { std::uint64_t v; return d.readU64(v) && v == 0x0807060504030201ull; }, true, 8},
        {"u64 of 7", 7, [](Decoder& d) { std::uint64_t v; return d.readU64(v); }, false, 0},
        {"u32 of 3", 3, [](Decoder& d) { std::uint32_t v; return d.readU32(v); }, false, 0},
        {"u32 of 4", 4, [](Decoder& d) { std::uint32_t v; return d.readU32(v) && v == 0x04030201u; }, true, 4},
        {"byte of 0", 0, [](Decoder& d) { std::uint8_t v; return d.readByte(v); }, false, 0},
        {"text count of 3 bytes", 3, [](Decoder& d) { RyString s; return d.readString(s); }, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Decoder d(bytes, c.size);
        EXPECT_EQ(c.read(d), c.ok);
        EXPECT_EQ(d.position(), c.positionAfter);
    }
}

TEST(DecoderTest, Texts)
{
    // Three texts in a row: count 3 with "a", NUL, "c" (7 bytes), count 0 (4 bytes), then count 9
    // with one byte left. The last one fails at 7 + 4 + 4 = 15.
    const std::uint8_t bytes[] = {3, 0, 0, 0, 'a', 0, 'c', 0, 0, 0, 0, 9, 0, 0, 0, 'x'};
    Decoder d(bytes, sizeof bytes);
    RyString s("unchanged");
    ASSERT_TRUE(d.readString(s));
    EXPECT_EQ(s.size(), 3u) << "a NUL inside is kept";
    EXPECT_EQ(s.toStdString(), std::string("a\0c", 3));
    ASSERT_TRUE(d.readString(s));
    EXPECT_TRUE(s.isEmpty()) << "the empty text is four zero bytes";
    RyString kept("kept");
    EXPECT_FALSE(d.readString(kept)) << "a count larger than what remains";
    EXPECT_EQ(kept, "kept");
    EXPECT_EQ(d.position(), 15u) << "the count was read";
}
