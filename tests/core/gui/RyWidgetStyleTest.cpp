// The widget side of the style sheets: the cascade over a widget tree, the
// state mask, the class-name list of a widget styled during its base
// constructor, the re-merge and repaint after a sheet change, and the
// per-state property answer.
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

// Outside the anonymous namespace, so their class names read plainly.
class RyStyleTestLabel : public RyWidget {
public:
    // Rules select by this name. The tests also reach the class through its Q form,
    // QStyleTestLabel.
    RY_OBJECT_CLASS(RyStyleTestLabel, RyWidget)
    using RyWidget::RyWidget;
};

// Sizes itself in its constructor, as dialogs do: the style is read while
// className() still answers the base's name.
class StyleSizedBase : public RyWidget {
public:
    RY_OBJECT_CLASS(StyleSizedBase, RyWidget)
    explicit StyleSizedBase(RyWidget* parent = nullptr, const char* bareSheet = nullptr) : RyWidget(parent)
    {
        // Null leaves the widget without a sheet of its own, which is the case for the first
        // derived object below.
        if (bareSheet != nullptr) {
            // While this constructor runs the object is still a StyleSizedBase, so a bare text is
            // first wrapped in a rule for that class, whatever is being built.
            setStyleSheet(RyString(bareSheet));
        }
        // Has to stay in the constructor: it makes the style be read too early, and the tests
        // check that nothing learnt at that moment sticks to the finished object.
        setGeometry(0, 0, 10, 10);
    }
};

// Adds nothing but its name, so any difference in style comes from the class name alone.
class StyleSizedDerived : public StyleSizedBase {
public:
    RY_OBJECT_CLASS(StyleSizedDerived, StyleSizedBase)
    using StyleSizedBase::StyleSizedBase;
};

