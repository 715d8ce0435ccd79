#include "core/gui/painting/RyGeneratedIcons.h"

#include <algorithm>
#include <cmath>

namespace {

// The drawing in unit coordinates (the square is 0 ... 1 both ways). The
// glyph's letters are strokes of half-width kAppStroke around circles and
// vertical segments; scripts/make_icons.py carries the same numbers.
constexpr double kAppCornerRadius = 0.22;
constexpr double kAppStroke = 0.034;
constexpr double kAppBowl = 0.082;       // radius of the letters' bowls
constexpr double kAppBowlY = 0.50;       // their centre's height
constexpr double kAppDescender = 0.19;   // how far a "p" stem reaches below the bowl
constexpr double kAppLetterX[3] = {0.245, 0.5, 0.755};

bool insideAppSquare(double x, double y)
{
    const double cx = std::clamp(x, kAppCornerRadius, 1.0 - kAppCornerRadius);
    const double cy = std::clamp(y, kAppCornerRadius, 1.0 - kAppCornerRadius);
    const double dx = x - cx;
    const double dy = y - cy;
    return x >= 0 && x <= 1 && y >= 0 && y <= 1 && dx * dx + dy * dy <= kAppCornerRadius * kAppCornerRadius;
}

bool nearAppRing(double x, double y, double cx)
{
    return std::abs(std::hypot(x - cx, y - kAppBowlY) - kAppBowl) <= kAppStroke;
}

bool nearAppStem(double x, double y, double sx, double top, double bottom)
{
    const double dy = y < top ? top - y : y > bottom ? y - bottom : 0.0;
    return std::hypot(x - sx, dy) <= kAppStroke;
}

bool insideAppGlyph(double x, double y)
{
    // "a": a bowl with a stem on its right, to the baseline.
    const double a = kAppLetterX[0];
    if (nearAppRing(x, y, a) || nearAppStem(x, y, a + kAppBowl, kAppBowlY - kAppBowl, kAppBowlY + kAppBowl)) {
        return true;
    }
    // Two "p": a bowl with a stem on its left, below the baseline.
    for (const double p : {kAppLetterX[1], kAppLetterX[2]}) {
        if (nearAppRing(x, y, p) || nearAppStem(x, y, p - kAppBowl, kAppBowlY - kAppBowl, kAppBowlY + kAppBowl + kAppDescender)) {
            return true;
        }
    }
    return false;
}

}  // namespace

RyImage RyGeneratedIcons::applicationImage(int side)
{
    side = std::clamp(side, 1, ry::plat::gui::kMaxIconSide);
    RyImage image(side, side, 0);
    constexpr int kSamples = 4;
    const std::uint32_t blue[3] = {(kApplicationBlue >> 16) & 0xff, (kApplicationBlue >> 8) & 0xff,
                                   kApplicationBlue & 0xff};
    for (int py = 0; py < side; ++py) {
        for (int px = 0; px < side; ++px) {
            int inside = 0;
            int white = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double x = (px + (sx + 0.5) / kSamples) / side;
                    const double y = (py + (sy + 0.5) / kSamples) / side;
                    if (insideAppSquare(x, y)) {
                        ++inside;
                        white += insideAppGlyph(x, y) ? 1 : 0;
                    }
                }
            }
            if (inside == 0) {
                continue;
            }
            // Straight alpha: the colour is that of the covered samples
            // alone, the coverage goes to alpha.
            const auto channel = [&](std::uint32_t c) {
                return static_cast<std::uint32_t>((c * std::uint32_t(inside - white) + 255u * std::uint32_t(white) +
                                                   std::uint32_t(inside) / 2) /
                                                  std::uint32_t(inside));
            };
            const auto alpha = static_cast<std::uint32_t>((255 * inside + kSamples * kSamples / 2) / (kSamples * kSamples));
            image.pixels[std::size_t(py) * std::size_t(side) + std::size_t(px)] =
                (alpha << 24) | (channel(blue[0]) << 16) | (channel(blue[1]) << 8) | channel(blue[2]);
        }
    }
    return image;
}

ry::plat::gui::NativeIcon RyGeneratedIcons::applicationIcon(int side)
{
    RyImage image = applicationImage(side > 0 ? side : ry::plat::gui::kSmallIconSide);
    return ry::plat::gui::NativeIcon{image.width, image.height, std::move(image.pixels)};
}
