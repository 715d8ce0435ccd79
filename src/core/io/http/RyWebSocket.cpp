#include "core/io/http/RyWebSocket.h"

#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/RawDeflate.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"

#include <array>
#include <cstring>

namespace ws = ry::websocket;
using ry::plat::FlateStatus;

namespace {

constexpr const char* kWebSocketCategory = "ry.core.io.rywebsocket";
// Read results are examined once this much waits, so a fast peer cannot make
// one read loop buffer without bound.
constexpr std::size_t kExamineAt = 256 * 1024;
// One receive takes up to this much: a large message arrives in a few
// reads instead of one per kilobyte (64 system calls and 64 appends for a
// 64 KiB message), and the socket's per-thread scratch buffer still holds it.
constexpr std::int64_t kReadBytes = 64 * 1024;
// The consumed front of the receive buffer is cut off once this large.
constexpr std::size_t kCompactAt = 64 * 1024;
constexpr std::uint64_t kMaxFrameLength = 2147483647;
constexpr std::size_t kMaxPendingPings = 64;
constexpr std::size_t kFlatePass = 4096;
const std::string kDeflateTrailer("\x00\x00\xff\xff", 4);

// The stream one message runs through: without context takeover a spare
// one of this thread's, reset; else the kept stream, begun on first use. Null
// when the stream cannot begin (a kept one is then dropped, so the next
// message tries again).
//
// A message without context takeover leaves nothing behind in its stream, so
// any such socket on the thread can use the same one. Beginning a stream per
// message instead allocated and freed zlib's buffers (a third of a megabyte
// to compress) every time; the allocator handed the pages back to the kernel
// and faulted them in again, which cost milliseconds a message. One spare per
// window size and thread, rather than one per socket, keeps idle connections
// small. Nothing between taking the spare and the last use of it can run
// another message through it: the passes call out to nobody, and a failure
// reported to the socket's owner ends the stream's use.
template <typename Stream>
Stream* messageStream(bool noContextTakeover, int windowBits, std::unique_ptr<Stream>& kept)
{
    if (noContextTakeover) {
        thread_local std::array<std::unique_ptr<Stream>, 16> spares;
        if (windowBits < 0 || windowBits >= static_cast<int>(spares.size()))
            return nullptr;
        std::unique_ptr<Stream>& spare = spares[static_cast<std::size_t>(windowBits)];
        if (spare && spare->reset())
            return spare.get();
        if (!spare)
            spare = std::make_unique<Stream>();
        if (!spare->begin(windowBits)) {
            spare.reset();
            return nullptr;
        }
        return spare.get();
    }
    if (!kept) {
        kept = std::make_unique<Stream>();
        if (!kept->begin(windowBits)) {
            kept.reset();
            return nullptr;
        }
    }
    return kept.get();
}

}  // namespace

RyWebSocket::RyWebSocket(RyObject* parent) : RyObject(parent) {}

RyWebSocket::~RyWebSocket()
{
    abort();
}

// ---- signals ----------------------------------------------------------------

void RyWebSocket::connected()
{
    emitSignalByNameAndKey("connected", RySignalKey::of(&RyWebSocket::connected));
}

void RyWebSocket::disconnected()
{
    emitSignalByNameAndKey("disconnected", RySignalKey::of(&RyWebSocket::disconnected));
}

void RyWebSocket::stateChanged(RyAbstractSocket::SocketState state)
{
    emitSignalByNameAndKey("stateChanged", RySignalKey::of(&RyWebSocket::stateChanged), state);
}

void RyWebSocket::errorOccurred(int code)
{
    emitSignalByNameAndKey("errorOccurred", RySignalKey::of(&RyWebSocket::errorOccurred), code);
}

void RyWebSocket::aboutToClose()
{
    emitSignalByNameAndKey("aboutToClose", RySignalKey::of(&RyWebSocket::aboutToClose));
}