namespace {

// Only its address is used, as a window handle that is not null.
int widgetStyleWindowTag = 0;

// Gives the text colour as red, green and blue in decimal. Black is the fallback, so 0,0,0 means
// that no rule set a colour for this mask; the tables therefore avoid black as a rule's colour.
std::string widgetStyleColorText(RyWidget& widget, int mask = 0)
{
    const RyPaintColor c = widget.styleTextColor(mask, RyPaintColor(0, 0, 0));
    return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

TEST(RyWidgetStyleTest, CascadeTable)
{
    struct Case {
        const char* name;
        const char* parentSheet;
        const char* defaultSheet;  // on the label
        const char* ownSheet;      // on the label
        const char* objectName;
        // State bits the colour is asked for: 1 is hover and 2 is pressed, so 3 asks for both.
        int mask;
        const char* expected;  // the label's text colour
    };
    // At equal specificity the label's default sheet is weakest, the parent's sheet comes next and
    // the label's own sheet wins. Specificity is compared first, so the parent's #title rule beats
    // the label's own hover rule although the label's sheet is nearer. Likewise a rule for the
    // label's own class beats a RyWidget rule written after it.
    const Case cases[] = {
        {"the label's own rule beats the parent's equal one", "RyStyleTestLabel { color: rgb(1,1,1); }", "",
         "RyStyleTestLabel { color: rgb(2,2,2); }", "", 0, "2,2,2"},
        {"the Q form styles the Ry class", "QStyleTestLabel { color: rgb(3,3,3); }", "", "", "", 0, "3,3,3"},
        {"the own class beats a later RyWidget rule", "",
         "", "RyStyleTestLabel { color: rgb(4,4,4); } RyWidget { color: rgb(5,5,5); }", "", 0, "4,4,4"},
        {"equal specificity: the later wins", "", "",
         "RyStyleTestLabel { color: rgb(6,6,6); } RyStyleTestLabel { color: rgb(7,7,7); }", "", 0, "7,7,7"},
        {"the own sheet beats the default sheet", "", "RyStyleTestLabel { color: rgb(8,8,8); }",
         "RyStyleTestLabel { color: rgb(9,9,9); }", "", 0, "9,9,9"},
        {"a default sheet beats nothing it follows: a parent's own rule for the class wins",
         "RyStyleTestLabel { color: rgb(10,10,10); }", "RyStyleTestLabel { color: rgb(11,11,11); }", "", "", 0,
         "10,10,10"},
        {"an object-name rule beats everything", "#title { color: rgb(12,12,12); }", "",
         "RyStyleTestLabel:hover { color: rgb(13,13,13); }", "title", 1, "12,12,12"},
        {"a hover rule needs its bit", "", "", "RyStyleTestLabel:hover { color: rgb(14,14,14); }", "", 0, "0,0,0"},
        {"a hover rule with it", "", "", "RyStyleTestLabel:hover { color: rgb(14,14,14); }", "", 1, "14,14,14"},
        {"hover+pressed with hover only", "", "",
         "RyStyleTestLabel:hover:pressed { color: rgb(15,15,15); }", "", 1, "0,0,0"},
        {"hover+pressed with both", "", "", "RyStyleTestLabel:hover:pressed { color: rgb(15,15,15); }", "", 3,
         "15,15,15"},
        {"a bare own text is wrapped for the label's class", "", "", "color: rgb(16,16,16)", "", 0, "16,16,16"},
        {"a bare default text likewise", "", "color: rgb(17,17,17)", "", "", 0, "17,17,17"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyWidget root;
        // The parent's sheet is set before the label exists, so the label has to pick it up from
        // its ancestors and not from a change notice.
        root.setStyleSheet(RyString(c.parentSheet));
        auto* label = new RyStyleTestLabel(&root);
        // Set before the colour is read, since the row with #title matches on it.
        label->setObjectName(RyString(c.objectName));
        label->setDefaultStyleSheet(RyString(c.defaultSheet));
        label->setStyleSheet(RyString(c.ownSheet));
        EXPECT_EQ(widgetStyleColorText(*label, c.mask), c.expected);
    }
}

TEST(RyWidgetStyleTest, DefaultRulesCarryTheBuiltInMark)
{
    FakeGuiPlatform platform;
    RyStyleTestLabel label;
    label.setDefaultStyleSheet(RyString("color: rgb(1,2,3)"));
    label.setStyleSheet(RyString("RyWidget { border-width: 1px; }"));
    // A reference into the label's merged sheet, so no sheet may be changed while it is in use.
    const std::vector<RyStyleRule>& rules = label.effectiveStyleSheet().rules();
    // Asserted, because both rules are indexed below.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_TRUE(rules[0].builtIn) << "the class default comes first and is built in";
    EXPECT_FALSE(rules[1].builtIn);
}

TEST(RyWidgetStyleTest, ParentChangeRemergesEveryDescendantOnceAndRepaints)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setNativeWindow({&widgetStyleWindowTag, nullptr});
    root.setWindowGeometry({0, 0, 300, 200});
    auto* middle = new RyWidget(&root);
    middle->setGeometry(10, 10, 100, 100);
    auto* leaf = new RyStyleTestLabel(middle);
    leaf->setGeometry(5, 5, 20, 20);
    auto* sibling = new RyStyleTestLabel(&root);
    sibling->setGeometry(150, 10, 30, 30);
    // Covers the widget that gets the sheet, a plain child, a grandchild and a second branch.
    RyWidget* const all[] = {&root, middle, leaf, sibling};
    std::vector<int> before;
    for (RyWidget* w : all) {
        (void)w->resolvedStyle();
        // Taken after the style was resolved once, so the first build is not counted and each
        // later count measures only the sheet change.
        before.push_back(w->TEST_styleRebuilds());
    }
    // Building the tree asks for repaints too; they are dropped so that the list holds only those
    // caused by the new sheet.
    platform.clearRecords();

    root.setStyleSheet(RyString("RyStyleTestLabel { color: rgb(40,50,60); }"));
    // Taken before any style is read again, so the repaint requests must come from setting the
    // sheet itself.
    const std::vector<RyRect> dirty = platform.dirtyRects();
    for (RyWidget* w : all) {
        SCOPED_TRACE(w->className().toStdString());
        // The rectangles are in window coordinates: the leaf at 5 5 in a parent at 10 10 is looked
        // for as 15 15 20 20.
        EXPECT_NE(std::find(dirty.begin(), dirty.end(), w->windowGeometry()), dirty.end()) << "not repainted";
    }
    // The first round does the one rebuild and the second must find the result ready, so both
    // expect the count before plus one.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(all); ++i) {
            (void)all[i]->resolvedStyle();
            EXPECT_EQ(all[i]->TEST_styleRebuilds(), before[i] + 1) << "widget " << i << ", read " << round;
        }
    }
    EXPECT_EQ(widgetStyleColorText(*leaf), "40,50,60");
    EXPECT_EQ(widgetStyleColorText(*sibling), "40,50,60");
    // The middle is a plain RyWidget. It was re-merged and repainted like the others, but the rule
    // does not match its class, so the fallback colour stays.
    EXPECT_EQ(widgetStyleColorText(*middle), "0,0,0");

