/*
 * Draws a widget's styled box and then passes the repaint on to its children. paintEvent asks
 * paintContextFor for a painter and a dirty area in the widget's own coordinates, fills the box
 * and sends each visible child that meets the area an event through paintChild, which shifts
 * painter and area to the child's origin. paintChildren is a walk of its own that draws no box and
 * finds children by their window positions. Handlers run by these walks may destroy widgets, so
 * both go over a snapshot and stop once this widget is gone.
 */
#include "core/gui/base/RyWidget.h"

#include "core/gui/base/RyRectMath.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/base/RyWidgetPerf.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyOffsetPainter.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/base/RyWidgetInternals.h"

#include <algorithm>

using ry::gui::satAdd;
using ry::gui::satClampExtent;
using ry::gui::satSub;
using ry::gui::widgetdetail::ChildSnapshot;
using ry::gui::widgetdetail::snapshotOf;
using ry::gui::widgetdetail::styleBorderWidth;

// ---- painting ------------------------------------------------------------------------

RyWidget::PaintContext RyWidget::paintContextFor(PaintEvent* event)
{
    // The event may be in this widget's coordinates or in its parent's. An area that fits inside
    // the widget's size counts as local; any other is read as the parent's and translated. With
    // geometry (100, 50, 80, 20), an area equal to it fails 100 + 80 <= 80 and becomes (0, 0, 80,
    // 20) with the painter shifted by (100, 50).
    PaintContext context;
    if (event == nullptr) {
        return context;
    }
    context.painter = event->painter();
    context.area = event->rect();
    if (context.painter == nullptr || parentWidget_ == nullptr) {
        return context;
    }
    const RyRect& a = context.area;
    // The sums are 64-bit so that a huge position plus an extent cannot wrap round and pass as
    // fitting.
    if (a.x >= 0 && a.y >= 0 && std::int64_t{a.x} + a.width <= geometry_.width &&
        std::int64_t{a.y} + a.height <= geometry_.height) {
        return context;
    }
    const RyRect g = geometry();
    const RyRect common = ry::gui::intersectRects(a, g);
    if (common.width <= 0 || common.height <= 0) {
        // The painter stays set and untranslated here; the empty area is what tells paintEvent to
        // draw nothing.
        context.area = {};
        return context;
    }
    // ownedPainter keeps the shifted painter alive as long as the context, since context.painter
    // is only a raw pointer to it.
    context.ownedPainter = std::make_unique<RyOffsetPainter>(event->painter(), g.x, g.y);
    context.painter = context.ownedPainter.get();
    context.area = {satSub(common.x, g.x), satSub(common.y, g.y), common.width, common.height};
    return context;
}

