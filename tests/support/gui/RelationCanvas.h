// RelationCanvas: an image surface painted through the cairo painter, with
// the reads that picture tests compare by relation rather than against a
// stored picture: one pixel's distance from a colour, the bounding box of
// the pixels that differ from a background, the mean colour of the pixels
// that are mostly ink, and the mask of ink pixels in a region.
//
// Threads: the test's; the font system must be started (PinnedFonts) for
// anything that draws text.
#pragma once

#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyCairoPainter.h"
#include "core/gui/painting/RyNativeGraphics.h"
#include "core/platform/gui/CairoCanvas.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace ry::test {

class RelationCanvas {
public:
    struct Colour {
        int red = 0;
        int green = 0;
        int blue = 0;
    };

    RelationCanvas(int width, int height)
        : canvas_(ry::plat::gui::CairoCanvas::createImage(width, height)), width_(width), height_(height)
    {
        graphics_.canvas = canvas_.get();
        graphics_.kind = RyNativeGraphics::Kind::Image;
    }
    bool valid() const noexcept { return canvas_ != nullptr; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }

    // Clears to `background`, then runs `draw` on a cairo painter bound to
    // the surface.
    void paint(const std::function<void(RyPainter&)>& draw, const RyPaintColor& background = RyPaintColor(0, 0, 0))
    {
        RyCairoPainter painter;
        RyPlatformPaintEvent target;
        target.nativeContext = &graphics_;
        target.clientSize = RyPlatformSize(width_, height_);
        painter.begin(target);
        painter.clear(background);
        draw(painter);
        painter.end();
    }

    Colour at(int x, int y) const
    {
        const std::uint32_t p = canvas_->pixel(x, y);
        return Colour{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                      static_cast<int>(p & 0xff)};
    }
    // The largest per-channel distance of the pixel from `colour`.
    int distance(int x, int y, const RyPaintColor& colour) const
    {
        const Colour c = at(x, y);
        return std::max({std::abs(c.red - colour.red), std::abs(c.green - colour.green),
                         std::abs(c.blue - colour.blue)});
    }
    bool near(int x, int y, const RyPaintColor& colour, int tolerance) const
    {
        return distance(x, y, colour) <= tolerance;
    }

    // The bounding box of the pixels of `region` farther than `threshold`
    // from `background`; width and height 0 when there is none.
    RyRect inkBox(const RyRect& region, const RyPaintColor& background, int threshold = 40) const
    {
        int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
        forEach(region, [&](int x, int y) {
            if (distance(x, y, background) <= threshold)
                return;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x);
            bottom = std::max(bottom, y);
        });
        if (right < 0)
            return RyRect();
        return RyRect(left, top, right - left + 1, bottom - top + 1);
    }

    // The mean colour of the pixels of `region` at least `minDistance` from
    // `background`: for antialiased text on a plain fill, the pixels almost
    // fully covered, whose mean is the text colour. Count 0: all zero.
    Colour meanInk(const RyRect& region, const RyPaintColor& background, int minDistance, int* count = nullptr) const
    {
        long long r = 0, g = 0, b = 0, n = 0;
        forEach(region, [&](int x, int y) {
            if (distance(x, y, background) < minDistance)
                return;
            const Colour c = at(x, y);
            r += c.red;
            g += c.green;
            b += c.blue;
            ++n;
        });
        if (count != nullptr)
            *count = static_cast<int>(n);
        if (n == 0)
            return Colour{};
        return Colour{static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
    }

    // One flag per pixel of `region`, row by row: farther than `threshold`
    // from `background`.
    std::vector<bool> inkMask(const RyRect& region, const RyPaintColor& background, int threshold = 60) const
    {
        std::vector<bool> mask;
        forEach(region, [&](int x, int y) { mask.push_back(distance(x, y, background) > threshold); });
        return mask;
    }

private:
    void forEach(const RyRect& region, const std::function<void(int, int)>& visit) const
    {
        const int x0 = std::max(region.x, 0), y0 = std::max(region.y, 0);
        const int x1 = std::min(region.x + region.width, width_), y1 = std::min(region.y + region.height, height_);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                visit(x, y);
    }

    std::unique_ptr<ry::plat::gui::CairoCanvas> canvas_;
    RyNativeGraphics graphics_;
    int width_;
    int height_;
};

}  // namespace ry::test
