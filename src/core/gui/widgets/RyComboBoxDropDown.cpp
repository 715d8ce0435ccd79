// The combo box's two drop-downs: the native pop-up window (placement,
// shape, its input and painting) and the in-window overlay and list.
#include "core/gui/widgets/RyComboBox.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyPopupSurface.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"

#include <algorithm>

namespace {

// Draws the drop-down's rows, turns input on them into highlight moves and picks, and places both
// forms of the list. Native input arrives through callbacks holding a weak pointer to the combo
// box, and in-window input through the overlay's and the list's event handlers. Both paths map a y
// coordinate to an item with rowAt(), change the box's shared highlight and finish in
// activateHighlighted(). Native closes and picks are posted and tagged with the opening number,
// while the in-window widgets act at once and check afterwards what is still alive.
constexpr int kDropKeyEnter = 13;
constexpr int kDropKeyEscape = 27;
constexpr int kDropKeyEnd = 35;
constexpr int kDropKeyHome = 36;
constexpr int kDropKeyUp = 38;
constexpr int kDropKeyDown = 40;

// Whole notches of 120, with a smaller turn rounded away from zero to one step: 240 gives 2, 60
// gives 1, -30 gives -1. Zero would come out as -1, so callers must return on a zero delta first.
int dropWheelSteps(int delta) noexcept
{
    const int steps = delta / 120;
    if (steps != 0)
        return steps;
    return delta > 0 ? 1 : -1;
}

// A plain channel sum split at the middle of its range: (128, 128, 128) gives 384 and is light,
// (127, 128, 128) gives 383 and is dark. Channels are not weighted, so pure blue with 255 counts
// as dark.
bool dropIsLight(const RyPaintColor& c) noexcept
{
    return c.red + c.green + c.blue >= 384;
}

// Point in rectangle, right and bottom edges included.
bool dropContainsInclusive(const RyRect& r, int x, int y) noexcept
{
    // The sums are made in 64 bits so that a rectangle near the int limit cannot overflow. With x
    // 10 and width 20, a point at 30 is still inside.
    return x >= r.x && y >= r.y && std::int64_t(x) <= std::int64_t(r.x) + r.width &&
           std::int64_t(y) <= std::int64_t(r.y) + r.height;
}

}  // namespace

// ---- shared row painting ---------------------------------------------------------------

void RyComboBox::paintPopupRows_(RyPainter& painter, int width, bool nativeLook, const RyPaintColor& background)
{
    const bool light = dropIsLight(background);
    // On a dark background the hover colour is the background raised by 25 per channel and capped
    // at 255, so (40, 40, 40) gives (65, 65, 65).
    const RyPaintColor hover = light ? RyPaintColor(244, 246, 250)
                                     : RyPaintColor(std::min(255, background.red + 25),
                                                    std::min(255, background.green + 25),
                                                    std::min(255, background.blue + 25));
    const int visible = visibleItemCount();
    RyFont own = font();
    for (int i = 0; i < visible; ++i) {
        const int n = firstVisibleRow_ + i;
        // The first visible row may be stored unclamped, so every index is checked before items_
        // is read. With 10 items and first row 5, rows 5 to 9 are drawn and the loop ends at 10.
        if (n < 0 || n >= count())
            break;
        // At width 220 each row starts at x 8 and is 204 wide, and the third visible row starts at
        // y 8 + 2 x 28 = 64. A width below 16 gives an empty row, not a negative one.
        const RyRect row(kPopupPadding, kPopupPadding + i * kItemHeight, std::max(0, width - 2 * kPopupPadding),
                         kItemHeight);
        if (n == highlightedIndex_)
            painter.fillRoundedRect(row, 8, hover, hover, 0);
        const bool current = n == currentIndex_;
        const RyPaintColor textColour = light ? (current ? RyPaintColor(24, 28, 36) : RyPaintColor(30, 30, 30))
                                              : (current ? RyPaintColor(255, 255, 255) : RyPaintColor(204, 204, 204));
        // In the native look all rows shift by 16 as soon as there is a current item, not just the
        // current row. The texts stay aligned, and the marker, which covers 4 to 7 px from the
        // row's left edge, stays clear of them.
        const int inset = nativeLook ? (currentIndex_ >= 0 ? 16 : 8) : 0;
        painter.drawText(RyRect(row.x + inset, row.y, std::max(0, row.width - inset), kItemHeight),
                         items_[static_cast<std::size_t>(n)], 36, textColour, own);
        // Drawn after the highlight fill, so the marker stays visible when the current row is also
        // the highlighted one.
        if (current) {
            const RyRect marker = nativeLook ? RyRect(row.x + 4, row.y + 6, 3, std::max(0, kItemHeight - 12))
                                             : RyRect(row.x + 6, row.y + 6, 4, std::max(0, kItemHeight - 12));
            painter.fillRoundedRect(marker, 2, accentColor_, accentColor_, 0);
        }
    }
}