void RyWebSocket::textMessageReceived(const RyString& text)
{
    emitSignalByNameAndKey("textMessageReceived", RySignalKey::of(&RyWebSocket::textMessageReceived), text);
}

void RyWebSocket::binaryMessageReceived(const RyByteArray& bytes)
{
    emitSignalByNameAndKey("binaryMessageReceived", RySignalKey::of(&RyWebSocket::binaryMessageReceived), bytes);
}

void RyWebSocket::pong(std::uint64_t elapsedMs, const RyByteArray& payload)
{
    emitSignalByNameAndKey("pong", RySignalKey::of(&RyWebSocket::pong), elapsedMs, payload);
}

// ---- helpers ----------------------------------------------------------------

RyWebSocket::Snapshot RyWebSocket::snapshot_() const noexcept
{
    return Snapshot{RyObject::serial(), generation_, socket_, established_};
}

bool RyWebSocket::alive_(std::uint64_t serial) const noexcept
{
    return RyObject::isAlive(this, serial);
}

bool RyWebSocket::still_(const Snapshot& s) const noexcept
{
    return alive_(s.serial) && generation_ == s.generation && socket_ == s.socket && socket_ != nullptr
           && established_ == s.established;
}

void RyWebSocket::report_(int code)
{
    lastError_ = code;
    errorOccurred(code);
}

void RyWebSocket::setState_(RyAbstractSocket::SocketState state)
{
    if (state_ == state)
        return;
    state_ = state;
    stateChanged(state);
}

void RyWebSocket::consume_(std::size_t n)
{
    receiveOffset_ += n;
    if (receiveOffset_ == receiveBuffer_.size()) {
        receiveBuffer_.clear();
        receiveOffset_ = 0;
    }
}

void RyWebSocket::appendRead_(RyString&& chunk)
{
    // A read that finds nothing waiting becomes the buffer itself.
    if (buffered_() == 0) {
        receiveBuffer_ = std::move(chunk);
        receiveOffset_ = 0;
        return;
    }
    if (receiveOffset_ >= kCompactAt && receiveOffset_ * 2 >= receiveBuffer_.size()) {
        receiveBuffer_ = RyString(std::string_view(bufferData_(), buffered_()));
        receiveOffset_ = 0;
    }
    receiveBuffer_.append(chunk);
}

void RyWebSocket::setProxy(int type, const RyString& host, std::uint16_t port, const RyString& user,
                           const RyString& password)
{
    proxyType_ = type;
    proxyHost_ = host;
    proxyPort_ = port;
    proxyUser_ = user;
    proxyPassword_ = password;
}

// ---- teardown ---------------------------------------------------------------

void RyWebSocket::abort()
{
    stopCloseTimer();
    stopLingerTimer();
    releaseSocket();
    resetConnectionState(false);
    connectPhase_ = 0;
    setState_(RyAbstractSocket::UnconnectedState);
}

void RyWebSocket::releaseSocket()
{
    RyTcpSocket* sock = socket_;
    socket_ = nullptr;
    sslSocket_ = nullptr;
    receiveBuffer_.clear();
    receiveOffset_ = 0;
    if (sock == nullptr)
        return;
    sock->disconnectAll();
    sock->close();
    sock->deleteLater();
}

void RyWebSocket::resetConnectionState(bool keepCloseInfo)
{
    established_ = false;
    handshakeKey_.clear();
    expectedAccept_.clear();
    acceptedProtocol_ = RyString();
    acceptedExtensions_ = RyString();
    resetCompression();
    messageOpcode_ = -1;
    messageBuffer_.clear();
    closeSent_ = closeReceived_ = aboutToCloseEmitted_ = false;
    failed_ = false;
    pendingPings_.clear();
    if (!keepCloseInfo) {
        closeCode_ = 1005;
        closeReason_ = RyString();
    }
}

