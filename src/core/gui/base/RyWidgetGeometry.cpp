/*
 * Keeps a widget's rectangle in window coordinates and derives everything else from it:
 * parent-relative and screen positions, size bounds and hints, point mapping and hit tests. Since
 * a child's stored position does not depend on its parent's, each move of a widget has to carry
 * its descendants along, silently through translateBy or with events through moveToWindowPos.
 * Changes of geometry store the new rectangle first and only then send events and signals, whose
 * handlers may delete the widget, so liveness is checked after them. Coordinate sums saturate
 * instead of overflowing.
 */
#include "core/gui/base/RyWidget.h"

#include "core/gui/base/RyRectMath.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/base/RyWidgetInternals.h"
#include "core/gui/base/RyWidgetPlatform.h"

#include <algorithm>

using ry::gui::satAdd;
using ry::gui::satClampExtent;
using ry::gui::satSub;
using ry::gui::widgetdetail::ChildSnapshot;
using ry::gui::widgetdetail::snapshotOf;
using ry::gui::widgetdetail::styleBorderWidth;

namespace {

// Style sizes bound the content, while widget sizes include padding and both borders, so these are
// added on. A min width of 80 with paddings 10 and 10 and border 1 gives 80 + 20 + 2 = 102. The
// sum runs in 64 bits and is clamped only at the end.
RySize styleMinimumOf(const RyResolvedStyle& style)
{
    const std::int64_t b2 = 2 * std::int64_t{styleBorderWidth(style)};
    return {satClampExtent(std::int64_t{style.minWidth} + style.paddingLeft + style.paddingRight + b2),
            satClampExtent(std::int64_t{style.minHeight} + style.paddingTop + style.paddingBottom + b2)};
}

RySize styleMaximumOf(const RyResolvedStyle& style)
{
    const std::int64_t b2 = 2 * std::int64_t{styleBorderWidth(style)};
    // kMaxExtent means "no limit" and is passed through as it is; any other limit grows by padding
    // and borders like the minimum does.
    const auto bound = [b2](int limit, int a, int b) {
        return limit == ry::gui::kMaxExtent ? ry::gui::kMaxExtent
                                            : satClampExtent(std::int64_t{limit} + a + b + b2);
    };
    return {bound(style.maxWidth, style.paddingLeft, style.paddingRight),
            bound(style.maxHeight, style.paddingTop, style.paddingBottom)};
}

}  // namespace

// ---- geometry ------------------------------------------------------------------------

RyRect RyWidget::geometry() const
{
    if (parentWidget_ != nullptr) {
        // Both positions are in window coordinates, so their difference is the parent-relative
        // one: a widget at (50, 40) under a parent at (20, 10) answers (30, 30).
        return {satSub(geometry_.x, parentWidget_->geometry_.x), satSub(geometry_.y, parentWidget_->geometry_.y),
                geometry_.width, geometry_.height};
    }
    if (nativeWindow_.handle != nullptr || nativeWindow_.window != nullptr) {
        const RyPoint origin = widgetPlatform().clientScreenOrigin(nativeWindow_).value_or(RyPoint());
        return {origin.x, origin.y, geometry_.width, geometry_.height};
    }
    return geometry_;
}

RyWidget::Point RyWidget::pos() const
{
    if (parentWidget_ != nullptr) {
        return {satSub(geometry_.x, parentWidget_->geometry_.x), satSub(geometry_.y, parentWidget_->geometry_.y)};
    }
    return screenPosition();
}

RyWidget::Point RyWidget::screenPosition() const
{
    if (parentWidget_ != nullptr) {
        return {geometry_.x, geometry_.y};
    }
    const bool hasWindow = nativeWindow_.handle != nullptr || nativeWindow_.window != nullptr;
    if (hasWindow) {
        const std::optional<RyRect> frame = widgetPlatform().outerFrame(nativeWindow_);
        // A missing or empty frame is not usable as a position, so the client origin stands in for
        // it.
        if (frame.has_value() && frame->width > 0 && frame->height > 0) {
            return {frame->x, frame->y};
        }
        const RyPoint origin = widgetPlatform().clientScreenOrigin(nativeWindow_).value_or(RyPoint());
        return {origin.x, origin.y};
    }
    return {geometry_.x, geometry_.y};
}

