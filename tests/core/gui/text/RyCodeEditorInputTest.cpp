// The code editor's input on synthetic events: fold-marker clicks, clicks
// that never scroll, drag selection with auto-scroll ticks from the loop,
// tab stops, Enter between braces, the closing-brace dedent, which keys
// schedule a fold refresh, and Ctrl+V.
#include "core/gui/text/RyCodeEditor.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/tooltip/RyToolTip.h"
#include "core/gui/tooltip/RyToolTipPopup.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/gui/itemviews/RyStandardItem.h"
#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/gui/events/MouseEvent.h"
#include "core/runtime/RyTimer.h"

#include "CodeEditorTestSupport.h"
#include "support/gui/MemberClipboardIntegration.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each line reads "row N" and so has at least five characters, which leaves room for clicks a few
// columns in.
std::string manyLines(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i ? "\n" : "") + std::string("row ") + std::to_string(i);
    return out;
}

// The event goes straight to the editor and is handled before this returns, with no event loop
// involved. A move carries no button, so a drag depends on the press sent before it.
void mouse(RyCodeEditor& editor, std::int32_t type, int x, int y, bool shift = false)
{
    MouseEvent event(type, x, y, type == Event::MouseMove ? RyMouseButton::None : RyMouseButton::Left, false, shift,
                     false);
    editor.event(&event);
}

// The plain edit takes keys only while focused.
void key(RyCodeEditor& editor, std::int32_t code, char16_t text = 0, bool shift = false)
{
    editor.setFocusState(true);
    // The flag after the text says whether the key carries a character. key(editor, 13) is
    // therefore a bare Enter, and key(editor, 0, u'{') is a character without a key code.
    KeyEvent event(code, false, shift, false, text, text != 0, Event::KeyPress);
    editor.event(&event);
}

// Sends one key event per byte, so it suits ASCII only; a two-byte UTF-8 character would arrive as
// two separate characters.
void type(RyCodeEditor& editor, const std::string& text)
{
    for (const char c : text)
        key(editor, 0, static_cast<char16_t>(c));
}

}  // namespace

TEST(RyCodeEditorInputTest, MarkerClickExpandsAndClicksNeverScroll)
{
    CodeEditorHarness h;
    h.editor.setPlainText(manyLines(10) + "\n{\na\nb\n}\n" + manyLines(20));
    h.editor.refreshFoldRegions();
    ASSERT_TRUE(h.editor.toggleFold(10));
    h.editor.setScrollPosition(9, 0);  // line 9 on top, the folded line 10 below it
    // Row 10 with row 9 on top places the marker in the second row of the gutter.
    const RyRect marker = h.editor.foldMarkerRect(10, 9, h.editor.lineHeight(), h.editor.gutterRect());
    mouse(h.editor, Event::MouseButtonPress, marker.x + 2, marker.y + 2);
    EXPECT_FALSE(h.editor.foldRegions()[0].folded) << "expanded";
    EXPECT_EQ(h.editor.documentLineOfRow(h.editor.firstVisibleRow()), 9) << "the top line kept";

    // A click on the last visible row moves the caret there and scrolls
    // nothing, even though the caret row is at the page's edge.
    const RyRect v = h.editor.viewportRect();
    const int lastRow = h.editor.rowsPerPage() - 1;
    // Characters are 8 pixels wide, so one pixel beyond three of them lands on column 3, away from
    // the midpoint where rounding could tip to column 4.
    mouse(h.editor, Event::MouseButtonPress, v.x + 3 * 8 + 1, v.y + lastRow * h.editor.lineHeight() + 2);
    mouse(h.editor, Event::MouseButtonRelease, v.x + 3 * 8 + 1, v.y + lastRow * h.editor.lineHeight() + 2);
    EXPECT_EQ(h.editor.firstVisibleRow(), 9);
    EXPECT_EQ(h.editor.lineAtPosition(h.editor.cursorPosition()), 9 + lastRow);
    EXPECT_EQ(h.editor.cursorPosition() - h.editor.lineStart(9 + lastRow), 3u);
}

