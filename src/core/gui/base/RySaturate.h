// Saturating integer arithmetic for widget geometry: sizes and positions are
// int32 and a widget's largest size is 2147483647, so "width + 16" or
// "max-width + padding" must neither wrap nor be undefined behaviour.
//
// Each operation computes in int64 and clamps the result: the plain forms to
// the int32 range, the extent forms to [0, 2147483647] (a size never goes
// negative). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace ry::gui {

constexpr std::int32_t kMaxExtent = std::numeric_limits<std::int32_t>::max();

constexpr std::int32_t satClamp(std::int64_t value) noexcept
{
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

constexpr std::int32_t satClampExtent(std::int64_t value) noexcept
{
    return value < 0 ? 0 : (value > kMaxExtent ? kMaxExtent : static_cast<std::int32_t>(value));
}

constexpr std::int32_t satAdd(std::int32_t a, std::int32_t b) noexcept
{
    return satClamp(std::int64_t{a} + b);
}

constexpr std::int32_t satSub(std::int32_t a, std::int32_t b) noexcept
{
    return satClamp(std::int64_t{a} - b);
}

constexpr std::int32_t satMul(std::int32_t a, std::int32_t b) noexcept
{
    return satClamp(std::int64_t{a} * b);
}

constexpr std::int32_t satAddExtent(std::int32_t a, std::int32_t b) noexcept
{
    return satClampExtent(std::int64_t{a} + b);
}

constexpr std::int32_t satMulExtent(std::int32_t a, std::int32_t b) noexcept
{
    return satClampExtent(std::int64_t{a} * b);
}

// The point size a font takes for a pixel size at 96 dots per inch:
// (px x 72 + 48) / 96, at least 1, in 64 bits; 0 for px <= 0 (a pixel size
// that leaves the point size as it is).
constexpr std::int32_t pointSizeForPixelSize(std::int32_t px) noexcept
{
    if (px <= 0) {
        return 0;
    }
    const std::int64_t points = (std::int64_t{px} * 72 + 48) / 96;
    return points < 1 ? 1 : satClamp(points);
}

}  // namespace ry::gui
