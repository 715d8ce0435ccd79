// The plain records a native window hands to the widget layer through its
// callback set: geometry, mouse and key input and a paint request.
//
// Values only: built on the stack by the window procedure, passed by const
// reference, never kept. No platform types appear here: the paint's native
// context is an opaque RyNativeGraphics pointer and the native window the X
// window id carried as a pointer.
#pragma once

#include <cstdint>

struct RyNativeGraphics;

struct RyRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    RyRect() = default;
    RyRect(std::int32_t x_, std::int32_t y_, std::int32_t width_, std::int32_t height_)
        : x(x_), y(y_), width(width_), height(height_)
    {
    }
    bool contains(std::int32_t px, std::int32_t py) const noexcept
    {
        return px >= x && py >= y && px < x + width && py < y + height;
    }
    friend bool operator==(const RyRect&, const RyRect&) = default;
};

struct RyPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;

    RyPoint() = default;
    RyPoint(std::int32_t x_, std::int32_t y_) : x(x_), y(y_) {}
    friend bool operator==(const RyPoint&, const RyPoint&) = default;
};

struct RyPlatformSize {
    std::int32_t width = 0;
    std::int32_t height = 0;

    RyPlatformSize() = default;
    RyPlatformSize(std::int32_t width_, std::int32_t height_) : width(width_), height(height_) {}
    std::int32_t getWidth() const noexcept { return width; }
    std::int32_t getHeight() const noexcept { return height; }
    friend bool operator==(const RyPlatformSize&, const RyPlatformSize&) = default;
};

// Stored as a 32-bit integer. 4 exists only as the grab bookkeeping's own
// bit for a fourth button; no window produces it.
enum class RyMouseButton : std::int32_t { None = 0, Left = 1, Right = 2, Middle = 3, Fourth = 4 };

struct RyMouseEvent {
    std::int32_t x = 0;  // client coordinates of the native window
    std::int32_t y = 0;
    RyMouseButton button = RyMouseButton::None;  // the button that changed; None for moves and wheels
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    std::int32_t wheelDelta = 0;
    std::int32_t clickCount = 1;  // 2 for a double click
    friend bool operator==(const RyMouseEvent&, const RyMouseEvent&) = default;
};

struct RyKeyEvent {
    std::int32_t key = 0;  // Windows virtual-key code; 0 for a typed character
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;   // never set here; not carried into widget events
    char16_t text = 0;   // one UTF-16 unit; 0 for a key record
    // Characters arrive as records of their own: set on key-down and
    // character records, false on key-up.
    bool separateText = false;
    friend bool operator==(const RyKeyEvent&, const RyKeyEvent&) = default;
};

struct RyPlatformPaintEvent {
    RyRect dirty;               // clamped to width and height >= 0
    RyPlatformSize clientSize;  // clamped to >= 0
    RyNativeGraphics* nativeContext = nullptr;
    void* nativeWindow = nullptr;  // the X window id as an opaque pointer
    void* reserved = nullptr;      // always null
};