TEST(RyCodeEditorInputTest, DragBelowTheViewportScrollsPerTick)
{
    CodeEditorHarness h;
    h.editor.setPlainText(manyLines(200));
    const RyRect v = h.editor.viewportRect();
    const int lh = h.editor.lineHeight();
    mouse(h.editor, Event::MouseButtonPress, v.x + 2, v.y + 2);
    ASSERT_TRUE(h.editor.isSelecting());
    // Three line heights past the bottom edge: 3 + 1 rows a step.
    const int belowY = v.y + v.height + 3 * lh - 1;
    // The last pixel row inside the viewport is v.y + v.height - 1, so this point lies exactly 3 *
    // lh below it.
    mouse(h.editor, Event::MouseMove, v.x + 2, belowY);
    EXPECT_EQ(h.editor.firstVisibleRow(), 4) << "the move itself steps once";
    int ticks = 0;
    int lastRow = h.editor.firstVisibleRow();
    // The loop ends after three ticks or as soon as the timer stops, so a timer that gives up
    // early fails the count below instead of hanging the test.
    while (ticks < 3 && h.editor.autoScrollTimer()->isActive()) {
        (void)h.app.processEvents(true);
        // A pass through the event loop need not include a tick. Only a changed top row counts as
        // one, and it must have moved by the same 4 rows as the first move did.
        if (h.editor.firstVisibleRow() != lastRow) {
            EXPECT_EQ(h.editor.firstVisibleRow() - lastRow, 4) << "tick " << ticks;
            lastRow = h.editor.firstVisibleRow();
            ++ticks;
        }
    }
    EXPECT_EQ(ticks, 3) << "the timer stopped before three ticks";
    EXPECT_EQ(h.editor.anchor(), 0u) << "the selection grows from the press";
    // After scrolling, the caret has to have followed to the last row of the page. Only a lower
    // bound is checked, since the column within that line does not matter here.
    EXPECT_GE(h.editor.cursorPosition(), h.editor.lineStart(lastRow + h.editor.rowsPerPage() - 1));

    // The release is back inside the viewport; it must end the selection and stop the timer, or
    // the view would go on scrolling with no button held.
    mouse(h.editor, Event::MouseButtonRelease, v.x + 2, v.y + 2);
    EXPECT_FALSE(h.editor.isSelecting());
    EXPECT_FALSE(h.editor.autoScrollTimer()->isActive());
}

