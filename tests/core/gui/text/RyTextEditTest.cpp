// The rich-text edit: runs kept in step with edits, the content loaded from
// HTML and carried by undo; its line heights, painting and pointer input
// through a recording painter. Fake measurer (10 px a character), no display.
#include "core/gui/text/RyTextEdit.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"

#include "support/gui/PinnedFonts.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../../support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Joins a fake platform and a RyTextEdit with a fixed-width measurer, for tests that read the runs
// or the recorded painter calls. The pixel numbers expected further down rest on this measurer: a
// character is 10 px wide and a line in the default font 21 px high.
class RichEditHarness {
public:
    RichEditHarness() { edit.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21)); }

    std::vector<std::string> paint()
    {
        // The paint goes through event() and covers the whole edit. Each recorded call comes back
        // as one line of text that begins with the call's name.
        RecordingPainter painter;
        PaintEvent event(&painter, RyRect(0, 0, edit.width(), edit.height()));
        edit.event(&event);
        return painter.lines();
    }
    static std::vector<std::string> starting(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            // With a start position of 0, rfind can match only at the beginning, so this tests for
            // a prefix without searching the rest of the line.
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        }
        return out;
    }
    // Goes by the first occurrence of the needle and answers -1 when the text does not hold it.
    int lineOf(std::string_view needle) const
    {
        const std::size_t at = edit.text().find(needle);
        return at == std::string::npos ? -1 : edit.lineAtPosition(at);
    }

    // Declared before the edit, so it exists before the edit is built and outlives it.
    FakeGuiPlatform platform;
    RyTextEdit edit;
};

// One pair of brackets for each run shows where the runs are cut: bold "ab" before plain "c" gives
// "[ab|b][c]". Only bold and colour are marked; a difference in another attribute shows as a cut
// and nothing more.
std::string richRunTexts(const std::vector<RyRichRun>& runs)
{
    std::string out;
    for (const RyRichRun& run : runs)
        out += "[" + run.text.toStdString() + (run.format.bold ? "|b" : "") + (run.format.hasColor ? "|c" : "") + "]";
    return out;
}

}  // namespace

TEST(RyTextEditTest, TypedTextTakesTheFormatBeforeIt)
{
    RichEditHarness h;
    h.edit.setHtml("<b>bold</b> tail");
    ASSERT_EQ(richRunTexts(h.edit.runs()), "[bold|b][ tail]");
    // Position 4 is the border between the two runs. The typed "x" must join the bold run before
    // it, not the plain run after it.
    h.edit.setCursorPosition(4);
    h.edit.insertPlainText("x");
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[boldx|b][ tail]");

    // At position 0 the first character's format.
    h.edit.setHtml("<font color=\"#ff0000\">red</font> x");
    h.edit.setCursorPosition(0);
    h.edit.insertPlainText("y");
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[yred|c][ x]");

    // Erasing a run's last character joins the equal neighbours.
    h.edit.setHtml("a<b>b</b>a");
    ASSERT_EQ(h.edit.runs().size(), 3u);
    // Once "b" is gone, the two "a" runs lie side by side with the same format and must become
    // one.
    h.edit.setCursorPosition(2);
    h.edit.backspace();
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[aa]");
    EXPECT_TRUE(h.edit.runsMatchText());
}