void RyWebSocket::resetCompression()
{
    deflater_.reset();
    inflater_.reset();
    compressionActive_ = false;
    ownNoContextTakeover_ = peerNoContextTakeover_ = true;
    ownMaxWindowBits_ = peerMaxWindowBits_ = 15;
    messageCompressed_ = false;
}

void RyWebSocket::applyDeflate_(const ry::websocket::DeflateParams& params)
{
    resetCompression();
    compressionActive_ = params.active;
    ownNoContextTakeover_ = params.ownNoContextTakeover;
    peerNoContextTakeover_ = params.peerNoContextTakeover;
    ownMaxWindowBits_ = params.ownMaxWindowBits;
    peerMaxWindowBits_ = params.peerMaxWindowBits;
}

void RyWebSocket::endConnection_()
{
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t gen = generation_;
    releaseSocket();
    resetConnectionState(true);
    connectPhase_ = 0;
    setState_(RyAbstractSocket::UnconnectedState);
    if (!alive_(serial) || generation_ != gen)
        return;
    disconnected();
}

void RyWebSocket::onTlsErrors(RyList<RyString> errors)
{
    if (errors.isEmpty())
        return;
    errorText_ = errors[0];
    RY_LOG_ERROR(kWebSocketCategory) << "[RyWebSocket] TLS error: " << errors[0];
}

void RyWebSocket::onTcpError(int code)
{
    if (socket_ == nullptr)
        return;
    RY_LOG_ERROR(kWebSocketCategory) << "[RyWebSocket] socket error " << code << " "
                                     << ry::plat::errorNumberWords(code);
    const Snapshot s = snapshot_();
    report_(code);
    if (still_(s))
        abort();
}

void RyWebSocket::onTcpDisconnected()
{
    if (socket_ == nullptr)
        return;
    // A TLS read that hands over the last plaintext closes first: the read
    // loop takes those bytes, then ends the connection.
    if (socket_ == readingSocket_) {
        endedWhileReading_ = true;
        return;
    }
    // The last bytes often hold the peer's final message and its Close.
    const Snapshot s = snapshot_();
    if (buffered_() > 0) {
        examineBuffer_();
        if (!alive_(s.serial) || generation_ != s.generation || socket_ != s.socket)
            return;
    }
    // TLS sockets end quietly when the peer stops between records without
    // close_notify. Without a Close frame either, nothing says the peer meant
    // to stop: a service that crashed ends exactly so, and callers watch for
    // that as the failure it always was.
    if (sslSocket_ != nullptr && sslSocket_ == socket_ && sslSocket_->endedWithoutCloseNotify() && !closeReceived_
        && !failed_) {
        onTlsErrors(RyList<RyString>{RyString("the peer ended the connection without a Close frame or close_notify")});
        onTcpError(-7);
        return;
    }
    stopCloseTimer();
    stopLingerTimer();
    const bool wasOpen = state_ == RyAbstractSocket::ConnectedState || state_ == RyAbstractSocket::ClosingState;
    releaseSocket();
    resetConnectionState(true);
    connectPhase_ = 0;
    setState_(RyAbstractSocket::UnconnectedState);
    if (wasOpen && alive_(s.serial) && generation_ == s.generation)
        disconnected();
}

void RyWebSocket::onTcpReadyRead()
{
    RyTcpSocket* sock = socket_;
    if (sock == nullptr)
        return;
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t gen = generation_;
    const auto same = [&] { return alive_(serial) && generation_ == gen && socket_ == sock; };
    RyTcpSocket* const outerReading = readingSocket_;
    const bool outerEnded = endedWhileReading_;
    for (;;) {
        readingSocket_ = sock;
        endedWhileReading_ = false;
        RyString chunk = sock->readBulk(kReadBytes);
        if (!alive_(serial))
            return;
        const bool ended = endedWhileReading_;
        readingSocket_ = outerReading;
        endedWhileReading_ = outerEnded;
        // A handler reached from the read may have replaced the connection.
        if (!same())
            return;
        const bool empty = chunk.isEmpty();
        appendRead_(std::move(chunk));
        if (ended) {
            onTcpDisconnected();
            return;
        }
        if (empty)
            break;
        if (buffered_() >= kExamineAt) {
            examineBuffer_();
            if (!same())
                return;
        }
    }
    examineBuffer_();
}

