/*
 * Drives the spinner of the VPN list and turns a mouse release on a card into a select or switch
 * request. The release is matched to a card first, then to the badge area within it, and the
 * chosen handler is packed with its arguments into one call that is handed on last. Releases that
 * hit no usable card go to the base list view.
 */
#include "client/console/VpnHotspotListView.h"

#include "client/console/VpnCardRows.h"
#include "client/console/VpnHotspotItemDelegate.h"
#include "core/gui/events/MouseEvent.h"
#include "core/runtime/RyTimer.h"

#include <utility>

namespace {

constexpr int kHotspotSpinnerMs = 100;
constexpr int kHotspotBadgeHitWidth = 38;

}  // namespace

VpnHotspotListView::VpnHotspotListView(RyWidget* parent) : RyListView(parent)
{
    setUpCardList(*this);
    animationTimer = new RyTimer(kHotspotSpinnerMs, this);
    RyObject::connectWithContext(animationTimer, &RyTimer::timeout, this, [this] { advanceSpinner(); });
}

VpnHotspotListView::~VpnHotspotListView() = default;

void VpnHotspotListView::advanceSpinner()
{
    ++animationPhase;
    // The frame is handed over before update(), so the repaint draws the new glyph. The cast gives
    // null for a missing or different delegate.
    if (auto* delegate = dynamic_cast<VpnHotspotItemDelegate*>(itemDelegate()))
        delegate->setSpinnerFrame(animationPhase);
    update();
}

RyRect VpnHotspotListView::rowRect(const RyModelIndex& index) const
{
    return cardRowRect(*this, index);
}

void VpnHotspotListView::mouseReleaseEvent(MouseEvent* event)
{
    RyAbstractItemModel* model = this->model();
    if (event == nullptr || event->isAccepted() || model == nullptr) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const VpnCardHit hit = cardHitAt(*this, *model, *event);
    if (hit.id.isEmpty()) {
        RyListView::mouseReleaseEvent(event);
        return;
    }
    const std::int64_t x = event->x(), y = event->y();
    // With right 300 and top 60 the badge takes x 262 to 299 and y 64 to 115.
    const bool onBadge =
        x >= hit.right - kHotspotBadgeHitWidth && x < hit.right && y >= hit.top + 4 && y < hit.top + 56;

    event->accept();
    resetDragState(true);
    std::function<void()> call;
    if (onBadge) {
        const bool wanted = cardToggledState(*model, hit.index);
        if (hotspotToggleHandler)
            call = [handler = hotspotToggleHandler, id = hit.id, wanted] { handler(id, wanted); };
    } else if (hotspotActivatedHandler) {
        call = [handler = hotspotActivatedHandler, id = hit.id] { handler(id); };
    }
    callAfterCardRelease(*this, std::move(call));
}