RyRect RyWidget::frameGeometry() const
{
    if (parentWidget_ != nullptr) {
        return geometry();
    }
    if (nativeWindow_.handle != nullptr || nativeWindow_.window != nullptr) {
        const std::optional<RyRect> frame = widgetPlatform().outerFrame(nativeWindow_);
        if (frame.has_value() && frame->width > 0 && frame->height > 0) {
            return *frame;
        }
    }
    // Reached without a native window or without a usable frame; the size is then the widget's
    // own, with no window decoration counted.
    const Point p = screenPosition();
    return {p.x, p.y, geometry_.width, geometry_.height};
}

void RyWidget::setMinimumSize(int width, int height) noexcept
{
    // Only stores the bounds. A widget already outside them keeps its size until the next
    // setGeometry or resize clamps it.
    minimumWidth_ = width;
    minimumHeight_ = height;
}

void RyWidget::setMaximumSize(int width, int height) noexcept
{
    maximumWidth_ = width;
    maximumHeight_ = height;
}

RySize RyWidget::styleMinimumSize() const
{
    // The mask -1 resolves the style for the current state, so the bounds can differ between, say,
    // a hovered and an idle widget.
    return styleMinimumOf(resolveStyle_(-1));
}

RySize RyWidget::styleMaximumSize() const
{
    return styleMaximumOf(resolveStyle_(-1));
}

RySize RyWidget::sizeHint() const
{
    if (const RyAbstractLayout* installed = layout_.data()) {
        return installed->sizeHint();
    }
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    int w = std::max(geometry_.width, std::max(minimumWidth_, smin.width));
    int h = std::max(geometry_.height, std::max(minimumHeight_, smin.height));
    // The maximum comes last here, unlike in setGeometry. With width 100, minimum 200 and maximum
    // 150 the hint is 150, while setGeometry would settle on 200.
    w = std::min(w, std::min(maximumWidth_, smax.width));
    h = std::min(h, std::min(maximumHeight_, smax.height));
    return {w, h};
}

RySize RyWidget::minimumSizeHint() const
{
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    int w = std::max(minimumWidth_, smin.width);
    int h = std::max(minimumHeight_, smin.height);
    w = std::min(w, std::min(maximumWidth_, smax.width));
    h = std::min(h, std::min(maximumHeight_, smax.height));
    // Applied after the maximum on purpose of order: a layout that needs 300 yields 300 even when
    // the maximum is 150.
    if (const RyAbstractLayout* installed = layout_.data()) {
        const RySize need = installed->minimumSizeHint();
        w = std::max(w, need.width);
        h = std::max(h, need.height);
    }
    return {w, h};
}

RySize RyWidget::windowMinimumSize() const
{
    const RySize hint = minimumSizeHint();
    // setMinimumSize and setMaximumSize accept negative values, which could otherwise reach the
    // window as a negative extent.
    return {std::max(hint.width, 0), std::max(hint.height, 0)};
}

void RyWidget::resize(int width, int height)
{
    // setGeometry takes window coordinates when there is no parent. pos() would answer a screen
    // position in that case and the resize would also move the widget, so the stored position is
    // used.
    const Point p = parentWidget_ != nullptr ? pos() : Point{geometry_.x, geometry_.y};
    setGeometry(p.x, p.y, width, height);
}

bool RyWidget::sendMoveAndEmit_(int x, int y)
{
    // Tracks the widget through both deliveries, as the event handler and the "moved" handlers can
    // each delete it. Callers must not touch a member after a false answer.
    const RyAliveGuard self(this);
    MoveEvent event(x, y);
    (void)RyObject::sendEvent(this, &event);
    if (self.gone()) {
        return false;
    }
    moved(x, y);
    return self.alive();
}

