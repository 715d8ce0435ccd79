// RyFont: sizes and the handle cache, the estimates without a measuring
// surface, windowTextWidth's byte prefix, measured widths against drawn
// text, handle ownership across copies, and the once-only warning.
#include "core/gui/painting/RyFont.h"

#include "core/base/RyLogger.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/platform/gui/FontSystem.h"
#include "support/gui/PinnedFonts.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::plat::gui::CairoCanvas;
using ry::plat::gui::FontSystem;

// This is a macro because GTEST_SKIP and ASSERT_TRUE return from the function they stand in;
// inside a helper they would end only the helper and the test would run on. It also leaves
// pinnedFonts in the test's scope, so the pinned setup lasts until the test ends. Use it once per
// scope, since it declares fixed names.
#define RY_FONT_TEST_PIN()                                                 \
    const std::string missingFonts = ry::test::missingFontPackage(true);  \
    if (!missingFonts.empty()) {                                           \
        GTEST_SKIP() << "font not installed: " << missingFonts;            \
    }                                                                      \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                 \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

// Every pixel of a white surface after drawing `text` with `flags` in
// (0, 0, w, h).
std::vector<std::uint32_t> drawnTextPixels(const RyString& text, RyFont& font, int flags, int w, int h)
{
    std::unique_ptr<CairoCanvas> canvas = CairoCanvas::createImage(w, h);
    RyNativeGraphics graphics;
    // Raw pointers are passed along here: graphics points at the canvas and target points at
    // graphics. The declaration order keeps both alive for longer than the painter, which is
    // destroyed first.
    graphics.canvas = canvas.get();
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    RyCairoPainter painter;
    painter.begin(target);
    painter.clear(RyPaintColor(255, 255, 255));
    painter.drawText(RyRect(0, 0, w, h), text, flags, RyPaintColor(0, 0, 0), font);
    // Pixels are read only after the painter has presented its work.
    painter.present();
    std::vector<std::uint32_t> pixels;
    // Rows are stored one after another, so pixel (x, y) sits at index y * w + x.
    // MeasuredEqualsDrawn relies on this layout.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            pixels.push_back(canvas->pixel(x, y));
        }
    }
    return pixels;
}

