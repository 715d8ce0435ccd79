// RyLineEdit's model: construction, the text and display-text signals in
// each echo mode, echo switches, read-only, the clipboard operations over a
// fake platform integration, the double-click word selection, the small
// selection operations and the caret timer with focus.
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/FakeRepaintIntegration.h"
#include "support/gui/MemberClipboardIntegration.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// The thread's application for the test's timers, made here and freed at
// the end when the thread has none (one made on demand would outlive the
// test).
struct LineEditCoreApp {
    std::unique_ptr<RyCoreApplication> app;
    LineEditCoreApp()
    {
        // An application the thread already has is used as it is and left alone at the end; app
        // then stays null.
        if (RyCoreApplication::instance() == nullptr) {
            app = std::make_unique<RyCoreApplication>();
        }
    }
};

using ClipboardIntegration = ry::test::MemberClipboardIntegration;

// An application with a fake clipboard behind it. Tests declare it before the edit, so it is there
// when the edit copies or pastes and is destroyed after the edit.
struct ClipboardApp {
    // Points into the object the application owns, so it must not be used once app is gone. Its
    // clipboard is an optional: no value means that nothing was put there.
    ClipboardIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    ClipboardApp()
    {
        // The factory captures this in order to fill in the pointer above before it gives the
        // ownership away.
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<ClipboardIntegration>();
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
    }
};

// Gives the texts one signal carried, in the order of their arrival, for one of the recorder's two
// delivery paths. The signal's first argument must be a RyString, otherwise the any_cast throws.
std::vector<std::string> lineEditTexts(const SignalRecorder& recorder, const char* name, SignalRecorder::Path path)
{
    std::vector<std::string> out;
    for (const SignalRecorder::Entry& e : recorder.entries()) {
        if (e.name == RyString(name) && e.path == path) {
            out.push_back(std::any_cast<RyString>(e.args.at(0)).toStdString());
        }
    }
    return out;
}

TEST(RyLineEditTest, ConstructionTable)
{
    FakeGuiPlatform platform;
    RyWidget parent;
    // The three edits are declared after their parent and are therefore destroyed before it.
    RyLineEdit bare(&parent);
    RyLineEdit empty(RyString(), &parent);
    RyLineEdit search(RyString("Search"), &parent);
    struct Case {
        const char* name;
        RyLineEdit* edit;
        const char* placeholder;
    };
    RyFont expectedFont(RyString("Segoe UI"), 10, 500);
    // The pixel size set last decides: the font then reports a point size of 11, checked below,
    // and not the 10 given to the constructor.
    expectedFont.setPixelSize(14);
    const Case cases[] = {
        {"parent only", &bare, "Enter text..."}, {"an empty placeholder", &empty, "Enter text..."},
        {"a placeholder", &search, "Search"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.edit->getPlaceholder(), RyString(c.placeholder));
        EXPECT_EQ(c.edit->size(), (RySize{300, 30}));
        EXPECT_EQ(c.edit->getCursor(), CursorType::IBeam);
        EXPECT_EQ(c.edit->getFocusPolicy(), FocusPolicyEnum::Strong);
        EXPECT_EQ(c.edit->frameShape(), 1);
        EXPECT_EQ(c.edit->font(), expectedFont);
        EXPECT_EQ(c.edit->font().pointSize(), 11);
        EXPECT_EQ(c.edit->frameWidth(), 1);
        EXPECT_EQ(c.edit->getEchoMode(), EchoModeEnum::NormalEcho);
        EXPECT_FALSE(c.edit->getReadOnly());
        // Ends the test if there is no timer, as the next line dereferences it. The timer exists
        // from construction but stands still until the edit gets the focus.
        ASSERT_NE(c.edit->TEST_caretTimer(), nullptr);
        EXPECT_FALSE(c.edit->TEST_caretTimer()->isActive());
    }
    EXPECT_EQ(bare.classHierarchy(), (RyList<RyString>{"RyLineEdit", "RyFrame", "RyWidget", "RyObject"}));
}