void RyWidget::setGeometry(int x, int y, int width, int height)
{
    ry::gui::widgetPerfCount("setGeometry.calls");
    const ry::gui::RyPerfScope scope("setGeometry");
    // From here on x and y are window coordinates. Position (30, 30) under a parent at (20, 10)
    // becomes (50, 40).
    if (parentWidget_ != nullptr) {
        x = satAdd(x, parentWidget_->geometry_.x);
        y = satAdd(y, parentWidget_->geometry_.y);
    }
    const RySize smin = styleMinimumSize();
    const RySize smax = styleMaximumSize();
    const int minW = std::max(minimumWidth_, smin.width);
    const int minH = std::max(minimumHeight_, smin.height);
    const int maxW = std::min(maximumWidth_, smax.width);
    const int maxH = std::min(maximumHeight_, smax.height);
    // The minimum is applied last and wins over a smaller maximum. With the default minimum of 0 a
    // negative width ends up as at least 0.
    const int newW = std::max(minW, std::min(width, maxW));
    const int newH = std::max(minH, std::min(height, maxH));

    const bool moving = x != geometry_.x || y != geometry_.y;
    const bool resizing = newW != geometry_.width || newH != geometry_.height;
    // Compares the clamped size, so a request that the bounds turn back into the current size
    // sends nothing.
    if (!moving && !resizing) {
        return;
    }
    const RyRect old = geometry_;
    if (moving) {
        const int dx = satSub(x, old.x);
        const int dy = satSub(y, old.y);
        geometry_.x = x;
        geometry_.y = y;
        // Descendants keep their parent-relative positions, so they are shifted without events of
        // their own.
        for (RyWidget* child : childWidgets()) {
            child->translateBy(dx, dy);
        }
    }
    if (resizing) {
        geometry_.width = newW;
        geometry_.height = newH;
    }
    // Runs before any handler, while the widget is known to exist and the old rectangle still
    // matches what was on screen.
    invalidateGeometryChange(old);

    const RyAliveGuard self(this);
    if (moving) {
        const Point p = parentWidget_ != nullptr ? pos() : Point{geometry_.x, geometry_.y};
        if (!sendMoveAndEmit_(p.x, p.y)) {
            return;
        }
    }
    // A handler above may have resized the widget with its own events;
    // then the size this call set is gone and there is nothing to announce.
    if (resizing && geometry_.width == newW && geometry_.height == newH) {
        // While the flag is set, update() only counts the call, so a resize handler does not queue
        // repaints for an area already invalidated above.
        resizeDispatch_ = true;
        ResizeEvent event(newW, newH);
        (void)RyObject::sendEvent(this, &event);
        if (self.gone()) {
            return;
        }
        // Cleared only after the liveness check, since the flag is a member, and before "resized",
        // so that its handlers can call update() normally.
        resizeDispatch_ = false;
        resized(newW, newH);
    }
}

void RyWidget::moveToWindowPos(int x, int y)
{
    if (x == geometry_.x && y == geometry_.y) {
        return;
    }
    const RyRect old = geometry_;
    geometry_.x = x;
    geometry_.y = y;
    // Read after the new position is stored, so the event carries the destination in the
    // coordinates pos() uses.
    const Point relative = parentWidget_ != nullptr ? pos() : screenPosition();
    if (!sendMoveAndEmit_(relative.x, relative.y)) {
        return;
    }
    if (isVisible()) {
        invalidateGrown_(old);
        invalidateGrown_(geometry_);
        wakeUp_();
    }
    const RyAliveGuard self(this);
    // Each child's move runs handlers that may add, remove or delete siblings, so the walk uses a
    // snapshot and checks address and serial before each step.
    for (const ChildSnapshot& child : snapshotOf(childWidgets())) {
        if (!RyObject::isAlive(child.widget, child.serial)) {
            continue;
        }
        // Keeps the child's offset from the old position. Moving from (10, 10) to (100, 50) takes
        // a child at (15, 30) to (105, 70). The recursive call then does the same for its own
        // children.
        child.widget->moveToWindowPos(satAdd(x, satSub(child.widget->geometry_.x, old.x)),
                                      satAdd(y, satSub(child.widget->geometry_.y, old.y)));
        if (self.gone()) {
            return;
        }
    }
}

void RyWidget::translateBy(int dx, int dy)
{
    if (dx == 0 && dy == 0) {
        return;
    }
    geometry_.x = satAdd(geometry_.x, dx);
    geometry_.y = satAdd(geometry_.y, dy);
    // No handler runs during this walk, so it can go over the child list directly.
    for (RyWidget* child : childWidgets()) {
        child->translateBy(dx, dy);
    }
}

