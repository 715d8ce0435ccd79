#include "client/console/VpnEndpointListView.h"

#include "core/gui/events/MouseEvent.h"
#include "core/object/RyPointer.h"
#include "core/platform/text/TypeName.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace {

int clampEndpointCoordinate(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

VpnEndpointListView::VpnEndpointListView(RyWidget* parent) : RyListView(parent)
{
    setRowHeight(60);
    setSpacing(0);
    setViewportMargin(5);
    setUniformRowHeights(true);
    setVerticalScrollBarPolicy(RyScrollBarPolicy::ScrollBarAsNeeded);
}

VpnEndpointListView::~VpnEndpointListView() = default;

RyRect VpnEndpointListView::rowRect(const RyModelIndex& index) const
{
    if (index.model() == nullptr || index.row() < 0 || index.column() < 0)
        return RyRect();
    const std::int64_t m = viewportMargin();
    const std::int64_t top = std::int64_t(index.row()) * rowHeight() + m - scrollValue();
    return RyRect(static_cast<int>(m), clampEndpointCoordinate(top), clampEndpointCoordinate(width() - 2 * m),
                  rowHeight());
}

void VpnEndpointListView::mouseReleaseEvent(MouseEvent* event)
{
    RyAbstractItemModel* model = this->model();
    if (event == nullptr || event->isAccepted() || model == nullptr) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const int row = rowAt(event->x(), event->y());
    const RyModelIndex index = row >= 0 ? model->index(row, 0, RyModelIndex()) : RyModelIndex();
    const RyString id = index.isValid() ? model->data(index, 101).toString() : RyString();
    const std::int64_t top = std::int64_t(row) * rowHeight() + viewportMargin() - scrollValue();
    const RyScrollBar* bar = verticalScrollBar();
    const std::int64_t barWidth = bar != nullptr && bar->getVisible() ? scrollBarWidth() : 0;
    const std::int64_t right = std::int64_t(width()) - viewportMargin() - barWidth;
    const std::int64_t x = event->x(), y = event->y();
    const bool onSwitch = x >= right - 54 && x < right - 14 && y >= top + 19 && y < top + 41;
    if (id.isEmpty() || !onSwitch) {
        RyListView::mouseReleaseEvent(event);
        return;
    }

    event->accept();
    resetDragState(true);
    if (!endpointToggleHandler)
        return;
    const RyAny enabled = model->data(index, 102);
    const bool wanted = !(enabled.typeName() == ry::plat::typeNameOf<bool>() && enabled.get<bool>());
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr) {
        endpointToggleHandler(id, wanted);
        return;
    }
    // The handler may rebuild the list; once the view is gone the click has
    // nothing left to act on.
    app->postEvent([view = RyPointer<VpnEndpointListView>(this), handler = endpointToggleHandler, id, wanted] {
        if (!view.isNull())
            handler(id, wanted);
    });
}
