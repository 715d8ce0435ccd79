// When a pass runs, installation and replacement through setLayout, the
// adoption that keeps offsets, refused cycles and a layout moved between
// owners.
#include "core/gui/layout/RyAbstractLayout.h"

#include "core/gui/layout/RyHorizontalLayout.h"
#include "core/gui/layout/RyVerticalLayout.h"
#include "core/object/RyPointer.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/LayoutTestWidgets.h"

#include <gtest/gtest.h>

namespace {

// Checks the contract between a widget and the layout installed on it: when a pass runs, who ends
// up as parent, and when a layout is deleted. setLayout adopts the layout's widgets and runs a
// pass if there is room; later resizes lead to further passes. RecordingLayout notes each
// rectangle it is given without placing anything, which separates the effects of adoption from
// those of a pass. RyPointer watches show whether a layout has been deleted.
TEST(RyAbstractLayoutTest, PassGetsTheContentsOnlyWhenDue)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(100, 50);
    auto* layout = new RecordingLayout(&owner);
    // Naming the owner in the constructor runs no pass. The size of -1 marks that none has
    // happened, and setLayout below brings the first.
    EXPECT_EQ(layout->lastGeometry(), RyRect(0, 0, -1, -1));
    owner.setLayout(layout);
    ASSERT_EQ(layout->passes.size(), 1u);
    // The default margin of 8 on each side leaves 100 - 16 = 84 by 50 - 16 = 34.
    EXPECT_EQ(layout->passes[0], RyRect(8, 8, 84, 34));

    owner.resize(120, 60);
    owner.resize(120, 60);
    EXPECT_EQ(layout->passes.size(), 2u) << "a repeated size runs no second pass";
    owner.move(30, 30);
    layout->updateGeometry();
    EXPECT_EQ(layout->passes.size(), 2u) << "the position is not compared";
    layout->setSpacing(layout->spacing());
    EXPECT_EQ(layout->passes.size(), 3u) << "the same spacing still marks the layout dirty";
    // invalidate() only marks the layout; the pass waits for updateGeometry(). Setting the spacing
    // above did both in one call.
    layout->invalidate();
    EXPECT_EQ(layout->passes.size(), 3u);
    layout->updateGeometry();
    EXPECT_EQ(layout->passes.size(), 4u);

    // 16 - 8 - 8 leaves a width of 0, so the pass is skipped.
    owner.resize(16, 100);
    EXPECT_EQ(layout->passes.size(), 4u) << "no room inside the margins: no pass";
    // The negative margin becomes 0, which opens up the full 16 by 100 and lets the pass run at
    // once.
    layout->setMargin(-3);
    EXPECT_EQ(layout->leftMargin(), 0);
    EXPECT_EQ(layout->passes.back(), RyRect(0, 0, 16, 100));
}

TEST(RyAbstractLayoutTest, EmptyOwnerKeepsTheItemsWhereTheyWere)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(100, 100);
    auto* a = new LayoutHintWidget(nullptr);
    auto* layout = new RyHorizontalLayout(nullptr);
    layout->addWidget(a);
    owner.setLayout(layout);
    const RyRect placed = a->geometry();
    // A skipped pass leaves the children alone rather than squeezing them to nothing.
    owner.resize(16, 100);
    EXPECT_EQ(a->geometry(), placed);
}

TEST(RyAbstractLayoutTest, SetLayoutAgainAndWithNull)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(100, 50);
    auto* child = new LayoutHintWidget(&owner);
    auto* layout = new RecordingLayout(nullptr);
    layout->widgets.push_back(child);
    owner.setLayout(layout);
    ASSERT_EQ(layout->passes.size(), 1u);
    const RyPointer<RyAbstractLayout> watch(layout);
    // Installing the current layout again must not take the replacement path, which would delete
    // the very object being installed.
    owner.setLayout(layout);
    EXPECT_EQ(owner.layout(), layout);
    EXPECT_LE(layout->passes.size(), 2u);

    child->move(7, 9);
    // Only the layout goes; its widgets remain children of the owner, at the places they had.
    owner.setLayout(nullptr);
    EXPECT_TRUE(watch.isNull()) << "the replaced layout is deleted";
    EXPECT_EQ(owner.layout(), nullptr);
    EXPECT_EQ(child->parentWidget(), &owner);
    EXPECT_EQ(child->pos().x, 7);
    EXPECT_EQ(child->pos().y, 9);
    owner.setLayout(nullptr);
}

