// RyTrayMenuLayout: where the rows of the tray's pop-up menu lie, which row
// a point or a key reaches, and where a pop-up goes on the screen. Pure
// values; the X11 tray host draws and runs the menu from them.
//
// Rows stack from the top inside a 1-pixel frame and a 4-pixel margin: an
// entry 24 high, a separator 9. The width is the widest text plus 12 on
// each side, at least 120. Separators are never chosen and the keys step
// over them.
//
// Threads: any (values only).
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <cstddef>
#include <vector>

class RyTrayMenuLayout {
public:
    static constexpr int kFrame = 1;
    static constexpr int kMargin = 4;
    static constexpr int kEntryHeight = 24;
    static constexpr int kSeparatorHeight = 9;
    static constexpr int kTextInset = 12;
    static constexpr int kMinWidth = 120;

    // separators[i]: row i is a separator; textWidths[i]: its text's width
    // (ignored for separators; missing values count 0).
    RyTrayMenuLayout(const std::vector<bool>& separators, const std::vector<int>& textWidths);

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    std::size_t count() const noexcept { return rows_.size(); }
    const RyRect& row(std::size_t index) const { return rows_.at(index); }
    bool selectable(int index) const noexcept;
    // The entry under (x, y) in the menu's coordinates; -1 outside the
    // rows or on a separator.
    int entryAt(int x, int y) const noexcept;
    // The next selectable row from `from` in `direction` (+1 down, -1 up),
    // wrapping around; from -1 starts at the first (or, going up, the
    // last). -1 when no row is selectable.
    int step(int from, int direction) const noexcept;

    // The menu's top-left for a pointer at (px, py): at the pointer, opened
    // to the left or upwards where it would leave `area`, then held inside
    // it (its top-left corner wins when the menu is larger than the area).
    static RyRect placeMenu(int px, int py, int width, int height, const RyRect& area);
    // A tool tip 16 right and 22 below the pointer, above it when it would
    // leave the area's bottom, then held inside the area.
    static RyRect placeToolTip(int px, int py, int width, int height, const RyRect& area);

private:
    std::vector<RyRect> rows_;
    std::vector<bool> separators_;
    int width_ = 0;
    int height_ = 0;
};
