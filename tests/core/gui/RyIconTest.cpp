// RyIcon: which stored image a size picks, the order of the four sources
// of a native icon and what makes each fall through, the embedded icon set
// and the generic picture.
#include "core/gui/painting/RyIcon.h"

#include "core/gui/painting/RyApplicationIconSet.h"
#include "core/gui/painting/RyGeneratedIcons.h"
#include "core/platform/gui/PixelConversion.h"
#include "support/gui/TestPictures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ry::plat::gui::NativeIcon;

RyImage solidImage(int side, std::uint32_t argb)
{
    return RyImage(side, side, argb);
}

// The nominal size is written into the colour, so a picked image tells which entry it came from:
// size 32 gives pixels of 0xff000020. Sizes outside 1 to 299 get an image of one pixel, so that an
// entry of 1000000 costs no memory.
RyIcon iconWithSizes(const std::vector<int>& sizes)
{
    RyIcon icon;
    for (int size : sizes) {
        icon.addImage(solidImage(size > 0 && size < 300 ? size : 1, 0xff000000u | static_cast<std::uint32_t>(size)),
                      size);
    }
    return icon;
}

// Icon files of the tests live in a private folder.
class RyIconTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ry-icon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    RyString write(const char* name, const ry::test::Bytes& bytes)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return RyString(path);
    }
    std::string dir_;
};

TEST_F(RyIconTest, ImageForSizePicksByTheRule)
{
    struct Case {
        const char* name;
        std::vector<int> sizes;
        int requested;
        int expectedSize;  // nominal size of the picked entry; -1: empty image
    };
    // An equal size wins, then the smallest excess, then the smallest shortfall. For 32 out of
    // {31, 40}, the excess of 8 beats the shortfall of 1. Very large distances break that order:
    // for 1 out of {1000000, 0}, an excess of 999999 loses to a shortfall of 1. Requests of 0 or
    // less take the first entry as stored.
    const Case cases[] = {
        {"equal", {16, 32, 48}, 32, 32},
        {"smallest excess", {16, 32, 48}, 24, 32},
        {"else smallest shortfall", {16, 32, 48}, 64, 48},
        {"0 gives the first entry", {16, 32, 48}, 0, 16},
        {"negative gives the first entry", {48, 16}, -5, 48},
        {"first entry when not sorted", {48, 16}, 0, 48},
        {"earlier on a tie of excess", {40, 30, 30}, 20, 30},
        {"excess beats a closer shortfall", {31, 40}, 32, 40},
        {"far excess is no excess", {1000000, 0}, 1, 0},
        {"far on both sides: the first", {1000001, 1000002}, 1, 1000001},
        {"nothing stored", {}, 16, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyIcon icon = iconWithSizes(c.sizes);
        const RyImage image = icon.imageForSize(c.requested);
        if (c.expectedSize < 0) {
            EXPECT_EQ(image.width, 0);
            EXPECT_EQ(image.height, 0);
            EXPECT_EQ(image.format, 0);
            EXPECT_TRUE(image.pixels.empty());
            continue;
        }
        ASSERT_FALSE(image.pixels.empty());
        // The alpha byte is masked off, since iconWithSizes keeps the nominal size in the lower 24
        // bits. The largest size used, 1000002, still fits there.
        EXPECT_EQ(image.pixels[0] & 0xffffffu, static_cast<std::uint32_t>(c.expectedSize));
    }
}

TEST_F(RyIconTest, StoredImagesAndTheirChecks)
{
    const RyIcon icon = iconWithSizes({16, 32, 48});
    // The chosen image is handed over unscaled, so a request for 24 gives an icon 32 wide. Callers
    // cannot rely on getting the side they asked for.
    EXPECT_EQ(icon.createNativeIcon(24).width, 32);
    EXPECT_EQ(icon.createNativeIcon(64).width, 48);
    EXPECT_EQ(icon.createNativeIcon(0).width, 16) << "no size asks for 16";
    EXPECT_EQ(icon.createNativeIcon(16).argb, std::vector<std::uint32_t>(256, 0xff000010u));

    const NativeIcon generic16 = RyGeneratedIcons::applicationIcon(16);
    EXPECT_FALSE(RyIcon().isSet());
    EXPECT_EQ(RyIcon().createNativeIcon(0), generic16) << "nothing set: the generic picture";

    // The image still claims 16 x 16 but holds 10 pixels where 256 are needed, so trusting its
    // width and height would read past the buffer.
    RyImage shortBuffer = solidImage(16, 0xffff0000u);
    shortBuffer.pixels.resize(10);
    RyImage otherFormat = solidImage(16, 0xffff0000u);
    otherFormat.format = 3;
    struct Case {
        const char* name;
        RyImage image;
    };
    const Case refused[] = {{"a short buffer", shortBuffer}, {"format 3", otherFormat}, {"an empty image", RyImage()}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        RyIcon stored;
        stored.addImage(c.image, 16);
        // A refused image must not fail the caller. Both ways to an icon, through a stored entry
        // and straight from the image, end at the same generic picture.
        EXPECT_EQ(stored.createNativeIcon(16), generic16);
        EXPECT_EQ(RyIcon::nativeIconFromImage(c.image), generic16);
    }
    // A half-transparent pixel reaches the icon as it was stored.
    const RyImage half = solidImage(2, 0x80ff8040u);
    EXPECT_EQ(RyIcon::nativeIconFromImage(half).argb, half.pixels);
}

TEST_F(RyIconTest, SourcesComeInOrder)
{
    const auto filePixels = ry::test::patternPixels(20, 20);
    const RyString png = write("icon.png", ry::test::pngOf(20, 20, filePixels));
    // The data begins like a PNG but breaks off after seven bytes, so the file exists and can be
    // read, yet cannot be decoded.
    const RyString broken = write("broken.png", ry::test::Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});

    RyIcon fileAndImages(png);
    fileAndImages.addImage(solidImage(16, 0xff00ff00u), 16);
    // The file is 20 x 20 while 16 was asked and 16 is stored, so the size alone already tells
    // which source answered. The file is not scaled to the request.
    EXPECT_EQ(fileAndImages.createNativeIcon(16), (NativeIcon{20, 20, filePixels})) << "a valid file wins";

    RyIcon brokenFile(broken);
    brokenFile.addImage(solidImage(16, 0xff00ff00u), 16);
    EXPECT_EQ(brokenFile.createNativeIcon(16).argb, std::vector<std::uint32_t>(256, 0xff00ff00u))
        << "a broken file falls through to the stored images";
    // With no stored images to fall back on, a broken file and a missing one both end at the
    // generic picture in the requested size.
    EXPECT_EQ(RyIcon(broken).createNativeIcon(16), RyGeneratedIcons::applicationIcon(16));
    EXPECT_EQ(RyIcon(RyString(dir_ + "/missing.png")).createNativeIcon(32), RyGeneratedIcons::applicationIcon(32));

    RyIcon application = RyIcon::applicationIcon();
    application.setIconPath(png);
    // The widths tell the sources apart: the embedded set answers 20 with its next larger side,
    // 24, while the file would have given 20.
    EXPECT_EQ(application.createNativeIcon(20).width, 24) << "the program's own icon comes first";
}