// ---- sending ----------------------------------------------------------------

bool RyWebSocket::nextMaskKey_(std::uint8_t (&key)[4])
{
    // One system call per frame was the cost of a frame's key: a burst of
    // frames now shares one draw.
    if (maskKeysLeft_ == 0 || socket_ == nullptr || !socket_->hasPendingWrite()) {
        maskKeysLeft_ = 0;
        if (!ry::plat::randomBytes(maskKeys_.data(), maskKeys_.size()))
            return false;
        maskKeysLeft_ = kMaskKeysPerDraw;
    }
    std::memcpy(key, maskKeys_.data() + (kMaskKeysPerDraw - maskKeysLeft_) * sizeof key, sizeof key);
    --maskKeysLeft_;
    return true;
}

bool RyWebSocket::writeFrame_(int opcode, std::string_view payload, bool rsv1)
{
    std::uint8_t key[4] = {0, 0, 0, 0};
    const bool masked = role_ == 0;
    if (masked && !nextMaskKey_(key))
        return false;
    std::string frame;
    ws::appendFrame(frame, opcode, payload.data(), payload.size(), masked, true, rsv1, key);
    return socket_->write(RyString(std::move(frame)));
}

std::int64_t RyWebSocket::sendFrame(int opcode, std::string_view payload, bool rsv1)
{
    if (socket_ == nullptr || !established_ || state_ != RyAbstractSocket::ConnectedState)
        return -1;
    if (!writeFrame_(opcode, payload, rsv1))
        return -1;
    return static_cast<std::int64_t>(payload.size());
}

std::int64_t RyWebSocket::sendMessage_(int opcode, std::string_view payload)
{
    // Checked before compressing: a kept compressor must not run ahead of
    // what the peer receives.
    if (socket_ == nullptr || !established_ || state_ != RyAbstractSocket::ConnectedState)
        return -1;
    // The library cannot deflate with a 256-byte window; an uncompressed
    // message is always allowed.
    if (compressionActive_ && ownMaxWindowBits_ >= 9) {
        std::string compressed;
        if (!deflateMessage(payload, &compressed)) {
            report_(ErrCompression);
            return -1;
        }
        return sendFrame(opcode, compressed, true);
    }
    return sendFrame(opcode, payload, false);
}

std::int64_t RyWebSocket::sendTextMessage(const RyString& text)
{
    return sendMessage_(ws::kOpText, text.view());
}

std::int64_t RyWebSocket::sendBinaryMessage(const RyByteArray& bytes)
{
    return sendMessage_(ws::kOpBinary, std::string_view(bytes.data(), bytes.size()));
}

void RyWebSocket::sendControlFrame(int opcode, const std::string& payload)
{
    if (socket_ == nullptr || !established_)
        return;
    if (payload.size() >= 126) {
        report_(ErrProtocol);
        return;
    }
    (void)writeFrame_(opcode, payload, false);
}

void RyWebSocket::ping(const RyByteArray& payload)
{
    if (socket_ == nullptr || !established_)
        return;
    if (payload.size() >= 126) {
        report_(ErrPingTooBig);
        return;
    }
    if (pendingPings_.size() >= kMaxPendingPings)
        pendingPings_.erase(pendingPings_.begin());
    std::string bytes(payload.data(), payload.size());
    pendingPings_.emplace_back(bytes, std::chrono::steady_clock::now());
    sendControlFrame(ws::kOpPing, bytes);
}

std::int64_t RyWebSocket::oldestPendingPingAgeMs(std::chrono::steady_clock::time_point now) const noexcept
{
    if (pendingPings_.empty())
        return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - pendingPings_.front().second).count();
    return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

