/*
 * Covers the parent widget with an animated busy display while active and, when set to block,
 * swallows input and holds the key focus. Activation raises, sizes and shows the overlay, takes
 * the focus and starts a timer; each tick advances the phase and invalidates just the spinner's
 * area. The show and hide events run the same start, stop and focus helpers, so these have to bear
 * being called twice in a row. The parent's resized signal keeps the overlay fitted, and the
 * widget that had the focus is remembered until it can be given back.
 */
#include "core/gui/widgets/RyLoadingOverlay.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyFocusTracking.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>

namespace {

// Keeps the interval between 12 and 1000 ms: 5 becomes 12 and 5000 becomes 1000.
int overlayTimerInterval(int milliseconds)
{
    return std::clamp(milliseconds, 12, 1000);
}

}  // namespace

// Leaves the overlay hidden. constructed_ is set last, so a show event during construction neither
// starts the timer nor takes the focus.
RyLoadingOverlay::RyLoadingOverlay(RyWidget* parent) : RyWidget(parent)
{
    resize(180, 160);
    setFocusPolicy(FocusPolicyEnum::Accept);
    setCursor(CursorType::Arrow);
    RyFont font("Segoe UI", 10);
    font.setWeight(500);
    setFont(font);
    setStyleSheet(defaultStyleSheetText());
    // The interval goes in unclamped; startAnimation_ sets the clamped one before it starts the
    // timer.
    auto* timer = new RyTimer(getAnimationInterval(), this);
    RyObject::connectReceiver(timer, &RyTimer::timeout, this, &RyLoadingOverlay::advanceAnimation);
    animationTimer_ = timer;
    trackParent_(parentWidget());
    hide();
    constructed_ = true;
}

// Cuts the link to the parent, whose resized handler captures this overlay, and gives the focus
// back while the members still exist.
RyLoadingOverlay::~RyLoadingOverlay()
{
    stopAnimation_();
    if (RyWidget* tracked = trackedParent_.data()) {
        RyObject::disconnect(tracked, this);
    }
    trackedParent_ = nullptr;
    releaseInputFocus_();
    previousFocus_ = nullptr;
}

RyTimer* RyLoadingOverlay::animationTimer() const noexcept
{
    return static_cast<RyTimer*>(animationTimer_.data());
}

// Visibility counts as well: an active overlay whose widget is hidden lets input through.
bool RyLoadingOverlay::blocksInput() const
{
    return getActive() && getBlockInput() && isVisible();
}

// Positions are relative to the parent, hence the move to 0, 0. Without a parent widget the size
// stays as it is.
void RyLoadingOverlay::fillParent()
{
    if (!getAutoFillParent()) {
        return;
    }
    if (RyWidget* parent = dynamic_cast<RyWidget*>(this->parent())) {
        move(0, 0);
        resize(parent->width(), parent->height());
    }
}

// ---- change hooks -----------------------------------------------------------------

void RyLoadingOverlay::onActiveChanged(const bool& active)
{
    // Raising, showing and moving the focus can run outside handlers that destroy the overlay, so
    // the guard is asked again after these steps.
    const RyAliveGuard self(this);
    if (active) {
        // Topmost among the siblings: a page made after the overlay must not
        // take presses while it blocks.
        raise();
        if (self.gone()) {
            return;
        }
        // Sized before it is shown, so that it does not first appear at its old size.
        fillParent();
        show();
        if (self.gone()) {
            return;
        }
        if (getBlockInput()) {
            captureInputFocus_();
        }
        if (self.gone()) {
            return;
        }
        // showEvent may have started the timer already; startAnimation_ then returns without
        // touching it.
        startAnimation_();
    } else {
        stopAnimation_();
        // The focus goes back before hiding. A hide event that follows finds previousFocus_ empty
        // and has nothing more to return.
        releaseInputFocus_();
        if (self.gone()) {
            return;
        }
        hide();
    }
    if (self.alive()) {
        update();
    }
}

void RyLoadingOverlay::onAutoFillParentChanged(const bool&)
{
    fillParent();
}

void RyLoadingOverlay::onBlockInputChanged(const bool& block)
{
    // While the overlay is inactive or hidden nothing is captured; the next activation or show
    // event reads the property itself.
    if (getActive() && isVisible()) {
        if (block) {
            captureInputFocus_();
        } else {
            releaseInputFocus_();
        }
    }
    update();
}

