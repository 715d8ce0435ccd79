// RyImage: pixels for RyPainter::drawImage and icons, a value. Format 1 is
// 32-bit 0xAARRGGBB pixels with straight alpha, row after row without
// padding; `pixels` is expected to hold width x height values, and
// readers check that before reading (painters draw nothing for a short
// buffer, an icon passes it over). Copies are independent; const use from
// several threads is safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct RyImage {
    // The largest pixel buffer the sized constructor makes.
    static constexpr std::int64_t kMaxPixelBytes = std::int64_t(256) * 1024 * 1024;

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = 1;
    std::vector<std::uint32_t> pixels;

    RyImage() = default;
    // A w x h image of format 1 filled with `argb`. A side of 0 or less, or
    // a buffer above kMaxPixelBytes (computed in 64 bits), gives an empty
    // image: both sides 0 and no pixels, nothing allocated.
    RyImage(std::int32_t w, std::int32_t h, std::uint32_t argb = 0)
    {
        if (w <= 0 || h <= 0 || std::int64_t(w) * h * 4 > kMaxPixelBytes) {
            return;
        }
        width = w;
        height = h;
        pixels.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), argb);
    }
    bool isNull() const noexcept { return width <= 0 || height <= 0 || pixels.empty(); }
    // Whether the buffer holds the width x height pixels the sides claim.
    bool hasAllPixels() const noexcept
    {
        return width > 0 && height > 0 && std::int64_t(pixels.size()) >= std::int64_t(width) * height;
    }
    friend bool operator==(const RyImage&, const RyImage&) = default;
};
