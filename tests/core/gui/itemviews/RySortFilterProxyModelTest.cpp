/*
 * Exercises a proxy that filters and sorts a source model, reading the result back through the
 * proxy's own indexes. Sources come in three kinds: item-based standard models, a flat support
 * model, and a local model whose cells share one pointer per row. A typical test builds the
 * source, attaches it, sets the filter or sort, then compares the visible rows with an expected
 * list. Tests about signals attach a recorder only after that set-up, so that later counts cover
 * just the step being checked. The last tests run inside a loop fixture to try very deep trees and
 * costly patterns.
 */
#include "core/gui/itemviews/RySortFilterProxyModel.h"

#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/platform/text/RegexPattern.h"

#include "../../../support/gui/FlatNullPointerModel.h"
#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a table with one inner vector per row. The model starts with no rows, and appendRow
// receives only the first cell; the model fills the other columns itself, so their texts are set
// afterwards through child(). Each row needs at least one text, because at(0) throws on an empty
// vector, and no more texts than there are columns.
std::unique_ptr<RyStandardItemModel> standardRows(const std::vector<std::vector<RyString>>& rows, int columns)
{
    auto model = std::make_unique<RyStandardItemModel>(0, columns);
    for (const auto& texts : rows) {
        model->appendRow(new RyStandardItem(texts.at(0)));
        const int row = model->rowCount() - 1;
        for (int column = 1; column < static_cast<int>(texts.size()); ++column)
            model->invisibleRootItem()->child(row, column)->setText(texts[static_cast<std::size_t>(column)]);
    }
    return model;
}

// Reads the top-level rows in proxy order, so one comparison checks both which rows passed the
// filter and how they were sorted. Children are not visited.
std::vector<RyString> proxyColumn(const RySortFilterProxyModel& proxy, int column = 0)
{
    std::vector<RyString> out;
    for (int row = 0; row < proxy.rowCount(); ++row)
        out.push_back(proxy.data(proxy.index(row, column)).toString());
    return out;
}

// Signals are counted only from this call on, so call it after the set-up. The index types given
// for dataChanged are the ones the tests later take out with any_cast.
void recordProxy(SignalRecorder& recorder, RySortFilterProxyModel& proxy)
{
    recorder.recordByName<>(&proxy, "modelReset");
    recorder.recordByName<RyModelIndex, RyModelIndex>(&proxy, "dataChanged");
}

// One internal pointer for every cell of a row.
class RowPointerModel : public RyAbstractItemModel {
public:
    // The rows are not resized after construction. That keeps the row addresses handed out by
    // index() valid for as long as the model lives.
    explicit RowPointerModel(std::vector<std::vector<RyString>> rows) : rows_(std::move(rows)) {}
    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override
    {
        if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
            return RyModelIndex();
        // Both columns of a row get the address of the same vector, so the pointer identifies the
        // row but not the cell. The const_cast is needed because this method is const while the
        // index takes a non-const pointer.
        return RyModelIndex(row, column, const_cast<std::vector<RyString>*>(&rows_[static_cast<std::size_t>(row)]),
                            this);
    }
    RyModelIndex parent(const RyModelIndex&) const override { return RyModelIndex(); }
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override
    {
        // A flat table: a valid parent has no rows, which agrees with index() refusing valid
        // parents.
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    // The width is fixed, and data() does not check the length of a row, so every row passed to
    // the constructor must hold two texts.
    int columnCount(const RyModelIndex& = RyModelIndex()) const override { return 2; }
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override
    {
        if (!index.isValid() || index.model() != this || role != RyItemRole::Display)
            return RyAny();
        return RyAny(rows_[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())]);
    }

private:
    std::vector<std::vector<RyString>> rows_;
};

