// Top-level X windows for the platform window: creation with every
// property a window manager reads set before the first map, and the few
// requests the window needs afterwards. Requests are only queued; the
// GUI loop flushes them.
//
// Threads: the GUI thread (the connection's).
#pragma once

#include "core/platform/gui/NativeIcon.h"
#include "core/platform/gui/WindowMessage.h"
#include "core/platform/gui/XConnection.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ry::plat::gui {

struct WindowSpec {
    std::string title;  // UTF-8, NULs already removed
    int width = 1;      // client size, at least 1; kept current by the owner
    int height = 1;
    int type = 0;  // 0 normal, 1 dialog, 2 utility
    std::uint32_t transientFor = 0;
    bool resizable = true;
    bool minimizeBox = true;
    bool maximizeBox = true;
    bool skipTaskbar = false;
    bool frameless = false;
    bool modal = false;
    // WM_CLASS from the program's name (programWmClass) instead of the
    // layer's "RyPlatformWindowClass".
    bool programClass = false;
    // Normal windows: the manager offers close (WM_DELETE_WINDOW stays
    // either way).
    bool closeBox = true;
    // A normal window typed as a utility window (size and boxes as above).
    bool toolWindow = false;
    bool above = false;  // _NET_WM_STATE_ABOVE
    // Decorations follow the boxes in _MOTIF_WM_HINTS as well, not only the
    // functions (a frame set after creation).
    bool explicitDecorations = false;
    int minWidth = 0;  // 0: none
    int minHeight = 0;
    // Set by a move: the size hints keep the user-given position.
    bool userPosition = false;
    int x = 0;
    int y = 0;
};

// _NET_FRAME_EXTENTS as a manager set it.
struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
};

// WM_CLASS for a program named `name` (the base name it was started by):
// instance `name`, class `name` with its first letter in upper case, each
// ended by a NUL. An empty name gives the layer's class twice.
std::string programWmClass(const std::string& name);

