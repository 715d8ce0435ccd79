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
// emit "disconnected" from inside a "readyRead" handler). write() buffers
// and sends what the socket accepts; "writeFinished" comes once the buffer
// has emptied. close() drops unsent bytes.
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

#include "core/io/RyAbstractSocket.h"
#include "core/io/RySocketTrafficMonitor.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketEvent.h"
#include "core/runtime/RyIoDispatcher.h"

#include <atomic>
#include <cstdint>
#include <memory>

class RyTcpSocket : public RyAbstractSocket {
public:
    RY_OBJECT_CLASS(RyTcpSocket, RyAbstractSocket)

    // State 0, no socket, empty buffers; attached to the traffic registry.
    explicit RyTcpSocket(RyObject* parent = nullptr);
    // close() (which may emit "disconnected"), then leaves the registry.
    ~RyTcpSocket() override;

    void close() override;
    RyString read(std::int64_t maxSize) override;
    using RyAbstractSocket::write;
    // False, buffering nothing, unless connected; else true (also when
    // nothing could be sent yet).
    bool write(const RyString& text) override;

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
    void updateEndpoints_();
    bool watchSocket_();
    void stopWatching_();
    std::uint64_t pendingBytes_() const noexcept { return writeBuffer_.size() - writeOffset_; }

    ry::plat::sock::Socket socket_;
    // Bytes accepted by write() and not yet sent start at writeOffset_; the
    // sent front is cut off once it is large.
    RyByteArray writeBuffer_;
    std::uint64_t writeOffset_ = 0;
    RyString connectHost_;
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
};
