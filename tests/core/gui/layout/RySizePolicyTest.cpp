// Policy names both ways, the class table with its property overrides, and
// a wrong-typed override read as absent.
#include "core/gui/layout/RySizePolicy.h"

#include "core/gui/layout/RySpacerItem.h"
#include "core/gui/layout/RyWidgetItem.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/LayoutTestWidgets.h"

#include <gtest/gtest.h>

// A line edit under its own class name. The policy table goes by the object's exact class, so this
// one does not inherit the line edit's entry and gets the default pair.
class SizePolicyLineEditChild : public RyLineEdit {
public:
    RY_OBJECT_CLASS(SizePolicyLineEditChild, RyLineEdit)
    using RyLineEdit::RyLineEdit;
};

namespace {

TEST(RySizePolicyTest, NamesReadBack)
{
    struct Row {
        const char* text;
        RySizePolicy expected;
    };
    // A qualifier before "::" is dropped without being checked, and spaces, tabs and line ends
    // around the rest are trimmed: "Foo:: Ignored \r\n" reads as Ignored. The match is
    // case-sensitive. Unknown or empty names give Minimum.
    const Row rows[] = {
        {" \tExpanding\t", RySizePolicy::Expanding},
        {"RySizePolicy::Expanding", RySizePolicy::Expanding},
        {"Foo:: Ignored \r\n", RySizePolicy::Ignored},
        {"MinimumExpanding", RySizePolicy::MinimumExpanding},
        {"Preferred", RySizePolicy::Preferred},
        {"Maximum", RySizePolicy::Maximum},
        {"Fixed", RySizePolicy::Fixed},
        {"expanding", RySizePolicy::Minimum},
        {"", RySizePolicy::Minimum},
        {"::", RySizePolicy::Minimum},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(sizePolicyFromName(row.text), row.expected);
    }
    for (const int value : {0, 1, 3, 4, 5, 7, 13}) {
        SCOPED_TRACE(value);
        const auto policy = static_cast<RySizePolicy>(value);
        EXPECT_EQ(sizePolicyFromName(sizePolicyName(policy)), policy);
    }
    // An unknown value is named Preferred, whereas an unknown name reads as Minimum, so the two
    // fallbacks differ and such a value does not survive the round trip.
    EXPECT_EQ(sizePolicyName(static_cast<RySizePolicy>(99)), RyString("Preferred"));
}

TEST(RySizePolicyTest, ClassDefaultsAndOverrides)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    EXPECT_EQ(widgetSizePolicy(&edit), (RySizePolicyPair{RySizePolicy::Expanding, RySizePolicy::Fixed}));
    // An override replaces its own axis alone; the horizontal policy still comes from the class
    // table.
    edit.dynamicProperties()["VerticalPolicy"] = RyAny(RyString("Expanding"));
    EXPECT_EQ(widgetSizePolicy(&edit), (RySizePolicyPair{RySizePolicy::Expanding, RySizePolicy::Expanding}));
    SizePolicyLineEditChild child;
    EXPECT_EQ(widgetSizePolicy(&child), (RySizePolicyPair{}));
    EXPECT_EQ(widgetSizePolicy(nullptr), (RySizePolicyPair{}));
    RyWidget plain;
    // Text that names no policy still counts as an override. It gives Minimum and does not fall
    // back to the class default.
    plain.dynamicProperties()["HorizontalPolicy"] = RyAny(RyString("nonsense"));
    EXPECT_EQ(widgetSizePolicy(&plain).horizontal, RySizePolicy::Minimum);
}

TEST(RySizePolicyTest, NonTextOverrideCountsAsAbsent)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    // 7 is a valid policy value in NamesReadBack, yet an override must be text. Both entries here
    // are skipped and the line edit's table values apply.
    edit.dynamicProperties()["HorizontalPolicy"] = RyAny(7);
    edit.dynamicProperties()["VerticalPolicy"] = RyAny(true);
    RySizePolicyPair pair;
    EXPECT_NO_THROW(pair = widgetSizePolicy(&edit));
    EXPECT_EQ(pair, (RySizePolicyPair{RySizePolicy::Expanding, RySizePolicy::Fixed}));
    EXPECT_NO_THROW(widgetSizePolicy(&edit)) << "a second read stays quiet and still answers";
}

TEST(RySizePolicyTest, ItemAxisQueries)
{
    FakeGuiPlatform platform;
    RyLineEdit edit;
    RyWidgetItem editItem(&edit);
    RySpacerItem ignored(0, 0, RySizePolicy::Ignored, RySizePolicy::Fixed);
    // The line edit is Expanding across and Fixed in height, and the second argument picks the
    // horizontal axis when true.
    EXPECT_TRUE(itemCanGrow(&editItem, true));
    EXPECT_FALSE(itemCanGrow(&editItem, false));
    EXPECT_TRUE(itemExpands(&editItem, true));
    EXPECT_TRUE(itemCanGrow(&ignored, true)) << "the ignore bit counts as growing";
    // Growing and expanding are separate questions: an ignored item may take more room but does
    // not ask for it.
    EXPECT_FALSE(itemExpands(&ignored, true));
    EXPECT_FALSE(itemCanGrow(nullptr, true));
    EXPECT_EQ(itemSizePolicy(&ignored), (RySizePolicyPair{RySizePolicy::Ignored, RySizePolicy::Fixed}));
    // A null item gets the default pair, the same answer widgetSizePolicy gives for a null widget.
    EXPECT_EQ(itemSizePolicy(nullptr), (RySizePolicyPair{}));
}

}  // namespace