TEST(RyLineEditTest, TextSignalsPerEchoMode)
{
    struct Case {
        const char* name;
        EchoModeEnum mode;
        const char* text;
        const char* display;
        // The whole series of announcements expected from one setText, so a second emission counts
        // as well.
        std::vector<std::string> displaySignals;
    };
    // The mask has one star per byte, not per character: the two characters of the password row
    // take 2 + 1 = 3 bytes and show as three stars. Its literal is split because the digit 1 would
    // otherwise be read as part of the hexadecimal escape.
    const Case cases[] = {
        {"normal", EchoModeEnum::NormalEcho, "abc", "abc", {"abc"}},
        {"password: the mask, twice", EchoModeEnum::PasswordEcho, "\xC3\xA9" "1", "***", {"***", "***"}},
        {"no echo shows the text", EchoModeEnum::NoEcho, "abc", "abc", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyLineEdit edit;
        // The mode is chosen before the recorder is connected, so only the signals of setText are
        // recorded.
        edit.setEchoMode(c.mode);
        SignalRecorder recorder;
        recorder.record(&edit, "TextChanged", &RyLineEdit::TextChanged);
        recorder.record(&edit, "DisplayTextChanged", &RyLineEdit::DisplayTextChanged);
        edit.setText(RyString(c.text));
        EXPECT_EQ(edit.getDisplayText(), RyString(c.display));
        // The cursor counts bytes of the real text and goes to its end, also when a mask is shown.
        EXPECT_EQ(edit.cursorPosition(), std::string(c.text).size());
        EXPECT_EQ(edit.selectionAnchor(), edit.cursorPosition());
        // TextChanged carries the real text in every mode, PasswordEcho included; only the display
        // text is masked.
        EXPECT_EQ(lineEditTexts(recorder, "TextChanged", SignalRecorder::Path::ByName), (std::vector<std::string>{c.text}));
        EXPECT_EQ(lineEditTexts(recorder, "TextChanged", SignalRecorder::Path::ByKey), (std::vector<std::string>{c.text}));
        EXPECT_EQ(lineEditTexts(recorder, "DisplayTextChanged", SignalRecorder::Path::ByName), c.displaySignals);
        EXPECT_EQ(lineEditTexts(recorder, "DisplayTextChanged", SignalRecorder::Path::ByKey), c.displaySignals);
        // Emptied first, so that whatever is found after the second setText can only come from the
        // repeated text.
        recorder.clear();
        edit.setText(RyString(c.text));
        EXPECT_TRUE(recorder.entries().empty()) << "a repeated text was announced";
    }
}

TEST(RyLineEditTest, EchoSwitchesShowAtOnce)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    // Set before the recorder is connected; the announcement this text causes would otherwise
    // spoil the check for no signals at the end.
    edit.setText(RyString("pw1"));
    SignalRecorder recorder;
    recorder.record(&edit, "DisplayTextChanged", &RyLineEdit::DisplayTextChanged);
    edit.setEchoMode(EchoModeEnum::PasswordEcho);
    EXPECT_EQ(edit.getDisplayText(), RyString("***"));
    edit.setEchoMode(EchoModeEnum::NormalEcho);
    EXPECT_EQ(edit.getDisplayText(), RyString("pw1")) << "the mask outlived PasswordEcho";
    // Puts the mask back, so that the next switch has something to remove.
    edit.setEchoMode(EchoModeEnum::PasswordEcho);
    edit.setEchoMode(EchoModeEnum::PasswordEchoOnEdit);
    EXPECT_EQ(edit.getDisplayText(), RyString("pw1"));
    edit.setEchoMode(EchoModeEnum::NoEcho);
    EXPECT_EQ(edit.getDisplayText(), RyString("pw1"));
    EXPECT_TRUE(recorder.entries().empty()) << "an echo switch announced the display text";
    // The property by name has to go the same way as setEchoMode and rebuild the shown text, not
    // just store the mode.
    EXPECT_TRUE(edit.setProperty("EchoMode", RyAny(EchoModeEnum::PasswordEcho)));
    EXPECT_EQ(edit.getDisplayText(), RyString("***"));
}

TEST(RyLineEditTest, ReadOnlyMovesTheCursorToTheEnd)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setText(RyString("hello"));
    edit.setSelection(1, 3);
    // Switching read-only on moves the cursor to the end, byte 5 of "hello", and gives up the
    // selection.
    edit.setReadOnly(true);
    EXPECT_EQ(edit.cursorPosition(), 5u);
    EXPECT_FALSE(edit.hasSelection());
    // A read-only edit can still be given a selection. It is made here to show that switching
    // read-only off leaves both it and the cursor alone.
    edit.setSelection(1, 3);
    edit.setReadOnly(false);
    EXPECT_EQ(edit.cursorPosition(), 3u) << "leaving read-only moved the cursor";
    EXPECT_TRUE(edit.hasSelection());
}