// ---- native pop-up ---------------------------------------------------------------------

bool RyComboBox::openNativePopup_()
{
    if (nativeWindow().handle == nullptr)
        return false;
    // The pop-up is placed in screen coordinates, so the window's screen origin is added to the
    // box's position within that window.
    const Point origin = windowScreenOrigin();
    const int h = popupHeight();
    const int offset = popupOffset();
    const int left = origin.x + windowX();
    const int boxTop = origin.y + windowY();
    int top = boxTop + height() + offset;
    // The monitor under the box decides whether the list fits below it; it
    // opens above when it would pass that monitor's bottom edge.
    if (const std::optional<RyRect> monitor = widgetPlatform().monitorAt(left, boxTop)) {
        // With a monitor from 0 to 1080, a box 34 high at y 1040, five items and no offset, the
        // list is 156 high and would end at 1074 + 156 = 1230. It therefore opens at 1040 - 156 =
        // 884. The maximum keeps a list taller than the space above from starting over the
        // monitor's top edge.
        if (std::int64_t(monitor->y) + monitor->height < std::int64_t(top) + h)
            top = std::max(monitor->y, boxTop - h - offset);
    }

    // Stored before the window is created because the paint callback reads these values and not
    // the style sheet. The look, and the shape set below, thus stay the same for the whole
    // opening.
    openedRadii_ = popupCornerRadii();
    openedBorderColor_ = popupBorderColor();
    openedBackgroundColor_ = popupBackgroundColor();
    openedBorderWidth_ = popupBorderWidth();

    // Each callback keeps its own copy of this weak pointer and looks the box up again on every
    // call, so a callback that arrives after the box is deleted does nothing.
    const RyPointer<RyComboBox> box(this);
    RyPopupCallbacks callbacks;
    callbacks.paint = [box](RyPainter& painter, int w, int hh) {
        RyComboBox* self = box.data();
        if (self == nullptr || w <= 0 || hh <= 0)
            return;
        painter.clear(RyPaintColor(0, 0, 0));
        const CornerRadii& r = self->openedRadii_;
        painter.fillRoundedRectCorners(RyRect(0, 0, w, hh), r[0], r[1], r[2], r[3], self->openedBackgroundColor_,
                                       self->openedBorderColor_, self->openedBorderWidth_);
        self->paintPopupRows_(painter, w, true, self->openedBackgroundColor_);
        painter.flush();
    };
    callbacks.keyPress = [box](int key) {
        if (RyComboBox* self = box.data())
            self->nativePopupKey_(key);
    };
    callbacks.buttonPress = [box](int, int y, RyMouseButton button) {
        RyComboBox* self = box.data();
        if (self != nullptr && button == RyMouseButton::Left)
            self->nativePopupPress_(y);
    };
    callbacks.motion = [box](int, int y) {
        if (RyComboBox* self = box.data())
            self->nativePopupMove_(y);
    };
    callbacks.wheel = [box](int delta) {
        if (RyComboBox* self = box.data())
            self->nativePopupWheel_(delta);
    };
    callbacks.deactivated = [box]() {
        if (RyComboBox* self = box.data())
            self->nativePopupDeactivated();
    };
    nativePopup_ = widgetPlatform().openPopup(nativeWindow(), RyRect(left, top, width(), h), popupWindowClassName(),
                                              callbacks);
    // A null result leaves nativePopup_ empty, and that is how the rest of the code tells that no
    // native window is open.
    if (!nativePopup_)
        return false;
    // A window with four square corners needs no shape and stays a plain rectangle; one rounded
    // corner is enough to set it.
    const int largest = *std::max_element(openedRadii_.begin(), openedRadii_.end());
    if (largest > 0)
        nativePopup_->setShape(width(), h, openedRadii_);
    nativePopup_->update();
    return true;
}