// Point sizes convert at 96 dpi with 72 points to the inch: 9 * 96 / 72 = 12 and 24 * 96 / 72 =
// 32. The second half follows the handle's life: none at construction, one after an update, and a
// new one only once a changed field has made the font dirty.
TEST(RyFontTest, SizesAndTheHandle)
{
    struct Case {
        const char* name;
        int pointSize;
        int pixelSize;
        int expected;
    };
    const Case cases[] = {
        {"9 points", 9, 0, 12},
        {"pixel size wins", 9, 20, 20},
        {"point size 0 counts as 9", 0, 0, 12},
        {"24 points", 24, 0, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyFont font(RyString("DejaVu Sans"), c.pointSize);
        // A pixel size of 0 leaves the point size in charge, so one call serves the rows of both
        // kinds.
        font.setPixelSize(c.pixelSize);
        EXPECT_EQ(font.handlePixelSize(), c.expected);
    }
    RyFont font;
    EXPECT_EQ(font.family(), RyString("Segoe UI"));
    EXPECT_EQ(font.nativeDpi(), 0);
    EXPECT_FALSE(font.hasNativeHandle());
    // The counter is shared by all fonts in the process, so only differences from this starting
    // value mean anything.
    const int before = RyFont::TEST_handlesMade();
    font.updateFontHandle();
    font.updateFontHandle();
    EXPECT_EQ(RyFont::TEST_handlesMade() - before, 1) << "two updates, one handle";
    EXPECT_EQ(font.nativeDpi(), 96);
    EXPECT_FALSE(font.isDirty());
    font.setWeight(700);
    EXPECT_TRUE(font.isDirty());
    // setWeight only marks the font dirty. The replacement handle is made here, when one is asked
    // for, which brings the difference to 2.
    EXPECT_NE(font.nativeHandleFor(), nullptr);
    EXPECT_EQ(RyFont::TEST_handlesMade() - before, 2) << "a weight change remakes it";
    font.setWeight(700);
    EXPECT_FALSE(font.isDirty()) << "setting the same value changes nothing";
}

TEST(RyFontTest, EstimatesWithoutAMeasuringSurface)
{
    // Shut down first, so that a font system started by an earlier test cannot supply real
    // measurements.
    FontSystem::instance().shutdown();
    RyFont nine;
    // The expected heights fit seven fifths of the pixel size, rounded down: 12 gives 16, 20 gives
    // 28 and 1 gives 1. Widths go by bytes: at 12 px each byte counts 7, so "abc" is 21, and at 20
    // px each counts 12, so "ab" is 24.
    EXPECT_EQ(fontLineHeight(nine), 16);
    EXPECT_EQ(fontTextWidth(nine, RyString("abc")), 21);
    RyFont twenty;
    twenty.setPixelSize(20);
    EXPECT_EQ(fontLineHeight(twenty), 28);
    EXPECT_EQ(fontTextWidth(twenty, RyString("ab")), 24);
    RyFont tiny;
    tiny.setPixelSize(1);
    EXPECT_EQ(fontLineHeight(tiny), 1);
    EXPECT_EQ(fontTextWidth(tiny, RyString("ab")), 8) << "at least 4 per byte";
    RyFont huge;
    huge.setPixelSize(INT_MAX);
    EXPECT_EQ(fontLineHeight(huge), INT_MAX) << "saturates";
    EXPECT_EQ(fontTextWidth(huge, RyString("ab")), INT_MAX);
    RyFont hugePoints(RyString("DejaVu Sans"), INT_MAX);
    // Converting this many points to pixels gives more than an int can hold, so the conversion has
    // to saturate as well as the height computed from it.
    EXPECT_EQ(hugePoints.handlePixelSize(), INT_MAX);
    EXPECT_EQ(fontLineHeight(hugePoints), INT_MAX);
    // The estimate is the prefix's share of the full width by byte count: 5 of 20 bytes of 200 is
    // 50.
    EXPECT_EQ(estimateTextWidth(RyString("01234567890123456789"), 5, 200), 50);
    EXPECT_EQ(estimateTextWidth(RyString(""), 5, 200), 0);
    EXPECT_EQ(windowTextWidth(reinterpret_cast<void*>(0x42), RyString("abcd"), nine, 2, 100), 50)
        << "a window but no measuring surface: the estimate";
}

// The text is four bytes long, three for the euro sign and one for "x". With a window, a byte
// count that falls inside a character backs off to that character's start, and counts out of range
// are clamped to nothing or to the whole text. Without a window the estimate takes the count as
// given: 2 of 4 bytes of 80 is 40.
TEST(RyFontTest, WindowTextWidthBacksOffToACharacter)
{
    RY_FONT_TEST_PIN();
    RyFont font(RyString("DejaVu Sans"));
    const RyString text("\xe2\x82\xac" "x");  // "€x"
    const void* window = reinterpret_cast<void*>(0x42);
    const int euro = fontTextWidth(font, RyString("\xe2\x82\xac"));
    // A zero-width euro sign would make the first two rows expect the same value and hide a
    // missing back-off.
    ASSERT_GT(euro, 0);
    struct Case {
        const char* name;
        const void* window;
        int byteCount;
        int expected;
    };
    const Case cases[] = {
        {"2 bytes split the euro sign: empty prefix", window, 2, 0},
        {"3 bytes are the euro sign", window, 3, euro},
        {"past the end is the whole text", window, 99, fontTextWidth(font, text)},
        {"negative is nothing", window, -5, 0},
        {"no window: the estimate", nullptr, 2, 2 * 80 / 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowTextWidth(c.window, text, font, c.byteCount, 80), c.expected);
    }
}

TEST(RyFontTest, OutsizedFontsAreBounded)
{
    RY_FONT_TEST_PIN();
    RyFont huge(RyString("DejaVu Sans"));
    huge.setPixelSize(1000000);
    RyFont largest(RyString("DejaVu Sans"));
    largest.setPixelSize(4096);
    EXPECT_EQ(fontLineHeight(huge), fontLineHeight(largest)) << "sizes stop at 4096 px";
    // A height above 4096 shows that the limit applies to the font size and not to the line
    // height. The upper bound of 12288 catches a height that still grows with the requested size.
    EXPECT_GT(fontLineHeight(huge), 4096);
    EXPECT_LT(fontLineHeight(huge), 3 * 4096);
}

// Draws each text left-aligned and right-aligned, then compares the two images pixel by pixel. A
// measured width that is off by even one pixel moves the right-aligned text away from its expected
// place.
TEST(RyFontTest, MeasuredEqualsDrawn)
{
    RY_FONT_TEST_PIN();
    RyFont font(RyString("DejaVu Sans"));
    font.setPixelSize(15);
    const int width = 320;
    const int height = fontLineHeight(font) + 4;
    EXPECT_GT(height, 15);
    struct Case {
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"ASCII", "Sign in to continue"},
        {"accented", "R\xc3\xa9seau d\xc3\xa9j\xc3\xa0 connect\xc3\xa9"},
        {"CJK", "\xe7\xbd\x91\xe7\xbb\x9c\xe8\xbf\x9e\xe6\x8e\xa5"},
        {"emoji", "\xf0\x9f\x98\x80\xf0\x9f\x91\x8d"},
        {"mixed", "VPN \xe2\x9c\x93 r\xc3\xa9seau \xe7\xbd\x91 \xf0\x9f\x98\x80!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString text(c.text);
        const int measured = fontTextWidth(font, text);
        ASSERT_GT(measured, 0);
        // The text must fit with room to spare. Otherwise the shift would not be positive and the
        // left-aligned drawing could be cut off at the edge.
        ASSERT_LT(measured, width);
        // Right-aligned, the text starts at width - measured: the drawing
        // equals the left-aligned one moved by exactly that much only when
        // the painter lays out what was measured.
        const std::vector<std::uint32_t> left = drawnTextPixels(text, font, 0, width, height);
        const std::vector<std::uint32_t> right = drawnTextPixels(text, font, 2, width, height);
        const int shift = width - measured;
        int different = 0;
        int inked = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Maps a pixel of the right-aligned image back to the left-aligned one. With a
                // measured width of 120 the shift is 200, so x = 205 is compared with x = 5, and
                // everything before x = 200 must be white.
                const std::uint32_t moved = x >= shift ? left[std::size_t(y * width + x - shift)] : 0xffffffu;
                different += right[std::size_t(y * width + x)] != moved ? 1 : 0;
                inked += right[std::size_t(y * width + x)] != 0xffffffu ? 1 : 0;
            }
        }
        // Two blank images would also show no differences, so some ink is required.
        EXPECT_GT(inked, 0);
        EXPECT_EQ(different, 0);
    }
}