void RyWebSocket::sendCloseFrame(int code, const RyString& reason)
{
    std::string payload;
    // A code the peer may not receive goes out as a Close without payload.
    if (ws::isValidCloseCode(code)) {
        payload.push_back(static_cast<char>((code >> 8) & 0xFF));
        payload.push_back(static_cast<char>(code & 0xFF));
        if (reason.size() <= 123)
            payload += reason.toStdString();
    }
    sendControlFrame(ws::kOpClose, payload);
}

// ---- closing ----------------------------------------------------------------

bool RyWebSocket::enterClosing_()
{
    const Snapshot s = snapshot_();
    if (!aboutToCloseEmitted_) {
        aboutToCloseEmitted_ = true;
        aboutToClose();
        if (!still_(s))
            return false;
    }
    setState_(RyAbstractSocket::ClosingState);
    return still_(s);
}

void RyWebSocket::close(int code, const RyString& reason)
{
    if (socket_ == nullptr)
        return;
    if (!established_) {
        abort();
        return;
    }
    if (state_ == RyAbstractSocket::ClosingState || state_ == RyAbstractSocket::UnconnectedState)
        return;
    const Snapshot s = snapshot_();
    if (!enterClosing_())
        return;
    if (state_ != RyAbstractSocket::ClosingState || closeSent_)
        return;
    closeSent_ = true;
    sendCloseFrame(code, reason);
    if (!still_(s))
        return;
    if (closeTimeoutMs_ > 0) {
        if (closeTimer_ == nullptr) {
            closeTimer_ = new RyTimer(this);
            closeTimer_->setSingleShot(true);
            RyObject::connectReceiver(closeTimer_, &RyTimer::timeout, this, &RyWebSocket::onCloseTimeout,
                                      RyConnectionType::Auto);
        }
        closeTimer_->stop();
        closeTimer_->start(closeTimeoutMs_);
    }
}

void RyWebSocket::handleClose_(const std::string& payload)
{
    const Snapshot s = snapshot_();
    closeReceived_ = true;
    int error = 0;
    int code = 1005;
    std::string reason;
    if (payload.size() == 1) {
        error = ErrProtocol;
        code = 1002;
    } else if (payload.size() >= 2) {
        code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
        if (!ws::isValidCloseCode(code)) {
            error = ErrProtocol;
            code = 1002;
        } else if (!ws::isValidUtf8(payload.data() + 2, payload.size() - 2)) {
            error = ErrInvalidUtf8;
            code = 1007;
        } else {
            reason = payload.substr(2);
        }
    }
    bool answeredNow = false;
    if (error != 0) {
        report_(error);
        if (!still_(s))
            return;
        if (!closeSent_) {
            if (!enterClosing_())
                return;
            closeSent_ = true;
            answeredNow = true;
            sendCloseFrame(code, RyString());
            if (!still_(s))
                return;
        }
    }
    closeCode_ = static_cast<std::uint16_t>(code);
    closeReason_ = RyString(reason);
    if (!closeSent_) {
        if (!enterClosing_())
            return;
        closeSent_ = true;
        answeredNow = true;
        sendControlFrame(ws::kOpClose, payload);
        if (!still_(s))
            return;
    }
    stopCloseTimer();
    if (answeredNow)
        finishCloseAfterReply();
    else
        endConnection_();
}

void RyWebSocket::finishCloseAfterReply()
{
    if (closeLingerMs_ <= 0) {
        dropConnection();
        return;
    }
    if (lingerTimer_ == nullptr) {
        lingerTimer_ = new RyTimer(this);
        lingerTimer_->setSingleShot(true);
        RyObject::connectReceiver(lingerTimer_, &RyTimer::timeout, this, &RyWebSocket::dropConnection,
                                  RyConnectionType::Auto);
    }
    lingerTimer_->start(closeLingerMs_);
}

void RyWebSocket::dropConnection()
{
    stopLingerTimer();
    if (socket_ == nullptr)
        return;
    endConnection_();
}

