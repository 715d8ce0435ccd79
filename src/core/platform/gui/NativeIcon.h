// NativeIcon: one window-manager icon picture, the form _NET_WM_ICON takes:
// width x height 32-bit pixels 0xAARRGGBB with straight (not premultiplied)
// alpha, row after row. It stands where a native icon handle would: a
// value, owned by whoever holds it, and an empty one means "no icon".
#pragma once

#include <cstdint>
#include <vector>

namespace ry::plat::gui {

struct NativeIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;

    bool isNull() const noexcept { return width <= 0 || height <= 0 || argb.empty(); }
    friend bool operator==(const NativeIcon&, const NativeIcon&) = default;
};

// The sides of the two icons a window carries (small and large).
constexpr int kSmallIconSide = 16;
constexpr int kLargeIconSide = 32;
// Sides an icon read from outside may have.
constexpr int kMaxIconSide = 256;

}  // namespace ry::plat::gui
