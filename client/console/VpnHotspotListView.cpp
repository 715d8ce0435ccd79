#include "client/console/VpnHotspotListView.h"

#include "client/console/VpnHotspotItemDelegate.h"
#include "core/gui/events/MouseEvent.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/platform/text/TypeName.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace {

constexpr int kHotspotSpinnerMs = 100;
constexpr int kHotspotBadgeHitWidth = 38;

int clampHotspotCoordinate(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

VpnHotspotListView::VpnHotspotListView(RyWidget* parent) : RyListView(parent)
{
    setRowHeight(60);
    setSpacing(0);
    setViewportMargin(5);
    setUniformRowHeights(true);
    setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAsNeeded);
    animationTimer = new RyTimer(kHotspotSpinnerMs, this);
    RyObject::connectWithContext(animationTimer, &RyTimer::timeout, this, [this] { advanceSpinner(); });
}

VpnHotspotListView::~VpnHotspotListView() = default;

void VpnHotspotListView::advanceSpinner()
{
    ++animationPhase;
    if (auto* delegate = dynamic_cast<VpnHotspotItemDelegate*>(itemDelegate()))
        delegate->setSpinnerFrame(animationPhase);
    update();
}

RyRect VpnHotspotListView::rowRect(const RyModelIndex& index) const
{
    if (index.model() == nullptr || index.row() < 0 || index.column() < 0)
        return RyRect();
    const std::int64_t m = viewportMargin();
    const std::int64_t top = std::int64_t(index.row()) * rowHeight() + m - scrollValue();
    return RyRect(static_cast<int>(m), clampHotspotCoordinate(top), clampHotspotCoordinate(width() - 2 * m),
                  rowHeight());
}

void VpnHotspotListView::mouseReleaseEvent(MouseEvent* event)
{
    RyAbstractItemModel* model = this->model();
    if (event == nullptr || event->isAccepted() || model == nullptr) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const int row = rowAt(event->x(), event->y());
    const RyModelIndex index = row >= 0 ? model->index(row, 0, RyModelIndex()) : RyModelIndex();
    const RyString id = index.isValid() ? model->data(index, 101).toString() : RyString();
    if (id.isEmpty()) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const std::int64_t top = std::int64_t(row) * rowHeight() + viewportMargin() - scrollValue();
    const RyScrollBar* bar = verticalScrollBar();
    const std::int64_t barWidth = bar != nullptr && bar->getVisible() ? scrollBarWidth() : 0;
    const std::int64_t right = std::int64_t(width()) - viewportMargin() - barWidth;
    const std::int64_t x = event->x(), y = event->y();
    const bool onBadge = x >= right - kHotspotBadgeHitWidth && x < right && y >= top + 4 && y < top + 56;

    event->accept();
    resetDragState(true);
    std::function<void()> call;
    if (onBadge) {
        const RyAny on = model->data(index, 102);
        const bool wanted = !(on.typeName() == ry::plat::typeNameOf<bool>() && on.get<bool>());
        if (hotspotToggleHandler)
            call = [handler = hotspotToggleHandler, id, wanted] { handler(id, wanted); };
    } else if (hotspotActivatedHandler) {
        call = [handler = hotspotActivatedHandler, id] { handler(id); };
    }
    if (!call)
        return;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        call();
        return;
    }
    // The handler may rebuild the list; once the view is gone the click has
    // nothing left to act on.
    app->postEvent([view = RyPointer<VpnHotspotListView>(this), call = std::move(call)] {
        if (!view.isNull())
            call();
    });
}
