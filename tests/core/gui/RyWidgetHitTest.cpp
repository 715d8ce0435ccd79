// Hit testing: the front-most child first, the excluded widget, hidden
// subtrees, and the chain of widgets under a point.
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks which widget lies under a point, using overlapping siblings and a nested chain. Points
// are given in the root's coordinates and shifted by each parent's offset on the way down. A later
// sibling lies in front of an earlier one, and a hidden widget takes its whole subtree out of the
// search.
TEST(RyWidgetHitTest, ChildAtFrontMostFirstAndExcluded)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setWindowGeometry({0, 0, 200, 200});
    auto* earlier = new RyWidget(&root);
    earlier->setGeometry(10, 10, 50, 50);
    auto* later = new RyWidget(&root);
    later->setGeometry(30, 30, 50, 50);
    EXPECT_EQ(root.childAt(40, 40), later);
    // 40,40 lies in both children, so excluding the front one uncovers the other.
    EXPECT_EQ(root.childAt(40, 40, later), earlier);
    EXPECT_EQ(root.childAt(15, 15), earlier);
    EXPECT_EQ(root.childAt(150, 150), nullptr);
    EXPECT_EQ(root.childAtOrSelf(150, 150), &root);
    later->hide();
    EXPECT_EQ(root.childAt(40, 40), earlier) << "a hidden child was hit";
    EXPECT_TRUE(later->getVisible() == false);
}

TEST(RyWidgetHitTest, CollectWidgetsAtGivesThePathRootFirst)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setWindowGeometry({0, 0, 200, 200});
    auto* middle = new RyWidget(&root);
    middle->setGeometry(20, 20, 100, 100);
    auto* inner = new RyWidget(middle);
    inner->setGeometry(10, 10, 30, 30);
    std::vector<RyWidget*> chain;
    // 35 - 20 = 15 in middle and 15 - 10 = 5 in inner, so all three are hit.
    EXPECT_EQ(root.collectWidgetsAt({35, 35}, chain), inner);
    EXPECT_EQ(chain, (std::vector<RyWidget*>{&root, middle, inner}));

    chain.clear();
    // 25 is 5 within middle, short of inner's start at 10.
    EXPECT_EQ(root.collectWidgetsAt({25, 25}, chain), middle);
    EXPECT_EQ(chain, (std::vector<RyWidget*>{&root, middle}));

    chain.clear();
    EXPECT_EQ(root.collectWidgetsAt({250, 25}, chain), nullptr);
    EXPECT_TRUE(chain.empty());

    middle->hide();
    chain.clear();
    EXPECT_EQ(root.collectWidgetsAt({35, 35}, chain), &root);
    EXPECT_EQ(chain, (std::vector<RyWidget*>{&root}));
    EXPECT_EQ(inner->mapFromParent({15, 15}), (RyWidget::Point{5, 5}));
}

}  // namespace
