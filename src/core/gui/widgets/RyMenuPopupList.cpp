/*
 * Shows the actions of a menu as equal-height rows and turns mouse and key input on them into
 * calls on that menu. Hit testing, row rectangles and painting share the same padding and row
 * height, so a change to one needs the same change in the others. The mouse and the keyboard move
 * one shared hover index, and painting and the Return key read it. The menu is fetched again in
 * each method and checked for null, and a call that runs an action comes last because the list may
 * be gone afterwards.
 */
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/widgets/RyMenu.h"

#include <algorithm>

RyMenu::PopupList::PopupList(RyMenu* menu, RyWidget* parent) : RyWidget(parent), menu_(menu)
{
    // The strong focus policy lets the list take the keyboard focus, which the arrow, Return and
    // Escape handling below depends on.
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::Strong);
    // The selector names no class of the list, so this rule never applies:
    // the list's look comes from the painting defaults and the other rules
    // of its effective sheet.
    setStyleSheet(
        "PopupList { background-color: rgb(255, 255, 255); border-color: rgb(220, 224, 232); border-width: 1px; "
        "border-radius: 0px; padding: 4px; color: rgb(24, 28, 36); font-size: 13px; }");
}

RyMenu::PopupList::~PopupList() = default;

// Any row is accepted: a negative or too large one, or a missing menu, gives null. Callers can
// therefore pass the -1 of itemAt or of an unset hover index without checking first.
RyAction* RyMenu::PopupList::actionAt(int row) const
{
    const RyMenu* menu = menu_.data();
    if (menu == nullptr || row < 0 || static_cast<std::size_t>(row) >= menu->actions().size()) {
        return nullptr;
    }
    return menu->actions()[static_cast<std::size_t>(row)].data();
}

// Separators and disabled rows are returned as well, so callers check the action themselves. With
// padding 4 and row height 30, y = 70 gives (70 - 4) / 30 = row 2.
int RyMenu::PopupList::itemAt(int x, int y) const
{
    const RyMenu* menu = menu_.data();
    // Points above the first row must be refused before the division: integer division rounds
    // toward zero, so y slightly less than the padding would otherwise count as row 0.
    if (menu == nullptr || y < padding_ || x < padding_ || x > padding_ + std::max(0, width() - 2 * padding_)) {
        return -1;
    }
    const int row = (y - padding_) / std::max(1, rowHeight_);
    return row >= 0 && static_cast<std::size_t>(row) < menu->actions().size() ? row : -1;
}

RyRect RyMenu::PopupList::rowRect(int index) const
{
    return {padding_, padding_ + index * rowHeight_, std::max(0, width() - 2 * padding_), rowHeight_};
}

// Moves the hover to the next row that is not a separator, wrapping at both ends. Disabled rows
// are still visited. The loop tries at most as many rows as there are, so a menu of separators
// alone ends it with the hover unchanged.
void RyMenu::PopupList::moveHover(int step)
{
    const RyMenu* menu = menu_.data();
    if (menu == nullptr || menu->actions().isEmpty()) {
        return;
    }
    const int count = static_cast<int>(menu->actions().size());
    // Without a valid hover the walk starts just outside the list, so the first step down lands on
    // row 0 and the first step up on the last row. This also covers an index left over from a
    // longer list.
    int index = hoverIndex_ >= 0 && hoverIndex_ < count ? hoverIndex_ : (step >= 0 ? -1 : count);
    for (int n = 0; n < count; ++n) {
        index += step;
        if (index < 0) {
            index = count - 1;
        } else if (index >= count) {
            index = 0;
        }
        const RyAction* action = actionAt(index);
        if (action != nullptr && !action->isSeparator()) {
            hoverIndex_ = index;
            update();
            return;
        }
    }
}

// Uses the menu's own measurer first, then the root menu's, and measures on the native window when
// neither has one.
int RyMenu::PopupList::textWidth_(const RyString& text) const
{
    const RyMenu* menu = menu_.data();
    const RyTextMeasurer* measurer = menu != nullptr ? menu->textMeasurer() : nullptr;
    if (measurer == nullptr && menu != nullptr) {
        if (const RyMenu* root = RyMenu::rootMenu(const_cast<RyMenu*>(menu))) {
            measurer = root->textMeasurer();
        }
    }
    if (measurer != nullptr) {
        return measurer->width(font(), text.view(), text.size());
    }
    return windowTextWidth(nativeWindow().handle, text, font(), static_cast<int>(text.size()), 5000);
}

