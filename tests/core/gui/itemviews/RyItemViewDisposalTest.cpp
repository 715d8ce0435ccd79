// disposeItemWidget: hidden, unfocused and detached at once, deleted only on
// a later loop turn, and safe for a widget whose own hide handler deletes it.
#include "core/gui/itemviews/RyItemViewDisposal.h"

#include "core/object/RyPointer.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/loop/LoopFixture.h"
#include "../../../support/net/SocketTestLoop.h"

#include <gtest/gtest.h>

// Nothing is deleted inside the call, so the body runs in a test loop that can deliver the later
// deletion.
TEST(RyItemViewDisposalTest, HidesUnfocusesDetachesThenDeletesLater)
{
    ry::test::runInLoop([] {
        FakeGuiPlatform platform;
        RyWidget view;
        auto* cell = new RyWidget(&view);
        cell->setFocusPolicy(FocusPolicyEnum::Strong);
        cell->setFocus(true);
        ASSERT_TRUE(cell->hasFocus());
        // Turns null when the cell is destroyed, so the raw pointer need not be read after that.
        RyPointer<RyWidget> watch(cell);
        bool detached = false;
        disposeItemWidget(cell, [&] {
            detached = true;
            // Reading the cell is valid here because the detach callback runs while it is still
            // alive.
            EXPECT_FALSE(cell->getVisible()) << "hidden before the detach";
            EXPECT_FALSE(cell->hasFocus());
        });
        EXPECT_TRUE(detached);
        ASSERT_FALSE(watch.isNull()) << "still alive in the same turn";
        ry::test::loopUntil([&] { return watch.isNull(); }, "the deferred deletion");
        EXPECT_TRUE(view.childWidgets().empty());
    });
}

TEST(RyItemViewDisposalTest, WidgetDeletedByItsOwnHideHandlerIsOnlyDetached)
{
    ry::test::runInLoop([] {
        FakeGuiPlatform platform;
        auto* cell = new RyWidget;
        // Hiding emits VisibleChanged, which deletes the cell in the middle of the dispose call.
        // After that the raw pointer dangles, so the test counts callbacks and never reads the
        // cell.
        RyObject::connectWithContext(cell, &RyWidget::VisibleChanged, cell, [cell](bool) { delete cell; });
        int detaches = 0;
        disposeItemWidget(cell, [&] { ++detaches; });
        EXPECT_EQ(detaches, 1);
        // A null widget still gets its detach call, taking the count from 1 to 2.
        disposeItemWidget(nullptr, [&] { ++detaches; });
        EXPECT_EQ(detaches, 2);
    });
}