void RyLoadingOverlay::onAnimationIntervalChanged(const int& milliseconds)
{
    if (RyTimer* timer = animationTimer()) {
        // A running timer keeps its interval and start() leaves it alone:
        // stop, store, start, so the new interval counts at once.
        const bool restart = getActive() && isVisible();
        if (restart) {
            timer->stop();
        }
        timer->setInterval(overlayTimerInterval(milliseconds));
        if (restart) {
            timer->start();
        }
    }
    update();
}

// This and the hooks below concern what is drawn or read at each tick, so a repaint is enough and
// the timer runs on.
void RyLoadingOverlay::onShowBackdropChanged(const bool&) { update(); }
void RyLoadingOverlay::onShowPanelChanged(const bool&) { update(); }
void RyLoadingOverlay::onTextChanged(const RyString&) { update(); }
void RyLoadingOverlay::onOverlayColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onPanelColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onPanelBorderColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onPanelShadowColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onSpinnerColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onSpinnerTrailColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onSpinnerGlowColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onSpinnerStyleChanged(const RyString&) { update(); }
void RyLoadingOverlay::onTextColorChanged(const RyString&) { update(); }
void RyLoadingOverlay::onSpinnerSizeChanged(const int&) { update(); }
void RyLoadingOverlay::onSpinnerThicknessChanged(const int&) { update(); }
void RyLoadingOverlay::onSegmentCountChanged(const int&) { update(); }
void RyLoadingOverlay::onSegmentLengthChanged(const int&) { update(); }
void RyLoadingOverlay::onSpinnerSweepDegreesChanged(const int&) { update(); }
void RyLoadingOverlay::onAnimationStepChanged(const int&) { update(); }
void RyLoadingOverlay::onBoxWidthChanged(const int&) { update(); }
void RyLoadingOverlay::onBoxMinHeightChanged(const int&) { update(); }
void RyLoadingOverlay::onBoxPaddingChanged(const int&) { update(); }
void RyLoadingOverlay::onBoxSpacingChanged(const int&) { update(); }
void RyLoadingOverlay::onBoxRadiusChanged(const int&) { update(); }

// ---- animation --------------------------------------------------------------------

void RyLoadingOverlay::startAnimation_()
{
    // Safe to repeat: a running timer is left alone, so repeated calls do not push its next tick
    // back.
    RyTimer* timer = animationTimer();
    if (timer == nullptr || !getActive() || !isVisible() || timer->isActive()) {
        return;
    }
    timer->setInterval(overlayTimerInterval(getAnimationInterval()));
    timer->start();
}

void RyLoadingOverlay::stopAnimation_()
{
    if (RyTimer* timer = animationTimer(); timer != nullptr && timer->isActive()) {
        timer->stop();
    }
}

// Moves the phase around the ring: with 12 segments, step 5 and phase 10 it becomes 15 % 12 = 3.
// The step is held between 1 and the segment count, and the count itself must be at least 1 for
// the remainder to be defined.
void RyLoadingOverlay::advanceAnimation()
{
    const int count = effectiveSegmentCount();
    const int step = getAnimationStep() < 1 ? 1 : std::min(getAnimationStep(), count);
    animationPhase_ = (animationPhase_ + step) % count;
    updateSpinnerArea_();
}

void RyLoadingOverlay::updateSpinnerArea_()
{
    // During a resize no partial repaint is needed, since resizeEvent asks for a full one.
    if (!isVisible() || inResizeDispatch()) {
        return;
    }
    // Glow discs, glow strokes and the painter path's hub reach at most the
    // thickness beyond the spinner's box; 2 px more for the anti-aliased
    // edge.
    const OverlayLayout layout = computeLayout();
    // A thickness of 4 gives a margin of 6, so a 48 px spinner box invalidates 60 by 60 px.
    const int margin = effectiveSpinnerThickness() + 2;
    const RyRect& s = layout.spinnerRect;
    // The layout is relative to the overlay while the platform wants window coordinates, so the
    // overlay's window position is added.
    const RyRect area(windowX() + s.x - margin, windowY() + s.y - margin, s.width + 2 * margin,
                      s.height + 2 * margin);
    if (nativeWindow().handle == nullptr && nativeWindow().window == nullptr) {
        return;
    }
    widgetPlatform().invalidateWindowRect(nativeWindow(), area);
    widgetPlatform().wakeUp();
}

// ---- focus ------------------------------------------------------------------------

