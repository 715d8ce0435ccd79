// VpnHotspotItemDelegate: paints one VPN of the catalogue list as a dark
// card, the name and detail line on the left and a badge at the right end
// reading "ON" or "OFF", or a braille spinner while the VPN connects.
//
// Geometry, relative to the row {x, y, w, h}: card {x, y + 4, w, 52},
// radius 12, border 1; badge {x + w - 39, y + 5, 38, 50} with its right
// corners rounded 11; name {x + 12, y + 12, width, 22} and detail
// {x + 12, y + 34, width, 14} with width = w - 59, both left out when the
// width is not above 0. A selected card is filled rgb(33, 57, 68) inside
// the console's accent colour (accentColor), others rgb(16, 31, 40) inside
// rgb(40, 63, 73); the badge is green "ON", red "OFF" or amber with the
// spinner, its text white. Fonts are "Segoe UI" (name 14 pt 600, detail and
// badge text 9 pt, spinner 16 pt bold); text is one line, clipped.
//
// The spinner frame is the view's tick count taken on each tick; it is an
// unsigned 32-bit count, so it wraps to 0 after 4294967295 and the frame
// (count mod 10) always names one of the ten glyphs.
//
// Threads: the GUI thread. A child of its view.
#pragma once

#include "core/gui/itemviews/RyStyledItemDelegate.h"
#include "core/gui/painting/RyFont.h"

#include <cstdint>

class VpnHotspotItemDelegate : public RyStyledItemDelegate {
public:
    RY_OBJECT_CLASS(VpnHotspotItemDelegate, RyStyledItemDelegate)

    explicit VpnHotspotItemDelegate(RyObject* parent = nullptr);
    ~VpnHotspotItemDelegate() override;

    // Nothing for a null painter or an invalid index. Role values that are
    // not bools read false.
    void paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index) override;
    // 0 x 60 for every index.
    RySize sizeHint(const RyItemPaintOption& option, const RyModelIndex& index) override;

    // Stores the frame; no signal, no repaint (the view repaints after it).
    void setSpinnerFrame(std::uint32_t frame) noexcept { animationPhase = frame; }

    // The glyph of `phase` mod 10, UTF-8.
    static const char* spinnerFrameText(std::uint32_t phase) noexcept;

    // The spinner frame shown on connecting rows.
    std::uint32_t animationPhase = 0;

private:
    RyFont nameFont_;
    RyFont detailFont_;
    RyFont badgeFont_;
    RyFont spinnerFont_;
};