TEST(RyTextEditTest, EqualHtmlTextKeepsCursorHistoryAndSignals)
{
    RichEditHarness h;
    int changes = 0;
    RyObject::connectLambda(&h.edit, &RyPlainTextEdit::textChanged, [&changes] { ++changes; });
    h.edit.setPlainText("a");
    h.edit.setCursorPosition(1);
    h.edit.insertPlainText("b");
    ASSERT_TRUE(h.edit.canUndo());
    // Reset after the setup, so that only what setHtml raises is counted.
    changes = 0;
    // Same characters, other formatting: the runs are replaced although the text is not, so no
    // textChanged comes, the undo history stays and the cursor keeps its place at 2.
    h.edit.setHtml("<b>ab</b>");
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(h.edit.canUndo());
    EXPECT_EQ(h.edit.cursorPosition(), 2u);
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[ab|b]");
    // The next paint shows the bold run.
    const std::vector<std::string> lines = h.paint();
    EXPECT_EQ(RichEditHarness::starting(lines, "drawText").size(), 1u);

    // A table, then plain text: no table, no line attributes, one plain run.
    h.edit.setHtml("<table><tr><td>x</td></tr></table>after");
    ASSERT_EQ(h.edit.tables().size(), 1u);
    h.edit.setPlainText("after");
    EXPECT_TRUE(h.edit.tables().empty());
    EXPECT_TRUE(h.edit.lineInfos().empty());
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[after]");
    // Also when the text did not change.
    h.edit.setHtml("<b>after</b>");
    // Equal text must not be taken as nothing to do here, or the bold run would survive a call
    // that asks for plain text.
    h.edit.setPlainText("after");
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[after]");
    // The line feed is part of a run's text, and appended text of the same format extends the run
    // instead of starting another.
    h.edit.appendPlainText("more");
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[after\nmore]");
}

TEST(RyTextEditTest, UndoRestoresRunsLineAttributesAndTables)
{
    RichEditHarness h;
    h.edit.setHtml("<h1>Title</h1><table><tr><td>c</td></tr></table><b>end</b>");
    const std::vector<RyRichRun> runs = h.edit.runs();
    const std::vector<RyRichLineInfo> infos = h.edit.lineInfos();
    const std::vector<RyRichTable> tables = h.edit.tables();
    ASSERT_FALSE(tables.empty());
    h.edit.setCursorPosition(h.edit.length());
    h.edit.insertPlainText("zz");
    // A line feed at position 0 pushes the later lines down, so undo has to bring back the line
    // attributes and tables as well as the runs.
    h.edit.setCursorPosition(0);
    h.edit.insertPlainText("\n");
    ASSERT_NE(h.edit.runs(), runs);
    // Two insertions at different places take two undos. The single redo below brings back only
    // the first of them, the "zz" at the end, hence "endzz".
    h.edit.undo();
    h.edit.undo();
    EXPECT_EQ(h.edit.runs(), runs);
    EXPECT_EQ(h.edit.lineInfos(), infos);
    EXPECT_EQ(h.edit.tables(), tables);
    h.edit.redo();
    EXPECT_EQ(h.edit.text().substr(h.edit.length() - 5), "endzz");
}

TEST(RyTextEditTest, ATextChangedAroundTheRunsFallsBackToOnePlainRun)
{
    RichEditHarness h;
    h.edit.setHtml("<b>bold</b>");
    // The raw base-class change, past the runs' upkeep.
    h.edit.RyPlainTextEdit::insertText(0, "x");
    // The text is now "xbold" while the runs still say "bold". The next paint finds the mismatch
    // and puts one plain run in place of them; the bold is lost.
    EXPECT_FALSE(h.edit.runsMatchText());
    h.paint();
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[xbold]");
}

