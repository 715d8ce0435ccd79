// RyCairoPainter's text on image surfaces with the pinned test fonts and no
// display: flags, clipping, plain text, colour glyphs, underline and the
// font-handle cache. Checked by relations (ink boxes against measured
// sizes), never by glyph pixels.
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyTraceCounter.h"
#include "core/gui/platform/RyTraceScope.h"
#include "core/platform/gui/CairoCanvas.h"
#include "support/gui/PinnedFonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::plat::gui::CairoCanvas;

// The background that TextSurface clears to; ink is whatever differs from it.
constexpr std::uint32_t kTextWhite = 0xffffff;

// Where anything but the white background was drawn.
struct TextInk {
    // The limits start out of reach on the wrong side, so the first ink pixel replaces all four
    // through min and max.
    int left = 1 << 30;
    int top = 1 << 30;
    int right = -1;  // inclusive
    int bottom = -1;
    int count = 0;
    // right is inclusive, hence the + 1: ink in columns 4 to 6 is 3 wide. Without ink the limits
    // still hold their starting values, so the count is checked first.
    int width() const { return count == 0 ? 0 : right - left + 1; }
    int height() const { return count == 0 ? 0 : bottom - top + 1; }
};

// A painter bound to a white w x h image surface.
struct TextSurface {
    // Declared in the order of dependence: the painter refers to the graphics and the graphics to
    // the canvas, so destruction in reverse order takes the painter first.
    std::unique_ptr<CairoCanvas> canvas;
    RyNativeGraphics graphics;
    RyCairoPainter painter;

    TextSurface(int w, int h)
    {
        canvas = CairoCanvas::createImage(w, h);
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(w, h);
        painter.begin(target);
        painter.clear(RyPaintColor(255, 255, 255));
    }
    // Scans the area with its right and bottom edges excluded. The area must lie inside the
    // surface, because coordinates go to the canvas without clamping.
    TextInk ink(const RyRect& area) const
    {
        TextInk box;
        for (int y = area.y; y < area.y + area.height; ++y) {
            for (int x = area.x; x < area.x + area.width; ++x) {
                // Even the faintest antialiased pixel counts as ink, so a box can be a pixel wider
                // than the solid strokes. This is one reason many checks allow a tolerance.
                if (canvas->pixel(x, y) != kTextWhite) {
                    box.left = std::min(box.left, x);
                    box.right = std::max(box.right, x);
                    box.top = std::min(box.top, y);
                    box.bottom = std::max(box.bottom, y);
                    ++box.count;
                }
            }
        }
        return box;
    }
    TextInk ink() const { return ink(RyRect(0, 0, canvas->width(), canvas->height())); }
};

const RyPaintColor kInk(0, 0, 0);

// Pins the test fonts for one test; a missing font skips it.
#define RY_PIN_TEST_FONTS(emoji)                                               \
    const std::string missingFonts = ry::test::missingFontPackage(emoji);     \
    if (!missingFonts.empty()) {                                               \
        GTEST_SKIP() << "font not installed: " << missingFonts;                \
    }                                                                          \
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);                     \
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error()

// Returns a separate font object on each call, so a test can change weight or underline without
// affecting another. The fixed family and pixel size keep measured and drawn text comparable.
RyFont painterTextFont()
{
    RyFont font(RyString("DejaVu Sans"));
    font.setPixelSize(16);
    return font;
}

