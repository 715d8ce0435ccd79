// The code editor's viewport: gutter widths, the scroll bars over a long and
// a wide text, keeping the caret inside while typing past the right edge,
// the wheel, the scroll-bar echo guard, a line too wide for 32 bits, and
// the border and padding kept until the style, state, font or name change.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/events/WheelEvent.h"
#include "core/gui/widgets/RyScrollBar.h"

#include "CodeEditorTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

namespace {

// The break goes before each line but the first, so the text has exactly `count` lines and no
// empty one at the end.
std::string shortLines(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "\n" : "") + std::to_string(i);
    return out;
}

bool sendWheel(RyCodeEditor& editor, int delta, bool shift)
{
    WheelEvent event(50, 50, delta, false, shift, false);
    editor.event(&event);
    return event.isAccepted();
}

}  // namespace

// The gutter is 18 px, 18 more with folding, and one character width per digit of the line count.
// 99 lines need two digits, 36 + 16 = 52 px; 100 lines need a third, which makes 60 px.
TEST(RyCodeEditorViewportTest, GutterWidths)
{
    CodeEditorHarness h;
    EXPECT_EQ(h.editor.characterWidth(), 0) << "nothing measured for an empty text";
    EXPECT_EQ(h.editor.gutterWidth(), 18 + 18 + 8) << "8 while unmeasured";
    struct Case {
        int lines;
        bool folding;
        int width;
    };
    for (const Case& c : {Case{1, true, 18 + 18 + 8}, Case{1, false, 18 + 8}, Case{10, true, 18 + 18 + 16},
                          Case{100, true, 18 + 18 + 24}, Case{99, true, 18 + 18 + 16}}) {
        SCOPED_TRACE(std::to_string(c.lines) + (c.folding ? " lines, folding" : " lines"));
        h.editor.setFoldingEnabled(c.folding);
        h.editor.setPlainText(shortLines(c.lines));
        EXPECT_EQ(h.editor.characterWidth(), 8);
        EXPECT_EQ(h.editor.gutterWidth(), c.width);
    }
    // The last case left folding on, so hiding the numbers must take away the whole gutter and not
    // just the digits.
    h.editor.setLineNumbersVisible(false);
    EXPECT_EQ(h.editor.gutterWidth(), 0);
    EXPECT_EQ(h.editor.gutterBackgroundRect(), RyRect());
}

// The vertical bar counts rows and the horizontal one pixels. Each takes room from the viewport,
// so showing one can make the other necessary.
TEST(RyCodeEditorViewportTest, ScrollBarsFollowTheText)
{
    CodeEditorHarness h;
    // A viewport of 20 rows of 20 px: content height 400 plus border and
    // padding (1 + 10 above, 10 + 1 below).
    h.editor.resize(600, 422);
    h.editor.setPlainText(shortLines(100));
    RyScrollBar* vertical = h.editor.verticalScrollBar();
    RyScrollBar* horizontal = h.editor.horizontalScrollBar();
    EXPECT_TRUE(vertical->getVisible());
    EXPECT_FALSE(horizontal->getVisible());
    EXPECT_EQ(h.editor.rowsPerPage(), 20);
    EXPECT_EQ(vertical->minimum(), 0);
    // 100 rows less the 20 on a page: at value 80 the last row sits at the bottom of the viewport.
    EXPECT_EQ(vertical->maximum(), 80);
    EXPECT_EQ(vertical->pageStep(), 20);

    // Twenty lines fit without a bar; a long line brings the horizontal bar,
    // whose height then needs the vertical one.
    h.editor.setPlainText(shortLines(20));
    EXPECT_FALSE(vertical->getVisible());
    h.editor.setCursorPosition(0);
    // The first line becomes 201 characters of 8 px, 1608 px, far wider than the 600 px editor.
    h.editor.insertPlainText(std::string(200, 'w'));
    EXPECT_TRUE(horizontal->getVisible());
    EXPECT_TRUE(vertical->getVisible()) << "the horizontal bar took a row";
    // The horizontal bar takes 14 of the 400 px; the 386 left hold 19 full rows, so one of the 20
    // is out of view.
    EXPECT_EQ(vertical->maximum(), 1);
    const RyRect c = h.editor.contentRect();
    // The vertical bar ends 14 px above the bottom of the content area, which keeps the corner
    // free where the two bars would overlap.
    EXPECT_EQ(vertical->windowGeometry(), RyRect(c.x + c.width - 14, c.y, 14, c.height - 14));
    EXPECT_EQ(horizontal->maximum(), h.editor.contentWidth() - h.editor.viewportRect().width);
    EXPECT_EQ(horizontal->singleStep(), 8);
}