TEST(RyCodeEditorInputTest, TabStops)
{
    struct Case {
        const char* name;
        const char* text;
        std::size_t cursor;
        bool shift;
        const char* result;
        std::size_t cursorAfter;
    };
    // Stops lie every four columns. For "\tab" the tab reaches column 4 and the letters column 6,
    // so two spaces lead to 8 and the offset goes from 3 to 5. Shift+Tab removes one level, a tab
    // or up to four spaces, and moves the cursor back by as much, but not below the line start:
    // from offset 2 with four spaces removed it ends at 0.
    const Case cases[] = {
        {"column 6 takes two spaces", "abcdef", 6, false, "abcdef  ", 8},
        {"column 8 takes four", "abcdefgh", 8, false, "abcdefgh    ", 12},
        {"a tab counts to its stop", "\tab", 3, false, "\tab  ", 5},
        {"Shift+Tab takes one leading tab only", "\t\tx", 3, true, "\tx", 2},
        {"Shift+Tab takes up to four spaces", "      x", 7, true, "  x", 3},
        {"Shift+Tab inside the indentation", "    x", 2, true, "x", 0},
        {"Shift+Tab without indentation", "x", 1, true, "x", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeEditorHarness h;
        h.editor.setPlainText(c.text);
        h.editor.setCursorPosition(c.cursor);
        // Tab is sent as key code 9 without a character, so the spaces in the result come from the
        // editor's own handling of the key.
        key(h.editor, 9, 0, c.shift);
        EXPECT_EQ(h.editor.text(), c.result);
        EXPECT_EQ(h.editor.cursorPosition(), c.cursorAfter);
    }
}

TEST(RyCodeEditorInputTest, EnterBetweenBracesAndTheClosingBraceDedent)
{
    CodeEditorHarness h;
    h.editor.setPlainText("    if {}");
    h.editor.setCursorPosition(8);  // between the braces
    key(h.editor, 13);
    // The middle line gets the indentation of the "if" line plus four, 8 spaces, and the closing
    // brace goes back to 4. The cursor belongs after the 8 spaces, at 8 + 1 + 8 = 17.
    EXPECT_EQ(h.editor.text(), "    if {\n        \n    }");
    EXPECT_EQ(h.editor.cursorPosition(), std::string("    if {\n        ").size()) << "on the middle line";
    // The key makes two line breaks and two indentations, and all of it has to come back with a
    // single undo.
    h.editor.undo();
    EXPECT_EQ(h.editor.text(), "    if {}") << "one undo step";

    CodeEditorHarness brace;
    // The second line holds twelve spaces and nothing else. Typing the brace there cuts them to
    // the four of the line with the matching opening brace.
    brace.editor.setPlainText("    while {\n            ");
    brace.editor.setCursorPosition(brace.editor.length());
    type(brace.editor, "}");
    EXPECT_EQ(brace.editor.text(), "    while {\n    }");
    EXPECT_EQ(brace.editor.cursorPosition(), brace.editor.length());

    // With no braces around the cursor and no indentation to copy, Enter adds a line break alone.
    CodeEditorHarness plain;
    plain.editor.setPlainText("a");
    plain.editor.setCursorPosition(1);
    key(plain.editor, 13);
    type(plain.editor, "b");
    EXPECT_EQ(plain.editor.text(), "a\nb");
}

TEST(RyCodeEditorInputTest, AFoldRefreshFiredBeforeItsDeadlineWaitsForTheRest)
{
    CodeEditorHarness h;
    h.editor.setPlainText("x");
    h.editor.setCursorPosition(1);
    // Stopping the timer first makes sure that the active state checked below comes from the typed
    // keys and not from setPlainText.
    h.editor.foldRefreshTimer()->stop();
    key(h.editor, 0, u'{');
    key(h.editor, 13, 0);
    key(h.editor, 0, u'}');
    ASSERT_TRUE(h.editor.foldRefreshTimer()->isActive()) << "the first edit started it, the later ones kept it";
    ASSERT_TRUE(h.editor.foldRegions().empty());
    // Fired at once, long before 250 ms after the last edit: nothing is
    // refreshed yet and the timer runs again for the rest.
    h.editor.foldRefreshTimer()->timeout();
    EXPECT_TRUE(h.editor.foldRegions().empty());
    EXPECT_TRUE(h.editor.foldRefreshTimer()->isActive());
    // The interval is in microseconds, so the bound is the full 250 ms. A restarted wait may cover
    // what is left, never more.
    EXPECT_LE(h.editor.foldRefreshTimer()->intervalUs(), 250000);
}

// Ctrl and the space code are sent without a character, so there is no text that the editor could
// insert.
void ctrlSpace(RyCodeEditor& editor)
{
    editor.setFocusState(true);
    KeyEvent event(0x20, true, false, false, 0, false, Event::KeyPress);
    editor.event(&event);
}

TEST(RyCodeEditorInputTest, CompletionFollowsTheWordAtTheCursor)
{
    CodeEditorHarness h;
    // The test keeps ownership and deletes the completer itself further down, while the editor is
    // still in use.
    auto* completer = new RyCompleter;
    completer->setCandidates({RyString("alpha"), RyString("alpine"), RyString("beta")});
    h.editor.setCompleter(completer);
    type(h.editor, "a");
    EXPECT_FALSE(completer->isPopupVisible()) << "one letter shows nothing";
    type(h.editor, "l");
    EXPECT_TRUE(completer->isPopupVisible()) << "the second letter shows the pop-up";
    EXPECT_EQ(completer->completionPrefix(), RyString("al"));
    EXPECT_EQ(completer->completionCount(), 2);
    EXPECT_EQ(completer->widget(), &h.editor);

    key(h.editor, 27);
    EXPECT_FALSE(completer->isPopupVisible()) << "Escape goes to the completer";
    EXPECT_EQ(h.editor.text(), "al");

    // The space ends the word, so the prefix at the cursor is now empty. Ctrl+Space skips the
    // length check, and an empty prefix matches all three candidates.
    type(h.editor, " ");
    EXPECT_FALSE(completer->isPopupVisible());
    ctrlSpace(h.editor);
    EXPECT_TRUE(completer->isPopupVisible()) << "Ctrl+Space forces it with an empty prefix";
    EXPECT_EQ(completer->completionCount(), 3);
    EXPECT_EQ(h.editor.text(), "al ") << "Ctrl+Space types nothing";

    // A provider refills the completer's standard model for the word.
    std::vector<std::string> asked;
    // The lambda holds asked by reference, so the vector has to live as long as typing can still
    // reach the provider.
    h.editor.setCompletionProvider([&asked](RyCodeEditor*, const RyString& prefix, int, bool) {
        asked.push_back(prefix.toStdString());
        return std::vector<RyCompletionItem>{{RyString("beta"), RyString("beta()"), RyString("a call")},
                                             {RyString("bet"), RyString(), RyString()}};
    });
    // The text is now "al be". The provider is not asked for "b", which is below the two-letter
    // minimum, and the prefix is the current word alone.
    type(h.editor, "be");
    ASSERT_EQ(asked, (std::vector<std::string>{"be"})) << "asked once the word is long enough";
    auto* model = completer->defaultModel();
    ASSERT_EQ(model->rowCount(RyModelIndex()), 2);
    // An item's second text becomes the row's edit text and its third the tool tip. The second
    // item has no such text, so its edit text falls back to the first, "bet".
    RyStandardItem* first = model->itemFromIndex(model->index(0, 0, RyModelIndex()));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->editText(), RyString("beta()"));
    EXPECT_EQ(first->toolTip(), RyString("a call"));
    EXPECT_EQ(model->itemFromIndex(model->index(1, 0, RyModelIndex()))->editText(), RyString("bet"));
    EXPECT_TRUE(completer->isPopupVisible());

    h.editor.setFocusState(true);
    MouseEvent press(Event::MouseButtonPress, 100, 5, RyMouseButton::Left, false, false, false);
    h.editor.event(&press);
    EXPECT_FALSE(completer->isPopupVisible()) << "a press hides the pop-up";

    // The editor still refers to the completer at this point. It has to notice the deletion by
    // itself, and the key typed afterwards must work without it.
    delete completer;
    EXPECT_EQ(h.editor.completer(), nullptr) << "a deleted completer reads as none";
    type(h.editor, "x");
    EXPECT_EQ(h.editor.text().substr(h.editor.text().size() - 1), "x");
}

