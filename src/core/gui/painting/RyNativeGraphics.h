// RyNativeGraphics: the native drawing surface a paint event carries to a
// platform painter (RyPlatformPaintEvent::nativeContext). An image surface
// is drawn into directly; a window surface is painted through the window's
// back buffer.
//
// The canvas is not owned; whoever made the record keeps it alive for the
// frame. Threads: the painting thread.
#pragma once

namespace ry::plat::gui {
class CairoCanvas;
}

struct RyNativeGraphics {
    enum class Kind { Image, Window };

    ry::plat::gui::CairoCanvas* canvas = nullptr;
    Kind kind = Kind::Image;
};
