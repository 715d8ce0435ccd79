// The opening of a connection: the client's attempt (URL, transport,
// proxy CONNECT, upgrade request, answer check, redirects) and the server's
// answer to an upgrade request, up to "connected". The texts themselves are
// built and checked in RyWebSocketProtocol.
#include "core/io/http/RyWebSocket.h"

#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpText.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/base/RyLogStream.h"
#include "core/types/RyBase64.h"

namespace ws = ry::websocket;

namespace {

constexpr const char* kWebSocketHandshakeCategory = "ry.core.io.rywebsocket";
// Heads (proxy answer, upgrade answer or request) whose blank line starts
// past this offset are refused.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

// Keeps the order of the names, because buildUpgradeRequest() writes them out in the order given.
std::vector<std::string> namesOf(const RyList<RyString>& names)
{
    std::vector<std::string> out;
    out.reserve(names.size());
    for (const RyString& name : names)
        out.push_back(name.toStdString());
    return out;
}

}  // namespace

// ---- opening ----------------------------------------------------------------

void RyWebSocket::open(const RyString& url)
{
    // A call from outside starts the redirect count at zero; examineBuffer_() calls
    // openInternal_() itself to carry the count on.
    openInternal_(url, false);
}

// Starts one attempt and returns before its outcome is known: the rest runs from the socket
// signals through onTcpConnected() and examineBuffer_(). Handlers reached from report_() or
// setState_() may close, reopen or delete this object, which is why liveness and generation are
// compared after such calls before a member is touched again.
void RyWebSocket::openInternal_(const RyString& url, bool isRedirect)
{
    if (isRedirect) {
        // A negative maxRedirects_ means no limit. With 2, the counts 0 and 1 pass and the third
        // redirect in a row is refused; with 0 the first one already is.
        if (maxRedirects_ >= 0 && redirectCount_ >= maxRedirects_) {
            const std::uint64_t serial = RyObject::serial();
            const std::uint64_t gen = generation_;
            report_(ErrTooManyRedirects);
            if (alive_(serial) && generation_ == gen)
                abort();
            return;
        }
        ++redirectCount_;
    } else {
        redirectCount_ = 0;
    }
    abort();
    // A new generation makes the comparisons held by callers further up the stack fail, so code
    // belonging to the previous attempt returns instead of acting on this one.
    ++generation_;
    lastError_ = 0;
    errorText_ = RyString();
    role_ = 0;
    url_ = url;

    ws::Url parsed;
    if (!ws::parseUrl(url.toStdString(), &parsed)) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] Invalid URL: " << url;
        report_(ErrInvalidUrl);
        return;
    }
    scheme_ = RyString(parsed.scheme);
    host_ = RyString(parsed.host);
    port_ = parsed.port;
    resourcePath_ = RyString(parsed.path);
    secure_ = parsed.scheme == "wss";
    const bool viaProxy = proxyType_ == 1;
    // Checked before a socket exists, so this failure has no transport to release.
    if (viaProxy && (proxyHost_.isEmpty() || proxyPort_ == 0)) {
        report_(ErrProxySettings);
        return;
    }

    RyTcpSocket* sock = nullptr;
    if (secure_) {
        auto* ssl = new RySslSocket(this);
        // Set explicitly because behind a proxy the TCP connection goes to proxyHost_, while the
        // certificate has to match the target host.
        ssl->setPeerVerifyName(host_);
        if (!caFile_.isEmpty())
            ssl->setCaFile(caFile_);
        RyObject::connectReceiver(ssl, &RySslSocket::sslErrors, this, &RyWebSocket::onTlsErrors);
        sslSocket_ = ssl;
        sock = ssl;
    } else {
        // The factory applies to plain connections only; wss takes the branch above. A factory
        // that returns null ends the attempt just below.
        sock = transportFactory_ ? transportFactory_(this) : new RyTcpSocket(this);
    }
    if (sock == nullptr) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] connectToHost failed";
        report_(ErrConnectFailed);
        return;
    }
    socket_ = sock;
    RyObject::connectReceiver(sock, &RyAbstractSocket::disconnected, this, &RyWebSocket::onTcpDisconnected);
    RyObject::connectReceiver(sock, &RyAbstractSocket::errorOccurred, this, &RyWebSocket::onTcpError);
    RyObject::connectReceiver(sock, &RyAbstractSocket::readyRead, this, &RyWebSocket::onTcpReadyRead);
    // A plain socket starts the exchange on connected, a TLS socket on encrypted. Through a proxy
    // a TLS socket needs both: connected to send the CONNECT in clear text, and later encrypted to
    // send the upgrade request inside the tunnel.
    if (sslSocket_ == nullptr) {
        RyObject::connectReceiver(sock, &RyAbstractSocket::connected, this, &RyWebSocket::onTcpConnected);
    } else {
        RyObject::connectReceiver(sslSocket_, &RySslSocket::encrypted, this, &RyWebSocket::onTcpConnected);
        if (viaProxy)
            RyObject::connectReceiver(sock, &RyAbstractSocket::connected, this, &RyWebSocket::onTcpConnected);
    }

    // Phases: 0 idle, 1 connecting, 2 waiting for the proxy's answer, 3 starting TLS inside the
    // tunnel, 4 waiting for the upgrade head, 5 open. Without a proxy the client goes from 1 to 4,
    // ws through a proxy skips 3, and the server role begins at 4. It is set before connecting
    // because onTcpConnected() acts only in phases 1 and 3.
    connectPhase_ = 1;
    const Snapshot s = snapshot_();
    setState_(RyAbstractSocket::ConnectingState);
    if (!still_(s))
        return;
    bool started = false;
    if (viaProxy)
        started = sock->connectToHost(proxyHost_, proxyPort_);
    else if (sslSocket_ != nullptr)
        started = sslSocket_->connectToHostEncrypted(host_, port_);
    else
        started = sock->connectToHost(host_, port_);
    if (!still_(s))
        return;
    if (!started) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] connectToHost failed";
        // Socket, phase and state are put back before the error is reported, so that a handler may
        // call open() again at once. The check before the report compares only object and
        // generation, since this branch has itself just given up the socket and changed the phase.
        releaseSocket();
        connectPhase_ = 0;
        setState_(RyAbstractSocket::UnconnectedState);
        if (alive_(s.serial) && generation_ == s.generation)
            report_(ErrConnectFailed);
    }
}