// The one-step insertion and erasure against the per-byte steps on random
// formatted texts.
TEST(RyTextEditTest, OneStepEditsMatchThePerByteSteps)
{
    std::mt19937 random(78113);
    // Tags are picked at random, so they may stay open or be closed without having been opened.
    // "\xC3\xA9" brings in a character of two bytes.
    const std::vector<std::string> pieces = {"<b>", "</b>", "<i>", "</i>", "<font color=\"#00ff00\">", "</font>",
                                             "ab", "c d", "\xC3\xA9", "<br>", "xyz", "<u>", "</u>"};
    for (int round = 0; round < 300; ++round) {
        std::string html;
        const int n = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < n; ++i)
            html += pieces[random() % pieces.size()];
        // Both edits load the same HTML. On the reference only the runs are changed, byte by byte,
        // and its text stays as loaded; that is why runsMatchText() is asked of the fast edit
        // alone.
        RichEditHarness fast;
        RyTextEdit reference;
        fast.edit.setHtml(html);
        reference.setHtml(html);
        SCOPED_TRACE(html);
        if (fast.edit.isEmpty())
            continue;
        const std::size_t p = random() % (fast.edit.length() + 1);
        const std::string inserted(1 + random() % 5, static_cast<char>('k' + random() % 3));
        // Moves back to the start of a character, so an insertion never falls between the two
        // bytes of "\xC3\xA9".
        const std::size_t at = fast.edit.charStartAtOrBefore(p);
        // Read once, before the reference's runs change, and used for each inserted byte, as the
        // one-step insertion gives its whole text a single format.
        const RyRichFormat format = reference.formatForInsertion(at);
        fast.edit.insertText(at, inserted);
        for (std::size_t i = 0; i < inserted.size(); ++i)
            reference.insertRunChar(at + i, inserted[i], format);
        ASSERT_EQ(fast.edit.runs(), reference.runs()) << "insert at " << at;
        ASSERT_TRUE(fast.edit.runsMatchText());

        // Erase a range of whole bytes from the fast edit's text (runs may
        // hold parts of characters; the buffer erases bytes).
        const std::size_t from = random() % fast.edit.length();
        const std::size_t count = 1 + random() % 6;
        // The reference can remove only bytes that exist: with 7 bytes left, a start of 5 and a
        // count of 6 give 2 steps.
        const std::size_t c = std::min(count, fast.edit.length() - from);
        fast.edit.erase(from, count);
        // The index stays at the start, because the next byte moves into the place of the one
        // removed.
        for (std::size_t i = 0; i < c; ++i)
            reference.removeRunChar(from);
        ASSERT_EQ(fast.edit.runs(), reference.runs()) << "erase " << c << " at " << from;
        ASSERT_TRUE(fast.edit.runsMatchText());
    }
}

TEST(RyTextEditTest, AMebibytePasteMergesOnce)
{
    RichEditHarness h;
    h.edit.setHtml("<b>start</b> end");
    h.edit.setCursorPosition(3);
    // Only differences in the counter are compared, since loading the HTML may have merged as
    // well.
    const std::uint64_t before = h.edit.mergeCount();
    // With a merge for each byte, a paste of this size would go over the runs about a million
    // times. The text lands inside "start", so that run grows to 2^20 + 5 bytes and " end" stays
    // apart.
    h.edit.insertPlainText(std::string(std::size_t(1) << 20, 'q'));
    EXPECT_EQ(h.edit.mergeCount() - before, 1u);
    EXPECT_EQ(h.edit.runs().size(), 2u);
    EXPECT_EQ(h.edit.runs()[0].text.toStdString().size(), (std::size_t(1) << 20) + 5);
    const std::uint64_t beforeErase = h.edit.mergeCount();
    // Selects exactly the pasted bytes, so that deleting them must give back the two runs of the
    // beginning, again with a single merge.
    h.edit.setSelection(3, (std::size_t(1) << 20) + 3);
    h.edit.deleteForward();
    EXPECT_EQ(h.edit.mergeCount() - beforeErase, 1u);
    EXPECT_EQ(richRunTexts(h.edit.runs()), "[start|b][ end]");
}

// ---- layout, painting, pointer --------------------------------------------------------

