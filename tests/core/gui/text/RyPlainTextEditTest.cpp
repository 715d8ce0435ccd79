// The plain-text edit's model: editing, character boundaries, the
// textChanged signal and the undo history (grouping, limits, byte cap,
// surrogate halves typed one at a time).
#include "core/gui/text/RyPlainTextEdit.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Wires a recorder to textChanged from construction on, so a setPlainText in a test counts as a
// change too. The recorder is declared after the edit and is therefore destroyed before it.
class PlainEditModelHarness {
public:
    PlainEditModelHarness()
    {
        edit.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21));
        recorder.record(&edit, "textChanged", &RyPlainTextEdit::textChanged);
    }
    int changes() const { return recorder.count("textChanged"); }
    // Types `text` byte by byte, as the key handler's character path does.
    void type(const std::string& text)
    {
        // One insertChar per byte; the tests here pass ASCII only, so each call is a whole
        // character.
        for (char c : text)
            edit.insertChar(c);
    }

    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    SignalRecorder recorder;
};

// Undoes until nothing is left and answers every text seen on the way.
std::vector<std::string> undoEveryPlainEditStep(RyPlainTextEdit& edit)
{
    std::vector<std::string> texts;
    // The texts run from the newest step back to the oldest. Each undo has to use up a step for
    // the loop to end, so the edit must not be read-only.
    while (edit.canUndo()) {
        edit.undo();
        texts.push_back(edit.text());
    }
    return texts;
}

}  // namespace

TEST(RyPlainTextEditTest, DefaultsOfANewEdit)
{
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    EXPECT_EQ(edit.size(), (RySize{420, 160}));
    EXPECT_EQ(edit.font().pointSize(), 11);
    EXPECT_EQ(edit.font().pixelSize(), 14);
    EXPECT_EQ(edit.getFocusPolicy(), FocusPolicyEnum::Strong);
    EXPECT_EQ(edit.frameShape(), 1);
    EXPECT_EQ(edit.undoLimit(), 200);
    EXPECT_EQ(edit.lastEditPosition(), RyPlainTextEdit::kNoPosition);
    EXPECT_EQ(edit.lineHeight(), 21);
    EXPECT_EQ(edit.classHierarchy()[0], RyString("RyPlainTextEdit"));
    // A frame whose own sheet gives the edit's default box.
    EXPECT_EQ(edit.classHierarchy()[1], RyString("RyFrame"));
    EXPECT_EQ(edit.getStyleSheet().toStdString(), std::string(RyFrame::kDefaultStyleSheet));
    EXPECT_EQ(edit.borderWidth(), 1);
    EXPECT_TRUE(edit.isEmpty());
    EXPECT_EQ(edit.lineCount(), 1);
}

TEST(RyPlainTextEditTest, MultiByteBackspaceDeleteAndEnter)
{
    PlainEditModelHarness h;
    // a, e-acute (2 bytes), euro (3 bytes), b
    h.edit.setPlainText("a\xC3\xA9\xE2\x82\xAC" "b");
    // The characters start at bytes 0, 1, 3 and 6, so this is just after the euro sign, and
    // backspace removes its three bytes.
    h.edit.setCursorPosition(6);
    h.edit.backspace();
    EXPECT_EQ(h.edit.text(), "a\xC3\xA9" "b");
    EXPECT_EQ(h.edit.cursorPosition(), 3u);

    // A position inside a character is taken back to its start.
    h.edit.setCursorPosition(2);
    EXPECT_EQ(h.edit.cursorPosition(), 1u);
    h.edit.deleteForward();
    EXPECT_EQ(h.edit.text(), "ab");
    EXPECT_EQ(h.edit.cursorPosition(), 1u);

    h.edit.insertChar('\n');
    EXPECT_EQ(h.edit.text(), "a\nb");
    EXPECT_EQ(h.edit.lineCount(), 2);
    EXPECT_EQ(h.edit.lineText(1), "b");
    EXPECT_EQ(h.edit.cursorPosition(), 2u);
    // Setting the text counts as one change, followed by the backspace, the delete and the line
    // feed. Only those last three are undo steps, which is why the history below holds 3.
    EXPECT_EQ(h.changes(), 4);

    // Nothing to remove: no step, no signal.
    h.edit.setCursorPosition(0);
    h.edit.backspace();
    h.edit.setCursorPosition(h.edit.length());
    h.edit.deleteForward();
    h.edit.insertPlainText("");
    EXPECT_EQ(h.changes(), 4);
    EXPECT_EQ(h.edit.history().undoCount(), 3u);
}

