// ClickTracker: turns a second press of the same button, soon enough and
// close enough to the first, into a double click, as the window procedure
// expects (the X server reports only presses).
//
// A press counts as a double click when the previous press was of the same
// button on the same window at most 500 ms earlier and at most 2 px away in
// each direction; the press after a double click starts anew.
//
// Not locked; the GUI thread.
#pragma once

#include <cstdint>

namespace ry::plat::gui {

class ClickTracker {
public:
    static constexpr std::uint32_t kIntervalMs = 500;
    static constexpr int kSlopPx = 2;

    // True when this press is a double click.
    bool press(std::uint32_t window, int button, int x, int y, std::uint32_t timeMs);
    void reset() noexcept { last_ = Press{}; }

private:
    struct Press {
        std::uint32_t window = 0;
        int button = 0;
        int x = 0;
        int y = 0;
        std::uint32_t time = 0;
    };
    Press last_;
};

}  // namespace ry::plat::gui
