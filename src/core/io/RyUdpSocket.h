// RyUdpSocket: the framework's datagram device.
//
// A non-blocking UDP socket (IPv4, IPv6, or IPv6 dual-stack so it also
// reaches IPv4 peers), bound to a local address or given a default peer,
// watched through the calling thread's I/O dispatcher and drained on its
// owner thread into a bounded queue of datagrams with their senders (drop
// oldest when full, 512 by default; at most 128 per wake-up). "readyRead"
// announces new datagrams (coalesced: one emission pending at a time);
// every failure sets an error code and text and emits "errorOccurred":
//   1 "Socket creation failed", "WSACreateEvent failed", "WSAEventSelect failed"
//   2 "Bind operation failed", then "Failed to bind socket" (two signals)
//   3 "Invalid bind address", "Invalid host address"
//   4 "No remote host set", "sendto failed", "WSAEnumNetworkEvents failed",
//     "Address family mismatch"
// Log lines (category "ry.core.io.ryudpsocket"): "[RyUdpSocket] recvfrom
// error=<code>" (ERROR), "[RyUdpSocket] Dropping oldest datagram (<n> bytes)
// due to queue pressure (limit=<limit>)" (WARNING), "[RyUdpSocket] rx
// bytes=<n> from=<host>:<port>" (DEBUG, the first 5 then every 100th).
//
// A dual-stack socket also joins and leaves IPv4 groups (IPv4 memberships
// on the IPv6 socket), so a wildcard-bound socket receives IPv4 multicast.
// Address reuse (bind flags 1 and 4) lets another local process bind the
// same port and receive its datagrams; layers above authenticate them. Port
// sharing (flag 8) lets several sockets of one user split a port's traffic,
// one source address and port to each.
//
// leaseForDataPlane() lends the bound socket to threads of their own
// (RyUdpSocketLease): the read watch stops, the buffers grow to 4 MiB each
// (forced past the system's limit when permitted), and close() revokes the
// lease first, waking the borrowers and waiting for their batches in flight,
// so no thread uses the descriptor after it is closed. injectDatagram feeds
// the queue readDatagram drains, with the same bound, drop line and
// "readyRead"; roomToInject lets the borrower wait while the queue is long.
// The queue numbers its datagrams from the socket's creation (queuedCount,
// never reset): an owner that says when it has handled what it took
// (markHandled) lets a borrower wait until everything it handed over before
// a given datagram has been handled (handledThrough), so what the borrower
// does next cannot overtake it.
//
// Threads: operations on the owner thread; the queue readers
// (readDatagram*, read, pendingDatagramSize, hasPendingDatagrams),
// markHandled on the reading thread; injectDatagram, roomToInject,
// handledThrough and the counters from any thread.
#pragma once

#include "core/io/RyIODevice.h"
#include "core/io/RySocketTrafficMonitor.h"
#include "core/io/RyUdpSocketLease.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketEvent.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/base/RyMutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class RyDeviceLease;

class RyUdpSocket : public RyIODevice {
public:
    RY_OBJECT_CLASS(RyUdpSocket, RyIODevice)

    static constexpr int kMaxDatagramCap = 65536;
    static constexpr int kMaxDatagramsPerPoll = 128;
    // The bind flag of port sharing.
    static constexpr int kBindSharePort = 8;

    explicit RyUdpSocket(RyObject* parent = nullptr);
    ~RyUdpSocket() override;

    // Flags: 2 exclusive use (no effect here), 1 or 4 address reuse, 8 port
    // sharing (sockets of this user that all ask it take turns at the
    // port's arriving flows).
    bool bind(const RyString& host, std::uint16_t port, int flags = 0);
    bool bind(std::uint16_t port, int flags = 0);
    // Sets the default peer; no connect call, datagrams from anyone still arrive.
    bool connectToHost(const RyString& host, std::uint16_t port);

    // Bytes sent, or -1.
    std::int64_t writeDatagram(const char* data, std::int64_t length, const RyString& host, std::uint16_t port);
    std::int64_t writeToRemote(const char* data, std::int64_t length);
    std::int64_t writeToRemote(const RyByteArray& data);

