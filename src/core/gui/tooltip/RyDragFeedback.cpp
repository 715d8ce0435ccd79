/*
 * Places a small label box beside the pointer, paints it and asks the window to repaint the areas
 * it covers or leaves. The box is not stored: show, moveTo, hide and paint each recompute it with
 * geometryAt from the current fields. The area to invalidate therefore has to be worked out before
 * the fields behind the old box change, and after those behind the new box are set.
 */
#include "core/gui/tooltip/RyDragFeedback.h"

#include "core/gui/paint/RyRepaint.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/base/RySaturate.h"
#include "core/gui/tooltip/RyTextWidthSeam.h"
#include "core/gui/base/RyWidgetPlatform.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kDragMarkSize = 16;
constexpr int kDragBoxHeight = 26;
constexpr int kDragBoxMaxWidth = 360;

}  // namespace

RyDragFeedback::RyDragFeedback() : clientSize_([](void* handle) { return windowClientSize(handle); }) {}

RyRect RyDragFeedback::geometryAt(std::int32_t px, std::int32_t py) const
{
    int textWidth = 0;
    // Without a window or a label the text width stays 0, so the box is 44 wide with the mark and
    // 30 without.
    if (window.handle != nullptr && !text.isEmpty()) {
        const std::optional<int> measured = RyTextWidthSeam::measure(font, text, window.handle);
        textWidth = std::max(measured ? *measured : RyTextWidthSeam::fallbackWidth(text), 0);
    }
    // 64 bits: a label measured near INT_MAX must not wrap below the limits.
    const std::int64_t wanted = std::max<std::int64_t>(std::int64_t(textWidth) + (showMark ? 44 : 20), 30);
    // An empty query counts as an unknown client size, since calling an empty std::function
    // throws.
    const std::optional<RyPlatformSize> client =
        window.handle != nullptr && clientSize_ ? clientSize_(window.handle) : std::nullopt;
    int maximum = kDragBoxMaxWidth;
    if (client && client->width > 0) {
        // A client 200 wide limits the box to 184; the outer max keeps the limit positive in a
        // very narrow window.
        maximum = std::max(std::min(client->width - 16, kDragBoxMaxWidth), 1);
    }
    const auto clampedPos = [](std::int64_t v) {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
    };
    RyRect box(clampedPos(std::int64_t(px) + 18), clampedPos(std::int64_t(py) + 18),
               static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(wanted, maximum), 1)), kDragBoxHeight);
    if (client && client->width > 0 && client->height > 0) {
        box.width = std::max(std::min(box.width, client->width), 1);
        box.height = std::max(std::min(box.height, client->height), 1);
        // The size is cut first so that the position can be fitted to it: in a client 200 wide, a
        // box 144 wide wanted at x 168 moves to 56. The inner max keeps the upper bound from
        // dropping below 0, as std::clamp needs ordered bounds.
        box.x = std::clamp(box.x, 0, std::max(client->width - box.width, 0));
        box.y = std::clamp(box.y, 0, std::max(client->height - box.height, 0));
    }
    return box;
}

void RyDragFeedback::paint(RyPainter* painter)
{
    if (!active || painter == nullptr) {
        return;
    }
    const RyRect box = geometryAt(x, y);
    if (box.width < 1 || box.height < 1) {
        return;
    }
    const RyPaintColor mark = acceptDrop ? RyPaintColor(59, 130, 246) : RyPaintColor(239, 68, 68);
    painter->fillRoundedRect(box, 10, RyPaintColor(255, 255, 255), mark, 1);
    // Takes off the same 44 or 20 that geometryAt added, so a box 144 wide leaves 100 for a label
    // measured at 100. In a box cut to a narrow client this can reach 0 or less, hence the test
    // before drawing.
    const RyRect label(box.x + 10, box.y, box.width - (showMark ? 44 : 20), box.height);
    if (label.width > 0 && !text.isEmpty()) {
        painter->drawText(label, text, 36, RyPaintColor(15, 23, 42), font);
    }
    if (!showMark) {
        return;
    }
    // The mark ends 10 short of the right edge and starts 8 after the label's area; in a
    // full-height box it sits 5 below the top.
    const RyRect circle(box.x + box.width - 26, box.y + (box.height - kDragMarkSize) / 2, kDragMarkSize,
                        kDragMarkSize);
    painter->fillEllipse(circle, mark, mark, 0);
    const RyPaintColor white(255, 255, 255);
    if (acceptDrop) {
        const int cx = circle.x + kDragMarkSize / 2;
        const int cy = circle.y + kDragMarkSize / 2;
        painter->drawLine(cx - 4, cy, cx + 4, cy, white, 2);
        painter->drawLine(cx, cy - 4, cx, cy + 4, white, 2);
    } else {
        painter->drawLine(circle.x + 4, circle.y + 12, circle.x + 12, circle.y + 4, white, 2);
    }
}

RyDragFeedback& dragFeedbackOverlay()
{
    static RyDragFeedback overlay;
    return overlay;
}

void RyDragFeedback::invalidateBox_(const RyRect& box)
{
    if (window.handle == nullptr)
        return;
    RyWidgetPlatform& platform = widgetPlatform();
    platform.invalidateWindowRect(window, box);
    platform.wakeUp();
}

void RyDragFeedback::show(const RyNativeWindowRef& target, const RyString& label, const RyFont& labelFont,
                          std::int32_t px, std::int32_t py, bool mark, bool accept)
{
    if (target.handle == nullptr)
        return;
    // hide needs the old window, label and position to find the box to erase, so it runs before
    // they are overwritten.
    if (active)
        hide();
    window = target;
    text = label;
    font = labelFont;
    showMark = mark;
    acceptDrop = accept;
    x = px;
    y = py;
    active = true;
    // Comes after the fields are stored because geometryAt reads the window, text, font and mark
    // from them.
    invalidateBox_(geometryAt(x, y));
}

void RyDragFeedback::moveTo(std::int32_t px, std::int32_t py)
{
    if (!active)
        return;
    // Taken before the position changes; otherwise the old box would not be repainted and its
    // image could stay behind.
    const RyRect before = geometryAt(x, y);
    x = px;
    y = py;
    const RyRect after = geometryAt(x, y);
    // One rectangle covers both boxes: moving a box 144 wide from x 100 to 130 invalidates 100 to
    // 274. The right and bottom edges are summed in 64 bits so they cannot overflow.
    const std::int64_t left = std::min(before.x, after.x);
    const std::int64_t top = std::min(before.y, after.y);
    const std::int64_t right = std::max(std::int64_t(before.x) + before.width, std::int64_t(after.x) + after.width);
    const std::int64_t bottom =
        std::max(std::int64_t(before.y) + before.height, std::int64_t(after.y) + after.height);
    invalidateBox_(RyRect(static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                          ry::gui::satClampExtent(right - left), ry::gui::satClampExtent(bottom - top)));
}

void RyDragFeedback::hide()
{
    if (!active)
        return;
    // Must precede the resets: with `window` cleared invalidateBox_ does nothing, and with `text`
    // cleared the box would come out narrower than the one drawn.
    invalidateBox_(geometryAt(x, y));
    active = false;
    text = RyString();
    acceptDrop = true;
    window = RyNativeWindowRef();
}
