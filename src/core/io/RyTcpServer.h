// RyTcpServer: the framework's TCP listener, driven by the event loop of the
// thread that owns it.
//
// listen(host, port) binds a non-blocking, close-on-exec socket (address
// reuse on, so a restarted program binds over connections in TIME_WAIT) and
// has the calling thread's application's I/O dispatcher watch it. Each
// notification accepts up to 256 waiting connections; each becomes a socket
// from createSocket(), set up through RyTcpSocket::adoptSocketDescriptor
// (TCP_NODELAY on), and is handed to enqueueAccepted(), which queues it and
// emits "newConnection". The owner takes queued sockets with
// nextPendingConnection() and owns them from then on.
//
// Host texts: "" listens on every address (the IPv6 wildcard, dual stack,
// where the system has IPv6), "::" likewise; a text with ':' is IPv6, one
// with '.' IPv4, anything else a name resolved by the resolver (its first
// IPv4 or IPv6 answer). Bound address texts are numeric; an IPv4-mapped
// address shows dotted.
//
// Failures of listen: ERROR in "ry.core.io.rytcpserver" with the decimal
// socket number after the text ("invalid bind address: <host>",
// "WSASocket failed: ", "bind failed: ", "listen failed: ", and
// "WSAEventSelect failed: " when the system refuses the dispatcher's watch
// of the listener), the listener closed, false; a thread without an
// application, or a stopped dispatcher, answers false silently. Making the
// socket's event selection cannot fail here, so "WSACreateEvent failed: "
// never appears.
// Accept failures are logged as "accept failed: <n>" at most once a second
// (a WARNING "[RyTcpServer] accept failures suppressed: <count>" follows the
// next line written after suppressed ones) and never stop the listener: a
// connection that failed before it was taken is skipped, and when
// descriptors, buffers or memory run out the listener stops watching for
// 100 ms, so waiting connections are taken once resources return and the
// thread never spins.
//
// Threads: listen, close and the virtual operations on the owner thread;
// destruction (which closes, then closes and deletes the queued sockets
// later) from any thread while the owner is idle: the watch is always
// removed through the dispatcher that holds it, so the port is free once
// close() returns.
#pragma once

#include "core/object/RyObject.h"
#include "core/platform/sock/Socket.h"
#include "core/platform/sock/SocketAddress.h"
#include "core/platform/sock/SocketEvent.h"
#include "core/runtime/RyIoDispatcher.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <deque>
#include <memory>

class RyTcpSocket;
class RyTimer;

class RyTcpServer : public RyObject {
public:
    RY_OBJECT_CLASS(RyTcpServer, RyObject)

    // The result of resolving a bind address.
    struct BindAddress {
        ry::plat::sock::SocketAddress address;  // storage and length
        std::int32_t family = 0;
        RyString text;
        std::uint16_t port = 0;
    };

    // Not listening; empty texts, port 0.
    explicit RyTcpServer(RyObject* parent = nullptr);
    // close(); queued sockets are closed and deleted later.
    ~RyTcpServer() override;

    // True when listening afterwards. Asked again for the host and the
    // bound port it listens on, it answers true and changes nothing.
    bool listen(const RyString& host, std::uint16_t port);
    // Stops listening; safe when not listening. Queued sockets stay queued.
    void close();
    bool isListening() const noexcept { return socket_.valid(); }

    // ---- virtual operations, in this order ---------------------------------
    // The oldest queued socket, now the caller's; null when none.
    virtual RyTcpSocket* nextPendingConnection();
    // The socket object for one accepted connection: a parentless RyTcpSocket.
    virtual RyTcpSocket* createSocket();
    // Whether an accepted socket emits "connected" right after its set-up: true.
    virtual bool readyOnAccept();
    // Queues a non-null socket and emits "newConnection"; true (also for
    // null). False makes the listener close the socket and delete it later.
    virtual bool enqueueAccepted(RyTcpSocket* socket);

    // The unsent-data bound (TCP_NOTSENT_LOWAT) the sessions on accepted
    // connections will ask for, set on the listener so each connection
    // starts with it; negative: the kernel's default.
    void setAcceptedUnsentLowWater(int bytes);

    bool hasPendingConnections() const noexcept { return !pending_.empty(); }
    std::size_t pendingConnectionCount() const noexcept { return pending_.size(); }
    std::uint16_t boundPort() const noexcept { return boundPort_; }
    const RyString& boundAddress() const noexcept { return boundAddress_; }
    const RyString& requestedHost() const noexcept { return requestedHost_; }
    // 2 (IPv4) or 10 (IPv6) while listening; 0 when closed.
    std::int32_t addressFamily() const noexcept { return family_; }
    bool isDualStack() const noexcept { return dualStack_; }
    // The listening descriptor (-1 when closed), for checks of its flags.
    int socketDescriptor() const noexcept { return socket_.nativeHandle(); }

    // ---- signal -------------------------------------------------------------
    void newConnection();

protected:
    std::deque<RyTcpSocket*> pending_;

private:
    bool resolveBindAddress_(const RyString& host, std::uint16_t port, BindAddress& out, bool& dualStackWish);
    bool createListenSocket_(std::int32_t family, bool dualStackWish);
    bool bindResolvedAddress_(const BindAddress& address);
    bool watchListener_();
    void refreshLocalEndpoint_();
    void onCheckEvents_();
    void handleAcceptedSocket_(ry::plat::sock::Socket socket);
    // "accept failed: <code>" at most once a second, counting the rest.
    void logAcceptFailure_(int code);
    // Stops watching for a while; the timer watches again.
    void backOff_();
    void resumeWatching_();

    ry::plat::sock::Socket socket_;
    RyIoDispatcher::WatchRef watch_;
    std::int32_t family_ = 0;
    bool dualStack_ = false;
    std::uint16_t boundPort_ = 0;
    RyString boundAddress_;
    RyString requestedHost_;
    std::unique_ptr<ry::plat::sock::SocketEvent> networkEvent_;
    RyTimer* backoffTimer_ = nullptr;  // a child, made on first need
    bool backingOff_ = false;
    std::int64_t lastAcceptLogMs_ = -1;
    int acceptedUnsentLowWater_ = -1;
    std::uint64_t suppressedAcceptFailures_ = 0;
};
