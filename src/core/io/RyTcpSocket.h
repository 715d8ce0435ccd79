// RyTcpSocket: a non-blocking TCP client socket driven by the event loop of
// the thread that owns it.
//
// connectToHost resolves the host (blocking the owner thread for as long as
// the resolver takes), tries the addresses in the resolver's order and
// watches the socket with the I/O dispatcher of the calling thread's
// application; readiness arrives on the owner thread and becomes the steps
// onConnect, onRead, onWrite, onClose and the signals of RyAbstractSocket.
// read() takes at most 1024 bytes per call; readers loop on read() after
// "readyRead" while the state is connected (read may close the socket and
// emit "disconnected" from inside a "readyRead" handler). write() queues
// and sends what the socket accepts; queued pieces leave in one gathered send
// each time the socket is writable, and "writeFinished" comes once the queue
// has emptied. close() drops unsent bytes.
//
// Every socket it connects or adopts has TCP_NODELAY set once, right after
// the socket exists, so small answers never wait for the peer's delayed
// acknowledgement.
//
// Failures: "errorOccurred" with the socket error number (10061 refused,
// 10054 reset, ...), 11001 for any resolver failure; without an
// application on the thread connectToHost answers false with no signal.
// The traffic registry holds one record per socket (kind 0), with byte
// counters equal to the socket's own.
//
// Threads: every operation on the owner thread; bytesRead/bytesWritten
// anywhere. Any thread may destroy a socket whose owner thread is idle; the
// watch is always removed through the dispatcher that holds it.
#pragma once

#include "core/base/ThreadBlockCache.h"
#include "core/io/RyAbstractSocket.h"
#include "core/io/RySocketTrafficMonitor.h"
#include "core/io/RyWriteQueue.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketEvent.h"
#include "core/runtime/RyIoDispatcher.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class RyTimer;

class RyTcpSocket : public RyAbstractSocket {
public:
    RY_OBJECT_CLASS(RyTcpSocket, RyAbstractSocket)
    // One is made and deleted per accepted connection.
    RY_THREAD_BLOCK_CACHED

    // State 0, no socket, empty buffers; attached to the traffic registry.
    explicit RyTcpSocket(RyObject* parent = nullptr);
    // close() (which may emit "disconnected"), then leaves the registry.
    ~RyTcpSocket() override;

    void close() override;
    RyString read(std::int64_t maxSize) override;
    using RyAbstractSocket::write;
    // False, buffering nothing, unless connected, or when the text would
    // take the unsent bytes past the write high-water mark, or once a
    // lingering close began; else true (also when nothing could be sent yet).
    bool write(const RyString& text) override;
    // write() of `head` followed by `body`, with the same answers and
    // signals, taking the body's bytes over instead of copying them: head
    // and body leave in one gathered send (behind whatever waits already),
    // and the part the network did not take stays queued as the body
    // itself. Plain TCP only: a TLS socket must not be given one.
    bool writeHeadAndBody(const RyString& head, RyByteArray&& body);
    // As above for a body held by others: sent from their bytes, which the
    // socket keeps alive until sent.
    bool writeHeadAndBody(const RyString& head, std::shared_ptr<const RyByteArray> body);
    // write() of `head` followed by `length` bytes of the open regular file
    // `file` from `offset`, with the same answers and signals; the file's
    // bytes go from the kernel's file cache to the network without passing
    // through this process. The socket keeps the descriptor open until the
    // range is sent or the socket closes. A file that ends before the range
    // does makes "errorOccurred" 10053: the peer was promised bytes that no
    // longer exist. Plain TCP only: a TLS socket must not be given one.
    bool writeHeadAndFile(const RyString& head, std::shared_ptr<const ry::plat::UniqueFd> file,
                          std::uint64_t offset, std::uint64_t length);

