// The plain-text edit's keys, mouse and selection on synthetic events, and
// its clipboard through a fake platform integration; no display.
#include "core/gui/text/RyPlainTextEdit.h"

#include "core/base/RyLogger.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyCharacters.h"
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"

#include "support/gui/FakeRepaintIntegration.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ry::gui::keys;

// A clipboard and a keyboard state of its own.
class InputTestIntegration : public ry::test::FakeRepaintIntegration {
public:
    // Stores no error of its own: an offer longer than maxBytes comes back empty with the flag
    // set, while one of exactly maxBytes is handed over whole. The counter and the last cap let a
    // test prove that the clipboard was never read, or which limit was asked for.
    RyString clipboardText(std::size_t maxBytes, bool* tooLarge) override
    {
        ++reads;
        lastCap = maxBytes;
        const bool over = clipboard.size() > maxBytes;
        // The flag is written on success too, so a true left from an earlier call can't survive.
        // Callers may pass null.
        if (tooLarge != nullptr)
            *tooLarge = over;
        return over ? RyString() : RyString(clipboard);
    }
    void setClipboardText(const RyString& text) override { clipboard = text.toStdString(); }
    // Indexing the map adds a missing key as false, so a key that no test has touched reads as up.
    bool keyDown(int virtualKey) override { return held[virtualKey]; }

    std::string clipboard;
    int reads = 0;
    std::size_t lastCap = 0;
    std::map<int, bool> held;
};

class PlainEditInputHarness {
public:
    // With `withApplication`, a GUI application whose integration is `integration`.
    explicit PlainEditInputHarness(bool withApplication = false)
    {
        if (withApplication) {
            // The factory hands ownership to the application and keeps a raw pointer for the
            // tests. That pointer is good only while the application holds the integration.
            app = std::make_unique<RyGuiApplication>([this] {
                auto owned = std::make_unique<InputTestIntegration>();
                integration = owned.get();
                return std::unique_ptr<RyPlatformIntegration>(std::move(owned));
            });
        }
        platform = std::make_unique<FakeGuiPlatform>();
        edit = std::make_unique<RyPlainTextEdit>();
        edit->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21));
        // Keys are refused without focus, so the harness starts focused; tests about focus take it
        // away themselves.
        edit->setFocusState(true);
    }
    ~PlainEditInputHarness()
    {
        // The edit goes first, while the platform and the application it was built under still
        // exist.
        edit.reset();
        platform.reset();
        app.reset();
    }

    // Sends a key press straight to the edit and returns whether the edit accepted it. A `text` of
    // 0 means that the event carries no character; `native` marks it as a window-system record,
    // which decides whether a missing character may be derived from the key code.
    bool key(std::int32_t code, bool ctrl = false, bool shift = false, bool alt = false, char16_t text = 0,
             bool native = false)
    {
        KeyEvent event(code, ctrl, shift, alt, text, native, Event::KeyPress);
        // Cleared first, so a true result can only come from the edit's own handling.
        event.ignore();
        edit->event(&event);
        return event.accepted();
    }
    // One UTF-16 unit as a character without a key code. A character beyond U+FFFF takes two
    // calls, high half first.
    bool type(char16_t unit) { return key(0, false, false, false, unit, true); }
    // The modifier flags are fixed to false, so a Shift+click has to be set up through the
    // integration's `held` map.
    bool mouse(std::int32_t type, int x, int y)
    {
        MouseEvent event(type, x, y, RyMouseButton::Left, false, false, false);
        event.ignore();
        edit->event(&event);
        return event.accepted();
    }
    // Anchor first, then cursor, both as byte offsets. The anchor is the larger one after
    // selecting backwards, and both are equal when nothing is selected.
    std::pair<std::size_t, std::size_t> selection() const { return {edit->anchor(), edit->cursorPosition()}; }

    std::unique_ptr<RyGuiApplication> app;
    // Stays null unless the harness was built with an application.
    InputTestIntegration* integration = nullptr;
    std::unique_ptr<FakeGuiPlatform> platform;
    std::unique_ptr<RyPlainTextEdit> edit;
};

// Content from (13, 11): rows 21 high, characters 10 wide.
constexpr int kInputX = 13;
// With rows 21 high, kInputY + 5 falls in the first row and kInputY + 25 in the second.
constexpr int kInputY = 11;

}  // namespace