// Serves both the connected and the encrypted signal; the phase decides what is sent. For wss
// through a proxy it does its work twice, first in phase 1 with the CONNECT and then in phase 3
// with the upgrade request.
void RyWebSocket::onTcpConnected()
{
    if (socket_ == nullptr)
        return;
    const Snapshot s = snapshot_();
    if (connectPhase_ == 1 && proxyType_ == 1) {
        RY_LOG_DEBUG(kWebSocketHandshakeCategory) << "[RyWebSocket] Connected to proxy, sending CONNECT";
        const bool ok = sendProxyConnect();
        if (!still_(s))
            return;
        if (ok) {
            // From here examineBuffer_() reads incoming bytes as the proxy's answer.
            connectPhase_ = 2;
        } else {
            report_(ErrProxy);
            if (still_(s))
                abort();
        }
        return;
    }
    // Phase 1 gets here only without a proxy, as the proxied case has returned above.
    if (connectPhase_ == 1 || connectPhase_ == 3) {
        RY_LOG_DEBUG(kWebSocketHandshakeCategory) << (connectPhase_ == 1 ? "[RyWebSocket] TCP connected, sending handshake"
                                                        : "[RyWebSocket] TLS ready, sending handshake");
        const bool ok = sendHandshake();
        if (!still_(s))
            return;
        if (ok) {
            connectPhase_ = 4;
            // Bytes that came with the TLS records of the handshake.
            if (buffered_() > 0)
                examineBuffer_();
        } else {
            report_(ErrHandshake);
            if (still_(s))
                abort();
        }
    }
}

// Names the target host and port, not the proxy's. True means that the write was accepted; the
// proxy's verdict is read later, in phase 2 of examineBuffer_().
bool RyWebSocket::sendProxyConnect()
{
    if (socket_ == nullptr || proxyType_ != 1 || proxyHost_.isEmpty() || proxyPort_ == 0)
        return false;
    return socket_->write(RyString(
        ws::buildProxyConnect(host_.view(), port_, proxyUser_.view(), proxyPassword_.view())));
}

