// Network-event selection on one socket: which of read, write, accept,
// connect and close happened since the last look, each with its error code.
//
// Each selected event has an armed bit. Read is recorded once and armed again
// only by a recv, recvFrom or accept through Socket (or rearmRead); write is
// recorded when a connect succeeds and afterwards only after a send would
// block (or rearmWrite); connect and close are recorded once.
//
// The event is watched by the I/O dispatcher as a level handle whose
// interest it supplies through interest(), made of the wait handle's level
// bits (kWaitReadable, kWaitWritable, kWaitPeerClosed); whenever that
// interest changes the listener is told, so the dispatcher can apply it. The
// interest never holds a condition that would record nothing, so a watcher
// that never reads never makes the dispatcher spin.
//
// Threads: everything on the socket's owner thread, except interest(), which
// any thread may read. The event does not own the socket: it is bound to it
// at construction and detached when either side goes (a detached event
// records nothing and has no interest). Unwatch before closing the socket.
#pragma once

#include "core/platform/thread/WaitHandle.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace ry::plat::sock {

class Socket;

// The network-event bits (the values the framework's algorithms name).
enum NetworkEvent : unsigned {
    kEventRead = 1,
    kEventWrite = 2,
    kEventAccept = 8,
    kEventConnect = 16,
    kEventClose = 32,
};

inline constexpr unsigned kTcpEvents = kEventRead | kEventWrite | kEventConnect | kEventClose;
inline constexpr unsigned kUdpEvents = kEventRead | kEventClose;
inline constexpr unsigned kListenerEvents = kEventAccept;

struct [[nodiscard]] NetworkEvents {
    int error = 0;             // the enumeration's own failure (socket number), else 0
    unsigned recorded = 0;     // NetworkEvent bits
    int connectError = 0;      // the connect outcome: 0 or the socket number
    // A pending socket error that no selected event would have consumed,
    // read off so it cannot wake the watch again (0 when none). The caller
    // may log it; nothing else reports it.
    int discardedError = 0;
    // The socket reported an error condition: a pending error is worth
    // reading only then.
    bool errorFlagged = false;

    bool has(NetworkEvent e) const noexcept { return (recorded & e) != 0; }
};

class SocketEvent {
public:
    // Binds to `socket` (replacing an event it already had) with the
    // `selected` NetworkEvent bits. Read, write and accept start armed.
    SocketEvent(Socket& socket, unsigned selected);
    ~SocketEvent();
    SocketEvent(const SocketEvent&) = delete;
    SocketEvent& operator=(const SocketEvent&) = delete;

    bool attached() const noexcept { return socket_ != nullptr; }
    // The socket's descriptor for the watch; -1 once detached.
    int nativeHandle() const noexcept;

    // Looks at the socket's present state once (no waiting), returns what
    // is recorded and clears it; a recorded read, write or accept disarms
    // itself. A detached event returns nothing. A failed look returns its
    // error and records nothing.
    NetworkEvents enumerate();

    // The readiness a wait on the owner thread has just found (the bits of
    // ReadinessSet::Report): the next enumerate takes it instead of looking
    // at the socket again, and a readable stream that has not been shut by
    // the peer counts as holding data without asking how much.
    void offerReadiness(std::uint32_t bits) noexcept
    {
        offered_ = bits;
        hasOffer_ = true;
    }

    // Explicit re-arms for layers that read or write beside the wrappers.
    void rearmRead();
    void rearmWrite();

    // The wait bits a watch should wait for now; 0 means stay disarmed (a
    // hang-up or error is reported whatever the bits, so a watch with no
    // interest must not be armed at all).
    std::uint32_t interest() const noexcept { return interest_.load(std::memory_order_acquire); }
    // Called on the owner thread with the new interest whenever it changes
    // (not for the change detach makes). Replaces an earlier listener.
    void setInterestListener(std::function<void(std::uint32_t)> listener);

    // For one handling of a report: from deferInterestDrops() until
    // publishInterest(), a change that only drops conditions is kept back,
    // while one that adds any is told at once (a nested loop inside the
    // handler must wait for it). publishInterest() ends the deferral and
    // tells the interest as it stands then, when it differs from the last
    // one told; a drop followed by the read that re-arms it costs nothing.
    void deferInterestDrops() noexcept { deferDrops_ = true; }
    void publishInterest();

private:
    friend class Socket;

    // Called by Socket's wrappers.
    void noteReadAttempt();
    void noteWriteBlocked();
    void detach() noexcept;

    void updateInterest();
    std::uint32_t computeInterest() const;

    Socket* socket_ = nullptr;
    unsigned selected_ = 0;
    bool readArmed_ = true;
    bool writeArmed_ = true;
    bool acceptArmed_ = true;
    bool closeRecorded_ = false;
    bool hungUp_ = false;
    bool finished_ = false;  // a failed connect ends the selection
    bool hasOffer_ = false;
    bool deferDrops_ = false;
    std::uint32_t offered_ = 0;
    std::atomic<std::uint32_t> interest_{0};
    std::function<void(std::uint32_t)> listener_;
};

}  // namespace ry::plat::sock