// The new window's id, or 0 when the server refused it. Never mapped here.
std::uint32_t createTopLevelWindow(XConnection& connection, const WindowSpec& spec);
void destroyWindow(XConnection& connection, std::uint32_t window);
void mapWindow(XConnection& connection, std::uint32_t window);
void unmapWindow(XConnection& connection, std::uint32_t window);
void setWindowTitle(XConnection& connection, std::uint32_t window, const std::string& title);
// Client size (each at least 1); the size hints follow (min = max for a
// window that cannot be resized).
void resizeWindow(XConnection& connection, std::uint32_t window, const WindowSpec& spec, int width, int height);
// Outer top-left (x, y): NorthWest gravity with a user-given position
// (kept in `spec` for later size hints).
void moveWindow(XConnection& connection, std::uint32_t window, WindowSpec& spec, int x, int y);
// The window's _NET_FRAME_EXTENTS (one round trip); all 0 when no manager
// set them or the window is gone.
FrameExtents readFrameExtents(XConnection& connection, std::uint32_t window);
// What IsWindowVisible and IsIconic read: mapped or iconified by a manager
// (not withdrawn), and iconified (WM_STATE Iconic or _NET_WM_STATE_HIDDEN).
// One round trip; a window the server no longer has is neither.
struct WindowVisibility {
    bool visible = false;
    bool minimised = false;
};
WindowVisibility readWindowVisibility(XConnection& connection, std::uint32_t window);
// In a Size record's wParam: the event was sent by a window manager, and
// the low 32 bits hold its (x, y) in root coordinates.
constexpr std::uint64_t kConfigureSynthetic = 1ull << 32;
// The client origin in root coordinates (one round trip); false when the
// window is gone.
bool clientRootOrigin(XConnection& connection, std::uint32_t window, int& x, int& y);
// MK_LBUTTON 1, MK_RBUTTON 2, MK_SHIFT 4, MK_CONTROL 8, MK_MBUTTON 0x10
// from an X state mask.
std::uint64_t mouseKeyFlags(std::uint16_t state);
// The height of the first desktop's work area from the root's
// _NET_WORKAREA (one round trip); 0 without a manager that sets it.
int readWorkAreaHeight(XConnection& connection);
// The screen's logical pixels per inch: the desktop's "Xft.dpi" resource
// (RESOURCE_MANAGER on the root), else what the screen's size in pixels
// and millimetres gives; 0 when neither says (or says something outside
// 24..960).
int readScreenDpi(XConnection& connection);
// The "Xft.dpi" value of a resource database text; 0 when absent or not
// a number in 24..960.
int xftDpiOf(std::string_view resources);
// Brings a mapped window forward and asks for it to become the active one:
// mapped again (a manager restores a minimised window on that request),
// _NET_WM_STATE_HIDDEN dropped, raised, and _NET_ACTIVE_WINDOW sent from an
// application (source 1) with `userTime`, the time of the user's last input
// (0: the current time). Without a window manager the keyboard focus is set
// directly. A manager may refuse any of it; nothing reports that, and a
// refused focus is no error to anyone.
void activateWindow(XConnection& connection, std::uint32_t window, std::uint32_t userTime = 0);
// Asks the window manager to set _NET_FRAME_EXTENTS on a window it does not
// manage (yet or any more): the frame it would give the window, so the
// window's outer size is known before it is shown. Nobody answers without a
// manager.
void requestFrameExtents(XConnection& connection, std::uint32_t window);
// Whether a window manager runs: the root's _NET_SUPPORTING_WM_CHECK names
// a window that names itself (two round trips).
bool windowManagerRunning(XConnection& connection);
// The server's time stamp of a key or button event; 0 for any other event.
std::uint32_t userInputTime(const void* event);
// The _NET_WM_ICON value for `icons`: for each icon that is not null its
// width, height and pixels, in the given order; nulls are left out.
std::vector<std::uint32_t> netWmIconValue(const std::vector<NativeIcon>& icons);
// Writes _NET_WM_ICON from the icons that are not null; with none, the
// property keeps what it had (a window never loses its icon here).
void setWindowIcons(XConnection& connection, std::uint32_t window, const std::vector<NativeIcon>& icons);
void setSizeHints(XConnection& connection, std::uint32_t window, const WindowSpec& spec, int width, int height);
// WM_HINTS with the input hint set and the normal initial state: without
// the input hint some managers never give the window the keyboard.
void setInputHints(XConnection& connection, std::uint32_t window);
// Sends the frame of `spec` again: _MOTIF_WM_HINTS, _NET_WM_WINDOW_TYPE and
// the task-bar and above states. A window that is not mapped gets the
// _NET_WM_STATE property; a mapped one, whose state the manager owns, gets
// one _NET_WM_STATE client message per state to the root.
void applyWindowFrame(XConnection& connection, std::uint32_t window, const WindowSpec& spec, bool mapped);
// The _MOTIF_WM_HINTS value of `spec`: flags, functions, decorations,
// input mode, status.
std::vector<std::uint32_t> motifHintsValue(const WindowSpec& spec);

// One server event as a record for the window procedure, or Null when it
// carries none: ClientMessage WM_DELETE_WINDOW -> Close; ConfigureNotify ->
// Size (lParam width | height << 16); Expose -> Paint of the exposed
// rectangle (lParam x | y << 16, wParam width | height << 16); DestroyNotify ->
// Destroy; PropertyNotify of _NET_FRAME_EXTENTS -> LayerFrameExtents;
// ReparentNotify -> LayerReparented; _NET_WM_SYNC_REQUEST ->
// LayerSyncRequest (wParam the value). _NET_WM_PING is answered here and
// yields nothing.
// Button presses and releases become the left/middle/right button records
// (X buttons 1, 2, 3), 4/5 a wheel notch of +-120 and 6/7 a horizontal one
// of -120/+120, motions MouseMove, a LeaveNotify (Normal or Ungrab, not
// into a child) and an UnmapNotify MouseLeave; wParam carries the MK_ flags of the state after
// the event.
WindowMessage translateWindowEvent(XConnection& connection, const void* event);

}  // namespace ry::plat::gui