// Draws a fresh key for each request, including those after a redirect, and stores the accept
// value that parseHandshakeResponse() later demands. The caller moves to phase 4 after a true
// result.
bool RyWebSocket::sendHandshake()
{
    if (socket_ == nullptr)
        return false;
    std::uint8_t nonce[16];
    if (!ry::plat::randomBytes(nonce, sizeof nonce)) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] No random bytes for the handshake key";
        return false;
    }
    // 16 random bytes become 24 base64 characters. The accept value is computed from this text,
    // not from the raw bytes.
    handshakeKey_ = base64EncodeBytes(nonce, sizeof nonce);
    expectedAccept_ = ws::computeAccept(handshakeKey_);
    // computeAccept() returns an empty string when hashing fails; without an expected value no
    // answer could be checked.
    if (expectedAccept_.empty())
        return false;
    ws::UpgradeRequest request;
    request.path = resourcePath_.toStdString();
    request.hostHeader = ws::hostHeader(host_.toStdString(), port_, secure_);
    request.key = handshakeKey_;
    request.origin = origin_.toStdString();
    request.protocols = namesOf(requestedProtocols_);
    request.offerDeflate = compressionEnabled_;
    request.extraHeaders = extraHeaders_;
    std::string text;
    std::string error;
    std::vector<std::string> dropped;
    // Unusable extra headers are left out and logged by name, and the request still goes out. A
    // bad origin or subprotocol name makes the whole build fail.
    const bool built = ws::buildUpgradeRequest(request, &text, &error, &dropped);
    for (const std::string& name : dropped)
        RY_LOG_WARNING(kWebSocketHandshakeCategory) << "[RyWebSocket] Dropping invalid header: " << RyString(name);
    if (!built) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] " << RyString(error);
        return false;
    }
    return socket_->write(RyString(std::move(text)));
}

// Stores the negotiated values only after the complete answer has passed, so a refused answer
// leaves protocol, extensions and compression settings as they were.
bool RyWebSocket::parseHandshakeResponse(const std::string& head)
{
    ws::UpgradeAnswer answer;
    if (!ws::checkUpgradeAnswer(head, expectedAccept_, namesOf(requestedProtocols_), compressionEnabled_, &answer)) {
        RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] " << RyString(answer.error);
        return false;
    }
    acceptedProtocol_ = RyString(answer.protocol);
    acceptedExtensions_ = RyString(answer.extensions);
    applyDeflate_(answer.deflate);
    return true;
}

