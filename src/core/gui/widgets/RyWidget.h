// RyWidget: the least of a widget that input routing and the native window
// binding read; the widget base completes it under the same names.
//
// A widget is an RyObject whose geometry is kept in the client coordinates
// of its native window (windowX/windowY), so hit testing and retargeting
// need no walk up the tree. Every widget of one tree refers to the native
// window of its top-level widget (setNativeWindow hands the reference down).
//
// Keyboard focus: one focused widget per native window, kept in a
// process-wide table keyed by the window's handle (address plus serial, so
// a new widget at a dead one's address is never taken for it). setFocus
// moves the entry and raises the Focus flag; re-registering under another
// window key (a re-parented focused widget) moves it silently.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/object/RyObject.h"
#include "core/types/RyEnums.h"

#include <cstdint>

class RyEvent;
class RyPlatformWindow;
class KeyEvent;
class MouseEvent;
class WheelEvent;
class PaintEvent;
class MoveEvent;
class ResizeEvent;
class CloseEvent;
class Event;

// The native window a widget tree draws into: its handle (the X window id as
// a pointer) and the platform window object; both null outside a window.
struct RyNativeWindowRef {
    void* handle = nullptr;
    RyPlatformWindow* window = nullptr;
    friend bool operator==(const RyNativeWindowRef&, const RyNativeWindowRef&) = default;
};

class RyWidget : public RyObject {
public:
    struct Point {
        std::int32_t x = 0;
        std::int32_t y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    enum Flag : std::uint32_t { Focus = 1u << 0, Hover = 1u << 1 };

    explicit RyWidget(RyWidget* parent = nullptr);
    ~RyWidget() override;

    // ---- state ------------------------------------------------------------------
    bool isVisible() const noexcept { return visible_; }
    void setVisible(bool visible);
    bool isEnabled() const noexcept { return enabled_; }
    void setEnabled(bool enabled) noexcept { enabled_ = enabled; }
    FocusPolicyEnum focusPolicy() const noexcept { return focusPolicy_; }
    void setFocusPolicy(FocusPolicyEnum policy) noexcept { focusPolicy_ = policy; }
    bool hasFlag(Flag flag) const noexcept { return (flags_ & flag) != 0; }
    void setFlag(Flag flag, bool on) noexcept { flags_ = on ? (flags_ | flag) : (flags_ & ~flag); }
    bool hasFocus() const noexcept { return hasFlag(Focus); }
    // true: this widget becomes its window's focused widget (the previous one
    // loses the Focus flag); false: it gives the focus up when it has it.
    void setFocus(bool focus);
    // The focused widget of this widget's native window when it lies in this
    // widget's subtree, else null.
    RyWidget* focusedDescendant() const;

    // ---- geometry (client coordinates of the native window) ---------------------
    std::int32_t windowX() const noexcept { return geometry_.x; }
    std::int32_t windowY() const noexcept { return geometry_.y; }
    std::int32_t width() const noexcept { return geometry_.width; }
    std::int32_t height() const noexcept { return geometry_.height; }
    const RyRect& windowGeometry() const noexcept { return geometry_; }
    void setWindowGeometry(const RyRect& geometry) noexcept { geometry_ = geometry; }
    // Screen position of the client origin of the native window of this
    // widget's outermost ancestor; (0, 0) when there is none.
    Point windowScreenOrigin() const;

    // ---- tree -------------------------------------------------------------------
    // Walks up while the parent is a widget in the same native window.
    RyWidget* windowRoot();
    // The topmost visible descendant whose rectangle holds the point (window
    // coordinates), searched from the last added child, recursively; null
    // when none does.
    RyWidget* childAt(std::int32_t x, std::int32_t y) const;

    // ---- native window ------------------------------------------------------------
    const RyNativeWindowRef& nativeWindow() const noexcept { return nativeWindow_; }
    // Gives this widget and every descendant `ref`; a focused widget's focus
    // entry moves to the new window key without any focus signal. The walk
    // re-reads the child list after each call and keeps its index when the
    // child at it changed, so a child removing itself skips no sibling.
    // Virtual so a widget can follow its window (and may leave the tree).
    virtual void setNativeWindow(const RyNativeWindowRef& ref);
    // This widget only.
    void setNativeWindowHandle(const RyNativeWindowRef& ref) noexcept { nativeWindow_ = ref; }
    // Moves this widget's focus entry to its current window key, emitting
    // nothing.
    void reregisterFocus();

    // ---- grab (kept on a window root) ---------------------------------------------
    // The grabbing widget while it lives (address plus serial).
    RyWidget* mouseGrabber() const;
    void setMouseGrabber(RyWidget* grabber);
    std::uint32_t grabButtons() const noexcept { return grabButtons_; }
    void setGrabButtons(std::uint32_t buttons) noexcept { grabButtons_ = buttons; }

    // ---- events -------------------------------------------------------------------
    // Types 8-14 and 17 go to their handler (which must accept), 5-7 and
    // 15-16 to theirs; others to RyObject::event. Answers whether the event
    // was one of these.
    bool event(RyEvent* event) override;

protected:
    virtual void keyPressEvent(KeyEvent*) {}
    virtual void keyReleaseEvent(KeyEvent*) {}
    virtual void mousePressEvent(MouseEvent*) {}
    virtual void mouseReleaseEvent(MouseEvent*) {}
    virtual void mouseDoubleClickEvent(MouseEvent*) {}
    virtual void mouseMoveEvent(MouseEvent*) {}
    virtual void wheelEvent(WheelEvent*) {}
    virtual void paintEvent(PaintEvent*) {}
    virtual void moveEvent(MoveEvent*) {}
    virtual void resizeEvent(ResizeEvent*) {}
    virtual void closeEvent(CloseEvent*) {}
    virtual void showEvent(Event*) {}
    virtual void hideEvent(Event*) {}

private:
    bool visible_ = true;
    bool enabled_ = true;
    FocusPolicyEnum focusPolicy_ = FocusPolicyEnum::Accept;
    std::uint32_t flags_ = 0;
    RyRect geometry_;
    RyNativeWindowRef nativeWindow_;
    void* focusKey_ = nullptr;  // the window key this widget's focus entry is under
    RyWidget* grabber_ = nullptr;
    std::uint64_t grabberSerial_ = 0;
    std::uint32_t grabButtons_ = 0;
};

// True when both widgets are set and refer to the same native window.
bool sameNativeWindow(const RyWidget* a, const RyWidget* b);
