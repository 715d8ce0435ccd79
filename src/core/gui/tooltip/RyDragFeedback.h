// RyDragFeedback: the box that follows the pointer while an item is
// dragged, with the item's label and an accept (blue plus) or refuse (red
// slash) mark; drawn by the window's paint path after the widgets.
//
// Its users set the fields, invalidate the union of the old and new boxes
// (invalidateWindowRect) and wake the loop; to hide it they invalidate the
// last box, clear `active` and `text`, set `acceptDrop` back to true and
// `window` to null.
//
// The label is plain text: it reaches drawText as given, never read as
// markup or mnemonics, since it is an item's text and may be user data.
//
// Threads: the GUI thread. dragFeedbackOverlay() is the process's one
// instance (made on first use, thread-safe initialisation); tests may make
// their own.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/base/RyWidget.h"
#include "core/types/RyString.h"

#include <functional>
#include <optional>

class RyPainter;

class RyDragFeedback {
public:
    // GetClientRect of a native window: nothing when unknown.
    using ClientSizeQuery = std::function<std::optional<RyPlatformSize>(void* handle)>;

    // The client size comes from the current integration's windows.
    RyDragFeedback();

    RyNativeWindowRef window;
    RyString text;
    RyFont font{RyString("Segoe UI"), 9, 400};
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool showMark = true;
    bool acceptDrop = true;
    bool active = false;

    // The box for a pointer at (px, py): 18 right and below it, the label's
    // width plus 44 with the mark (20 without), at least 30 and at most
    // min(client width - 16, 360) (at least 1), 26 high, and kept inside a
    // known, non-empty client area. The label is measured in `window`
    // (7 pixels per character when that fails).
    RyRect geometryAt(std::int32_t px, std::int32_t py) const;
    // Draws the box at the stored position while active; nothing for a null
    // painter or a box with a side below 1.
    void paint(RyPainter* painter);

    // The operations the item views drive a drag with. Each invalidates the
    // box areas it touches in the window and wakes the loop.
    // show: nothing when `target` holds no window; a visible box is hidden
    // first; then the fields are stored and the box at (px, py) shown.
    void show(const RyNativeWindowRef& target, const RyString& label, const RyFont& labelFont, std::int32_t px,
              std::int32_t py, bool mark, bool accept);
    // Nothing while hidden; else the union of the old and new boxes.
    void moveTo(std::int32_t px, std::int32_t py);
    // Nothing while hidden; else the last box, then the fields reset.
    void hide();

    void TEST_setClientSizeQuery(ClientSizeQuery query) { clientSize_ = std::move(query); }

private:
    void invalidateBox_(const RyRect& box);

    ClientSizeQuery clientSize_;
};

RyDragFeedback& dragFeedbackOverlay();
