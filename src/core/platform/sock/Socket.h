// An owned non-blocking socket and the calls the framework makes on it.
//
// Every socket is created non-blocking and close-on-exec; every send passes
// MSG_NOSIGNAL. Failures come back as the framework's socket numbers (the
// 10000 range of the error table), read from errno right after the failing
// call; an interrupted call is retried. A socket may carry one SocketEvent
// (see SocketEvent.h): recv, recvFrom and accept tell it a read was
// attempted, a send that would block tells it writing is blocked, a pending
// connect tells it to watch for the outcome.
//
// One owner thread; movable, not copyable. Closing (close() or destruction)
// detaches the bound event, which then reports nothing more.
#pragma once

#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/SocketAddress.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ry::plat::sock {

class SocketEvent;

// Socket numbers the framework branches on.
inline constexpr int kWouldBlock = 10035;   // EAGAIN
inline constexpr int kInProgress = 10036;   // EINPROGRESS
inline constexpr int kMessageSize = 10040;  // EMSGSIZE
inline constexpr int kAddressInUse = 10048; // EADDRINUSE
inline constexpr int kConnectionAborted = 10053;  // ECONNABORTED
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNoBufferSpace = 10055;      // ENOBUFS
inline constexpr int kNotConnected = 10057;       // ENOTCONN
inline constexpr int kTimedOut = 10060;           // ETIMEDOUT
inline constexpr int kConnectionRefused = 10061;
// ENOMEM, which the socket table passes through unchanged.
inline constexpr int kOutOfMemory = 12;

// bytes >= 0 and error 0 on success; bytes -1 and the socket number otherwise.
struct [[nodiscard]] IoResult {
    std::int64_t bytes = 0;
    int error = 0;
    bool ok() const noexcept { return error == 0; }
    bool wouldBlock() const noexcept { return error == kWouldBlock; }
};

enum class ConnectStatus { Connected, Pending, Failed };

// What one accept attempt came to.
enum class AcceptStatus {
    Accepted,            // the socket holds the new connection
    WouldBlock,          // nothing waiting (10035)
    Retry,               // interrupted again and again; try once more
    ConnectionError,     // that connection failed before it was taken; others may wait
    ResourcesExhausted,  // out of descriptors, buffers or memory; the connection stays queued
    Other,               // the listener itself is unusable (bad descriptor, not listening, ...)
};

// Failures the accept seam can script, each standing for the system's own.
enum class AcceptFailure {
    Interrupted,
    ConnectionAborted,
    ProtocolError,
    PermissionDenied,
    HostUnreachable,
    TooManyOpenFiles,
    SystemTableFull,
    NoBuffers,
    NoMemory,
    BadDescriptor,
    InvalidArgument,
};

struct [[nodiscard]] ConnectResult {
    ConnectStatus status = ConnectStatus::Failed;
    int error = 0;  // the socket number when Failed, else 0
};

class Socket {
public:
    Socket() noexcept = default;
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // A stream (TCP) or datagram (UDP) socket of `family`. On failure an
    // invalid socket, with the socket number in `error` (an unsupported
    // family gives 10047).
    static Socket create(Family family, SocketType type, int& error);

    bool valid() const noexcept { return fd_.valid(); }
    Family family() const noexcept { return family_; }
    SocketType type() const noexcept { return type_; }
    // The descriptor, for the dispatcher's watch; -1 when closed.
    int nativeHandle() const noexcept { return fd_.get(); }

    // Detaches the bound event and closes the descriptor; safe when closed.
    void close() noexcept;

    // Pending covers EINPROGRESS and an interrupted connect: the outcome
    // arrives as the event's connect.
    ConnectResult connect(const SocketAddress& address);
    [[nodiscard]] int bind(const SocketAddress& address);
    // A backlog below 1 asks for the system's largest (SOMAXCONN).
    [[nodiscard]] int listen(int backlog);
    // The socket's pending error (SO_ERROR), read and cleared; 0 when none
    // or when it cannot be read.
    int takePendingError() noexcept;
    // The accepted connection (non-blocking, close-on-exec), its peer in
    // `peer` when given; an invalid socket with `error` set otherwise
    // (10035 when none is waiting). Re-arms the event's accept.
    Socket accept(SocketAddress* peer, int& error);

    struct AcceptResult;
    // One accept (no peer address asked), classified; `error` is the socket
    // number (EMFILE 10024, ENOBUFS 10055, ECONNABORTED 10053; a number the
    // table does not list passes through). EINTR is retried a few times
    // before it is answered as Retry. Re-arms the event's accept.
    AcceptResult acceptClassified();
    // Test seam: the next accepts through acceptClassified (on any socket,
    // any thread) fail with these, in order, before a real accept is made.
    static void scriptAcceptFailures(std::vector<AcceptFailure> failures);
    static void clearScriptedAcceptFailures();
    static std::size_t scriptedAcceptFailuresLeft();

    // Wraps a descriptor made elsewhere (a stream socket is assumed); the
    // family is read from the socket. An invalid socket for -1.
    static Socket fromDescriptor(int fd);
    // Makes the descriptor non-blocking and close-on-exec; 0 or the socket
    // number. Free for a socket created or accepted here (it is so already).
    [[nodiscard]] int makeNonBlockingCloseOnExec();
    bool isNonBlocking() const noexcept;
    bool isCloseOnExec() const noexcept;

    // Shuts the sending side down (the peer reads end of stream); reading
    // goes on.
    [[nodiscard]] int shutdownWrite();

