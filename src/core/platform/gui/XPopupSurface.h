// XPopupSurface: a small override-redirect window that shows a picture
// drawn elsewhere: the tray's pop-up menu and its tool tip. The window
// manager never sees it; it lies above the other windows where it is put.
//
// show() maps it at (x, y) with the given size; present() puts 0x00RRGGBB
// rows into it (in strips that fit one request). grab() takes pointer and
// keyboard, every pointer event then reported to this window in its own
// coordinates (a press outside lies outside 0 ... width); false when the
// server refused either grab, and then neither is held.
//
// workAreaAt: the rectangle a pop-up at (x, y) must stay within: the RandR
// monitor holding the point (the root without one), cut to the root's
// _NET_WORKAREA when a manager set it.
//
// Threads: the GUI thread (the connection's).
#pragma once

#include "core/platform/gui/XConnection.h"

#include <cstdint>
#include <string>

namespace ry::plat::gui {

struct PopupArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const PopupArea&, const PopupArea&) = default;
};

PopupArea workAreaAt(XConnection& connection, int x, int y);
// The pointer's root position (one round trip); false without one.
bool pointerPosition(XConnection& connection, int& x, int& y);

// An event of the pop-up's window; x and y in its coordinates (outside
// 0 ... size while a grab reports a click elsewhere).
struct PopupEvent {
    enum class Kind { Expose, ButtonPress, ButtonRelease, Motion, KeyPress, Other };
    Kind kind = Kind::Other;
    int x = 0;
    int y = 0;
    int button = 0;
    const void* event = nullptr;  // the raw event (keys)
};

class XPopupSurface {
public:
    // `instance` and `className` become WM_CLASS, so tests can find it.
    XPopupSurface(XConnection& connection, std::string instance, std::string className);
    ~XPopupSurface();
    XPopupSurface(const XPopupSurface&) = delete;
    XPopupSurface& operator=(const XPopupSurface&) = delete;

    // Creates the window when there is none, moves, sizes and maps it;
    // false when the server refused it.
    bool show(int x, int y, int width, int height);
    void hide();
    bool visible() const noexcept { return window_ != 0 && mapped_; }
    // `rows` holds height rows of `stride` 32-bit pixels, at least width each.
    void present(const std::uint32_t* pixels, int stride, int width, int height);
    bool grab();
    void ungrab();

    // True when `event` is this window's; `out` says what it was.
    bool handleEvent(const void* event, PopupEvent& out) const;

    std::uint32_t window() const noexcept { return window_; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }

private:
    XConnection& c_;
    std::string class_;
    std::uint32_t window_ = 0;
    std::uint32_t gc_ = 0;
    bool mapped_ = false;
    bool grabbed_ = false;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace ry::plat::gui
