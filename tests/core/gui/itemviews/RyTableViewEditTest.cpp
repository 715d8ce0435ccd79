// The table view's editing over the console's shape (a flat null-pointer
// model behind a sort-filter proxy, line-edit cells), cell widgets, sorting
// and what a reset keeps.
#include "core/gui/itemviews/RyTableView.h"

#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyTimer.h"

#include "../../../support/gui/FlatNullPointerModel.h"
#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/gui/TableViewHarness.h"
#include "../../../support/loop/LoopFixture.h"
#include "../../../support/net/SocketTestLoop.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fixture for the editing tests: a rule model, the proxy over it and a 400 by 300 view, plus
// helpers that feed raw key and mouse events. Column 1 is the editable one, so tests open cells in
// that column. Key helpers act on the open editor, and pointer helpers act on the view itself.
struct RuleTable {
    explicit RuleTable(std::vector<std::vector<RyString>> rows = {{"allow", "10.1.0.0/16"},
                                                                  {"block", "10.2.0.0/16"},
                                                                  {"allow", "10.3.0.0/16"}})
        : rules(std::move(rows), 2, 1)
    {
        proxy.setSourceModel(&rules);
        proxy.setFilterRole(RyItemRole::ModelSpecific);
        proxy.setFilterKeyColumn(-1);
        view.resize(400, 300);
        view.setModel(&proxy);
        // The raw pointer is kept beside the view's so that tests can read the delegate's counters
        // and swap its editor factory later on.
        delegate = new CountingEditorDelegate();
        view.setItemDelegate(delegate);
    }
    // One typed character, as the keyboard delivers it to the focused editor.
    void type(char c)
    {
        // Maps a character to its key code: digits keep their own value, '.' gives 190 and '/'
        // gives 191. Letters of either case fold to the capital's code: for 'c', 65 + 99 - 97 =
        // 67. Other characters would give a meaningless code, so tests type only these.
        const int code = c >= '0' && c <= '9' ? c : (c == '.' ? 190 : (c == '/' ? 191 : 65 + (c | 32) - 'a'));
        KeyEvent e(code, false, false, false, static_cast<char16_t>(c), false, Event::KeyPress);
        e.ignore();
        // An editor must be open here, because the pointer is used without a check. That is why
        // callers assert that edit() succeeded first.
        view.editor()->event(&e);
    }
    // For keys that produce no text, such as Home and Delete: the event carries a character of 0,
    // only the code.
    void key(int code)
    {
        KeyEvent e(code, false, false, false, 0, false, Event::KeyPress);
        e.ignore();
        view.editor()->event(&e);
    }
    bool press(int x, int y)
    {
        MouseEvent e(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false);
        // Marked ignored first, so that the returned flag is true only if the view itself accepted
        // the press.
        e.ignore();
        view.event(&e);
        return e.isAccepted();
    }
    // Middle of a row in view coordinates: 6 for the frame, 32 for the header, 26 for each row
    // above and half a row. Row 1 gives 6 + 32 + 26 + 13 = 77. This holds only while the view is
    // unscrolled and the row height is unchanged.
    int rowY(int row) const { return 6 + 32 + row * 26 + 13; }
    // Runs the loop until every zero-delay shot posted so far has run.
    static void drainShots()
    {
        bool ran = false;
        // This shot is posted after those the view has queued, so when it runs the earlier ones
        // have run too. The flag lives on this stack frame, which the wait below keeps alive until
        // the shot has fired.
        RyTimer::singleShot(0, [&ran] { ran = true; });
        ry::test::loopUntil([&] { return ran; }, "a zero-delay shot");
    }

    // Member order matters: the platform must exist before the view is built, and destruction runs
    // backwards, so the view goes before the proxy and the proxy before the rules it reads.
    FakeGuiPlatform platform;
    FlatNullPointerModel rules;
    RySortFilterProxyModel proxy;
    RyTableView view;
    CountingEditorDelegate* delegate = nullptr;
};

}  // namespace

