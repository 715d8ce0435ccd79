// A test's own X connection, independent of the code under test: reads
// properties and geometry, waits for property changes with a bound, and
// feeds keys and pointer input through XTEST.
//
// Every wait is bounded and ends on the event it waits for; nothing sleeps.
//
// Threads: one connection per test thread.
#pragma once

#include "support/wait/TestDeadline.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct xcb_connection_t;

namespace ry::test {

class XProbe {
public:
    // Connects to `display`; ok() false when that failed.
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool ok() const noexcept { return connection_ != nullptr; }
    xcb_connection_t* connection() const noexcept { return connection_; }
    std::uint32_t root() const noexcept { return root_; }

    std::uint32_t atom(const std::string& name);
    // The property's 32-bit items, or its bytes; empty when missing.
    // Up to 65536 items (a three-size icon is 3590).
    std::vector<std::uint32_t> property32(std::uint32_t window, const std::string& name);
    std::string propertyText(std::uint32_t window, const std::string& name);
    // A live window (a geometry request succeeds).
    bool windowExists(std::uint32_t window);

    // Waits up to `limitMs` until `done` holds, looking again after each
    // property or structure change of `window` (selected on it first); true
    // when it held.
    template <typename Done>
    bool waitForProperty(std::uint32_t window, int limitMs, Done done);

    // XTEST input, flushed and synchronised with a round trip so the server
    // has processed it on return.
    void keyPress(std::uint8_t keycode);
    void keyRelease(std::uint8_t keycode);
    void buttonPress(std::uint8_t button);
    void buttonRelease(std::uint8_t button);
    void moveTo(int x, int y);
    // The pointer's root position as the server has it.
    std::pair<int, int> pointer();
    // The keycode the server maps to `keysym` (0 when none).
    std::uint8_t keycodeFor(std::uint32_t keysym);
    // Press and release of the key `keysym` is mapped to.
    void tap(std::uint32_t keysym);
    // Pointer to the window's client point (x, y), then a press and release
    // of button 1.
    void clickAt(std::uint32_t window, int x, int y);
    // The screen position of the window's client origin; (0, 0) when the
    // window is gone.
    std::pair<int, int> windowOrigin(std::uint32_t window);
    // One pixel of the window as the server has it, 0xRRGGBB; 0xffffffff
    // when it cannot be read.
    std::uint32_t pixel(std::uint32_t window, int x, int y);
    void sync();

private:
    bool waitForPropertyNotify_(std::uint32_t window, int limitMs);
    void fake_(std::uint8_t type, std::uint8_t detail, int x, int y);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::vector<std::uint32_t> selected_;
};

template <typename Done>
bool XProbe::waitForProperty(std::uint32_t window, int limitMs, Done done)
{
    const auto deadline = std::chrono::steady_clock::now() + scaledLimit(std::chrono::milliseconds(limitMs));
    for (;;) {
        if (done()) {
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitForPropertyNotify_(window, static_cast<int>(left.count()))) {
            return done();
        }
    }
}

}  // namespace ry::test
