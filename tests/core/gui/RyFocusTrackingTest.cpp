// The focus table's reads: stale entries dropped, address reuse, the key
// target order and the tolerant focus-clearing walk.
#include "core/gui/routing/RyFocusTracking.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <vector>

namespace {

// Neither int is read or written. Only their addresses matter: two distinct non-null values that
// serve as native window handles, and so as two different keys in the focus table.
int trackingWindowA = 0;
int trackingWindowB = 0;

// Covers three ways an entry goes stale while the root and its window stay alive: the widget is
// destroyed, its address is taken over by another widget, or its policy stops accepting focus. In
// none of them is setFocus(false) called, so the table itself has to stop answering with the old
// widget.
TEST(FocusTracking, StaleEntriesAreDropped)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setNativeWindow({&trackingWindowA, nullptr});

    // Destroyed: the next lookup drops it.
    auto* doomed = new RyWidget(&root);
    doomed->setFocus(true);
    delete doomed;
    EXPECT_EQ(ry::gui::focusWidgetOf(&root), nullptr);

    // A new widget built at the same address is not taken for it.
    alignas(RyWidget) static unsigned char arena[sizeof(RyWidget)];
    // Placement new into static storage makes the address reuse certain, where two heap
    // allocations might land apart. Such widgets must be ended by an explicit destructor call,
    // because delete would be invalid on this storage.
    auto* first = new (arena) RyWidget(&root);
    first->setFocus(true);
    ASSERT_EQ(ry::gui::focusWidgetOf(&root), first);
    // The key is taken while the first widget is alive, since it is needed after that widget has
    // been destroyed.
    const RyWindowKey key = ry::gui::windowKeyOf(first);
    first->~RyWidget();
    auto* second = new (arena) RyWidget(&root);
    // Without equal addresses the checks below would pass without testing anything, so a mismatch
    // stops the test.
    ASSERT_EQ(static_cast<void*>(second), static_cast<void*>(first));
    EXPECT_EQ(ry::gui::focusEntryAt(key), nullptr);
    EXPECT_EQ(ry::gui::focusWidgetOf(key), nullptr) << "a newcomer at a dead widget's address took its focus";
    EXPECT_FALSE(second->hasFocus());
    second->~RyWidget();

    // A policy change to NoFocus drops it.
    auto* policy = new RyWidget(&root);
    policy->setFocus(true);
    policy->setFocusPolicy(FocusPolicyEnum::NoFocus);
    EXPECT_FALSE(policy->hasFocus());
    EXPECT_EQ(ry::gui::focusWidgetOf(&root), nullptr);
}

// Each row builds a new tree: root holds first and second, and first holds nested. "arrange" picks
// the switch case that sets up the focus, and "expected" is an index into the pointer array. Row
// 3, for example, expects index 4, which is nested.
TEST(FocusTracking, KeyTargetOrder)
{
    FakeGuiPlatform platform;
    struct Case {
        const char* name;
        int arrange;
        int expected;  // 0 null, 1 root, 2 first, 3 second, 4 nested
    };
    const Case cases[] = {
        {"nothing focused", 0, 0},
        {"the root itself", 1, 1},
        {"a focused visible descendant", 2, 4},
        {"a hidden focused widget yields to a visible focused one", 3, 4},
        {"a remembered widget moved out of the root's subtree is ignored", 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyWidget root;
        root.setNativeWindow({&trackingWindowA, nullptr});
        auto* first = new RyWidget(&root);
        auto* second = new RyWidget(&root);
        auto* nested = new RyWidget(first);
        RyWidget elsewhere;
        switch (c.arrange) {
        case 1: root.setFocus(true); break;
        case 2: nested->setFocus(true); break;
        case 3:
            // Focus flags alone, as a stale flag would be: the later child
            // is hidden, so the search must pass it for the nested one.
            second->hide();
            second->setFocusState(true);
            nested->setFocusState(true);
            break;
        case 4:
            first->setFocus(true);
            // Moved out without the table noticing: same window handle, other tree.
            first->setParent(&elsewhere);
            first->setNativeWindowHandle({&trackingWindowA, nullptr});
            // Written by hand after the move, so that whatever setParent did to the table, the
            // root's key now names a widget outside its subtree. The expected answer is null, not
            // first.
            ry::gui::recordFocusEntry(ry::gui::windowKeyOf(&root), first);
            break;
        default: break;
        }
        // The order must match the codes listed in Case. The array is rebuilt for each row because
        // the widgets are new each time.
        RyWidget* expected[] = {nullptr, &root, first, second, nested};
        EXPECT_EQ(ry::gui::keyFocusTarget(&root), expected[c.expected]);
    }
    EXPECT_EQ(ry::gui::keyFocusTarget(nullptr), nullptr);
}

// A child that leaves its parent when it loses focus.
class FocusLeaver : public RyWidget {
public:
    using RyWidget::RyWidget;
    int visits = 0;

protected:
    void onFocusChanged(const bool& focus) override
    {
        ++visits;
        // Only a loss detaches the widget. A gain leaves it in place, so it is still a child of
        // root when the clearing walk starts.
        if (!focus) {
            setParent(nullptr);
        }
    }
};

// Counts losses only, so focus given during setup does not show, and a count of 1 means the
// clearing walk reached the widget exactly once.
class FocusCounter : public RyWidget {
public:
    using RyWidget::RyWidget;
    int visits = 0;

protected:
    void onFocusChanged(const bool& focus) override
    {
        if (!focus) {
            ++visits;
        }
    }
};

// The leaver is created second of four children, with one counter before it and two after. A plain
// index walk would fail here: when child 1 leaves, the next counter slides into slot 1 and the
// walk goes on at slot 2, skipping it.
TEST(FocusTracking, ClearFocusTreeToleratesAChildLeaving)
{
    FakeGuiPlatform platform;
    RyWidget root;
    std::vector<FocusCounter*> counters;
    counters.push_back(new FocusCounter(&root));
    auto* leaver = new FocusLeaver(&root);
    counters.push_back(new FocusCounter(&root));
    counters.push_back(new FocusCounter(&root));
    for (FocusCounter* counter : counters) {
        counter->setFocusState(true);
    }
    leaver->setFocusState(true);
    root.clearFocusTree();
    for (FocusCounter* counter : counters) {
        EXPECT_EQ(counter->visits, 1) << "a sibling after the leaver was skipped or visited twice";
        EXPECT_FALSE(counter->hasFocus());
    }
    EXPECT_EQ(root.children().size(), 3u);
    // The leaver has no parent after the walk, so the test has to delete it. The three counters
    // are still children of root.
    delete leaver;
}

TEST(FocusTracking, ReparentingIntoAnotherWindowMovesTheEntrySilently)
{
    FakeGuiPlatform platform;
    RyWidget rootA;
    rootA.setNativeWindow({&trackingWindowA, nullptr});
    RyWidget rootB;
    rootB.setNativeWindow({&trackingWindowB, nullptr});
    auto* widget = new RyWidget(&rootA);
    widget->setFocus(true);
    int signals = 0;
    // Connected after setFocus, so the initial gain is not counted and any signal seen comes from
    // the reparenting.
    RyObject::connectLambda(widget, &RyWidget::FocusChanged, [&signals](bool) { ++signals; });
    widget->setParent(&rootB);
    EXPECT_EQ(signals, 0);
    EXPECT_TRUE(widget->hasFocus());
    EXPECT_EQ(ry::gui::focusWidgetOf(&rootB), widget);
    EXPECT_EQ(ry::gui::focusWidgetOf(&rootA), nullptr);
}

}  // namespace