// Follows one editor from opening to deletion. It runs inside a loop because closing only hides
// the editor, and the deletion needs a later loop turn.
TEST(RyTableViewEditTest, EditorLifecycle)
{
    ry::test::runInLoop([] {
        RuleTable t;
        EXPECT_FALSE(t.view.edit(t.proxy.index(0, 0))) << "column 0 is not editable";
        EXPECT_FALSE(t.view.edit(RyModelIndex()));
        ASSERT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        // A guarded pointer, which turns null when the widget is deleted. The end of the test
        // relies on that to see the deletion without touching freed memory.
        RyPointer<RyWidget> editor(t.view.editor());
        ASSERT_FALSE(editor.isNull());
        EXPECT_TRUE(editor->hasFocus());
        // Opening the cell that is already being edited succeeds, but must not build a second
        // editor, which would lose the text typed so far.
        EXPECT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        EXPECT_EQ(t.delegate->creates, 1) << "the open cell is only refocused";
        EXPECT_EQ(t.view.editor(), editor.data());

        t.type('a');
        t.type('b');
        t.type('c');
        // Each keystroke is written to the model at once, so three characters give three writes,
        // appended to the text the cell had on opening.
        EXPECT_EQ(t.delegate->modelData, 3);
        EXPECT_EQ(t.rules.text(0, 1).toStdString(), "10.1.0.0/16abc");
        EXPECT_EQ(t.view.editor(), editor.data());

        EXPECT_TRUE(t.press(50, t.rowY(1)));
        // Three writes from typing and one more from the commit that the press triggers before it
        // closes the editor.
        EXPECT_EQ(t.delegate->modelData, 4);
        EXPECT_EQ(t.view.editor(), nullptr);
        ASSERT_FALSE(editor.isNull()) << "deleted on the next loop turn, not inside the press";
        EXPECT_FALSE(editor->getVisible());
        ry::test::loopUntil([&] { return editor.isNull(); }, "the editor's deletion");
    });
}

// Focus loss does not close the editor directly. It queues a zero-delay shot, and that shot
// decides by where the focus is when it runs.
TEST(RyTableViewEditTest, FocusLossClosesAfterTheShot)
{
    ry::test::runInLoop([] {
        RuleTable t;
        ASSERT_TRUE(t.view.edit(t.proxy.index(1, 1)));
        // A raw pointer is enough here: it is compared and read only while the editor is still
        // open.
        RyWidget* editor = t.view.editor();
        t.view.setFocus(true);
        EXPECT_FALSE(editor->hasFocus());
        EXPECT_EQ(t.view.editor(), editor) << "still open until the shot runs";
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), nullptr);

        ASSERT_TRUE(t.view.edit(t.proxy.index(1, 1)));
        editor = t.view.editor();
        // Focus leaves and returns within one loop turn. The queued shot still runs, finds the
        // editor focused again and leaves it open, so a brief loss of focus does not end the edit.
        t.view.setFocus(true);
        editor->setFocus(true);  // back before the shot
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), editor);
    });
}

// The console's path: every keystroke is written through the proxy, which
// announces it as "dataChanged", so the editor stays open to the end.
TEST(RyTableViewEditTest, TypingARangeKeepsTheEditorOpen)
{
    ry::test::runInLoop([] {
        // The first rule starts with an empty range, so the text checked at the end is exactly
        // what was typed.
        RuleTable t({{"allow", ""}, {"block", "10.2.0.0/16"}, {"allow", "10.3.0.0/16"}});
        ASSERT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        RyWidget* editor = t.view.editor();
        // Taken after opening, so that a reset caused by any keystroke shows up as a difference.
        const std::uint64_t resets = t.view.resetCount();
        for (const char c : std::string("10.0.0.0/8")) {
            t.type(c);
            // Must be an assertion that stops the test: if the editor closed after one character,
            // the next type() would go through a null pointer.
            ASSERT_EQ(t.view.editor(), editor) << c;
        }
        EXPECT_EQ(t.rules.text(0, 1).toStdString(), "10.0.0.0/8");
        EXPECT_EQ(t.view.resetCount(), resets);

        // A search that hides the edited row resets the proxy: the editor
        // closes, its stale index writes nothing, and no other rule changes.
        t.proxy.setFilterText("row1");
        EXPECT_EQ(t.view.editor(), nullptr);
        // The edited rule keeps its last keystroke, and the rows after it are checked too, since a
        // write through a stale index could land on the wrong rule.
        EXPECT_EQ(t.rules.text(0, 1).toStdString(), "10.0.0.0/8");
        EXPECT_EQ(t.rules.text(1, 1).toStdString(), "10.2.0.0/16");
        EXPECT_EQ(t.rules.text(2, 1).toStdString(), "10.3.0.0/16");
        // The closed editor stays among the view's children until it is deleted; three is the
        // number left once it has gone.
        ry::test::loopUntil([&] { return t.view.childWidgets().size() == 3; }, "the editor's deletion");
    });
}

