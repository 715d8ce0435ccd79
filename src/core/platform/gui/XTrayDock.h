// XTrayDock: one icon in the desktop's system tray over X, by the system
// tray and XEmbed protocols.
//
// The tray is whoever owns the selection _NET_SYSTEM_TRAY_S<screen>. dock()
// makes the icon window (WM_CLASS "RySystemTrayIcon" /
// "RySystemTrayIconMessageWindow", _NET_WM_NAME "RySystemTrayIcon",
// _XEMBED_INFO version 0 mapped, WM_NORMAL_HINTS with a 22 x 22 minimum,
// WM_HINTS taking input) and sends the owner SYSTEM_TRAY_REQUEST_DOCK;
// the owner reparents and maps it. With the owner's _NET_SYSTEM_TRAY_VISUAL
// naming a 32-bit visual the window is ARGB and its pixels premultiplied;
// naming another true-colour visual (a tray whose depth is not the root's)
// the window takes that visual, so the tray can reparent it; otherwise the
// root's visual and its parent's background (ParentRelative). Without ARGB
// an XShape mask keeps only the pixels with alpha >= 128 (without the shape
// extension the whole square shows). Pixels go in the visual's own layout
// (two bytes each on a 16-bit visual).
//
// Keyboard focus comes by XEmbed: the embedder (the window named in
// XEMBED_EMBEDDED_NOTIFY) forwards key events to the icon while it told it
// XEMBED_FOCUS_IN, until XEMBED_FOCUS_OUT; a press on the icon asks for the
// focus (XEMBED_REQUEST_FOCUS), as a click on any widget takes it. While the
// icon has the focus and the embedder's window is active (XEMBED_WINDOW_
// ACTIVATE, until _DEACTIVATE) a focus frame is drawn round it.
//
// The root is watched for MANAGER (a new owner) and the owner for its
// DestroyNotify; handleEvent reports both, the icon window's input and the
// size its embedder gives it. Requests are only queued; the GUI loop
// flushes them.
//
// Threads: the GUI thread (the connection's).
#pragma once

#include "core/platform/gui/NativeIcon.h"
#include "core/platform/gui/PixelConversion.h"
#include "core/platform/gui/XConnection.h"

#include <cstdint>
#include <string>

namespace ry::plat::gui {

struct TrayDockEvent {
    enum class Kind {
        None,           // consumed, nothing to report (exposures, XEmbed messages)
        ButtonPress,    // button, rootX/rootY, time
        ButtonRelease,  // button, rootX/rootY, time
        Motion,         // rootX/rootY
        Enter,          // rootX/rootY
        Leave,
        KeyPress,       // `event` is the raw key event
        Resized,        // side
        FocusChanged,   // focusShown() changed
        OwnerGone,      // the owner's window went; the icon is no longer docked
        OwnerAppeared,  // a new owner announced itself (MANAGER)
    };
    Kind kind = Kind::None;
    int button = 0;
    int rootX = 0;
    int rootY = 0;
    std::uint32_t time = 0;
    int side = 0;
    const void* event = nullptr;
};

class XTrayDock {
public:
    explicit XTrayDock(XConnection& connection);
    ~XTrayDock();
    XTrayDock(const XTrayDock&) = delete;
    XTrayDock& operator=(const XTrayDock&) = delete;

    // The selection's owner now (one round trip), watched for its end; 0
    // without one.
    std::uint32_t findOwner();
    // Makes the icon window when there is none, paints `icon` into it and
    // asks the owner to dock it; false without an owner.
    bool dock(const NativeIcon& icon);
    // Withdraws and destroys the icon window; nothing without one.
    void undock();
    // Paints `icon` (sized for side()) from now on.
    void setIcon(const NativeIcon& icon);

    std::uint32_t iconWindow() const noexcept { return window_; }
    std::uint32_t owner() const noexcept { return owner_; }
    // The side the embedder gave the icon window (16 until it says).
    int side() const noexcept { return side_; }
    // The icon window asks for at least this square (WM_NORMAL_HINTS), as
    // other tray icons do: a host that sizes icons by their hints would
    // otherwise give it a sliver.
    static constexpr int kMinRequestedSide = 22;
    // Shown narrower or lower than this, the icon cannot be found or
    // clicked: the tray counts as absent.
    static constexpr int kMinUsableSide = 16;
    bool shownTooSmall() const noexcept
    {
        return window_ != 0 && (width_ < kMinUsableSide || height_ < kMinUsableSide);
    }
    bool argb() const noexcept { return depth_ == 32; }
    // The embedder gave the icon the keyboard focus / its window is active.
    bool focused() const noexcept { return focused_; }
    bool focusShown() const noexcept { return focused_ && active_; }
    // The embedder named in XEMBED_EMBEDDED_NOTIFY; 0 before it.
    std::uint32_t embedder() const noexcept { return embedder_; }
    // The owner's _NET_SYSTEM_TRAY_ORIENTATION says its icons stand in a
    // column (1) rather than a row (0, also when it says nothing); read with
    // the owner and again when it changes.
    bool vertical() const noexcept { return vertical_; }
    // The icon window's top-left in root coordinates (one round trip);
    // false without one.
    bool iconRootOrigin(int& x, int& y);
    int iconWidth() const noexcept { return width_; }
    int iconHeight() const noexcept { return height_; }
    // XEMBED_REQUEST_FOCUS to the embedder, unless the icon has the focus
    // or there is no embedder; `time` the press's.
    void requestFocus(std::uint32_t time);

    // True when `event` belongs to the tray (the icon window, the owner, a
    // MANAGER announcement); `out` says what it meant. Other events are
    // left to the caller.
    bool handleEvent(const void* event, TrayDockEvent& out);

private:
    std::uint32_t screenNumber_() const;
    std::uint32_t trayVisual_(std::uint32_t owner, std::uint8_t& depth);
    void readOrientation_();
    bool createWindow_();
    void destroyWindow_();
    void requestDock_();
    // A format-32 client message (time, code, detail) to the maker of `window`.
    void sendToClient_(std::uint32_t window, std::uint32_t type, std::uint32_t time, std::uint32_t code,
                       std::uint32_t detail);
    void paint_();
    // An XEmbed message to the icon; whether the shown focus changed.
    bool xembedMessage_(const std::uint32_t* data);

    XConnection& c_;
    std::uint32_t selection_ = 0;     // _NET_SYSTEM_TRAY_S<n>
    std::uint32_t opcode_ = 0;        // _NET_SYSTEM_TRAY_OPCODE
    std::uint32_t manager_ = 0;       // MANAGER
    std::uint32_t xembedInfo_ = 0;    // _XEMBED_INFO
    std::uint32_t xembed_ = 0;        // _XEMBED
    std::uint32_t visualAtom_ = 0;    // _NET_SYSTEM_TRAY_VISUAL
    std::uint32_t orientationAtom_ = 0;  // _NET_SYSTEM_TRAY_ORIENTATION
    std::uint32_t owner_ = 0;
    std::uint32_t window_ = 0;
    std::uint32_t colormap_ = 0;
    std::uint32_t gc_ = 0;
    std::uint8_t depth_ = 0;
    PixelFormat format_;  // the icon window's pixels
    int side_ = kSmallIconSide;
    int width_ = kSmallIconSide;
    int height_ = kSmallIconSide;
    bool haveShape_ = false;
    std::uint32_t embedder_ = 0;
    bool focused_ = false;
    bool active_ = false;
    bool vertical_ = false;
    NativeIcon icon_;
};

}  // namespace ry::plat::gui
