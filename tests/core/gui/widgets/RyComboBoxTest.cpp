// The combo box's closed field and its highlight model, headless: items and
// the current index with their signals, type-ahead, keys and wheel, the
// reopen guard, slots that delete the box, the look values and the field's
// colours on an image surface.
#include "core/gui/widgets/RyComboBox.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/platform/gui/CairoCanvas.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace {

// Passed on purely as a handle value: it points to no object, so a test must not dereference it.
// Being non-null, it gives the box a window identity without a real window.
void* const kComboWindow = reinterpret_cast<void*>(0x51);

// A box with its four signals recorded from before the first item is added. The helpers send
// events straight into box.event() and answer whether the event was accepted, so a test sees both
// the effect on the box and whether the event would go on to the parent.
struct ComboHarness {
    ComboHarness()
    {
        box.setNativeWindow(RyNativeWindowRef{kComboWindow, nullptr});
        // Connected before any item exists, so the signals of the first addItem() land in the log
        // too. Tests that set up a starting state therefore clear the recorder before the call
        // they look at.
        recorder.record(&box, "currentIndexChanged", &RyComboBox::currentIndexChanged);
        recorder.record(&box, "currentTextChanged", &RyComboBox::currentTextChanged);
        recorder.record(&box, "activated", &RyComboBox::activated);
        recorder.record(&box, "highlighted", &RyComboBox::highlighted);
    }
    // Goes through addItem() one text at a time, so on an empty box the first text becomes
    // current: after add({"a", "b", "c"}) the current index is 0, not -1.
    void add(std::initializer_list<const char*> texts)
    {
        for (const char* t : texts)
            box.addItem(RyString(t));
    }
    // "name(arg)" of the by-name path, then whether the by-key path saw the
    // same sequence.
    std::vector<std::string> log() const
    {
        // The entries are split by path into two lists, each keeping its own order, so the
        // comparison below catches a swapped order as well as a lost or doubled emission.
        std::vector<std::string> byName;
        std::vector<std::string> byKey;
        for (const SignalRecorder::Entry& e : recorder.entries()) {
            std::string arg;
            // An int argument prints bare and a text in quotes: index 2 gives
            // currentIndexChanged(2), the text c gives currentTextChanged("c"). A single argument
            // of another type would make any_cast throw, so a new signal recorded here must carry
            // an int or a RyString.
            if (e.args.size() == 1 && e.args[0].type() == typeid(int))
                arg = std::to_string(std::any_cast<int>(e.args[0]));
            else if (e.args.size() == 1)
                arg = "\"" + std::any_cast<RyString>(e.args[0]).toStdString() + "\"";
            (e.path == SignalRecorder::Path::ByName ? byName : byKey).push_back(e.name.toStdString() + "(" + arg + ")");
        }
        // The check sits in log() itself, so a test that reads the log compares the two paths as
        // well; the by-name list alone can then stand for both.
        EXPECT_EQ(byName, byKey) << "both paths carry each emission";
        return byName;
    }
    // With a text of 0 the event carries a bare key code; with a code of 0 and a text it is a
    // typed character. The flag after the text stays false, meaning that no separate character
    // record follows this one.
    bool key(int code, char16_t text = 0)
    {
        KeyEvent e(code, false, false, false, text, false, Event::KeyPress);
        box.event(&e);
        return e.isAccepted();
    }
    // A positive delta moves towards lower indexes and a negative one towards higher ones. The
    // position is fixed inside the field.
    bool wheel(int delta, bool shift = false)
    {
        WheelEvent e(5, 5, delta, false, shift, false);
        box.event(&e);
        return e.isAccepted();
    }
    // Press and release at one point, by default inside the 220 by 34 field. The answer is that of
    // the release alone, since opening or closing the drop-down is decided there; the press's own
    // acceptance is dropped.
    bool click(int x = 10, int y = 10)
    {
        MouseEvent press(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false);
        box.event(&press);
        MouseEvent release(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false);
        box.event(&release);
        return release.isAccepted();
    }

    // The order of these members matters: the platform is built before the box and outlives it,
    // and the recorder goes first, while the box it is connected to still exists.
    FakeGuiPlatform platform;
    RyComboBox box;
    SignalRecorder recorder;
};

}  // namespace