TEST(RyPlainTextEditInputTest, NavigationKeysMoveAndSelect)
{
    struct Step {
        std::int32_t key;
        bool shift;
        std::size_t anchor;
        std::size_t cursor;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t start;
        std::vector<Step> steps;
    };
    // "a", a two-byte letter, "b", "c" on the first line.
    const std::string text = "a\xC3\xA9" "bc\nxy\nlong line";
    // Offsets in `text`: the two-byte letter fills 1 and 2, the first line feed is at 5, "xy"
    // starts at 6, "long line" at 9, and the end is 18. Down from column 4 is cut to the end of
    // "xy" at 8; the next Down starts from column 2 and gives 9 + 2 = 11, so the original column
    // isn't remembered. In the two-letter case, 4 + 3 = 7 lies inside the second letter and moves
    // back to 6.
    const std::vector<Case> cases = {
        {"Shift+Right three times selects three characters, four bytes", text, 0,
         {{kRight, true, 0, 1}, {kRight, true, 0, 3}, {kRight, true, 0, 4}}},
        {"Left collapses to the start, a second Left moves", text, 1,
         {{kRight, true, 1, 3}, {kRight, true, 1, 4}, {kLeft, false, 1, 1}, {kLeft, false, 0, 0}}},
        {"Right collapses to the larger end", text, 3, {{kLeft, true, 3, 1}, {kRight, false, 3, 3}}},
        {"Home and End of the row", text, 3, {{kEnd, false, 5, 5}, {kHome, true, 5, 0}, {kEnd, false, 5, 5}}},
        {"Up on the first row stays, Down carries the byte column", text, 4,
         {{kUp, false, 4, 4}, {kDown, false, 8, 8}, {kDown, false, 11, 11}}},
        {"Down on the last row stays", text, 18, {{kDown, false, 18, 18}, {kUp, false, 8, 8}}},
        {"the byte column moves back to a character start", "abc\n\xC3\xA9\xC3\xA9", 3, {{kDown, false, 6, 6}}},
        {"Shift+Up from the middle selects back to the row above", text, 11, {{kUp, true, 11, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainEditInputHarness h;
        h.edit->setPlainText(c.text);
        h.edit->setCursorPosition(c.start);
        for (const Step& s : c.steps) {
            // Acceptance is expected even where the cursor can't move, as with Up on the first
            // row.
            EXPECT_TRUE(h.key(s.key, false, s.shift));
            EXPECT_EQ(h.selection(), std::make_pair(s.anchor, s.cursor));
        }
    }
}

TEST(RyPlainTextEditInputTest, EndOfAWrappedRowEndingInABlankGoesToTheNextRow)
{
    PlainEditInputHarness h;
    // 60 px of content: "abc " and "def" are two rows.
    h.edit->resize(60 + 2 + 24, h.edit->height());
    // Six characters of 10 px fit, and "abc def" needs 70 px, so it breaks after the blank: the
    // first row holds bytes 0 to 3 and the second starts at 4.
    h.edit->setWordWrap(true);
    h.edit->setPlainText("abc def");
    ASSERT_EQ(h.edit->rowCount(), 2);
    h.edit->setCursorPosition(1);
    EXPECT_TRUE(h.key(kEnd));
    // Offset 4 is both the end of the first row and the start of the second, and it counts as the
    // second. Home therefore has nowhere to go and stays at 4.
    EXPECT_EQ(h.edit->cursorPosition(), 4u);
    EXPECT_EQ(h.edit->cursorLineColumn().row, 1);
    EXPECT_TRUE(h.key(kHome));
    EXPECT_EQ(h.edit->cursorPosition(), 4u);
}

TEST(RyPlainTextEditInputTest, TypingEditingKeysAndUndoShortcuts)
{
    PlainEditInputHarness h;
    h.edit->setPlainText("x ");
    h.edit->setCursorPosition(2);
    for (char16_t c : std::u16string(u"word"))
        EXPECT_TRUE(h.type(c));
    EXPECT_EQ(h.edit->text(), "x word");
    // A synthetic key without a character types the US-layout one (and
    // groups with the typing before it).
    EXPECT_TRUE(h.key('1', false, true));
    EXPECT_EQ(h.edit->text(), "x word!");
    // A window-system key record carries no character: left alone.
    EXPECT_FALSE(h.key('Q', false, false, false, 0, true));
    // CR and LF arriving as characters are ignored; Enter types the LF.
    EXPECT_FALSE(h.type(u'\r'));
    EXPECT_FALSE(h.type(u'\n'));
    EXPECT_EQ(h.edit->text(), "x word!");
    EXPECT_TRUE(h.key(kBackspace));
    EXPECT_EQ(h.edit->text(), "x word");

    // The backspace is an undo step of its own. The second undo removes "word!" in one go, because
    // the five characters were typed as one group.
    EXPECT_TRUE(h.key('Z', true));
    EXPECT_EQ(h.edit->text(), "x word!");
    EXPECT_TRUE(h.key('Z', true));
    EXPECT_EQ(h.edit->text(), "x ");
    EXPECT_TRUE(h.key('Y', true));
    EXPECT_EQ(h.edit->text(), "x word!");
    EXPECT_TRUE(h.key('Z', true));
    // Ctrl+Shift+Z redoes, just as Ctrl+Y does, and brings back the group undone on the line
    // before.
    EXPECT_TRUE(h.key('Z', true, true));
    EXPECT_EQ(h.edit->text(), "x word!");

    EXPECT_TRUE(h.key(kReturn));
    EXPECT_EQ(h.edit->text(), "x word!\n");
    h.edit->setCursorPosition(0);
    EXPECT_TRUE(h.key(kDelete));
    EXPECT_EQ(h.edit->text(), " word!\n");

    // Ctrl with a character and Alt (AltGr) types it; Tab and the page keys
    // stay unaccepted.
    EXPECT_TRUE(h.key(0, true, false, true, u'@', true));
    EXPECT_EQ(h.edit->text(), "@ word!\n");
    EXPECT_FALSE(h.key(9));
    EXPECT_FALSE(h.key(33));
    EXPECT_FALSE(h.key(34));
}

TEST(RyPlainTextEditInputTest, IgnoredWhileDisabledOrUnfocused)
{
    PlainEditInputHarness h;
    h.edit->setPlainText("ab");
    h.edit->setFocusState(false);
    EXPECT_FALSE(h.key(kLeft));
    EXPECT_FALSE(h.type(u'x'));
    // Focus is given back before disabling, so the next refusal isn't left over from the unfocused
    // part.
    h.edit->setFocusState(true);
    h.edit->setEnabled(false);
    EXPECT_FALSE(h.type(u'x'));
    EXPECT_EQ(h.edit->text(), "ab");
}

TEST(RyPlainTextEditInputTest, ReadOnlyAcceptsOnlyWhatChangesNothing)
{
    PlainEditInputHarness h(true);
    h.edit->setPlainText("abc");
    h.edit->setSelection(0, 2);
    h.edit->setReadOnly(true);
    // A marker that differs from the selected "ab": had the cut written to the clipboard, the
    // later check would see it.
    h.integration->clipboard = "pasted";
    EXPECT_FALSE(h.key(kReturn));
    EXPECT_FALSE(h.key(kBackspace));
    EXPECT_FALSE(h.key(kDelete));
    EXPECT_FALSE(h.type(u'x'));
    EXPECT_TRUE(h.key(kEscape));
    // Paste and cut are accepted though they do nothing, unlike Enter, Backspace and Delete, which
    // are left unaccepted. Zero reads show that the paste stops before it asks for the clipboard.
    EXPECT_TRUE(h.key('V', true));
    EXPECT_TRUE(h.key('X', true));
    EXPECT_EQ(h.edit->text(), "abc");
    EXPECT_EQ(h.integration->reads, 0);
    EXPECT_EQ(h.integration->clipboard, "pasted");
    // Copy and navigation still work.
    EXPECT_TRUE(h.key('C', true));
    EXPECT_EQ(h.integration->clipboard, "ab");
    EXPECT_TRUE(h.key(kRight));
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(2), std::size_t(2)));
}

TEST(RyPlainTextEditInputTest, ClicksDragsAndDoubleClicks)
{
    PlainEditInputHarness h(true);
    h.edit->setPlainText("ab cd_9x, e\nsecond");
    // Focus is dropped so that the click below has to bring it back.
    h.edit->setFocusState(false);

    // A click left of the text: the row start, and the focus.
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, 2, kInputY + 25));
    EXPECT_TRUE(h.edit->hasFocus());
    // y is 25 px into the content, and 25 / 21 gives the second row, whose first byte is 12, just
    // after the line feed at 11.
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(12), std::size_t(12)));
    EXPECT_TRUE(h.edit->isDragging());
    // Dragging up selects back to the point; the release ends the drag.
    EXPECT_TRUE(h.mouse(Event::MouseMove, kInputX + 31, kInputY + 5));
    // 31 px is column 3 of the first row. The anchor stays at 12, where the press was, so the
    // selection runs backwards.
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(12), std::size_t(3)));
    EXPECT_TRUE(h.mouse(Event::MouseButtonRelease, kInputX + 31, kInputY + 5));
    EXPECT_FALSE(h.edit->isDragging());
    // With no drag to end, a release isn't accepted, and the move after it leaves the cursor at 3.
    EXPECT_FALSE(h.mouse(Event::MouseButtonRelease, 0, 0));
    h.mouse(Event::MouseMove, kInputX + 60, kInputY + 5);
    EXPECT_EQ(h.edit->cursorPosition(), 3u);

    // Below the last row: on the last row.
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, kInputX + 21, 150));
    // 21 px is column 2, and 12 + 2 = 14. This click also sets the anchor that the Shift+click
    // below extends from.
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(14), std::size_t(14)));
    h.mouse(Event::MouseButtonRelease, 0, 0);

    // Shift held on the keyboard now (not the event's flag) extends.
    h.integration->held[16] = true;
    EXPECT_TRUE(h.mouse(Event::MouseButtonPress, kInputX + 1, kInputY + 5));
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(14), std::size_t(0)));
    h.mouse(Event::MouseButtonRelease, 0, 0);
    // Left held, it would turn the later presses into extensions as well.
    h.integration->held[16] = false;

    // Outside the widget: nothing.
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, -1, 5));
    // The height itself is already outside: the last y that hits the widget is height - 1.
    EXPECT_FALSE(h.mouse(Event::MouseButtonPress, 5, h.edit->height()));
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(14), std::size_t(0)));

    struct Case {
        int x;
        int y;
        std::size_t anchor;
        std::size_t cursor;
    };
    // Offsets: "ab" is 0 to 2, the blank 2, "cd_9x" 3 to 8, the comma 8, the line feed 11 and
    // "second" 12 to 18. A hit on a word character selects that word; a blank, punctuation or line
    // feed selects the whole text.
    const Case words[] = {
        {kInputX + 41, kInputY + 5, 3, 8},   // "cd_9x": digits and "_" are word characters
        {kInputX + 11, kInputY + 5, 0, 2},   // "ab"
        {kInputX + 25, kInputY + 5, 0, 18},  // on the blank: all
        {kInputX + 85, kInputY + 5, 0, 18},  // on ",": all
        {kInputX + 300, kInputY + 5, 0, 18},   // past the line end, on the line feed: all
        {kInputX + 300, kInputY + 25, 12, 18},  // the end of the text: the last word
    };
    for (const Case& c : words) {
        SCOPED_TRACE(testing::Message() << "double click at " << c.x << "," << c.y);
        EXPECT_TRUE(h.mouse(Event::MouseButtonDblClick, c.x, c.y));
        EXPECT_EQ(h.selection(), std::make_pair(c.anchor, c.cursor));
    }
}

