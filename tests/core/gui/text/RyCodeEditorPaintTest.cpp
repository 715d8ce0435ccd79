// The code editor's painting, call by call on the recording painter and in
// pixels on an image surface: frame colours, line numbers, the folded
// region's marker, merged format runs, tabs on the grid and long lines cut
// to what shows.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"

#include "support/gui/PinnedFonts.h"

#include "../../../support/gui/RecordingPainter.h"
#include "CodeEditorTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The event is handed straight to the editor with a painter that keeps its calls as text, so no
// window or surface is needed. The paint area is the whole editor, and the lines come back in the
// order of the calls.
std::vector<std::string> paintRecorded(RyCodeEditor& editor)
{
    RecordingPainter painter;
    PaintEvent event(&painter, RyRect(0, 0, editor.width(), editor.height()));
    editor.event(&event);
    return painter.lines();
}

std::vector<std::string> linesStarting(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : lines) {
        // rfind with position 0 can match only at the start of the line, so a prefix found further
        // in does not count.
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    }
    return out;
}

// The words of a recorded line.
std::vector<std::string> fields(const std::string& line)
{
    // Reading by words drops white space at the ends and shortens runs of it, so text taken from
    // these fields has single spaces between its words.
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// "drawText x y w h flags colour text" lines whose text is `text`.
std::vector<std::vector<std::string>> textCalls(const std::vector<std::string>& lines, const std::string& text)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : linesStarting(lines, "drawText ")) {
        const std::vector<std::string> f = fields(line);
        std::string joined;
        // Fields 0 to 6 are the call's name, x, y, width, height, flags and colour; the text
        // starts at 7 and may span several fields. For "a b" fields 7 and 8 are joined again with
        // one space.
        for (std::size_t i = 7; i < f.size(); ++i)
            joined += (i > 7 ? " " : "") + f[i];
        // Eight fields are the least a call with text can have, so callers may index up to 7 in
        // what they get back.
        if (f.size() >= 8 && joined == text)
            out.push_back(f);
    }
    return out;
}

}  // namespace

TEST(RyCodeEditorPaintTest, FrameFollowsTheFocus)
{
    CodeEditorHarness h;
    h.editor.setPlainText("x");
    std::vector<std::string> lines = paintRecorded(h.editor);
    ASSERT_FALSE(lines.empty());
    // The frame has to be the first call, as its fill would cover whatever was drawn before it.
    // The colour dce0e8 is the 220, 224, 232 of the default style sheet's border.
    EXPECT_EQ(lines.front(), "fillRoundedRect 0 0 420 160 10 ffffff dce0e8 1");
    h.editor.setFocusState(true);
    lines = paintRecorded(h.editor);
    // 3b82f6 is 59, 130, 246, the default focusBorderColour(); size, radius, fill and border width
    // stay as they were.
    EXPECT_EQ(lines.front(), "fillRoundedRect 0 0 420 160 10 ffffff 3b82f6 1");
    EXPECT_EQ(lines.back(), "flush");
}

TEST(RyCodeEditorPaintTest, LineNumbersRightAlignedAndTheCursorLine)
{
    CodeEditorHarness h;
    // The lines hold letters only, so a search for the text "1" or "2" can find nothing but the
    // line numbers.
    h.editor.setPlainText("a\nb\nc");
    // Offset 2 is the "b", just after the first line feed. Lines count from 0 in the editor and
    // from 1 in the gutter, so the cursor line is the one numbered 2.
    h.editor.setCursorPosition(2);  // line 1
    const std::vector<std::string> lines = paintRecorded(h.editor);
    const auto one = textCalls(lines, "1");
    const auto two = textCalls(lines, "2");
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(two.size(), 1u);
    EXPECT_EQ(one[0][5], "38") << "right-aligned";
    EXPECT_EQ(one[0][6], "78808c") << "120/128/140";
    EXPECT_EQ(two[0][6], "374151") << "the cursor line: 55/65/81";
    // Gutter at x 13 (border 1, padding 12): numbers start 4 px in, end
    // 8 px plus the marker column before its right edge.
    const int gutterWidth = h.editor.gutterWidth();
    // 13 plus the 4 px inset.
    EXPECT_EQ(one[0][1], "17");
    // The 18 is the 4 px inset and a marker column of 14 px, and the 8 is the gap after the
    // numbers. Both numbers share one box, and the alignment inside it lines up their right edges.
    EXPECT_EQ(one[0][3], std::to_string(gutterWidth - 18 - 8));
    EXPECT_EQ(one[0][1], two[0][1]);
    EXPECT_EQ(one[0][3], two[0][3]);
}

