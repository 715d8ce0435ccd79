// RyLineEdit's keyboard and mouse input over the fake platform: the editing
// keys on "aé", typed characters and surrogate pairs, the shortcuts with a
// fake clipboard, a read-only field refusing edits, and clicks.
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/platform/gui/InputModifiers.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/FakeRepaintIntegration.h"
#include "support/gui/MemberClipboardIntegration.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using InputClipboardIntegration = ry::test::MemberClipboardIntegration;

// A focused line edit with a fake clipboard; the caret timer registers with
// the GUI application made here.
struct InputFixture {
    // Not owned: the factory in the constructor sets it before handing the object over, and the
    // tests use it to read and fill the clipboard.
    InputClipboardIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    // As a member it is built before the constructor's body runs, so it is in place before the
    // application and the edit are made.
    FakeGuiPlatform platform;
    std::unique_ptr<RyLineEdit> edit;
    // Serves only as the context object of the connection; nothing is recorded with it.
    SignalRecorder context;
    int textChanges = 0;

    // The order matters: the application comes before the edit, whose caret timer needs it, and
    // the connection comes last, so the starting text is not counted and changes() begins at 0.
    explicit InputFixture(const char* text)
    {
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<InputClipboardIntegration>();
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
        edit = std::make_unique<RyLineEdit>();
        edit->setText(RyString(text));
        // Without focus the edit refuses keys, as UnfocusedIgnoresKeys shows.
        edit->setFocus(true);
        // Direct: the application made here runs no loop that would deliver
        // a queued call.
        RyObject::connectWithContext(
            edit.get(), &RyLineEdit::TextChanged, &context, [this](const RyString&) { ++textChanges; },
            RyConnectionType::Direct);
    }
    // The context is declared after the edit and would be destroyed before it. The reset makes the
    // edit go first, while the context, the platform and the application still exist.
    ~InputFixture() { edit.reset(); }
    // Sends one key press and tells whether the edit accepted it. A text of 0 means the press
    // carries no character, and separate says that the character follows in an event of its own.
    // Mind the order: shift comes before ctrl here, but after it in KeyEvent.
    bool key(int code, bool shift = false, bool ctrl = false, char16_t text = 0, bool separate = false,
             bool alt = false)
    {
        KeyEvent event(code, ctrl, shift, alt, text, separate, Event::KeyPress);
        // Starts the event as ignored, so accepted() is true only if the edit itself took the key.
        event.ignore();
        (void)edit->event(&event);
        return event.accepted();
    }
    int changes() const { return textChanges; }
    std::string text() const { return edit->getText().toStdString(); }
};

// Offsets count bytes, and é takes two of them, so 0, 1 and 3 are the only places for the cursor.
// The keys are 37 Left, 35 End, 36 Home, 8 Backspace and 46 Delete.
TEST(RyLineEditInputTest, EditingKeysOnAccentedText)
{
    InputFixture f("a\xC3\xA9");
    EXPECT_EQ(f.edit->cursorPosition(), 3u);
    EXPECT_TRUE(f.key(37));
    EXPECT_EQ(f.edit->cursorPosition(), 1u) << "Left skips the whole é";
    EXPECT_TRUE(f.key(37));
    EXPECT_EQ(f.edit->cursorPosition(), 0u);
    // At the start Left moves nothing but is still accepted.
    EXPECT_TRUE(f.key(37));
    EXPECT_EQ(f.edit->cursorPosition(), 0u);
    EXPECT_TRUE(f.key(35, true));
    EXPECT_EQ(f.edit->selectionAnchor(), 0u) << "Shift+End extends";
    EXPECT_EQ(f.edit->selectionEnd(), 3u);
    // End without Shift drops the selection and leaves the cursor at 3, where the Backspace below
    // needs it.
    EXPECT_TRUE(f.key(35));
    EXPECT_FALSE(f.edit->hasSelection());
    EXPECT_TRUE(f.key(8));
    EXPECT_EQ(f.text(), "a") << "Backspace at 3 removes é";
    EXPECT_TRUE(f.key(46));
    EXPECT_EQ(f.text(), "a") << "Delete at the end";
    EXPECT_TRUE(f.key(36));
    EXPECT_EQ(f.edit->cursorPosition(), 0u);
    EXPECT_TRUE(f.key(46));
    EXPECT_EQ(f.text(), "");
    // Backspace and the last Delete each emit once; the Delete at the end of the text removed
    // nothing and emits nothing.
    EXPECT_EQ(f.changes(), 2);
}

