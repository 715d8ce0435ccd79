/*
 * Moves the hover state to the widgets under the pointer. It collects the path at that point,
 * compares it with the chain stored on the window root, and switches hover only where the two
 * differ. Handlers may destroy widgets, so each is kept with its serial and checked before use.
 */
#include "core/gui/routing/RyHoverTracking.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/base/RyWidget.h"

#include <vector>

namespace ry::gui {

RyWidget* updateHoverPath(RyWidget* widget, std::int32_t x, std::int32_t y)
{
    if (widget == nullptr) {
        return nullptr;
    }
    RyWidget* root = widget->windowRoot();
    if (root != widget) {
        const RyWidget::Point from = widget->windowScreenOrigin();
        const RyWidget::Point to = root->windowScreenOrigin();
        // Changes widget coordinates into root coordinates by way of the screen: x 5 in a widget
        // at window x 10, with equal origins and the root at 0, gives 15. The 64-bit sum cannot
        // overflow before it is clamped.
        x = satClamp(std::int64_t{x} + widget->windowX() + from.x - root->windowX() - to.x);
        y = satClamp(std::int64_t{y} + widget->windowY() + from.y - root->windowY() - to.y);
    }
    std::vector<RyWidget*> path;
    RyWidget* deepest = root->collectWidgetsAt({x, y}, path);
    const std::uint64_t deepestSerial = deepest != nullptr ? deepest->serial() : 0;

    std::vector<RyWidget::HoverEntry> fresh;
    fresh.reserve(path.size());
    for (RyWidget* w : path) {
        fresh.push_back({w, w->serial()});
    }
    const std::vector<RyWidget::HoverEntry> old = root->hoverChain_;
    // The new chain is stored first, so a handler below that reads the
    // hovered widget sees the pointer's position, not the last one.
    root->hoverChain_ = fresh;

    // The shared start of both chains is left alone: from A, B, C to A, D, C and then B lose hover
    // and D gains it.
    std::size_t common = 0;
    while (common < old.size() && common < fresh.size() && old[common].alive() &&
           old[common].widget == fresh[common].widget && old[common].serial == fresh[common].serial) {
        ++common;
    }
    const RyAliveGuard rootAlive(root);
    for (std::size_t i = old.size(); i-- > common;) {
        if (old[i].alive() && old[i].widget->getHover()) {
            old[i].widget->setHover(false);
            if (rootAlive.gone()) {
                return nullptr;
            }
        }
    }
    for (std::size_t i = common; i < fresh.size(); ++i) {
        if (fresh[i].alive() && !fresh[i].widget->getHover()) {
            fresh[i].widget->setHover(true);
            if (rootAlive.gone()) {
                return nullptr;
            }
        }
    }
    return deepest != nullptr && RyObject::isAlive(deepest, deepestSerial) ? deepest : nullptr;
}

}  // namespace ry::gui