TEST(RyCodeEditorPaintTest, FoldedRegionMarker)
{
    CodeEditorHarness h;
    h.editor.setPlainText("if {\n x\n}\nafter");
    h.editor.refreshFoldRegions();
    ASSERT_TRUE(h.editor.toggleFold(0));
    const std::vector<std::string> lines = paintRecorded(h.editor);
    const RyRect v = h.editor.viewportRect();
    const auto dots = textCalls(lines, "...");
    ASSERT_EQ(dots.size(), 1u);
    // "if {" is four characters on an 8 px grid, so the text ends 32 px into the viewport.
    const int textEnd = v.x + 4 * 8;
    EXPECT_EQ(dots[0][1], std::to_string(textEnd + 8)) << "8 px after the text";
    EXPECT_EQ(dots[0][6], "78808c");
    const int ruleY = v.y + h.editor.lineHeight() / 2;
    // The rule starts 40 px after the text: a gap of 8, three dots of 8 px each, and another gap
    // of 8. It runs at half the height of the first row.
    const std::string rule = "drawLine " + std::to_string(textEnd + 8 + 24 + 8) + " " + std::to_string(ruleY) + " " +
                             std::to_string(v.x + v.width - 8) + " " + std::to_string(ruleY) + " e2e8f0 1";
    EXPECT_EQ(linesStarting(lines, rule).size(), 1u) << "the rule ends 8 px before the right edge";
    // The line is " x", but the split into words loses its leading space, so "x" is the text to
    // look for.
    EXPECT_TRUE(textCalls(lines, "x").empty()) << "the folded line is not drawn";
    EXPECT_EQ(textCalls(lines, "after").size(), 1u);
}

TEST(RyCodeEditorPaintTest, OverlappingRangesMergeIntoRuns)
{
    // Foreground over 0..6, then a background over 3..9: three runs, the
    // middle one with both.
    class TwoRanges : public RySyntaxHighlighter {
    protected:
        // The block's text is ignored and the ranges are fixed, so the test has to supply a line
        // of at least nine characters.
        void highlightBlock(const RyString&) override
        {
            RyCharFormat red;
            red.setForeground(RyPaintColor(255, 0, 0));
            RyCharFormat blue;
            blue.setForeground(RyPaintColor(0, 0, 255));
            setFormat(0, 6, red);
            // The arguments are start and length, so this covers columns 3 to 8 and overlaps the
            // first range in 3 to 5. The order of the two calls matters: the later one decides the
            // colour there.
            setFormat(3, 6, blue);
        }
    };
    CodeEditorHarness h;
    TwoRanges highlighter;
    h.editor.setSyntaxHighlighter(&highlighter);
    h.editor.setPlainText("abcdefghijkl");
    const std::vector<std::string> lines = paintRecorded(h.editor);
    const RyRect v = h.editor.viewportRect();
    const auto first = textCalls(lines, "abc");
    // Columns 3 to 5 were formatted twice and 6 to 8 once, yet they end up looking the same and
    // must be drawn in one call. Separate "def" and "ghi" calls would leave this search empty.
    const auto middle = textCalls(lines, "defghi");
    const auto rest = textCalls(lines, "jkl");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(middle.size(), 1u) << "the second range's bytes are one run";
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(first[0][6], "ff0000");
    EXPECT_EQ(middle[0][6], "0000ff") << "the second range's foreground wins";
    // Columns from 9 on have no format and take the style sheet's text colour, 24, 28, 36.
    EXPECT_EQ(rest[0][6], "181c24");
    EXPECT_EQ(first[0][1], std::to_string(v.x));
    EXPECT_EQ(middle[0][1], std::to_string(v.x + 3 * 8));
    EXPECT_EQ(rest[0][1], std::to_string(v.x + 9 * 8));
}

TEST(RyCodeEditorPaintTest, TabsKeepTheGridAndLongLinesDrawWhatShows)
{
    CodeEditorHarness h;
    h.editor.setPlainText("a\tb");
    std::vector<std::string> lines = paintRecorded(h.editor);
    const RyRect v = h.editor.viewportRect();
    const auto tabbed = textCalls(lines, "a b");
    ASSERT_EQ(tabbed.size(), 1u) << "the tab drawn as one space, so b sits in column 2";
    EXPECT_EQ(tabbed[0][1], std::to_string(v.x));

    std::string longLine;
    for (int i = 0; i < 10000; ++i)
        longLine += "0123456789";
    h.editor.setPlainText(longLine);
    // The line has 100000 columns, and this scrolls to column 50000 at 8 px each, so text is cut
    // off on both sides. The second argument is the horizontal offset in pixels.
    h.editor.setScrollPosition(0, 50000 * 8);
    lines = paintRecorded(h.editor);
    std::size_t drawnBytes = 0;
    for (const std::string& line : linesStarting(lines, "drawText ")) {
        const std::vector<std::string> f = fields(line);
        // Only calls made up of digits and longer than three characters are added up, which leaves
        // out the gutter's "1".
        if (f.size() >= 8 && f[7].find_first_not_of("0123456789") == std::string::npos && f[7].size() > 3)
            drawnBytes += f[7].size();
    }
    EXPECT_GT(drawnBytes, 0u);
    // The editor is 420 px wide, so about 53 columns can show; with the eight either side that
    // makes some 70 bytes, well under the bound.
    EXPECT_LT(drawnBytes, 200u) << "only the visible columns and eight either side";
}