void RyComboBox::closeNativePopup_()
{
    // Cleared before it is destroyed, so nothing reaches the box from a
    // window on its way out.
    std::unique_ptr<RyPopupSurface> popup = std::move(nativePopup_);
    popup.reset();
}

void RyComboBox::nativePopupDeactivated()
{
    // The time is taken here and not in the posted close, so the reopen guard counts from the loss
    // of activation however late the close runs.
    popupClosedAt_ = nowMs_();
    // The close is posted because it destroys the surface that is making this call. The number
    // ties it to one opening: if opening 4 loses activation and the list is reopened as 5 before
    // the callback runs, 4 no longer matches and the new list stays open.
    const std::uint64_t opening = popupOpening_;
    ry::gui::postGuardedCallback(this, [opening](RyObject* object) {
        auto* self = static_cast<RyComboBox*>(object);
        if (self->popupOpening_ == opening)
            self->hidePopup();
    });
}

// Enter and Escape are posted, since both end by destroying the window that delivers the key. The
// navigation keys act at once and rely on setHighlightedIndex() to clamp, so Up on row 0 stays on
// row 0.
void RyComboBox::nativePopupKey_(int key)
{
    const int n = count();
    const std::uint64_t opening = popupOpening_;
    const RyAliveGuard self(this);
    switch (key) {
    case kDropKeyEnter:
        ry::gui::postGuardedCallback(this, [opening](RyObject* object) {
            auto* box = static_cast<RyComboBox*>(object);
            // The number counts openings only, so it still matches after a close. Without the
            // visibility check a late Enter could activate the current item of a closed list.
            if (box->popupOpening_ == opening && box->popupVisible_)
                box->activateHighlighted();
        });
        return;
    case kDropKeyEscape:
        ry::gui::postGuardedCallback(this, [opening](RyObject* object) {
            auto* box = static_cast<RyComboBox*>(object);
            if (box->popupOpening_ == opening)
                box->hidePopup();
        });
        return;
    case kDropKeyEnd:
    case kDropKeyHome:
    case kDropKeyUp:
    case kDropKeyDown:
        if (n == 0)
            return;
        if (key == kDropKeyEnd)
            setHighlightedIndex(n - 1);
        else if (key == kDropKeyHome)
            setHighlightedIndex(0);
        else
            setHighlightedIndex(highlightedIndex_ + (key == kDropKeyUp ? -1 : 1));
        break;
    default:
        return;
    }
    // A slot of "highlighted" may have deleted the box or closed the pop-up, so both are checked
    // before the repaint.
    if (self.alive() && nativePopup_)
        nativePopup_->update();
}

void RyComboBox::nativePopupPress_(int y)
{
    const int r = rowAt(y);
    if (r < 0 || r >= count())
        return;
    // Set directly, without the "highlighted" signal or a scroll, just so that the posted
    // activateHighlighted() picks this row.
    highlightedIndex_ = r;
    const std::uint64_t opening = popupOpening_;
    ry::gui::postGuardedCallback(this, [opening](RyObject* object) {
        auto* box = static_cast<RyComboBox*>(object);
        if (box->popupOpening_ == opening && box->popupVisible_)
            box->activateHighlighted();
    });
}

void RyComboBox::nativePopupMove_(int y)
{
    const int r = rowAt(y);
    // Over the inset rowAt() gives -1 and the old highlight stays. Movement within one row ends
    // here too, so the signal comes once per row entered and not once per motion event.
    if (r < 0 || r == highlightedIndex_)
        return;
    highlightedIndex_ = r;
    ensureHighlightedVisible();
    const RyAliveGuard self(this);
    highlighted(r);
    if (self.alive() && nativePopup_)
        nativePopup_->update();
}

void RyComboBox::nativePopupWheel_(int delta)
{
    if (delta == 0)
        return;
    const RyAliveGuard self(this);
    // The sign is turned because a positive delta moves towards the first item: 120 gives one step
    // and moves the highlight by -1.
    moveHighlight(-dropWheelSteps(delta));
    if (self.alive() && nativePopup_)
        nativePopup_->update();
}

// ---- in-window drop-down ---------------------------------------------------------------