    // One receive of up to `maxBytes` (1024 when not positive) bytes straight
    // from the network, read reporting re-armed; end of stream and errors as
    // read(). A TLS socket answers as read(0).
    virtual RyString readBulk(std::int64_t maxBytes);
    // Whether the system holds received bytes not read yet, asked now: a
    // loop that ran late may not have seen their readiness report. Bytes
    // found make the next read ask the system again.
    bool hasUnreadInput();
    // Bytes accepted by write() and not yet handed to the network.
    std::uint64_t bytesToWrite() const noexcept { return pendingBytes_(); }
    // 0 (the default) means no mark.
    void setWriteHighWaterMark(std::uint64_t bytes) noexcept { writeHighWaterMark_ = bytes; }
    std::uint64_t writeHighWaterMark() const noexcept { return writeHighWaterMark_; }
    // The kernel's bound on bytes it holds unsent for this connection
    // (ry::plat::sock::Socket::setUnsentLowWater); false without a socket or
    // when the kernel refuses. unsentLowWater: the bound, -1 without a socket.
    bool setUnsentLowWater(int bytes) { return socket_.valid() && socket_.setUnsentLowWater(bytes) == 0; }
    int unsentLowWater() const noexcept { return socket_.valid() ? socket_.unsentLowWater() : -1; }

    // Ends the connection without resetting it: once the buffered output has
    // gone, the sending side is shut down (a TLS socket sends close_notify
    // first), and input is read and thrown away until the peer closes, more
    // than `maxDiscardBytes` arrived or `maxMs` passed since this call; then
    // the socket closes ("disconnected") and deletes itself later. No
    // "readyRead" comes meanwhile and write() is refused. Not connected: it
    // closes and deletes itself later at once.
    void closeLingering(int maxMs, std::int64_t maxDiscardBytes);
    bool isLingering() const noexcept { return lingering_; }
    // Sockets of this process in a lingering close now: they outlive the
    // session or handler that closed them, so servers report them apart.
    static int lingeringCount() noexcept;

    // Takes over an already connected socket (an accepted one, say): resets
    // this object, then makes the descriptor non-blocking and close-on-exec,
    // sets TCP_NODELAY (a refusal is ignored), watches it with the calling
    // thread's application's dispatcher, state connected, the traffic record
    // active with its endpoints, and emits "connected" when `emitConnected`.
    // An invalid `socket` only resets. A failed set-up emits "errorOccurred"
    // with the socket number (a failed watch: none) and closes. True when
    // the socket is connected afterwards.
    bool adoptSocketDescriptor(ry::plat::sock::Socket socket, bool emitConnected);
    // TCP_NODELAY as the socket has it: 1, 0, or -1 without a socket.
    int noDelay() const noexcept { return socket_.noDelay(); }
    // Sets TCP_NODELAY (a test that needs Nagle's algorithm back turns it
    // off); false without a socket or when the kernel refuses.
    bool setNoDelay(bool on) { return socket_.valid() && socket_.setNoDelay(on) == 0; }
    // The descriptor (-1 when closed), for checks of its flags.
    int socketDescriptor() const noexcept { return socket_.nativeHandle(); }

    bool connectToHost(const RyString& host, std::uint16_t port) override;
    bool waitForConnected(int timeoutMs) override;
    bool waitForBytesWritten(int timeoutMs) override;
    bool atEof() const override { return endOfStream_; }
    bool hasPendingWrite() const override { return pendingBytes_() != 0; }

    // The TCP steps. The first three answer false to have the caller close.
    virtual bool onConnect();
    virtual bool onRead();
    virtual bool onWrite();
    virtual void onClose();
    virtual bool finishedAfterEof();
    // Tries to send what is buffered.
    virtual void flush();
    virtual void sendPending();

    bool isValid() const noexcept { return socket_.valid(); }
    // "" or 0 when closed, when the lookup fails, or for another family.
    // The first lookup that succeeds is kept for the connection, so later
    // calls cost no system call; it is dropped when the socket closes, takes
    // another descriptor or reports an error, and the kernel is asked again.
    RyString peerAddress() const;
    std::uint16_t peerPort() const;
    RyString localAddress() const;
    std::uint16_t localPort() const;
    const RyString& connectHost() const noexcept { return connectHost_; }

    std::uint64_t bytesRead() const noexcept { return bytesRead_.load(std::memory_order_relaxed); }
    std::uint64_t bytesWritten() const noexcept { return bytesWritten_.load(std::memory_order_relaxed); }