TEST(RyPlainTextEditInputTest, ClipboardCopyCutPasteAndSelectAll)
{
    PlainEditInputHarness h(true);
    h.edit->setPlainText("one two");
    h.edit->setSelection(4, 7);
    EXPECT_TRUE(h.key('X', true));
    EXPECT_EQ(h.integration->clipboard, "two");
    EXPECT_EQ(h.edit->text(), "one ");

    // CRLF, then a lone CR, become LF; invalid bytes U+FFFD.
    h.integration->clipboard = "a\r\nb\rc\xff";
    EXPECT_TRUE(h.key('V', true));
    EXPECT_EQ(h.edit->text(), "one a\nb\nc\xEF\xBF\xBD");
    EXPECT_EQ(h.integration->lastCap, RyPlainTextEdit::kMaxPasteBytes);
    // A paste never groups with typing around it.
    h.type(u'!');
    EXPECT_TRUE(h.key('Z', true));
    EXPECT_EQ(h.edit->text(), "one a\nb\nc\xEF\xBF\xBD");
    // The first undo took back just the "!"; this one removes the whole paste in a single step.
    EXPECT_TRUE(h.key('Z', true));
    EXPECT_EQ(h.edit->text(), "one ");

    EXPECT_TRUE(h.key('A', true));
    EXPECT_EQ(h.selection(), std::make_pair(std::size_t(0), std::size_t(4)));
    EXPECT_TRUE(h.key('C', true));
    EXPECT_EQ(h.integration->clipboard, "one ");
    // Nothing selected: copy leaves the clipboard; an empty offer pastes nothing.
    h.edit->setCursorPosition(1);
    h.integration->clipboard = "kept";
    EXPECT_TRUE(h.key('C', true));
    EXPECT_EQ(h.integration->clipboard, "kept");
    h.integration->clipboard.clear();
    EXPECT_TRUE(h.key('V', true));
    EXPECT_EQ(h.edit->text(), "one ");
}

