/*
 * Sets a list up with card rows and turns a release on a row's switch into a deferred
 * endpointToggleHandler call.
 */
#include "client/console/VpnEndpointListView.h"

#include "client/console/VpnCardRows.h"
#include "core/gui/events/MouseEvent.h"

VpnEndpointListView::VpnEndpointListView(RyWidget* parent) : RyListView(parent)
{
    setUpCardList(*this);
}

VpnEndpointListView::~VpnEndpointListView() = default;

RyRect VpnEndpointListView::rowRect(const RyModelIndex& index) const
{
    return cardRowRect(*this, index);
}

void VpnEndpointListView::mouseReleaseEvent(MouseEvent* event)
{
    RyAbstractItemModel* model = this->model();
    if (event == nullptr || event->isAccepted() || model == nullptr) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const VpnCardHit hit = cardHitAt(*this, *model, *event);
    const std::int64_t x = event->x(), y = event->y();
    // Mirrors the track the delegate paints, 4 + 15 = 19 px below the row top and 40 x 22 in size,
    // so change both together.
    const bool onSwitch =
        x >= hit.right - 54 && x < hit.right - 14 && y >= hit.top + 19 && y < hit.top + 41;
    if (hit.id.isEmpty() || !onSwitch) {
        RyListView::mouseReleaseEvent(event);
        return;
    }

    event->accept();
    resetDragState(true);
    if (!endpointToggleHandler)
        return;
    // Read now and captured by value, since a fill before the posted call runs may move or remove
    // the row.
    const bool wanted = cardToggledState(*model, hit.index);
    callAfterCardRelease(*this, [handler = endpointToggleHandler, id = hit.id, wanted] { handler(id, wanted); });
}