TEST(RySortFilterProxyModelTest, WithoutSourceEverythingIsEmpty)
{
    RySortFilterProxyModel proxy;
    FlatNullPointerModel flat({{"a"}}, 1);
    EXPECT_EQ(proxy.rowCount(), 0);
    EXPECT_EQ(proxy.columnCount(), 0);
    EXPECT_FALSE(proxy.index(0, 0).isValid());
    // The index names the proxy as its own model, so a check of the model alone would accept it.
    // The proxy has to notice that it has no row behind the index.
    const RyModelIndex forged(0, 0, nullptr, &proxy);
    EXPECT_TRUE(proxy.data(forged).isEmpty());
    EXPECT_EQ(proxy.flags(forged), 0);
    EXPECT_FALSE(proxy.setData(forged, RyAny(RyString("x"))));
    // The flat model was never attached, so an index that is valid there has no counterpart here.
    EXPECT_FALSE(proxy.mapFromSource(flat.index(0, 0)).isValid());
    EXPECT_TRUE(proxy.headerData(0, RyOrientation::Horizontal).isEmpty());
}

TEST(RySortFilterProxyModelTest, FilterTable)
{
    const auto source = standardRows({{"alpha", "one"}, {"beta", "two"}, {"gamma", "three"}}, 2);
    const std::vector<RyString> all{"alpha", "beta", "gamma"};
    const std::vector<RyString> none;
    const std::vector<RyString> beta{"beta"};
    struct Case {
        const char* name;
        std::function<void(RySortFilterProxyModel&)> configure;
        std::vector<RyString> expected;
    };
    // All three names contain "a", but only "beta" contains "et". Patterns that cannot be used,
    // such as a lone parenthesis or one that is too long, let every row through instead of hiding
    // everything. The text "two" is found without choosing a column because the default key column
    // searches all of them.
    const Case cases[] = {
        {"fixed a insensitive", [](auto& p) { p.setFilterText("a"); }, all},
        {"fixed ET insensitive", [](auto& p) { p.setFilterText("ET"); }, beta},
        {"fixed ET sensitive",
         [](auto& p) {
             // Compared exactly, "ET" does not occur in "beta", so the row that matched in the
             // previous case is now hidden.
             p.setFilterText("ET");
             p.setFilterCaseSensitivity(RyCaseSensitivity::Sensitive);
         },
         none},
        {"expression ^b", [](auto& p) { p.setFilterRegularExpression(RyRegularExpression("^b")); }, beta},
        {"lone parenthesis", [](auto& p) { p.setFilterRegularExpression(RyRegularExpression("(")); }, all},
        {"empty expression", [](auto& p) { p.setFilterRegularExpression(RyRegularExpression("")); }, all},
        {"over-long expression",
         [](auto& p) {
             // One byte above the limit is the shortest pattern that counts as too long. No row
             // contains a "q", so seeing all rows shows that the pattern was not applied.
             p.setFilterRegularExpression(
                 RyRegularExpression(RyString(std::string(ry::plat::RegexPattern::kMaxPatternBytes + 1, 'q'))));
         },
         all},
        {"key column 5",
         [](auto& p) {
             // The source has columns 0 and 1 only. A key column beyond them turns the filter off,
             // so even "zzz" keeps all rows.
             p.setFilterKeyColumn(5);
             p.setFilterText("zzz");
         },
         all},
        {"every column, second matches", [](auto& p) { p.setFilterText("two"); }, beta},
        {"key column 0 ignores the second",
         [](auto& p) {
             p.setFilterKeyColumn(0);
             p.setFilterText("two");
         },
         none},
        {"filter role without values rejects",
         [](auto& p) {
             // The source items were given no tool tips, so there is no text in which "a" could be
             // found.
             p.setFilterRole(RyItemRole::ToolTip);
             p.setFilterText("a");
         },
         none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh proxy over the shared source, so settings from one case cannot
        // leak into the next.
        RySortFilterProxyModel proxy;
        proxy.setSourceModel(source.get());
        c.configure(proxy);
        EXPECT_EQ(proxyColumn(proxy), c.expected);
    }
}

// The filter is applied level by level. "drop" fails, which makes its child "keep too" unreachable
// although that text matches; under "keep" only the matching child remains.
TEST(RySortFilterProxyModelTest, RejectedParentHidesItsSubtree)
{
    RyStandardItemModel source;
    auto* keep = new RyStandardItem("keep");
    keep->appendRowItems({new RyStandardItem("keep child")});
    keep->appendRowItems({new RyStandardItem("other")});
    auto* drop = new RyStandardItem("drop");
    drop->appendRowItems({new RyStandardItem("keep too")});
    source.appendRow(keep);
    source.appendRow(drop);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    proxy.setFilterText("keep");
    ASSERT_EQ(proxyColumn(proxy), std::vector<RyString>{"keep"});
    const RyModelIndex top = proxy.index(0, 0);
    ASSERT_EQ(proxy.rowCount(top), 1);
    const RyModelIndex child = proxy.index(0, 0, top);
    EXPECT_EQ(proxy.data(child).toString(), "keep child");
    EXPECT_EQ(proxy.parent(child), top);
    // Mapping down from the source must give the same index as walking down the proxy, parent
    // included.
    EXPECT_EQ(proxy.mapFromSource(source.index(0, 0, source.index(0, 0))), child);
    // This is "keep too", which matches but sits under a rejected parent. The next check is
    // "other", whose parent is shown but which fails the filter itself.
    EXPECT_FALSE(proxy.mapFromSource(source.index(0, 0, source.index(1, 0))).isValid());
    EXPECT_FALSE(proxy.mapFromSource(source.index(1, 0, source.index(0, 0))).isValid());
}

TEST(RySortFilterProxyModelTest, SignalEconomy)
{
    const auto source = standardRows({{"alpha"}, {"beta"}}, 1);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(source.get());
    SignalRecorder recorder;
    recordProxy(recorder, proxy);

    // The steps act on one proxy in the listed order, and each expected count depends on the
    // settings left by the steps before it. Moving or removing a step can change the counts of
    // later ones.
    struct Step {
        const char* name;
        std::function<void()> act;
        int resets;
    };
    // A setter given its current value must stay silent, while sort() resets on every call, even
    // for column -1. Setting the text "a" after the expression "a" counts as a change, because the
    // expression had replaced the text filter. The value -1 is the default key column, so setting
    // it first is no change.
    const Step steps[] = {
        {"equal empty text", [&] { proxy.setFilterText(""); }, 0},
        {"new text", [&] { proxy.setFilterText("a"); }, 1},
        {"equal text", [&] { proxy.setFilterText("a"); }, 0},
        {"expression", [&] { proxy.setFilterRegularExpression(RyRegularExpression("a")); }, 1},
        {"equal expression", [&] { proxy.setFilterRegularExpression(RyRegularExpression("a")); }, 0},
        {"same text after the expression", [&] { proxy.setFilterText("a"); }, 1},
        {"equal key column", [&] { proxy.setFilterKeyColumn(-1); }, 0},
        {"equal role", [&] { proxy.setFilterRole(RyItemRole::Display); }, 0},
        {"equal sensitivity", [&] { proxy.setFilterCaseSensitivity(RyCaseSensitivity::Insensitive); }, 0},
        {"other key column", [&] { proxy.setFilterKeyColumn(0); }, 1},
        {"equal sort role", [&] { proxy.setSortRole(RyItemRole::Display); }, 0},
        {"other sort sensitivity", [&] { proxy.setSortCaseSensitivity(RyCaseSensitivity::Sensitive); }, 1},
        {"sort always", [&] { proxy.sort(-1); }, 1},
        {"same source", [&] { proxy.setSourceModel(source.get()); }, 0},
        {"source reset", [&] { source->appendRow(new RyStandardItem("gamma")); }, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        recorder.clear();
        step.act();
        EXPECT_EQ(recorder.count("modelReset"), step.resets);
        // None of these steps edits a cell, so a dataChanged here would be a stray signal.
        EXPECT_EQ(recorder.count("dataChanged"), 0);
    }
}

TEST(RySortFilterProxyModelTest, SourceConnectionsAreBoundToTheProxy)
{
    const auto first = standardRows({{"a"}}, 1);
    const auto second = standardRows({{"b"}, {"c"}}, 1);
    auto proxy = std::make_unique<RySortFilterProxyModel>();
    proxy->setSourceModel(first.get());
    SignalRecorder recorder;
    recordProxy(recorder, *proxy);
    proxy->setSourceModel(second.get());
    // Changing the source gives one reset for the whole swap, not one for detaching and another
    // for attaching.
    EXPECT_EQ(recorder.count("modelReset"), 1);
    EXPECT_EQ(first->connectionCountTo(proxy.get()), 0u);
    recorder.clear();
    // The old source still emits its own reset here. Nothing may reach the recorder, since the
    // proxy now follows the second source.
    first->appendRow(new RyStandardItem("ignored"));
    EXPECT_TRUE(recorder.entries().empty());
    EXPECT_EQ(proxyColumn(*proxy), (std::vector<RyString>{"b", "c"}));

    proxy.reset();
    // A deleted proxy must never be called (ASan watches this).
    second->appendRow(new RyStandardItem("d"));
    // The append raises modelReset and this edit raises dataChanged, so both connections are tried
    // after the proxy is gone.
    second->setData(second->index(0, 0), RyAny(RyString("e")), RyItemRole::Display);
}

TEST(RySortFilterProxyModelTest, DeletedSourceLeavesAnEmptyProxy)
{
    auto source = standardRows({{"a"}}, 1);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(source.get());
    ASSERT_EQ(proxy.rowCount(), 1);
    // The source dies while still attached. The proxy must drop its pointer and its rows by
    // itself, as no setSourceModel call follows.
    source.reset();
    EXPECT_EQ(proxy.sourceModel(), nullptr);
    EXPECT_EQ(proxy.rowCount(), 0);
}

TEST(RySortFilterProxyModelTest, StableSort)
{
    struct Case {
        const char* name;
        std::vector<RyString> texts;
        int column;
        int order;
        int sensitivity;
        std::vector<RyString> expected;
    };
    // Without case, "A" and "a" are equal keys and keep source order in both directions, so
    // descending gives b, A, a and not the reversed ascending list b, a, A. Bytes compare as
    // signed values: 0xC3 is -61, which is below "a" at 97, so the accented letter comes first.
    const Case cases[] = {
        {"ascending keeps A before a", {"b", "A", "a"}, 0, RySortOrder::Ascending, 0, {"A", "a", "b"}},
        {"descending", {"b", "A", "a"}, 0, RySortOrder::Descending, 0, {"b", "A", "a"}},
        {"equal keys keep source order", {"x", "X", "x"}, 0, RySortOrder::Descending, 0, {"x", "X", "x"}},
        {"negative column keeps source order", {"b", "a", "c"}, -1, RySortOrder::Ascending, 0, {"b", "a", "c"}},
        {"sensitive puts upper case first", {"b", "a", "B"}, 0, RySortOrder::Ascending, 1, {"B", "a", "b"}},
        {"insensitive puts lead bytes first", {"a", "\xC3\xA9"}, 0, RySortOrder::Ascending, 0, {"\xC3\xA9", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<RyString>> rows;
        for (const auto& text : c.texts)
            rows.push_back({text});
        const auto source = standardRows(rows, 1);
        RySortFilterProxyModel proxy;
        proxy.setSourceModel(source.get());
        proxy.setSortCaseSensitivity(c.sensitivity);
        proxy.sort(c.column, c.order);
        EXPECT_EQ(proxyColumn(proxy), c.expected);
    }

    const auto equal = standardRows({{"same"}, {"same"}}, 1);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(equal.get());
    // Equal rows must come before each other in neither direction. If descending were the plain
    // negation of lessThan, both sortsBefore calls would return true and the order would no longer
    // be a valid one for sorting.
    for (const int order : {RySortOrder::Ascending, RySortOrder::Descending}) {
        proxy.sort(0, order);
        EXPECT_FALSE(proxy.sortsBefore(0, 1));
        EXPECT_FALSE(proxy.sortsBefore(1, 0));
        EXPECT_FALSE(proxy.lessThan(0, 1));
    }
}

TEST(RySortFilterProxyModelTest, NullPointerSourceRoundTripsThroughTags)
{
    FlatNullPointerModel source({{"hidden", "h"}, {"alpha", "a1"}, {"beta", "b1"}}, 2, 1);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    proxy.setFilterKeyColumn(0);
    proxy.setFilterText("a");
    // "hidden" has no "a", so proxy rows 0 and 1 stand for source rows 1 and 2. The offset makes a
    // mix-up of proxy and source rows visible in the checks below.
    ASSERT_EQ(proxyColumn(proxy), (std::vector<RyString>{"alpha", "beta"}));

    const RyModelIndex editCell = proxy.index(1, 1);
    ASSERT_TRUE(editCell.isValid());
    // The proxy puts a non-null pointer of its own into the index, which lets it recognise the
    // index when it comes back.
    EXPECT_NE(editCell.internalPointer(), nullptr);
    EXPECT_EQ(proxy.data(editCell).toString(), "b1");
    EXPECT_EQ(proxy.data(editCell, RyItemRole::ModelSpecific).toString(), "row2");
    EXPECT_EQ(proxy.flags(editCell), 7);
    EXPECT_EQ(proxy.flags(proxy.index(1, 0)), 5);
    EXPECT_EQ(proxy.mapToSource(editCell), source.index(2, 1));
    EXPECT_EQ(proxy.mapFromSource(source.index(2, 1)), editCell);
    EXPECT_FALSE(proxy.mapFromSource(source.index(0, 0)).isValid());
    EXPECT_EQ(proxy.rowCount(editCell), 0);
    EXPECT_FALSE(proxy.parent(editCell).isValid());

    // The edit goes through to source row 2. Only column 0 is filtered, so changing column 1
    // cannot hide the row.
    EXPECT_TRUE(proxy.setData(editCell, RyAny(RyString("b2"))));
    EXPECT_EQ(source.text(2, 1), "b2");

    // Taken before invalidate(), so it belongs to the earlier mapping. Its row and column still
    // exist afterwards, yet it must be refused for reading, writing and mapping; callers have to
    // fetch a new index.
    const RyModelIndex stale = proxy.index(0, 1);
    proxy.invalidate();
    EXPECT_FALSE(proxy.mapToSource(stale).isValid());
    EXPECT_TRUE(proxy.data(stale).isEmpty());
    EXPECT_EQ(proxy.flags(stale), 0);
    EXPECT_FALSE(proxy.setData(stale, RyAny(RyString("changed"))));
    EXPECT_EQ(proxy.rowCount(stale), 0);
    // The refused write must not have landed in some other row either, so all three source cells
    // are compared.
    EXPECT_EQ(source.text(0, 1), "h");
    EXPECT_EQ(source.text(1, 1), "a1");
    EXPECT_EQ(source.text(2, 1), "b2");
    EXPECT_EQ(proxy.data(proxy.index(0, 1)).toString(), "a1");
}

TEST(RySortFilterProxyModelTest, OnePointerPerRowStillMapsEachColumn)
{
    RowPointerModel source({{"a", "left a"}, {"b", "left b"}});
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    for (int column = 0; column < 2; ++column) {
        SCOPED_TRACE(column);
        // Row 1 has the same pointer in both columns, so the proxy has to take the column from the
        // index and not from the pointer.
        EXPECT_EQ(proxy.mapToSource(proxy.index(1, column)), source.index(1, column));
    }
    EXPECT_EQ(proxy.data(proxy.index(1, 0)).toString(), "b");
}

TEST(RySortFilterProxyModelTest, DataChangedIsForwardedWhenTheRowsStay)
{
    FlatNullPointerModel source({{"alpha", "1"}, {"beta", "2"}, {"gamma", "3"}}, 2, 1);
    RySortFilterProxyModel proxy;
    proxy.setSourceModel(&source);
    proxy.setFilterText("a");
    proxy.sort(0, RySortOrder::Descending);
    // Descending order puts "beta" in the middle, so proxy row 1 happens to be source row 1 as
    // well.
    ASSERT_EQ(proxyColumn(proxy), (std::vector<RyString>{"gamma", "beta", "alpha"}));
    SignalRecorder recorder;
    recordProxy(recorder, proxy);

    const RyModelIndex kept = proxy.index(1, 1);
    // The edit changes neither the sort key in column 0 nor the filter result, since "beta" still
    // contains "a". The proxy can therefore pass the change on without a reset.
    ASSERT_TRUE(proxy.setData(kept, RyAny(RyString("two"))));
    EXPECT_EQ(recorder.count("modelReset"), 0);
    ASSERT_EQ(recorder.count("dataChanged"), 1);
    const auto& corners = recorder.argsOf("dataChanged");
    // Only column 1 was edited, but the forwarded range covers the whole row, from column 0 to
    // column 1.
    EXPECT_EQ(std::any_cast<RyModelIndex>(corners[0]), proxy.index(1, 0));
    EXPECT_EQ(std::any_cast<RyModelIndex>(corners[1]), proxy.index(1, 1));
    // An index taken before the edit still works, because a forwarded change does not rebuild the
    // mapping.
    EXPECT_EQ(proxy.mapToSource(kept), source.index(1, 1));
    EXPECT_EQ(proxy.data(kept).toString(), "two");

    // Column 1 is searched too: this edit takes "beta" out of the filter.
    proxy.setFilterText("two");
    ASSERT_EQ(proxyColumn(proxy), (std::vector<RyString>{"beta"}));
    recorder.clear();
    // Replacing "two" with "9" removes the only match, so the set of rows changes. That calls for
    // a reset in place of dataChanged, not for both.
    ASSERT_TRUE(proxy.setData(proxy.index(0, 1), RyAny(RyString("9"))));
    EXPECT_EQ(recorder.count("modelReset"), 1);
    EXPECT_EQ(recorder.count("dataChanged"), 0);
    EXPECT_EQ(proxy.rowCount(), 0);

    // A direct edit of a hidden row that stays hidden changes nothing shown.
    recorder.clear();
    ASSERT_TRUE(source.setData(source.index(0, 1), RyAny(RyString("still hidden"))));
    EXPECT_TRUE(recorder.entries().empty());
}

TEST(RySortFilterProxyModelTest, DeepTreeBuildsAndMapsOnAFiberStack)
{
    ry::test::runInLoop([] {
        RyStandardItemModel source;
        auto* top = new RyStandardItem("top");
        RyStandardItem* tail = top;
        // The chain is built before it joins the model. With 10000 levels, code that used one
        // stack frame per level would need a very large stack, both for building the mapping and
        // for looking an index up.
        for (int level = 0; level < 10000; ++level) {
            tail->appendRowItems({new RyStandardItem("node")});
            tail = tail->child(0, 0);
        }
        source.appendRow(top);
        RySortFilterProxyModel proxy;
        proxy.setSourceModel(&source);
        ASSERT_EQ(proxy.rowCount(), 1);
        RyModelIndex deepest = source.index(0, 0);
        while (source.rowCount(deepest) > 0)
            deepest = source.index(0, 0, deepest);
        const RyModelIndex mapped = proxy.mapFromSource(deepest);
        ASSERT_TRUE(mapped.isValid());
        // For this source the proxy index carries the same item pointer as the source index.
        EXPECT_EQ(mapped.internalPointer(), deepest.internalPointer());
        EXPECT_EQ(proxy.mapToSource(mapped), deepest);
    });
}

TEST(RySortFilterProxyModelTest, LongTextAgainstABacktrackingPatternReturns)
{
    ry::test::runInLoop([] {
        // The first row holds 204800 letters "a" and no "c", so the group takes all of them and
        // the match then fails, forcing a long search back. In "abc" the group takes "ab" and the
        // "c" follows, so that row stays.
        auto source = standardRows({{RyString(std::string(200 * 1024, 'a'))}, {"abc"}}, 1);
        RySortFilterProxyModel proxy;
        proxy.setSourceModel(source.get());
        proxy.setFilterRegularExpression(RyRegularExpression("^(a|b)*c"));
        // The long row hits a limit, which counts as no occurrence.
        EXPECT_EQ(proxyColumn(proxy), std::vector<RyString>{"abc"});
    });
}

}  // namespace