TEST_F(RyIconTest, ApplicationIconSet)
{
    const RyEmbeddedPictures set = ryApplicationIconSet();
    std::vector<int> sides;
    for (std::size_t i = 0; i < set.count; ++i) {
        sides.push_back(set.entries[i].side);
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

    const RyIcon icon = RyIcon::applicationIcon();
    EXPECT_TRUE(icon.isSet());
    // The set follows the same choice as stored images: 20 goes up to 24 and 100 up to 128, while
    // 300 has nothing larger and gets 256. A request of 0 is treated as 16.
    for (const auto& [asked, given] : {std::pair{16, 16}, {20, 24}, {0, 16}, {256, 256}, {300, 256}, {100, 128}}) {
        SCOPED_TRACE("asked " + std::to_string(asked));
        const NativeIcon picture = icon.createNativeIcon(asked);
        EXPECT_EQ(picture.width, given);
        EXPECT_EQ(picture.height, given);
    }
    // The embedded set is the generic picture, written by the script that
    // repeats RyGeneratedIcons' drawing.
    for (const int side : {16, 48}) {
        SCOPED_TRACE("side " + std::to_string(side));
        const NativeIcon embedded = icon.createNativeIcon(side);
        const RyImage drawn = RyGeneratedIcons::applicationImage(side);
        ASSERT_EQ(embedded.argb.size(), drawn.pixels.size());
        // Compared premultiplied: what shows, whatever colour a nearly
        // transparent pixel keeps behind its alpha.
        for (std::size_t i = 0; i < drawn.pixels.size(); ++i) {
            const std::uint32_t a = ry::plat::gui::premultipliedPixel(embedded.argb[i]);
            const std::uint32_t b = ry::plat::gui::premultipliedPixel(drawn.pixels[i]);
            for (int shift = 0; shift < 32; shift += 8) {
                // A difference of 1 in each 8-bit channel is allowed, since two separate
                // implementations of the drawing may round differently. ASSERT stops at the first
                // pixel that is off, so one mismatch does not print thousands of lines.
                ASSERT_NEAR(static_cast<int>((a >> shift) & 0xff), static_cast<int>((b >> shift) & 0xff), 1)
                    << "pixel " << i;
            }
        }
    }
}

TEST_F(RyIconTest, GenericPicture)
{
    const RyImage image = RyGeneratedIcons::applicationImage(64);
    ASSERT_EQ(image.width, 64);
    ASSERT_TRUE(image.hasAllPixels());
    // Pixels are stored row by row, so (2, 32) is index 32 * 64 + 2 = 2050. The helper holds only
    // for this image, with its width of 64.
    const auto at = [&image](int x, int y) { return image.pixels[static_cast<std::size_t>(y * 64 + x)]; };
    EXPECT_EQ(at(0, 0) >> 24, 0u) << "outside the rounded corner";
    EXPECT_EQ(at(2, 32), 0xff3b82f6u) << "the square's blue at its edge";
    EXPECT_EQ(at(32, 2), 0xff3b82f6u);
    int white = 0;
    for (std::uint32_t p : image.pixels) {
        white += p == 0xffffffffu ? 1 : 0;
    }
    // The limit is 4096 / 20 = 204 pixels in whole numbers, enough to show that the glyph was
    // drawn without fixing its exact shape.
    EXPECT_GT(white, 64 * 64 / 20) << "the glyph";
    // The side is clamped to 1 through 256. The icon function differs for 0, which it reads as no
    // size given and answers with 16.
    EXPECT_EQ(RyGeneratedIcons::applicationImage(0).width, 1);
    EXPECT_EQ(RyGeneratedIcons::applicationImage(1000).width, 256);
    EXPECT_EQ(RyGeneratedIcons::applicationIcon(0).width, 16);
}

}  // namespace
