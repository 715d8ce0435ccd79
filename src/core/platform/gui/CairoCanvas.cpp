/*
 * Draws shapes and images with cairo on 32-bit image surfaces, in cairo's own memory or in a
 * buffer the caller lends. Colours are 0xRRGGBB values and positions whole pixels. Crisp
 * operations turn antialiasing off so that rectangles and straight lines land on exact pixels;
 * curves, polygons and slanted lines are smoothed. Operations put back the pen, dash and antialias
 * settings they change, so their order affects only what covers what, while clipRect lasts until
 * the matching restore. Pixels are read back through row, which flushes cairo's drawing first.
 */
#include "core/platform/gui/CairoCanvas.h"

#include "core/platform/gui/PixelConversion.h"

#include <algorithm>
#include <cairo.h>
#include <cmath>

namespace ry::plat::gui {

namespace {

// cairo measures angles in radians from the positive x axis towards positive y, clockwise on
// screen: 1 quarter points down, 2 left, 3 up.
constexpr double kQuarter = M_PI / 2;

cairo_t* as(void* cr)
{
    return static_cast<cairo_t*>(cr);
}

// 0xff8000 becomes 1.0, about 0.502 and 0.0; bits above the lowest 24 are ignored.
void setColor(cairo_t* cr, std::uint32_t rgb)
{
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

// The rounded rectangle of (x, y, w, h) with corner radii in the order
// top-left, top-right, bottom-right, bottom-left; a radius 0 is a corner.
void cornerPath(cairo_t* cr, double x, double y, double w, double h, const double r[4])
{
    // Without a new sub-path the first arc would be joined by a line to whatever point was current
    // before.
    cairo_new_sub_path(cr);
    if (r[0] > 0) {
        // cairo_arc first draws a line from the current point to the arc's start, and these lines
        // form the straight edges. With x = y = 0, w = 100 and radii 10, this arc ends at (10, 0)
        // and the next starts at (90, 0), which gives the top edge.
        cairo_arc(cr, x + r[0], y + r[0], r[0], 2 * kQuarter, 3 * kQuarter);
    } else {
        cairo_move_to(cr, x, y);
    }
    if (r[1] > 0) {
        cairo_arc(cr, x + w - r[1], y + r[1], r[1], 3 * kQuarter, 4 * kQuarter);
    } else {
        cairo_line_to(cr, x + w, y);
    }
    if (r[2] > 0) {
        cairo_arc(cr, x + w - r[2], y + h - r[2], r[2], 0, kQuarter);
    } else {
        cairo_line_to(cr, x + w, y + h);
    }
    if (r[3] > 0) {
        cairo_arc(cr, x + r[3], y + h - r[3], r[3], kQuarter, 2 * kQuarter);
    } else {
        cairo_line_to(cr, x, y + h);
    }
    cairo_close_path(cr);
}

// Fills the corner path, then strokes it shrunk by half the pen so the
// outline stays inside the shape.
void fillAndInsetStroke(cairo_t* cr, const CanvasRect& rect, const double radii[4], std::uint32_t fill,
                        std::uint32_t border, int borderWidth)
{
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cornerPath(cr, rect.x, rect.y, rect.width, rect.height, radii);
    setColor(cr, fill);
    cairo_fill(cr);
    if (borderWidth > 0) {
        // A 100 x 40 rect at (0, 0) with a pen of 2 is stroked along (1, 1, 98, 38), so the pen
        // covers exactly the outermost 2 pixels.
        const double half = borderWidth / 2.0;
        double inner[4];
        for (int i = 0; i < 4; ++i) {
            // Radius 8 with a pen of 2 gives 7, and the pen's outer edge runs at 8 again. A radius
            // of half the pen or less becomes a plain corner.
            inner[i] = std::max(0.0, radii[i] - half);
        }
        // A pen wider than the shape would make the size negative and turn the path inside out.
        cornerPath(cr, rect.x + half, rect.y + half, std::max(0.0, rect.width - 2 * half),
                   std::max(0.0, rect.height - 2 * half), inner);
        cairo_set_line_width(cr, borderWidth);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        setColor(cr, border);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

}  // namespace

std::unique_ptr<CairoCanvas> CairoCanvas::createImage(int width, int height)
{
    return createImageSurface_(width, height, false);
}

std::unique_ptr<CairoCanvas> CairoCanvas::createTransparentImage(int width, int height)
{
    return createImageSurface_(width, height, true);
}

// The format decides the start state: ARGB32 begins fully transparent, RGB24 begins black and
// leaves the top byte of each pixel unused.
std::unique_ptr<CairoCanvas> CairoCanvas::createImageSurface_(int width, int height, bool withAlpha)
{
    if (width < 1 || height < 1 || width > 32767 || height > 32767) {
        return nullptr;
    }
    cairo_surface_t* surface =
        cairo_image_surface_create(withAlpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
    // cairo reports failure through the status of the surface it returns, not through a null
    // pointer; that error surface is destroyed like any other.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    std::unique_ptr<CairoCanvas> canvas(new CairoCanvas());
    canvas->surface_ = surface;
    // The context takes its own reference to the surface; the canvas keeps the first one, and the
    // destructor gives up both.
    canvas->cr_ = cairo_create(surface);
    canvas->width_ = width;
    canvas->height_ = height;
    return canvas;
}

// Row length in bytes. BackBufferTable sizes its segment with it and createOver lays out its rows
// by it, so the two agree.
int CairoCanvas::imageStride(int width)
{
    return cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, width);
}

// Borrows the memory: data must hold imageStride(width) * height bytes and outlive the canvas,
// which never frees it. Pixels already there are kept, not cleared.
std::unique_ptr<CairoCanvas> CairoCanvas::createOver(void* data, int width, int height)
{
    if (data == nullptr || width < 1 || height < 1 || width > 32767 || height > 32767) {
        return nullptr;
    }
    cairo_surface_t* surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(data),
                                                                   CAIRO_FORMAT_RGB24, width, height,
                                                                   imageStride(width));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    std::unique_ptr<CairoCanvas> canvas(new CairoCanvas());
    canvas->surface_ = surface;
    canvas->cr_ = cairo_create(surface);
    canvas->width_ = width;
    canvas->height_ = height;
    return canvas;
}

CairoCanvas::~CairoCanvas()
{
    cairo_destroy(as(cr_));
    cairo_surface_destroy(static_cast<cairo_surface_t*>(surface_));
}

// Outside the canvas the answer is 0, the same as for a black pixel.
std::uint32_t CairoCanvas::pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return 0;
    }
    // Drops the top byte, which is unused in RGB24 and alpha in ARGB32; on a transparent image the
    // colour therefore comes back premultiplied.
    return row(y)[x] & 0xffffff;
}

// y is not checked and must lie in 0 ... height - 1. The flush makes pending drawing visible in
// memory, and BackBufferTable::put calls row(0) for that alone.
const std::uint32_t* CairoCanvas::row(int y) const
{
    auto* surface = static_cast<cairo_surface_t*>(surface_);
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    // The stride counts bytes, so the offset is added before the cast: with a stride of 400, row 3
    // starts at byte 1200.
    return reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
}

// Saves the clip along with the other drawing state; restore is how a clip set by clipRect is
// widened again.
void CairoCanvas::save()
{
    cairo_save(as(cr_));
}

void CairoCanvas::restore()
{
    cairo_restore(as(cr_));
}

// Narrows the current clip to its overlap with rect and never widens it. A negative size counts as
// 0, which leaves an empty clip where nothing is drawn.
void CairoCanvas::clipRect(const CanvasRect& rect)
{
    cairo_rectangle(as(cr_), rect.x, rect.y, std::max(rect.width, 0), std::max(rect.height, 0));
    cairo_clip(as(cr_));
}

// Covers everything inside the current clip.
void CairoCanvas::paint(std::uint32_t rgb)
{
    setColor(as(cr_), rgb);
    cairo_paint(as(cr_));
}

void CairoCanvas::fillRectCrisp(const CanvasRect& rect, std::uint32_t rgb)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    // The commonest operation of a frame: only the antialias setting is put
    // back (every operation sets its own colour), sparing a state copy.
    cairo_t* cr = as(cr_);
    const cairo_antialias_t previous = cairo_get_antialias(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
    setColor(cr, rgb);
    cairo_fill(cr);
    cairo_set_antialias(cr, previous);
}

// A wider pen spreads to both sides of the path: with lineWidth 3 it reaches one pixel outside the
// rectangle and two pixels in.
void CairoCanvas::strokeRectCrisp(const CanvasRect& rect, std::uint32_t rgb, int lineWidth)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    cairo_t* cr = as(cr_);
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // Through the pixel centres: a 1-px pen covers the first and the last
    // column and row of the rectangle.
    cairo_rectangle(cr, rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1);
    cairo_set_line_width(cr, std::max(lineWidth, 1));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColor(cr, rgb);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Draws horizontal and vertical lines as filled rectangles; a slanted line draws nothing here and
// belongs to lineSmooth.
void CairoCanvas::lineCrisp(int x1, int y1, int x2, int y2, std::uint32_t rgb, int lineWidth)
{
    const int width = std::max(lineWidth, 1);
    // The end point is not drawn; the pen is centred on the line.
    const int before = (width - 1) / 2;
    // (2, 5) to (8, 5) with width 3 fills columns 2 to 7 and rows 4 to 6, the same in either
    // direction. With width 4 the extra row goes below. Two equal points give length 0 and draw
    // nothing.
    if (y1 == y2) {
        fillRectCrisp(CanvasRect{std::min(x1, x2), y1 - before, std::abs(x2 - x1), width}, rgb);
    } else if (x1 == x2) {
        fillRectCrisp(CanvasRect{x1 - before, std::min(y1, y2), width, std::abs(y2 - y1)}, rgb);
    }
}

void CairoCanvas::dashedRectCrisp(const CanvasRect& rect, std::uint32_t rgb, int lineWidth, int dash, int gap)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    cairo_t* cr = as(cr_);
    // cairo puts the context into an error state for a negative dash length or a pattern of zeros
    // only, so both parts are at least 1.
    const double pattern[2] = {static_cast<double>(std::max(dash, 1)), static_cast<double>(std::max(gap, 1))};
    cairo_save(cr);
    cairo_set_dash(cr, pattern, 2, 0);
    // Round or square caps would lengthen each dash by half the pen at both ends and eat into the
    // gaps.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_rectangle(cr, rect.x + 0.5, rect.y + 0.5, rect.width - 1, rect.height - 1);
    cairo_set_line_width(cr, std::max(lineWidth, 1));
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    setColor(cr, rgb);
    cairo_stroke(cr);
    cairo_restore(cr);
}