TEST(RyPlainTextEditInputTest, AnOversizedOfferIsRefusedWithOneLogLine)
{
    PlainEditInputHarness h(true);
    h.edit->setPlainText("kept");
    h.edit->setCursorPosition(2);
    std::mutex mutex;
    std::vector<std::string> lines;
    // The callback captures locals by reference, so it has to be removed before they go out of
    // scope. The filter keeps unrelated log lines out of the count.
    const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        if (line.find("Paste refused") != std::string::npos)
            lines.push_back(line);
    });
    // One byte over the limit is the smallest offer that the fake reports as too large.
    h.integration->clipboard.assign(RyPlainTextEdit::kMaxPasteBytes + 1, 'x');
    EXPECT_TRUE(h.key('V', true));
    RyLogger::instance().removeCallback(id);
    EXPECT_EQ(h.edit->text(), "kept");
    // A refused paste leaves no empty undo step behind, and setPlainText hasn't made one either.
    EXPECT_EQ(h.edit->history().undoCount(), 0u);
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(lines.size(), 1u);
}

TEST(RyPlainTextEditInputTest, WithoutAnApplicationCopyAndPasteDoNothing)
{
    PlainEditInputHarness h;
    h.edit->setPlainText("abc");
    h.edit->setSelection(0, 3);
    EXPECT_TRUE(h.key('C', true));
    EXPECT_TRUE(h.key('V', true));
    EXPECT_EQ(h.edit->text(), "abc");
    // Cut still removes the selection.
    EXPECT_TRUE(h.key('X', true));
    // The cut edits the text even though there is no clipboard to receive the copy.
    EXPECT_EQ(h.edit->text(), "");
}