// Each row feeds its presses in order to a new edit and compares the text in UTF-8.
TEST(RyLineEditInputTest, TypedPathTable)
{
    struct Press {
        int code;
        bool shift;
        char16_t text;
        bool separate;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        std::string text;
    };
    // A press without text goes by its key code: 50 with Shift gives '@', and Caps Lock and Shift
    // together give a small 'a'. The halves D83D and DE00 join into U+1F600, four bytes. A high
    // half has to wait for the next character; when 'b' comes instead, U+FFFD takes its place and
    // 'b' is kept. A low half with nothing before it becomes U+FFFD at once.
    const Case cases[] = {
        {"a flagged press without a character waits for the character", {{88, false, 0, true}, {0, false, u'x', false}},
         "x"},
        {"50 with Shift", {{50, true, 0, false}}, "@"},
        {"Caps Lock then 65 with Shift", {{20, false, 0, false}, {65, true, 0, false}}, "a"},
        {"a surrogate pair is one character", {{0, false, 0xD83D, false}, {0, false, 0xDE00, false}},
         "\xF0\x9F\x98\x80"},
        {"a lone high surrogate", {{0, false, 0xD83D, false}, {0, false, u'b', false}}, "\xEF\xBF\xBD" "b"},
        {"a lone low surrogate", {{0, false, 0xDE00, false}}, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFixture f("");
        for (const Press& p : c.presses) {
            // Every press must be accepted, even one that only waits for what follows and adds no
            // text yet.
            EXPECT_TRUE(f.key(p.code, p.shift, false, p.text, p.separate));
        }
        EXPECT_EQ(f.text(), c.text);
    }
    InputFixture altGr("");
    // Here Ctrl is set too, but together with Alt and a character the press is typing, not a
    // shortcut.
    EXPECT_TRUE(altGr.key(81, false, true, u'@', false, true));
    EXPECT_EQ(altGr.text(), "@") << "Ctrl+Alt with a character types";

    InputFixture selected("hello");
    selected.edit->setSelection(0, 5);
    EXPECT_TRUE(selected.key(0, false, false, u'x'));
    EXPECT_EQ(selected.text(), "x") << "typing replaces the selection";
}

// With Ctrl, 65 selects all, 86 pastes and 88 cuts.
TEST(RyLineEditInputTest, Shortcuts)
{
    InputFixture f("hello");
    EXPECT_TRUE(f.key(65, false, true));
    EXPECT_EQ(f.edit->selectionAnchor(), 0u);
    EXPECT_TRUE(f.key(46));
    EXPECT_EQ(f.text(), "");
    EXPECT_EQ(f.changes(), 1) << "Ctrl+A then Delete emits once";

    EXPECT_TRUE(f.key(86, false, true));
    EXPECT_EQ(f.text(), "") << "Ctrl+V with an empty clipboard";
    EXPECT_EQ(f.changes(), 2) << "Ctrl+V emits also when nothing came";
    f.integration->clipboard = RyString("abc");
    EXPECT_TRUE(f.key(86, false, true));
    EXPECT_EQ(f.text(), "abc");
    // Selects "ab", so the cut has to move exactly these two bytes to the clipboard and leave "c".
    f.edit->setSelection(0, 2);
    EXPECT_TRUE(f.key(88, false, true));
    EXPECT_EQ(f.text(), "c");
    EXPECT_EQ(f.integration->clipboard->toStdString(), "ab");
}

// Runs the same steps in each mode that hides the text. The keys are accepted although they do
// nothing, so acceptance alone does not tell whether a copy took place.
TEST(RyLineEditInputTest, HiddenTextRefusesCopyAndCutAndCannotBeUndone)
{
    const EchoModeEnum modes[] = {EchoModeEnum::NoEcho, EchoModeEnum::PasswordEcho,
                                  EchoModeEnum::PasswordEchoOnEdit};
    for (const EchoModeEnum mode : modes) {
        SCOPED_TRACE(static_cast<int>(mode));
        InputFixture f("");
        f.edit->setEchoMode(mode);
        f.edit->setText(RyString("s3cret"));
        f.integration->clipboard = RyString("before");
        // Taken after setText, so that only emissions caused by the keys are compared.
        const int changes = f.changes();
        EXPECT_TRUE(f.key(65, false, true));
        EXPECT_TRUE(f.key(67, false, true));
        EXPECT_TRUE(f.key(88, false, true));
        EXPECT_EQ(f.integration->clipboard->toStdString(), "before") << "copy and cut leave the clipboard";
        EXPECT_EQ(f.text(), "s3cret") << "a refused cut removes nothing";
        EXPECT_EQ(f.edit->selectionEnd(), 6u) << "the selection stays";
        EXPECT_EQ(f.changes(), changes);

        // Cleared, the text is gone for good: no key brings it back.
        EXPECT_TRUE(f.key(46));
        EXPECT_EQ(f.text(), "");
        // Both keys are tried with and without Shift, since either form could stand for undo or
        // redo.
        for (const int key : {90, 89}) {  // Ctrl+Z, Ctrl+Y
            EXPECT_TRUE(f.key(key, false, true));
            EXPECT_TRUE(f.key(key, true, true));
        }
        EXPECT_EQ(f.text(), "");
        // The shown text is checked as well, since a mask left behind would give away the old
        // length.
        EXPECT_EQ(f.edit->getDisplayText().toStdString(), "");
        // The clipboard still holds "before", because the refused copy and cut never wrote to it.
        EXPECT_TRUE(f.key(86, false, true));
        EXPECT_EQ(f.text(), "before") << "paste still works";
    }
}

// The editing keys are accepted even though they change nothing, so a read-only field still
// consumes them.
TEST(RyLineEditInputTest, ReadOnlyRefusesEdits)
{
    InputFixture f("keep");
    f.edit->setReadOnly(true);
    f.integration->clipboard = RyString("pasted");
    f.edit->setSelection(0, 2);
    EXPECT_TRUE(f.key(8));
    EXPECT_TRUE(f.key(46));
    EXPECT_TRUE(f.key(0, false, false, u'x'));
    EXPECT_TRUE(f.key(86, false, true));
    EXPECT_TRUE(f.key(88, false, true));
    EXPECT_EQ(f.text(), "keep");
    // Unlike the empty paste in Shortcuts, a paste refused by a read-only field emits nothing.
    EXPECT_EQ(f.changes(), 0);
    EXPECT_EQ(f.integration->clipboard->toStdString(), "ke") << "cut still copies";
    // Emptied so that "ke" can only come from the Ctrl+C that follows. It also shows that the cut
    // left the selection in place.
    f.integration->clipboard = RyString();
    EXPECT_TRUE(f.key(67, false, true));
    EXPECT_EQ(f.integration->clipboard->toStdString(), "ke") << "copy works";
    EXPECT_TRUE(f.key(36));
    EXPECT_EQ(f.edit->cursorPosition(), 0u) << "navigation works";
}

TEST(RyLineEditInputTest, UnfocusedIgnoresKeys)
{
    InputFixture f("x");
    f.edit->setFocus(false);
    // The event stays ignored, which tells the caller that the key was not used.
    EXPECT_FALSE(f.key(8));
    EXPECT_EQ(f.text(), "x");
}

// Sends one left-button event without modifiers, in the edit's own coordinates, and tells whether
// the edit accepted it.
bool sendLineEditMouse(RyLineEdit* edit, std::int32_t type, int x, int y)
{
    MouseEvent event(type, x, y, RyMouseButton::Left, false, false, false);
    event.ignore();
    (void)edit->event(&event);
    return event.accepted();
}

TEST(RyLineEditInputTest, Clicks)
{
    InputFixture f("abcd");
    f.edit->setFocus(false);
    // Outside a window each byte is an equal share of the 278 px text area
    // starting at x 11: 69 px a byte.
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonPress, 11 + 150, 15));
    EXPECT_TRUE(f.edit->getFocus());
    // 278 / 4 gives 69 px a byte, and 150 / 69 rounds down to 2.
    EXPECT_EQ(f.edit->cursorPosition(), 2u);
    // 280 / 69 gives 4, the end of the text. The press set the anchor at 2, and the move takes
    // only the other end along.
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseMove, 11 + 280, 15));
    EXPECT_EQ(f.edit->selectionAnchor(), 2u);
    EXPECT_EQ(f.edit->selectionEnd(), 4u) << "the drag extends";
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonRelease, 11 + 280, 15));
    EXPECT_FALSE(f.edit->isDragging());

    f.edit->setText(RyString("foo bar"));
    // Seven bytes get 278 / 7 = 39 px each, so 200 falls on byte 5, inside "bar", and the word
    // from 4 to 7 is selected.
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonDblClick, 11 + 200, 15));
    EXPECT_EQ(f.edit->selectionAnchor(), 4u);
    EXPECT_EQ(f.edit->selectionEnd(), 7u);
    // 3 px away from the double click in both directions, so the clicks need not hit the same
    // pixel to count together.
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonPress, 11 + 203, 12));
    EXPECT_EQ(f.edit->selectionAnchor(), 0u) << "a third click close by selects all";
    EXPECT_EQ(f.edit->selectionEnd(), 7u);

    f.edit->setReadOnly(true);
    f.edit->setSelection(1, 3);
    // The press is not accepted, yet it has effects: both the focus and the selection are gone
    // afterwards.
    EXPECT_FALSE(sendLineEditMouse(f.edit.get(), Event::MouseButtonPress, 20, 15));
    EXPECT_FALSE(f.edit->getFocus()) << "a read-only press drops focus";
    EXPECT_FALSE(f.edit->hasSelection());
    EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonDblClick, 11 + 200, 15));
    EXPECT_FALSE(f.edit->getFocus()) << "a read-only double click selects without focus";
    EXPECT_TRUE(f.edit->hasSelection());
}