void RyWidget::paintEvent(PaintEvent* event)
{
    const ry::gui::RyPerfScope scope("paintEvent");
    if (!isVisible()) {
        return;
    }
    PaintContext context = paintContextFor(event);
    // A null event also ends here, because its context has no painter; below this point event can
    // be dereferenced.
    if (context.painter == nullptr) {
        return;
    }
    // An area that came out empty has nothing to repaint; drawing the box
    // through a painter that was not translated would put it at the
    // parent's origin.
    if (parentWidget_ != nullptr && (context.area.width <= 0 || context.area.height <= 0)) {
        return;
    }
    PaintEvent local(context.painter, context.area);
    // The original event is reused unless painter or area changed, so children get coordinates
    // relative to this widget either way.
    PaintEvent* inForce =
        (context.painter != event->painter() || !(context.area == event->rect())) ? &local : event;

    const RyResolvedStyle& style = resolvedStyle();
    bool backgroundDrawn = false;
    RyPaintColor background(249, 249, 249);
    if (style.hasBackground) {
        background = style.background;
        backgroundDrawn = style.backgroundVisible;
    } else {
        // Without a styled background only a parentless widget fills itself; a child leaves what
        // its parent drew.
        backgroundDrawn = parentWidget_ == nullptr;
    }
    const RyPaintColor border = style.hasBorderColor ? style.borderColor : RyPaintColor(0, 0, 0);
    const int borderWidth = styleBorderWidth(style);
    // A corner's own radius wins over the common one even when it is 0: a common radius of 6 with
    // an own top-left of 0 gives 0, 6, 6, 6.
    const auto radius = [&style](bool own, int ownRadius) {
        return own ? ownRadius : (style.hasBorderRadius ? style.borderRadius : 0);
    };
    const int topLeft = radius(style.hasTopLeftRadius, style.topLeftRadius);
    const int topRight = radius(style.hasTopRightRadius, style.topRightRadius);
    const int bottomRight = radius(style.hasBottomRightRadius, style.bottomRightRadius);
    const int bottomLeft = radius(style.hasBottomLeftRadius, style.bottomLeftRadius);
    if (backgroundDrawn || borderWidth > 0) {
        const RyPaintColor fill = backgroundDrawn ? background : RyPaintColor(255, 255, 255);
        const RyRect box(0, 0, geometry_.width, geometry_.height);
        if (topLeft > 0 || topRight > 0 || bottomRight > 0 || bottomLeft > 0) {
            context.painter->fillRoundedRectCorners(box, topLeft, topRight, bottomRight, bottomLeft, fill, border,
                                                    borderWidth);
        } else {
            context.painter->fillRect(box, fill, border, borderWidth);
        }
    }

    const RyAliveGuard self(this);
    for (const ChildSnapshot& child : snapshotOf(childWidgets())) {
        // The serial is checked with the pointer, as an earlier child's handler may have deleted
        // this one.
        if (!RyObject::isAlive(child.widget, child.serial) || !child.widget->isVisible()) {
            continue;
        }
        if (ry::gui::rectsIntersect(inForce->rect(), child.widget->geometry())) {
            paintChild(inForce, child.widget);
            if (self.gone()) {
                return;
            }
        }
    }
}

void RyWidget::paintChild(PaintEvent* event, RyWidget* child)
{
    if (event == nullptr || child == nullptr || event->painter() == nullptr) {
        return;
    }
    // For a child at (10, 20, 50, 30) and an area of (0, 0, 30, 30), the common part is (10, 20,
    // 20, 10) and the child is sent (0, 0, 20, 10).
    const RyRect g = child->geometry();
    const RyRect common = ry::gui::intersectRects(g, event->rect());
    if (common.width <= 0 || common.height <= 0) {
        return;
    }
    // Painter and event live on this stack frame, so a handler must not keep either after it
    // returns.
    RyOffsetPainter offset(event->painter(), g.x, g.y);
    PaintEvent childEvent(&offset, RyRect(satSub(common.x, g.x), satSub(common.y, g.y), common.width, common.height));
    (void)RyObject::sendEvent(child, &childEvent);
}

void RyWidget::paintChildren(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr) {
        return;
    }
    const RyAliveGuard self(this);
    const RyRect area = event->rect();
    for (const ChildSnapshot& child : snapshotOf(childWidgets())) {
        // The parent is compared too, because a handler that ran earlier in the loop may have
        // moved the child elsewhere.
        if (!RyObject::isAlive(child.widget, child.serial) || child.widget->parentWidget() != this) {
            continue;
        }
        // isVisible refreshes a stale cache from the child's and its
        // ancestors' flags.
        if (!child.widget->isVisible()) {
            continue;
        }
        const RyRect g(satSub(child.widget->windowX(), windowX()), satSub(child.widget->windowY(), windowY()),
                       child.widget->width(), child.widget->height());
        // Edges count: a child whose side lies on the area's side is taken.
        const bool touches = std::int64_t{g.x} <= std::int64_t{area.x} + area.width &&
                             std::int64_t{area.x} <= std::int64_t{g.x} + g.width &&
                             std::int64_t{g.y} <= std::int64_t{area.y} + area.height &&
                             std::int64_t{area.y} <= std::int64_t{g.y} + g.height;
        if (touches) {
            // paintChild cuts the area against the child's geometry again and sends nothing when
            // that overlap is empty.
            paintChild(event, child.widget);
            if (self.gone()) {
                return;
            }
        }
    }
}
