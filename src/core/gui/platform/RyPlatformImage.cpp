#include "core/gui/platform/RyPlatformImage.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Past this an image is refused rather than letting the byte counts wrap.
constexpr int kMaxSide = 32768;

int checkedSide(int side)
{
    if (side > kMaxSide) {
        throw std::length_error("Image too large");
    }
    return std::max(side, 0);
}

}  // namespace

RyPlatformImage::RyPlatformImage(const RyPlatformSize& size, int format)
    : size_(size),
      format_(format),
      bytesPerPixel_(format == 1 || format == 2 ? 3 : 4),
      bytesPerLine_(bytesPerPixel_ * checkedSide(size.width))
{
    pixels_.assign(static_cast<std::size_t>(bytesPerLine_) * static_cast<std::size_t>(checkedSide(size.height)), 0);
}
