/*
 * Draws a zig-zag below a text run as alternating rising and falling strokes, after leaving early
 * for formats without a wave style. Positions are computed in 64 bits and narrowed only for
 * drawLine.
 */
#include "core/gui/text/RyWaveUnderline.h"

#include "core/gui/painting/RyPainter.h"
#include "core/gui/text/RyCharFormat.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace {

int waveClampedInt(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

void drawWaveUnderline(RyPainter* painter, const RyRect& rect, int width, const RyCharFormat& format,
                       const RyPaintColor& fallback)
{
    if (painter == nullptr || width <= 0 || !format.hasUnderlineStyle() || format.underlineStyle == 0 ||
        format.underlineStyle == 1) {
        return;
    }
    const RyPaintColor color = format.underlineColorOr(fallback);
    // With rect.y 10 and height 20 the low points lie at 26 and the peaks at 24.
    const std::int64_t bottom = std::int64_t(rect.y) + std::max<std::int64_t>(2, std::int64_t(rect.height) - 4);
    const int yb = waveClampedInt(bottom);
    const int yt = waveClampedInt(std::max<std::int64_t>(rect.y, bottom - 2));
    const std::int64_t end = std::min<std::int64_t>(std::int64_t(rect.x) + width, INT_MAX);
    std::int64_t x = rect.x;
    while (x < end) {
        const std::int64_t peak = std::min(x + 2, end);
        const std::int64_t next = std::min(x + 4, end);
        painter->drawLine(waveClampedInt(x), yb, waveClampedInt(peak), yt, color, 1);
        // A run that ends at or before the peak has no falling stroke: at width 5 the second
        // period is a single stroke from 4 to 5.
        if (peak < next) {
            painter->drawLine(waveClampedInt(peak), yt, waveClampedInt(next), yb, color, 1);
        }
        x = next;
    }
}
