#include "core/gui/routing/RyRoutingHooks.h"

namespace ry::gui::hooks {

std::function<RyWidget*(RyWidget*, std::int32_t, std::int32_t)> updateHoverPath;
std::function<void(RyWidget*)> clearHover;
std::function<void()> hideToolTip;
std::function<void(RyWidget*, RyWidget*, std::int32_t, std::int32_t)> toolTipHoverUpdate;
std::function<void(RyWidget*)> resetArrowCursor;

}  // namespace ry::gui::hooks