TEST(RyCairoPainterTest, TextIsPlainAndComplete)
{
    // The macro must stand directly in the test body: its skip and its ASSERT return from the
    // enclosing function, and the PinnedFonts object it declares has to live until the test ends.
    // False asks for no emoji font.
    RY_PIN_TEST_FONTS(false);
    RyFont font = painterTextFont();
    struct Case {
        const char* name;
        const char* text;
        const char* shorter;  // the same text missing what must be drawn
    };
    // The last text is written as two literals because a hex escape takes in all the hex digits
    // that follow, and b is one. Written as a single literal, \xffb would be a different
    // character.
    const Case cases[] = {
        {"an ampersand is drawn as itself", "A&B", "AB"},
        {"markup is drawn as written", "<b>x</b>", "x"},
        {"invalid bytes draw a replacement", "a\xff" "b", "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextSurface s(300, 40);
        s.painter.drawText(RyRect(0, 0, 300, 40), RyString(c.text), 0, kInk, font);
        const TextInk ink = s.ink();
        const int measured = fontTextWidth(font, RyString(c.text));
        // The ink leaves out the small blank margins that a glyph's advance width includes, so it
        // can differ slightly from the measured width.
        EXPECT_NEAR(ink.width(), measured, 3) << "the ink spans the measured text";
        // Guards the check above. The widths differ by more than 4, so text drawn without the
        // character in question should miss the 3 pixel tolerance.
        EXPECT_GT(measured, fontTextWidth(font, RyString(c.shorter)) + 4);
    }
}

TEST(RyCairoPainterTest, TextFlags)
{
    RY_PIN_TEST_FONTS(false);
    RyFont font = painterTextFont();
    // One line's height serves below both as the offset between top and bottom placement and as
    // the limit that tells one line from two.
    const int line = fontLineHeight(font);
    {
        SCOPED_TRACE("centre (1) and centre + vertical centre + single line (37)");
        // 37 is 32 + 4 + 1: single line, vertical centre and centre. Both values must centre
        // horizontally in the same way.
        for (int flags : {1, 37}) {
            SCOPED_TRACE(flags);
            TextSurface s(220, 60);
            const RyRect rect(10, 5, 200, 50);
            s.painter.drawText(rect, RyString("HHH"), flags, kInk, font);
            const TextInk ink = s.ink();
            ASSERT_GT(ink.count, 0);
            // right is inclusive, so left + right + 1 halved is the true middle of the ink. The
            // rect runs from 10 to 210, which puts the expected middle at 110.
            EXPECT_NEAR((ink.left + ink.right + 1) / 2.0, rect.x + rect.width / 2.0, 1.0);
        }
    }
    {
        SCOPED_TRACE("vertical centre follows the rect's height; bottom sits on it");
        TextSurface low(100, 100);
        TextSurface high(100, 100);
        // 36 is 32 + 4, single line with vertical centre. The middle of a 40 high rect is 20 and
        // of a 60 high one 30, so the ink must move down by 10.
        low.painter.drawText(RyRect(0, 0, 100, 40), RyString("HHH"), 36, kInk, font);
        high.painter.drawText(RyRect(0, 0, 100, 60), RyString("HHH"), 36, kInk, font);
        EXPECT_NEAR(high.ink().top - low.ink().top, 10, 1);
        TextSurface bottom(100, 100);
        bottom.painter.drawText(RyRect(0, 0, 100, 60), RyString("HHH"), 40, kInk, font);
        TextSurface top(100, 100);
        top.painter.drawText(RyRect(0, 0, 100, 60), RyString("HHH"), 32, kInk, font);
        // The two drawings differ only in the bottom flag, 8. Top placement starts the line at 0
        // and bottom placement at 60 - line, and the glyphs' own offset cancels out in the
        // difference.
        EXPECT_EQ(bottom.ink().top - top.ink().top, 60 - line);
    }
    {
        SCOPED_TRACE("single line: a line feed is a space");
        TextSurface one(200, 100);
        one.painter.drawText(RyRect(0, 0, 200, 100), RyString("a\nb"), 32, kInk, font);
        TextSurface spaced(200, 100);
        spaced.painter.drawText(RyRect(0, 0, 200, 100), RyString("a b"), 32, kInk, font);
        TextSurface two(200, 100);
        two.painter.drawText(RyRect(0, 0, 200, 100), RyString("a\nb"), 0, kInk, font);
        // Equal ink boxes mean the line feed took up the same room as a space. A dropped line feed
        // would make the text narrower, and a drawn symbol would change the box too.
        EXPECT_EQ(one.ink().height(), spaced.ink().height());
        EXPECT_EQ(one.ink().width(), spaced.ink().width());
        EXPECT_GT(two.ink().height(), line) << "without single line there are two lines";
    }
    {
        SCOPED_TRACE("two words in a narrow rect wrap only with word break and no single line");
        const RyString words("Hello World");
        // Seven tenths of the full width cannot hold both words on one line. The multiplication
        // has to come first, since 7 / 10 alone is 0 in integers.
        const int narrow = fontTextWidth(font, words) * 7 / 10;
        for (int flags : {0, 1, 2, 4, 8, 16, 17, 32, 36, 37, 40}) {
            SCOPED_TRACE(flags);
            // The surface leaves 10 pixels on each side of the rect, and the height of 180 gives
            // ample room for a second line, so wrapping is not hidden by clipping.
            TextSurface s(narrow + 20, 200);
            s.painter.drawText(RyRect(10, 10, narrow, 180), words, flags, kInk, font);
            const bool wrapped = s.ink().height() > line;
            // 16 is word break and 17 adds centre. The other values lack the 16 bit and must keep
            // the words on one line, cut off at the rect.
            EXPECT_EQ(wrapped, flags == 16 || flags == 17);
        }
    }
}

TEST(RyCairoPainterTest, TextStaysInsideItsRect)
{
    RY_PIN_TEST_FONTS(false);
    RyFont font = painterTextFont();
    // Only 12 pixels high for a 16 pixel font and 30 wide for a long text, so the drawing
    // overflows both ways and the clip has work to do.
    const RyRect rect(20, 20, 30, 12);
    for (int flags : {0, 1, 2, 16, 36}) {
        SCOPED_TRACE(flags);
        TextSurface s(100, 80);
        s.painter.drawText(rect, RyString("Wide text that overflows\nand a second line"), flags, kInk, font);
        const TextInk inside = s.ink(rect);
        EXPECT_GT(inside.count, 0);
        // Both scans count the same surface, so equal totals leave nothing for the outside. The
        // check for ink inside comes first, because an empty drawing would pass this one.
        EXPECT_EQ(s.ink().count, inside.count) << "no ink outside the rect";
    }
}

TEST(RyCairoPainterTest, ColourGlyphsAndUnderline)
{
    {
        SCOPED_TRACE("colour detection");
        struct Case {
            const char* text;
            bool colour;
        };
        // The cases sit on both sides of the range edges: U+25FF is out and U+2600 in, U+27BF is
        // in and U+27C0 out. U+FE0F counts even after a plain letter, and a cut-off sequence must
        // come back as false.
        const Case cases[] = {
            {"", false},
            {"plain", false},
            {"caf\xc3\xa9", false},
            {"\xe2\x97\xbf", false},          // U+25FF
            {"\xe2\x98\x80", true},           // U+2600
            {"\xe2\x9e\xbf", true},           // U+27BF
            {"\xe2\x9f\x80", false},          // U+27C0
            {"x\xef\xb8\x8f", true},          // U+FE0F
            {"A\xf0\x9f\x98\x80", true},      // U+1F600
            {"\xf0\x9f", false},              // a truncated four-byte form
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // Detection looks at the bytes alone and needs neither a surface nor a font, so these
            // cases run before the fonts are pinned.
            EXPECT_EQ(RyCairoPainter::needsColourGlyphPath(c.text), c.colour);
        }
    }
    // True asks for the emoji font as well. If it is missing, only the drawing parts below are
    // left out; the detection cases have run by then.
    RY_PIN_TEST_FONTS(true);
    RyFont font = painterTextFont();
    {
        SCOPED_TRACE("red A and an emoji: colour pixels, one colour scope");
        std::vector<std::string> seen;
        RyTraceScope::observer = [&seen](const char* name, bool entering) {
            if (entering) {
                seen.emplace_back(name);
            }
        };
        TextSurface s(120, 40);
        s.painter.drawText(RyRect(0, 0, 120, 40), RyString("A\xf0\x9f\x98\x80"), 0, RyPaintColor(255, 0, 0), font);
        // Goes over the same spot without an emoji. It must add a second plain text scope but no
        // colour scope, which is how the counts 2 and 1 below come about.
        s.painter.drawText(RyRect(0, 0, 120, 40), RyString("A"), 0, RyPaintColor(255, 0, 0), font);
        // Must happen before seen goes out of scope, because the observer writes into it by
        // reference.
        RyTraceScope::observer = nullptr;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "win32.drawTextColorEmoji"), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "win32.drawText"), 2);
        int coloured = 0;
        for (int y = 0; y < 40; ++y) {
            for (int x = 0; x < 120; ++x) {
                const std::uint32_t p = s.canvas->pixel(x, y);
                const int r = int(p >> 16);
                const int g = int((p >> 8) & 0xff);
                const int b = int(p & 0xff);
                // Red text over white blends to (255, v, v); grey is (v, v, v).
                const bool redOrGrey = (r == 255 && g == b) || (r == g && g == b);
                // A yellow such as (255, 200, 0) has g different from b, so it fails both
                // conditions and counts. No shade of the red A can do that.
                coloured += redOrGrey ? 0 : 1;
            }
        }
        EXPECT_GT(coloured, 10);
    }
    {
        SCOPED_TRACE("underline adds an ink row below the baseline");
        // Works on a copy, so the font used for the plain drawing stays without underline.
        RyFont underlined = font;
        underlined.setUnderline(true);
        TextSurface plain(100, 40);
        TextSurface line(100, 40);
        // None of these three letters reaches below the baseline, so the lowest plain ink marks it
        // and anything lower comes from the underline. Equal tops show that the text itself did
        // not move.
        plain.painter.drawText(RyRect(0, 0, 100, 40), RyString("ace"), 0, kInk, font);
        line.painter.drawText(RyRect(0, 0, 100, 40), RyString("ace"), 0, kInk, underlined);
        EXPECT_GT(line.ink().bottom, plain.ink().bottom);
        EXPECT_EQ(line.ink().top, plain.ink().top);
    }
}