TEST(RyCodeEditorInputTest, WhichKeysScheduleAFoldRefresh)
{
    struct Case {
        const char* name;
        std::int32_t code;
        char16_t text;
        bool schedules;
    };
    // A refresh is due for keys that can change the brace structure or the line count: the two
    // braces, Enter, and the deleting keys, which may remove either. A letter or Tab changes the
    // text as well but leaves the timer stopped.
    const Case cases[] = {
        {"a letter", 0, u'q', false},
        {"an opening brace", 0, u'{', true},
        {"a closing brace", 0, u'}', true},
        {"Enter", 13, 0, true},
        {"Backspace", 8, 0, true},
        {"Delete", 46, 0, true},
        {"Tab", 9, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodeEditorHarness h;
        h.editor.setPlainText("ab cd");
        // In the middle of the text Backspace and Delete both have a character to remove, so
        // neither case passes or fails for lack of an edit.
        h.editor.setCursorPosition(2);
        h.editor.foldRefreshTimer()->stop();
        key(h.editor, c.code, c.text);
        EXPECT_EQ(h.editor.foldRefreshTimer()->isActive(), c.schedules);
    }
}

TEST(RyCodeEditorInputTest, CtrlVPastesHidesThePopupAndKeepsTheCaretInView)
{
    ry::test::MemberClipboardIntegration* integration = nullptr;
    RyGuiApplication app([&integration] {
        // The raw pointer is taken before the move empties owned. The integration belongs to the
        // receiver of the returned pointer from then on, and the test uses integration only to
        // fill the clipboard.
        auto owned = std::make_unique<ry::test::MemberClipboardIntegration>();
        integration = owned.get();
        return std::unique_ptr<RyPlatformIntegration>(std::move(owned));
    });
    FakeGuiPlatform platform;
    RyCodeEditor editor;
    editor.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(8, 8, 17));
    // At 8 pixels a character, the pasted line of 100 needs 800 pixels, far more than the 240 of
    // the whole editor, so the paste has to scroll sideways.
    editor.resize(240, 120);
    // No folding, as in the log view: nothing after the key handler would
    // scroll for the paste.
    editor.setFoldingEnabled(false);
    // A longer line below, so the offset is not held back by the end of
    // the content.
    editor.setPlainText("\n" + std::string(200, 'z'));
    editor.setCursorPosition(0);
    auto* completer = new RyCompleter;
    // The pasted word matches too: only the paste step hides the pop-up.
    completer->setCandidates({RyString("alpha"), RyString("alpine"), RyString(std::string(100, 'q') + "!")});
    editor.setCompleter(completer);
    type(editor, "al");
    ASSERT_TRUE(completer->isPopupVisible());

    // The clipboard text has a CR LF break, which must arrive as a single newline.
    integration->clipboard = RyString(std::string(60, 'q') + "\r\n" + std::string(100, 'q'));
    editor.setFocusState(true);
    KeyEvent ctrlV('V', true, false, false, 0, false, Event::KeyPress);
    // Clearing the accepted state first means that the check below can only pass if the editor
    // accepted the key itself.
    ctrlV.ignore();
    editor.event(&ctrlV);
    EXPECT_TRUE(ctrlV.accepted());
    EXPECT_FALSE(completer->isPopupVisible()) << "a paste hides the pop-up";
    // The 164 characters are 2 typed, 60 pasted, a newline, 100 pasted and the newline already in
    // the text. A carriage return left in would shift everything after the first run.
    EXPECT_EQ(editor.text().substr(0, 164), "al" + std::string(60, 'q') + "\n" + std::string(100, 'q') + "\n");
    // The editor's own rule: the caret the horizontal margin inside the
    // viewport, max(2 x 8, 12) px.
    const int caretX = 100 * 8 - editor.horizontalOffset();
    EXPECT_GT(editor.horizontalOffset(), 0);
    EXPECT_EQ(editor.viewportRect().width - caretX, 16);

    // Undo takes the paste back in one step; a read-only editor pastes nothing.
    KeyEvent undo('Z', true, false, false, 0, false, Event::KeyPress);
    // The typed "al" has to survive, so the undo may not join the typing to the paste.
    editor.event(&undo);
    EXPECT_EQ(editor.text(), "al\n" + std::string(200, 'z'));
    editor.setReadOnly(true);
    KeyEvent again('V', true, false, false, 0, false, Event::KeyPress);
    editor.event(&again);
    EXPECT_EQ(editor.text(), "al\n" + std::string(200, 'z'));
    delete completer;
}

