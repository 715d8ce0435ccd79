// CairoCanvas: drawing on a cairo RGB24 image surface in the two styles
// the painter needs, with plain types only (no cairo type leaves the
// platform layer).
//
// Crisp operations (rectangles, outlines, axis-parallel lines, dashes) are
// drawn without antialiasing on pixel boundaries: a fill of (x, y, w, h)
// sets exactly w x h pixels, a 1-px outline covers columns x and x + w - 1,
// a line from (x1, y) to (x2, y) covers x1 ... x2 - 1. Smooth operations
// (rounded and per-corner rectangles, ellipses, polygons, diagonal lines,
// images) are antialiased with coordinates unchanged; their outlines lie
// inside the shape (the path shrunk by half the pen).
//
// Colours are 0xRRGGBB and opaque. Images come as straight 0xAARRGGBB and
// are premultiplied into a temporary surface before they are drawn.
//
// Threads: one canvas on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ry::plat::gui {

struct CanvasRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct CanvasPoint {
    int x = 0;
    int y = 0;
};

class CairoCanvas {
public:
    // A width x height RGB24 surface, all black; null for a side outside
    // 1 ... 32767 or when cairo refuses it.
    static std::unique_ptr<CairoCanvas> createImage(int width, int height);
    // A width x height ARGB32 surface, all transparent (pictures with
    // alpha: window icons); its rows hold premultiplied 0xAARRGGBB.
    static std::unique_ptr<CairoCanvas> createTransparentImage(int width, int height);
    // An RGB24 surface over `data` (stride imageStride(width), height rows),
    // which the caller owns and keeps until the canvas is gone.
    static std::unique_ptr<CairoCanvas> createOver(void* data, int width, int height);
    // The bytes of one RGB24 row as cairo lays it out.
    static int imageStride(int width);
    ~CairoCanvas();
    CairoCanvas(const CairoCanvas&) = delete;
    CairoCanvas& operator=(const CairoCanvas&) = delete;

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // 0xRRGGBB at (x, y) once drawing is flushed; 0 outside the surface.
    std::uint32_t pixel(int x, int y) const;
    // The cairo_t, for code of this layer only.
    void* context() const noexcept { return cr_; }
    // Row `y` of the surface as 0x00RRGGBB values, or premultiplied
    // 0xAARRGGBB for a transparent image (drawing flushed first); `y` must
    // lie inside the surface.
    const std::uint32_t* row(int y) const;

    void save();
    void restore();
    void clipRect(const CanvasRect& rect);
    // The whole current clip area.
    void paint(std::uint32_t rgb);

    void fillRectCrisp(const CanvasRect& rect, std::uint32_t rgb);
    void strokeRectCrisp(const CanvasRect& rect, std::uint32_t rgb, int lineWidth);
    // Axis-parallel only; width at least 1, centred on the line.
    void lineCrisp(int x1, int y1, int x2, int y2, std::uint32_t rgb, int lineWidth);
    void dashedRectCrisp(const CanvasRect& rect, std::uint32_t rgb, int lineWidth, int dash, int gap);

    // Smooth shapes: filled with `fill`, then outlined inside with `border`
    // when borderWidth > 0.
    void roundedRect(const CanvasRect& rect, int radius, std::uint32_t fill, std::uint32_t border, int borderWidth);
    // Radii top-left, top-right, bottom-right, bottom-left, each clamped to
    // 0 ... min(width, height) / 2; a radius 0 keeps its corner square.
    void cornersRect(const CanvasRect& rect, const int radii[4], std::uint32_t fill, std::uint32_t border,
                     int borderWidth);
    void ellipse(const CanvasRect& rect, bool filled, std::uint32_t fill, std::uint32_t border, int borderWidth);
    // Even-odd fill.
    void polygon(const CanvasPoint* points, int count, std::uint32_t fill, std::uint32_t border, int borderWidth);
    void lineSmooth(int x1, int y1, int x2, int y2, std::uint32_t rgb, int lineWidth);
    // `pixels` straight ARGB, imageWidth x imageHeight (the caller checked
    // the buffer); the source part scaled into `target`.
    void image(const std::uint32_t* pixels, int imageWidth, int imageHeight, const CanvasRect& source,
               const CanvasRect& target);

private:
    CairoCanvas() = default;
    static std::unique_ptr<CairoCanvas> createImageSurface_(int width, int height, bool withAlpha);

    void* surface_ = nullptr;  // cairo_surface_t
    void* cr_ = nullptr;       // cairo_t
    int width_ = 0;
    int height_ = 0;
};

}  // namespace ry::plat::gui
