// RyImage: pixels for RyPainter::drawImage, a value. Format 1 is 32-bit
// 0xAARRGGBB pixels with straight alpha, row after row without padding;
// `pixels` is expected to hold width x height values, and painters check
// that before reading (a short buffer draws nothing).
#pragma once

#include <cstdint>
#include <vector>

struct RyImage {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t format = 1;
    std::vector<std::uint32_t> pixels;

    RyImage() = default;
    // A width x height image of format 1 filled with `argb`; negative sides
    // give an empty buffer.
    RyImage(std::int32_t w, std::int32_t h, std::uint32_t argb = 0)
        : width(w), height(h),
          pixels(w > 0 && h > 0 ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0, argb)
    {
    }
    friend bool operator==(const RyImage&, const RyImage&) = default;
};