// Only stores the wanted size; the widget is not resized here. Each action, separators included,
// adds a full row to the height, while only texts count for the width. A text 100 pixels wide asks
// for 100 + 22 + 50 = 172, unless another row or the minimum is wider.
void RyMenu::PopupList::updateSize()
{
    const RyMenu* menu = menu_.data();
    const int count = menu != nullptr ? static_cast<int>(menu->actions().size()) : 0;
    listHeight_ = std::max(0, count * rowHeight_ + 2 * padding_);
    textLeft_ = 50;
    textRight_ = 22;
    int widest = minWidth_;
    for (int i = 0; i < count; ++i) {
        const RyAction* action = actionAt(i);
        if (action == nullptr || action->isSeparator()) {
            continue;
        }
        widest = std::max(widest, textWidth_(action->text()) + textRight_ + textLeft_);
    }
    listWidth_ = widest;
}

void RyMenu::PopupList::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    event->accept();
    const RyPointer<RyMenu> menu = menu_;
    const int i = itemAt(event->x(), event->y());
    if (i >= 0) {
        // The submenu is synchronised only when the row changes, so small moves inside one row do
        // not repeat the work.
        if (i != hoverIndex_) {
            hoverIndex_ = i;
            update();
            if (menu) {
                menu->syncSubmenu(i, rowRect(i));
            }
        }
        return;
    }
    if (hoverIndex_ == -1 || !menu) {
        return;
    }
    const RyWidget* overlay = menu->overlay();
    // Shifts from list to overlay coordinates for the submenu test. With the list at 120 and the
    // overlay at 20 in the window, the offset is 100, so x = 190 in the list becomes 290.
    const int ox = windowX() - (overlay != nullptr ? overlay->windowX() : 0);
    const int oy = windowY() - (overlay != nullptr ? overlay->windowY() : 0);
    // While the pointer is near the open submenu, the hover and the submenu stay, so the user can
    // cross the gap between the two.
    if (menu->isNearOpenSubmenu(event->x() + ox, event->y() + oy)) {
        return;
    }
    hoverIndex_ = -1;
    update();
    menu->closeSubmenu();
}

void RyMenu::PopupList::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    const int i = itemAt(event->x(), event->y());
    RyAction* action = actionAt(i);
    RyMenu* menu = menu_.data();
    // Presses beside the rows, on separators and on disabled actions choose nothing and take the
    // base class's handling.
    if (menu == nullptr || action == nullptr || action->isSeparator() || !action->isEnabled()) {
        RyWidget::mousePressEvent(event);
        return;
    }
    // Running the action may delete this list: nothing of it afterwards.
    event->accept();
    // An action with a submenu is not activated; a press on it hovers the row and passes it to the
    // submenu handling, even when the row was hovered already.
    if (action->hasMenu()) {
        hoverIndex_ = i;
        update();
        menu->syncSubmenu(i, rowRect(i));
        return;
    }
    menu->activateAction(action);
}

void RyMenu::PopupList::keyPressEvent(KeyEvent* event)
{
    if (event == nullptr || event->accepted()) {
        return;
    }
    // The handler holds its own tracked pointer and tests it after moving the hover, instead of
    // reading the member again.
    const RyPointer<RyMenu> menu = menu_;
    switch (event->key()) {
    case ry::gui::keys::kEscape:
        event->accept();
        closeRootMenu(menu.data());
        return;
    case ry::gui::keys::kUp:
    case ry::gui::keys::kDown:
        event->accept();
        moveHover(event->key() == ry::gui::keys::kUp ? -1 : 1);
        // The new row goes to the menu whether or not it has a submenu, as it does when the mouse
        // moves.
        if (hoverIndex_ >= 0 && menu) {
            menu->syncSubmenu(hoverIndex_, rowRect(hoverIndex_));
        }
        return;
    // The key is accepted even when no usable row is hovered, so it goes no further. Activating
    // the action is the last use of the list here.
    case ry::gui::keys::kReturn: {
        event->accept();
        RyAction* action = actionAt(hoverIndex_);
        if (!menu || action == nullptr || action->isSeparator() || !action->isEnabled()) {
            return;
        }
        if (action->hasMenu()) {
            menu->syncSubmenu(hoverIndex_, rowRect(hoverIndex_));
        } else {
            menu->activateAction(action);
        }
        return;
    }
    // Other keys stay unaccepted.
    default: return;
    }
}