// The box is built bare, without the harness, so that neither a native window nor a connection can
// colour the values. An index of -1 stands for "none", both for the current item and for the
// highlight.
TEST(RyComboBoxTest, ConstructionDefaults)
{
    FakeGuiPlatform platform;
    RyComboBox box;
    EXPECT_EQ(box.size(), (RySize{220, 34}));
    EXPECT_EQ(box.getCursor(), CursorType::Hand);
    EXPECT_EQ(box.getFocusPolicy(), FocusPolicyEnum::Strong);
    EXPECT_EQ(box.font().family().toStdString(), "Segoe UI");
    EXPECT_EQ(box.font().pixelSize(), 14);
    EXPECT_EQ(box.font().pointSize(), 11);
    EXPECT_EQ(box.font().weight(), 500);
    EXPECT_TRUE(box.getStyleSheet().isEmpty());
    EXPECT_EQ(box.currentIndex(), -1);
    EXPECT_EQ(box.count(), 0);
    EXPECT_FALSE(box.getPressed());
    EXPECT_EQ(box.highlightedIndex(), -1);
    EXPECT_EQ(std::string(box.className()), "RyComboBox");
    EXPECT_EQ(box.classHierarchy(), (RyList<RyString>{"RyComboBox", "RyWidget", "RyObject"}));
    EXPECT_EQ(std::string(RyComboBox::popupWindowClassName()), "RyComboBoxPopup");
}