    // The same text again: nothing re-parses, nothing repaints, no signal.
    SignalRecorder recorder;
    // Connected only now, so the first change of the sheet leaves no entry here.
    recorder.record(&root, RyString("StyleSheetChanged"), &RyWidget::StyleSheetChanged);
    platform.clearRecords();
    const int rebuilt = leaf->TEST_styleRebuilds();
    root.setStyleSheet(RyString("RyStyleTestLabel { color: rgb(40,50,60); }"));
    (void)leaf->resolvedStyle();
    EXPECT_EQ(leaf->TEST_styleRebuilds(), rebuilt);
    EXPECT_TRUE(platform.dirtyRects().empty());
    EXPECT_EQ(recorder.entries().size(), 0u);
}

TEST(RyWidgetStyleTest, ReparentingTakesTheNewAncestorsRules)
{
    FakeGuiPlatform platform;
    RyWidget red;
    red.setStyleSheet(RyString("RyStyleTestLabel { color: rgb(255,0,0); }"));
    RyWidget blue;
    blue.setStyleSheet(RyString("RyStyleTestLabel { color: rgb(0,0,255); }"));
    // The holder puts the label two levels below the sheet, so the change of parent has to reach
    // more than the moved widget itself.
    auto* holder = new RyWidget(&red);
    auto* label = new RyStyleTestLabel(holder);
    // This read is needed: it resolves the label's style under the red parent, and that result has
    // to become stale when the holder moves.
    EXPECT_EQ(widgetStyleColorText(*label), "255,0,0");
    holder->setParent(&blue);
    EXPECT_EQ(widgetStyleColorText(*label), "0,0,255") << "the grandchild kept the old ancestor's sheet";
}

TEST(RyWidgetStyleTest, ClassNameListFollowsTheConstructedClass)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setStyleSheet(RyString("StyleSizedDerived { min-width: 40px; color: rgb(1,2,3); }"));
    // Declared after the root and so destroyed first, while its parent still exists. The
    // constructor reads the style under the base's name, before the derived class is in place.
    StyleSizedDerived derived(&root);
    // The list begins with the most derived class, which here must be the finished object's and
    // not the one seen in the base constructor.
    EXPECT_EQ(derived.styleClassNames()[0], RyString("StyleSizedDerived"));
    EXPECT_EQ(widgetStyleColorText(derived), "1,2,3");
    // The size limit comes from the same rule as the colour, so it too depends on the corrected
    // class name.
    EXPECT_EQ(derived.styleMinimumSize().width, 40);

    // A bare text set in the base constructor was wrapped for the base's
    // class, whose rule ranks below the parent's rule for the derived class;
    // wrapped again for the class the object turned out to be, it ties and
    // wins as the later rule.
    auto* bare = new StyleSizedDerived(&root, "color: rgb(4,5,6)");
    EXPECT_EQ(widgetStyleColorText(*bare), "4,5,6");
    // The stored sheet itself now names the derived class, not only the merged result.
    EXPECT_EQ(bare->ownStyleSheet().rules().at(0).className, RyString("StyleSizedDerived"));
    // Here the class at construction is also the final one, so the first wrapping stays right.
    StyleSizedBase base(nullptr, "color: rgb(7,8,9)");
    EXPECT_EQ(widgetStyleColorText(base), "7,8,9");
}