// Moves the opening forward as far as the buffered bytes allow and may pass several phases in one
// call. An incomplete head stays in the buffer and is searched again from its start on the next
// call, so the sizes of the single reads don't matter.
void RyWebSocket::examineBuffer_()
{
    if (socket_ == nullptr)
        return;
    // After a failure further input is thrown away unread.
    if (failed_) {
        consume_(buffered_());
        return;
    }
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t gen = generation_;
    RyTcpSocket* const sock = socket_;
    // alive_() comes first so that the members are not read once the object is gone. The socket is
    // compared as well, because a handler may have replaced it.
    const auto same = [&] { return alive_(serial) && generation_ == gen && socket_ == sock; };
    // The caller has to return right after this: the report or the abort may have ended the
    // connection or the object.
    const auto fail = [&](int code) {
        report_(code);
        if (same())
            abort();
    };
    // Returns 1 with the head, without its blank line, moved out of the buffer, 0 when more bytes
    // are needed, and -1 after a failure it has already reported. Callers therefore just return on
    // 0 and on -1.
    const auto takeHead = [&](std::string* head, int tooLargeCode) -> int {
        const std::string_view view(bufferData_(), buffered_());
        const std::size_t end = view.size() >= 4 ? view.find("\r\n\r\n") : std::string_view::npos;
        // A blank line at offset 65536 is still accepted, one at 65537 is not. With 65539 bytes
        // and no blank line, the last three may be its beginning at 65536, so waiting goes on; at
        // 65540 bytes that chance is gone.
        if (end == std::string_view::npos || end + 4 > kMaxHeadSize + 4) {
            // Without its blank line the head may still end in time while
            // fewer than the limit plus the terminator are in, whatever the
            // read boundaries were.
            if (view.size() >= kMaxHeadSize + 4 || end != std::string_view::npos) {
                RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] Handshake head too large";
                fail(tooLargeCode);
                return -1;
            }
            return 0;
        }
        *head = std::string(view.substr(0, end));
        // Removes the head and its four terminator bytes only; what follows stays for the next
        // phase.
        consume_(end + 4);
        return 1;
    };

    if (connectPhase_ == 2) {
        std::string head;
        const int got = takeHead(&head, ErrProxy);
        if (got <= 0)
            return;
        ws::HttpHead parsed;
        if (!ws::parseHttpHead(head, &parsed)) {
            fail(ErrProxy);
            return;
        }
        // Only 200 opens the tunnel; other 2xx answers count as a refusal.
        if (parsed.status != 200) {
            RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] Proxy CONNECT failed status=" << parsed.status;
            fail(ErrProxy);
            return;
        }
        if (secure_) {
            // Set before TLS starts, so that onTcpConnected() finds phase 3 when encrypted arrives
            // and sends the upgrade request then.
            connectPhase_ = 3;
            RySslSocket* ssl = sslSocket_;
            const bool usable = ssl != nullptr && ssl->isValid()
                                && (ssl->state() == RyAbstractSocket::ConnectingState
                                    || ssl->state() == RyAbstractSocket::ConnectedState);
            const bool started = usable && ssl->startClientEncryption();
            if (!same())
                return;
            if (!started)
                fail(ErrProxy);
            return;
        }
        // For ws the tunnel is ready as it is, so the request goes out at once and control falls
        // through to the phase 4 block.
        const bool sent = sendHandshake();
        if (!same())
            return;
        if (!sent) {
            fail(ErrHandshake);
            return;
        }
        connectPhase_ = 4;
    }

    if (connectPhase_ == 4 && !established_) {
        std::string head;
        const int got = takeHead(&head, ErrHandshake);
        if (got <= 0)
            return;
        // The server role reads a request here, the client role an answer; both use the same head
        // limit and error code.
        if (role_ == 1) {
            if (!handleServerHandshake(head)) {
                fail(ErrHandshake);
                return;
            }
            // The connected handler runs inside this call and may close or replace the connection,
            // hence the check before frames are read.
            openConnection_();
            if (!same() || !established_)
                return;
        } else {
            ws::HttpHead parsed;
            const bool headOk = ws::parseHttpHead(head, &parsed);
            const int status = parsed.status;
            // With followRedirects_ off, these statuses go on to parseHandshakeResponse(), which
            // fails them for not being 101.
            const bool redirect = headOk && followRedirects_
                                  && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
            if (redirect) {
                const auto it = parsed.headers.find("location");
                const std::string location = it == parsed.headers.end() ? std::string() : it->second;
                if (location.empty()) {
                    fail(ErrRedirectNoTarget);
                    return;
                }
                const std::string target = ws::resolveRedirect(location, scheme_.toStdString(),
                                                               ws::hostHeader(host_.toStdString(), port_, secure_),
                                                               resourcePath_.toStdString());
                if (secure_ && httpStartsWithNoCase(target, "ws://")) {
                    RY_LOG_ERROR(kWebSocketHandshakeCategory) << "[RyWebSocket] Refusing redirect from wss to ws: " << RyString(target);
                    fail(ErrHandshake);
                    return;
                }
                // Drops the current socket and starts a new attempt, so nothing of this one may be
                // used afterwards.
                openInternal_(RyString(target), true);
                return;
            }
            if (!headOk || !parseHandshakeResponse(head)) {
                fail(ErrHandshake);
                return;
            }
            openConnection_();
            if (!same() || !established_)
                return;
        }
    }

    // Handles frames that arrived in the same read as the head, and is the direct route for calls
    // made once the connection is open.
    if (connectPhase_ == 5 && established_)
        processFrames();
}

// Flag and phase are set before the state change, so a handler of that change already sees an open
// connection. If it closes or reopens, connected() is not emitted.
void RyWebSocket::openConnection_()
{
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t gen = generation_;
    established_ = true;
    connectPhase_ = 5;
    setState_(RyAbstractSocket::ConnectedState);
    if (!alive_(serial) || generation_ != gen || !established_)
        return;
    connected();
}

// ---- server role ------------------------------------------------------------

void RyWebSocket::adoptServerSocket_(RyTcpSocket* socket, bool secure)
{
    abort();
    ++generation_;
    lastError_ = 0;
    errorText_ = RyString();
    redirectCount_ = 0;
    requestHeaders_.clear();
    url_ = scheme_ = host_ = resourcePath_ = RyString();
    port_ = 0;
    // Making the endpoint the parent ties the socket's lifetime to it.
    if (socket->parent() != this)
        socket->setParent(this);
    socket_ = socket;
    // Null for a plain socket. The separate secure argument, not this cast, decides between ws and
    // wss in the URL.
    sslSocket_ = dynamic_cast<RySslSocket*>(socket);
    if (sslSocket_ != nullptr)
        RyObject::connectReceiver(sslSocket_, &RySslSocket::sslErrors, this, &RyWebSocket::onTlsErrors);
    RyObject::connectReceiver(socket, &RyAbstractSocket::disconnected, this, &RyWebSocket::onTcpDisconnected);
    RyObject::connectReceiver(socket, &RyAbstractSocket::errorOccurred, this, &RyWebSocket::onTcpError);
    RyObject::connectReceiver(socket, &RyAbstractSocket::readyRead, this, &RyWebSocket::onTcpReadyRead);
    role_ = 1;
    secure_ = secure;
    // No connected signal is waited for; the next thing expected is the client's request head.
    connectPhase_ = 4;
}

