// XConnection: one connection to the X server named by DISPLAY, with the
// atoms the GUI uses interned in one batch, and the server's monitors.
//
// open() reads DISPLAY only (never a default display): unset, empty or
// unreachable answers null. The connection is owned by whoever opened it
// and closed by its destructor; it is not locked and belongs to the GUI
// thread, except fileDescriptor(), fixed at open.
//
// Events are read without blocking (pollEvent, pollQueuedEvent) and handed
// out as the raw XCB event, which only this layer interprets.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;
struct xcb_screen_t;

namespace ry::plat::gui {

enum class Atom : int {
    WmProtocols,
    WmDeleteWindow,
    WmState,
    WmChangeState,
    NetWmName,
    NetWmPing,
    NetWmPid,
    NetWmWindowType,
    NetWmWindowTypeNormal,
    NetWmWindowTypeDialog,
    NetWmWindowTypeUtility,
    NetWmState,
    NetWmStateSkipTaskbar,
    NetFrameExtents,
    NetSupportingWmCheck,
    MotifWmHints,
    Utf8String,
    String,
    Clipboard,
    Targets,
    Incr,
    RyClipboardProperty,
    NetWmIcon,
    NetWmStateModal,
    NetActiveWindow,
    NetWorkarea,
    NetWmStateAbove,
    NetWmSyncRequest,
    NetWmSyncRequestCounter,
    Count
};

// The monitors as the server reports them.
struct MonitorInfo {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

// A raw event from the server, freed with the record.
struct EventDeleter {
    void operator()(void* event) const noexcept;
};
using XEventPtr = std::unique_ptr<void, EventDeleter>;

class XConnection {
public:
    static std::unique_ptr<XConnection> open();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    xcb_connection_t* raw() const noexcept { return connection_; }
    xcb_screen_t* screen() const noexcept { return screen_; }
    std::uint32_t root() const noexcept;
    int fileDescriptor() const noexcept { return fd_; }
    // True once the server dropped the connection.
    bool hasError() const noexcept;

    std::uint32_t atom(Atom which) const noexcept { return atoms_[static_cast<int>(which)]; }
    // Any further name, one round trip; 0 on failure.
    std::uint32_t internAtom(const std::string& name);
    std::string atomName(std::uint32_t atom);

    // Sends what is buffered.
    void flush();
    // The next event already read or readable without blocking; null when
    // none. pollQueuedEvent never reads the socket (the events a round trip
    // left in XCB's buffer, which never make the descriptor readable).
    // Events set aside by waitForEvent come first, in their order.
    XEventPtr pollEvent();
    XEventPtr pollQueuedEvent();
    // Reads events until one satisfies `wanted` or `timeoutMs` passed;
    // every other event is set aside for pollEvent, none dropped. Null on
    // time-out or a broken connection. The one blocking read of the layer,
    // for answers another client owes (the clipboard's owner).
    XEventPtr waitForEvent(const std::function<bool(const void* event)>& wanted, int timeoutMs);

    // RandR 1.5 monitors in the server's order. `primary` as the server
    // flags it; when none is flagged, the monitor holding the root origin,
    // else the first. Without RandR 1.5 the root screen as one monitor
    // "Screen 0" when `fallBackToScreen`; an empty RandR answer stays empty.
    std::vector<MonitorInfo> monitors(bool fallBackToScreen = true);

private:
    XConnection() = default;

    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int fd_ = -1;
    std::deque<XEventPtr> deferred_;
    std::array<std::uint32_t, static_cast<int>(Atom::Count)> atoms_{};
};

// Marks monitors[i].primary by the rule above (none flagged: the one
// holding (0, 0), else the first). Pure, for tests.
void choosePrimaryMonitor(std::vector<MonitorInfo>& monitors);

}  // namespace ry::plat::gui