TEST(RyPlainTextEditTest, AppendPlainTextTable)
{
    struct Case {
        const char* before;
        const char* appended;
        const char* after;
    };
    // A line feed goes between the old and the new text only if the old one has content that does
    // not already end in one.
    const Case cases[] = {
        {"a", "b", "a\nb"},
        {"a\n", "b", "a\nb"},
        {"", "b", "b"},
        {"a", "", "a\n"},
        {"x\n\n", "y\nz", "x\n\ny\nz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("before \"") + c.before + "\" appended \"" + c.appended + "\"");
        PlainEditModelHarness h;
        h.edit.setPlainText(c.before);
        // Typing and removing a letter leaves the text as it was but puts steps in the history, so
        // the later canUndo check proves that appending clears them.
        h.type("q");
        h.edit.backspace();
        ASSERT_TRUE(h.edit.canUndo());
        const int changesBefore = h.changes();
        h.edit.appendPlainText(c.appended);
        EXPECT_EQ(h.edit.text(), c.after);
        EXPECT_EQ(h.edit.cursorPosition(), h.edit.length());
        EXPECT_FALSE(h.edit.hasSelection());
        EXPECT_FALSE(h.edit.canUndo());
        EXPECT_FALSE(h.edit.canRedo());
        EXPECT_EQ(h.changes(), changesBefore + 1);
    }
}

TEST(RyPlainTextEditTest, SetPlainTextWithTheSameTextKeepsEverything)
{
    PlainEditModelHarness h;
    h.type("abc");
    ASSERT_TRUE(h.edit.canUndo());
    const int changes = h.changes();
    // Setting the same text changes nothing: no signal, and the undo steps stay. Different text
    // clears the history.
    h.edit.setPlainText("abc");
    EXPECT_EQ(h.changes(), changes);
    EXPECT_TRUE(h.edit.canUndo());

    h.edit.setPlainText("other");
    EXPECT_EQ(h.changes(), changes + 1);
    EXPECT_FALSE(h.edit.canUndo());
    EXPECT_EQ(h.edit.cursorPosition(), 3u);  // kept, within the new length
}

TEST(RyPlainTextEditTest, ReadOnlyRefusesEditsButNotTheRawSlots)
{
    PlainEditModelHarness h;
    h.edit.setPlainText("abc");
    h.edit.setCursorPosition(3);
    h.edit.setReadOnly(true);
    const int changes = h.changes();
    h.type("x");
    h.edit.insertPlainText("yz");
    h.edit.backspace();
    h.edit.deleteForward();
    h.edit.setSelection(0, 3);
    h.edit.replaceSelection("q", RyPlainTextEdit::EditOther);
    EXPECT_EQ(h.edit.text(), "abc");
    EXPECT_EQ(h.changes(), changes);

    // The raw slots edit the text with no cursor change, step or signal;
    // their positions are clamped and taken back to a character start.
    h.edit.insertText(99, "\xC3\xA9");
    // Offset 4 lies inside the two-byte letter at 3 and 4, so the mark goes in front of it, at 3.
    h.edit.insertText(4, "!");
    EXPECT_EQ(h.edit.text(), "abc!\xC3\xA9");
    h.edit.erase(1, 1000);
    h.edit.erase(50, 1);
    h.edit.erase(0, 0);
    EXPECT_EQ(h.edit.text(), "a");
    // The cursor still says 3 although one byte is left. Code that uses the raw slots has to place
    // the cursor itself, as the markLastEdit case of the grouping table does.
    EXPECT_EQ(h.edit.cursorPosition(), 3u);
    EXPECT_EQ(h.changes(), changes);
    EXPECT_FALSE(h.edit.canUndo());
}

