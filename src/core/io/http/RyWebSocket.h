// RyWebSocket: a WebSocket endpoint (RFC 6455, permessage-deflate of RFC
// 7692) over a TCP or TLS transport made for each attempt.
//
// Client role: open("ws://..." or "wss://...") connects, directly or through
// an HTTP proxy reached with CONNECT, sends the upgrade request, checks the
// answer, follows redirects, and announces "connected". Server role:
// acceptConnection() takes an accepted, connected socket and answers the
// client's upgrade request. Then text and binary messages go both ways
// (one FIN frame per message sent, fragments reassembled on receipt),
// pings are answered and timed, and close() runs the close handshake.
//
// Signals (by name and by key): "connected", "disconnected" (an open or
// closing connection ended; never on abort), "stateChanged"(state),
// "errorOccurred"(int: the negative codes below, or the transport's own:
// 10061 refused, 10054 reset, TLS -2146893048, -7, -5), "aboutToClose",
// "textMessageReceived"(text), "binaryMessageReceived"(bytes),
// "pong"(elapsed ms, payload).
// Codes: -100 URL not usable, -101 connect did not start, -102 handshake
// failed, -103 protocol violation, -104 message too big, -105 ping payload
// too big, -106 no Close answer in time, -107 invalid UTF-8, -108
// compression failed, -109 proxy settings incomplete, -110 proxy failed,
// -111 too many redirects, -112 redirect without target.
// Every report sets lastError() first, then emits "errorOccurred".
// A received fault that fails the connection (-103 answered with Close 1002,
// -104 with 1009, -107 with 1007, -108 for compressed data that yields
// nothing with 1007) is reported once; the endpoint then processes nothing
// more the peer sends (what is buffered is dropped, a Close answer too) and
// ends on the peer's close or the close time-out, which reports nothing more.
//
// Handlers of any signal may call open, close or abort; the endpoint goes
// on only while the connection it was working on is still the current one.
// Deleting the endpoint from a handler is allowed.
//
// Threads: every call, signal and timer on the thread that owns the object.
// Ownership: the transport is a child, released with deleteLater.
#pragma once

#include "core/io/RyAbstractSocket.h"
#include "core/object/RyObject.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class RyTcpSocket;
class RySslSocket;
class RyTimer;

namespace ry::websocket {
struct DeflateParams;
struct ServerUpgrade;
}  // namespace ry::websocket

namespace ry::plat {
class RawDeflateStream;
class RawInflateStream;
}  // namespace ry::plat

class RyWebSocket : public RyObject {
public:
    RY_OBJECT_CLASS(RyWebSocket, RyObject)

    enum Error : int {
        ErrInvalidUrl = -100,
        ErrConnectFailed = -101,
        ErrHandshake = -102,
        ErrProtocol = -103,
        ErrTooBig = -104,
        ErrPingTooBig = -105,
        ErrCloseTimeout = -106,
        ErrInvalidUtf8 = -107,
        ErrCompression = -108,
        ErrProxySettings = -109,
        ErrProxy = -110,
        ErrTooManyRedirects = -111,
        ErrRedirectNoTarget = -112,
    };

    // Makes the transport for a plain (ws) attempt, as a child of `parent`;
    // wss always gets an RySslSocket. Empty: an RyTcpSocket.
    using TransportFactory = std::function<RyTcpSocket*(RyObject* parent)>;

    explicit RyWebSocket(RyObject* parent = nullptr);
    // abort(), then frees everything.
    ~RyWebSocket() override;

    // Starts a client attempt (an earlier attempt is aborted first). There
    // is no time-out on the opening handshake: owners bound each attempt
    // with their own timer and call abort(). An attempt that fails ends in
    // state 0 without "disconnected": owners learn of it from
    // "stateChanged"(0) and "errorOccurred".
    void open(const RyString& url);
    // Starts the close handshake (state 6); before the connection is open
    // it aborts. A code a peer may not receive (1005, 1006, 1015, below 1000
    // or above 4999) sends a Close without payload.
    void close(int code = 1000, const RyString& reason = RyString());
    // The payload bytes handed to the transport (after compression), or -1
    // (not open, closing, refused, or -108 reported).
    std::int64_t sendTextMessage(const RyString& text);
    std::int64_t sendBinaryMessage(const RyByteArray& bytes);
    // 125 bytes at most, else -105 and nothing sent.
    void ping(const RyByteArray& payload = RyByteArray());
    // Drops the transport at once, no Close frame, no "disconnected".
    void abort();