TEST(RyCodeEditorViewportTest, TypingPastTheRightEdgeKeepsTheCaretInside)
{
    CodeEditorHarness h;
    // A longer line below, so the offset is not held back by the end of
    // the content.
    h.editor.setPlainText("\n" + std::string(200, 'z'));
    h.editor.setCursorPosition(0);
    for (int i = 0; i < 100; ++i) {
        h.editor.insertChar('q');
        h.editor.ensureCursorVisible();  // as the key handler does after each key
    }
    const int viewportWidth = h.editor.viewportRect().width;
    // The caret stands at 800 px in the text; less the part scrolled off to the left, this is its
    // place in the viewport. The margin checked below is two characters, 16 px, as that is more
    // than the minimum of 12.
    const int caretX = 100 * 8 - h.editor.horizontalOffset();
    EXPECT_GT(h.editor.horizontalOffset(), 0);
    EXPECT_EQ(viewportWidth - caretX, std::max(2 * 8, 12)) << "the caret stays the margin inside";
    EXPECT_EQ(h.editor.cursorRect().x, h.editor.viewportRect().x + caretX);
    // Going back to the line start must bring the offset to exactly 0, not stop as soon as the
    // caret is in view.
    h.editor.setCursorPosition(0);
    h.editor.ensureCursorVisible();
    EXPECT_EQ(h.editor.horizontalOffset(), 0);
}

// The cases share one editor, and each starts from the row the previous one left: 10, 11, 10, 8,
// 8, 8. Changing their order changes the expected rows.
TEST(RyCodeEditorViewportTest, WheelTable)
{
    CodeEditorHarness h;
    h.editor.setPlainText(shortLines(100));
    struct Case {
        const char* name;
        int delta;
        bool shift;
        bool accepted;
        int firstRow;
        int offset;
    };
    h.editor.setScrollPosition(10, 0);
    // A negative delta scrolls down, one row per 120 units. Sixty units still move a whole row. An
    // event that scrolls nothing is expected back unaccepted.
    const Case cases[] = {
        {"one notch down", -120, false, true, 11, 0},
        {"a part notch is one row", 60, false, true, 10, 0},
        {"two notches up", 240, false, true, 8, 0},
        {"Shift with text that fits", -120, true, false, 8, 0},
        {"zero", 0, false, false, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sendWheel(h.editor, c.delta, c.shift), c.accepted);
        EXPECT_EQ(h.editor.firstVisibleRow(), c.firstRow);
        EXPECT_EQ(h.editor.horizontalOffset(), c.offset);
        EXPECT_EQ(h.editor.verticalScrollBar()->value(), c.firstRow);
    }
    h.editor.setCursorPosition(0);
    h.editor.insertPlainText(std::string(500, 'w'));
    h.editor.setScrollPosition(0, 0);
    EXPECT_TRUE(sendWheel(h.editor, -120, true));
    // One notch sideways is three characters of 8 px, 24 px, which is above the minimum of 16. The
    // horizontal bar holds the same pixel value.
    EXPECT_EQ(h.editor.horizontalOffset(), std::max(3 * 8, 16));
    EXPECT_EQ(h.editor.horizontalScrollBar()->value(), 24);
}

TEST(RyCodeEditorViewportTest, ScrollBarEchoLeavesTheFirstRowAlone)
{
    CodeEditorHarness h;
    h.editor.setPlainText(shortLines(100));
    h.editor.setScrollPosition(30, 0);
    int echoes = 0;
    // Limits the handler to the editor's own writes. The later setValue(12) changes the same bar,
    // and with this still true it would fail the check against row 50.
    bool syncing = true;
    RyObject::connectLambda(h.editor.verticalScrollBar(), &RyScrollBar::valueChanged, [&](int) {
        if (!syncing)
            return;
        ++echoes;
        EXPECT_EQ(h.editor.firstVisibleRow(), 50) << "the editor wrote the bar, not the other way round";
    });
    // The handler runs while the bar is being written, so reading row 50 there means the editor's
    // own row was set first. These two calls together may cause one signal.
    h.editor.setFirstVisibleRow(50);
    h.editor.updateScrollBars();
    EXPECT_EQ(echoes, 1);
    syncing = false;
    EXPECT_EQ(h.editor.firstVisibleRow(), 50);
    // The user moves the bar: the editor follows.
    h.editor.verticalScrollBar()->setValue(12);
    EXPECT_EQ(h.editor.firstVisibleRow(), 12);
}

TEST(RyCodeEditorViewportTest, HugeLineGivesASaturatedPositiveRange)
{
    // 40000 bytes of 65536 px each stand for 2^28 bytes of 8: past 32 bits
    // either way, without a gigabyte of text.
    CodeEditorHarness h;
    h.editor.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(65536, 65536, 17));
    // 40000 * 65536 is 2621440000, above INT_MAX (2147483647). Wrapped into a signed 32-bit int it
    // would be negative and leave the bar without a range.
    h.editor.setPlainText(std::string(40000, 'a'));
    EXPECT_EQ(h.editor.contentWidth(), INT_MAX) << "saturated";
    EXPECT_EQ(h.editor.characterWidth(), 65536);
    RyScrollBar* horizontal = h.editor.horizontalScrollBar();
    EXPECT_TRUE(horizontal->getVisible());
    EXPECT_GT(horizontal->maximum(), 0);
    EXPECT_EQ(horizontal->maximum(), INT_MAX - h.editor.viewportRect().width);
}