TEST(RyWidgetStyleTest, StateMaskTable)
{
    struct Case {
        const char* name;
        const char* property;  // a dynamic property, or null
        RyAny value;
        bool hover;
        bool disabled;
        // The sum of the state bits: 1 hover, 2 pressed, 4 disabled and 16 checked. Hover and
        // disabled give 1 + 4 = 5, and Pressed with hover gives 2 + 1 = 3.
        int expected;
    };
    const Case cases[] = {
        {"nothing", nullptr, RyAny(), false, false, 0},
        {"hover and disabled", nullptr, RyAny(), true, true, 5},
        {"a dynamic Checked true", "Checked", RyAny(true), false, false, 16},
        {"Checked false", "Checked", RyAny(false), false, false, 0},
        {"Pressed true", "Pressed", RyAny(true), true, false, 3},
        {"Pressed of another type is left out", "Pressed", RyAny(1), false, false, 0},
        {"Checked as text is left out", "Checked", RyAny(RyString("true")), false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyWidget widget;
        if (c.property != nullptr) {
            // Written straight into the map, as a widget without a declared Pressed or Checked
            // would carry it. Only a value of type bool counts: the integer 1 and the text true
            // add no bit.
            widget.dynamicProperties()[RyString(c.property)] = c.value;
        }
        widget.setHover(c.hover);
        widget.setEnable(!c.disabled);
        EXPECT_EQ(widget.styleStateMask(), c.expected);
        EXPECT_EQ(widget.resolvedStyle().stateMask, c.expected) << "-1 reads the same mask";
    }
}

TEST(RyWidgetStyleTest, HasStylePropertyAnswersForStateRules)
{
    FakeGuiPlatform platform;
    RyStyleTestLabel label;
    label.setStyleSheet(RyString("RyStyleTestLabel { background-color: red; color: red; } "
                                 "RyStyleTestLabel:hover { background-color: blue; border-color: blue; }"));
    struct Case {
        const char* property;
        int mask;
        bool expected;
    };
    // The answer concerns rules bound to a state, not the property in general. color is false even
    // at mask 1, because only the stateless rule sets it, while background-color is in both rules
    // and becomes true only once the hover bit is given.
    const Case cases[] = {
        {"background-color", 0, false}, {"background-color", 1, true}, {"border-color", 1, true},
        {"border-color", 0, false},     {"color", 1, false},           {"padding", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.property) + " mask " + std::to_string(c.mask));
        EXPECT_EQ(label.hasStyleProperty(c.mask, RyString(c.property)), c.expected);
    }
}

TEST(RyWidgetStyleTest, SheetFormsNeedASheet)
{
    FakeGuiPlatform platform;
    RyStyleTestLabel label;
    label.setStyleSheet(RyString("background-color: rgb(1,2,3); color: rgb(4,5,6); border-width: 3px"));
    // Points into the label, so it is good only as long as the label lives and its sheets stay
    // unchanged.
    const RyStyleSheet* sheet = &label.effectiveStyleSheet();

    // The starting values differ from what the sheet holds, so an output that was left alone can
    // be told from one that was written.
    RyPaintColor color(9, 9, 9);
    float alpha = 0.5f;
    bool visible = false;
    label.sheetBackground(nullptr, color, alpha, visible);
    EXPECT_EQ(color, RyPaintColor(9, 9, 9));
    EXPECT_FALSE(visible);
    label.sheetBackground(sheet, color, alpha, visible);
    EXPECT_EQ(color, RyPaintColor(1, 2, 3));
    EXPECT_TRUE(visible);
    // The colour is given without an alpha, which makes it fully opaque and overwrites the 0.5.
    EXPECT_EQ(alpha, 1.0f);

    // -1 is no possible width or radius, so it marks an output that was never written.
    int width = -1;
    int radius = -1;
    label.sheetBorder(nullptr, color, width, radius);
    EXPECT_EQ(width, -1);
    label.sheetBorder(sheet, color, width, radius);
    EXPECT_EQ(width, 3);
    // The outputs are written one by one: the sheet gives a border width and no radius, so only
    // the width changes.
    EXPECT_EQ(radius, -1) << "no radius set";

    // Without a sheet the caller's fallback comes back, even though the label itself has a text
    // colour.
    EXPECT_EQ(label.sheetTextColor(nullptr, RyPaintColor(7, 7, 7)), RyPaintColor(7, 7, 7));
    EXPECT_EQ(label.sheetTextColor(sheet, RyPaintColor(7, 7, 7)), RyPaintColor(4, 5, 6));
    EXPECT_EQ(label.sheetStyleValue(nullptr, RyString("color")), RyString());
    // The value comes back as text and is not turned into a colour.
    EXPECT_EQ(label.sheetStyleValue(sheet, RyString("color")), RyString("rgb(4,5,6)"));
}

}  // namespace