// A keystroke whose write makes the proxy drop the edited row: the reset
// arrives inside the editor's own key handler, which must survive it.
TEST(RyTableViewEditTest, KeystrokeThatHidesItsOwnRow)
{
    ry::test::runInLoop([] {
        RuleTable t;
        // Filtering now reads the displayed text of column 1, the column being edited, so a
        // keystroke can change whether its own row matches.
        t.proxy.setFilterRole(RyItemRole::Display);
        t.proxy.setFilterKeyColumn(1);
        // All three ranges contain "10.", so the proxy starts with three rows and any loss comes
        // from the edit.
        t.proxy.setFilterText("10.");
        ASSERT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        // The editor closes while it is still handling the key, so its deletion is followed
        // through a guarded pointer.
        RyPointer<RyWidget> editor(t.view.editor());
        t.key(36);  // Home
        // Home puts the cursor before the first character and Delete removes the "1". What is left
        // has no "10." in it, so the write drops the row from the proxy.
        t.key(46);  // Delete: "0.1.0.0/16" no longer matches
        EXPECT_EQ(t.rules.text(0, 1).toStdString(), "0.1.0.0/16");
        EXPECT_EQ(t.proxy.rowCount(), 2);
        EXPECT_EQ(t.view.editor(), nullptr);
        ry::test::loopUntil([&] { return editor.isNull(); }, "the editor's deletion");
    });
}

// Covers who owns a cell widget and where it is placed. A widget handed over belongs to the view
// from then on, even when the view has no cell for it.
TEST(RyTableViewEditTest, CellWidgets)
{
    ry::test::runInLoop([] {
        TableViewHarness h(30, 3);
        RyPointer<RyWidget> stray(new RyWidget());
        // An invalid index has no cell to hold the widget, so it is not stored. It is disposed of
        // all the same, as the wait further down confirms.
        h.view.setIndexWidget(RyModelIndex(), stray.data());
        EXPECT_TRUE(h.view.indexWidgets().empty());

        RyPointer<RyWidget> first(new RyWidget());
        RyPointer<RyWidget> second(new RyWidget());
        h.view.setIndexWidget(h.cell(0, 1), first.data());
        EXPECT_EQ(first->parent(), &h.view);
        // Putting a second widget in an occupied cell replaces the first, which is then scheduled
        // for deletion.
        h.view.setIndexWidget(h.cell(0, 1), second.data());
        EXPECT_EQ(h.view.indexWidget(h.cell(0, 1)), second.data());
        // A widget has one cell at a time: setting it on row 2 takes it out of row 0 and leaves a
        // single entry in the map.
        h.view.setIndexWidget(h.cell(2, 1), second.data());  // moved, not disposed
        EXPECT_EQ(h.view.indexWidget(h.cell(0, 1)), nullptr);
        EXPECT_EQ(h.view.indexWidgets().size(), 1u);
        // Only the rejected and the replaced widget go away. The moved one must outlive the same
        // loop turns.
        ry::test::loopUntil([&] { return stray.isNull() && first.isNull(); }, "the disposed widgets' deletion");
        EXPECT_FALSE(second.isNull());

        second->resize(40, 10);
        h.view.updateIndexWidgets();
        EXPECT_TRUE(second->getVisible());
        // The widget is centred in its cell: 6 for the frame, 160 for column 0, then (160 - 40) /
        // 2 = 60 to its left.
        EXPECT_EQ(second->geometry().x, 6 + 160 + 60);
        // Scrolls by 65. Row 2 starts at 52 in the content, so 13 of its 26 pixels lie above the
        // body, and its widget is hidden instead of being drawn over the header. Scrolling back
        // must show it again.
        h.view.verticalScrollBar()->setValue(2 * 26 + 13);  // row 2 half above the body
        EXPECT_FALSE(second->getVisible());
        h.view.verticalScrollBar()->setValue(0);
        EXPECT_TRUE(second->getVisible());
    });
}