TEST(RyFontTest, CopiesOwnTheirHandles)
{
    RY_FONT_TEST_PIN();
    // Held by pointer so that the original can be destroyed in mid-test while its copies are still
    // in use.
    auto original = std::make_unique<RyFont>(RyString("DejaVu Sans"), 11, 700, true, true);
    original->updateFontHandle();
    ASSERT_TRUE(original->hasNativeHandle());
    RyFont copy(*original);
    EXPECT_FALSE(copy.hasNativeHandle()) << "a copy starts without a handle";
    EXPECT_TRUE(copy.isDirty());
    EXPECT_TRUE(copy == *original);
    RyFont assigned;
    // Gives the target a handle of its own before the assignment, to show that assigning copies
    // the fields and marks the font dirty without dropping that handle.
    assigned.updateFontHandle();
    assigned = *original;
    EXPECT_TRUE(assigned.hasNativeHandle()) << "assignment keeps the old handle until the next update";
    EXPECT_TRUE(assigned.isDirty());
    original.reset();
    // Both still draw with handles of their own (ASan would see a shared one).
    EXPECT_GT(fontTextWidth(copy, RyString("still here")), 0);
    EXPECT_GT(fontTextWidth(assigned, RyString("still here")), 0);
    EXPECT_EQ(assigned.weight(), 700);
    EXPECT_TRUE(assigned.italic());
    EXPECT_TRUE(assigned.underline());
    // Starts as an equal copy with underline on, so changing that one field is all that can make
    // the comparison fail.
    RyFont other = copy;
    other.setUnderline(false);
    EXPECT_FALSE(other == copy) << "underline is one of the six fields";
}

