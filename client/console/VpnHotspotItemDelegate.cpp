/*
 * Paints a list row as a card with a coloured status badge on the right and two lines of text on
 * the left. paint reads the title, the detail (100) and the flags 102 to 104 from the model, draws
 * the card and the badge, then fits the texts into the remaining width. The spinner glyph follows
 * animationPhase, which is only read here, so it moves only when that value changes and the row is
 * painted again.
 */
#include "client/console/VpnHotspotItemDelegate.h"

#include "client/console/ConsoleTheme.h"
#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/painting/RyPainter.h"
#include "core/platform/text/TypeName.h"
#include "core/types/RyAny.h"

namespace {

// Flag bits of drawText: one line, vertically centred; 37 also centres
// horizontally.
constexpr int kHotspotCentredLine = 37;
constexpr int kHotspotLeftLine = 36;

constexpr RyPaintColor kHotspotCardFill(16, 31, 40);
constexpr RyPaintColor kHotspotCardBorder(40, 63, 73);
constexpr RyPaintColor kHotspotSelectedFill(33, 57, 68);
constexpr RyPaintColor kHotspotConnecting(140, 110, 40);
constexpr RyPaintColor kHotspotOn(46, 120, 78);
constexpr RyPaintColor kHotspotOff(124, 57, 57);
constexpr RyPaintColor kHotspotBadgeText(255, 255, 255);
constexpr RyPaintColor kHotspotNameText(241, 245, 246);
constexpr RyPaintColor kHotspotDetailText(120, 140, 148);

// The size must match the modulus in spinnerFrameText. Dropping an entry would still compile and
// leave a null pointer in the last place.
const char* const kHotspotSpinnerFrames[10] = {
    "\xE2\xA0\x8B", "\xE2\xA0\x99", "\xE2\xA0\xB9", "\xE2\xA0\xB8", "\xE2\xA0\xBC",
    "\xE2\xA0\xB4", "\xE2\xA0\xA6", "\xE2\xA0\xA7", "\xE2\xA0\x87", "\xE2\xA0\x8F",
};

bool hotspotFlag(const RyModelIndex& index, int role)
{
    // A value that is no bool reads false, so a row lacking these roles is drawn unselected and
    // "OFF".
    const RyAny value = index.model()->data(index, role);
    return value.typeName() == ry::plat::typeNameOf<bool>() && value.get<bool>();
}

}  // namespace

VpnHotspotItemDelegate::VpnHotspotItemDelegate(RyObject* parent)
    : RyStyledItemDelegate(parent),
      nameFont_("Segoe UI", 14, 600),
      detailFont_("Segoe UI", 9, 400),
      badgeFont_("Segoe UI", 9, 600),
      spinnerFont_("Segoe UI", 16, 700)
{
}

VpnHotspotItemDelegate::~VpnHotspotItemDelegate() = default;

const char* VpnHotspotItemDelegate::spinnerFrameText(std::uint32_t phase) noexcept
{
    // The modulo keeps the index in 0 to 9 for every phase: 23 gives frame 3.
    return kHotspotSpinnerFrames[phase % 10U];
}

void VpnHotspotItemDelegate::paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index)
{
    if (painter == nullptr || !index.isValid())
        return;
    const RyAbstractItemModel* model = index.model();
    const RyString name = model->data(index, RyItemRole::Display).toString();
    const RyString detail = model->data(index, 100).toString();
    const bool selected = hotspotFlag(index, 103);
    const bool active = hotspotFlag(index, 102);
    const bool connecting = hotspotFlag(index, 104);

    const RyRect& r = option.rect;
    const RyRect card(r.x, r.y + 4, r.width, 52);
    painter->fillRoundedRect(card, 12, selected ? kHotspotSelectedFill : kHotspotCardFill,
                             selected ? accentColor() : kHotspotCardBorder, 1);

    // Lies 1 px inside the card on three sides: 38 px wide from right - 39, and 52 - 2 = 50 px
    // high.
    const RyRect badge(card.x + card.width - 39, card.y + 1, 38, card.height - 2);
    // Connecting wins over active, so a row with both flags shows the spinner and not "ON".
    const RyPaintColor& badgeFill = connecting ? kHotspotConnecting : (active ? kHotspotOn : kHotspotOff);
    // 11 is the card's radius of 12 less the 1 px inset, which keeps the curves parallel.
    painter->fillRoundedRectCorners(badge, 0, 11, 11, 0, badgeFill, badgeFill, 0);
    if (connecting)
        painter->drawText(badge, spinnerFrameText(animationPhase), kHotspotCentredLine, kHotspotBadgeText,
                          spinnerFont_);
    else
        painter->drawText(badge, active ? "ON" : "OFF", kHotspotCentredLine, kHotspotBadgeText, badgeFont_);

    const int left = card.x + 12;
    // In a 300 px row at x 0 the badge starts at 261, so the width is 261 - 12 - 8 = 241.
    const int width = badge.x - left - 8;
    // The badge is already drawn, so a very narrow row loses its texts but keeps its status.
    if (width <= 0)
        return;
    painter->drawText(RyRect(left, card.y + 8, width, 22), name, kHotspotLeftLine, kHotspotNameText, nameFont_);
    painter->drawText(RyRect(left, card.y + 30, width, 14), detail, kHotspotLeftLine, kHotspotDetailText,
                      detailFont_);
}

RySize VpnHotspotItemDelegate::sizeHint(const RyItemPaintOption& /*option*/, const RyModelIndex& /*index*/)
{
    // Has to equal the space paint assumes: 4 px, the 52 px card and 4 px again.
    return RySize{0, 60};
}