    // Server role on a connected socket (state 3) that was accepted and
    // watched on this thread (RyTcpSocket::rearmSocketWatch_); false for
    // null or another state. The endpoint takes the socket as its child and
    // answers the upgrade request. There is no Origin check: an owner
    // serving browsers checks requestHeaders()["origin"] in its "connected"
    // handler. url() then carries the client's unchecked Host text.
    // For wss, pass a socket RySslServer queued (its handshake done) with
    // `secure` set: the url's scheme becomes "wss" and TLS errors of that
    // socket are reported as a client's are.
    bool acceptConnection(RyTcpSocket* socket, bool secure);

    // ---- adoption of a connection an HTTP server took over ----------------------
    // Server role on a connected socket whose upgrade request was already
    // parsed (RyHttpContext::takeOverSocket without head): the endpoint takes
    // the socket as its child, wires it as acceptConnection does and answers
    // at once with acceptHandshake. True: the connection is open
    // ("stateChanged", "connected" emitted before the return). False for a
    // null or unconnected socket (left to the caller), or a refused request:
    // -102 reported, nothing written, the socket aborted.
    bool acceptUpgradedConnection(RyTcpSocket* socket, bool secure, const std::string& path,
                                  const std::map<std::string, std::string>& headers);
    // The upgrade checks, the negotiation and the 101 answer for a request
    // split into its target and headers (names lower-case); false without
    // a transport, on a failed check or a refused write.
    bool acceptHandshake(const std::string& path, const std::map<std::string, std::string>& headers);

    // ---- settings (used from the next open) ----------------------------------
    void setTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }
    void setCaFile(const RyString& path) { caFile_ = path; }
    // type 1: an HTTP proxy reached with CONNECT; anything else: none.
    void setProxy(int type, const RyString& host, std::uint16_t port, const RyString& user = RyString(),
                  const RyString& password = RyString());
    void setFollowRedirects(bool follow) { followRedirects_ = follow; }
    // Negative: no limit.
    void setMaxRedirects(int limit) { maxRedirects_ = limit; }
    void setSupportedProtocols(const RyList<RyString>& names) { supportedProtocols_ = names; }
    void setRequestedProtocols(const RyList<RyString>& names) { requestedProtocols_ = names; }
    void setOrigin(const RyString& origin) { origin_ = origin; }
    // Written in ascending byte order of name; a name that is not an HTTP
    // token or a value holding CR, LF or NUL is left out with a warning.
    void setExtraHeader(const RyString& name, const RyString& value) { extraHeaders_[name.toStdString()] = value.toStdString(); }
    void clearExtraHeaders() { extraHeaders_.clear(); }
    void setCompressionEnabled(bool enabled) { compressionEnabled_ = enabled; }
    // 0: no limit (for tests; 2 GiB still bounds every message).
    void setMaxMessageSize(std::int64_t bytes) { maxMessageSize_ = bytes; }
    void setCloseTimeoutMs(int ms) { closeTimeoutMs_ = ms; }
    void setCloseLingerMs(int ms) { closeLingerMs_ = ms; }

    // ---- read-outs -----------------------------------------------------------
    RyAbstractSocket::SocketState state() const noexcept { return state_; }
    bool isEstablished() const noexcept { return established_; }
    int lastError() const noexcept { return lastError_; }
    const RyString& errorText() const noexcept { return errorText_; }
    std::uint16_t closeCode() const noexcept { return closeCode_; }
    const RyString& closeReason() const noexcept { return closeReason_; }
    const RyString& acceptedProtocol() const noexcept { return acceptedProtocol_; }
    const RyString& acceptedExtensions() const noexcept { return acceptedExtensions_; }
    const RyString& url() const noexcept { return url_; }
    const RyString& scheme() const noexcept { return scheme_; }
    const RyString& host() const noexcept { return host_; }
    std::uint16_t port() const noexcept { return port_; }
    const RyString& resourcePath() const noexcept { return resourcePath_; }
    int role() const noexcept { return role_; }
    int connectPhase() const noexcept { return connectPhase_; }
    int redirectCount() const noexcept { return redirectCount_; }
    bool compressionActive() const noexcept { return compressionActive_; }
    int ownMaxWindowBits() const noexcept { return ownMaxWindowBits_; }
    int peerMaxWindowBits() const noexcept { return peerMaxWindowBits_; }
    bool ownNoContextTakeover() const noexcept { return ownNoContextTakeover_; }
    bool peerNoContextTakeover() const noexcept { return peerNoContextTakeover_; }
    std::size_t pendingPingCount() const noexcept { return pendingPings_.size(); }
    // How long the oldest ping still waiting for its pong has waited, in
    // whole milliseconds at `now`; -1 when none waits. A pong takes the ping
    // whose payload it echoes, else the oldest, so owners that send empty
    // pings see the age of the first unanswered one.
    std::int64_t oldestPendingPingAgeMs() const noexcept { return oldestPendingPingAgeMs(std::chrono::steady_clock::now()); }
    std::int64_t oldestPendingPingAgeMs(std::chrono::steady_clock::time_point now) const noexcept;
    RyTcpSocket* transport() const noexcept { return socket_; }
    // Server role: the request's headers, names lower-cased.
    const std::map<std::string, std::string>& requestHeaders() const noexcept { return requestHeaders_; }

    // ---- signals ---------------------------------------------------------------
    void connected();
    void disconnected();
    void stateChanged(RyAbstractSocket::SocketState state);
    void errorOccurred(int code);
    void aboutToClose();
    void textMessageReceived(const RyString& text);
    void binaryMessageReceived(const RyByteArray& bytes);
    void pong(std::uint64_t elapsedMs, const RyByteArray& payload);

    // ---- transport slots -------------------------------------------------------
    // Connected to the current transport's signals; each does nothing once
    // there is no transport.
    // The transport (or, for wss, its TLS session) is up: sends the proxy
    // CONNECT or the upgrade request, whichever the attempt is at.
    void onTcpConnected();
    // Reads everything the transport has and goes on with the handshake or
    // the frames; stops once a handler replaced or deleted the connection.
    void onTcpReadyRead();
    // Reports the transport's code, then aborts.
    void onTcpError(int code);
    // Takes what is still buffered, then ends the connection ("disconnected"
    // when it was open or closing).
    void onTcpDisconnected();
    // Keeps the first text as errorText() and logs it.
    void onTlsErrors(RyList<RyString> errors);
    // Timer slots.
    // No Close answer in time: -106 (unless the connection was already
    // failed), close code 1006, then "disconnected". Outside state 6 nothing.
    void onCloseTimeout();
    // The linger after a Close answer ended: the connection ends.
    void dropConnection();
    // Stops the close time-out or the linger timer when armed; nothing else.
    void stopCloseTimer();
    void stopLingerTimer();

