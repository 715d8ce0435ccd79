#include "core/platform/gui/ClickTracker.h"

#include <cstdlib>

namespace ry::plat::gui {

bool ClickTracker::press(std::uint32_t window, int button, int x, int y, std::uint32_t timeMs)
{
    // Server time wraps after about 49 days; the unsigned difference stays
    // right across the wrap.
    const bool doubled = last_.button == button && last_.window == window && button != 0 &&
                         timeMs - last_.time <= kIntervalMs && std::abs(x - last_.x) <= kSlopPx &&
                         std::abs(y - last_.y) <= kSlopPx;
    if (doubled) {
        last_ = Press{};
    } else {
        last_ = Press{window, button, x, y, timeMs};
    }
    return doubled;
}

}  // namespace ry::plat::gui