    // 0 bytes means the peer closed its side. Re-arms the event's read.
    IoResult recv(void* buffer, std::size_t size);
    // True when the receive queue holds bytes (a peek that takes none);
    // false when it is empty, the peer closed its side, or on an error.
    bool hasUnreadInput() const noexcept;
    // A datagram's real length even when it exceeds `size` (the excess is
    // discarded), so a result above `size` says it was cut. Re-arms read.
    IoResult recvFrom(void* buffer, std::size_t size, SocketAddress* from);
    // A would-block (10035), or a stream send that took only part of the
    // data (the send buffer is full), arms the event's write.
    IoResult send(const void* data, std::size_t size);
    // One stretch of bytes of a gathered send.
    struct SendPiece {
        const void* data = nullptr;
        std::size_t size = 0;
    };
    static constexpr std::size_t kMaxSendPieces = 16;
    // send() of the pieces one after the other, in one system call; bytes is
    // the total taken across them. More than kMaxSendPieces pieces: only the
    // first kMaxSendPieces go (the count tells the caller where to go on).
    IoResult sendPieces(const SendPiece* pieces, std::size_t count);
    IoResult sendTo(const void* data, std::size_t size, const SocketAddress& to);
    // Up to `size` bytes of the open file `file` from `offset`, handed by the
    // kernel straight from the file to the stream (no copy through user
    // space); the file's own position is left alone. bytes 0 for a non-zero
    // size means the file ended before `offset + size`. A would-block or a
    // partial send arms the event's write, as send() does; a failure of the
    // file's side comes back as its socket number too.
    IoResult sendFile(const UniqueFd& file, std::uint64_t offset, std::size_t size);

    // Option setters answer 0 or the socket number. Setting what is known to
    // be in force already makes no system call.
    // Linger off (`on` false) is the ordinary graceful close; on with 0
    // seconds resets the connection at close.
    [[nodiscard]] int setLinger(bool on, int seconds);
    [[nodiscard]] int setReceiveBufferSize(int bytes);
    [[nodiscard]] int setBroadcast(bool on);
    [[nodiscard]] int setReuseAddress(bool on);
    // SO_REUSEPORT, set before bind: sockets of this user that all set it
    // share one address and port, the kernel spreading arriving flows over
    // them (each source address and port to one socket).
    [[nodiscard]] int setReusePort(bool on);
    // TCP_NODELAY: small writes leave at once instead of waiting for the
    // peer's acknowledgement of earlier ones.
    [[nodiscard]] int setNoDelay(bool on);
    // 1, 0, or -1 when it cannot be read.
    int noDelay() const noexcept;
    // TCP_NOTSENT_LOWAT: the kernel takes more data, and reports the socket
    // writable, only while fewer than `bytes` wait unsent; bytes in flight to
    // the peer do not count. Bounds what a peer that stopped reading holds.
    [[nodiscard]] int setUnsentLowWater(int bytes);
    // The bound in force; -1 when it cannot be read and also for the
    // kernel's default, which is unbounded (all bits set).
    int unsentLowWater() const noexcept;
    // Linux has no exclusive-use mode: a second bind fails anyway unless
    // both sockets set reuse. Does nothing and answers 0.
    [[nodiscard]] int setExclusiveAddressUse(bool on);
    [[nodiscard]] int setV6Only(bool on);
    // -1 when it cannot be read.
    int v6Only() const noexcept;

    // IPv4 group membership (also on a dual-stack IPv6 socket): the
    // interface is an IPv4 address, any interface when null.
    [[nodiscard]] int setIPv4Membership(bool join, const SocketAddress& group,
                                        const SocketAddress* interfaceAddress);
    // IPv6 group membership on the interface of `interfaceIndex` (0: any).
    [[nodiscard]] int setIPv6Membership(bool join, const SocketAddress& group,
                                        unsigned interfaceIndex);

    // 0 and the address, or the socket number. Free when the address is
    // known already (see knownLocal_).
    [[nodiscard]] int localAddress(SocketAddress& out) const;
    [[nodiscard]] int peerAddress(SocketAddress& out) const;

    // Bytes waiting to be read (stream) or the next datagram's size; -1 on failure.
    std::int64_t bytesAvailable() const noexcept;

private:
    friend class SocketEvent;

    UniqueFd fd_;
    Family family_ = Family::Unspecified;
    SocketType type_ = SocketType::Stream;
    SocketEvent* event_ = nullptr;  // the bound event, owned elsewhere
    bool connectPending_ = false;   // a connect answered in progress, outcome unseen
    // Options known to be in force, so that setting one again costs no
    // system call. Sockets made here start from the kernel's defaults; an
    // accepted one starts from its listener's, which Linux copies to it.
    // A descriptor made elsewhere starts unknown.
    static constexpr std::int8_t kOptionUnknown = -1;
    static constexpr int kLowWaterUnknown = -1;
    bool nonBlockingCloseOnExec_ = false;
    std::int8_t noDelay_ = kOptionUnknown;
    std::int8_t linger_ = kOptionUnknown;  // 0: off, 1: on (any timeout)
    int unsentLowWater_ = kLowWaterUnknown;
    // Addresses that cannot change any more, so asked of the kernel at most
    // once: a listener's own (once listening), an accepted connection's
    // peer (from accept4) and its local one when the listener's is not a
    // wildcard. Empty while unknown.
    bool listening_ = false;
    mutable SocketAddress knownLocal_;
    SocketAddress knownPeer_;
    void inheritOptionsOf_(const Socket& listener) noexcept;
    void forgetKnown_() noexcept;
};

struct Socket::AcceptResult {
    AcceptStatus status = AcceptStatus::Other;
    Socket socket;
    int error = 0;  // 0 when accepted
};

}  // namespace ry::plat::sock
