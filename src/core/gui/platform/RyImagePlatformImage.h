// RyImagePlatformImage: RyPlatformImage over a plain zero-filled buffer in
// process memory, the image createImage makes (also reachable as
// RyWin32PlatformImage, the name the frame code uses). RyPlatformImage.h
// gives the formats and the empty-image rule.
#pragma once

#include "core/gui/platform/RyPlatformImage.h"

#include <memory>

class RyImagePlatformImage final : public RyPlatformImage {
public:
    RyImagePlatformImage(const RyPlatformSize& size, int format);

    RyPlatformSize size() const override { return size_; }
    int format() const override { return format_; }
    int bytesPerLine() const override { return bytesPerLine_; }
    const std::uint8_t* constBits() const override { return pixels_.get(); }
    std::uint8_t* bits() override { return pixels_.get(); }
    void fill(std::uint32_t argb) override;

private:
    RyPlatformSize size_;
    int format_;
    int bytesPerLine_ = 0;
    std::unique_ptr<std::uint8_t[]> pixels_;  // null for an empty image
};

using RyWin32PlatformImage = RyImagePlatformImage;
