// Raising a widget: it becomes its parent's last child, so it is painted
// over its siblings and hit first, and it is repainted; nothing happens
// without a parent or when it already is last.
#include "core/gui/base/RyWidget.h"

#include "../../support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

namespace {

struct RaiseTree {
    FakeGuiPlatform platform;
    RyWidget root;
    RyWidget* a = new RyWidget(&root);
    RyWidget* b = new RyWidget(&root);
    RyWidget* c = new RyWidget(&root);
    RaiseTree()
    {
        static int window = 0;
        root.setNativeWindow({&window, nullptr});
        root.setWindowGeometry({0, 0, 300, 300});
        for (RyWidget* w : {a, b, c}) {
            w->setGeometry(10, 10, 100, 100);
        }
        platform.clearRecords();
    }
};

}  // namespace

TEST(RyWidgetRaiseTest, RaisedWidgetIsLastPaintedOverAndHitFirst)
{
    RaiseTree t;
    EXPECT_EQ(t.root.childAt(50, 50), t.c);
    t.a->raise();
    const std::vector<RyWidget*> order = {t.b, t.c, t.a};
    EXPECT_EQ(t.root.childWidgets(), order);
    EXPECT_EQ(t.root.childAt(50, 50), t.a);
    EXPECT_EQ(t.a->parentWidget(), &t.root);
    ASSERT_FALSE(t.platform.dirtyRects().empty());
    EXPECT_EQ(t.platform.dirtyRects().back(), t.a->windowGeometry());
}

TEST(RyWidgetRaiseTest, LastChildOrNoParentChangesNothing)
{
    RaiseTree t;
    int childEvents = 0;
    RyObject::connectLambda(&t.root, &RyObject::childRemoved, [&childEvents](RyObject*) { ++childEvents; });
    t.c->raise();
    t.root.raise();
    const std::vector<RyWidget*> order = {t.a, t.b, t.c};
    EXPECT_EQ(t.root.childWidgets(), order);
    EXPECT_EQ(childEvents, 0);
    EXPECT_TRUE(t.platform.dirtyRects().empty());
}
