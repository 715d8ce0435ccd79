/*
 * Paints a device row as a card from four model roles: the display title, 100 for the detail, 102
 * for enabled and 103 for online. paint works from the right inward: the card comes from the row
 * rectangle, the switch track from the card's right edge, and the texts get the width that is
 * left. Its offsets have to agree with the height in sizeHint and with the switch hit area in
 * VpnEndpointListView.
 */
#include "client/console/VpnEndpointItemDelegate.h"

#include "client/console/VpnToggleSwitch.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/painting/RyPainter.h"
#include "core/platform/text/TypeName.h"
#include "core/types/RyAny.h"

namespace {

constexpr int kEndpointLeftLine = 36;

constexpr RyPaintColor kEndpointCardFill(16, 31, 40);
constexpr RyPaintColor kEndpointCardBorder(40, 63, 73);
constexpr RyPaintColor kEndpointTitle(241, 245, 246);
constexpr RyPaintColor kEndpointOfflineTitle(130, 145, 150);
constexpr RyPaintColor kEndpointDetail(120, 140, 148);

bool endpointFlag(const RyModelIndex& index, int role)
{
    const RyAny value = index.model()->data(index, role);
    return value.typeName() == ry::plat::typeNameOf<bool>() && value.get<bool>();
}

}  // namespace

VpnEndpointItemDelegate::VpnEndpointItemDelegate(RyObject* parent)
    : RyStyledItemDelegate(parent), titleFont_("Segoe UI", 14, 600), detailFont_("Segoe UI", 9, 400)
{
}

VpnEndpointItemDelegate::~VpnEndpointItemDelegate() = default;

void VpnEndpointItemDelegate::paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index)
{
    if (painter == nullptr || !index.isValid())
        return;
    const RyAbstractItemModel* model = index.model();
    const RyString title = model->data(index, RyItemRole::Display).toString();
    const RyString detail = model->data(index, 100).toString();
    const bool enabled = endpointFlag(index, 102);
    const bool online = endpointFlag(index, 103);

    const RyRect& r = option.rect;
    // 4 px above and 4 px below the card fill the 60 px row, so neighbouring cards are 8 px apart.
    const RyRect card(r.x, r.y + 4, r.width, 52);
    painter->fillRoundedRect(card, 12, kEndpointCardFill, kEndpointCardBorder, 1);
    // 15 px above and below centre the 22 px track in the 52 px card; 54 - 40 leaves 14 px to its
    // right.
    const RyRect track(card.x + card.width - 54, card.y + 15, 40, 22);
    drawToggleSwitch(painter, track, enabled, online);

    const int left = card.x + 12;
    // In a 300 px row at x 0 the track starts at 246 and left is 12, so the width is 246 - 22 =
    // 224.
    const int width = track.x - (left + 10);
    if (width <= 0)
        return;
    painter->drawText(RyRect(left, card.y + 8, width, 22), title, kEndpointLeftLine,
                      online ? kEndpointTitle : kEndpointOfflineTitle, titleFont_);
    painter->drawText(RyRect(left, card.y + 30, width, 14), detail, kEndpointLeftLine, kEndpointDetail, detailFont_);
}

RySize VpnEndpointItemDelegate::sizeHint(const RyItemPaintOption& /*option*/, const RyModelIndex& /*index*/)
{
    return RySize{0, 60};
}
