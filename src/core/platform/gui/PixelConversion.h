// Conversions between the two alpha forms of 32-bit 0xAARRGGBB pixels:
// straight (what RyImage and NativeIcon hold) and premultiplied (what cairo
// draws from and decodes into). Pure code, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ry::plat::gui {

// Each colour channel scaled by alpha / 255, rounded to nearest.
std::uint32_t premultipliedPixel(std::uint32_t straight) noexcept;
// Each colour channel c of a premultiplied pixel becomes c x 255 / alpha
// (rounded, at most 255); alpha 0 gives 0 (a transparent pixel has no
// colour to recover).
std::uint32_t straightPixel(std::uint32_t premultiplied) noexcept;

// How one visual's pixels lie in a ZPixmap image the server takes.
struct PixelFormat {
    int depth = 24;
    int bitsPerPixel = 32;  // 16 and 32 are written
    int scanlinePad = 32;   // each row rounded up to this many bits
    std::uint32_t redMask = 0xFF0000u;
    std::uint32_t greenMask = 0x00FF00u;
    std::uint32_t blueMask = 0x0000FFu;
    bool msbFirst = false;  // the server's image byte order
};

// `width` x `height` straight 0xAARRGGBB pixels as ZPixmap rows in
// `format`: each channel scaled to its mask's bits (rounded); at depth 32
// premultiplied, with alpha in the bits no mask covers. Empty for a size of
// 0 or less or a format it cannot write.
std::vector<std::uint8_t> packPixels(const std::uint32_t* argb, int width, int height, const PixelFormat& format);

// `count` pixels from `in` to `out`; the two may be the same buffer.
void premultiplyPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept;
void straightenPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept;

}  // namespace ry::plat::gui