void RyMenu::PopupList::paintEvent(PaintEvent* event)
{
    if (event == nullptr || !isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    RyPainter& painter = *context.painter;

    RyPaintColor fill(255, 255, 255);
    RyPaintColor border(220, 224, 232);
    int borderWidth = 1;
    int radius = 12;
    RyPaintColor text(24, 28, 36);
    const RyPaintColor disabledText(148, 163, 184);
    const RyPaintColor hoverFill(241, 245, 249);
    const RyPaintColor separator(226, 232, 240);
    // Without any style rules the defaults above stay; otherwise each value is replaced only if
    // the style sets it.
    if (!effectiveStyleSheet().rules().empty()) {
        const RyResolvedStyle& style = resolvedStyle();
        // A fully transparent or hidden background keeps the default fill, so the rows always have
        // a panel behind them.
        if (style.hasBackground && style.backgroundVisible && style.backgroundAlpha > 0.0f) {
            fill = style.background;
        }
        if (style.hasBorderColor) {
            border = style.borderColor;
        }
        if (style.hasBorderWidth) {
            borderWidth = style.borderWidth;
        }
        // Tested after the width, so a border style of none wins over any width given.
        if (style.borderStyleNone) {
            borderWidth = 0;
        }
        if (style.hasBorderRadius) {
            radius = style.borderRadius;
        }
        if (style.hasTextColor) {
            text = style.textColor;
        }
    }
    painter.fillRoundedRect(RyRect(0, 0, width(), height()), radius, fill, border, borderWidth);

    const RyMenu* menu = menu_.data();
    const int count = menu != nullptr ? static_cast<int>(menu->actions().size()) : 0;
    const int left = padding_;
    const int top = padding_;
    const int innerWidth = std::max(0, width() - 2 * padding_);
    RyFont rowFont = font();
    for (int i = 0; i < count; ++i) {
        const RyAction* action = actionAt(i);
        // A missing action leaves its row blank instead of moving the later ones up, which keeps
        // the drawn rows in step with itemAt.
        if (action == nullptr) {
            continue;
        }
        const int r = top + i * rowHeight_;
        const int c = r + rowHeight_ / 2;
        if (action->isSeparator()) {
            painter.drawLine(left + 6, c, left + innerWidth - 6, c, separator, 1);
            continue;
        }
        const RyPaintColor ink = action->isEnabled() ? text : disabledText;
        // A disabled row can hold the hover index but shows no highlight.
        if (i == hoverIndex_ && action->isEnabled()) {
            painter.fillRoundedRect(RyRect(left + 2, r + 2, std::max(0, innerWidth - 4), std::max(0, rowHeight_ - 4)),
                                    10, hoverFill, hoverFill, 0);
        }
        // The check mark is two strokes meeting at left + 16, and it ends at left + 22, before the
        // icon that starts at left + 26.
        if (action->isCheckable() && action->isChecked()) {
            painter.drawLine(left + 13, c, left + 16, c + 3, ink, 2);
            painter.drawLine(left + 16, c + 3, left + 22, c - 3, ink, 2);
        }
        if (action->hasIcon()) {
            // Centres the 16 pixel icon in the row; a row height of 30 leaves (30 - 16) / 2 = 7
            // pixels above it.
            painter.drawImage(RyRect(left + 26, r + (rowHeight_ - 16) / 2, 16, 16), action->icon(), nullptr);
        }
        painter.drawText(RyRect(left + textLeft_, r, std::max(0, innerWidth - textRight_ - textLeft_), rowHeight_),
                         action->text(), 36, ink, rowFont);
        // Two strokes meet 10 pixels from the inner right edge and form an arrow inside the column
        // kept free by textRight_.
        if (action->hasMenu()) {
            painter.drawLine(left + innerWidth - 16, c - 5, left + innerWidth - 10, c, ink, 2);
            painter.drawLine(left + innerWidth - 16, c + 5, left + innerWidth - 10, c, ink, 2);
        }
    }
}