TEST(RyCodeEditorPaintTest, PixelsOnAnImageSurface)
{
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    // The fonts are set up before the harness is built and, being declared earlier, are torn down
    // after it.
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error();
    CodeEditorHarness h;
    h.editor.setPlainText("x");
    auto canvas = ry::plat::gui::CairoCanvas::createImage(h.editor.width(), h.editor.height());
    ASSERT_NE(canvas, nullptr);
    RyNativeGraphics graphics;
    // This is a plain pointer: the canvas stays owned by the local above, and both it and the
    // graphics must live until the painting has ended.
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(h.editor.width(), h.editor.height());
    RyCairoPainter painter;
    painter.begin(target);
    // Black matches none of the colours expected below, so a spot the editor fails to paint cannot
    // pass.
    painter.clear(RyPaintColor(0, 0, 0));
    PaintEvent event(&painter, RyRect(0, 0, h.editor.width(), h.editor.height()));
    h.editor.event(&event);
    painter.end();
    // The middle of the top row is clear of the rounded corners, and the border is only one pixel
    // thick.
    EXPECT_EQ(canvas->pixel(h.editor.width() / 2, 0), 0xdce0e8u) << "border";
    // This point is inside the border and away from the corner, the gutter and the single "x".
    EXPECT_EQ(canvas->pixel(h.editor.width() - 40, h.editor.height() - 20), 0xffffffu) << "fill";
    // The number column starts at x 13, so a gutter colour at 5 shows that its background also
    // fills the padding to the left.
    EXPECT_EQ(canvas->pixel(5, h.editor.height() / 2), 0xf8fafcu) << "gutter";
}

// Scrolled sideways, the text stays right of the line-number gutter: the
// gutter's pixels are the same as with the view at the left.
TEST(RyCodeEditorPaintTest, TextScrolledSidewaysStaysOutOfTheGutter)
{
    const std::string missingFonts = ry::test::missingFontPackage();
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error();
    CodeEditorHarness h;
    h.editor.resize(300, 120);
    h.editor.setLineNumbersVisible(true);
    std::string text;
    // Each line has 210 characters, far wider than the 300 px editor, so there is room to scroll
    // to the largest offset below.
    for (int i = 0; i < 5; ++i)
        text += "12:00:0" + std::to_string(i) + "  " + std::string(200, 'W') + "\n";
    h.editor.setPlainText(text);
    // Each call paints on a new image, so no pixel from an earlier offset can carry over into the
    // comparison.
    const auto gutterPixels = [&](int offset) {
        h.editor.setScrollPosition(0, offset);
        auto canvas = ry::plat::gui::CairoCanvas::createImage(h.editor.width(), h.editor.height());
        RyNativeGraphics graphics;
        graphics.canvas = canvas.get();
        graphics.kind = RyNativeGraphics::Kind::Image;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics;
        target.clientSize = RyPlatformSize(h.editor.width(), h.editor.height());
        RyCairoPainter painter;
        painter.begin(target);
        painter.clear(RyPaintColor(0, 0, 0));
        PaintEvent event(&painter, RyRect(0, 0, h.editor.width(), h.editor.height()));
        h.editor.event(&event);
        painter.end();
        // The rectangle is asked for on each call, so a gutter that changed size with the
        // scrolling would show up as a different number of pixels.
        const RyRect gutter = h.editor.gutterBackgroundRect();
        std::vector<std::uint32_t> pixels;
        for (int y = gutter.y; y < gutter.y + gutter.height; ++y)
            for (int x = gutter.x; x < gutter.x + gutter.width; ++x)
                pixels.push_back(canvas->pixel(x, y));
        return pixels;
    };
    const std::vector<std::uint32_t> atLeft = gutterPixels(0);
    ASSERT_FALSE(atLeft.empty());
    // 3 px cuts through a character, while 80 and 400 move whole stretches of text past the
    // gutter's edge.
    for (const int offset : {3, 80, 400}) {
        EXPECT_EQ(gutterPixels(offset), atLeft) << "offset " << offset;
        // Without this check an editor that ignored the scroll request would pass, since its
        // gutter would of course look the same.
        EXPECT_EQ(h.editor.horizontalOffset(), offset);
    }
}