TEST(RyLineEditTest, CopyTable)
{
    struct Case {
        const char* name;
        EchoModeEnum mode;
        bool selection;
        // No value means that the clipboard must not be written at all, which differs from writing
        // an empty text to it.
        std::optional<std::string> clipboard;
    };
    const Case cases[] = {
        {"normal with a selection", EchoModeEnum::NormalEcho, true, std::string("ell")},
        {"normal without", EchoModeEnum::NormalEcho, false, std::nullopt},
        {"no echo", EchoModeEnum::NoEcho, true, std::nullopt},
        {"password", EchoModeEnum::PasswordEcho, true, std::nullopt},
        {"password on edit", EchoModeEnum::PasswordEchoOnEdit, true, std::nullopt},
        {"password without a selection", EchoModeEnum::PasswordEcho, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        ClipboardApp app;
        RyLineEdit edit;
        edit.setEchoMode(c.mode);
        edit.setText(RyString("hello"));
        if (c.selection) {
            // Bytes 1 to 4 of "hello", the end not included, are "ell".
            edit.setSelection(1, 4);
        }
        edit.copySelection();
        if (c.clipboard) {
            ASSERT_TRUE(app.integration->clipboard.has_value());
            EXPECT_EQ(app.integration->clipboard->toStdString(), *c.clipboard);
        } else {
            EXPECT_FALSE(app.integration->clipboard.has_value()) << "the clipboard was touched";
        }
    }
}

TEST(RyLineEditTest, PasteAndRemoveSelection)
{
    FakeGuiPlatform platform;
    ClipboardApp app;
    RyLineEdit edit;
    edit.setText(RyString("hello world"));
    // The clipboard has no value yet, and pasting from it must be a plain no-op.
    edit.paste();
    EXPECT_EQ(edit.getText(), RyString("hello world")) << "an empty clipboard changed the text";
    app.integration->clipboard = RyString("X\xC3\xA9");
    // Selects "world". The paste replaces it with three bytes, an X and a two-byte character, so
    // the cursor ends at 6 + 3 = 9.
    edit.setSelection(6, 11);
    edit.paste();
    EXPECT_EQ(edit.getText().toStdString(), "hello X\xC3\xA9");
    EXPECT_EQ(edit.cursorPosition(), 9u);
    EXPECT_FALSE(edit.hasSelection());


    // Selected backwards, with the anchor behind the cursor. Removal has to put the two ends in
    // order, and the cursor lands on the lower one.
    edit.setSelection(9, 0);
    edit.removeSelectedText();
    EXPECT_TRUE(edit.getText().isEmpty());
    EXPECT_EQ(edit.cursorPosition(), 0u);
}

TEST(RyLineEditTest, PasteTable)
{
    // "a" then two-byte characters: the 1 MiB cut falls inside one of them.
    std::string big = "a";
    // After the single "a" each two-byte character starts at an odd offset. The limit of 1048576
    // bytes is even and would keep only the first half of a character, so the paste has to stop
    // one byte earlier, at 1048575.
    while (big.size() < (std::size_t(2) << 20)) {
        big += "\xC3\xA9";
    }
    struct Case {
        const char* name;
        std::string offered;
        std::string pasted;
    };
    // An invalid byte and a character cut off at the end each turn into the three bytes of U+FFFD.
    // The text with the NUL is built with an explicit length, because a string made from the bare
    // literal would end at that NUL.
    const Case cases[] = {
        {"line breaks are kept", "a\nb\r\nc", "a\nb\r\nc"},
        {"invalid bytes become U+FFFD", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"a NUL byte is a byte of the text", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"2 MiB pastes the first MiB, cut at a character", big, big.substr(0, (std::size_t(1) << 20) - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        ClipboardApp app;
        RyLineEdit edit;
        app.integration->clipboard = RyString(c.offered);
        edit.paste();
        EXPECT_EQ(edit.getText().size(), c.pasted.size());
        // Compared inside EXPECT_TRUE, so a failure does not print two strings of a mebibyte each.
        EXPECT_TRUE(edit.getText().toStdString() == c.pasted);
        EXPECT_EQ(edit.cursorPosition(), c.pasted.size());
        // The edit must ask the platform for at least as much as it may paste; with a smaller cap
        // the 2 MiB offer could be turned down as a whole instead of being cut.
        EXPECT_GE(app.integration->requestedCap, RyLineEdit::kMaxPasteBytes) << "the read is not refused first";
    }
}

TEST(RyLineEditTest, SelectWordAtCursorTable)
{
    struct Case {
        const char* name;
        const char* text;
        std::uint64_t cursor;
        std::uint64_t anchor, end;
    };
    // A cursor in a word takes the whole word. On a character that belongs to no word it takes the
    // word ending right there, as position 3 of "foo bar" gives 0 to 3. If no word ends there
    // either, it takes the character itself, as the space in ", ," gives 1 to 2. Offsets are
    // bytes, so the em dash covers 1 to 4.
    const Case cases[] = {
        {"inside 'bar'", "foo bar", 5, 4, 7},
        {"the space behind 'foo'", "foo bar", 3, 0, 3},
        {"the comma behind 'a'", "a, b", 1, 0, 1},
        {"a lone space between commas", ", ,", 1, 1, 2},
        {"empty text", "", 0, 0, 0},
        {"one non-ASCII word", "\xC3\xA9t\xC3\xA9", 2, 0, 5},
        {"an em dash parts two words", "x\xE2\x80\x94y", 0, 0, 1},
        {"on the em dash", "x\xE2\x80\x94y", 1, 0, 1},
        {"at the end", "foo bar", 7, 4, 7},
    };
    // What counts as a word must not depend on the C library's locale, since the "C" locale knows
    // no letters beyond ASCII. If C.UTF-8 is not installed, setlocale changes nothing and the
    // second round repeats the first.
    for (const char* locale : {"C", "C.UTF-8"}) {
        (void)std::setlocale(LC_ALL, locale);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " / " + locale);
            FakeGuiPlatform platform;
            RyLineEdit edit;
            edit.setText(RyString(c.text));
            edit.setCursorPosition(c.cursor);
            edit.selectWordAtCursor();
            EXPECT_EQ(edit.selectionAnchor(), c.anchor);
            EXPECT_EQ(edit.selectionEnd(), c.end);
            EXPECT_EQ(edit.cursorPosition(), c.end);
        }
    }
    (void)std::setlocale(LC_ALL, "C");
}

TEST(RyLineEditTest, SmallSelectionOperations)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setText(RyString("abcdef"));
    // Selects everything but takes the cursor to the start, so code that needs the end of the
    // selection must ask selectionEnd() and not the cursor.
    edit.selectAll();
    EXPECT_EQ(edit.selectionAnchor(), 0u);
    EXPECT_EQ(edit.cursorPosition(), 0u);
    EXPECT_EQ(edit.selectionEnd(), 6u) << "the one operation after which the end differs from the cursor";
    // Moves the cursor into the middle, so that the next call has to change both ends to pass.
    edit.setCursorPosition(2);
    edit.selectAllToEnd();
    EXPECT_EQ(edit.selectionAnchor(), 0u);
    EXPECT_EQ(edit.cursorPosition(), 6u);
    EXPECT_EQ(edit.selectionEnd(), 6u);
    edit.setCursorPosition(3);
    edit.setSelection(1, 3);
    // Collapses the selection onto the cursor at 3, not onto the anchor at 1.
    edit.clearSelection();
    EXPECT_EQ(edit.selectionAnchor(), 3u);
    EXPECT_EQ(edit.selectionEnd(), 3u);

    // A null event is allowed and leaves no marker set.
    edit.setDoubleClickMarker(nullptr);
    EXPECT_FALSE(edit.hasDoubleClickMarker());
    const MouseEvent click(Event::MouseButtonDblClick, 12, 7, RyMouseButton::Left, false, false, false);
    edit.setDoubleClickMarker(&click);
    EXPECT_TRUE(edit.hasDoubleClickMarker());
    EXPECT_EQ(edit.doubleClickX(), 12);
    EXPECT_EQ(edit.doubleClickY(), 7);
    EXPECT_GT(edit.doubleClickTimeNs(), 0);
    edit.clearDoubleClickMarker();
    EXPECT_FALSE(edit.hasDoubleClickMarker());

    // Clamped to the length of the text, 6.
    edit.setCursorPosition(100);
    EXPECT_EQ(edit.cursorPosition(), 6u) << "a position past the text";
    edit.setText(RyString("a\xC3\xA9"));
    // The second character covers bytes 1 and 2, so position 2 would split it and the cursor goes
    // back to where the character starts.
    edit.setCursorPosition(2);
    EXPECT_EQ(edit.cursorPosition(), 1u) << "a position inside a character";
}