RyWidget::Point RyWidget::windowScreenOrigin() const
{
    // Climbs past every parent and asks for the top widget's window, not this widget's own
    // reference.
    const RyWidget* top = this;
    while (top->parentWidget_ != nullptr) {
        top = top->parentWidget_;
    }
    if (top->nativeWindow_.handle == nullptr && top->nativeWindow_.window == nullptr) {
        return {};
    }
    const RyPoint origin = widgetPlatform().clientScreenOrigin(top->nativeWindow_).value_or(RyPoint());
    return {origin.x, origin.y};
}

RyWidget::Point RyWidget::mapToGlobal(const Point& point) const
{
    const Point origin = windowScreenOrigin();
    // Goes from widget to window to screen. Point (5, 5) in a widget at (50, 40) with client
    // origin (300, 200) is (355, 245); mapFromGlobal subtracts the same two offsets.
    return {satAdd(satAdd(geometry_.x, point.x), origin.x), satAdd(satAdd(geometry_.y, point.y), origin.y)};
}

RyWidget::Point RyWidget::mapFromGlobal(const Point& point) const
{
    const Point origin = windowScreenOrigin();
    return {satSub(satSub(point.x, geometry_.x), origin.x), satSub(satSub(point.y, geometry_.y), origin.y)};
}

RyWidget::Point RyWidget::mapFrom(const RyWidget* from, const Point& point) const
{
    // Uses screen coordinates as the common ground, so the two widgets may belong to different
    // windows.
    return mapFromGlobal(from != nullptr ? from->mapToGlobal(point) : point);
}

RyWidget::Point RyWidget::mapFromParent(const Point& point) const
{
    if (parentWidget_ != nullptr) {
        // Subtracts the parent-relative position without asking the platform. With the widget at
        // (50, 40) and its parent at (20, 10), point (35, 45) becomes (5, 15).
        return {satSub(point.x, satSub(geometry_.x, parentWidget_->geometry_.x)),
                satSub(point.y, satSub(geometry_.y, parentWidget_->geometry_.y))};
    }
    return mapFromGlobal(point);
}

// ---- hit testing ---------------------------------------------------------------------

RyWidget* RyWidget::childAt(int x, int y, const RyWidget* excluded) const
{
    const RyList<RyObject*>& kids = children();
    // Counts down from the last child, which paints on top; an empty list skips the loop.
    for (std::size_t i = kids.size(); i-- > 0;) {
        auto* child = dynamic_cast<RyWidget*>(kids[i]);
        if (child == nullptr || child == excluded || !child->isVisible()) {
            continue;
        }
        const int cx = satSub(x, satSub(child->geometry_.x, geometry_.x));
        const int cy = satSub(y, satSub(child->geometry_.y, geometry_.y));
        if (child->containsPoint(cx, cy)) {
            RyWidget* deeper = child->childAt(cx, cy, excluded);
            // The first child hit ends the search, so siblings beneath it are not tried. A
            // descendant reaching outside its parent's bounds is not found there, because the
            // descent needs the parent to contain the point.
            return deeper != nullptr ? deeper : child;
        }
    }
    return nullptr;
}

RyWidget* RyWidget::childAtOrSelf(int x, int y)
{
    RyWidget* child = childAt(x, y);
    return child != nullptr ? child : this;
}

RyWidget* RyWidget::collectWidgetsAt(const Point& point, std::vector<RyWidget*>& chain)
{
    if (!isVisible() || !containsPoint(point.x, point.y)) {
        return nullptr;
    }
    // Added only after the checks, so a miss leaves the chain as it was. Each recursive call adds
    // its own widget, which gives the root-first order.
    chain.push_back(this);
    const RyList<RyObject*>& kids = children();
    for (std::size_t i = kids.size(); i-- > 0;) {
        auto* child = dynamic_cast<RyWidget*>(kids[i]);
        if (child == nullptr || !child->isVisible()) {
            continue;
        }
        const Point inner = child->mapFromParent(point);
        if (child->containsPoint(inner.x, inner.y)) {
            RyWidget* found = child->collectWidgetsAt(inner, chain);
            return found != nullptr ? found : child;
        }
    }
    return this;
}
