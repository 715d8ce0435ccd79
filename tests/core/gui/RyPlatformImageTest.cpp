// Platform images and RyImage: the format table, packed lines, and sizes
// from outside that must give an empty image instead of a huge or wrapped
// allocation (the sanitizer build would report one).
#include "core/gui/platform/RyImagePlatformImage.h"

#include "core/gui/painting/RyImage.h"
#include "core/platform/gui/PixelConversion.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The fill colour has alpha 80, red 11, green 22 and blue 33, so each expected pixel spells out
// the byte order in memory. Lines are packed: two pixels of three bytes take 6 bytes, with no
// padding up to a multiple of four.
TEST(RyPlatformImageTest, FillWritesTheFormatsByteOrder)
{
    struct Case {
        int format;
        int bytesPerLine;
        std::vector<std::uint8_t> pixel;
    };
    const Case cases[] = {
        {1, 6, {0x11, 0x22, 0x33}},
        {2, 6, {0x33, 0x22, 0x11}},
        {3, 8, {0x33, 0x22, 0x11, 0x80}},
        {4, 8, {0x80, 0x33, 0x22, 0x11}},
        {7, 8, {0x33, 0x22, 0x11, 0x80}},
        {0, 8, {0x33, 0x22, 0x11, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        RyWin32PlatformImage image(RyPlatformSize(2, 2), c.format);
        // Formats 0 and 7 lay out their bytes like format 3 here but still report the number they
        // were created with.
        EXPECT_EQ(image.format(), c.format);
        EXPECT_EQ(image.bytesPerLine(), c.bytesPerLine);
        // Stops the case on a wrong size, because the loop and the copy below read byteCount()
        // bytes from the buffer.
        ASSERT_EQ(image.byteCount(), std::size_t(2 * c.bytesPerLine));
        for (std::size_t i = 0; i < image.byteCount(); ++i) {
            ASSERT_EQ(image.constBits()[i], 0) << "zero at creation";
        }
        image.fill(0x80112233u);
        const std::vector<std::uint8_t> bytes(image.constBits(), image.constBits() + image.byteCount());
        std::vector<std::uint8_t> expected;
        for (int i = 0; i < 4; ++i) {
            expected.insert(expected.end(), c.pixel.begin(), c.pixel.end());
        }
        EXPECT_EQ(bytes, expected);
    }
}

TEST(RyPlatformImageTest, HostileSizesGiveEmptyImages)
{
    // 65536 x 65536 is 2^32 pixels, which wraps to 0 in 32 bits. 8193 x 8192 is 67117056 pixels
    // and does not overflow even at four bytes each, so it is refused by a size limit and not by
    // an overflow check alone.
    const RyPlatformSize sizes[] = {{-1, 5}, {0, 5}, {5, 0}, {65536, 65536}, {2147483647, 2}, {8193, 8192}};
    for (const RyPlatformSize& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        RyImagePlatformImage image(size, 3);
        // The requested size is reported even when no pixels were allocated. Code that is about to
        // touch pixels must therefore ask isEmpty() or byteCount(), not size().
        EXPECT_EQ(image.size(), size);
        EXPECT_TRUE(image.isEmpty());
        EXPECT_EQ(image.bits(), nullptr);
        EXPECT_EQ(image.constBits(), nullptr);
        EXPECT_EQ(image.bytesPerLine(), 0);
        EXPECT_EQ(image.byteCount(), 0u);
        image.fill(0xffffffffu);  // nothing to write into
    }

    // Unlike the platform image, a refused RyImage does not keep the requested width: it falls
    // back to 0 along with the empty pixel list.
    const std::pair<int, int> imageSizes[] = {{-1, 5}, {0, 5}, {65536, 65536}, {8193, 8192}};
    for (const auto& [w, h] : imageSizes) {
        SCOPED_TRACE("RyImage " + std::to_string(w) + " x " + std::to_string(h));
        const RyImage image(w, h, 0xff000000u);
        EXPECT_TRUE(image.isNull());
        EXPECT_EQ(image.width, 0);
        EXPECT_TRUE(image.pixels.empty());
    }
    const RyImage small(3, 2, 0x80ff0000u);
    EXPECT_TRUE(small.hasAllPixels());
    EXPECT_EQ(small.pixels, std::vector<std::uint32_t>(6, 0x80ff0000u));
}

TEST(RyPlatformImageTest, AlphaFormsConvertBothWays)
{
    using ry::plat::gui::premultipliedPixel;
    using ry::plat::gui::straightPixel;
    // Each colour channel is scaled by alpha / 255 and rounded: with alpha 0x80, ff becomes 80, 80
    // becomes 40 and 40 becomes 20. Full alpha changes nothing, and alpha 0 clears the colour too.
    EXPECT_EQ(premultipliedPixel(0x80ff8040u), 0x80804020u);
    EXPECT_EQ(premultipliedPixel(0xff123456u), 0xff123456u);
    EXPECT_EQ(premultipliedPixel(0x00ffffffu), 0u);
    // The way back is rounded to nearest as well: 0x40 * 255 / 128 is 127.5 and gives 80. Cutting
    // off the fraction would return 7f.
    EXPECT_EQ(straightPixel(0x80804020u), 0x80ff8040u);
    EXPECT_EQ(straightPixel(0x00123456u), 0u) << "no colour behind a transparent pixel";
    EXPECT_EQ(straightPixel(0x10ffffffu), 0x10ffffffu) << "a channel above alpha is capped";
    // Every alpha and a spread of colours come back within one step.
    for (std::uint32_t a = 1; a < 256; ++a) {
        // Steps of 15 hit both 0 and 255, and the green channel runs against the red one, so each
        // pixel mixes different values.
        for (std::uint32_t c = 0; c < 256; c += 15) {
            const std::uint32_t straight = (a << 24) | (c << 16) | ((255 - c) << 8) | (c / 2);
            const std::uint32_t back = straightPixel(premultipliedPixel(straight));
            // Shifts 0, 8 and 16 visit blue, green and red; alpha is not compared.
            for (int shift = 0; shift < 24; shift += 8) {
                const int before = static_cast<int>((straight >> shift) & 0xff);
                const int after = static_cast<int>((back >> shift) & 0xff);
                // Low alphas leave few premultiplied steps to return from.
                const int allowed = a >= 128 ? 1 : static_cast<int>(255 / a / 2 + 1);
                // The allowance grows as alpha falls: from 128 up it is 1, at alpha 10 it is 255 /
                // 10 / 2 + 1 = 13 in whole numbers, and at alpha 1 it is 128, because a
                // premultiplied channel can then only be 0 or 1.
                ASSERT_NEAR(after, before, allowed) << "alpha " << a << " colour " << c << " shift " << shift;
            }
        }
    }
}

}  // namespace
