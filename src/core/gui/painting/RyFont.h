// RyFont: the font a RyPainter draws text with, as a value of six fields
// (family, point size, pixel size, weight, italic, underline). Equality
// compares those fields only; a painter's native font handle, when it keeps
// one, is never part of the value.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

class RyFont {
public:
    RyFont() = default;
    explicit RyFont(const RyString& family, std::int32_t pointSize = 9, std::int32_t weight = 400)
        : family_(family), pointSize_(pointSize), weight_(weight)
    {
    }

    const RyString& family() const noexcept { return family_; }
    std::int32_t pointSize() const noexcept { return pointSize_; }
    // Above 0: the size in pixels, taking precedence over the point size.
    std::int32_t pixelSize() const noexcept { return pixelSize_; }
    std::int32_t weight() const noexcept { return weight_; }
    bool italic() const noexcept { return italic_; }
    bool underline() const noexcept { return underline_; }

    void setFamily(const RyString& family) { family_ = family; }
    void setPointSize(std::int32_t size) noexcept { pointSize_ = size; }
    void setPixelSize(std::int32_t size) noexcept { pixelSize_ = size; }
    void setWeight(std::int32_t weight) noexcept { weight_ = weight; }
    void setItalic(bool on) noexcept { italic_ = on; }
    void setUnderline(bool on) noexcept { underline_ = on; }

    friend bool operator==(const RyFont& a, const RyFont& b)
    {
        return a.family_ == b.family_ && a.pointSize_ == b.pointSize_ && a.pixelSize_ == b.pixelSize_ &&
               a.weight_ == b.weight_ && a.italic_ == b.italic_ && a.underline_ == b.underline_;
    }

private:
    RyString family_ = RyString("Segoe UI");
    std::int32_t pointSize_ = 9;
    std::int32_t pixelSize_ = 0;
    std::int32_t weight_ = 400;
    bool italic_ = false;
    bool underline_ = false;
};
