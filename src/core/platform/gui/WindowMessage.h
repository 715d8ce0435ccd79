// The records the X11 layer hands to the window procedure: shaped like the
// Windows messages the window procedure was written for (a message number
// and two parameters), so X events, synthesised paints, layer timers and a
// quit all take one path and the procedure's table is testable without a
// server.
#pragma once

#include <cstdint>

namespace ry::plat::gui {

// The message numbers the layer produces or the procedure knows.
namespace msg {
constexpr std::uint32_t Null = 0x0000;
constexpr std::uint32_t Destroy = 0x0002;
constexpr std::uint32_t Size = 0x0005;
constexpr std::uint32_t Paint = 0x000F;
constexpr std::uint32_t Close = 0x0010;
constexpr std::uint32_t Quit = 0x0012;
constexpr std::uint32_t EraseBackground = 0x0014;
constexpr std::uint32_t GetMinMaxInfo = 0x0024;
constexpr std::uint32_t KeyDown = 0x0100;
constexpr std::uint32_t KeyUp = 0x0101;
constexpr std::uint32_t Char = 0x0102;
constexpr std::uint32_t SysKeyDown = 0x0104;
constexpr std::uint32_t SysKeyUp = 0x0105;
constexpr std::uint32_t SysChar = 0x0106;
constexpr std::uint32_t Timer = 0x0113;
constexpr std::uint32_t HScroll = 0x0114;
constexpr std::uint32_t VScroll = 0x0115;
constexpr std::uint32_t Gesture = 0x0119;
constexpr std::uint32_t GestureNotify = 0x011A;
constexpr std::uint32_t MouseMove = 0x0200;
constexpr std::uint32_t LButtonDown = 0x0201;
constexpr std::uint32_t LButtonUp = 0x0202;
constexpr std::uint32_t LButtonDblClk = 0x0203;
constexpr std::uint32_t RButtonDown = 0x0204;
constexpr std::uint32_t RButtonUp = 0x0205;
constexpr std::uint32_t RButtonDblClk = 0x0206;
constexpr std::uint32_t MButtonDown = 0x0207;
constexpr std::uint32_t MButtonUp = 0x0208;
constexpr std::uint32_t MButtonDblClk = 0x0209;
constexpr std::uint32_t MouseWheel = 0x020A;
constexpr std::uint32_t MouseHWheel = 0x020E;
constexpr std::uint32_t PointerWheel = 0x024E;
constexpr std::uint32_t PointerHWheel = 0x024F;
constexpr std::uint32_t MouseLeave = 0x02A3;
// The window lost the pointer while buttons were held: another client or
// the window manager took an active grab (LeaveNotify in grab mode), or the
// window was unmapped. The server ends the implicit grab without a
// ButtonRelease; the procedure delivers one per held button instead.
constexpr std::uint32_t CaptureChanged = 0x0215;
// The layer's own records, never handed to the window procedure: the
// window's frame extents changed, or its parent did (a manager's frame).
constexpr std::uint32_t LayerFrameExtents = 0x8001;
constexpr std::uint32_t LayerReparented = 0x8002;
// A window manager's _NET_WM_SYNC_REQUEST: the manager is resizing the
// window and waits for the counter value in wParam before its next step.
constexpr std::uint32_t LayerSyncRequest = 0x8003;
}  // namespace msg

// Key and character records from the server carry the modifiers of their own
// moment in lParam (the queue is drained before records are dispatched, so
// the keyboard state at dispatch is already later).
constexpr std::int64_t kKeyModifiersCarried = std::int64_t(1) << 40;
constexpr std::int64_t kKeyCtrl = std::int64_t(1) << 41;
constexpr std::int64_t kKeyShift = std::int64_t(1) << 42;
constexpr std::int64_t kKeyAlt = std::int64_t(1) << 43;

// wParam of a MouseLeave that comes from an unmap rather than a crossing.
constexpr std::uint64_t kLeaveUnmapped = 1;

struct WindowMessage {
    std::uint32_t window = 0;  // the X window id; 0 for a thread record (quit)
    std::uint32_t message = msg::Null;
    std::uint64_t wParam = 0;
    std::int64_t lParam = 0;
    std::uint32_t time = 0;  // the server's time stamp in ms; 0 for synthesised records
    friend bool operator==(const WindowMessage&, const WindowMessage&) = default;
};

}  // namespace ry::plat::gui