TEST(RyLineEditTest, FocusRunsTheCaret)
{
    // The test fires the time-outs itself instead of waiting for them.
    const LineEditCoreApp application;
    FakeGuiPlatform platform;
    RyLineEdit edit;
    edit.setText(RyString("hello"));
    edit.setFocus(true);
    ASSERT_TRUE(edit.getFocus());
    EXPECT_TRUE(edit.TEST_caretTimer()->isActive());
    // Calls the signal directly, as if the interval had run out; the first time-out after gaining
    // the focus hides the caret.
    edit.TEST_caretTimer()->timeout();
    EXPECT_FALSE(edit.caretVisible()) << "a blink while focused";
    edit.setCursorPosition(2);
    // The cursor stays at 2, away from both the start and the end of the text, so any move caused
    // by losing the focus would show.
    edit.setSelection(0, 2);
    // Losing the focus stops the timer, leaves the caret in its visible phase and drops the
    // selection, but keeps the cursor for the next time the edit is entered.
    edit.setFocus(false);
    EXPECT_FALSE(edit.TEST_caretTimer()->isActive());
    EXPECT_TRUE(edit.caretVisible());
    EXPECT_FALSE(edit.hasSelection());
    EXPECT_EQ(edit.cursorPosition(), 2u) << "focus loss moved the cursor";
    // A time-out that arrives after the focus has gone must not switch the caret to hidden.
    edit.TEST_caretTimer()->timeout();
    EXPECT_TRUE(edit.caretVisible()) << "a blink without focus";
}

}  // namespace