void CairoCanvas::roundedRect(const CanvasRect& rect, int radius, std::uint32_t fill, std::uint32_t border,
                              int borderWidth)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    // Limited to half the shorter side: radius 99 on a 100 x 30 rect becomes 15, which turns the
    // short ends into half circles. A negative radius becomes 0.
    const double r = std::max(0.0, std::min(std::min(rect.width, rect.height) / 2.0, static_cast<double>(radius)));
    const double radii[4] = {r, r, r, r};
    fillAndInsetStroke(as(cr_), rect, radii, fill, border, borderWidth);
}

void CairoCanvas::cornersRect(const CanvasRect& rect, const int radii[4], std::uint32_t fill, std::uint32_t border,
                              int borderWidth)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    // Half the shorter side, so that two neighbouring corners fit on one edge. This is integer
    // division: a shorter side of 31 allows 15, where roundedRect allows 15.5.
    const int limit = std::max(0, std::min(rect.width, rect.height) / 2);
    double clamped[4];
    for (int i = 0; i < 4; ++i) {
        clamped[i] = std::clamp(radii[i], 0, limit);
    }
    fillAndInsetStroke(as(cr_), rect, clamped, fill, border, borderWidth);
}

void CairoCanvas::ellipse(const CanvasRect& rect, bool filled, std::uint32_t fill, std::uint32_t border,
                          int borderWidth)
{
    if (rect.width <= 0 || rect.height <= 0) {
        return;
    }
    cairo_t* cr = as(cr_);
    // Adds a unit circle stretched to the box. The scaling is undone before any stroke, so the pen
    // keeps an even width all round instead of being stretched too.
    const auto path = [cr](double x, double y, double w, double h) {
        cairo_new_sub_path(cr);
        cairo_save(cr);
        cairo_translate(cr, x + w / 2, y + h / 2);
        // When the border is as wide as the shape, the inset path has size 0 or less; a zero scale
        // cannot be inverted and would put the context into an error state.
        cairo_scale(cr, std::max(w, 0.001) / 2, std::max(h, 0.001) / 2);
        cairo_arc(cr, 0, 0, 1, 0, 4 * kQuarter);
        cairo_restore(cr);
    };
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    if (filled) {
        path(rect.x, rect.y, rect.width, rect.height);
        setColor(cr, fill);
        cairo_fill(cr);
    }
    // The path is inset by half the pen, so the outline stays inside rect. With filled false and
    // no border, nothing is drawn.
    if (borderWidth > 0) {
        const double half = borderWidth / 2.0;
        path(rect.x + half, rect.y + half, rect.width - 2 * half, rect.height - 2 * half);
        cairo_set_line_width(cr, borderWidth);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        setColor(cr, border);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

void CairoCanvas::polygon(const CanvasPoint* points, int count, std::uint32_t fill, std::uint32_t border,
                          int borderWidth)
{
    if (points == nullptr || count < 3) {
        return;
    }
    cairo_t* cr = as(cr_);
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    // Where the outline crosses itself, areas enclosed an even number of times stay empty, such as
    // the middle of a five-pointed star drawn in one stroke.
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_move_to(cr, points[0].x, points[0].y);
    for (int i = 1; i < count; ++i) {
        cairo_line_to(cr, points[i].x, points[i].y);
    }
    cairo_close_path(cr);
    setColor(cr, fill);
    if (borderWidth > 0) {
        // Keeps the path for the stroke below; a plain cairo_fill would clear it. The pen is
        // centred on the outline, so half of it lies outside the polygon.
        cairo_fill_preserve(cr);
        cairo_set_line_width(cr, borderWidth);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        setColor(cr, border);
        cairo_stroke(cr);
    } else {
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

// Whole coordinates lie on pixel edges, so a horizontal 1-pixel line at y = 5 spreads over rows 4
// and 5 at half strength; lineCrisp avoids that. The round caps reach half the pen beyond both
// ends.
void CairoCanvas::lineSmooth(int x1, int y1, int x2, int y2, std::uint32_t rgb, int lineWidth)
{
    cairo_t* cr = as(cr_);
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x2, y2);
    cairo_set_line_width(cr, std::max(lineWidth, 1));
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setColor(cr, rgb);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// pixels must hold imageWidth * imageHeight values with no gap between rows. The whole image is
// converted on each call, even when source is a small part of it.
void CairoCanvas::image(const std::uint32_t* pixels, int imageWidth, int imageHeight, const CanvasRect& source,
                        const CanvasRect& target)
{
    if (pixels == nullptr || source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0) {
        return;
    }
    // cairo wants premultiplied alpha; the caller's pixels are straight.
    cairo_surface_t* tmp = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, imageWidth, imageHeight);
    if (cairo_surface_status(tmp) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(tmp);
        return;
    }
    unsigned char* data = cairo_image_surface_get_data(tmp);
    const int stride = cairo_image_surface_get_stride(tmp);
    for (int y = 0; y < imageHeight; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        premultiplyPixels(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(imageWidth), row,
                          static_cast<std::size_t>(imageWidth));
    }
    // The pixels were written behind cairo's back, and it must be told before it uses the surface
    // as a source.
    cairo_surface_mark_dirty(tmp);
    cairo_t* cr = as(cr_);
    cairo_save(cr);
    // The clip confines the cairo_paint below to target; with the padded source it would otherwise
    // colour everything around it.
    cairo_rectangle(cr, target.x, target.y, target.width, target.height);
    cairo_clip(cr);
    cairo_translate(cr, target.x, target.y);
    // With source x 10, width 50 and target x 100, width 100, the scale is 2: image column 10
    // lands at 100 and column 60 at 200.
    cairo_scale(cr, static_cast<double>(target.width) / source.width, static_cast<double>(target.height) / source.height);
    cairo_set_source_surface(cr, tmp, -source.x, -source.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    // When scaling, the filter samples past the image border; repeating the edge pixels keeps the
    // rim from fading into transparency.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(tmp);
}

}  // namespace ry::plat::gui