private:
    struct Snapshot {
        std::uint64_t serial;
        std::uint64_t generation;
        RyTcpSocket* socket;
        bool established;
    };
    Snapshot snapshot_() const noexcept;
    // False once the object died or another connection replaced this one.
    bool still_(const Snapshot& s) const noexcept;
    bool alive_(std::uint64_t serial) const noexcept;

    void openInternal_(const RyString& url, bool isRedirect);
    void report_(int code);
    void setState_(RyAbstractSocket::SocketState state);
    void releaseSocket();
    void resetConnectionState(bool keepCloseInfo);
    void resetCompression();
    bool sendProxyConnect();
    bool sendHandshake();
    bool parseHandshakeResponse(const std::string& head);
    bool handleServerHandshake(const std::string& head);
    bool finishServerHandshake_(bool accepted, ry::websocket::ServerUpgrade& upgrade);
    // Drops any connection and takes `socket` (connected) for the server
    // role, waiting for the upgrade request.
    void adoptServerSocket_(RyTcpSocket* socket, bool secure);
    // Takes the negotiated permessage-deflate settings (fresh streams).
    void applyDeflate_(const ry::websocket::DeflateParams& params);
    // What onTcpReadyRead does with the buffered bytes: the proxy answer,
    // the upgrade answer or request, then the frames. Returns as soon as the
    // connection it examined is gone (a handler may replace it).
    void examineBuffer_();
    void openConnection_();
    void processFrames();
    bool deliverMessage();
    // Hand a complete message (moved into the emission) to its signal; false
    // once the connection that delivered it is gone.
    bool deliver_(int opcode, std::string& payload, const Snapshot& s);
    bool deliverBinary_(RyByteArray bytes, const Snapshot& s);
    // The payload is read, not kept: the frame is built straight from it.
    std::int64_t sendFrame(int opcode, std::string_view payload, bool rsv1);
    void sendControlFrame(int opcode, const std::string& payload);
    void sendCloseFrame(int code, const RyString& reason);
    bool writeFrame_(int opcode, std::string_view payload, bool rsv1);
    // The next client frame's masking key. A send that finds the transport
    // with nothing queued draws keys for a burst of kMaskKeysPerDraw frames
    // at once; the frames written while it still holds bytes (a burst: TLS
    // writes go out on the next turn) take the keys left. Each key serves
    // one frame; false, with nothing drawn, when no random bytes come.
    bool nextMaskKey_(std::uint8_t (&key)[4]);
    std::int64_t sendMessage_(int opcode, std::string_view payload);
    bool deflateMessage(std::string_view input, std::string* output);
    // Appends the flush trailer to `input` before inflating it.
    bool inflateMessage(std::string& input, std::string* output);
    void handleClose_(const std::string& payload);
    void handlePong_(const std::string& payload);
    bool enterClosing_();
    void finishCloseAfterReply();
    void endConnection_();
    void protocolAbort_();
    void closeOnError_(int error, int closeCode);

    std::size_t buffered_() const noexcept { return receiveBuffer_.size() - receiveOffset_; }
    const char* bufferData_() const noexcept { return receiveBuffer_.data() + receiveOffset_; }
    void consume_(std::size_t n);
    void appendRead_(RyString&& chunk);

    static constexpr std::size_t kMaskKeysPerDraw = 64;
    std::array<std::uint8_t, 4 * kMaskKeysPerDraw> maskKeys_{};
    std::size_t maskKeysLeft_ = 0;

    TransportFactory transportFactory_;
    RyTcpSocket* socket_ = nullptr;
    RySslSocket* sslSocket_ = nullptr;
    RyString caFile_;
    RyString url_;
    RyString scheme_;
    RyString host_;
    std::uint16_t port_ = 0;
    RyString resourcePath_;
    bool secure_ = false;
    int connectPhase_ = 0;
    int proxyType_ = 0;
    RyString proxyHost_;
    std::uint16_t proxyPort_ = 0;
    RyString proxyUser_;
    RyString proxyPassword_;
    bool followRedirects_ = true;
    int maxRedirects_ = 5;
    int redirectCount_ = 0;
    int role_ = 0;
    RyList<RyString> supportedProtocols_;
    RyString origin_;
    RyList<RyString> requestedProtocols_;
    RyString acceptedProtocol_;
    RyString acceptedExtensions_;
    std::map<std::string, std::string> extraHeaders_;
    RyAbstractSocket::SocketState state_ = RyAbstractSocket::UnconnectedState;
    // Bytes before receiveOffset_ are consumed; cut off once large, before
    // the next read is appended.
    RyString receiveBuffer_;
    std::size_t receiveOffset_ = 0;
    bool established_ = false;
    std::string handshakeKey_;
    std::string expectedAccept_;
    int messageOpcode_ = -1;
    std::string messageBuffer_;
    bool messageCompressed_ = false;
    bool compressionEnabled_ = true;
    bool compressionActive_ = false;
    bool ownNoContextTakeover_ = true;
    int ownMaxWindowBits_ = 15;
    bool peerNoContextTakeover_ = true;
    int peerMaxWindowBits_ = 15;
    std::unique_ptr<ry::plat::RawDeflateStream> deflater_;
    std::unique_ptr<ry::plat::RawInflateStream> inflater_;
    std::int64_t maxMessageSize_ = 16777216;
    int closeTimeoutMs_ = 3000;
    RyTimer* closeTimer_ = nullptr;
    int closeLingerMs_ = 200;
    RyTimer* lingerTimer_ = nullptr;
    int lastError_ = 0;
    RyString errorText_;
    bool closeSent_ = false;
    // The connection was failed: nothing more is read from it or reported.
    bool failed_ = false;
    bool closeReceived_ = false;
    bool aboutToCloseEmitted_ = false;
    std::uint16_t closeCode_ = 1005;
    RyString closeReason_;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> pendingPings_;
    std::map<std::string, std::string> requestHeaders_;
    // Raised by every attempt and every accepted connection.
    std::uint64_t generation_ = 0;
    // The transport a read loop is reading from, and whether it announced
    // its end from inside a read that still hands over the last bytes.
    RyTcpSocket* readingSocket_ = nullptr;
    bool endedWhileReading_ = false;
};