TEST(RyTextEditPaintTest, LineHeights)
{
    RichEditHarness h;
    h.edit.setFont(RyFont("Segoe UI", 10));
    struct Case {
        const char* name;
        const char* html;
        const char* lineText;  // a text on the line measured; null: the table's line
        int height;
    };
    // A text line is its point size + 10 high: 24 gives 34, and the absurd size, cut to 256, gives
    // 266. A table is rows * (10 + 2 * padding + 4) + (rows + 1) * border + 8: two rows with
    // padding 4 and border 1 come to 44 + 3 + 8 = 55. Padding is held to 64 at most and a negative
    // border counts as 0.
    const Case cases[] = {
        {"a 24-point heading", "<h1>Head</h1>normal", "Head", 34},
        {"normal text at 10 points", "<h1>Head</h1>normal", "normal", 20},
        {"a rule", "above<hr>below", nullptr, 12},
        {"a two-row table", "<table border=1 cellpadding=4><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
         nullptr, 55},
        {"an absurd font size is clamped to 256 points", "<span style=\"font-size: 2000000000pt\">x</span>", "x",
         256 + 10},
        {"a negative border counts as none", "<table border=-5 cellpadding=4><tr><td>a</td></tr><tr><td>c</td></tr></table>",
         nullptr, 2 * 22 + 8},
        {"a huge padding is bounded", "<table border=1 cellpadding=99999><tr><td>a</td></tr></table>", nullptr,
         1 * (10 + 2 * 64 + 4) + 2 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.edit.setHtml(c.html);
        // Stays -1 when no line fits the case, and the assertion below then ends the test before a
        // height is asked for.
        int line = -1;
        if (c.lineText != nullptr) {
            line = h.lineOf(c.lineText);
        } else if (!h.edit.tables().empty()) {
            line = h.edit.tables()[0].lineIndex;
        } else {
            for (int i = 0; i < h.edit.lineCount(); ++i) {
                if (h.edit.lineInfo(i).horizontalRule)
                    line = i;
            }
        }
        ASSERT_GE(line, 0);
        EXPECT_EQ(h.edit.richLineHeight(line), c.height);
    }
    // The drawn font is clamped as well.
    EXPECT_EQ(h.edit.fontForFormat(h.edit.runs()[0].format).pointSize(), 10);
    RyRichFormat huge;
    huge.fontSize = 2000000000;
    EXPECT_EQ(h.edit.fontForFormat(huge).pointSize(), 256);
    huge.fontSize = -4;
    EXPECT_EQ(h.edit.fontForFormat(huge).pointSize(), 10);
}

TEST(RyTextEditPaintTest, ACentredLineShiftsItsTextButNotTheSelectionOrCaret)
{
    RichEditHarness h;
    h.edit.setHtml("<p align=\"center\">ab</p>");
    // Selecting only "a" gives a selection and, with the focus, a caret at its end, so one paint
    // shows both next to the text.
    h.edit.setSelection(0, 1);
    h.edit.setFocusState(true);
    const std::vector<std::string> lines = h.paint();
    // Content 394 wide from x 13, the text 20: shifted by 187.
    const std::vector<std::string> text = RichEditHarness::starting(lines, "drawText");
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].rfind("drawText 200 ", 0), 0u) << text[0];
    // The selection begins at the content's left edge and is one character wide, so the caret
    // stands at 13 + 10 = 23, as if the line were not centred. The caret runs from 15 to 28, 4 px
    // short of the 21 px line at each end.
    EXPECT_EQ(RichEditHarness::starting(lines, "fillRect"),
              std::vector<std::string>{"fillRect 13 11 10 21 dbeafe dbeafe 0"});
    EXPECT_EQ(RichEditHarness::starting(lines, "drawLine"), std::vector<std::string>{"drawLine 23 15 23 28 181c24 1"});
}

TEST(RyTextEditPaintTest, ListMarkers)
{
    RichEditHarness h;
    h.edit.setHtml("<ul><li>item</li></ul>");
    const int line = h.lineOf("item");
    ASSERT_EQ(h.edit.lineInfo(line).indent, 1);
    std::vector<std::string> text = RichEditHarness::starting(h.paint(), "drawText");
    // The marker is a text of its own, drawn before the item in a box of 24 px at 13; the item
    // begins at 13 + 24 = 37.
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0], "drawText 13 11 24 21 36 181c24 \xE2\x80\xA2");
    EXPECT_EQ(text[1].rfind("drawText 37 11 ", 0), 0u) << text[1];

    h.edit.setHtml("<ol start=\"0\"><li>zero</li><li>one</li></ol>");
    ASSERT_EQ(h.edit.lineInfo(h.lineOf("zero")).listNumber, 0);
    text = RichEditHarness::starting(h.paint(), "drawText");
    // No marker for number 0; "1." for the next item.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text[0].rfind("drawText 37 ", 0), 0u) << text[0];
    // The second item's marker is one line further down, at 11 + 21 = 32.
    EXPECT_EQ(text[1], "drawText 13 32 24 21 36 181c24 1.");
}

