/*
 * Draws a bar of menu titles and opens the RyMenu that belongs to a pressed title. Leading items
 * fill from the left and trailing items from the right, yet both share one index, leading first;
 * layoutItems() fills itemRects_ in that order, so hit testing, painting and opening agree on what
 * an index means. openMenu() hands the title's rectangle to the menu as its anchor, and the menu's
 * aboutToHide signal resets openIndex_ when the menu is closed from elsewhere.
 */
#include "core/gui/widgets/RyMenuBar.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/widgets/RyMenu.h"

#include <algorithm>

RyMenuBar::RyMenuBar(RyWidget* parent) : RyFrame(parent)
{
    resize(560, 28);
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::Strong);
    setFrameShape(0);
    setFont(RyFont("Segoe UI", 9, 400));
    setStyleSheet(
        "RyMenuBar { background-color: rgb(255, 255, 255); border-color: rgb(218, 218, 218); border-width: 1px; "
        "border-radius: 0px; }");
}

RyMenuBar::~RyMenuBar() = default;

void RyMenuBar::onHoverIndexChanged(const int&)
{
    update();
}

void RyMenuBar::setTextMeasurer(std::shared_ptr<const RyTextMeasurer> measurer)
{
    measurer_ = std::move(measurer);
    for (const RyList<Item>* items : {&leadingItems_, &trailingItems_}) {
        for (const Item& i : *items) {
            // Items hold their menus weakly, so a destroyed menu is skipped. The new layout
            // afterwards is needed because title widths depend on the measurer.
            if (RyMenu* menu = i.menu.data()) {
                menu->setTextMeasurer(measurer_);
            }
        }
    }
    layoutItems();
    update();
}

RyMenu* RyMenuBar::addMenu(const RyString& title)
{
    // Menus added here are trailing ones: the first sits at the right edge and later ones to its
    // left.
    return addItem_(title, false);
}

RyMenu* RyMenuBar::addLeadingMenu(const RyString& title)
{
    return addItem_(title, true);
}

RyMenu* RyMenuBar::addItem_(const RyString& title, bool leading)
{
    // With the bar as parent, the menu is the root of its chain and finds its window through the
    // bar's ancestors.
    auto* menu = new RyMenu(this);
    menu->setTextMeasurer(measurer_);
    trackMenuHide(menu);
    (leading ? leadingItems_ : trailingItems_).append(Item{title, RyPointer<RyMenu>(menu)});
    layoutItems();
    update();
    return menu;
}

void RyMenuBar::trackMenuHide(RyMenu* menu)
{
    if (menu == nullptr) {
        return;
    }
    // The captured pointer is compared and never dereferenced. When openMenu() switches titles,
    // this runs for the old menu before openIndex_ takes the new value, so the new index is not
    // wiped.
    RyObject::connectWithContext(menu, &RyMenu::aboutToHide, this, [this, menu]() {
        const Item* open = item(openIndex_);
        if (open != nullptr && open->menu.data() == menu) {
            openIndex_ = -1;
            // The menu's overlay took every move while it was open, so the
            // hovered title is stale: the next move over the bar sets it.
            const RyAliveGuard self(this);
            setHoverIndex(-1);
            if (self.gone()) {
                return;
            }
            update();
        }
    });
}

const RyMenuBar::Item* RyMenuBar::item(int index) const
{
    if (index < 0) {
        return nullptr;
    }
    const auto i = static_cast<std::size_t>(index);
    // With two leading and three trailing items, index 3 is trailing item 1 and index 5 is out of
    // range.
    if (i < leadingItems_.size()) {
        return &leadingItems_[i];
    }
    if (i - leadingItems_.size() < trailingItems_.size()) {
        return &trailingItems_[i - leadingItems_.size()];
    }
    return nullptr;
}

RyMenu* RyMenuBar::menuAt(int index) const
{
    const Item* i = item(index);
    return i != nullptr ? i->menu.data() : nullptr;
}

