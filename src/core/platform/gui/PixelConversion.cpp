#include "core/platform/gui/PixelConversion.h"

#include <algorithm>

namespace ry::plat::gui {

std::uint32_t premultipliedPixel(std::uint32_t p) noexcept
{
    const std::uint32_t a = p >> 24;
    if (a == 0xff) {
        return p;
    }
    const auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (pre((p >> 16) & 0xff) << 16) | (pre((p >> 8) & 0xff) << 8) | pre(p & 0xff);
}

std::uint32_t straightPixel(std::uint32_t p) noexcept
{
    const std::uint32_t a = p >> 24;
    if (a == 0xff) {
        return p;
    }
    if (a == 0) {
        return 0;
    }
    // A decoder may hand out a channel above its alpha; it is capped rather
    // than wrapped.
    const auto straight = [a](std::uint32_t c) { return std::min<std::uint32_t>((c * 255 + a / 2) / a, 255); };
    return (a << 24) | (straight((p >> 16) & 0xff) << 16) | (straight((p >> 8) & 0xff) << 8) | straight(p & 0xff);
}

void premultiplyPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = premultipliedPixel(in[i]);
    }
}

void straightenPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept
{
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = straightPixel(in[i]);
    }
}

}  // namespace ry::plat::gui