TEST(RyAbstractLayoutTest, AdoptionKeepsEveryDescendantsOffset)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.move(200, 100);
    owner.resize(10, 10);  // too small for a pass: only adoption moves things
    RyWidget elsewhere;
    elsewhere.move(40, 40);
    auto* w = new RyWidget(&elsewhere);
    w->setGeometry(5, 6, 60, 50);
    auto* inner = new RyWidget(w);
    inner->setGeometry(3, 4, 20, 10);
    auto* innermost = new RyWidget(inner);
    innermost->setGeometry(1, 2, 5, 5);

    auto* layout = new RecordingLayout(nullptr);
    layout->widgets.push_back(w);
    owner.setLayout(layout);
    EXPECT_EQ(w->parentWidget(), &owner);
    EXPECT_EQ(inner->geometry(), RyRect(3, 4, 20, 10));
    EXPECT_EQ(innermost->geometry(), RyRect(1, 2, 5, 5));
    // The window position adds up the offsets along the parent chain, so a descendant left behind
    // by the adoption would show here.
    EXPECT_EQ(innermost->windowX() - owner.windowX(), w->pos().x + 3 + 1);
}

TEST(RyAbstractLayoutTest, OwnerOrAncestorIsRefusedOnEveryPath)
{
    FakeGuiPlatform platform;
    RyWidget top;
    auto* owner = new RyWidget(&top);
    owner->resize(100, 100);
    auto* box = new RyVerticalLayout(nullptr);
    owner->setLayout(box);
    // Taking in the owner or one of its ancestors would make a widget its own ancestor, and any
    // walk up the parents would never end.
    box->addWidget(owner);
    box->insertWidget(0, &top);
    EXPECT_TRUE(box->items().empty());
    EXPECT_FALSE(box->adoptWidget(&top));
    EXPECT_EQ(owner->parentWidget(), &top);
    EXPECT_EQ(top.parentWidget(), nullptr);

    auto* recording = new RecordingLayout(nullptr);
    // Filling the list directly goes round addWidget and insertWidget, so here the refusal has to
    // come from the adoption inside setLayout.
    recording->widgets = {&top, owner};
    owner->setLayout(recording);
    EXPECT_EQ(top.parentWidget(), nullptr) << "nothing loops";
    EXPECT_EQ(owner->windowRoot(), &top);
    (void)owner->minimumSizeHint();
}

TEST(RyAbstractLayoutTest, LayoutMovedToASecondWidgetLeavesTheFirst)
{
    FakeGuiPlatform platform;
    RyWidget first;
    RyWidget second;
    first.resize(100, 100);
    second.resize(100, 100);
    auto* a = new LayoutHintWidget(nullptr);
    auto* layout = new RyHorizontalLayout(nullptr);
    layout->addWidget(a);
    first.setLayout(layout);
    // The first widget has to let go of the layout, or two widgets would hold the same object and
    // either could delete it.
    second.setLayout(layout);
    EXPECT_EQ(first.layout(), nullptr);
    EXPECT_EQ(second.layout(), layout);
    EXPECT_EQ(layout->parentWidget(), &second);
    EXPECT_EQ(layout->parent(), &second);
    EXPECT_EQ(a->parentWidget(), &second);
    first.setLayout(new RyVerticalLayout(nullptr));  // must not delete the moved layout
    EXPECT_EQ(second.layout(), layout);
}

// A child whose resize handler replaces its parent's layout mid-pass.
class LayoutReplacingChild : public LayoutHintWidget {
public:
    using LayoutHintWidget::LayoutHintWidget;
    // Set by the test after the first pass, so that the resizes during installation do not trigger
    // the replacement.
    bool armed = false;

protected:
    void resizeEvent(ResizeEvent* event) override
    {
        LayoutHintWidget::resizeEvent(event);
        if (armed) {
            // Cleared before the call, so a further resize that it might cause cannot replace the
            // layout a second time.
            armed = false;
            parentWidget()->setLayout(nullptr);
        }
    }
};