void RyWebSocket::onCloseTimeout()
{
    if (state_ != RyAbstractSocket::ClosingState)
        return;
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t gen = generation_;
    // A failed connection was reported once already.
    if (!failed_)
        report_(ErrCloseTimeout);
    // A handler that started another attempt already ended this connection.
    if (!alive_(serial) || generation_ != gen)
        return;
    closeCode_ = 1006;
    closeReason_ = RyString();
    stopCloseTimer();
    stopLingerTimer();
    releaseSocket();
    resetConnectionState(true);
    connectPhase_ = 0;
    if (state_ != RyAbstractSocket::UnconnectedState) {
        setState_(RyAbstractSocket::UnconnectedState);
        if (!alive_(serial) || generation_ != gen)
            return;
    }
    disconnected();
}

void RyWebSocket::stopCloseTimer()
{
    if (closeTimer_ != nullptr && closeTimer_->isActive())
        closeTimer_->stop();
}

void RyWebSocket::stopLingerTimer()
{
    if (lingerTimer_ != nullptr && lingerTimer_->isActive())
        lingerTimer_->stop();
}

// ---- receiving --------------------------------------------------------------

void RyWebSocket::protocolAbort_()
{
    const Snapshot s = snapshot_();
    report_(ErrProtocol);
    if (still_(s))
        abort();
}

void RyWebSocket::closeOnError_(int error, int closeCode)
{
    if (failed_)
        return;
    // A failed connection processes nothing more of what its peer sent (a
    // Close answer included): what is buffered goes, later reads are dropped.
    failed_ = true;
    receiveBuffer_.clear();
    receiveOffset_ = 0;
    messageBuffer_.clear();
    messageOpcode_ = -1;
    const Snapshot s = snapshot_();
    report_(error);
    if (still_(s))
        close(closeCode, RyString());
}

void RyWebSocket::handlePong_(const std::string& payload)
{
    std::uint64_t elapsed = 0;
    if (!pendingPings_.empty()) {
        auto it = pendingPings_.begin();
        for (auto candidate = pendingPings_.begin(); candidate != pendingPings_.end(); ++candidate) {
            if (candidate->first == payload) {
                it = candidate;
                break;
            }
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - it->second);
        elapsed = ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
        pendingPings_.erase(it);
    }
    pong(elapsed, RyByteArray(payload.data(), payload.size()));
}

bool RyWebSocket::deliver_(int opcode, std::string& payload, const Snapshot& s)
{
    if (opcode != ws::kOpText)
        return deliverBinary_(RyByteArray(payload.data(), payload.size()), s);
    if (!ws::isValidUtf8(payload.data(), payload.size())) {
        closeOnError_(ErrInvalidUtf8, 1007);
        return false;
    }
    // Emitted here rather than through textMessageReceived(): the message
    // moves into the emission instead of being copied once more.
    emitSignalByNameAndKey("textMessageReceived", RySignalKey::of(&RyWebSocket::textMessageReceived),
                           RyString(std::move(payload)));
    // A handler may have deleted the endpoint: nothing of it is read (no
    // member called either) before this check.
    if (!RyObject::isAlive(static_cast<const void*>(this), s.serial))
        return false;
    return still_(s);
}

bool RyWebSocket::deliverBinary_(RyByteArray bytes, const Snapshot& s)
{
    emitSignalByNameAndKey("binaryMessageReceived", RySignalKey::of(&RyWebSocket::binaryMessageReceived),
                           std::move(bytes));
    if (!RyObject::isAlive(static_cast<const void*>(this), s.serial))
        return false;
    return still_(s);
}

bool RyWebSocket::deliverMessage()
{
    const Snapshot s = snapshot_();
    std::string payload = std::move(messageBuffer_);
    messageBuffer_.clear();
    const int opcode = messageOpcode_;
    const bool compressed = messageCompressed_;
    messageOpcode_ = -1;
    messageCompressed_ = false;
    if (compressed) {
        std::string inflated;
        if (!inflateMessage(payload, &inflated))
            return false;
        payload = std::move(inflated);
    }
    return deliver_(opcode, payload, s);
}

