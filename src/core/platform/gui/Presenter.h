// Presenter: where a window frame is drawn and how it reaches the window.
// A painter acquires the window's back buffer at the frame's size, draws
// into it, then presents one rectangle of it, which lands on the window at
// the same position.
//
// BackBufferPresenter (BackBufferPresenter.h) is the X11 form; tests use
// the recording fake in fake/gui/RecordingPresenter.h.
//
// Threads: the painting thread; an implementation says what else it allows.
#pragma once

#include "core/platform/gui/CairoCanvas.h"

#include <cstdint>

namespace ry::plat::gui {

class Presenter {
public:
    virtual ~Presenter() = default;

    // The back buffer of `window`, exactly width x height; null when none
    // can be had (a side outside 1 ... 32767, no memory, no such window).
    // It stays valid until the window's next acquire with another size or
    // the window's end. `late`, when given, is set when the last frame was
    // still being shown and the wait for it ran out.
    virtual CairoCanvas* acquire(std::uint32_t window, int width, int height, bool* late) = 0;
    // Puts `rect` of the window's back buffer onto the window at the same
    // position; false when nothing was put.
    virtual bool present(std::uint32_t window, const CanvasRect& rect) = 0;
};

}  // namespace ry::plat::gui