int RyMenuBar::indexAt(int x, int y) const
{
    // Both edges are inclusive; where two rectangles touch, the lower index wins.
    for (std::size_t i = 0; i < itemRects_.size(); ++i) {
        const RyRect& r = itemRects_[i];
        if (x >= r.x && x <= r.x + r.width && y >= r.y && y <= r.y + r.height) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int RyMenuBar::titleWidth_(const RyString& title) const
{
    const int text = measurer_ ? measurer_->width(font(), title.view(), title.size())
                               : windowTextWidth(nativeWindow().handle, title, font(), static_cast<int>(title.size()),
                                                 5000);
    // A text 60 wide gives 82, one 10 wide is raised to 46, and one 300 wide is cut to 220.
    return std::clamp(text + 22, 46, 220);
}

void RyMenuBar::layoutItems()
{
    itemRects_.clear();
    if (leadingItems_.isEmpty() && trailingItems_.isEmpty()) {
        return;
    }
    const int h = height();
    const int rightEdge = std::max(0, width() - margin_);
    int trailingSum = 0;
    for (const Item& i : trailingItems_) {
        trailingSum += titleWidth_(i.title);
    }
    // Leading titles must stop one spacing short of the leftmost trailing one. Taking a margin of
    // 6, a spacing of 4, a width of 560 and trailing titles of 80 and 60, the right edge is 554
    // and the limit 554 - 140 - 8 = 406; the trailing titles then start at 474 and 410.
    const int limit = trailingItems_.isEmpty()
                          ? rightEdge
                          : std::max(margin_, rightEdge - trailingSum -
                                                  static_cast<int>(trailingItems_.size()) * spacing_);
    int x = margin_;
    for (const Item& i : leadingItems_) {
        const int w = titleWidth_(i.title);
        const int shown = x + w > limit ? std::max(0, limit - x) : w;
        itemRects_.append(RyRect(x, 0, shown, h));
        // Advances by the full width even when the title was cut, so titles after it start past
        // the limit and get width 0. Their rectangles are still appended, which keeps itemRects_
        // in step with item().
        x += w + spacing_;
    }
    int r = rightEdge;
    for (const Item& i : trailingItems_) {
        const int w = titleWidth_(i.title);
        int left = r - w;
        int shown = w;
        // A trailing title that would cross the left margin is cut there, and those after it
        // shrink to width 0 at the margin.
        if (left < margin_) {
            left = margin_;
            shown = std::max(0, r - margin_);
        }
        itemRects_.append(RyRect(left, 0, shown, h));
        r = left - spacing_;
    }
}

void RyMenuBar::openMenu(int index)
{
    const Item* target = item(index);
    // An invalid index returns before anything is closed, so a menu that is open stays open.
    if (target == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    if (RyMenu* open = menuAt(openIndex_)) {
        open->close();
        if (self.gone()) {
            return;
        }
    }
    // Set before popup(), so handlers of aboutToShow already see the new index.
    openIndex_ = index;
    if (RyMenu* menu = menuAt(index)) {
        RyRect r = static_cast<std::size_t>(index) < itemRects_.size() ? itemRects_[static_cast<std::size_t>(index)]
                                                                        : RyRect(0, 0, 0, 0);
        // popup() expects root coordinates. For a bar at (0, 30) in the root and a title at x 84
        // with height 28, the anchor starts at (84, 30) and the list is requested at y 58,
        // touching the title, so the pointer can move down without leaving both.
        const RyWidget* root = topLevelWidget();
        r.x += windowX() - root->windowX();
        r.y += windowY() - root->windowY();
        menu->popup(r.x, r.y + r.height, r);
        if (self.gone()) {
            return;
        }
    }
    update();
}

void RyMenuBar::closeMenu()
{
    const RyAliveGuard self(this);
    if (RyMenu* open = menuAt(openIndex_)) {
        open->close();
        if (self.gone()) {
            return;
        }
    }
    // Reset here as well, because a menu whose list is already hidden emits no aboutToHide.
    openIndex_ = -1;
    update();
}

void RyMenuBar::mousePressEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    const int i = indexAt(event->x(), event->y());
    if (i < 0) {
        RyWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    // A press on the open title closes its menu. While the menu is open, such a press arrives as
    // the overlay's replay, which relies on openIndex_ still being set.
    if (i == openIndex_) {
        const RyAliveGuard self(this);
        if (RyMenu* open = menuAt(i)) {
            open->close();
            if (self.gone()) {
                return;
            }
        }
        openIndex_ = -1;
        update();
        return;
    }
    openMenu(i);
}

void RyMenuBar::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr) {
        return;
    }
    event->accept();
    const int i = indexAt(event->x(), event->y());
    const RyAliveGuard self(this);
    if (i != getHoverIndex()) {
        // Off the titles the index is -1, which removes the hover highlight.
        setHoverIndex(i);
        if (self.gone()) {
            return;
        }
    }
    // While a menu is open its overlay covers the bar, so this switch is
    // reached only by moves sent to the bar directly.
    const RyMenu* open = menuAt(openIndex_);
    // Moving off the titles keeps the open menu; just a different title switches to its own.
    if (open != nullptr && open->isOpen() && i >= 0 && i != openIndex_) {
        openMenu(i);
    }
}

void RyMenuBar::resizeEvent(ResizeEvent* event)
{
    RyFrame::resizeEvent(event);
    // The rectangles store the bar's height and positions counted from its right edge, so they go
    // stale with a new size.
    layoutItems();
}

void RyMenuBar::paintEvent(PaintEvent* event)
{
    if (event == nullptr || !isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    RyPainter& painter = *context.painter;
    // These are fallbacks; the style sheet replaces just the properties it sets.
    RyPaintColor fill(248, 250, 252);
    bool drawFill = true;
    RyPaintColor border(226, 232, 240);
    int borderWidth = 1;
    bool titleColorSet = false;
    RyPaintColor titleColor(30, 30, 30);
    if (!effectiveStyleSheet().rules().empty()) {
        const RyResolvedStyle& style = resolvedStyle();
        if (style.hasBackground) {
            fill = style.background;
            drawFill = style.backgroundVisible && style.backgroundAlpha > 0.0f;
        }
        if (style.hasBorderColor) {
            border = style.borderColor;
        }
        if (style.hasBorderWidth) {
            borderWidth = style.borderWidth;
        }
        // Tested after the width, so a border style of none wins over an explicit width.
        if (style.borderStyleNone) {
            borderWidth = 0;
        }
        if (style.hasTextColor) {
            titleColorSet = true;
            titleColor = style.textColor;
        }
    }
    const int w = width();
    const int h = height();
    if (drawFill) {
        painter.fillRect(RyRect(0, 0, w, h), fill, fill, 0);
    }
    if (borderWidth > 0) {
        // The border is a strip along the bottom edge: height 28 and width 1 fill the row at y 27.
        painter.fillRect(RyRect(0, std::max(0, h - borderWidth), w, borderWidth), border, border, 0);
    }
    RyFont titleFont = font();
    // The smaller count bounds the loop because item(i) is dereferenced below without a null
    // check.
    const int count = std::min(static_cast<int>(itemRects_.size()), itemCount());
    for (int i = 0; i < count; ++i) {
        const RyRect& r = itemRects_[static_cast<std::size_t>(i)];
        const RyRect highlight(r.x + 2, r.y + 2, r.width - 4, std::max(0, r.height - 4));
        RyPaintColor ink = titleColorSet ? titleColor : RyPaintColor(30, 30, 30);
        // The open title takes precedence over the hovered one, and both states replace the style
        // sheet's text colour with fixed inks.
        if (i == openIndex_) {
            painter.fillRoundedRect(highlight, 4, RyPaintColor(198, 222, 252), RyPaintColor(198, 222, 252), 0);
            ink = RyPaintColor(0, 84, 166);
        } else if (i == getHoverIndex()) {
            painter.fillRoundedRect(highlight, 4, RyPaintColor(224, 238, 255), RyPaintColor(224, 238, 255), 0);
            ink = RyPaintColor(30, 30, 30);
        }
        painter.drawText(r, item(i)->title, 37, ink, titleFont);
    }
    painter.flush();
}
