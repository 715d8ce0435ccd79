/*
 * Exercises an item-based table and tree model: adding rows, reading and writing roles, headers
 * and sorting. Changes are watched through a recorder, since structural changes must give one
 * modelReset per call and accepted edits one dataChanged. Items are created with new and handed to
 * the model, while some tests keep the raw pointer to compare identity or position later. The last
 * test builds a chain thousands of levels deep to check sorting and deletion inside a loop.
 */
#include "core/gui/itemviews/RyStandardItemModel.h"

#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A value with no conversion to text, used to check that setData refuses what it cannot store as a
// string.
struct OpaqueValue {
    int n = 0;
};

// Collects column 0 of the top-level rows in model order, which is what the sort tests compare.
std::vector<RyString> topTexts(const RyStandardItemModel& model)
{
    std::vector<RyString> out;
    for (int row = 0; row < model.rowCount(); ++row)
        out.push_back(model.data(model.index(row, 0)).get<RyString>());
    return out;
}

void recordModel(SignalRecorder& recorder, RyStandardItemModel& model)
{
    recorder.recordByName<>(&model, "modelReset");
    recorder.recordByName<RyModelIndex, RyModelIndex>(&model, "dataChanged");
}

TEST(RyStandardItemModelTest, AppendFillsEveryColumnAndResetsOncePerCall)
{
    RyStandardItemModel narrow(0, 0);
    // A width of zero is raised to one, so an appended item has a column to go into.
    EXPECT_EQ(narrow.columnCount(), 1);
    EXPECT_EQ(narrow.rowCount(), 0);
    SignalRecorder narrowRecorder;
    recordModel(narrowRecorder, narrow);
    narrow.appendRow(new RyStandardItem("x"));
    EXPECT_EQ(narrowRecorder.names(), std::vector<RyString>{"modelReset"});
    EXPECT_EQ(narrow.rowCount(), 1);

    RyStandardItemModel wide(0, 3);
    SignalRecorder recorder;
    recordModel(recorder, wide);
    wide.appendRow(new RyStandardItem("first"));
    // A null item still adds a row, with all of its cells empty, and gives a reset like any other
    // append.
    wide.appendRow(nullptr);
    EXPECT_EQ(recorder.count("modelReset"), 2);
    ASSERT_EQ(wide.rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 3; ++column) {
            SCOPED_TRACE(testing::Message() << row << "," << column);
            const RyModelIndex cell = wide.index(row, column);
            ASSERT_TRUE(cell.isValid());
            // Only the first cell received a text; the remaining cells must exist and answer with
            // an empty string, not be missing.
            const RyString expected = (row == 0 && column == 0) ? "first" : "";
            EXPECT_EQ(wide.data(cell).get<RyString>(), expected);
        }
    }
    EXPECT_FALSE(wide.index(0, 3).isValid());
    EXPECT_FALSE(wide.index(2, 0).isValid());
    EXPECT_FALSE(wide.index(-1, 0).isValid());

    wide.setHorizontalHeaderLabels({"one", "two"});
    wide.clear();
    EXPECT_EQ(wide.rowCount(), 0);
    // clear() removes the rows but keeps the width and the header labels.
    EXPECT_EQ(wide.columnCount(), 3);
    EXPECT_EQ(wide.headerData(1, RyOrientation::Horizontal).get<RyString>(), "two");
    // The two appends and clear() make three, so setting the labels adds no reset.
    EXPECT_EQ(recorder.count("modelReset"), 3);
}