void RyWebSocket::processFrames()
{
    const Snapshot s = snapshot_();
    const std::uint64_t limit = maxMessageSize_ > 0 ? static_cast<std::uint64_t>(maxMessageSize_) : 0;
    while (still_(s) && connectPhase_ == 5 && !failed_) {
        const std::size_t avail = buffered_();
        if (avail < 2)
            return;
        const auto* p = reinterpret_cast<const std::uint8_t*>(bufferData_());
        const bool fin = (p[0] & 0x80) != 0;
        const bool rsv1 = (p[0] & 0x40) != 0;
        const bool rsv23 = (p[0] & 0x30) != 0;
        const int opcode = p[0] & 0x0F;
        const bool masked = (p[1] & 0x80) != 0;
        const int len7 = p[1] & 0x7F;
        if (rsv23 || (rsv1 && !compressionActive_)) {
            protocolAbort_();
            return;
        }
        std::size_t header = 2;
        std::uint64_t length = static_cast<std::uint64_t>(len7);
        if (len7 == 126) {
            if (avail < 4)
                return;
            length = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
            header = 4;
        } else if (len7 == 127) {
            if (avail < 10)
                return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | p[2 + i];
            header = 10;
            if ((length >> 63) != 0) {
                protocolAbort_();
                return;
            }
        }
        // Checked on the header, so no announced length is ever buffered
        // beyond what a message may hold.
        if (length > kMaxFrameLength || (opcode >= 8 && length > 125)) {
            protocolAbort_();
            return;
        }
        if (limit != 0 && opcode <= ws::kOpBinary) {
            const std::uint64_t total = length + (opcode == ws::kOpContinuation ? messageBuffer_.size() : 0);
            if (total > limit) {
                closeOnError_(ErrTooBig, 1009);
                return;
            }
        }
        std::uint8_t key[4] = {0, 0, 0, 0};
        if (masked) {
            if (avail < header + 4)
                return;
            std::memcpy(key, p + header, 4);
            header += 4;
        }
        if (avail - header < length)
            return;
        // The frame is unmasked where it lies and what it hands on is taken
        // before it leaves the buffer: a single-frame binary message straight
        // into its array, a continuation straight onto its message.
        const std::size_t size = static_cast<std::size_t>(length);
        char* const body = receiveBuffer_.data() + receiveOffset_ + header;
        if (masked)
            ws::applyMask(body, size, key);
        const bool maskAsAgreed = masked == (role_ == 1);
        const bool wholeBinary = maskAsAgreed && opcode == ws::kOpBinary && fin && !rsv1 && messageOpcode_ == -1;
        RyByteArray bytes;
        std::string payload;
        if (wholeBinary)
            bytes = RyByteArray(body, size);
        else if (maskAsAgreed && opcode == ws::kOpContinuation && !rsv1 && messageOpcode_ != -1)
            messageBuffer_.append(body, size);
        else if (maskAsAgreed)
            payload.assign(body, size);
        consume_(header + size);

        if (!maskAsAgreed) {
            closeOnError_(ErrProtocol, 1002);
            return;
        }
        if (opcode >= 8 && opcode <= 10) {
            if (rsv1 || !fin) {
                closeOnError_(ErrProtocol, 1002);
                return;
            }
            if (opcode == ws::kOpPing) {
                sendControlFrame(ws::kOpPong, payload);
            } else if (opcode == ws::kOpPong) {
                handlePong_(payload);
            } else {
                handleClose_(payload);
                return;
            }
            continue;
        }
        if (opcode == ws::kOpText || opcode == ws::kOpBinary) {
            if (messageOpcode_ != -1) {
                protocolAbort_();
                return;
            }
            if (!fin) {
                messageOpcode_ = opcode;
                messageBuffer_ = std::move(payload);
                messageCompressed_ = rsv1;
                continue;
            }
            if (wholeBinary) {
                if (!deliverBinary_(std::move(bytes), s))
                    return;
                continue;
            }
            if (rsv1) {
                std::string inflated;
                if (!inflateMessage(payload, &inflated))
                    return;
                payload = std::move(inflated);
            }
            if (!deliver_(opcode, payload, s))
                return;
            continue;
        }
        if (opcode == ws::kOpContinuation) {
            if (rsv1) {
                closeOnError_(ErrProtocol, 1002);
                return;
            }
            if (messageOpcode_ == -1) {
                protocolAbort_();
                return;
            }
            if (!fin)
                continue;
            if (!deliverMessage())
                return;
            continue;
        }
        closeOnError_(ErrProtocol, 1002);
        return;
    }
}

