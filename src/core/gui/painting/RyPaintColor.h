// RyPaintColor: an opaque colour for RyPainter, three 32-bit components
// stored as given. Painters use only the low 8 bits of each component when
// they build a native colour (rgb()); clamped() limits each to 0 ... 255
// first. A value; any thread.
#pragma once

#include <algorithm>
#include <cstdint>

class RyPaintColor {
public:
    constexpr RyPaintColor() = default;
    constexpr RyPaintColor(std::int32_t r, std::int32_t g, std::int32_t b) : red(r), green(g), blue(b) {}

    // Each component limited to 0 ... 255.
    constexpr RyPaintColor clamped() const
    {
        return RyPaintColor(std::clamp(red, 0, 255), std::clamp(green, 0, 255), std::clamp(blue, 0, 255));
    }
    // `amount` added to each component, the sum capped at 255; there is no
    // lower limit (a negative amount can leave a component below 0).
    constexpr RyPaintColor lighter(std::int32_t amount) const
    {
        const auto add = [amount](std::int32_t c) {
            const std::int64_t sum = std::int64_t(c) + amount;
            return static_cast<std::int32_t>(std::max<std::int64_t>(std::min<std::int64_t>(sum, 255), INT32_MIN));
        };
        return RyPaintColor(add(red), add(green), add(blue));
    }
    // 0x00RRGGBB from the low 8 bits of each component.
    constexpr std::uint32_t rgb() const
    {
        return (static_cast<std::uint32_t>(red) & 0xff) << 16 | (static_cast<std::uint32_t>(green) & 0xff) << 8 |
               (static_cast<std::uint32_t>(blue) & 0xff);
    }
    friend constexpr bool operator==(const RyPaintColor&, const RyPaintColor&) = default;

    std::int32_t red = 0;
    std::int32_t green = 0;
    std::int32_t blue = 0;
};