TEST(RyAbstractLayoutTest, ReplacedDuringItsOwnPassGoesAfterThePass)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(200, 100);
    auto* first = new LayoutReplacingChild(nullptr);
    auto* second = new LayoutHintWidget(nullptr);
    auto* layout = new RyHorizontalLayout(nullptr);
    layout->addWidget(first);
    layout->addWidget(second);
    owner.setLayout(layout);
    const RyPointer<RyAbstractLayout> watch(layout);
    first->armed = true;
    // The new width reaches the first child, whose handler drops the layout while the pass still
    // has the second child to place. Deleting it on the spot would leave the pass running on a
    // dead object, so the deletion has to wait, yet be done when resize() returns.
    owner.resize(300, 100);
    EXPECT_TRUE(watch.isNull());
    EXPECT_EQ(owner.layout(), nullptr);
    EXPECT_EQ(second->parentWidget(), &owner);
}

TEST(RyAbstractLayoutTest, ChildOfTheOwnerIsNotReparentedAgain)
{
    FakeGuiPlatform platform;
    RyWidget owner;
    owner.resize(100, 100);
    auto* child = new LayoutHintWidget(&owner);
    child->move(12, 13);
    int removed = 0;
    // Giving the child a new parent would take it out of the owner first and raise this count.
    RyObject::connectLambda(&owner, &RyObject::childRemoved, [&removed](RyObject*) { ++removed; });
    auto* layout = new RecordingLayout(nullptr);
    layout->widgets.push_back(child);
    owner.setLayout(layout);
    EXPECT_EQ(removed, 0);
    EXPECT_EQ(child->pos().x, 12) << "no adoption step moved it";
}

TEST(RyAbstractLayoutTest, OwnerHintsNestTheLayouts)
{
    FakeGuiPlatform platform;
    RyWidget outer;
    outer.resize(400, 300);
    auto* inner = new RyWidget(nullptr);
    auto* innerLayout = new RyVerticalLayout(nullptr);
    innerLayout->setMargin(2);
    innerLayout->addWidget(new LayoutHintWidget(nullptr, {80, 24}, {50, 10}));
    innerLayout->addWidget(new LayoutHintWidget(nullptr, {60, 30}, {40, 12}));
    inner->setLayout(innerLayout);
    // Along the main axis the hints, the 8 pixel spacing and two margins of 2 add up: 24 + 8 + 30
    // + 4 = 66. Across it the widest counts: 80 + 4 = 84.
    EXPECT_EQ(inner->sizeHint(), (RySize{84, 24 + 8 + 30 + 4}));
    EXPECT_EQ(inner->minimumSizeHint(), (RySize{54, 10 + 8 + 12 + 4}));
    auto* outerLayout = new RyHorizontalLayout(nullptr);
    outerLayout->setMargin(0);
    outerLayout->addWidget(inner);
    outer.setLayout(outerLayout);
    // A widget with a layout answers with that layout's hint, and this is how the inner sizes
    // reach the outer layout.
    EXPECT_EQ(outerLayout->sizeHint(), inner->sizeHint());
    EXPECT_EQ(inner->geometry(), RyRect(0, 0, 400, 300));
    EXPECT_EQ(innerLayout->contentsRect(), RyRect(2, 2, 396, 296));
    RecordingLayout loose(nullptr);
    EXPECT_EQ(loose.contentsRect(), RyRect(0, 0, 0, 0));
}

TEST(RyAbstractLayoutTest, InsetRectForms)
{
    EXPECT_EQ(insetRect(RyRect(10, 20, 100, 50), 5, 3), RyRect(15, 23, 90, 44));
    // Insets larger than the rectangle give a negative size (4 - 10 = -6) and are not clamped, so
    // callers must test for an empty result.
    EXPECT_EQ(insetRect(RyRect(0, 0, 4, 4), 5, 5), RyRect(5, 5, -6, -6));
    // The four insets are left, top, right and bottom: 100 - 1 - 3 = 96 and 50 - 2 - 4 = 44.
    EXPECT_EQ(insetRect(RyRect(0, 0, 100, 50), 1, 2, 3, 4), RyRect(1, 2, 96, 44));
}

}  // namespace