TEST(RyCodeEditorViewportTest, LongestLineFollowsEdits)
{
    CodeEditorHarness h;
    h.editor.setPlainText("aaaa\nbb\ncccccc");
    EXPECT_EQ(h.editor.longestLineLength(), 6u);
    h.editor.setCursorPosition(1);
    h.editor.insertPlainText("xxxxxxx");
    EXPECT_EQ(h.editor.longestLineLength(), 11u) << "raised on insert";
    h.editor.erase(0, 11);
    EXPECT_EQ(h.editor.longestLineLength(), 6u) << "the longest line lost: measured again";
    h.editor.erase(h.editor.lineStart(2), 6);
    EXPECT_EQ(h.editor.text(), "\nbb\n");
    EXPECT_EQ(h.editor.longestLineLength(), 2u);
    EXPECT_EQ(h.editor.contentWidth(), 16);
}

// contentRect().y is border plus padding, at first 3 + 6 = 9, so it shows which rules won, while
// the counter shows whether the style was read again. The editor sits in a host widget because one
// step changes an ancestor's sheet.
TEST(RyCodeEditorViewportTest, FrameMetricsAreKeptUntilStyleStateFontOrNameChange)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    RyWidget host;
    auto* editor = new RyCodeEditor(&host);
    editor->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 17));
    editor->setLineNumbersVisible(false);
    editor->resize(400, 300);
    // The editor's own sheet carries the :disabled and #log rules both here and in the first step,
    // so the state and name steps change which rule matches without touching a sheet.
    editor->setStyleSheet(RyString("RyCodeEditor { border-width: 3px; padding: 6px; } "
                                   "RyCodeEditor:disabled { border-width: 5px; } "
                                   "#log { border-width: 7px; }"));
    EXPECT_EQ(editor->contentRect().y, 9);
    const int reads = editor->TEST_frameMetricsReads();
    for (int i = 0; i < 3; ++i) {
        (void)editor->contentRect();
        (void)editor->viewportRect();
        editor->updateScrollBars();
    }
    EXPECT_EQ(editor->TEST_frameMetricsReads(), reads) << "nothing changed: the style is not read again";

    struct Step {
        const char* name;
        std::function<void()> change;
        int top;
    };
    // The steps build on each other: 2 + 10, then 2 + 20 with the host's padding, 5 + 20 disabled,
    // 2 + 20 enabled, 7 + 20 once the name matches #log. The font moves nothing but must still
    // cause a read.
    const Step steps[] = {
        {"own sheet", [&] { editor->setStyleSheet(RyString("RyCodeEditor { border-width: 2px; } "
                                                             "RyCodeEditor:disabled { border-width: 5px; } "
                                                             "#log { border-width: 7px; }")); },
         12},  // the class look's padding of 10 again
        {"an ancestor's sheet", [&] { host.setStyleSheet(RyString("RyCodeEditor { padding: 20px; }")); }, 22},
        {"state", [&] { editor->setEnabled(false); }, 25},
        {"state back", [&] { editor->setEnabled(true); }, 22},
        {"object name", [&] { editor->setObjectName(RyString("log")); }, 27},
        {"font", [&] { editor->setFont(RyFont(RyString("DejaVu Sans Mono"), 12)); }, 27},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken before the change, so a read made by the setter counts too: the setter and the
        // three queries together may cost one.
        const int before = editor->TEST_frameMetricsReads();
        step.change();
        EXPECT_EQ(editor->contentRect().y, step.top);
        EXPECT_EQ(editor->gutterRect().y, step.top);
        (void)editor->contentRect();
        EXPECT_EQ(editor->TEST_frameMetricsReads(), before + 1) << "read once after the change";
    }
}

TEST(RyCodeEditorViewportTest, TheBarsArePlacedAgainOnlyWhenTheirPlaceOrLookChanged)
{
    CodeEditorHarness h;
    h.editor.resize(600, 422);
    h.editor.setPlainText(shortLines(100));
    RyScrollBar* vertical = h.editor.verticalScrollBar();
    ASSERT_TRUE(vertical->getVisible());
    const auto expectAtTheRightEdge = [&](int thickness) {
        const RyRect c = h.editor.contentRect();
        EXPECT_EQ(vertical->geometry(), RyRect(c.x + c.width - thickness, c.y, thickness, h.editor.viewportRect().height));
    };
    expectAtTheRightEdge(14);
    h.editor.appendPlainText("one more");
    expectAtTheRightEdge(14);

    struct Step {
        const char* name;
        std::function<void()> change;
        int thickness;
    };
    // The second step moves the bar while the editor's own size stays the same, so comparing that
    // size alone would not notice it. The third changes just the bar's minimum width.
    const Step steps[] = {
        {"the editor resized", [&] { h.editor.resize(500, 300); }, 14},
        {"the bar moved by someone else", [&] { vertical->setGeometry(0, 0, 30, 30); }, 14},
        {"the bar's look", [&] { vertical->setStyleSheet(RyString("RyScrollBar { min-width: 20px; }")); }, 20},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        h.editor.updateScrollBars();
        if (step.thickness == 14) {
            expectAtTheRightEdge(14);
        } else {
            EXPECT_EQ(vertical->width(), step.thickness) << "the new minimum applies";
        }
    }
}
