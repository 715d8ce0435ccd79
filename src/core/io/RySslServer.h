// RySslServer: a RyTcpServer whose accepted connections become server-side
// TLS sockets, handed over only once their handshake has completed.
//
// Every accepted connection is an RySslSocket (traffic record kind 2) that
// starts the accepting side of a handshake with the installed server
// context; it is queued, with "newConnection", when the handshake completes
// ("encrypted"), and otherwise logged, closed and deleted later without ever
// reaching the owner: a failed handshake, a close before it completed, no
// context installed, more than maxPendingHandshakes() connections already in
// their handshake or more than maxHandshakesPerSource() from the same source
// (dropped at once, without TLS), no byte from the peer within
// firstByteTimeoutMs() (2000 by default), or no completion within
// handshakeTimeoutMs() (10000 by default). Exactly one of the two outcomes
// happens per connection.
//
// A source is the peer's IPv4 address, or the first 64 bits of its IPv6
// address (one site holds a whole /64), so one client that opens idle
// connections by the thousand holds at most 16 places (by default) and
// each for two seconds only: others still complete their handshakes. Log lines, category "ry.core.io.rytcpserver":
// DEBUG "[RySslServer] accepted TCP socket, starting TLS handshake" and
// "[RySslServer] TLS handshake completed, queueing connection", ERROR
// "[RySslServer] TLS handshake failed or socket closed before encryption".
// The ERROR line comes at most once a second, so silent or hostile clients
// cannot flood the log: the first drop after a quiet second writes it as it
// stands, later ones are counted and one second after the previous line the
// same text follows with ": <count> more since the last line" (also written
// by the destructor when a count is pending).
//
// The server context: installServerContext() adopts one reference on a
// table from the caller and lets go of the one it held; sessions hold
// their own references, so a replacement applies to connections accepted
// afterwards and one already in its handshake completes with the old
// table. The destructor drops every connection still in its handshake
// (closed, deleted later), then lets go of the context; queued sockets go
// as in RyTcpServer.
//
// Threads: as RyTcpServer; the sockets live on the listener's thread.
#pragma once

#include "core/io/RyTcpServer.h"
#include "core/io/SslContextTable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class RySslSocket;
struct TlsCredential;
class RyTimer;

class RySslServer : public RyTcpServer {
public:
    RY_OBJECT_CLASS(RySslServer, RyTcpServer)

    // No server context; time limit 10000 ms (2000 to the first byte), at
    // most 256 handshakes, 16 from one source.
    explicit RySslServer(RyObject* parent = nullptr);
    ~RySslServer() override;

    RyTcpSocket* nextPendingConnection() override;
    // A parentless RySslSocket.
    RyTcpSocket* createSocket() override;
    // False: "connected" comes with the completed handshake.
    bool readyOnAccept() override;
    // finalizeAcceptedSocket_.
    bool enqueueAccepted(RyTcpSocket* socket) override;

    // Adopts the caller's reference on `table` (null uninstalls) and
    // releases the previous one.
    void installServerContext(SslContextTable* table);
    SslContextTable* serverContext() const noexcept { return context_; }

    // Credentials from files (see RyServerTlsCredentials.h). Keeps those
    // with both paths non-empty after trimming (texts trimmed), builds a set
    // from them and installs it; later connections use it, open ones keep
    // theirs. False with an ERROR line in "ry.core.io.rytcpserver", the
    // installed set unchanged: "TLS init failed: no certificate configured"
    // when none is kept, else "TLS init failed: " + the builder's text (also
    // in `error` when given).
    bool reloadLocalCredentials(const std::vector<TlsCredential>& credentials, std::string* error = nullptr);
    // reloadLocalCredentials(credentialsFromPaths(certificate, key)).
    bool setLocalCredentials(const std::string& certificatePath, const std::string& privateKeyPath,
                             std::string* error = nullptr);
    // RyTcpServer::listen once a set is installed; without one false and
    // ERROR "TLS credentials not configured". It hides the base's listen,
    // which is not virtual: a call through a RyTcpServer* skips the check
    // (accepted connections then fail their server start).
    bool listen(const RyString& address, std::uint16_t port);

    // A value below 1 keeps the present one.
    void setHandshakeTimeoutMs(int milliseconds);
    int handshakeTimeoutMs() const noexcept { return handshakeTimeoutMs_; }
    void setMaxPendingHandshakes(int count);
    int maxPendingHandshakes() const noexcept { return maxPendingHandshakes_; }
    // A value below 1 keeps the present one; one above the handshake time
    // limit leaves that limit alone in charge.
    void setFirstByteTimeoutMs(int milliseconds);
    int firstByteTimeoutMs() const noexcept { return firstByteTimeoutMs_; }
    void setMaxHandshakesPerSource(int count);
    int maxHandshakesPerSource() const noexcept { return maxHandshakesPerSource_; }
    // Connections from `address`'s source still in their handshake.
    std::size_t pendingHandshakeCount(const RyString& address) const;
    // The source an address counts under: IPv4 (an IPv4-mapped address
    // shows dotted) as it stands, IPv6 as "<first 64 bits in hex>/64";
    // text that does not parse as itself.
    static std::string handshakeSource(const RyString& address);
    // Connections accepted and still in their handshake.
    std::size_t pendingHandshakeCount() const noexcept { return handshaking_.size(); }

private:
    struct Handshake_;

    bool finalizeAcceptedSocket_(RyTcpSocket* socket);
    // The handshake timer: at the first-byte limit a silent peer goes, one
    // that spoke gets the rest of the full time.
    void onHandshakeTimer_(RySslSocket* socket);
    void queueOnEncrypted_(RySslSocket* socket);
    void dropOnHandshakeFailure_(RySslSocket* socket);
    // Ends the handshake record of `socket`: true when this call decided
    // its outcome (the done flag was clear).
    bool settle_(RySslSocket* socket);
    // The drop line, at most once a second (see above).
    void logDrop_();
    void logSuppressedDrops_();

    SslContextTable* context_ = nullptr;
    int handshakeTimeoutMs_ = 10000;
    int maxPendingHandshakes_ = 256;
    int firstByteTimeoutMs_ = 2000;
    int maxHandshakesPerSource_ = 16;
    std::map<RySslSocket*, std::unique_ptr<Handshake_>> handshaking_;
    std::map<std::string, std::size_t> handshakesBySource_;
    std::int64_t lastDropLogMs_ = -1;
    std::uint64_t suppressedDrops_ = 0;
    RyTimer* dropLogTimer_ = nullptr;  // child; reports the count
};