TEST(RyTextEditPaintTest, DisabledRunsAreGreyWithoutStrikeOut)
{
    RichEditHarness h;
    h.edit.setHtml("<font color=\"#ff0000\"><s>red</s></font>");
    std::vector<std::string> lines = h.paint();
    EXPECT_EQ(RichEditHarness::starting(lines, "drawText"), std::vector<std::string>{"drawText 13 11 394 21 36 ff0000 red"});
    // The edit has not been given the focus, so there is no caret and the one line drawn is the
    // strike-out.
    EXPECT_EQ(RichEditHarness::starting(lines, "drawLine").size(), 1u);
    h.edit.setEnabled(false);
    lines = h.paint();
    EXPECT_EQ(RichEditHarness::starting(lines, "drawText"), std::vector<std::string>{"drawText 13 11 394 21 36 969696 red"});
    EXPECT_TRUE(RichEditHarness::starting(lines, "drawLine").empty());
}

TEST(RyTextEditPaintTest, WheelAndClicks)
{
    RichEditHarness h;
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += "row\n";
    h.edit.setPlainText(text);
    // 31 lines of 21 px, 6 fit into 138: the first line runs 0 ... 25.
    struct Case {
        int delta;
        int before;
        int after;
    };
    // A delta of 120 is one row, so 240 goes from 10 to 8, but the small delta -30 still moves a
    // whole row. The result is held between 0 and 25, also when the row set beforehand was 99.
    const Case wheel[] = {{240, 10, 8}, {-30, 10, 11}, {-120, 25, 25}, {120, 0, 0}, {-120, 99, 25}};
    for (const Case& c : wheel) {
        SCOPED_TRACE(testing::Message() << "delta " << c.delta << " from " << c.before);
        h.edit.setFirstVisibleRow(c.before);
        WheelEvent event(10, 20, c.delta, false, false, false);
        // Ignored first, so that an accepted event afterwards is the edit's doing; it accepts even
        // at the ends, where nothing scrolls.
        event.ignore();
        h.edit.event(&event);
        EXPECT_TRUE(event.accepted());
        EXPECT_EQ(h.edit.firstVisibleRow(), c.after);
    }

    h.edit.setPlainText("ab\ncd");
    h.edit.setSelection(1, 1);
    h.edit.moveCursorToPoint(300, 11 + 5);  // right of the line end
    EXPECT_EQ(h.edit.cursorPosition(), 2u);
    // 11 px into the content is just past the first character, so column 1; a point below the text
    // counts for the last line, which starts at 3, giving 3 + 1 = 4. The anchor stays at 1, so the
    // move extends the selection.
    h.edit.moveCursorToPoint(13 + 11, 150);  // below the last line
    EXPECT_EQ(h.edit.cursorPosition(), 4u);
    EXPECT_EQ(h.edit.anchor(), 1u);
}

// ---- on an image surface, through the cairo painter and the Pango measurer ----------

namespace {

// Paints the edit onto an image of its own size and hands the image to the caller, or null when it
// could not be created. The paint target only points to the local graphics object, and that to the
// canvas, so both have to live until end().
std::unique_ptr<ry::plat::gui::CairoCanvas> paintRichEditOnSurface(RyTextEdit& edit)
{
    auto canvas = ry::plat::gui::CairoCanvas::createImage(edit.width(), edit.height());
    if (!canvas)
        return nullptr;
    RyNativeGraphics graphics;
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(edit.width(), edit.height());
    RyCairoPainter painter;
    painter.begin(target);
    // This colour is dark enough to count as ink in the checks below (16, 32 and 48 are all under
    // 120), so a spot the edit leaves unpainted makes a check for no ink fail.
    painter.clear(RyPaintColor(0x10, 0x20, 0x30));
    PaintEvent event(&painter, RyRect(0, 0, edit.width(), edit.height()));
    edit.event(&event);
    painter.end();
    return canvas;
}

// Pixels in [x0, x1) x [y0, y1) for which `match` holds.
template <typename Match>
int richSurfaceCount(const ry::plat::gui::CairoCanvas& canvas, int x0, int x1, int y0, int y1, Match match)
{
    int n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            // Drops the top byte and splits the rest into red, green and blue, each from 0 to 255.
            const std::uint32_t p = canvas.pixel(x, y) & 0xffffff;
            n += match(int(p >> 16), int((p >> 8) & 0xff), int(p & 0xff)) ? 1 : 0;
        }
    }
    return n;
}

}  // namespace

