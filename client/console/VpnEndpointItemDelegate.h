// VpnEndpointItemDelegate: paints one device of the endpoint list as a dark
// card with the device's title and detail line and its VPN switch
// (drawToggleSwitch, enabled while the device is online).
//
// Geometry, relative to the row {x, y, w, h}: card {x, y + 4, w, 52},
// radius 12, fill rgb(16, 31, 40), border rgb(40, 63, 73); switch track
// {x + w - 54, y + 19, 40, 22}; title {x + 12, y + 12, width, 22} and detail
// {x + 12, y + 34, width, 14} with width = w - 76, both left out when the
// width is not above 0. Title "Segoe UI" 14 pt 600, rgb(241, 245, 246), or
// rgb(130, 145, 150) for an offline device; detail 9 pt, rgb(120, 140, 148).
//
// Threads: the GUI thread. A child of its view; no state of its own.
#pragma once

#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/painting/RyFont.h"

class VpnEndpointItemDelegate : public RyStyledItemDelegate {
public:
    RY_OBJECT_CLASS(VpnEndpointItemDelegate, RyStyledItemDelegate)

    explicit VpnEndpointItemDelegate(RyObject* parent = nullptr);
    ~VpnEndpointItemDelegate() override;

    // Nothing for a null painter or an invalid index. Role values that are
    // not bools read false.
    void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index) override;
    // 0 x 60 for every index.
    RySize sizeHint(const RyItemPaintOption& option, const RyModelIndex& index) override;

private:
    // Font handles cached between rows.
    RyFont titleFont_;
    RyFont detailFont_;
};
