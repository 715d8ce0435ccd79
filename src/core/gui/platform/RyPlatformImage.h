// RyPlatformImage: a plain pixel buffer of a size and format, zero-filled
// at creation. Formats 1 and 2 take 3 bytes a pixel, every other format 4;
// lines are packed (bytes per line = bytes per pixel x width).
//
// A side above 32768 pixels throws std::length_error "Image too large"; a
// negative side gives an empty buffer. A value owned by its creator; not
// locked.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstdint>
#include <vector>

class RyPlatformImage {
public:
    RyPlatformImage(const RyPlatformSize& size, int format);
    virtual ~RyPlatformImage() = default;

    const RyPlatformSize& size() const noexcept { return size_; }
    int format() const noexcept { return format_; }
    int bytesPerPixel() const noexcept { return bytesPerPixel_; }
    int bytesPerLine() const noexcept { return bytesPerLine_; }
    std::vector<std::uint8_t>& pixels() noexcept { return pixels_; }
    const std::vector<std::uint8_t>& pixels() const noexcept { return pixels_; }

private:
    RyPlatformSize size_;
    int format_;
    int bytesPerPixel_;
    int bytesPerLine_;
    std::vector<std::uint8_t> pixels_;
};
