/*
 * Checks the index as a plain value: when it counts as valid, what a default one holds, and that
 * equality looks at row, column, pointer and model together.
 */
#include "core/gui/itemviews/RyModelIndex.h"

#include "../../../support/gui/FlatNullPointerModel.h"

#include <gtest/gtest.h>

namespace {

TEST(RyModelIndexTest, ValidityNeedsAModelAndNonNegativeRowAndColumn)
{
    FlatNullPointerModel model({{"a"}}, 1);
    int cell = 0;
    struct Case {
        const char* name;
        RyModelIndex index;
        bool valid;
    };
    const Case cases[] = {
        {"default", RyModelIndex(), false},
        {"no model", RyModelIndex(0, 0, nullptr, nullptr), false},
        {"null pointer with a model", RyModelIndex(0, 0, nullptr, &model), true},
        {"negative row", RyModelIndex(-1, 0, &cell, &model), false},
        {"negative column", RyModelIndex(0, -1, &cell, &model), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.index.isValid(), c.valid);
    }
    const RyModelIndex fallback;
    EXPECT_EQ(fallback.row(), -1);
    EXPECT_EQ(fallback.column(), -1);
    EXPECT_EQ(fallback.internalPointer(), nullptr);
    EXPECT_EQ(fallback.model(), nullptr);
}

TEST(RyModelIndexTest, EqualityComparesAllFourFields)
{
    FlatNullPointerModel one({{"a"}}, 1);
    FlatNullPointerModel two({{"a"}}, 1);
    int a = 0;
    int b = 0;
    // Row 1, column 2 does not exist in a one-cell model. Building an index checks nothing against
    // the model, so any numbers serve. Each comparison below changes one field, and the two models
    // hold equal data, so they differ only by identity.
    const RyModelIndex base(1, 2, &a, &one);
    EXPECT_EQ(base, RyModelIndex(1, 2, &a, &one));
    EXPECT_NE(base, RyModelIndex(0, 2, &a, &one));
    EXPECT_NE(base, RyModelIndex(1, 0, &a, &one));
    EXPECT_NE(base, RyModelIndex(1, 2, &b, &one));
    EXPECT_NE(base, RyModelIndex(1, 2, &a, &two));
    EXPECT_EQ(RyModelIndex(), RyModelIndex());
}

}  // namespace