RyComboBox::PopupOverlay* RyComboBox::popupOverlay() const noexcept
{
    return static_cast<PopupOverlay*>(popupOverlay_.data());
}

RyComboBox::PopupList* RyComboBox::popupList() const noexcept
{
    return static_cast<PopupList*>(popupList_.data());
}

void RyComboBox::ensurePopupWidgets()
{
    // The two are tracked separately because either may have been deleted with its parent. The
    // overlay must be made before the list, which becomes its child.
    if (popupOverlay_ && popupList_)
        return;
    RyWidget* top = topLevelWidgetOf(this);
    if (top == nullptr)
        return;
    if (!popupOverlay_) {
        auto* overlay = new PopupOverlay(this, top, top);
        overlay->move(0, 0);
        overlay->resize(top->width(), top->height());
        popupOverlay_ = overlay;
    }
    if (!popupList_)
        popupList_ = new PopupList(this, popupOverlay());
    popupOverlay()->setList(popupList());
}

RyPoint RyComboBox::positionIn_(const RyWidget* top) const
{
    const Point own = windowScreenOrigin();
    const Point other = top->windowScreenOrigin();
    // Both positions are taken to screen coordinates before subtracting, so the result holds even
    // if the two widgets report different window origins. 64-bit sums followed by the clamp
    // prevent overflow.
    const std::int64_t x = (std::int64_t(windowX()) + own.x) - (std::int64_t(top->windowX()) + other.x);
    const std::int64_t y = (std::int64_t(windowY()) + own.y) - (std::int64_t(top->windowY()) + other.y);
    return RyPoint(static_cast<int>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
                   static_cast<int>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX)));
}

void RyComboBox::positionPopup()
{
    PopupOverlay* overlay = popupOverlay();
    PopupList* list = popupList();
    if (overlay == nullptr || list == nullptr)
        return;
    RyWidget* top = topLevelWidgetOf(this);
    if (top == nullptr)
        return;
    const RyAliveGuard self(this);
    overlay->move(0, 0);
    overlay->resize(top->width(), top->height());
    // Moving and resizing can run slots that delete the box or the list. The raw `list` pointer is
    // therefore used again only after the weak popupList_ still proves it alive.
    if (self.gone() || !popupList_)
        return;
    const RyPoint at = positionIn_(top);
    const std::int64_t below = std::int64_t(at.y) + height() + popupOffset();
    const int h = popupHeight();
    // In a top-level widget 300 x 400 with a box 220 wide and a list 156 high, the limits are x 78
    // and y 242. A box at x 100 whose lower edge is at 384 gets its list at (78, 242). A top-level
    // widget too small for the list gives a limit of 0.
    const int maxX = std::max(0, top->width() - width() - 2);
    const int maxY = std::max(0, top->height() - h - 2);
    const int x = at.x <= 1 ? 2 : std::min(at.x, maxX);
    const int y = below < 2 ? 2 : static_cast<int>(std::min<std::int64_t>(below, maxY));
    list->move(x, y);
    if (self.gone() || !popupList_)
        return;
    list->resize(width(), h);
}

// ---- PopupOverlay ----------------------------------------------------------------------

RyComboBox::PopupOverlay::PopupOverlay(RyComboBox* comboBox, RyWidget* clickTarget, RyWidget* parent)
    : RyWidget(parent), comboBox_(comboBox), clickTarget_(clickTarget)
{
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    if (clickTarget != nullptr) {
        RyObject::connectWithContext(clickTarget, &RyWidget::resized, this, [this](int, int) {
            // The overlay can outlive the in-window opening it was made for, so a resize while a
            // native pop-up is showing must not close that one.
            if (RyComboBox* box = comboBox_.data(); box != nullptr && box->isPopupVisible() && !box->nativePopup())
                box->hidePopup();
        });
    }
}

RyComboBox::PopupOverlay::~PopupOverlay() = default;

RyComboBox::PopupList* RyComboBox::PopupOverlay::list() const noexcept
{
    return static_cast<PopupList*>(list_.data());
}

void RyComboBox::PopupOverlay::setList(PopupList* list)
{
    list_ = list;
}

