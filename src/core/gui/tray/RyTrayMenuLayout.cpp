/*
 * Computes the tray menu's geometry once, in the constructor, and answers hit tests and key steps
 * from the stored rows. rows_ and separators_ share their indices, and entryAt and step both rely
 * on selectable to reject separators. The static placing functions use no layout state: each picks
 * a side of the pointer, then holdInside corrects the result.
 */
#include "core/gui/tray/RyTrayMenuLayout.h"

#include <algorithm>

RyTrayMenuLayout::RyTrayMenuLayout(const std::vector<bool>& separators, const std::vector<int>& textWidths)
    : separators_(separators)
{
    int widest = 0;
    for (std::size_t i = 0; i < separators.size(); ++i) {
        if (!separators[i] && i < textWidths.size()) {
            widest = std::max(widest, textWidths[i]);
        }
    }
    // A widest text of 100 gives 100 + 24 + 10 = 134; one of 80 gives 114 and is raised to 120.
    width_ = std::max(kMinWidth, widest + 2 * kTextInset + 2 * (kFrame + kMargin));
    int y = kFrame + kMargin;
    const int rowWidth = width_ - 2 * (kFrame + kMargin);
    for (const bool separator : separators) {
        const int h = separator ? kSeparatorHeight : kEntryHeight;
        rows_.emplace_back(kFrame + kMargin, y, rowWidth, h);
        y += h;
    }
    // Entry, separator, entry start at 5, 29 and 38 and end at 62, so the height is 67.
    height_ = y + kMargin + kFrame;
}

bool RyTrayMenuLayout::selectable(int index) const noexcept
{
    return index >= 0 && static_cast<std::size_t>(index) < separators_.size() && !separators_[static_cast<std::size_t>(index)];
}

int RyTrayMenuLayout::entryAt(int x, int y) const noexcept
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const RyRect& r = rows_[i];
        // Right and bottom edges are exclusive, so a border between two rows belongs to the lower
        // one.
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
            return selectable(static_cast<int>(i)) ? static_cast<int>(i) : -1;
        }
    }
    return -1;
}

int RyTrayMenuLayout::step(int from, int direction) const noexcept
{
    const int n = static_cast<int>(rows_.size());
    if (n == 0) {
        return -1;
    }
    const int d = direction < 0 ? -1 : 1;
    // An outside start is put just before the first or after the last row, so the first step lands
    // on that end.
    int at = from < 0 || from >= n ? (d > 0 ? -1 : n) : from;
    for (int tried = 0; tried < n; ++tried) {
        // Adding n keeps the index from going negative: with 3 rows, up from 0 gives 2.
        at = ((at + d) % n + n) % n;
        if (selectable(at)) {
            return at;
        }
    }
    return -1;
}

namespace {

RyRect holdInside(int x, int y, int width, int height, const RyRect& area)
{
    // The outer max makes the area's left edge win when the width does not fit.
    x = std::max(area.x, std::min(x, area.x + area.width - width));
    y = std::max(area.y, std::min(y, area.y + area.height - height));
    return RyRect(x, y, width, height);
}

}  // namespace

RyRect RyTrayMenuLayout::placeMenu(int px, int py, int width, int height, const RyRect& area)
{
    int x = px;
    int y = py;
    if (x + width > area.x + area.width) {
        x = px - width;
    }
    if (y + height > area.y + area.height) {
        y = py - height;
    }
    return holdInside(x, y, width, height, area);
}

RyRect RyTrayMenuLayout::placeToolTip(int px, int py, int width, int height, const RyRect& area)
{
    int y = py + 22;
    if (y + height > area.y + area.height) {
        y = py - height - 4;
    }
    return holdInside(px + 16, y, width, height, area);
}
