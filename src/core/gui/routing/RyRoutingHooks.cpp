#include "core/gui/routing/RyRoutingHooks.h"

#include "core/gui/routing/RyHoverTracking.h"
#include "core/gui/base/RyWidget.h"

namespace ry::gui::hooks {

// Hover tracking lives with the widgets and is always there; the tool tip
// and cursor hooks are set by their owners.
std::function<RyWidget*(RyWidget*, std::int32_t, std::int32_t)> updateHoverPath = &ry::gui::updateHoverPath;
std::function<void(RyWidget*)> clearHover = [](RyWidget* root) {
    if (root != nullptr) {
        root->clearHover();
    }
};
std::function<void()> hideToolTip;
std::function<void(RyWidget*, RyWidget*, std::int32_t, std::int32_t)> toolTipHoverUpdate;
std::function<void(RyWidget*)> resetArrowCursor;

}  // namespace ry::gui::hooks