TEST(RyFontTest, UnmatchedFamilyWarnsOncePerProcess)
{
    RY_FONT_TEST_PIN();
    std::vector<std::string> lines;
    // The warning is given once per process, so an earlier test may already have used it up.
    RyFont::TEST_rearmWarning();
    // The sink writes to a local vector by reference, so it has to be removed before the test
    // returns. That is done ahead of the ASSERT below, which returns early on failure.
    const std::int64_t sink = RyLogger::instance().addCallbackSink([&lines](const std::string& line) {
        if (line.find("ry.core.gui.ryfont") != std::string::npos || line.find("police") != std::string::npos) {
            lines.push_back(line);
        }
    });
    RyFont mapped(RyString("Consolas"));
    mapped.updateFontHandle();
    RyFont plain(RyString("DejaVu Sans"));
    plain.updateFontHandle();
    EXPECT_TRUE(lines.empty()) << "an installed or aliased family is matched";
    // Two different missing families are used, so the single expected line shows that the limit
    // covers the whole process and not each family or font.
    RyFont first(RyString("No Such Family Ry"));
    RyFont second(RyString("Another Missing Family Ry"));
    first.updateFontHandle();
    second.updateFontHandle();
    RyLogger::instance().removeCallbackSink(sink);
    ASSERT_EQ(lines.size(), 1u);
    // The literal is split after each \xa9 that precedes "a" or "f". Both letters are hex digits,
    // and a hex escape would swallow them.
    EXPECT_NE(lines[0].find("Erreur lors de la cr\xc3\xa9" "ation de la police, utilisation de la police par d\xc3\xa9"
                            "faut."),
              std::string::npos)
        << lines[0];
    EXPECT_GT(fontTextWidth(first, RyString("drawn anyway")), 0);
}

// Does its own skip and setup in place of RY_FONT_TEST_PIN, because it loads a different font
// configuration and checks for other packages.
TEST(RyFontTest, ShippedFragmentResolvesTheFamilies)
{
    const std::string missing = ry::test::missingFontPackage(false, true);
    if (!missing.empty()) {
        GTEST_SKIP() << "font not installed: " << missing;
    }
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_FRAGMENT_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    FontSystem& fonts = FontSystem::instance();
    EXPECT_EQ(fonts.matchedFamily("Segoe UI"), "Open Sans");
    EXPECT_EQ(fonts.matchedFamily("Consolas"), "DejaVu Sans Mono");
    // A family reached through an alias counts as matched, even though the name it resolves to
    // differs from the one asked for.
    EXPECT_TRUE(fonts.familyMatched("Segoe UI"));
    EXPECT_TRUE(fonts.familyMatched("Consolas"));
}

}  // namespace

// Pixels become points at three quarters, rounded down but never below 1: 16 gives 12, and 1 gives
// 1 where plain division would give 0. For INT_MAX the result is 1610612735, although the product
// by 3 does not fit in 32 bits. Zero and negative sizes store a pixel size of 0 and leave the
// default 9 points as they were.
TEST(RyFontTest, SetPixelSizeTable)
{
    struct Case {
        const char* name;
        std::int32_t pixels;
        std::int32_t points;       // answered and stored
        std::int32_t pixelsAfter;
    };
    const Case cases[] = {
        {"16 px are 12 pt", 16, 12, 16},
        {"1 px is 1 pt", 1, 1, 1},
        {"0 keeps the point size", 0, 9, 0},
        {"a negative size keeps it too", -5, 9, 0},
        {"the largest size does not overflow", INT_MAX, 1610612735, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyFont font;
        EXPECT_EQ(font.setPixelSize(c.pixels), c.points);
        EXPECT_EQ(font.pointSize(), c.points);
        EXPECT_EQ(font.pixelSize(), c.pixelsAfter);
    }
}

TEST(RyFontTest, ReleaseHandleLetsTheNextUseMakeANewOne)
{
    RY_FONT_TEST_PIN();
    RyFont font(RyString("DejaVu Sans"));
    font.updateFontHandle();
    ASSERT_TRUE(font.hasNativeHandle());
    font.releaseHandle();
    EXPECT_FALSE(font.hasNativeHandle());
    EXPECT_EQ(font.nativeDpi(), 0);
    font.releaseHandle();  // twice is harmless
    // Counted after the release, so the difference of 1 is the handle made by nativeHandleFor on
    // the next line.
    const int before = RyFont::TEST_handlesMade();
    EXPECT_NE(font.nativeHandleFor(), nullptr);
    EXPECT_EQ(RyFont::TEST_handlesMade() - before, 1);
    EXPECT_EQ(font.nativeDpi(), 96);

    // A font whose pixel size is set again to the same value keeps its handle.
    font.setPixelSize(14);
    font.updateFontHandle();
    // The first change to 14 has already been turned into a handle at this point, so an increase
    // after it could come only from setting the same size again.
    const int made = RyFont::TEST_handlesMade();
    font.setPixelSize(14);
    EXPECT_FALSE(font.isDirty());
    font.updateFontHandle();
    EXPECT_EQ(RyFont::TEST_handlesMade(), made);
}
