/*
 * Allocates a packed pixel buffer once, at construction, and fills it with one colour on request.
 * The constructor's early returns leave the buffer null and the line length 0, which is how the
 * other methods recognise an empty image.
 */
#include "core/gui/platform/RyImagePlatformImage.h"

#include <cstring>

RyImagePlatformImage::RyImagePlatformImage(const RyPlatformSize& size, int format) : size_(size), format_(format)
{
    if (size.width <= 0 || size.height <= 0) {
        return;
    }
    const std::int64_t line = std::int64_t(bytesPerPixel(format)) * size.width;
    if (line * size.height > kMaxImageBytes) {
        return;
    }
    bytesPerLine_ = static_cast<int>(line);
    // Value-initialised: the buffer starts zero-filled.
    pixels_.reset(new std::uint8_t[static_cast<std::size_t>(line * size.height)]());
}

void RyImagePlatformImage::fill(std::uint32_t argb)
{
    if (pixels_ == nullptr) {
        return;
    }
    const auto a = static_cast<std::uint8_t>(argb >> 24);
    const auto r = static_cast<std::uint8_t>(argb >> 16);
    const auto g = static_cast<std::uint8_t>(argb >> 8);
    const auto b = static_cast<std::uint8_t>(argb);
    // Starts in the order of format 3; the switch reorders it for 1 and 4. For 0xFF102030 the
    // bytes are 30 20 10 FF in format 3, 10 20 30 in format 1 and FF 30 20 10 in format 4.
    std::uint8_t pixel[4] = {b, g, r, a};
    switch (format_) {
    case 1: pixel[0] = r; pixel[1] = g; pixel[2] = b; break;
    case 2: break;
    case 4: pixel[0] = a; pixel[1] = b; pixel[2] = g; pixel[3] = r; break;
    default: break;
    }
    const int step = bytesPerPixel(format_);
    // One line is written pixel by pixel, the others copied from it.
    std::uint8_t* first = pixels_.get();
    for (int x = 0; x < size_.width; ++x) {
        std::memcpy(first + std::size_t(x) * std::size_t(step), pixel, std::size_t(step));
    }
    for (int y = 1; y < size_.height; ++y) {
        std::memcpy(first + std::size_t(y) * std::size_t(bytesPerLine_), first, std::size_t(bytesPerLine_));
    }
}