TEST(RyStandardItemModelTest, RolesOfDataSetDataAndFlags)
{
    RyStandardItemModel model(0, 1);
    RyStandardItemModel other(0, 1);
    auto* fixed = new RyStandardItem("x");
    auto* editable = new RyStandardItem("e");
    editable->setEditable(true);
    model.appendRow(fixed);
    model.appendRow(editable);
    other.appendRow(new RyStandardItem("foreign"));
    // Both indexes are taken after the last append and stay in use through all the cases below, as
    // setData causes no reset.
    const RyModelIndex fixedIndex = model.index(0, 0);
    const RyModelIndex editIndex = model.index(1, 0);
    SignalRecorder recorder;
    recordModel(recorder, model);

    EXPECT_EQ(model.data(fixedIndex, RyItemRole::Edit).get<RyString>(), "x");
    EXPECT_EQ(model.flags(fixedIndex), 5);
    // An editable item reports 7 and a fixed one 5, so being editable adds the bit of value 2.
    EXPECT_EQ(model.flags(editIndex), 7);
    EXPECT_TRUE(model.data(fixedIndex, RyItemRole::ModelSpecific).isEmpty());

    struct Case {
        const char* name;
        RyModelIndex index;
        RyAny value;
        int role;
        bool stored;
    };
    // The cases share one model and run in order. A fixed item refuses the Edit role but accepts
    // Display and ToolTip. Writing an equal text still counts as stored and is announced, whereas
    // a refused write must leave the recorder empty.
    const Case cases[] = {
        {"edit refused on a fixed item", fixedIndex, RyAny(RyString("y")), RyItemRole::Edit, false},
        {"equal display text still announced", fixedIndex, RyAny(RyString("x")), RyItemRole::Display, true},
        {"image role cannot be set", fixedIndex, RyAny(RyString("y")), RyItemRole::Image, false},
        {"role 4 cannot be set", fixedIndex, RyAny(RyString("y")), 4, false},
        {"value without text converter", editIndex, RyAny(OpaqueValue{3}), RyItemRole::Edit, false},
        {"int converts to text", editIndex, RyAny(42), RyItemRole::Edit, true},
        {"tool tip", fixedIndex, RyAny(RyString("tip")), RyItemRole::ToolTip, true},
        {"index of another model", other.index(0, 0), RyAny(RyString("y")), RyItemRole::Display, false},
        {"invalid index", RyModelIndex(), RyAny(RyString("y")), RyItemRole::Display, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        EXPECT_EQ(model.setData(c.index, c.value, c.role), c.stored);
        if (c.stored) {
            ASSERT_EQ(recorder.count("dataChanged"), 1);
            // Both corners of the reported range are the edited cell itself.
            EXPECT_EQ(std::any_cast<RyModelIndex>(recorder.argsOf("dataChanged")[0]), c.index);
            EXPECT_EQ(std::any_cast<RyModelIndex>(recorder.argsOf("dataChanged")[1]), c.index);
        } else {
            EXPECT_TRUE(recorder.entries().empty());
        }
    }
    EXPECT_EQ(model.data(fixedIndex).get<RyString>(), "x");
    EXPECT_EQ(model.data(fixedIndex, RyItemRole::ToolTip).get<RyString>(), "tip");
    // The number 42 was stored as text under Edit only, so Display still answers "e". An item with
    // no edit value of its own falls back to its display text, as the first check on the fixed
    // item shows.
    EXPECT_EQ(model.data(editIndex, RyItemRole::Edit).get<RyString>(), "42");
    EXPECT_EQ(model.data(editIndex).get<RyString>(), "e");
    EXPECT_EQ(other.data(other.index(0, 0)).get<RyString>(), "foreign");

    // Another model's index names an item this model does not own: its
    // pointer is never read.
    const RyModelIndex foreign = other.index(0, 0);
    EXPECT_TRUE(model.data(foreign).isEmpty());
    EXPECT_EQ(model.flags(foreign), 0);
    // The answer has to be 0 and not the two top-level rows; a foreign index must not be mistaken
    // for the root.
    EXPECT_EQ(model.rowCount(foreign), 0);
    EXPECT_EQ(model.itemFromIndex(foreign), nullptr);
    // An invalid index stands for the root, which is why it yields the invisible root item while a
    // foreign index yields null.
    EXPECT_EQ(model.itemFromIndex(RyModelIndex()), model.invisibleRootItem());
    EXPECT_EQ(model.itemFromIndex(editIndex), editable);
    EXPECT_FALSE(model.index(0, 0, foreign).isValid());
}

TEST(RyStandardItemModelTest, HeaderDataAnswersHorizontalDisplayOnly)
{
    RyStandardItemModel model(1, 2);
    model.setHorizontalHeaderLabels({"Name", "Value"});
    EXPECT_EQ(model.headerData(0, RyOrientation::Horizontal).get<RyString>(), "Name");
    EXPECT_TRUE(model.headerData(0, RyOrientation::Vertical).isEmpty());
    EXPECT_TRUE(model.headerData(0, RyOrientation::Horizontal, RyItemRole::ToolTip).isEmpty());
    // With two labels, column 2 is the first one past the end.
    EXPECT_TRUE(model.headerData(2, RyOrientation::Horizontal).isEmpty());
    EXPECT_TRUE(model.headerData(-1, RyOrientation::Horizontal).isEmpty());
}

TEST(RyStandardItemModelTest, SortIsStableCaseFoldedAndSignedByte)
{
    struct Case {
        const char* name;
        std::vector<RyString> texts;
        int order;
        std::vector<RyString> expected;
    };
    // Letters compare without case, so "a" comes before "B", and equal keys such as "A" and "a"
    // keep their order in both directions. Bytes compare as signed: 0xC3 counts as -61 and comes
    // before every ASCII letter. A text that is a prefix of another comes first, as in a, AB, abc.
    const Case cases[] = {
        {"ascending keeps A before a", {"b", "A", "a"}, RySortOrder::Ascending, {"A", "a", "b"}},
        {"descending", {"b", "A", "a"}, RySortOrder::Descending, {"b", "A", "a"}},
        {"lead byte before ascii", {"a", "\xC3\xA9", "B"}, RySortOrder::Ascending, {"\xC3\xA9", "a", "B"}},
        {"prefix first", {"abc", "AB", "a"}, RySortOrder::Ascending, {"a", "AB", "abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RyStandardItemModel model;
        for (const auto& text : c.texts)
            model.appendRow(new RyStandardItem(text));
        SignalRecorder recorder;
        recordModel(recorder, model);
        model.sort(0, c.order);
        EXPECT_EQ(topTexts(model), c.expected);
        EXPECT_EQ(recorder.count("modelReset"), 1);
        for (int row = 0; row < model.rowCount(); ++row)
            EXPECT_EQ(model.itemFromIndex(model.index(row, 0))->row(), row);
    }
}

TEST(RyStandardItemModelTest, SortEdgeCases)
{
    RyStandardItemModel model(0, 2);
    SignalRecorder recorder;
    model.appendRow(new RyStandardItem("only"));
    recordModel(recorder, model);
    // Column 2 is just past the two columns and -1 is before them; both calls do nothing and give
    // no signal.
    model.sort(2);
    model.sort(-1);
    EXPECT_TRUE(recorder.entries().empty());
    // A single row cannot change its order, but a valid column still gives the reset.
    model.sort(0);
    EXPECT_EQ(recorder.count("modelReset"), 1);
}

TEST(RyStandardItemModelTest, SortReordersChildrenAndParentReportsTheNewRow)
{
    RyStandardItemModel model(0, 2);
    model.appendRow(new RyStandardItem("b"));
    // The pointer is kept to prove later that the sort moved this very item and did not replace it
    // by a copy.
    auto* holder = new RyStandardItem("a");
    holder->appendRowItems({new RyStandardItem("z"), nullptr});
    holder->appendRowItems({new RyStandardItem("y"), nullptr});
    // Children under another column are sorted too.
    auto* side = model.invisibleRootItem();
    model.appendRow(holder);
    // This is the column 1 cell of the row "b", which gets children of its own.
    side->child(0, 1)->appendRowItems({new RyStandardItem("2"), nullptr});
    side->child(0, 1)->appendRowItems({new RyStandardItem("1"), nullptr});

    model.sort(0);
    ASSERT_EQ(topTexts(model), (std::vector<RyString>{"a", "b"}));
    const RyModelIndex top = model.index(0, 0);
    // "z" was the first child and is now the second, so the sort reached below the top level.
    const RyModelIndex child = model.index(1, 0, top);
    ASSERT_TRUE(child.isValid());
    EXPECT_EQ(model.data(child).get<RyString>(), "z");
    EXPECT_EQ(model.data(model.index(0, 0, top)).get<RyString>(), "y");
    const RyModelIndex up = model.parent(child);
    // "holder" was appended as row 1 and is now row 0; the parent index must report the new place.
    EXPECT_EQ(up.row(), 0);
    EXPECT_EQ(up.column(), 0);
    EXPECT_EQ(up.internalPointer(), holder);
    EXPECT_FALSE(model.parent(top).isValid());
    // The row "b" moved down to row 1 and took its column 1 cell along, with that cell's children
    // sorted as well.
    const RyModelIndex sideParent = model.index(1, 1);
    EXPECT_EQ(model.data(model.index(0, 0, sideParent)).get<RyString>(), "1");
}

TEST(RyStandardItemModelTest, DeepChainSortsAndDeletesOnAFiberStack)
{
    ry::test::runInLoop([] {
        // Created with new so that the deletion also happens inside the loop, on the same stack as
        // the sort.
        auto* model = new RyStandardItemModel();
        auto* top = new RyStandardItem("top");
        RyStandardItem* tail = top;
        for (int level = 0; level < 10000; ++level) {
            // Each level gets "b" and then "a", and the chain goes on under "b" at row 0. Sorting
            // swaps the two, which moves the chain to row 1.
            tail->appendRowItems({new RyStandardItem("b"), nullptr});
            tail->appendRowItems({new RyStandardItem("a"), nullptr});
            tail = tail->child(0, 0);
        }
        model->appendRow(top);
        model->sort(0);
        // The chain now hangs under row 1 ("b") at every level.
        RyStandardItem* walk = top;
        int depth = 0;
        // Every level of the chain has two rows and the final node has none, so the walk ends
        // there by itself after 10000 steps.
        while (walk->rowCount() == 2) {
            ASSERT_EQ(walk->child(0, 0)->text(), "a");
            walk = walk->child(1, 0);
            ++depth;
        }
        EXPECT_EQ(depth, 10000);
        model->clear();
        delete model;
    });
}

}  // namespace