// Walks the sort state through clicks and direct calls. The model's call counter shows whether a
// click really reached the model or only changed the indicator.
TEST(RyTableViewEditTest, HeaderClicksSort)
{
    TableViewHarness h(5, 3);
    const auto clickHeader = [&](int x) {
        // A y of 20 lies in the header band, which spans 6 to 37. With columns 160 wide, x 200
        // falls in column 1 and x 50 in column 0.
        MouseEvent e(Event::MouseButtonPress, x, 20, RyMouseButton::Left, false, false, false);
        e.ignore();
        h.view.event(&e);
    };
    clickHeader(200);
    EXPECT_EQ(h.view.sortColumn(), 1);
    EXPECT_EQ(h.view.sortOrder(), RySortOrder::Ascending);
    EXPECT_EQ(h.model.lastSortOrder, RySortOrder::Ascending);
    EXPECT_EQ(h.view.horizontalHeader()->sortIndicatorSection(), 1);
    clickHeader(200);
    EXPECT_EQ(h.view.sortOrder(), RySortOrder::Descending);
    EXPECT_EQ(h.view.horizontalHeader()->sortIndicatorOrder(), RySortOrder::Descending);
    // The third click on the same column goes back to ascending: the order toggles between two
    // states and has no unsorted step.
    clickHeader(200);
    EXPECT_EQ(h.view.sortOrder(), RySortOrder::Ascending);
    // A different column starts ascending again, whatever order the previous one had.
    clickHeader(50);
    EXPECT_EQ(h.view.sortColumn(), 0);
    EXPECT_EQ(h.view.sortOrder(), RySortOrder::Ascending);
    // One model sort for each of the four clicks, with no extra sort for the indicator updates.
    EXPECT_EQ(h.model.sortCalls, 4);

    // Turning sorting off also hides the indicator and clears its section, and header clicks no
    // longer reach the model.
    h.view.setSortingEnabled(false);
    clickHeader(200);
    EXPECT_EQ(h.model.sortCalls, 4);
    EXPECT_FALSE(h.view.horizontalHeader()->isSortIndicatorShown());
    EXPECT_EQ(h.view.horizontalHeader()->sortIndicatorSection(), -1);
    h.view.sortByColumn(2, RySortOrder::Descending);  // a call, not a click
    EXPECT_EQ(h.model.sortCalls, 5);
    // The model has columns 0 to 2, so column 7 is refused before the model is asked to sort.
    h.view.sortByColumn(7, RySortOrder::Descending);
    EXPECT_EQ(h.model.sortCalls, 5);
}

TEST(RyTableViewEditTest, SortKeepsCurrentSelectionAndWidgetsWithTheirRows)
{
    ry::test::runInLoop([] {
        TableViewHarness h(5, 3);
        // A press in column 2 of row 1 makes that cell current, selects the row and sets the
        // anchor to the row's first column.
        h.press(350, h.rowY(1));
        h.view.selectionModel()->select(h.cell(2, 0), true);
        RyPointer<RyWidget> widget(new RyWidget());
        h.view.setIndexWidget(h.cell(3, 1), widget.data());
        h.view.sortByColumn(0, RySortOrder::Descending);  // row r moves to 4 - r
        EXPECT_EQ(h.current(), h.cell(3, 2));
        // Old rows 1 and 2 are now 3 and 2. The list follows the order in which they were selected
        // and is not sorted by row.
        EXPECT_EQ(h.selectedRows(), (std::vector<int>{3, 2}));
        // The widget sat in old row 3, which is now row 4 - 3 = 1. It moves with its row and is
        // not recreated.
        EXPECT_EQ(h.view.indexWidget(h.cell(1, 1)), widget.data());
        EXPECT_EQ(h.view.selectionModel()->anchorIndex(), h.cell(3, 0));
    });
}

