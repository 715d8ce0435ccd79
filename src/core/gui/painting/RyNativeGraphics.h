// RyNativeGraphics: the native drawing surface a paint event carries to a
// platform painter (RyPlatformPaintEvent::nativeContext). An image surface
// is drawn into directly; a window surface is painted into the window's
// back buffer, which its presenter (Presenter.h) hands out and puts on the
// window.
//
// Neither the canvas nor the presenter is owned; whoever made the record
// keeps them alive for the frame. Threads: the painting thread.
#pragma once

#include <cstdint>

namespace ry::plat::gui {
class CairoCanvas;
class Presenter;
}  // namespace ry::plat::gui

struct RyNativeGraphics {
    enum class Kind { Image, Window };

    // Image: the surface. Window: the back buffer of the frame being
    // painted, set by the painter's begin.
    ry::plat::gui::CairoCanvas* canvas = nullptr;
    Kind kind = Kind::Image;
    ry::plat::gui::Presenter* presenter = nullptr;  // Window: its presenter and id
    std::uint32_t window = 0;
};
