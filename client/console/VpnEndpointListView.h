// VpnEndpointListView: the devices of the inspected VPN. Rows are 60 px
// cards (margin 5, no spacing, uniform rows, the scroll bar as needed)
// painted by a VpnEndpointItemDelegate; a release on a row's switch asks to
// turn that device's VPN membership over.
//
// Click geometry (view coordinates): row top = row x row height + margin -
// scroll value; the painted row ends at width - margin - b, b being the
// scroll bar's width while it is shown (14), else 0. The switch's hit area
// is [right - 54, right - 14) x [top + 19, top + 41). A release there on a
// row with an id is accepted and calls endpointToggleHandler(id,
// !vpnEnabled), offline devices included; the list view's own release
// handling does not run (its press and drag tracking is reset), and without
// a handler the release is swallowed. Every other release goes to the list
// view. The row keeps its state until the next fill.
//
// The handler runs after the release was handled: with an application on
// the thread a copy of it with copies of its arguments is posted to the
// loop (lane 2) and does nothing once the view is gone; without one it runs
// at once, and the view is not touched after it.
//
// rowRect is the list's plain row rectangle (x = margin, width = width -
// 2 x margin), without the scroll bar: while the bar shows it is 14 px
// wider than the painted row the click handling uses.
//
// Threads: the GUI thread. The view owns the handler and the delegate it is
// given without a parent.
#pragma once

#include "core/gui/itemviews/RyListView.h"
#include "core/types/RyString.h"

#include <functional>

class VpnEndpointListView : public RyListView {
public:
    RY_OBJECT_CLASS(VpnEndpointListView, RyListView)

    explicit VpnEndpointListView(RyWidget* parent = nullptr);
    ~VpnEndpointListView() override;

    // See the header comment; (0, 0, 0, 0) for an index without model or
    // with a negative row or column.
    RyRect rowRect(const RyModelIndex& index) const;

    // Switch a device's VPN membership: its id and the wanted state.
    std::function<void(const RyString&, bool)> endpointToggleHandler;

protected:
    void mouseReleaseEvent(MouseEvent* event) override;
};