TEST(RyCairoPainterTest, TextReusesTheFontHandle)
{
    RY_PIN_TEST_FONTS(false);
    RyFont font = painterTextFont();
    TextSurface s(100, 30);
    std::map<std::string, std::int64_t> counts;
    // Adds up the amounts by name. The whole map is compared later, so a counter nobody expected
    // fails the test just as a wrong total does.
    RyTraceCounter::observer = [&counts](const char* name, std::int64_t amount) { counts[name] += amount; };
    // The count covers all fonts made so far, including those of other tests, so only differences
    // from this value mean anything. It is read after the font was built and before its first use.
    const int before = RyFont::TEST_handlesMade();
    for (int i = 0; i < 100; ++i) {
        s.painter.drawText(RyRect(0, 0, 100, 30), RyString("label"), 36, kInk, font);
    }
    s.painter.fillRoundedRect(RyRect(0, 0, 10, 10), 3, kInk, kInk, 0);
    s.painter.fillRoundedRectCorners(RyRect(0, 0, 10, 10), 0, 3, 0, 3, kInk, kInk, 0);
    RyTraceCounter::observer = nullptr;
    EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{"win32.drawText.calls", 100},
                                                            {"win32.fillRoundedRect.calls", 1},
                                                            {"win32.fillRoundedRect.perCorner.calls", 1}}));
    // A hundred identical drawings account for one handle. The two shapes drawn in between need
    // none.
    EXPECT_EQ(RyFont::TEST_handlesMade() - before, 1);
    // A changed weight makes the existing handle unusable for this font, so the next drawing must
    // make a second one.
    font.setWeight(700);
    s.painter.drawText(RyRect(0, 0, 100, 30), RyString("label"), 36, kInk, font);
    EXPECT_EQ(RyFont::TEST_handlesMade() - before, 2);
}