// True means that the socket was taken over, not that the handshake succeeded; a bad request is
// reported later through report_(). A null or unconnected socket gives false and is left
// untouched.
bool RyWebSocket::acceptConnection(RyTcpSocket* socket, bool secure)
{
    if (socket == nullptr || socket->state() != RyAbstractSocket::ConnectedState)
        return false;
    adoptServerSocket_(socket, secure);
    const Snapshot s = snapshot_();
    setState_(RyAbstractSocket::ConnectingState);
    // Bytes may have arrived before readyRead was connected, and no new signal need come for them.
    if (still_(s))
        onTcpReadyRead();
    return true;
}

bool RyWebSocket::handleServerHandshake(const std::string& head)
{
    ws::ServerUpgrade upgrade;
    const bool accepted = ws::answerUpgradeRequest(head, namesOf(supportedProtocols_), compressionEnabled_, &upgrade);
    return finishServerHandshake_(accepted, upgrade);
}

// For a request whose head was already parsed elsewhere. It answers on the adopted socket but does
// not open the connection; acceptUpgradedConnection() does that.
bool RyWebSocket::acceptHandshake(const std::string& path, const std::map<std::string, std::string>& headers)
{
    ws::ServerUpgrade upgrade;
    // Lookups use lower-case names. If two names differ only in case, the later one in map order
    // wins: with "Host" and "host", that is "host".
    ws::HeaderMap normalised;
    for (const auto& [name, value] : headers)
        normalised[toLowerCopy(name)] = std::string(httpTrimView(value));
    const bool accepted = ws::answerUpgradeHeaders(path.empty() ? std::string("/") : path, std::move(normalised),
                                                   namesOf(supportedProtocols_), compressionEnabled_, &upgrade);
    return finishServerHandshake_(accepted, upgrade);
}

// Adopts, answers and opens in one call. True means that the connection was still open after the
// connected handlers had run. False after the first check comes when the socket has already been
// adopted, so the caller no longer owns it.
bool RyWebSocket::acceptUpgradedConnection(RyTcpSocket* socket, bool secure, const std::string& path,
                                           const std::map<std::string, std::string>& headers)
{
    if (socket == nullptr || socket->state() != RyAbstractSocket::ConnectedState)
        return false;
    adoptServerSocket_(socket, secure);
    const Snapshot s = snapshot_();
    setState_(RyAbstractSocket::ConnectingState);
    if (!still_(s))
        return false;
    if (!acceptHandshake(path, headers)) {
        if (!still_(s))
            return false;
        report_(ErrHandshake);
        if (still_(s))
            abort();
        return false;
    }
    if (!still_(s))
        return false;
    openConnection_();
    // A "connected" handler may have closed, replaced or deleted the endpoint.
    if (!alive_(s.serial) || generation_ != s.generation || socket_ != s.socket || !established_)
        return false;
    // Frames the client sent right behind its 101 may already wait.
    onTcpReadyRead();
    return true;
}

// Common end of both server paths. The request headers are kept even for a refusal, and a refusal
// writes no answer to the client.
bool RyWebSocket::finishServerHandshake_(bool accepted, ws::ServerUpgrade& upgrade)
{
    requestHeaders_ = upgrade.headers;
    resetCompression();
    if (!accepted)
        return false;
    acceptedProtocol_ = RyString(upgrade.protocol);
    acceptedExtensions_ = RyString(upgrade.extensions);
    applyDeflate_(upgrade.deflate);
    if (socket_ == nullptr || !socket_->write(RyString(upgrade.response)))
        return false;
    // Path, scheme and URL are set only after the answer was written. The URL joins scheme, Host
    // header and path; without a Host header it stays empty.
    resourcePath_ = RyString(upgrade.path);
    scheme_ = RyString(secure_ ? "wss" : "ws");
    const auto host = upgrade.headers.find("host");
    url_ = host == upgrade.headers.end() ? RyString()
                                         : RyString(scheme_.toStdString() + "://" + host->second + upgrade.path);
    return true;
}