// Here the view sits directly on the flat model. A reset must drop the current cell, the
// selection, the cell widgets and the open editor together.
TEST(RyTableViewEditTest, NullPointerResetClearsEverything)
{
    ry::test::runInLoop([] {
        FakeGuiPlatform platform;
        const std::vector<std::vector<RyString>> rows{{"allow", "10.1.0.0/16"}, {"block", "10.2.0.0/16"}};
        FlatNullPointerModel rules(rows, 2, 1);
        RyTableView view;
        view.resize(400, 300);
        view.setModel(&rules);
        view.setItemDelegate(new CountingEditorDelegate());
        view.selectionModel()->setCurrentIndex(rules.index(1, 1), true, true);
        view.setIndexWidget(rules.index(1, 0), new RyWidget());
        ASSERT_TRUE(view.edit(rules.index(0, 1)));
        // Connected after the setup, so only signals caused by the reset are counted.
        SignalRecorder recorder;
        recorder.recordByName<RyModelIndex, RyModelIndex>(view.selectionModel(), "currentChanged");
        recorder.recordByName(view.selectionModel(), "selectionChanged");

        // The same rows are set again, and the state is still dropped: it is not matched back by
        // row and column.
        rules.setRows(rows);
        EXPECT_FALSE(view.selectionModel()->currentIndex().isValid());
        EXPECT_TRUE(view.selectionModel()->selectedIndexes().isEmpty());
        EXPECT_TRUE(view.indexWidgets().empty());
        EXPECT_EQ(view.editor(), nullptr);
        // One signal of each kind for the whole reset, however much state was cleared.
        EXPECT_EQ(recorder.count("currentChanged"), 1);
        EXPECT_EQ(recorder.count("selectionChanged"), 1);
        EXPECT_EQ(rules.text(1, 1).toStdString(), "10.2.0.0/16");
    });
}

namespace {

// The least combo box the view needs: the class name and the two signals it
// connects by name.
class ComboEditorStandIn : public RyWidget {
public:
    explicit ComboEditorStandIn(RyWidget* parent) : RyWidget(parent) {}
    // Puts the combo box's name first in the list, so a check by class name takes this widget for
    // one, although its C++ type is unrelated to RyComboBox.
    RyList<RyString> classHierarchy() const override
    {
        RyList<RyString> names = RyWidget::classHierarchy();
        names.insert(0, RyString("RyComboBox"));
        return names;
    }
    void currentIndexChanged(int index)
    {
        // Emitted under the name with this class's own member as the key, so listeners connected
        // by name receive the index.
        emitSignalByNameAndKey("currentIndexChanged", RySignalKey::of(&ComboEditorStandIn::currentIndexChanged), index);
    }
    void activated(int index)
    {
        emitSignalByNameAndKey("activated", RySignalKey::of(&ComboEditorStandIn::activated), index);
    }
};

}  // namespace