    // The oldest datagram (null array when none), sender where asked.
    RyByteArray readDatagram(RyString* host = nullptr, std::uint16_t* port = nullptr);
    // -1 when none; with a buffer: min(size, maxSize) bytes copied (the rest
    // is lost); without one: the datagram's size. Consumed either way.
    std::int64_t readDatagramInto(char* buffer, std::int64_t maxSize, RyString* host = nullptr,
                                  std::uint16_t* port = nullptr);
    int pendingDatagramSize() const;
    bool hasPendingDatagrams() const;

    bool joinMulticastGroup(const RyString& group, const RyString& interfaceText = RyString());
    bool leaveMulticastGroup(const RyString& group, const RyString& interfaceText = RyString());

    // 0 ignored; above 65536 stored as 65536.
    void setMaxDatagramSize(int bytes);
    void setMaxPendingDatagrams(int count);
    void setReceiveBufferSize(int bytes);
    // Ignored when 0 or less; applied now when open, and to later sockets.
    void setSendBufferSize(int bytes);

    // The buffers a leased socket gets.
    static constexpr int kLeaseBufferBytes = 4 << 20;
    // Lends the socket (see RyUdpSocketLease); `onRevoked` runs once on the
    // revoking thread when close() takes it back. An empty lease when closed
    // or already lent.
    RyUdpSocketLease leaseForDataPlane(std::function<void()> onRevoked);
    bool leased() const;
    // A datagram for the queue readDatagram drains, as if received from
    // host:port: counted, bounded with drop-oldest (and its line), announced
    // by a coalesced "readyRead". False when closed or for an empty datagram.
    bool injectDatagram(const RyByteArray& bytes, const RyString& host, std::uint16_t port);
    // Pacing for the borrower's hand-overs, so a burst waits in the kernel's
    // receive buffer instead of pushing the oldest out of the queue: true
    // while fewer than half the queue's bound wait. When false, the wake-up
    // given to leaseForDataPlane runs once, on the reading thread, as soon
    // as reads leave a quarter of the bound or less. Any thread.
    bool roomToInject();
    // The number of the newest datagram queued, counting every datagram
    // the queue ever held (received, injected) from 1; a datagram injected
    // has a number at most what this answers after injectDatagram returns.
    std::uint64_t queuedCount() const noexcept { return queued_.load(); }
    // The reading thread has handled every datagram it took so far (a
    // dropped or cleared one counts as handled); a borrower waiting in
    // handledThrough for one of them is woken.
    void markHandled();
    // Whether datagram `number` and all before it have been handled (or
    // dropped). When false, the wake-up given to leaseForDataPlane runs
    // once, on the reading thread, as soon as markHandled reaches it (one
    // borrower's wait: a later call replaces the number waited for).
    bool handledThrough(std::uint64_t number);
    void setBroadcast(bool on) noexcept { broadcast_ = on; }
    int maxDatagramSize() const noexcept { return maxDatagramSize_; }

    // 0 unbound, 1 bound, 2 default peer on an unbound socket.
    int state() const noexcept { return state_; }
    int errorCode() const noexcept { return errorCode_; }
    const RyString& errorString() const noexcept { return errorString_; }
    int lastSystemError() const noexcept { return lastSystemError_; }
    bool isDualStack() const noexcept { return dualStack_; }
    const RyString& localHost() const noexcept { return localHost_; }
    std::uint16_t localPort() const noexcept { return localPort_; }

    std::uint64_t bytesReceived() const noexcept { return bytesReceived_.load(); }
    std::uint64_t bytesSent() const noexcept { return bytesSent_.load(); }
    std::uint64_t datagramsReceived() const noexcept { return datagramsReceived_.load(); }
    std::uint64_t datagramsSent() const noexcept { return datagramsSent_.load(); }
    std::uint64_t datagramsDropped() const noexcept { return datagramsDropped_.load(); }
    std::uint64_t queueHighWater() const noexcept { return highWater_.load(); }
    std::uint64_t pendingCount() const noexcept { return pendingCount_.load(); }

    // Device operations.
    void close() override;
    RyString read(std::int64_t maxLength) override;
    using RyIODevice::write;
    bool write(const RyString& text) override;
    bool isOpen() const override { return socket_.valid(); }

    // ---- signals ------------------------------------------------------------
    void readyRead();
    void errorOccurred(int code);

private:
    friend class RyUdpSocketLease;

