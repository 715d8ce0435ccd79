/*
 * Paints and measures one cell of an item view, taking the state flags, rectangle and font from
 * the paint option and the text from the index's model. Painting and measuring share displayText()
 * and the same horizontal inset, so the hinted width matches the room textRect() leaves for the
 * text. The class keeps no state of its own between calls, and its editor operations are empty
 * hooks for derived delegates.
 */
#include "core/gui/itemviews/RyStyledItemDelegate.h"

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/painting/DrawTextFormat.h"
#include "core/gui/painting/RyPainter.h"

#include <algorithm>

namespace {

constexpr RyPaintColor kDelegateSelectedFill(219, 234, 254);
constexpr RyPaintColor kDelegateHoveredFill(248, 250, 252);
constexpr RyPaintColor kDelegateAlternateFill(250, 251, 252);
constexpr RyPaintColor kDelegateSelectedText(30, 64, 175);
constexpr RyPaintColor kDelegateText(15, 23, 42);
constexpr int kDelegateRadius = 10;
constexpr int kDelegateTextInset = 12;
// Added once to the line height, so it is the total for top and bottom together, unlike the inset,
// which applies to each side.
constexpr int kDelegateVerticalPadding = 12;
constexpr int kDelegateMinimumHeight = 28;

}  // namespace

RyStyledItemDelegate::RyStyledItemDelegate(RyObject* parent) : RyObject(parent) {}

RyStyledItemDelegate::~RyStyledItemDelegate() = default;

RyString RyStyledItemDelegate::displayText(const RyModelIndex& index)
{
    if (!index.isValid())
        return {};
    return index.model()->data(index, RyItemRole::Display).toString();
}

RyRect RyStyledItemDelegate::textRect(const RyRect& cell)
{
    // Worked out in 64 bits so extreme cells cannot overflow. A cell at x 10, width 100 gives x
    // 22, width 76; a width of 20 gives -4, which becomes 0.
    const std::int64_t width = std::int64_t(cell.width) - 2 * kDelegateTextInset;
    const std::int64_t x = std::int64_t(cell.x) + kDelegateTextInset;
    return RyRect(static_cast<std::int32_t>(std::min<std::int64_t>(x, INT32_MAX)), cell.y,
                  static_cast<std::int32_t>(std::max<std::int64_t>(width, 0)), cell.height);
}

void RyStyledItemDelegate::paint(RyPainter* painter, const RyItemPaintOption& option, const RyModelIndex& index)
{
    if (painter == nullptr || !index.isValid())
        return;
    // Stays null for a plain cell, which then gets no background and shows what was painted
    // beneath it.
    const RyPaintColor* fill = nullptr;
    if (option.selected)
        fill = &kDelegateSelectedFill;
    else if (option.hovered)
        fill = &kDelegateHoveredFill;
    else if (option.alternate)
        fill = &kDelegateAlternateFill;
    if (fill != nullptr)
        painter->fillRoundedRect(option.rect, kDelegateRadius, *fill, *fill, 0);
    const RyString text = displayText(index);
    RyFont font = option.font;
    // Drawn even into a zero-width rectangle: the painter clips to it.
    painter->drawText(textRect(option.rect), text,
                      int(DrawTextFormat::VerticalCentre) | int(DrawTextFormat::SingleLine),
                      option.selected ? kDelegateSelectedText : kDelegateText, font);
}

RySize RyStyledItemDelegate::sizeHint(const RyItemPaintOption& option, const RyModelIndex& index)
{
    if (!index.isValid())
        return {0, 0};
    const RyFont font = option.font;
    const std::int64_t width = std::int64_t(fontTextWidth(font, displayText(index))) + 2 * kDelegateTextInset;
    // A line height of 14 gives 26 and is raised to 28; a line height of 20 gives 32.
    const std::int64_t height =
        std::max<std::int64_t>(std::int64_t(fontLineHeight(font)) + kDelegateVerticalPadding, kDelegateMinimumHeight);
    return {static_cast<std::int32_t>(std::min<std::int64_t>(width, INT32_MAX)),
            static_cast<std::int32_t>(std::min<std::int64_t>(height, INT32_MAX))};
}

RyWidget* RyStyledItemDelegate::createEditor(RyWidget*, const RyItemPaintOption&, const RyModelIndex&)
{
    return nullptr;
}

// With no editor created by default, this and the two operations below have nothing to fill, read
// back or place.
void RyStyledItemDelegate::setEditorData(RyWidget*, const RyModelIndex&) {}

void RyStyledItemDelegate::setModelData(RyWidget*, RyAbstractItemModel*, const RyModelIndex&) {}

void RyStyledItemDelegate::updateEditorGeometry(RyWidget*, const RyItemPaintOption&, const RyModelIndex&) {}