    // Drops the current watch and watches the socket again with the calling
    // thread's application's dispatcher, for delivery on the owner thread
    // (the calling thread when the owner's is gone). False without a socket
    // event or an application. For a socket adopted from elsewhere.
    bool rearmSocketWatch_();

protected:
    void processNetworkEvents_();
    void closeIfFinished_();
    void countBytesRead_(std::uint64_t n);
    void countBytesWritten_(std::uint64_t n);
    // Stores the local and peer endpoints in the traffic record.
    void publishEndpoints_();
    void updateEndpoints_() { publishEndpoints_(); }
    // The lingering close: once nothing waits to be sent, shuts the sending
    // side down (lingerShutdown_) and starts throwing input away.
    void lingerStep_();
    virtual void lingerShutdown_();
    // Reads and drops what has arrived; finishes the linger at the end of
    // stream, on an error or past the discard bound.
    void discardInput_();
    void finishLinger_();
    // Every change of lingering_ goes through here, which keeps the
    // process-wide count true.
    void setLingering_(bool lingering) noexcept;
    // Whether lingering may read the descriptor directly (a TLS socket
    // still in TLS must read through its session).
    virtual bool rawInputDiscardable_() const;
    // False when a write of `size` bytes is to be refused.
    bool acceptsWrite_(std::uint64_t size) const noexcept;
    RyString receive_(std::size_t want);
    bool watchSocket_();
    // Takes the untried addresses from the back until a connect starts:
    // false, with the last failure's number, when none does.
    bool connectNextAddress_(int& lastError, bool& connectedAtOnce);
    // `descriptorClosing`: the descriptor is closed right after (its close
    // takes it out of the loop's set, without a call of its own).
    void stopWatching_(bool descriptorClosing = false);
    std::uint64_t pendingBytes_() const noexcept { return writeQueue_.size(); }
    // After a send took `sent` bytes off the queue: counts them, and once
    // the queue is empty emits "writeFinished" (and goes on with a lingering
    // close).
    void noteQueueSent_(std::uint64_t sent);
    // Fills the peer fields from the kernel unless they are known already;
    // false when the lookup fails (nothing is kept then).
    bool knowPeer_() const;
    // Called wherever the descriptor goes or changes, and before an error is
    // reported (a reset connection has no peer any more).
    void forgetPeer_() const noexcept
    {
        peerKnown_ = false;
        peerAddress_ = RyString();
        peerPort_ = 0;
    }

    ry::plat::sock::Socket socket_;
    // What write() accepted and the network has not taken yet.
    RyWriteQueue writeQueue_;
    RyString connectHost_;
    // The resolved addresses of the connect in progress not tried yet, the
    // next one last.
    std::vector<ry::plat::sock::SocketAddress> untriedAddresses_;
    bool endOfStream_ = false;
    // The watch, with the dispatcher that holds it.
    RyIoDispatcher::WatchRef watch_;
    std::atomic<std::uint64_t> bytesRead_{0};
    std::atomic<std::uint64_t> bytesWritten_{0};
    std::shared_ptr<ry_socket_traffic_monitor::SocketState_> traffic_;
    std::unique_ptr<ry::plat::sock::SocketEvent> networkEvent_;
    // Raised by every close and connectToHost, so a batch of network
    // events stops once a handler replaced the connection under it.
    std::uint64_t connectionSerial_ = 0;
    // The connection whose receive queue a short receive found empty, 0 for
    // none: further reads answer nothing without asking the system until the
    // next readiness report (the watch is level-triggered, so bytes that
    // arrive later are always reported).
    std::uint64_t drainedConnection_ = 0;
    std::uint64_t writeHighWaterMark_ = 0;
    bool lingering_ = false;
    bool lingerShutDown_ = false;
    std::int64_t lingerDiscardLeft_ = 0;
    RyTimer* lingerTimer_ = nullptr;  // a child of the socket
    // The peer of the current descriptor, valid while peerKnown_. Every
    // HTTP request reads it, so it is looked up once per connection.
    mutable bool peerKnown_ = false;
    mutable RyString peerAddress_;
    mutable std::uint16_t peerPort_ = 0;
};
