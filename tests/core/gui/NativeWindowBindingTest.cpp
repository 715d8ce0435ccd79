// Handing a native window reference down a widget tree.
#include "core/gui/base/RyWidget.h"

#include <gtest/gtest.h>

namespace {

// Only the addresses of these two ints matter: they serve as distinct, non-null window handles.
int windowA = 0;
int windowB = 0;

TEST(NativeWindowBinding, ReparentedFocusedWidgetMovesItsEntrySilently)
{
    RyWidget rootA;
    rootA.setNativeWindow({&windowA, nullptr});
    RyWidget rootB;
    rootB.setNativeWindow({&windowB, nullptr});
    auto* focused = new RyWidget(&rootA);
    focused->setNativeWindow(rootA.nativeWindow());
    focused->setFocus(true);
    ASSERT_EQ(rootA.focusedDescendant(), focused);

    // The focus entry is kept per window, so after the new parent and the new window are set,
    // rootB must find the widget and rootA must find nothing.
    focused->setParent(&rootB);
    focused->setNativeWindow(rootB.nativeWindow());
    EXPECT_TRUE(focused->hasFocus()) << "the move went through a focus change";
    EXPECT_EQ(rootB.focusedDescendant(), focused);
    EXPECT_EQ(rootA.focusedDescendant(), nullptr);
    EXPECT_TRUE(sameNativeWindow(focused, &rootB));
    EXPECT_FALSE(sameNativeWindow(focused, &rootA));
    EXPECT_FALSE(sameNativeWindow(focused, nullptr));
}

// A child that leaves its parent when it is given a window.
class Leaver : public RyWidget {
public:
    using RyWidget::RyWidget;
    void setNativeWindow(const RyNativeWindowRef& ref) override
    {
        // The base call comes first because it needs a live object, and the delete comes last
        // because no member may be touched after it. Leavers must therefore be created with new.
        RyWidget::setNativeWindow(ref);
        setParent(nullptr);
        delete this;
    }
};

TEST(NativeWindowBinding, AChildLeavingDuringTheWalkSkipsNoSibling)
{
    RyWidget root;
    // Leavers and plain widgets alternate on purpose. If the walk went by plain index, removing
    // child 0 would shift the sibling into slot 0 and the step to slot 1 would miss it.
    new Leaver(&root);
    auto* sibling = new RyWidget(&root);
    new Leaver(&root);
    auto* last = new RyWidget(&root);
    root.setNativeWindow({&windowA, nullptr});
    EXPECT_EQ(sibling->nativeWindow().handle, &windowA) << "the sibling after a leaver was skipped";
    EXPECT_EQ(last->nativeWindow().handle, &windowA);
    EXPECT_EQ(root.children().size(), 2u);
}

}  // namespace
