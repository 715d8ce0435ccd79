/*
 * Draws clips, fills and strokes straight through cairo on the context that a painter's native
 * graphics carries. The constructor follows painter, canvas and context in turn and keeps the
 * pointer only when each link exists; the drawing methods test that pointer before they touch
 * cairo. Every shape starts a new path and sets its own colour, so one call leaves no outline
 * behind for the next. Clips are different: they add up over the object's life and end with the
 * restore in the destructor.
 */
#include "core/gui/RyGdiPlusFacade.h"

#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/painting/RyPainter.h"
#include "core/platform/gui/CairoCanvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace {

cairo_t* facadeContext(void* cr)
{
    return static_cast<cairo_t*>(cr);
}

void facadeSource(cairo_t* cr, std::uint32_t argb)
{
    // Each byte is scaled so that 255 becomes 1.0: 0x80FF0000 gives red 1.0, green and blue 0.0
    // and alpha 128 / 255, about 0.5.
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                          ((argb >> 24) & 0xff) / 255.0);
}

void facadeRoundedPath(cairo_t* cr, double x, double y, double w, double h, double q)
{
    constexpr double pi = 3.14159265358979323846;
    cairo_new_path(cr);
    if (q <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    // The arcs run clockwise on screen from the left edge: top left, top right, bottom right,
    // bottom left. The straight edges come from cairo_arc, which joins the current point to the
    // start of the next arc, so the order of the four calls matters.
    cairo_arc(cr, x + q, y + q, q, pi, 1.5 * pi);
    cairo_arc(cr, x + w - q, y + q, q, 1.5 * pi, 2 * pi);
    cairo_arc(cr, x + w - q, y + h - q, q, 0, 0.5 * pi);
    cairo_arc(cr, x + q, y + h - q, q, 0.5 * pi, pi);
    cairo_close_path(cr);
}

int facadeCornerRadius(const RyRect& rect, int radius)
{
    const int w = std::max(0, rect.width);
    const int h = std::max(0, rect.height);
    // A 100 x 20 rectangle with radius 16 gets min(16, 20 / 2) = 10. A side of 1 halves to 0 in
    // integer division, which gives square corners.
    const int q = std::min(radius, std::min(w, h) / 2);
    return radius < 0 || q <= 0 ? 0 : q;
}

}  // namespace

RyGdiPlusFacade::RyGdiPlusFacade(RyPainter* painter)
{
    if (painter == nullptr) {
        return;
    }
    const auto* graphics = static_cast<const RyNativeGraphics*>(painter->nativeHandle());
    if (graphics == nullptr || graphics->canvas == nullptr || graphics->canvas->context() == nullptr) {
        return;
    }
    cr_ = graphics->canvas->context();
    cairo_t* cr = facadeContext(cr_);
    // Balanced by the restore in the destructor, which runs under the same condition: cr_ is set.
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
}

RyGdiPlusFacade::~RyGdiPlusFacade()
{
    if (cr_ != nullptr) {
        cairo_restore(facadeContext(cr_));
    }
}

void RyGdiPlusFacade::intersectClip(const RyRect& rect)
{
    if (cr_ == nullptr) {
        return;
    }
    cairo_t* cr = facadeContext(cr_);
    // A path left on the context would otherwise become part of the clip region.
    cairo_new_path(cr);
    cairo_rectangle(cr, rect.x, rect.y, std::max(0, rect.width), std::max(0, rect.height));
    cairo_clip(cr);
}

void RyGdiPlusFacade::fillRect(const RyRect& rect, std::uint32_t argb)
{
    if (cr_ == nullptr) {
        return;
    }
    cairo_t* cr = facadeContext(cr_);
    cairo_new_path(cr);
    cairo_rectangle(cr, rect.x, rect.y, std::max(0, rect.width), std::max(0, rect.height));
    facadeSource(cr, argb);
    cairo_fill(cr);
}

void RyGdiPlusFacade::fillRoundedRect(const RyRect& rect, int radius, std::uint32_t argb)
{
    if (cr_ == nullptr) {
        return;
    }
    cairo_t* cr = facadeContext(cr_);
    facadeRoundedPath(cr, rect.x, rect.y, std::max(0, rect.width), std::max(0, rect.height),
                      facadeCornerRadius(rect, radius));
    // The rule stays set for later fills through this object; an outline that does not cross
    // itself fills alike under either rule.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    facadeSource(cr, argb);
    cairo_fill(cr);
}

void RyGdiPlusFacade::strokeRoundedRectInset(const RyRect& rect, int radius, std::uint32_t argb)
{
    if (cr_ == nullptr) {
        return;
    }
    cairo_t* cr = facadeContext(cr_);
    // The radius shrinks along with the path: radius 6 on a 40 x 20 rectangle strokes a 39 x 19
    // path at 5.5, and half the pen width brings the outer edge back to 6, in line with
    // fillRoundedRect.
    const int q = facadeCornerRadius(rect, radius);
    // A 1 px pen drawn inside the shape: the path half a pixel in.
    facadeRoundedPath(cr, rect.x + 0.5, rect.y + 0.5, std::max(0, rect.width) - 1.0,
                      std::max(0, rect.height) - 1.0, q > 0 ? q - 0.5 : 0.0);
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    facadeSource(cr, argb);
    cairo_stroke(cr);
}

void RyGdiPlusFacade::fillCircle(double cx, double cy, double radius, std::uint32_t argb)
{
    if (cr_ == nullptr || radius <= 0) {
        return;
    }
    constexpr double pi = 3.14159265358979323846;
    cairo_t* cr = facadeContext(cr_);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, radius, 0, 2 * pi);
    facadeSource(cr, argb);
    cairo_fill(cr);
}

void RyGdiPlusFacade::strokeLine(double x1, double y1, double x2, double y2, double width, std::uint32_t argb)
{
    if (cr_ == nullptr) {
        return;
    }
    cairo_t* cr = facadeContext(cr_);
    cairo_new_path(cr);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    facadeSource(cr, argb);
    cairo_stroke(cr);
}
