// A handle the framework waits on: a descriptor plus how its readiness is
// consumed.
//
// The descriptor is not owned: whoever watches it through the wait service
// keeps it open until the watch is removed (the service waits on this very
// descriptor). A plain value, copyable, usable from any thread.
#pragma once

#include <cstdint>

namespace ry::plat {

enum class WaitHandleKind : std::uint8_t {
    // An auto-reset event (an eventfd, an event FIFO): the service reads it
    // empty before it reports, so several sets give one report, and the
    // watch stays armed.
    ConsumableEvent,
    // Level readiness (a socket, a TUN descriptor, a pidfd, inotify): nothing
    // is read; after one report the watch stays quiet until it is re-armed,
    // so data left unread does not report again and again.
    LevelReadiness,
};

// Interest bits of a level-readiness handle.
inline constexpr std::uint32_t kWaitReadable = 1;
inline constexpr std::uint32_t kWaitWritable = 2;
// The peer closed its side of a stream (also reported with kWaitReadable).
inline constexpr std::uint32_t kWaitPeerClosed = 4;

struct WaitHandle {
    int fd = -1;
    WaitHandleKind kind = WaitHandleKind::ConsumableEvent;
    // Level readiness only; readable by default. A hang-up or error reports
    // whatever the interest.
    std::uint32_t interest = kWaitReadable;

    bool isNull() const noexcept { return fd < 0; }

    static WaitHandle consumableEvent(int fd) noexcept { return {fd, WaitHandleKind::ConsumableEvent, kWaitReadable}; }
    static WaitHandle levelReadiness(int fd, std::uint32_t interest = kWaitReadable) noexcept
    {
        return {fd, WaitHandleKind::LevelReadiness, interest};
    }
};

}  // namespace ry::plat
