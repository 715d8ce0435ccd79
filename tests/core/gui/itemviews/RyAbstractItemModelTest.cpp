/*
 * Checks what RyAbstractItemModel answers when a subclass supplies only the pure methods, and how
 * its signals are delivered. MinimalModel is a flat model of two rows and one column with empty
 * data, so flags, setData, headerData and sort come from the base. A SignalRecorder is connected
 * before the calls; its entries show both that the base stays silent and that one emission arrives
 * twice, by name and by key.
 */
#include "core/gui/itemviews/RyAbstractItemModel.h"

#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

namespace {

// Overrides only what the base leaves pure, so every other answer is the base's.
class MinimalModel : public RyAbstractItemModel {
public:
    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override
    {
        if (parent.isValid() || row < 0 || row >= 2 || column < 0 || column >= 1)
            return RyModelIndex();
        return RyModelIndex(row, column, nullptr, this);
    }
    RyModelIndex parent(const RyModelIndex&) const override { return RyModelIndex(); }
    int rowCount(const RyModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    int columnCount(const RyModelIndex&) const override { return 1; }
    RyAny data(const RyModelIndex&, int) const override { return RyAny(); }
};

TEST(RyAbstractItemModelTest, BaseAnswers)
{
    MinimalModel model;
    SignalRecorder recorder;
    recorder.record(&model, "dataChanged", &RyAbstractItemModel::dataChanged);
    recorder.record(&model, "modelReset", &RyAbstractItemModel::modelReset);

    EXPECT_EQ(model.flags(RyModelIndex()), 0);
    EXPECT_EQ(model.flags(model.index(1, 0)), RyItemFlag::Valid | RyItemFlag::Enabled);
    EXPECT_FALSE(model.setData(model.index(0, 0), RyAny(RyString("x")), RyItemRole::Edit));
    EXPECT_FALSE(model.setData(model.index(0, 0), RyAny(RyString("x")), RyItemRole::Display));
    // One section below the range, one inside it and one beyond: the base gives an empty header
    // for all three.
    for (const int section : {-1, 0, 99}) {
        SCOPED_TRACE(section);
        EXPECT_TRUE(model.headerData(section, RyOrientation::Horizontal, RyItemRole::Display).isEmpty());
        EXPECT_TRUE(model.headerData(section, RyOrientation::Vertical, RyItemRole::Display).isEmpty());
    }
    model.sort(0, RySortOrder::Descending);
    EXPECT_TRUE(recorder.entries().empty());
    // MinimalModel declares no class name of its own through the object macro, so the base's name
    // is reported.
    EXPECT_EQ(model.className(), "RyAbstractItemModel");
}

TEST(RyAbstractItemModelTest, SignalsTravelByNameThenByKeyWithTheirCorners)
{
    MinimalModel model;
    SignalRecorder recorder;
    recorder.record(&model, "dataChanged", &RyAbstractItemModel::dataChanged);
    // Two different rows, so swapped corners would fail the checks below.
    const RyModelIndex first = model.index(0, 0);
    const RyModelIndex second = model.index(1, 0);
    model.dataChanged(first, second);
    ASSERT_EQ(recorder.entries().size(), 2u);
    EXPECT_EQ(recorder.entries()[0].path, SignalRecorder::Path::ByName);
    EXPECT_EQ(recorder.entries()[1].path, SignalRecorder::Path::ByKey);
    for (const auto& entry : recorder.entries()) {
        ASSERT_EQ(entry.args.size(), 2u);
        // any_cast throws unless the stored type is exactly RyModelIndex, so this also checks how
        // the signal's arguments are boxed.
        EXPECT_EQ(std::any_cast<RyModelIndex>(entry.args[0]), first);
        EXPECT_EQ(std::any_cast<RyModelIndex>(entry.args[1]), second);
    }
}

}  // namespace