TEST(RyLineEditInputTest, PasswordClicksMeasureTheMask)
{
    InputFixture f("");
    f.edit->setEchoMode(EchoModeEnum::PasswordEcho);
    f.edit->setText(RyString("\xC3\xA9\xC3\xA9"));
    // The mask has one star for each byte, not for each character, so its offsets match those of
    // the real text.
    EXPECT_EQ(f.edit->getDisplayText(), RyString("****"));
    // 100 / 69 is byte 1, the middle of the first é. A cursor there would split the character, so
    // the result is 0.
    const std::uint64_t at = f.edit->cursorIndexAt(11 + 100);
    EXPECT_EQ(at, 1u - 1u) << "69 px a shown byte: byte 1, moved back to the character start";
}

TEST(RyLineEditInputTest, ShiftAtThePressIsThePressesOwn)
{
    InputFixture f("abcd");
    f.edit->setCursorPosition(1);
    // 69 px a byte from x 11 (as in Clicks): x 11 + 210 is byte 3.
    MouseEvent flagged(Event::MouseButtonPress, 11 + 210, 15, RyMouseButton::Left, false, true, false);
    (void)f.edit->event(&flagged);
    // The event carries its own Shift flag, but the edit goes by isShiftDown(), which is false
    // here. The press therefore moves the anchor to 210 / 69 = 3 instead of keeping it at 1.
    EXPECT_EQ(f.edit->selectionAnchor(), 3u) << "no input event is being delivered: Shift is not down";
    (void)sendLineEditMouse(f.edit.get(), Event::MouseButtonRelease, 11 + 210, 15);

    f.edit->setCursorPosition(1);
    {
        // Reports Shift as down for as long as the object lives, so the press has to be sent
        // inside this block.
        const ry::plat::gui::DeliveredInputModifiers delivered(true);
        EXPECT_TRUE(ry::plat::gui::isShiftDown());
        EXPECT_TRUE(sendLineEditMouse(f.edit.get(), Event::MouseButtonPress, 11 + 210, 15));
    }
    EXPECT_FALSE(ry::plat::gui::isShiftDown()) << "the scope ends with the delivery";
    EXPECT_EQ(f.edit->selectionAnchor(), 1u) << "Shift of the press keeps the anchor";
    EXPECT_EQ(f.edit->selectionEnd(), 3u);
    (void)sendLineEditMouse(f.edit.get(), Event::MouseButtonRelease, 11 + 210, 15);

    // Through the window's routing: the record's Shift, as the X press's
    // state mask gave it, is what the handler asks for.
    f.edit->setCursorPosition(0);
    RyMouseEvent record;
    record.x = 11 + 140;
    record.y = 15;
    record.button = RyMouseButton::Left;
    record.shift = true;
    // The edit still asks isShiftDown(), so the handler must put the record's Shift in force
    // during delivery. 140 / 69 is byte 2, and the selection runs from the cursor at 0 to there.
    ry::gui::handleWindowMousePress(f.edit.get(), record);
    EXPECT_EQ(f.edit->selectionAnchor(), 0u);
    EXPECT_EQ(f.edit->selectionEnd(), 2u);
    // Ends the first press before the next one begins.
    ry::gui::handleWindowMouseRelease(f.edit.get(), record);
    record.x = 11 + 210;
    record.shift = false;
    // The same record without Shift: 210 / 69 is byte 3, and the earlier selection must not be
    // extended.
    ry::gui::handleWindowMousePress(f.edit.get(), record);
    EXPECT_FALSE(f.edit->hasSelection()) << "a press without Shift places the cursor";
    EXPECT_EQ(f.edit->cursorPosition(), 3u);
}

}  // namespace