// Runs three editor kinds through the same rule: a change may be written at once, while the close
// waits for a zero-delay shot. The write counter separates the immediate writes from the one made
// on closing.
TEST(RyTableViewEditTest, ComboAndCheckBoxEditors)
{
    ry::test::runInLoop([] {
        RuleTable t;
        t.delegate->factory = [](RyWidget* parent) { return new ComboEditorStandIn(parent); };
        ASSERT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        auto* combo = dynamic_cast<ComboEditorStandIn*>(t.view.editor());
        ASSERT_NE(combo, nullptr);
        combo->currentIndexChanged(2);
        EXPECT_EQ(t.delegate->modelData, 1) << "an index change is written at once";
        EXPECT_EQ(t.view.editor(), combo);
        combo->activated(2);
        EXPECT_EQ(t.view.editor(), combo) << "the close waits for the shot";
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), nullptr);
        // The index change wrote once and the close wrote once more; activated() alone wrote
        // nothing before the shot ran.
        EXPECT_EQ(t.delegate->modelData, 2);

        t.delegate->factory = [](RyWidget* parent) {
            auto* real = new RyComboBox(parent);
            real->addItem("allow");
            real->addItem("block");
            return real;
        };
        ASSERT_TRUE(t.view.edit(t.proxy.index(2, 1)));
        auto* real = dynamic_cast<RyComboBox*>(t.view.editor());
        ASSERT_NE(real, nullptr);
        // The counter is never reset, so the later checks are relative to its value here, before
        // the real combo box has written anything.
        const int written = t.delegate->modelData;
        real->setCurrentIndex(1);
        EXPECT_EQ(t.delegate->modelData, written + 1) << "the real combo box's index change";
        // setCurrentIndex() alone leaves the editor open. Calling activated() stands for the
        // user's pick and is what queues the close.
        real->activated(1);
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), nullptr);
        EXPECT_EQ(t.delegate->modelData, written + 2);

        t.delegate->factory = [](RyWidget* parent) { return new RyCheckBox(parent); };
        ASSERT_TRUE(t.view.edit(t.proxy.index(1, 1)));
        auto* box = dynamic_cast<RyCheckBox*>(t.view.editor());
        ASSERT_NE(box, nullptr);
        // A toggle queues the close by itself, with no separate signal for a pick.
        box->setChecked(true);
        EXPECT_EQ(t.view.editor(), box);
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), nullptr);
        // The check box adds exactly one write over its whole life, on top of the two from the
        // combo box.
        EXPECT_EQ(t.delegate->modelData, written + 3);
    });
}

// Return and Escape reach the open editor's filter as the window delivers
// keys (through the event filters); with Ctrl they are the editor's own.
TEST(RyTableViewEditTest, EscapeInAComboBoxEditorPutsTheOpeningIndexBack)
{
    ry::test::runInLoop([] {
        RuleTable t;
        t.delegate->factory = [](RyWidget* parent) {
            auto* box = new RyComboBox(parent);
            box->addItem("allow");
            box->addItem("block");
            return box;
        };
        // Sends a key to the open editor and reports whether anything took it. The event starts
        // ignored, so true means that a filter or the editor accepted it.
        const auto send = [&](int code, bool ctrl) {
            KeyEvent e(code, ctrl, false, false, 0, false, Event::KeyPress);
            e.ignore();
            (void)RyObject::sendEvent(t.view.editor(), &e);
            return e.isAccepted();
        };
        ASSERT_TRUE(t.view.edit(t.proxy.index(0, 1)));
        auto* box = dynamic_cast<RyComboBox*>(t.view.editor());
        ASSERT_NE(box, nullptr);
        // The index held on opening is the one Escape must restore, so it has to differ from the
        // index set next.
        ASSERT_EQ(box->currentIndex(), 0);
        box->setCurrentIndex(1);
        // Read after the change to index 1 has been written, so a later increase can only come
        // from the keys sent below.
        const int written = t.delegate->modelData;
        (void)send(27, true);
        // Gives a wrongly queued close the chance to run. Without this, the next check would pass
        // even if Ctrl+Escape had started one.
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), box) << "Ctrl+Escape is not the view's";
        EXPECT_EQ(box->currentIndex(), 1);

        EXPECT_TRUE(send(27, false));
        EXPECT_EQ(box->currentIndex(), 0) << "Escape puts the opening index back at once";
        // Only an increase is required, not an exact number of writes. The restored index has to
        // reach the model because index 1 was already written there.
        EXPECT_GT(t.delegate->modelData, written) << "and writes it";
        EXPECT_EQ(t.view.editor(), box) << "the close waits for the shot";
        RuleTable::drainShots();
        EXPECT_EQ(t.view.editor(), nullptr);
    });
}