    struct ResolvedAddress_ {
        ry::plat::sock::SocketAddress address;
        ry::plat::sock::Family family = ry::plat::sock::Family::Unspecified;
        RyString host;
        std::uint16_t port = 0;
    };
    struct Sender_ {
        RyString host;
        std::uint16_t port = 0;
    };

    std::optional<ResolvedAddress_> resolveAddress_(const RyString& host, std::uint16_t port, bool passive,
                                                    ry::plat::sock::Family family, bool* dualStack);
    bool createSocket_(ry::plat::sock::Family family, bool dualStack);
    std::int64_t sendTo_(const char* data, std::int64_t length, const ry::plat::sock::SocketAddress& to);
    void watchSocket_();
    void stopWatching_();
    void onReadiness_();
    void pollSocket_();
    // Queues one datagram with its sender (drop-oldest past the bound);
    // any thread.
    void queueDatagram_(const char* data, std::uint64_t size, const RyString& host, std::uint16_t port);
    void revokeLease_();
    void returnLease_(const std::shared_ptr<RyDeviceLease>& lease);
    void notifyReadyRead_();
    void emitReadyReadIfPending_();
    // Takes queueLock_: moves the oldest datagram out with its sender (where
    // asked); false, nothing touched, when none waits.
    bool takeDatagram_(RyByteArray& datagram, RyString* host, std::uint16_t* port);
    bool setMulticastMembership_(const RyString& group, const RyString& interfaceText, bool join);
    bool refreshLocalEndpoint_();
    void publishEndpoints_(bool force);
    void pushCounters_();
    void fail_(int code, const char* text, int systemError = 0);

    ry::plat::sock::Socket socket_;
    std::unique_ptr<ry::plat::sock::SocketEvent> event_;
    RyIoDispatcher::WatchRef watch_;
    ry::plat::sock::Family family_ = ry::plat::sock::Family::Unspecified;
    bool dualStack_ = false;
    ry::plat::sock::SocketAddress defaultPeer_;
    ry::plat::sock::SocketAddress localAddress_;
    bool hasDefaultPeer_ = false;

    // Under queueLock_: both queues, kept in step, oldest first.
    mutable RyMutex queueLock_{0};
    std::deque<RyByteArray> datagrams_;
    std::deque<Sender_> senders_;

    RyString localHost_;
    std::uint16_t localPort_ = 0;
    RyString peerHost_;
    std::uint16_t peerPort_ = 0;
    int state_ = 0;
    int errorCode_ = 0;
    RyString errorString_;
    int lastSystemError_ = 0;

    std::atomic<std::uint64_t> rxLogCounter_{0};
    std::atomic<std::uint64_t> bytesReceived_{0};
    std::atomic<std::uint64_t> bytesSent_{0};
    std::atomic<std::uint64_t> datagramsSent_{0};
    std::atomic<std::uint64_t> datagramsReceived_{0};
    std::atomic<std::uint64_t> datagramsDropped_{0};
    std::atomic<std::uint64_t> highWater_{0};
    std::atomic<std::uint64_t> pendingCount_{0};
    std::atomic<bool> readyReadPending_{false};
    // Datagram numbers, never reset: queued_ and consumed_ (taken, dropped
    // or cleared) change under queueLock_; handled_ is consumed_ as the
    // reader last saw it between two datagrams.
    std::atomic<std::uint64_t> queued_{0};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<std::uint64_t> handled_{0};
    std::atomic<std::uint64_t> handledWanted_{0};  // a borrower waits for this number

    int receiveBufferSize_ = 0;
    int sendBufferSize_ = 0;
    // The borrower of the socket; under leaseLock_.
    mutable RyMutex leaseLock_{0};
    std::shared_ptr<RyDeviceLease> lease_;
    std::function<void()> roomWake_;           // the borrower's wake-up, while lent
    std::atomic<bool> roomWanted_{false};      // a borrower waits for the queue to drain
    std::atomic<bool> open_{false};  // the socket is valid, for injectDatagram off the owner thread
    int maxDatagramSize_ = 2048;
    int maxPendingDatagrams_ = 512;
    bool broadcast_ = false;
    std::vector<char> receiveBuffer_;

    std::shared_ptr<ry::io::traffic::SocketState_> traffic_;
    RyString publishedLocalHost_;
    std::uint16_t publishedLocalPort_ = 0;
    RyString publishedPeerHost_;
    std::uint16_t publishedPeerPort_ = 0;
};
