// RyPlatformImage: an in-memory pixel surface of a size and a pixel format,
// as the platform integration's createImage hands it out.
//
// Formats and their bytes in memory, per pixel:
//   1 Rgb24   red, green, blue
//   2 Bgr24   blue, green, red
//   3 Argb32  blue, green, red, alpha (a 32-bit word 0xAARRGGBB); also
//             every format value not listed here
//   4 Rgba32  alpha, blue, green, red (a 32-bit word 0xRRGGBBAA)
// Lines are packed: bytesPerLine is 3 x width for formats 1 and 2, else
// 4 x width, and the buffer holds height lines, zero at creation.
//
// An image is empty when a side is 0 or less or its buffer would pass
// kMaxImageBytes (sizes are computed in 64 bits, so no side can make them
// wrap): it keeps the size it was asked for, but bytesPerLine is 0, both
// bit accessors answer null and fill does nothing. Nothing is allocated for
// it and nothing throws.
//
// The owner (whoever createImage returned it to) may hand it to one thread
// at a time; it is not locked.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstddef>
#include <cstdint>

class RyPlatformImage {
public:
    // Larger buffers make an empty image.
    static constexpr std::int64_t kMaxImageBytes = std::int64_t(256) * 1024 * 1024;

    virtual ~RyPlatformImage() = default;
    virtual RyPlatformSize size() const = 0;
    virtual int format() const = 0;
    virtual int bytesPerLine() const = 0;
    // Height x bytesPerLine bytes; null for an empty image.
    virtual const std::uint8_t* constBits() const = 0;
    virtual std::uint8_t* bits() = 0;
    // Every pixel gets the channels of `argb` (0xAARRGGBB) in the format's
    // byte order; formats 1 and 2 drop the alpha.
    virtual void fill(std::uint32_t argb) = 0;

    // Bytes of one pixel of `format`.
    static int bytesPerPixel(int format) noexcept { return format == 1 || format == 2 ? 3 : 4; }
    bool isEmpty() const { return constBits() == nullptr; }
    // height x bytesPerLine.
    std::size_t byteCount() const
    {
        return static_cast<std::size_t>(bytesPerLine()) * static_cast<std::size_t>(isEmpty() ? 0 : size().height);
    }
};
