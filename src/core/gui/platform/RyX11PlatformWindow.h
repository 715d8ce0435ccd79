// RyX11PlatformWindow: a native top-level X window for the widget layer.
//
// Construction: the callback set adapted from the owner's, the class flag
// set, the frame chosen from the flags (frameless: no decorations but still
// managed; type 0 a normal window, resizable unless told, min = max when
// not; type 1 a dialog and 2 a utility window, min = max, move and close
// only; a tool window or one outside the task bar skips it; a parent
// becomes WM_TRANSIENT_FOR), the requested size raised to the owner's
// minimum and to 1 x 1, the title without NULs; then the window, never
// mapped here, and its table entry. A refused window throws
// std::runtime_error "Failed to create Win32 platform window." and leaves no
// entry.
//
// Sizes are synchronous: resize reports the requested size to the owner at
// once; a later ConfigureNotify with another size reports that too. The
// owner's minimum is asked again at show, resize and each ConfigureNotify
// and, when it changed, becomes the window's minimum size hint. resize runs
// inside the trace scope "win32.platformResize".
//
// destroy (also from the destructor): the owner is not told (its destroyed
// callback is dropped first), the window goes, the entry is removed only
// when it is still this object's (X may hand the id to a new window), and
// every closure posted for this window stops running, and the window's
// back buffer is released. Without a handle
// every operation but the getters does nothing.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/painting/RyNativeGraphics.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyWin32WindowCallbacks.h"
#include "core/platform/gui/XWindow.h"

#include <cstdint>
#include <memory>

class RyX11PlatformIntegration;

class RyX11PlatformWindow : public RyPlatformWindow {
public:
    RyX11PlatformWindow(RyX11PlatformIntegration* integration, const RyString& title, int width, int height,
                        const RyPlatformWindowCallbacks& callbacks, const RyPlatformWindowFlags& flags);
    ~RyX11PlatformWindow() override;

    void show() override;
    void hide() override;
    void setTitle(const RyString& title) override;
    void resize(int width, int height) override;
    void move(int x, int y) override;
    // Invalidates the whole client area; painted in a later pass.
    void update() override;
    // InvalidateRect: joins `rect` (clipped to the client area) to the
    // window's invalid region.
    void invalidate(const RyRect& rect);
    // UpdateWindow: a paint inside the call when the region is not empty.
    void updateNow();
    bool hasInvalidRegion() const noexcept { return invalid_.width > 0 && invalid_.height > 0; }
    void* nativeHandle() const override;
    Origin clientScreenOrigin() const override { return origin_; }
    // The theme's cursor for the type (Default is the arrow); kept per
    // window, so only a change reaches the server.
    void setCursor(CursorType type) override;
    CursorType cursor() const override { return cursor_; }
    // How often a cursor went to the server; tests.
    int TEST_cursorChanges() const noexcept { return cursorChanges_; }
    void destroy() override;

    std::uint32_t windowId() const noexcept { return handle_; }
    RyPlatformSize clientSize() const noexcept override { return size_; }
    // One _NET_WM_ICON with every icon that is not null.
    void setIcons(const std::vector<ry::plat::gui::NativeIcon>& icons) override;
    // Disabled: the integration drops the window's pointer and key input,
    // and a press activates the enabled dialog it owns.
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }
    // While shown: restored when minimised, raised and asked to become the
    // active window with the time of the user's last input (the window
    // manager may refuse; without one the keyboard focus is set). Nothing
    // while hidden.
    void activate() override;
    // The frame fields of `flags` replace the window's; type, parent and
    // class stay. While mapped the states go as client messages to the
    // manager, before as the property.
    void setFrame(const RyPlatformWindowFlags& flags) override;
    // Between show and hide, as this window asked.
    bool isMapped() const noexcept { return mapped_; }
    const RyPlatformWindowFlags& flags() const noexcept { return flags_; }
    // Held weakly by closures posted for this window; cleared by destroy.
    std::weak_ptr<void> aliveToken() const { return alive_; }

    // The frame a window manager put round the window; all 0 without one.
    const ry::plat::gui::FrameExtents& frameExtents() const noexcept { return extents_; }

    // The window layer's view, for the integration's window procedure.
    void noteSize_(int width, int height) noexcept;
    void noteOrigin_(int x, int y) noexcept { origin_ = Origin{x, y}; }
    void noteFrameExtents_(const ry::plat::gui::FrameExtents& extents) noexcept { extents_ = extents; }
    // The window surface its paints draw on (through its back buffer).
    RyNativeGraphics* paintContext() noexcept { return &graphics_; }
    // BeginPaint's half: the invalid region's bounds, then none.
    RyRect takeInvalidRegion_() noexcept;
    // The manager's synchronised resize: a request's value is kept until the
    // frame of the size that follows it was put on the window (noteSyncSized_
    // marks that size), then set on the window's counter. Without a counter
    // nothing is kept.
    void noteSyncRequest_(std::uint64_t value) noexcept;
    void noteSyncSized_() noexcept { syncSized_ = syncWanted_; }
    bool syncRequestPending_() const noexcept { return syncWanted_; }
    bool syncSizeCame_() const noexcept { return syncSized_; }
    // Sets the counter when a request waits (`sizedOnly`: and its size came);
    // whether it did.
    bool answerSyncRequest_(bool sizedOnly);
    // The window's _NET_WM_SYNC_REQUEST_COUNTER; 0 without XSync; tests.
    std::uint32_t syncCounter() const noexcept { return syncCounter_; }
    // Asks the owner's minimum again and hands a changed one to the window
    // manager (at show, resize and each ConfigureNotify).
    void pushMinimumSize_();

    // Whether the window class counts as registered (set by the first
    // window, cleared with the table); tests.
    static bool TEST_classRegistered();

private:
    // The owner's minimum where it is above 0, and at least 1 x 1.
    RyPlatformSize boundedSize_(int width, int height) const;

    RyX11PlatformIntegration* integration_;
    std::uint32_t handle_ = 0;
    std::uint64_t ownerSerial_ = 0;
    std::shared_ptr<RyWin32WindowCallbacks> callbacks_;
    RyPlatformWindowFlags flags_;
    ry::plat::gui::WindowSpec spec_;
    RyPlatformSize size_;
    Origin origin_;
    ry::plat::gui::FrameExtents extents_;
    RyRect invalid_;  // the bounds of what needs painting; empty: nothing
    CursorType cursor_ = CursorType::Arrow;
    RyNativeGraphics graphics_;
    int cursorChanges_ = 0;
    bool enabled_ = true;
    bool mapped_ = false;
    std::uint32_t syncCounter_ = 0;
    std::uint64_t syncValue_ = 0;
    bool syncWanted_ = false;  // a request waits for its frame
    bool syncSized_ = false;   // and its size has come
    std::shared_ptr<int> alive_;
};

using RyWin32PlatformWindow = RyX11PlatformWindow;

// The text with every NUL removed (a title must not end at an embedded NUL).
std::string utf8WithoutNuls(const RyString& text);
