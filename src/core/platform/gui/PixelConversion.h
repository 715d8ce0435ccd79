// Conversions between the two alpha forms of 32-bit 0xAARRGGBB pixels:
// straight (what RyImage and NativeIcon hold) and premultiplied (what cairo
// draws from and decodes into). Pure code, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ry::plat::gui {

// Each colour channel scaled by alpha / 255, rounded to nearest.
std::uint32_t premultipliedPixel(std::uint32_t straight) noexcept;
// Each colour channel c of a premultiplied pixel becomes c x 255 / alpha
// (rounded, at most 255); alpha 0 gives 0 (a transparent pixel has no
// colour to recover).
std::uint32_t straightPixel(std::uint32_t premultiplied) noexcept;

// `count` pixels from `in` to `out`; the two may be the same buffer.
void premultiplyPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept;
void straightenPixels(const std::uint32_t* in, std::uint32_t* out, std::size_t count) noexcept;

}  // namespace ry::plat::gui