// The table drives setCurrentIndex() from a known start over three items; the part after it covers
// what addItem() does to the current index.
TEST(RyComboBoxTest, ItemsAndCurrentIndexSignals)
{
    struct Case {
        const char* name;
        int start;  // current index before the call, -2: as addItem left it
        int index;
        int expected;
        // In order of emission: the index signal comes before the text signal, and a slot on the
        // first can already rely on that order.
        std::vector<std::string> signals;
        bool repaint;
    };
    // With three items the last index is 2, so 5 and 3 both end at 2, while a negative index is
    // not clamped to 0 but clears the selection and sends an empty text. A call that leaves the
    // index as it was must be silent and must not repaint.
    const Case cases[] = {
        {"-5 selects nothing", 1, -5, -1, {"currentIndexChanged(-1)", "currentTextChanged(\"\")"}, true},
        {"past the end clamps to the last", 0, 5, 2, {"currentIndexChanged(2)", "currentTextChanged(\"c\")"}, true},
        {"count itself clamps to the last", 0, 3, 2, {"currentIndexChanged(2)", "currentTextChanged(\"c\")"}, true},
        {"the same index emits nothing and does not repaint", 1, 1, 1, {}, false},
        {"-1 when none is current does nothing", -1, -1, -1, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComboHarness h;
        h.add({"a", "b", "c"});
        h.box.setCurrentIndex(c.start);
        // Both records are emptied after the set-up, as adding the items and choosing the start
        // emit and may repaint as well.
        h.recorder.clear();
        h.platform.clearRecords();
        h.box.setCurrentIndex(c.index);
        EXPECT_EQ(h.box.currentIndex(), c.expected);
        EXPECT_EQ(h.log(), c.signals);
        // Asks whether anything was marked dirty, not how much or how often.
        EXPECT_EQ(!h.platform.dirtyRects().empty(), c.repaint);
    }

    ComboHarness h;
    // The first item of an empty box is selected by addItem() itself, with both signals, as if
    // setCurrentIndex(0) had been called.
    h.box.addItem("first");
    EXPECT_EQ(h.log(), (std::vector<std::string>{"currentIndexChanged(0)", "currentTextChanged(\"first\")"}));
    h.recorder.clear();
    h.add({"second", "third"});
    EXPECT_TRUE(h.log().empty()) << "later items leave the current one";
    EXPECT_EQ(h.box.itemText(2).toStdString(), "third");
    // An index outside 0..2 gives an empty text on either side rather than an error.
    EXPECT_TRUE(h.box.itemText(3).isEmpty());
    EXPECT_TRUE(h.box.itemText(-1).isEmpty());
    EXPECT_EQ(h.box.currentText().toStdString(), "first");
}

// A typed letter selects the next item that starts with it, ignoring case. The search begins after
// the current item and wraps, so repeating a letter cycles through its matches.
TEST(RyComboBoxTest, TypeAheadOnTheClosedField)
{
    ComboHarness h;
    // The texts are UTF-8: E9 80 80 is U+9000 and C3 A9 is U+00E9. A hex escape runs on for as
    // long as hex digits follow, so the character after it must not be one; the space and the l
    // end them here.
    h.add({"alpha", "Beta", "bravo", "charlie", "\xE9\x80\x80 after U+9000", "\xC3\xA9lan"});
    h.box.setFocus(true);
    // Asserted because the closed field ignores keys without focus, and each check below would
    // then fail for the wrong reason.
    ASSERT_TRUE(h.box.getFocus());
    // 'b' typed as a character, then as a bare key code (66), then again.
    EXPECT_TRUE(h.key(0, u'b'));
    // The current item was 0, so the search starts at 1 and takes "Beta" although a small b was
    // typed.
    EXPECT_EQ(h.box.currentIndex(), 1);
    EXPECT_TRUE(h.key(66));
    // From 1 the next match is "bravo" at 2. A bare key code works as its letter when no text
    // comes with it.
    EXPECT_EQ(h.box.currentIndex(), 2);
    EXPECT_TRUE(h.key(0, u'B'));
    // From 2 the walk passes 3, 4, 5 and 0 before it meets "Beta" again at 1.
    EXPECT_EQ(h.box.currentIndex(), 1) << "the walk wraps round";
    EXPECT_FALSE(h.key(0, u'z')) << "no item starts with z: the key goes on to the parent";
    EXPECT_EQ(h.box.currentIndex(), 1);
    EXPECT_FALSE(h.key(9)) << "tab is never type-ahead";
    // U+00E9 compares as a code point, so U+9000 (lead byte 0xE9) is passed.
    EXPECT_TRUE(h.key(0, u'\u00e9'));
    // The walk goes from 1 past item 4 to item 5. Comparing bytes, it would have stopped at 4,
    // whose first byte equals the value of the typed character.
    EXPECT_EQ(h.box.currentText().toStdString(), "\xC3\xA9lan");
    // A character record of its own arrives after a key record that says so.
    KeyEvent flagged(67, false, false, false, 0, true, Event::KeyPress);
    h.box.event(&flagged);
    // Key 67 is C, which "charlie" would match. The key record is left unaccepted because the
    // character record that follows brings the same letter; taking both would handle one key
    // stroke twice.
    EXPECT_FALSE(flagged.isAccepted());
    // A start far below zero is brought into range, and the search still finds "charlie" at 3.
    EXPECT_EQ(h.box.findItemByFirstChar(U'c', -4), 3);
    // With no items there is nothing to walk and no count to wrap by, so the answer is -1. The
    // temporary harness lives until the end of the whole expression.
    EXPECT_EQ(ComboHarness().box.findItemByFirstChar(U'a', 0), -1);
}

// Table cases run over five items, indexes 0 to 4; the part after the table covers focus and the
// enabled state. Acceptance and movement are separate: a step at either end is taken though
// nothing moves.
TEST(RyComboBoxTest, KeysAndWheelOnTheClosedField)
{
    struct Case {
        const char* name;
        int start;
        bool useWheel;
        // For the wheel 120 is one notch. The key codes used are 35 End, 36 Home, 38 Up and 40
        // Down.
        int value;  // key code or wheel delta
        bool shift;
        bool accepted;
        int expected;
    };
    // A delta of -240 is two notches, so 1 goes to 3; 30 is less than a notch yet still moves one
    // step, 3 to 2. With shift or a delta of 0 the event is refused, which leaves it to a parent.
    // From none, Up enters at the last item, 4, and Down or a wheel towards the user at the first,
    // 0.
    const Case cases[] = {
        {"wheel away from the user", 3, true, 120, false, true, 2},
        {"wheel at the first item stays", 0, true, 120, false, true, 0},
        {"two notches toward the user", 1, true, -240, false, true, 3},
        {"a part notch is one step", 3, true, 30, false, true, 2},
        {"shift is the horizontal wheel", 3, true, 120, true, false, 3},
        {"zero delta", 3, true, 0, false, false, 3},
        {"End", 1, false, 35, false, true, 4},
        {"Home", 3, false, 36, false, true, 0},
        {"Up", 3, false, 38, false, true, 2},
        {"Up at the first", 0, false, 38, false, true, 0},
        {"Down", 3, false, 40, false, true, 4},
        {"Down at the last", 4, false, 40, false, true, 4},
        {"Up from none goes to the last", -1, false, 38, false, true, 4},
        {"Down from none goes to the first", -1, false, 40, false, true, 0},
        {"wheel from none toward the user", -1, true, -120, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComboHarness h;
        h.add({"a", "b", "c", "d", "e"});
        // Needed by the key cases; the wheel cases would work without it.
        h.box.setFocus(true);
        h.box.setCurrentIndex(c.start);
        h.recorder.clear();
        const bool accepted = c.useWheel ? h.wheel(c.value, c.shift) : h.key(c.value);
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(h.box.currentIndex(), c.expected);
        // Where the index does not move, neither the index nor the text signal may appear, even if
        // the event was accepted.
        if (c.expected == c.start) {
            EXPECT_TRUE(h.log().empty());
        }
    }

    // Here the field has no focus at first, which separates the keys from the wheel: Down is
    // refused, while one notch moves 1 to 2.
    ComboHarness h;
    h.add({"a", "b", "c"});
    h.box.setCurrentIndex(1);
    EXPECT_FALSE(h.key(40)) << "unfocused: keys ignored";
    EXPECT_TRUE(h.wheel(-120)) << "the wheel needs no focus";
    EXPECT_EQ(h.box.currentIndex(), 2);
    h.box.setFocus(true);
    // Disabling comes after the focus was given, so the refusals that follow are due to the
    // disabled state and not to a lack of focus set up by the test.
    h.box.setEnable(false);
    EXPECT_FALSE(h.key(38));
    EXPECT_FALSE(h.wheel(120));
    EXPECT_EQ(h.box.currentIndex(), 2);
    h.box.setEnable(true);
    // Focus is asked for again, so that the Enter check does not depend on whether disabling the
    // box took it away.
    h.box.setFocus(true);
    // Key 13 is Enter. On the closed field it opens the drop-down and leaves the current index
    // alone.
    EXPECT_TRUE(h.key(13)) << "Enter opens";
    EXPECT_TRUE(h.box.isPopupVisible());
}

// The click that takes activation from the drop-down may be a click on the field itself. Without a
// guard its release would open the list again at once, so a release less than 300 ms after the
// close opens nothing.
TEST(RyComboBoxTest, ReleaseSoonAfterTheDropDownClosedDoesNotReopen)
{
    // The posted close goes through the thread's application, made here
    // when the thread has none.
    std::unique_ptr<RyCoreApplication> ownApp;
    // A thread has one application, so it is made only if none exists. It is declared before the
    // harness and thus outlives the box.
    if (RyCoreApplication::instance() == nullptr)
        ownApp = std::make_unique<RyCoreApplication>();
    ComboHarness h;
    h.add({"a", "b"});
    // The injected clock reads this variable by reference, so assigning to it moves the box's
    // time; no real waiting is involved.
    std::uint64_t now = 10000;
    h.box.setClockForTesting([&now] { return now; });
    h.box.showPopup();
    ASSERT_TRUE(h.box.isPopupVisible());
    // The pop-up loses activation at 10000; its close is posted.
    h.box.nativePopupDeactivated();
    // Repeats until a pass reports handled work, which here is the posted close. If the close were
    // no longer posted but run at once, this loop could find nothing to handle and never end.
    while (RyCoreApplication::instance()->processEvents(false) == 0) {
    }
    EXPECT_FALSE(h.box.isPopupVisible());
    EXPECT_EQ(h.box.popupClosedAt(), 10000u);
    // 10299 - 10000 = 299, one below the limit, so the click is accepted but swallowed. At 10300
    // the difference is exactly 300 and the drop-down opens: the limit itself is already outside
    // the guard.
    now = 10299;
    EXPECT_TRUE(h.click()) << "the release is taken either way";
    EXPECT_FALSE(h.box.isPopupVisible()) << "299 ms after: the closing click";
    EXPECT_FALSE(h.box.getPressed());
    now = 10300;
    EXPECT_TRUE(h.click());
    EXPECT_TRUE(h.box.isPopupVisible()) << "300 ms after: a new click";
    // The clock stands still here: closing an open drop-down by a click is not subject to the
    // guard.
    EXPECT_TRUE(h.click());
    EXPECT_FALSE(h.box.isPopupVisible()) << "a click on the open field closes it";

    // Outside the field: Pressed ends, nothing opens, the release is not taken.
    MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
    h.box.event(&press);
    EXPECT_TRUE(h.box.getPressed());
    // x = 500 lies far outside the field, which is 220 wide, so this press and release do not add
    // up to a click.
    MouseEvent release(Event::MouseButtonRelease, 500, 5, RyMouseButton::Left, false, false, false);
    h.box.event(&release);
    EXPECT_FALSE(release.isAccepted());
    EXPECT_FALSE(h.box.getPressed());
    EXPECT_FALSE(h.box.isPopupVisible());
}

// The highlight and the first visible row move together: the view shows eight rows and scrolls
// just far enough to keep the highlight inside.
TEST(RyComboBoxTest, HighlightModel)
{
    FakeGuiPlatform platform;
    RyComboBox box;
    for (int i = 0; i < 20; ++i)
        box.addItem(RyString(std::to_string(i)));
    box.setCurrentIndex(15);
    box.showPopup();
    EXPECT_EQ(box.highlightedIndex(), 15);
    // Opening highlights the current item, and the view is scrolled until that item is its last
    // row: 15 - 8 + 1 = 8.
    EXPECT_EQ(box.firstVisibleRow(), 8) << "rows 8..15";

    // Highlight 10 on rows 3..10: Down scrolls one row.
    box.setHighlightedIndex(3);
    // Going to 3 first pulls the view up to rows 3..10. Row 10 is then already in view, so this
    // call does not scroll.
    box.setHighlightedIndex(10);
    EXPECT_EQ(box.firstVisibleRow(), 3);
    box.setFocus(true);
    KeyEvent down(40, false, false, false, 0, false, Event::KeyPress);
    box.event(&down);
    EXPECT_EQ(box.highlightedIndex(), 11);
    // Row 11 was just below rows 3..10; to become the last row shown it needs a first row of 11 -
    // 7 = 4.
    EXPECT_EQ(box.firstVisibleRow(), 4);
    // Row 4 is the top row of 4..11, so the next step up leaves the view and has to scroll it.
    box.setHighlightedIndex(4);
    box.moveHighlight(-1);
    EXPECT_EQ(box.highlightedIndex(), 3);
    EXPECT_EQ(box.firstVisibleRow(), 3);
    box.moveHighlight(-1);
    EXPECT_EQ(box.firstVisibleRow(), 2) << "Up from the top row scrolls to rows 2..9";
    box.moveHighlight(-1000);
    EXPECT_EQ(box.highlightedIndex(), 0);
    // A huge step stops at the last row, 19, and the view at its lowest position, 20 - 8 = 12.
    box.moveHighlight(1 << 30);
    EXPECT_EQ(box.highlightedIndex(), 19);
    EXPECT_EQ(box.firstVisibleRow(), 12);
    // 19 plus INT32_MAX does not fit in an int, so the sum must not be formed in plain int
    // arithmetic before it is clamped. The result stays 19.
    box.moveHighlight(INT32_MAX);
    EXPECT_EQ(box.highlightedIndex(), 19);

    // rowAt over rows 12..19.
    struct Row {
        int y, row;
    };
    // Rows are 28 high and start at y = 8. Row 12 therefore covers 8..35 and row 13 starts at 36;
    // the eighth row, 19, ends at 8 + 224 - 1 = 231, and 232 is outside. The strip above the rows
    // and negative positions give -1.
    for (const Row& r : {Row{7, -1}, Row{8, 12}, Row{35, 12}, Row{36, 13}, Row{8 + 8 * 28 - 1, 19},
                         Row{8 + 8 * 28, -1}, Row{-100, -1}}) {
        SCOPED_TRACE(r.y);
        EXPECT_EQ(box.rowAt(r.y), r.row);
    }
    // Closing resets both values, so the next opening starts from the current item and not from an
    // old scroll position.
    box.hidePopup();
    EXPECT_EQ(box.highlightedIndex(), -1);
    EXPECT_EQ(box.firstVisibleRow(), 0);

    // The clamp of the first visible row.
    EXPECT_EQ(box.visibleItemCount(), 8);
    // The setter stores the value as it is, which lets the test reach positions that the highlight
    // would not produce. With 20 items and 8 shown the range is 0..12, so 15 becomes 12 and -3
    // becomes 0.
    box.TEST_setFirstVisibleRow(15);
    box.clampFirstVisibleRow();
    EXPECT_EQ(box.firstVisibleRow(), 12);
    box.TEST_setFirstVisibleRow(-3);
    box.clampFirstVisibleRow();
    EXPECT_EQ(box.firstVisibleRow(), 0);
    RyComboBox small;
    small.addItem("a");
    small.addItem("b");
    small.addItem("c");
    // Fewer items than the limit of eight shrink the view to their number. The highest first row
    // is then 3 - 3 = 0, and the 2 set below is pulled back to it.
    EXPECT_EQ(small.visibleItemCount(), 3);
    small.TEST_setFirstVisibleRow(2);
    small.clampFirstVisibleRow();
    EXPECT_EQ(small.firstVisibleRow(), 0);

    // An empty box still opens. Its 16 pixels of height are what is left without rows, there is
    // nothing to highlight, and moving the highlight must cope with a count of 0.
    RyComboBox empty;
    empty.showPopup();
    EXPECT_EQ(empty.popupHeight(), 16);
    EXPECT_EQ(empty.highlightedIndex(), -1);
    empty.moveHighlight(1);
    // y = 10 is where a first row would be, but without items it belongs to none.
    EXPECT_EQ(empty.rowAt(10), -1);
}

// Activation reports the user's choice, so it emits even when the index stays the same, unlike
// setCurrentIndex() with the current index, which is silent.
TEST(RyComboBoxTest, ActivatePicksEvenTheCurrentRow)
{
    ComboHarness h;
    h.add({"a", "b", "c"});
    h.box.setCurrentIndex(1);
    h.box.showPopup();
    // Cleared after opening, so that signals sent while the list opens or its highlight moves are
    // not counted as part of the activation.
    h.recorder.clear();
    h.box.activateHighlighted();
    EXPECT_EQ(h.log(), (std::vector<std::string>{"activated(1)"}));
    EXPECT_FALSE(h.box.isPopupVisible());

    h.box.showPopup();
    h.box.setHighlightedIndex(2);
    h.recorder.clear();
    h.box.activateHighlighted();
    // The index and text change first and "activated" comes last, so a slot on it already finds
    // the new item current.
    EXPECT_EQ(h.log(), (std::vector<std::string>{"currentIndexChanged(2)", "currentTextChanged(\"c\")",
                                                 "activated(2)"}));

    // A slot that reopens the drop-down keeps it open.
    h.box.showPopup();
    // The slot hides before it shows, which makes a fresh opening whatever state it finds. The box
    // must have finished its own closing before it emits; closing afterwards would undo what the
    // slot did.
    RyObject::connectWithContext(&h.box, &RyComboBox::activated, &h.recorder, [&h](int) {
        h.box.hidePopup();
        h.box.showPopup();
    });
    h.box.activateHighlighted();
    EXPECT_TRUE(h.box.isPopupVisible());
}

// A slot may delete the sender. After each emission the box has to find out whether it still
// exists before it touches a member or emits again.
TEST(RyComboBoxTest, SlotsThatDeleteTheBox)
{
    FakeGuiPlatform platform;
    SignalRecorder recorder;
    auto* box = new RyComboBox;
    box->addItem("a");
    box->addItem("b");
    // Both connections are made after the items are added, because the first addItem() emits too:
    // it would be counted by the recorder, and the slot below would delete the box too early.
    recorder.record(box, "currentTextChanged", &RyComboBox::currentTextChanged);
    RyObject::connectWithContext(box, &RyComboBox::currentIndexChanged, &recorder, [box](int) { delete box; });
    // This pointer turns null when the box is deleted, so it can still be asked afterwards; the
    // raw pointer must not be used again.
    const RyPointer<RyComboBox> alive(box);
    // The move from 0 to 1 emits the index signal first. Its slot deletes the box, so the text
    // signal that would normally follow must not be sent.
    box->setCurrentIndex(1);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(recorder.count("currentTextChanged"), 0) << "nothing after the box is gone";

    // Deleted by "activated" while the in-window drop-down is open.
    RyWidget top;
    top.resize(400, 300);
    auto* picked = new RyComboBox(&top);
    picked->addItem("x");
    picked->showPopup();
    // Makes sure that the drop-down is a child widget of the same window; otherwise the count of
    // children at the end would prove little.
    ASSERT_NE(picked->popupOverlay(), nullptr);
    RyObject::connectWithContext(picked, &RyComboBox::activated, &recorder, [picked](int) { delete picked; });
    // Enter picks the highlighted row. The box is deleted while its own event() call is still
    // running, which is the hard case: nothing on the way back out may touch it.
    KeyEvent enter(13, false, false, false, 0, false, Event::KeyPress);
    picked->event(&enter);
    EXPECT_EQ(top.childWidgets().size(), 0u) << "overlay and list went with the box";
}

// The overlay is a child of the top widget, not of the box, so deleting the box does not remove it
// through the ordinary parent and child clean-up. The box has to take it along.
TEST(RyComboBoxTest, BoxDestroyedWithItsDropDownOpen)
{
    FakeGuiPlatform platform;
    RyWidget top;
    top.resize(400, 300);
    auto* box = new RyComboBox(&top);
    box->move(20, 20);
    box->addItem("a");
    box->showPopup();
    ASSERT_NE(box->popupOverlay(), nullptr);
    delete box;
    ASSERT_TRUE(top.childWidgets().empty());
    // A press where the overlay was and a repaint of the whole window.
    MouseEvent press(Event::MouseButtonPress, 50, 100, RyMouseButton::Left, false, false, false);
    (void)ry::gui::dispatchMouseEvent(&top, press);
    // There is no check after the painting: these calls pass by running through without reaching a
    // widget that no longer exists.
    RecordingPainter painter;
    PaintEvent paint(&painter, top.rect());
    top.event(&paint);
    top.paintChildren(&paint);

    // The whole window destroyed with a drop-down open, in either order.
    auto window = std::make_unique<RyWidget>();
    window->resize(300, 200);
    auto* first = new RyComboBox(window.get());
    first->addItem("one");
    first->showPopup();
    // Box and overlay are both going away with the window, and whichever goes first, the other
    // must not use or delete it again. The pointer to the box is dangling from here on.
    window.reset();
}

// The table covers sizes that come from a style sheet, with their limits and fallbacks; the part
// after it follows the border colour through the box's states.
TEST(RyComboBoxTest, LookValues)
{
    struct Case {
        const char* name;
        const char* sheet;
        int offset;
        // The first value is the top-left corner and the last the bottom-left.
        RyComboBox::CornerRadii radii;
        int borderWidth;
    };
    // Values over the limit are cut: an offset of 40 to 20, a radius of 90 to 32, a border of 30
    // to 10. A popup key wins over its plain counterpart, 2 over 3, and a corner without a key of
    // its own takes the general radius or else the default of 10. A rule for RyWidget reaches the
    // combo box too.
    const Case cases[] = {
        {"defaults", "", 0, {10, 10, 10, 10}, 1},
        {"popup-offset 40px is 20", "RyComboBox { popup-offset: 40px; }", 20, {10, 10, 10, 10}, 1},
        {"one square corner", "RyComboBox { border-radius: 6px; popup-border-top-left-radius: 0px; }", 0,
         {0, 6, 6, 6}, 1},
        {"plain corner keys and the ranges",
         "RyWidget { border-width: 30px; } RyComboBox { border-bottom-left-radius: 90px; }", 0, {10, 10, 10, 32}, 10},
        {"popup keys first", "RyComboBox { border-width: 3px; popup-border-width: 2px; }", 0, {10, 10, 10, 10}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyComboBox box;
        box.setStyleSheet(c.sheet);
        EXPECT_EQ(box.popupOffset(), c.offset);
        EXPECT_EQ(box.popupCornerRadii(), c.radii);
        EXPECT_EQ(box.popupBorderWidth(), c.borderWidth);
    }

    FakeGuiPlatform platform;
    RyComboBox box;
    EXPECT_EQ(box.stateBorderColor(), RyPaintColor(172, 172, 172));
    EXPECT_EQ(box.popupBorderColor(), RyPaintColor(172, 172, 172)) << "no popup-border-color: the state border";
    // Without a popup-border-color the drop-down takes border-color; its background follows
    // background-color in the same way.
    box.setStyleSheet("RyComboBox { border-color: #102030; focus-color: #00ff00; background-color: #000000; }");
    EXPECT_EQ(box.popupBorderColor(), RyPaintColor(0x10, 0x20, 0x30));
    EXPECT_EQ(box.popupBackgroundColor(), RyPaintColor(0, 0, 0));
    box.setHover(true);
    // While hovered the state border is this fixed grey, even though the sheet sets a
    // border-color.
    EXPECT_EQ(box.stateBorderColor(), RyPaintColor(150, 150, 150));
    box.setFocus(true);
    EXPECT_EQ(box.stateBorderColor(), RyPaintColor(0, 255, 0)) << "focused and enabled: the focus colour";
    // The disabled grey wins over focus: the order is disabled, then focused, then hovered, then
    // at rest.
    box.setEnable(false);
    EXPECT_EQ(box.stateBorderColor(), RyPaintColor(210, 210, 210));
    box.setStyleSheet("RyComboBox { popup-border-color: #ff0000; }");
    EXPECT_EQ(box.popupBorderColor(), RyPaintColor(255, 0, 0));
    // #12 is not a valid colour. A key that is present but unreadable gets a default of its own,
    // 200, and does not fall back to the state border, which is 210 for this still disabled box.
    box.setStyleSheet("RyComboBox { popup-border-color: #12; popup-background-color: #12; }");
    EXPECT_EQ(box.popupBorderColor(), RyPaintColor(200, 200, 200));
    EXPECT_EQ(box.popupBackgroundColor(), RyPaintColor(255, 255, 255));
}

namespace {

// Paints the box on an image surface and answers the surface.
std::unique_ptr<ry::plat::gui::CairoCanvas> paintComboOnImage(RyComboBox& box)
{
    auto canvas = ry::plat::gui::CairoCanvas::createImage(box.width(), box.height());
    RyNativeGraphics graphics;
    // The graphics struct refers to the canvas without owning it; the canvas stays with the
    // unique_ptr that is returned.
    graphics.canvas = canvas.get();
    graphics.kind = RyNativeGraphics::Kind::Image;
    RyPlatformPaintEvent target;
    target.nativeContext = &graphics;
    target.clientSize = RyPlatformSize(box.width(), box.height());
    RyCairoPainter painter;
    painter.begin(target);
    // Starts from black, so that a pixel which the box does not paint reads as 0. The corner
    // checks rely on this.
    painter.clear(RyPaintColor(0, 0, 0));
    PaintEvent event(&painter, box.rect());
    box.event(&event);
    // Ended before returning, while the graphics and the target that the painter was begun on
    // still exist.
    painter.end();
    return canvas;
}

}  // namespace

TEST(RyComboBoxTest, FieldColoursOnAnImageSurface)
{
    struct Case {
        const char* name;
        bool hover, pressed;
        std::uint32_t fill;
    };
    // The step is added to each channel: 28, 30, 38 plus 5 gives 2d, 35, 3d in hex, and plus 10
    // gives 32, 3a, 42. Pressed replaces the hover step instead of adding to it, which would make
    // 15.
    const Case cases[] = {
        {"dark at rest", false, false, 0x283038},
        {"hover brightens by 5", true, false, 0x2d353d},
        {"pressed brightens by 10", true, true, 0x323a42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyComboBox box;
        box.setStyleSheet("RyComboBox { background-color: #283038; }");
        box.setHover(c.hover);
        if (c.pressed) {
            // A press without a release keeps the box in its pressed state while it is painted.
            MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
            box.event(&press);
        }
        auto canvas = paintComboOnImage(box);
        ASSERT_NE(canvas, nullptr);
        // Halfway across and three pixels down: inside the one pixel border and clear of the
        // arrow, so the plain fill is read.
        EXPECT_EQ(canvas->pixel(110, 3), c.fill);
    }

    // While the drop-down is open the bottom corners are square.
    FakeGuiPlatform platform;
    RyWidget top;
    top.resize(400, 300);
    RyComboBox box(&top);
    // With no border, a corner pixel shows either the fill or the black underneath, and no border
    // colour can mix in.
    box.setStyleSheet("RyComboBox { border-width: 0px; popup-border-top-left-radius: 0px; "
                      "popup-border-top-right-radius: 0px; }");
    auto closed = paintComboOnImage(box);
    EXPECT_EQ(closed->pixel(0, 33), 0u) << "closed: a rounded corner leaves the corner pixel unpainted";
    box.showPopup();
    auto open = paintComboOnImage(box);
    // The field is 220 by 34, so (0, 33) and (219, 33) are its two bottom corner pixels. They now
    // carry the fill colour, where the closed field left black.
    EXPECT_EQ(open->pixel(0, 33), 0xf4f6fau) << "open: bottom-left square";
    EXPECT_EQ(open->pixel(219, 33), 0xf4f6fau) << "open: bottom-right square";
    EXPECT_EQ(open->pixel(0, 0), 0u) << "top corners stay round";
}

TEST(RyComboBoxTest, PaintCallsOfTheField)
{
    FakeGuiPlatform platform;
    RyComboBox box;
    box.addItem("Alpha");
    RecordingPainter painter;
    PaintEvent event(&painter, box.rect());
    box.event(&event);
    // The text starts at 12 and ends at 12 + 178 = 190, short of the arrow. The arrow is two
    // strokes meeting at (204, 19), from 200 to 208 across and centred on y = 17, half the height;
    // its right end is 12 from the edge. The border acacac is the at-rest grey 172.
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{
                                   "fillRoundedRect 0 0 220 34 10 ffffff acacac 1",
                                   "drawText 12 0 178 34 36 1e1e1e Alpha",
                                   "drawLine 200 15 204 19 3c3c3c 2",
                                   "drawLine 204 19 208 15 3c3c3c 2",
                               }));
}
