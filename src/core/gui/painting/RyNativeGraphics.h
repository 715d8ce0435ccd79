// RyNativeGraphics: the native drawing surface a paint event carries to a
// platform painter (RyPlatformPaintEvent::nativeContext). An image surface
// is drawn into directly; a window surface is painted through the window's
// back buffer (BackBufferTable.h), its dirty rectangle put on the window.
//
// The canvas is not owned; whoever made the record keeps it alive for the
// frame. Threads: the painting thread.
#pragma once

#include <cstdint>

namespace ry::plat::gui {
class CairoCanvas;
class XConnection;
}  // namespace ry::plat::gui

struct RyNativeGraphics {
    enum class Kind { Image, Window };

    ry::plat::gui::CairoCanvas* canvas = nullptr;  // Image: the surface
    Kind kind = Kind::Image;
    ry::plat::gui::XConnection* connection = nullptr;  // Window: its connection and id
    std::uint32_t window = 0;
};