TEST(RyPlainTextEditTest, SurrogateHalvesTypedOneAtATime)
{
    PlainEditModelHarness h;
    // A high half is held back and inserts nothing. With the low half it makes one code point,
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    h.edit.typeUnit(0xD83D);
    EXPECT_TRUE(h.edit.isEmpty());
    h.edit.typeUnit(0xDE00);
    EXPECT_EQ(h.edit.text(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(h.edit.cursorPosition(), 4u);

    h.edit.typeUnit(0xD83D);
    // A letter cannot complete the pair, so the waiting half becomes U+FFFD, the bytes EF BF BD,
    // ahead of the letter.
    h.edit.typeUnit(u'a');
    EXPECT_EQ(h.edit.text(), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "a");

    // Another event between the halves gives the waiting half up; the low
    // half that follows has nothing to pair with.
    h.edit.typeUnit(0xD83D);
    h.edit.interruptTyping();
    h.edit.typeUnit(0xDE00);
    EXPECT_EQ(h.edit.text(), "\xF0\x9F\x98\x80\xEF\xBF\xBD" "a\xEF\xBF\xBD\xEF\xBF\xBD");
    // All typed at the cursor in one run: one undo step.
    EXPECT_EQ(undoEveryPlainEditStep(h.edit), std::vector<std::string>{""});
}

TEST(RyPlainTextEditUndoTest, GroupingTable)
{
    using Edit = RyPlainTextEdit;
    // Each case runs a script on a fresh harness and lists the text after each undo. An edit joins
    // the previous step when it is of the same kind and starts where that one ended; otherwise it
    // opens a new step. Edits over a selection stay apart.
    struct Case {
        const char* name;
        const char* start;
        std::function<void(PlainEditModelHarness&)> script;
        const char* end;
        std::vector<std::string> undone;  // text after each undo, until none is left
    };
    const std::vector<Case> cases = {
        {"three typed characters", "", [](PlainEditModelHarness& h) { h.type("abc"); }, "abc", {""}},
        {"move away and back keeps the group", "",
         [](PlainEditModelHarness& h) {
             h.type("a");
             h.edit.setCursorPosition(0);
             // Back at 1, where "a" ended, so the next letters join its step.
             h.edit.setCursorPosition(1);
             h.type("bc");
         },
         "abc", {""}},
        {"move and type is a second step", "",
         [](PlainEditModelHarness& h) {
             h.type("a");
             h.edit.setCursorPosition(0);
             // The last edit ended at 1 but this one starts at 0, so it opens a second step.
             h.type("bc");
         },
         "bca", {"a", ""}},
        {"a backspace run", "abcd",
         [](PlainEditModelHarness& h) {
             h.edit.setCursorPosition(4);
             h.edit.backspace();
             h.edit.backspace();
             h.edit.backspace();
         },
         "a", {"abcd"}},
        {"a delete run", "abcd",
         [](PlainEditModelHarness& h) {
             h.edit.setCursorPosition(0);
             h.edit.deleteForward();
             h.edit.deleteForward();
             h.edit.deleteForward();
         },
         "d", {"abcd"}},
        {"typing after a selection replace", "abcd",
         [](PlainEditModelHarness& h) {
             h.edit.setSelection(1, 3);
             h.edit.insertPlainText("X");
             // The letters follow directly after "X", yet the replacement keeps its own step: the
             // first undo gives "aXd", the second brings back the replaced text.
             h.type("YZ");
         },
         "aXYZd", {"aXd", "abcd"}},
        {"typing then backspace are two kinds", "",
         [](PlainEditModelHarness& h) {
             h.type("ab");
             // The position matches the end of the typing, but the kind differs, so a new step
             // begins.
             h.edit.backspace();
         },
         "a", {"ab", ""}},
        {"backspace over a selection is its own step", "abcd",
         [](PlainEditModelHarness& h) {
             h.edit.setCursorPosition(4);
             h.edit.backspace();
             h.edit.setSelection(0, 2);
             h.edit.backspace();
         },
         "c", {"abc", "abcd"}},
        {"markLastEdit lets raw edits group", "",
         [](PlainEditModelHarness& h) {
             h.type("a");
             h.edit.insertText(1, "b");
             h.edit.setCursorPosition(2);
             // The raw insert left the last edit at 1. This records the cursor, now 2, as the end
             // of a typing run, so "c" joins; without it "c" would start a second step.
             h.edit.markLastEdit(Edit::EditTyping);
             h.type("c");
         },
         "abc", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainEditModelHarness h;
        h.edit.setPlainText(c.start);
        c.script(h);
        ASSERT_EQ(h.edit.text(), c.end);
        const std::vector<std::string> undone = undoEveryPlainEditStep(h.edit);
        EXPECT_EQ(undone, c.undone);
        // Redo walks the same steps forward again.
        while (h.edit.canRedo())
            h.edit.redo();
        EXPECT_EQ(h.edit.text(), c.end);
    }
}

TEST(RyPlainTextEditUndoTest, UndoRestoresPositionsAndForgetsTheLastEdit)
{
    PlainEditModelHarness h;
    h.edit.setPlainText("hello");
    h.edit.setSelection(1, 4);
    h.type("i");
    EXPECT_EQ(h.edit.text(), "hio");
    h.edit.undo();
    EXPECT_EQ(h.edit.text(), "hello");
    EXPECT_EQ(h.edit.selectionStart(), 1u);
    EXPECT_EQ(h.edit.selectionEnd(), 4u);
    EXPECT_EQ(h.edit.selectedText(), "ell");
    // With the last edit forgotten, the next typed character cannot join a step from before the
    // undo.
    EXPECT_EQ(h.edit.lastEditPosition(), RyPlainTextEdit::kNoPosition);
    EXPECT_EQ(h.edit.lastEditKind(), RyPlainTextEdit::EditOther);

    // A snapshot of the same text repositions without textChanged.
    RyEditSnapshot snapshot = h.edit.captureState();
    snapshot.cursorPosition = snapshot.anchor = snapshot.selectionEnd = 2;
    bool hookRan = false;
    snapshot.restoreHook = [&hookRan] { hookRan = true; };
    const int changes = h.changes();
    // The text is the same, so only the positions change; the hook still runs.
    h.edit.restoreState(snapshot);
    EXPECT_EQ(h.changes(), changes);
    EXPECT_EQ(h.edit.cursorPosition(), 2u);
    EXPECT_TRUE(hookRan);

    // Positions of a snapshot are clamped and moved to a character start.
    snapshot.text = "\xC3\xA9";
    snapshot.cursorPosition = 1;
    // The text is two bytes long: 77 is clamped to 2, while 1 lies inside the character and goes
    // back to 0.
    snapshot.anchor = 77;
    snapshot.selectionEnd = 1;
    h.edit.restoreState(snapshot);
    EXPECT_EQ(h.changes(), changes + 1);
    EXPECT_EQ(h.edit.cursorPosition(), 0u);
    EXPECT_EQ(h.edit.anchor(), 2u);

    // Read-only: undo and redo do nothing.
    h.edit.setCursorPosition(0);
    h.type("z");
    h.edit.setReadOnly(true);
    h.edit.undo();
    EXPECT_EQ(h.edit.text(), "z\xC3\xA9");
}

TEST(RyPlainTextEditUndoTest, StepLimitAndDisabledRecording)
{
    PlainEditModelHarness h;
    // Every edit at position 0 after the cursor was moved starts a step.
    for (int i = 0; i < 201; ++i) {
        // Each insert leaves the cursor at 1. Without going back to 0 the letters would form one
        // run and one step.
        h.edit.setCursorPosition(0);
        h.edit.insertChar(static_cast<char>('a' + i % 26));
    }
    EXPECT_EQ(h.edit.history().undoCount(), 200u);
    // The oldest step (the empty text) went; the oldest left holds one byte.
    EXPECT_EQ(h.edit.history().undoAt(0).text.size(), 1u);
    const std::vector<std::string> undone = undoEveryPlainEditStep(h.edit);
    ASSERT_EQ(undone.size(), 200u);
    // 201 snapshots were taken, of 0 to 200 bytes. The limit of 200 drops the first, so undo can
    // go back only as far as the text with one letter.
    EXPECT_EQ(undone.back(), "a");

    PlainEditModelHarness off;
    off.edit.setUndoEnabled(false);
    off.type("abc");
    EXPECT_FALSE(off.edit.canUndo());
    EXPECT_EQ(off.edit.history().undoCount(), 0u);
    off.edit.undo();
    off.edit.redo();
    EXPECT_EQ(off.edit.text(), "abc");
}

TEST(RyPlainTextEditUndoTest, HugeTextsStayUnderTheByteCap)
{
    PlainEditModelHarness h;
    const std::string big(std::size_t(48) << 20, 'x');
    h.edit.setPlainText(big);
    h.edit.setCursorPosition(0);
    h.edit.insertChar('a');
    // Moving back makes the second insert its own step, and so a second snapshot of the whole
    // text.
    h.edit.setCursorPosition(0);
    h.edit.insertChar('b');
    // Two snapshots of 48 MiB would pass the cap: the newest alone is kept.
    EXPECT_EQ(h.edit.history().undoCount(), 1u);
    EXPECT_LE(h.edit.history().undoBytes(), RyEditHistory::kByteCap);
    h.edit.undo();
    // Undo takes away only the "b"; the snapshot from before the "a" is gone, so the original text
    // cannot be reached.
    EXPECT_EQ(h.edit.length(), big.size() + 1);
    EXPECT_EQ(h.edit.charAt(0), 'a');
    EXPECT_FALSE(h.edit.canUndo());
    EXPECT_TRUE(h.edit.canRedo());
}

TEST(RyPlainTextEditTest, PositionUtilities)
{
    PlainEditModelHarness h;
    // Byte offsets: "1" at 3, blank at 4, tab at 5, euro sign at 6 to 8, blank at 9, "z" at 10, so
    // the length is 11.
    h.edit.setPlainText("ab_1 \t\xE2\x82\xAC z");
    EXPECT_EQ(h.edit.nextCharPosition(6), 9u);
    EXPECT_EQ(h.edit.nextCharPosition(7), 9u);
    EXPECT_EQ(h.edit.previousCharPosition(9), 6u);
    EXPECT_EQ(h.edit.previousCharPosition(0), 0u);
    EXPECT_EQ(h.edit.charStartAtOrBefore(8), 6u);
    EXPECT_EQ(h.edit.charStartAtOrBefore(999), h.edit.length());
    EXPECT_EQ(h.edit.wordStartBefore(4), 0u);
    // The end is exclusive: 4 to 6 covers the blank and the tab but not the euro sign.
    EXPECT_TRUE(h.edit.isBlankRange(4, 6));
    EXPECT_FALSE(h.edit.isBlankRange(3, 6));
    EXPECT_EQ(RyPlainTextEdit::charBoundaryAtOrBefore("\xE2\x82\xAC", 2), 0u);
    EXPECT_EQ(RyPlainTextEdit::nextCharEnd("a\xE2\x82\xAC", 1), 4u);
    EXPECT_EQ(RyPlainTextEdit::nextCharEnd("a", 5), 1u);
    EXPECT_FALSE(RyPlainTextEdit::isWordChar('\xC3'));
    EXPECT_FALSE(RyPlainTextEdit::isWordChar('-'));

    h.edit.setCursorPosition(4);
    EXPECT_FALSE(h.edit.isCursorRowBlankBefore());
    // Answers a single byte, here the first of the euro sign, not a whole character.
    EXPECT_EQ(h.edit.nextNonBlankOnCursorRow(4), '\xE2');
    EXPECT_EQ(h.edit.previousNonBlankOnCursorRow(6), '1');
    h.edit.setPlainText(" \tx");
    h.edit.setCursorPosition(2);
    // Only the part before the cursor counts; the "x" after it does not matter.
    EXPECT_TRUE(h.edit.isCursorRowBlankBefore());
}
