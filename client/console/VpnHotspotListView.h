// VpnHotspotListView: the VPN catalogue list. Rows are 60 px cards (margin
// 5, no spacing, uniform rows, the scroll bar as needed) painted by a
// VpnHotspotItemDelegate; a release on a row's badge asks to switch that VPN
// on or off, a release elsewhere on a row with an id selects it.
//
// Click geometry (view coordinates): row top = row x row height + margin -
// scroll value; the painted row ends at width - margin - b, b being the
// scroll bar's width while it is shown (14), else 0. The badge's hit area
// is [right - 38, right) x [top + 4, top + 56). A badge release calls
// hotspotToggleHandler(id, !active); any other release on a row with an id
// calls hotspotActivatedHandler(id). Either way the release is accepted and
// the list view's own release handling does not run (its press and drag
// tracking is reset); a handler that is not set swallows the release. A
// release outside the rows, on a row without id, with no model or already
// accepted goes to the list view.
//
// Handlers run after the release was handled: when the thread has an
// application the view posts a copy of the handler with copies of its
// arguments to the loop (lane 2), so a handler may refill the model or
// delete the view; the posted call does nothing once the view is gone.
// Without an application the handler runs at once, and the view is not
// touched after it.
//
// Spinner: animationTimer (100 ms, not started here; the catalogue flow
// starts and stops it) runs advanceSpinner on every timeout. The tick count
// animationPhase is an unsigned 32-bit count: it wraps to 0 after
// 4294967295 instead of overflowing, so the frame it selects stays one of
// the ten glyphs.
//
// rowRect is the list's plain row rectangle (x = margin, width = width -
// 2 x margin), without the scroll bar: while the bar shows it is 14 px
// wider than the painted row the click handling uses.
//
// Threads: the GUI thread. The view owns the timer, the handlers and the
// delegate it is given without a parent.
#pragma once

#include "core/gui/itemviews/RyListView.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class RyTimer;

class VpnHotspotListView : public RyListView {
public:
    RY_OBJECT_CLASS(VpnHotspotListView, RyListView)

    explicit VpnHotspotListView(RyWidget* parent = nullptr);
    ~VpnHotspotListView() override;

    // The animation tick: counts, hands the count to a VpnHotspotItemDelegate
    // (any other delegate is left alone) and repaints.
    void advanceSpinner();

    // See the header comment; (0, 0, 0, 0) for an index without model or
    // with a negative row or column.
    RyRect rowRect(const RyModelIndex& index) const;

    // Select a VPN: its id.
    std::function<void(const RyString&)> hotspotActivatedHandler;
    // Switch a VPN: its id and the wanted state (true: on).
    std::function<void(const RyString&, bool)> hotspotToggleHandler;
    // A child of the view, 100 ms.
    RyTimer* animationTimer = nullptr;
    std::uint32_t animationPhase = 0;

protected:
    void mouseReleaseEvent(MouseEvent* event) override;
};