// A completion's detail is its row's tool tip, and the tip shows above the
// pop-up it describes: the pop-up raises itself each time it opens, over a
// tip popup the window already had from an earlier tip.
TEST(RyCodeEditorInputTest, ACompletionsToolTipShowsAboveThePopup)
{
    CodeEditorHarness h;
    h.editor.resize(400, 300);
    h.editor.show();
    RyToolTip& tips = RyToolTip::controller();
    // The controller is reached through a static call and can hold state from another test, so it
    // is reset before use and again at the end.
    tips.TEST_reset();
    // Showing an unrelated tip first creates the tip popup before the completion pop-up exists.
    // The later tip reuses a widget that starts out lower in the stacking order, which is the case
    // to be tested.
    h.editor.setToolTips(RyString("an earlier tip"));
    tips.updateHover(&h.editor, nullptr, 5, 5);
    tips.showText();
    ASSERT_NE(tips.popup(), nullptr);
    // With the editor's own tip cleared, the only text left to find later is the completion's
    // detail.
    h.editor.setToolTips(RyString());
    tips.hideText();

    auto* completer = new RyCompleter;
    h.editor.setCompleter(completer);
    h.editor.setCompletionProvider([](RyCodeEditor*, const RyString&, int, bool) {
        return std::vector<RyCompletionItem>{{RyString("beta"), RyString("beta()"), RyString("a call")},
                                             {RyString("bet"), RyString(), RyString()}};
    });
    type(h.editor, "be");
    ASSERT_TRUE(completer->isPopupVisible());
    RyListView* popup = completer->popup();
    const RyRect list = popup->geometry();
    // These coordinates are relative to the pop-up and fall on its first row, "beta". The hover
    // call below names the same point in the editor's coordinates by adding the list's position.
    MouseEvent move(Event::MouseMove, 20, 10, RyMouseButton::None, false, false, false);
    popup->event(&move);
    EXPECT_EQ(popup->getToolTips(), RyString("a call")) << "the row under the pointer gives its detail";
    tips.updateHover(&h.editor, nullptr, list.x + 20, list.y + 10);
    ASSERT_EQ(tips.text(), RyString("a call"));
    tips.showText();
    RyWidget* tip = static_cast<RyWidget*>(tips.popup());
    ASSERT_NE(tip, nullptr);
    ASSERT_TRUE(tip->isVisible());
    const RyRect at = tip->geometry();
    // childAt gives the topmost child at a point. If the completion pop-up covered the tip's
    // centre, it would be returned in place of the tip.
    EXPECT_EQ(h.editor.childAt(at.x + at.width / 2, at.y + at.height / 2), tip)
        << "the tip is under the completion pop-up";
    // The hover call handed the controller a pointer to this editor, so the reset comes while the
    // editor still exists.
    tips.TEST_reset();
    delete completer;
}