// ---- compression ------------------------------------------------------------

bool RyWebSocket::deflateMessage(std::string_view input, std::string* output)
{
    if (!compressionActive_)
        return false;
    ry::plat::RawDeflateStream* const stream = messageStream(ownNoContextTakeover_, ownMaxWindowBits_, deflater_);
    if (stream == nullptr)
        return false;
    stream->setInput(input.data(), input.size());
    output->clear();
    char pass[kFlatePass];
    for (;;) {
        std::size_t produced = 0;
        const FlateStatus status = stream->syncFlushPass(pass, sizeof pass, &produced);
        output->append(pass, produced);
        // Nothing left to give once the input is used up: the output is complete.
        if (status == FlateStatus::BufferError && stream->inputLeft() == 0)
            break;
        if (status != FlateStatus::Ok)
            return false;
        if (produced < sizeof pass)
            break;
    }
    if (output->size() < 4 || output->compare(output->size() - 4, 4, kDeflateTrailer) != 0)
        return false;
    output->resize(output->size() - 4);
    return true;
}

bool RyWebSocket::inflateMessage(std::string& input, std::string* output)
{
    ry::plat::RawInflateStream* const stream =
        compressionActive_ ? messageStream(peerNoContextTakeover_, peerMaxWindowBits_, inflater_) : nullptr;
    if (stream == nullptr) {
        closeOnError_(ErrProtocol, 1002);
        return false;
    }
    const bool compressedSomething = !input.empty();
    input += kDeflateTrailer;
    stream->setInput(input.data(), input.size());
    // Without a limit a message still may not inflate past 2 GiB.
    const std::uint64_t limit = maxMessageSize_ > 0 ? static_cast<std::uint64_t>(maxMessageSize_) : kMaxFrameLength;
    output->clear();
    bool streamEnded = false;
    char pass[kFlatePass];
    for (;;) {
        std::size_t produced = 0;
        const FlateStatus status = stream->syncFlushPass(pass, sizeof pass, &produced);
        output->append(pass, produced);
        if (output->size() > limit) {
            closeOnError_(ErrTooBig, 1009);
            return false;
        }
        if (status == FlateStatus::Failed) {
            closeOnError_(ErrProtocol, 1002);
            return false;
        }
        if (status == FlateStatus::StreamEnd) {
            streamEnded = true;
            break;
        }
        if (status == FlateStatus::BufferError && produced == 0)
            break;
        if (stream->inputLeft() == 0 && produced < sizeof pass)
            break;
    }
    // A finished stream takes no more input, so a peer that ended one (a
    // final block) starts the next message on a new stream; the window
    // cannot carry across it.
    if (streamEnded && stream == inflater_.get())
        inflater_.reset();
    // Compressed bytes the decompressor would not take (an empty message
    // compresses to bytes it does take) would otherwise pass as an empty
    // message.
    if (compressedSomething && !streamEnded && output->empty() && stream->inputLeft() > 0) {
        closeOnError_(ErrCompression, 1007);
        return false;
    }
    return true;
}