TEST(RyTextEditPaintTest, OnASurfaceTheBulletInksItsBoxAndDisabledRunsAreGrey)
{
    const std::string missingFonts = ry::test::missingFontPackage(false, true);
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    // Set up before the edit and released after it. Real glyphs are drawn here, so the test counts
    // pixels of a colour within an area instead of comparing exact shapes.
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error();
    FakeGuiPlatform platform;
    RyTextEdit edit;
    edit.setHtml("<ul><li><font color=\"#ff0000\">item</font></li></ul>");
    const int line = edit.lineAtPosition(edit.text().find("item"));
    ASSERT_EQ(line, 0);
    const int h = edit.richLineHeight(0);
    // The limits are loose because smoothed glyph edges mix the text's colour with the background.
    const auto dark = [](int r, int g, int b) { return r < 120 && g < 120 && b < 120; };
    const auto red = [](int r, int g, int b) { return r > 150 && g < 110 && b < 110; };
    auto canvas = paintRichEditOnSurface(edit);
    ASSERT_NE(canvas, nullptr);
    // The marker box is 13 ... 37, the text starts at 37.
    EXPECT_GT(richSurfaceCount(*canvas, 13, 37, 11, 11 + h, dark), 0);
    // The marker takes the edit's own text colour, not the red of its item.
    EXPECT_EQ(richSurfaceCount(*canvas, 13, 37, 11, 11 + h, red), 0);
    EXPECT_GT(richSurfaceCount(*canvas, 37, 200, 11, 11 + h, red), 0);
    // Nothing drawn left of the marker box inside the frame.
    EXPECT_EQ(richSurfaceCount(*canvas, 2, 12, 11, 11 + h, dark), 0);

    edit.setEnabled(false);
    // Painted on a new canvas, so no red can be left from the first paint.
    canvas = paintRichEditOnSurface(edit);
    ASSERT_NE(canvas, nullptr);
    EXPECT_EQ(richSurfaceCount(*canvas, 37, 200, 11, 11 + h, red), 0);
    // Channels that lie close together rule out red, and the limit of 240 leaves out a near-white
    // background. The disabled colour 0x96 is 150 and falls inside the range.
    const auto grey = [](int r, int g, int b) {
        return std::abs(r - g) < 16 && std::abs(g - b) < 16 && r > 140 && r < 240;
    };
    EXPECT_GT(richSurfaceCount(*canvas, 37, 200, 11, 11 + h, grey), 0);
}

TEST(RyTextEditPaintTest, OnASurfaceACentredLineInksTheMiddleAndTheCaretStaysLeft)
{
    const std::string missingFonts = ry::test::missingFontPackage(false, true);
    if (!missingFonts.empty())
        GTEST_SKIP() << "font not installed: " << missingFonts;
    ry::test::PinnedFonts pinnedFonts(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinnedFonts.started()) << pinnedFonts.error();
    FakeGuiPlatform platform;
    RyTextEdit edit;
    edit.setHtml("<p align=\"center\">mmmm</p>");
    edit.setCursorPosition(0);
    edit.setFocusState(true);
    const int h = edit.richLineHeight(0);
    // The width depends on the real font, so it is measured and the start worked out from it: a
    // width of 60 would put the text at 13 + 167 = 180.
    const int textWidth = edit.textWidth(0, 4);
    ASSERT_GT(textWidth, 0);
    // Content from x 13, 394 wide: the text starts at 13 + (394 - w) / 2.
    const int start = 13 + (394 - textWidth) / 2;
    const auto ink = [](int r, int g, int b) { return r < 120 && g < 120 && b < 120; };
    const auto canvas = paintRichEditOnSurface(edit);
    ASSERT_NE(canvas, nullptr);
    EXPECT_GT(richSurfaceCount(*canvas, start - 1, start + textWidth + 1, 11, 11 + h, ink), 0);
    // Left of the text only the caret's column at x 13 (±1 px) is dark.
    EXPECT_EQ(richSurfaceCount(*canvas, 15, start - 2, 11, 11 + h, ink), 0);
    // Looks 5 px inside the line at top and bottom, because the caret is shorter than the line.
    EXPECT_GT(richSurfaceCount(*canvas, 12, 15, 11 + 5, 11 + h - 5, ink), 0);
}