TEST(RyCairoPainterTest, TextNeedsABoundPainterARectAndFonts)
{
    RyFont font = painterTextFont();
    {
        SCOPED_TRACE("font system not started: nothing drawn");
        // The font system is one shared instance, so it is shut down here in case something
        // started it earlier. The block has to stand before the fonts are pinned, which starts it
        // again.
        ry::plat::gui::FontSystem::instance().shutdown();
        TextSurface s(60, 30);
        s.painter.drawText(RyRect(0, 0, 60, 30), RyString("x"), 0, kInk, font);
        EXPECT_EQ(s.ink().count, 0);
    }
    RY_PIN_TEST_FONTS(false);
    TextSurface s(60, 30);
    // The fonts are running now, so a blank surface can only come from the rect without width and
    // the empty string. Both calls are judged by the single check after them.
    s.painter.drawText(RyRect(0, 0, 0, 30), RyString("x"), 0, kInk, font);
    s.painter.drawText(RyRect(0, 0, 60, 30), RyString(""), 0, kInk, font);
    EXPECT_EQ(s.ink().count, 0);
    RyCairoPainter unbound;
    // There is no surface to inspect here. The call passes by returning without touching a canvas.
    unbound.drawText(RyRect(0, 0, 60, 30), RyString("x"), 0, kInk, font);
}

}  // namespace