void RyLoadingOverlay::captureInputFocus_()
{
    if (!getBlockInput()) {
        return;
    }
    // The focus may be anywhere in the widget tree, so the search starts from the topmost parent.
    RyWidget* root = this;
    while (root->parentWidget() != nullptr) {
        root = root->parentWidget();
    }
    RyWidget* current = ry::gui::keyFocusTarget(root);
    // The overlay never records itself. A second capture while it holds the focus therefore keeps
    // the widget remembered by the first.
    if (current != nullptr && current != this) {
        previousFocus_ = current;
    }
    setFocus(true);
}

// Drops the overlay's own focus first, then passes it to the remembered widget if that one still
// exists and is visible.
void RyLoadingOverlay::releaseInputFocus_()
{
    const RyAliveGuard self(this);
    if (getFocus()) {
        setFocus(false);
        if (self.gone()) {
            return;
        }
    }
    RyWidget* previous = previousFocus_.data();
    // Cleared before the focus is handed over, so a nested or later release does not hand it over
    // again.
    previousFocus_ = nullptr;
    if (previous != nullptr && previous != this && previous->isVisible()) {
        previous->setFocus(true);
    }
}

// ---- parent -----------------------------------------------------------------------

void RyLoadingOverlay::onParentChanged(RyObject* newParent)
{
    // The base class goes first and may lead to the overlay's destruction; the new parent is then
    // tracked before the overlay is fitted to it.
    const RyAliveGuard self(this);
    RyWidget::onParentChanged(newParent);
    if (self.gone()) {
        return;
    }
    trackParent_(dynamic_cast<RyWidget*>(newParent));
    fillParent();
}

void RyLoadingOverlay::trackParent_(RyWidget* widget)
{
    // An unchanged parent keeps its connection; connecting again would run the handler twice per
    // resize.
    if (widget == trackedParent_.data()) {
        return;
    }
    if (RyWidget* tracked = trackedParent_.data()) {
        RyObject::disconnect(tracked, this);
    }
    trackedParent_ = widget;
    if (widget != nullptr) {
        RyObject::connectWithContext(widget, &RyWidget::resized, this,
                                     [this, widget](int, int) { onWatchedWidgetResized(widget); });
    }
}

void RyLoadingOverlay::onWatchedWidgetResized(RyWidget* widget)
{
    // The handler carries the widget it was connected for, so a signal from a parent no longer
    // tracked is ignored.
    if (widget != nullptr && trackedParent_.data() == widget) {
        fillParent();
    }
}

// Fits the overlay even when it is inactive, but starts the animation and takes the focus only
// when it is active and fully constructed.
void RyLoadingOverlay::showEvent(Event*)
{
    fillParent();
    if (!constructed_ || !getActive()) {
        return;
    }
    startAnimation_();
    if (getBlockInput()) {
        captureInputFocus_();
    }
}

void RyLoadingOverlay::hideEvent(Event*)
{
    // Hiding by any route stops the timer and returns the focus, even while the overlay stays
    // active.
    stopAnimation_();
    releaseInputFocus_();
}

void RyLoadingOverlay::resizeEvent(ResizeEvent* event)
{
    RyWidget::resizeEvent(event);
    update();
}

// ---- input ------------------------------------------------------------------------

void RyLoadingOverlay::acceptWhileBlocking_(Event* event)
{
    // When the overlay is not blocking, the event is left unaccepted.
    if (event != nullptr && blocksInput()) {
        event->accept();
    }
}

void RyLoadingOverlay::mousePressEvent(MouseEvent* event) { acceptWhileBlocking_(event); }
void RyLoadingOverlay::mouseReleaseEvent(MouseEvent* event) { acceptWhileBlocking_(event); }
void RyLoadingOverlay::mouseDoubleClickEvent(MouseEvent* event) { acceptWhileBlocking_(event); }
void RyLoadingOverlay::keyPressEvent(KeyEvent* event) { acceptWhileBlocking_(event); }
void RyLoadingOverlay::keyReleaseEvent(KeyEvent* event) { acceptWhileBlocking_(event); }
void RyLoadingOverlay::wheelEvent(WheelEvent* event) { acceptWhileBlocking_(event); }

// While blocking, the base handler is skipped, so the hover state has to be kept here. The right
// and bottom edges are outside: at width 180, x = 179 is in and 180 is out.
void RyLoadingOverlay::mouseMoveEvent(MouseEvent* event)
{
    if (!blocksInput()) {
        RyWidget::mouseMoveEvent(event);
        return;
    }
    if (event == nullptr) {
        return;
    }
    event->accept();
    setHover(event->x() >= 0 && event->x() < width() && event->y() >= 0 && event->y() < height());
}
