// Straight ARGB pixels packed into a visual's ZPixmap layout: the channel
// scaling into each mask, alpha at depth 32, the server's byte order and
// the row padding.
#include "core/platform/gui/PixelConversion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using ry::plat::gui::PixelFormat;
using ry::plat::gui::packPixels;

PixelFormat rgb565()
{
    PixelFormat f;
    f.depth = 16;
    f.bitsPerPixel = 16;
    f.redMask = 0xF800;
    f.greenMask = 0x07E0;
    f.blueMask = 0x001F;
    return f;
}

TEST(PixelPackingTest, OnePixelInEachLayout)
{
    PixelFormat msb565 = rgb565();
    msb565.msbFirst = true;
    PixelFormat argb;
    argb.depth = 32;
    struct Case {
        const char* name;
        PixelFormat format;
        std::uint32_t pixel;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        // 0x33, 0x66, 0xCC in 5, 6, 5 bits: 6, 25, 25 -> 0x3339; the row
        // padded to the 32-bit scanline.
        {"565, least significant byte first", rgb565(), 0xFF3366CCu, {0x39, 0x33, 0x00, 0x00}},
        {"565, most significant byte first", msb565, 0xFF3366CCu, {0x33, 0x39, 0x00, 0x00}},
        {"565 white keeps every bit", rgb565(), 0xFFFFFFFFu, {0xFF, 0xFF, 0x00, 0x00}},
        {"24 bits in 32, the fourth byte empty", PixelFormat{}, 0xFF3366CCu, {0xCC, 0x66, 0x33, 0x00}},
        {"24 bits drop the alpha (the shape mask has it)", PixelFormat{}, 0x803366CCu, {0xCC, 0x66, 0x33, 0x00}},
        {"ARGB is premultiplied", argb, 0x80FF0000u, {0x00, 0x00, 0x80, 0x80}},
        {"ARGB transparent is 0", argb, 0x00FFFFFFu, {0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(packPixels(&c.pixel, 1, 1, c.format), c.bytes);
    }
}

TEST(PixelPackingTest, RowsArePaddedAndUnwritableFormatsGiveNothing)
{
    // Three 16-bit pixels are 6 bytes, padded to 8 on a 32-bit scanline.
    const std::uint32_t pixels[6] = {0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu, 0xFF000000u, 0xFFFFFFFFu, 0xFF000000u};
    const std::vector<std::uint8_t> packed = packPixels(pixels, 3, 2, rgb565());
    ASSERT_EQ(packed.size(), 16u);
    EXPECT_EQ((std::vector<std::uint8_t>(packed.begin(), packed.begin() + 8)),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ((std::vector<std::uint8_t>(packed.begin() + 8, packed.end())),
              (std::vector<std::uint8_t>{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}));

    PixelFormat eight;
    eight.depth = 8;
    eight.bitsPerPixel = 8;
    EXPECT_TRUE(packPixels(pixels, 1, 1, eight).empty()) << "8-bit pseudo colour is not written";
    EXPECT_TRUE(packPixels(pixels, 0, 1, rgb565()).empty());
    EXPECT_TRUE(packPixels(nullptr, 1, 1, rgb565()).empty());
}

}  // namespace
