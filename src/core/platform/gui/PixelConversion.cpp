/*
 * Turns straight 0xAARRGGBB pixels into premultiplied ones and back, and lays straight pixels out
 * in the bytes an X server image needs. Two single-pixel functions hold the arithmetic and the
 * buffer loops apply them pixel by pixel. packPixels premultiplies only when the format keeps
 * alpha, then places each channel through scaledIntoMask and writes the bytes in the format's
 * order. Nothing is shared between calls.
 */
#include "core/platform/gui/PixelConversion.h"

#include <algorithm>
#include <bit>

namespace ry::plat::gui {

std::uint32_t premultipliedPixel(std::uint32_t p) noexcept
{
    const std::uint32_t a = p >> 24;
    if (a == 0xff) {
        return p;
    }
    // Adding 127 before dividing by 255 rounds to nearest: c 200 at alpha 128 gives 25727 / 255 =
    // 100. No channel can end above its alpha.
    const auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return (a << 24) | (pre((p >> 16) & 0xff) << 16) | (pre((p >> 8) & 0xff) << 8) | pre(p & 0xff);
}

std::uint32_t straightPixel(std::uint32_t p) noexcept
{
    const std::uint32_t a = p >> 24;
    if (a == 0xff) {
        return p;
    }
    // This must come before the divisions by alpha below.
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

namespace {

// An 8-bit channel in the bits of `mask`.
std::uint32_t scaledIntoMask(std::uint32_t channel, std::uint32_t mask) noexcept
{
    if (mask == 0) {
        return 0;
    }
    // The mask's bits must be contiguous for top to be the channel's highest value. With mask
    // 0x07E0 the shift is 5 and top is 63, so channel 128 becomes 8191 / 255 = 32 and lands as
    // 0x0400.
    const int shift = std::countr_zero(mask);
    const std::uint32_t top = mask >> shift;
    return ((channel * top + 127) / 255) << shift & mask;
}

}  // namespace

std::vector<std::uint8_t> packPixels(const std::uint32_t* argb, int width, int height, const PixelFormat& format)
{
    const int bytesPerPixel = format.bitsPerPixel / 8;
    if (width <= 0 || height <= 0 || argb == nullptr || (bytesPerPixel != 2 && bytesPerPixel != 4) ||
        format.scanlinePad < 8 || format.scanlinePad % 8 != 0) {
        return {};
    }
    const std::size_t padBytes = static_cast<std::size_t>(format.scanlinePad / 8);
    // Rows round up to whole pad units: 3 pixels of 2 bytes with a 32-bit pad take (6 + 3) / 4 * 4
    // = 8 bytes, and the spare bytes stay zero.
    const std::size_t rowBytes =
        (static_cast<std::size_t>(width) * static_cast<std::size_t>(bytesPerPixel) + padBytes - 1) / padBytes * padBytes;
    std::vector<std::uint8_t> out(rowBytes * static_cast<std::size_t>(height), 0);
    const std::uint32_t colourBits = format.redMask | format.greenMask | format.blueMask;
    // At other depths this is 0, so alpha is dropped and the colours go out unscaled by it.
    const std::uint32_t alphaMask = format.depth == 32 ? ~colourBits : 0;
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = out.data() + rowBytes * static_cast<std::size_t>(y);
        for (int x = 0; x < width; ++x) {
            std::uint32_t p = argb[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
            if (alphaMask != 0) {
                p = premultipliedPixel(p);
            }
            const std::uint32_t value = scaledIntoMask((p >> 16) & 0xff, format.redMask) |
                                        scaledIntoMask((p >> 8) & 0xff, format.greenMask) |
                                        scaledIntoMask(p & 0xff, format.blueMask) |
                                        scaledIntoMask(p >> 24, alphaMask);
            std::uint8_t* at = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytesPerPixel);
            for (int b = 0; b < bytesPerPixel; ++b) {
                const int byte = format.msbFirst ? bytesPerPixel - 1 - b : b;
                at[b] = static_cast<std::uint8_t>(value >> (8 * byte));
            }
        }
    }
    return out;
}

}  // namespace ry::plat::gui
