/*
 * Places a message label and a row of right-aligned widgets in a thin bar, and clears timed
 * messages through one timer that is reused. Changes to the message, the widget list or the size
 * end in layoutWidgets, which prunes dead entries, positions everything and requests a repaint.
 * Moving, resizing or painting a child can run foreign code, so the layout and paint paths hold a
 * RyAliveGuard and return as soon as the bar is gone. Coordinates go through saturating
 * arithmetic, so extreme sizes or hints cannot overflow an int.
 */
#include "core/gui/widgets/RyStatusBar.h"

#include "core/gui/base/RySaturate.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/style/RyResolvedStyle.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>

RyStatusBar::RyStatusBar(RyWidget* parent) : RyFrame(parent)
{
    resize(520, 26);
    setCursor(CursorType::Arrow);
    setFocusPolicy(FocusPolicyEnum::NoFocus);
    setFrameShape(0);
    setStyleSheet(RyString(kDefaultStyleSheet));
    if (messageLabel_ == nullptr) {
        messageLabel_ = new RyLabel(RyString(), this);
        messageLabel_->setStyleSheet(RyString(kMessageLabelStyleSheet));
        messageLabel_->setAlignment(DrawTextFormats::fromBits(36));
    }
    layoutWidgets();
}

RyStatusBar::~RyStatusBar() = default;

std::vector<RyWidget*> RyStatusBar::permanentWidgets() const
{
    std::vector<RyWidget*> out;
    for (const RyPointer<RyWidget>& widget : permanentWidgets_) {
        if (widget.data() != nullptr) {
            out.push_back(widget.data());
        }
    }
    return out;
}

void RyStatusBar::showMessage(const RyString& text, int timeoutMs)
{
    if (messageLabel_ != nullptr) {
        messageLabel_->setText(text);
        messageLabel_->update();
    }
    // An earlier message's deadline must not clear this one.
    if (messageTimer_ != nullptr) {
        messageTimer_->stop();
    }
    // Zero or a negative time-out starts nothing, so the message stays. The timer is made and
    // connected only once; a second connection would call clearMessage twice per time-out.
    // clearMessage stops the timer, so a deadline fires for one message only.
    if (timeoutMs > 0) {
        if (messageTimer_ == nullptr) {
            messageTimer_ = new RyTimer(this);
            RyObject::connectWithContext(messageTimer_, &RyTimer::timeout, this, [this] { clearMessage(); });
        }
        messageTimer_->start(timeoutMs);
    }
    layoutWidgets();
}

void RyStatusBar::clearMessage()
{
    if (messageLabel_ != nullptr) {
        messageLabel_->setText(RyString());
    }
    if (messageTimer_ != nullptr) {
        messageTimer_->stop();
    }
    layoutWidgets();
}

void RyStatusBar::addPermanentWidget(RyWidget* widget)
{
    if (widget == nullptr) {
        return;
    }
    // A widget that already has a parent keeps it; the list itself holds only a weak reference.
    if (widget->parent() == nullptr) {
        widget->setParent(this);
    }
    permanentWidgets_.emplace_back(widget);
    layoutWidgets();
}

void RyStatusBar::layoutWidgets()
{
    permanentWidgets_.erase(std::remove_if(permanentWidgets_.begin(), permanentWidgets_.end(),
                                           [](const RyPointer<RyWidget>& w) { return w.data() == nullptr; }),
                            permanentWidgets_.end());
    // Without any sheet rules the border counts as 1 px; otherwise the resolved width applies, and
    // border style none overrides even an explicit width.
    int b = 1;
    if (!effectiveStyleSheet().rules().empty()) {
        const RyResolvedStyle& style = resolvedStyle(-1);
        b = style.hasBorderWidth ? style.borderWidth : 1;
        if (style.borderStyleNone) {
            b = 0;
        }
    }
    b = std::max(b, 0);
    const int inset = ry::gui::satAdd(padding_, b);
    int contentHeight = ry::gui::satSub(height(), ry::gui::satMul(2, inset));
    if (contentHeight < 1) {
        contentHeight = 0;
    }
    int right = ry::gui::satSub(ry::gui::satSub(width(), padding_), b);
    // A widget's resize handler may delete another permanent widget or the
    // bar itself: each entry is read again and the walk stops with the bar.
    const RyAliveGuard self(this);
    // The walk uses a copy because a handler may re-enter layoutWidgets or add a widget, which
    // would change the member list and invalidate its iterators. The copied weak pointers still
    // turn null when a widget dies.
    const std::vector<RyPointer<RyWidget>> widgets = permanentWidgets_;
    // Walking backwards puts the last added widget at the far right. With a 520 px bar and border
    // 0, right starts at 516; a widget with hint width 16 gets 24 px at x = 492, and right drops
    // by 24 + 6 to 486. The label then runs from 4 to 486, 482 px wide.
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        RyWidget* widget = it->data();
        if (widget == nullptr) {
            continue;
        }
        const int w = std::max(widget->sizeHint().width, kMinPermanentWidth);
        widget->move(ry::gui::satSub(right, w), inset);
        if (self.gone()) {
            return;
        }
        if (RyWidget* still = it->data()) {
            still->resize(w, contentHeight);
            if (self.gone()) {
                return;
            }
        }
        right = ry::gui::satSub(right, ry::gui::satAdd(w, spacing_));
    }
    if (messageLabel_ != nullptr) {
        messageLabel_->move(inset, inset);
        // When the permanent widgets use up the whole width, right falls below inset and the label
        // shrinks to width 0.
        messageLabel_->resize(std::max(ry::gui::satSub(right, inset), 0), contentHeight);
        if (self.gone()) {
            return;
        }
    }
    update();
}

void RyStatusBar::resizeEvent(ResizeEvent* event)
{
    RyWidget::resizeEvent(event);
    layoutWidgets();
}

void RyStatusBar::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr || !isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    if (context.painter == nullptr) {
        return;
    }
    // The paint context may carry another painter or area than the event. The children must then
    // draw through the same one as the bar, so they get a local event; otherwise the original is
    // passed on.
    PaintEvent local(context.painter, context.area);
    PaintEvent* children =
        (context.painter != event->painter() || !(context.area == event->rect())) ? &local : event;
    // A sheet's visible background fills the bar first (the default sheet's
    // is transparent: the window shows through).
    const RyResolvedStyle& style = resolvedStyle();
    if (style.hasBackground && style.backgroundVisible) {
        context.painter->fillRect(RyRect(0, 0, width(), height()), style.background, style.background, 0);
    }
    context.painter->drawLine(0, 0, width(), 0, RyPaintColor(218, 218, 218), 1);
    const RyAliveGuard self(this);
    paintChildren(children);
    if (self.gone()) {
        return;
    }
    context.painter->flush();
}
