// PopupWindow: a pop-up of its own outside every managed window (a
// drop-down list): an override-redirect X window of type
// _NET_WM_WINDOW_TYPE_DROPDOWN_MENU, WM_TRANSIENT_FOR its owner's top-level
// window and the WM_CLASS it is given, which holds an active pointer grab
// (owner events on) and the keyboard while it is open.
//
// There is never an open pop-up without both grabs: open() answers null,
// with the window destroyed again, when either grab is refused (another
// client holds one). A press on one of the program's own windows still
// reaches that window; a press on another client's window is swallowed by
// the grab. Either press, the owner losing the focus and the loss of a grab
// report "deactivated"; what follows is the owner's choice.
//
// Events: the GUI loop hands every server event to dispatchEvent first.
// Events of a live pop-up go to its callbacks; events still queued for a
// pop-up destroyed since are dropped there and never reach a freed
// callback set. A callback may destroy the pop-up; nothing of it is touched
// after an input callback returns (painting must not destroy it).
//
// Painting: update() draws the whole window at once through the paint
// callback into the window's back buffer (Presenter) and puts it on the
// window; an Expose does the same.
//
// Destruction ungrabs both devices, destroys the window and releases its
// back buffer. Threads: the GUI thread (the connection's).
#pragma once

#include "core/platform/gui/CairoCanvas.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ry::plat::gui {

class KeyTranslator;
class Presenter;
class XConnection;

struct PopupCallbacks {
    // The whole window; the canvas is exactly the window's size.
    std::function<void(CairoCanvas& canvas)> paint;
    // A grabbed key press as its virtual-key code (characters are not
    // delivered).
    std::function<void(int virtualKey)> keyPress;
    // X buttons 1 (left), 2 (middle), 3 (right) in pop-up coordinates.
    std::function<void(int x, int y, int button)> buttonPress;
    std::function<void(int x, int y, int button)> buttonRelease;
    std::function<void(int x, int y)> motion;
    // +120 per notch away from the user (button 4), -120 toward (5).
    std::function<void(int delta)> wheel;
    std::function<void()> deactivated;
};

struct PopupSpec {
    std::uint32_t owner = 0;  // the owner's top-level window
    int x = 0;                // root coordinates
    int y = 0;
    int width = 1;  // each at least 1
    int height = 1;
    std::string className;  // WM_CLASS instance and class
};

class PopupWindow {
public:
    // Creates, maps and grabs; null when the server refuses the window or
    // either grab (nothing is left behind then). `keys` may be null (keys
    // are then not reported); connection, presenter and keys must outlive
    // the pop-up.
    static std::unique_ptr<PopupWindow> open(XConnection& connection, Presenter& presenter, KeyTranslator* keys,
                                             const PopupSpec& spec, PopupCallbacks callbacks);
    ~PopupWindow();
    PopupWindow(const PopupWindow&) = delete;
    PopupWindow& operator=(const PopupWindow&) = delete;

    std::uint32_t window() const noexcept { return window_; }
    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    // Paints and presents the whole window now.
    void update();

    // One server event: true when it belonged to a live pop-up (delivered)
    // or to a destroyed one (dropped). A press on any other window while a
    // pop-up is open reports "deactivated" and answers false, so the press
    // goes on as usual.
    static bool dispatchEvent(XConnection& connection, const void* event);
    // Live pop-ups; tests.
    static std::size_t openCount();

private:
    PopupWindow() = default;
    // This pop-up's share of dispatchEvent; true when consumed.
    bool handle_(const void* event);

    XConnection* connection_ = nullptr;
    Presenter* presenter_ = nullptr;
    KeyTranslator* keys_ = nullptr;
    PopupCallbacks callbacks_;
    std::uint32_t window_ = 0;
    std::uint32_t owner_ = 0;
    int width_ = 1;
    int height_ = 1;
};

// Clips `window` to a width x height rectangle with rounded corners, radii
// top-left, top-right, bottom-right, bottom-left, each limited to half the
// smaller side first, through the X shape extension (its bounding shape).
// Nothing without the extension. False when nothing was set.
bool setWindowShape(XConnection& connection, std::uint32_t window, int width, int height,
                    const std::array<int, 4>& radii);

// The rows of the shape setWindowShape sets, as rectangles (x, y, width,
// height), rasterised from the same path with cairo without antialiasing.
// Pure; for tests.
std::vector<CanvasRect> roundedShapeRectangles(int width, int height, const std::array<int, 4>& radii);

// The monitor holding the root point (x, y) (RandR 1.5 monitors); the
// nearest monitor when none holds it; the root window's geometry without
// RandR 1.5.
CanvasRect monitorAt(XConnection& connection, int x, int y);

}  // namespace ry::plat::gui