void RyComboBox::PopupOverlay::mousePressEvent(MouseEvent* event)
{
    RyComboBox* box = comboBox_.data();
    if (event == nullptr || box == nullptr)
        return;
    PopupList* rows = list();
    if (rows == nullptr || dropContainsInclusive(rows->geometry(), event->x(), event->y())) {
        RyWidget::mousePressEvent(event);
        return;
    }
    // Closing and the replay run handlers that may delete the box, this
    // overlay or the target: the event is accepted first and nothing is
    // touched once its owner is gone.
    event->accept();
    // Everything needed after the close is collected now: the box's rectangle in the target's
    // coordinates, weak pointers and a copy of the press. After the close the box may no longer
    // exist to be asked.
    RyWidget* target = clickTarget_.data();
    RyRect boxRect;
    if (target != nullptr) {
        const RyPoint at = box->positionIn_(target);
        boxRect = RyRect(at.x, at.y, box->width(), box->height());
    }
    const RyPointer<RyWidget> self(this);
    const RyPointer<RyWidget> targetAlive(target);
    const MouseEvent press(*event);
    // The close has to come before the replay, because the open overlay covers the whole target
    // and would receive the press again.
    box->setPopupVisible(false);
    // A press on the box itself only closes the list. The press point can be compared and replayed
    // unchanged because the overlay lies at (0, 0) of the target with the same size.
    if (!self || !targetAlive || dropContainsInclusive(boxRect, press.x(), press.y()))
        return;
    MouseEvent again(Event::MouseButtonPress, press.x(), press.y(), press.button(), press.ctrl(), press.shift(),
                     press.alt());
    again.setGlobalPosition(press.x(), press.y());
    (void)ry::gui::dispatchMouseEvent(targetAlive.data(), again);
}

// ---- PopupList -------------------------------------------------------------------------

RyComboBox::PopupList::PopupList(RyComboBox* comboBox, RyWidget* parent) : RyWidget(parent), comboBox_(comboBox)
{
    setCursor(CursorType::Hand);
    setFocusPolicy(FocusPolicyEnum::NoFocus);
}

RyComboBox::PopupList::~PopupList() = default;

void RyComboBox::PopupList::paintEvent(PaintEvent* event)
{
    RyPainter* painter = event != nullptr ? event->painter() : nullptr;
    RyComboBox* box = comboBox_.data();
    if (painter == nullptr || box == nullptr)
        return;
    painter->fillRoundedRect(RyRect(0, 0, width(), height()), 12, RyPaintColor(255, 255, 255),
                             RyPaintColor(200, 200, 200), 1);
    box->paintPopupRows_(*painter, width(), false, box->popupBackgroundColor());
}

void RyComboBox::PopupList::mousePressEvent(MouseEvent* event)
{
    RyComboBox* box = comboBox_.data();
    if (event == nullptr || box == nullptr) {
        RyWidget::mousePressEvent(event);
        return;
    }
    const int r = box->rowAt(event->y());
    if (r < 0 || r >= box->count()) {
        RyWidget::mousePressEvent(event);
        return;
    }
    // The pick may delete the box and with it this list.
    event->accept();
    const RyAliveGuard alive(box);
    // The highlight is moved first because activateHighlighted() takes no row and picks whatever
    // is highlighted. This emits "highlighted" when the row changes, so the box is checked before
    // the pick.
    box->setHighlightedIndex(r);
    if (alive.gone())
        return;
    box->activateHighlighted();
}

void RyComboBox::PopupList::mouseMoveEvent(MouseEvent* event)
{
    if (event == nullptr)
        return;
    event->accept();
    RyComboBox* box = comboBox_.data();
    if (box == nullptr)
        return;
    const int r = box->rowAt(event->y());
    if (r < 0)
        return;
    // The guard watches the list, not the box: a slot that deletes the box takes this widget with
    // it, and update() would then run on a deleted object.
    const RyAliveGuard self(this);
    box->setHighlightedIndex(r);
    if (self.alive())
        update();
}

void RyComboBox::PopupList::wheelEvent(WheelEvent* event)
{
    RyComboBox* box = comboBox_.data();
    if (event == nullptr || box == nullptr)
        return;
    if (event->shift()) {
        RyWidget::wheelEvent(event);
        return;
    }
    // dropWheelSteps() would turn a zero delta into -1 and move the highlight down one row.
    if (event->delta() == 0)
        return;
    event->accept();
    box->moveHighlight(-dropWheelSteps(event->delta()));
}