TEST(RyPlainTextEditInputTest, SurrogateHalvesJoinOnlyAcrossAdjacentUnits)
{
    PlainEditInputHarness h;
    // The high half is accepted but held back until the next unit. 0xD83D with 0xDE00 makes
    // U+1F600, four bytes in UTF-8.
    EXPECT_TRUE(h.type(0xD83D));
    EXPECT_TRUE(h.type(0xDE00));
    EXPECT_EQ(h.edit->text(), "\xF0\x9F\x98\x80");
    // A key between the halves gives the high one up.
    EXPECT_TRUE(h.type(0xD83D));
    EXPECT_TRUE(h.key(kLeft));
    // The abandoned half becomes U+FFFD at the place where it was typed, before Left moves the
    // cursor.
    EXPECT_EQ(h.edit->text(), "\xF0\x9F\x98\x80\xEF\xBF\xBD");
    // As does a click.
    h.edit->setCursorPosition(h.edit->length());
    EXPECT_TRUE(h.type(0xD83D));
    h.mouse(Event::MouseButtonPress, kInputX, kInputY + 5);
    h.mouse(Event::MouseButtonRelease, kInputX, kInputY + 5);
    // Four bytes for the joined character, then three for each of the two abandoned halves.
    EXPECT_EQ(h.edit->text(), "\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(RyPlainTextEditInputTest, VirtualKeyToCharOnTheUsLayout)
{
    struct Case {
        std::int32_t key;
        bool shift;
        bool caps;
        char expected;  // 0: no character
    };
    // Shift and Caps Lock cancel out on a letter, so 90 with both gives 'z'. Key codes aren't
    // character codes: 97 is 'a' in ASCII but yields nothing here. 193 and 218 lie just inside the
    // gap between the punctuation keys 192 and 219.
    const Case cases[] = {
        {32, false, false, ' '}, {32, true, false, ' '}, {48, false, false, '0'}, {50, true, false, '@'},
        {57, true, false, '('},  {65, false, false, 'a'}, {65, true, false, 'A'}, {65, false, true, 'A'},
        {90, true, true, 'z'},   {186, false, false, ';'}, {186, true, false, ':'}, {192, true, false, '~'},
        {219, false, false, '['}, {220, true, false, '|'}, {222, false, false, '\''}, {222, true, false, '"'},
        {20, false, true, 0},    {9, false, false, 0},    {193, false, false, 0},  {218, false, false, 0},
        {97, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key << " shift " << c.shift << " caps " << c.caps);
        char out = 0;
        EXPECT_EQ(virtualKeyToChar(c.key, c.shift, c.caps, out), c.expected != 0);
        // Where no character is expected, this also checks that `out` still holds 0.
        EXPECT_EQ(out, c.expected);
    }
}
