#include "core/io/RySslSocket.h"

#include "core/io/RySslSession.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr const char* kSslSocketCategory = "ry.core.io.rysslsocket";
// SEC_E_INVALID_TOKEN as a signed 32-bit value; callers compare with it.
constexpr int kTlsFailure = -2146893048;
constexpr int kReadFailure = -7;
constexpr int kWriteFailure = -5;
// One full record per SSL_read, so a record is not copied out in pieces.
constexpr int kSslReadChunk = 16384;
// Plaintext taken per read step before readyRead is emitted. Draining the
// kernel until it ran dry let a fast sender pile tens of MiB into a buffer
// allocated afresh each step, so its growth copies and the caller's copy
// all faulted in new pages. A bounded step keeps the buffers small enough
// to be reused, bounds what one step holds, and hands the bytes out while
// the rest is still arriving.
constexpr std::uint64_t kReadBudget = 64u * 1024u;
// read(maxSize) cuts the read front off the plaintext buffer once it is this
// large and more than half the buffer.
constexpr std::size_t kCompactAfterBytes = 64u * 1024u;
constexpr std::uint64_t kWriteChunk = 16384;

}  // namespace

RySslSocket::RySslSocket(RyObject* parent) : RyTcpSocket(parent)
{
    // The record was made while the TCP part was being built, under its name.
    ry::io::traffic::setKind(traffic_, ry::io::traffic::kKindSsl);
    if (traffic_) {
        std::lock_guard<RyMutex> guard(traffic_->mutex);
        traffic_->className = "RySslSocket";
    }
}

RySslSocket::~RySslSocket()
{
    setLingering_(false);
    close();
}

void RySslSocket::encrypted()
{
    emitSignalByNameAndKey("encrypted", RySignalKey::of(&RySslSocket::encrypted));
}

void RySslSocket::sslErrors(RyList<RyString> errors)
{
    emitSignalByNameAndKey("sslErrors", RySignalKey::of(&RySslSocket::sslErrors), errors);
}

bool RySslSocket::connectToHostEncrypted(const RyString& host, std::uint16_t port)
{
    if (peerVerifyName_.isEmpty())
        peerVerifyName_ = host;
    // The context (and the trust store it reads) is made before the
    // connection exists, not between its connect and its first bytes.
    if (!session_)
        session_ = std::make_unique<RySslSession>();
    (void)session_->prepareClient(caFile_);
    startTlsOnConnect_ = true;
    keepStartTlsRequest_ = true;
    return connectToHost(host, port);
}

bool RySslSocket::startClientEncryption()
{
    if (!session_)
        session_ = std::make_unique<RySslSession>();
    const RyString name = peerVerifyName_.isEmpty() ? connectHost_ : peerVerifyName_;
    if (name.isEmpty())
        return failSsl_(kTlsFailure, "[RySslSocket] TLS peer hostname missing");
    const int fd = socket_.nativeHandle();
    if (fd < 0 || !session_->setupClient(name, static_cast<std::uint64_t>(fd), caFile_))
        return failSsl_(kTlsFailure,
                        RyString("[RySslSocket] OpenSSL client init failed: " + session_->lastError().toStdString()));
    state_ = ConnectingState;
    ry::io::traffic::setConnected(traffic_, true);
    updateEndpoints_();
    beginHandshake_();
    return true;
}

void RySslSocket::beginHandshake_()
{
    // Both sides start as if the socket were readable and writable: the
    // first step finds out what OpenSSL wants.
    phase_ = 1;
    pending_ = OpNone;
    wanted_ = WantNone;
    readableSeen_ = true;
    writableSeen_ = true;
    readBudgetHit_ = false;
    dropDecrypted_();
    noteReadAttempt_();
    schedulePump_();
}

bool RySslSocket::startServerEncryption(SslContextTable* table)
{
    const int fd = socket_.nativeHandle();
    if (fd < 0 || state_ != ConnectedState || table == nullptr)
        return false;
    if (!session_)
        session_ = std::make_unique<RySslSession>();
    if (!session_->initServer(table, static_cast<std::uint64_t>(fd)))
        return failSsl_(kTlsFailure,
                        RyString("[RySslSocket] OpenSSL server init failed: " + session_->lastError().toStdString()));
    state_ = ConnectingState;
    ry::io::traffic::setConnected(traffic_, true);
    publishEndpoints_();
    beginHandshake_();
    return true;
}

void RySslSocket::close()
{
    if (!keepStartTlsRequest_)
        startTlsOnConnect_ = false;
    keepStartTlsRequest_ = false;
    readableSeen_ = writableSeen_ = readBudgetHit_ = false;
    pumpScheduled_ = pumpRunning_ = pumpAgain_ = false;
    pending_ = OpNone;
    wanted_ = WantNone;
    phase_ = 0;
    dropDecrypted_();
    stopPumpTimer_();
    if (session_) {
        // close_notify once, without waiting for the peer's.
        session_->shutdownAndReset();
        session_.reset();
    }
    RyTcpSocket::close();
}

RyString RySslSocket::read(std::int64_t maxSize)
{
    if (phase_ == 0)
        return RyTcpSocket::read(maxSize);
    const std::size_t available = decryptedBytes_();
    if (state_ != ConnectedState || available == 0)
        return RyString();
    RyString taken;
    if (maxSize <= 0 || static_cast<std::uint64_t>(maxSize) >= available) {
        if (decryptedFrom_ == 0) {
            // The buffer itself becomes the text: the plaintext is copied
            // once, out of OpenSSL, and never again.
            const std::size_t size = decrypted_.size();
            taken = RyString(std::move(decrypted_));
            decrypted_ = std::string();
            // While the stream is busy (the last step stopped on its budget)
            // the next step gets room of the same size at once, instead of
            // growing to it by doubling. An idle socket keeps nothing.
            if (readableSeen_)
                decrypted_.reserve(size);
        } else {
            taken = RyString(std::string(decrypted_, decryptedFrom_));
            decrypted_.clear();
            if (!readableSeen_)
                decrypted_.shrink_to_fit();
        }
        decryptedFrom_ = 0;
    } else {
        const auto count = static_cast<std::size_t>(maxSize);
        taken = RyString(std::string(decrypted_, decryptedFrom_, count));
        decryptedFrom_ += count;
        // Small reads move the start instead of the bytes behind it; the
        // read front is cut off only once it is large and the greater part,
        // so each byte moves at most about once.
        if (decryptedFrom_ >= kCompactAfterBytes && decryptedFrom_ * 2 >= decrypted_.size()) {
            decrypted_.erase(0, decryptedFrom_);
            decryptedFrom_ = 0;
        }
    }
    closeIfDone_();
    return taken;
}

bool RySslSocket::write(const RyString& text)
{
    if (phase_ == 0)
        return RyTcpSocket::write(text);
    if (!acceptsWrite_(text.size()))
        return false;
    writeQueue_.append(text.view());
    schedulePump_();
    return true;
}

RyString RySslSocket::readBulk(std::int64_t maxBytes)
{
    if (phase_ == 0)
        return RyTcpSocket::readBulk(maxBytes);
    return read(0);
}

void RySslSocket::lingerShutdown_()
{
    if (session_) {
        stopPumpTimer_();
        pumpScheduled_ = pumpAgain_ = false;
        pending_ = OpNone;
        wanted_ = WantNone;
        readableSeen_ = writableSeen_ = readBudgetHit_ = false;
        dropDecrypted_();
        session_->shutdownAndReset();
        session_.reset();
        phase_ = 0;
    }
    RyTcpSocket::lingerShutdown_();
}

bool RySslSocket::onConnect()
{
    if (startTlsOnConnect_) {
        startTlsOnConnect_ = false;
        return startClientEncryption();
    }
    return RyTcpSocket::onConnect();
}

bool RySslSocket::handshakeInputSeen() const noexcept
{
    return handshakeInputSeen_ || (phase_ == 1 && socket_.bytesAvailable() > 0);
}

bool RySslSocket::onRead()
{
    if (phase_ == 0)
        return RyTcpSocket::onRead();
    readableSeen_ = true;
    schedulePump_();
    return true;
}

bool RySslSocket::onWrite()
{
    if (phase_ == 0)
        return RyTcpSocket::onWrite();
    writableSeen_ = true;
    schedulePump_();
    return true;
}

void RySslSocket::onClose()
{
    if (phase_ == 0) {
        RyTcpSocket::onClose();
        return;
    }
    endOfStream_ = true;
    readableSeen_ = true;
    schedulePump_();
}

void RySslSocket::dropDecrypted_()
{
    decrypted_ = std::string();
    decryptedFrom_ = 0;
}

bool RySslSocket::finishedAfterEof()
{
    if (phase_ == 0)
        return RyTcpSocket::finishedAfterEof();
    // Readable seen means records may still wait in the kernel, unread by
    // the pump: closing now would drop them.
    return endOfStream_ && decryptedBytes_() == 0 && pendingBytes_() == 0 && pending_ == OpNone && !readableSeen_;
}

void RySslSocket::flush()
{
    if (phase_ == 0) {
        RyTcpSocket::flush();
        return;
    }
    schedulePump_();
}

void RySslSocket::closeIfDone_()
{
    if (endOfStream_ && finishedAfterEof() && state_ != UnconnectedState)
        close();
}

void RySslSocket::noteReadAttempt_()
{
    if (networkEvent_)
        networkEvent_->rearmRead();
}

void RySslSocket::noteWriteBlocked_()
{
    if (networkEvent_)
        networkEvent_->rearmWrite();
}

bool RySslSocket::failSsl_(int code, const RyString& message)
{
    phase_ = 3;
    wanted_ = WantNone;
    if (isLogEnabled(kSslSocketCategory, RyLogLevel::Error))
        RyLogStream(RyLogContext{__FILE__, __LINE__, "RySslSocket::failSsl_", RyLogLevel::Error, kSslSocketCategory})
            << message.toStdString();
    forgetPeer_();
    const std::uint64_t serial = RyObject::serial();
    sslErrors(RyList<RyString>{message});
    if (!RyObject::isAlive(this, serial))
        return false;
    errorOccurred(code);
    if (!RyObject::isAlive(this, serial))
        return false;
    close();
    return false;
}

void RySslSocket::schedulePump_()
{
    if (pumpScheduled_)
        return;
    RyCoreApplication* app = RyCoreApplication::instance();
    if (app == nullptr)
        return;
    pumpScheduled_ = true;
    // A kept delivery on this loop rather than a timer object per step: the
    // step runs on the next pass, and a full pool delays it instead of losing
    // it (pumpScheduled_ would otherwise stay set for good).
    const std::uint64_t ticket = ++lastPumpTicket_;
    pumpTicket_ = ticket;
    const std::uint64_t serial = RyObject::serial();
    (void)app->postDeliveryOnLane(
        [this, serial, ticket] {
            // The socket may be gone by now (its owner deletes it later, say).
            if (RyObject::isAlive(this, serial) && pumpTicket_ == ticket) {
                pumpTicket_ = 0;
                pump_();
            }
        },
        2, true);
}

void RySslSocket::stopPumpTimer_()
{
    pumpTicket_ = 0;
}

bool RySslSocket::wantedSeen_() const noexcept
{
    return (wanted_ == WantReadable && readableSeen_) || (wanted_ == WantWritable && writableSeen_);
}

RySslSocket::Op RySslSocket::chooseStep_() const
{
    if (phase_ == 0 || phase_ == 3)
        return OpNone;
    const bool hasWrite = pendingBytes_() != 0;
    switch (pending_) {
    case OpHandshake:
        return wanted_ == WantNone || wantedSeen_() ? OpHandshake : OpNone;
    case OpRead:
        if (wanted_ == WantNone || wantedSeen_())
            return OpRead;
        return hasWrite ? OpWrite : OpNone;
    case OpWrite:
        if (wanted_ == WantNone)
            return OpWrite;
        if (wanted_ == WantReadable)
            return readableSeen_ ? OpWrite : OpNone;
        if (writableSeen_)
            return OpWrite;
        return readableSeen_ ? OpRead : OpNone;
    default:
        break;
    }
    if (phase_ == 1)
        return OpHandshake;
    if (readableSeen_ && !(readBudgetHit_ && hasWrite))
        return OpRead;
    if (hasWrite)
        return OpWrite;
    return endOfStream_ ? OpRead : OpNone;
}

void RySslSocket::pump_()
{
    pumpScheduled_ = false;
    if (pumpRunning_) {
        pumpAgain_ = true;
        return;
    }
    if (!session_ || !socket_.valid())
        return;
    pumpRunning_ = true;
    pumpAgain_ = false;
    const Op step = chooseStep_();
    const std::uint64_t serial = RyObject::serial();
    const std::uint64_t connection = connectionSerial_;
    bool ok = true;
    if (step == OpHandshake)
        ok = handshakeStep_();
    else if (step == OpRead)
        ok = readStep_();
    else if (step == OpWrite)
        ok = writeStep_();
    if (!RyObject::isAlive(this, serial))
        return;
    pumpRunning_ = false;
    if (!ok || connectionSerial_ != connection || !socket_.valid() || !session_)
        return;

    bool again = pumpAgain_;
    const bool hasWrite = pendingBytes_() != 0;
    if (!again && pending_ != OpNone) {
        again = (pending_ == OpRead && hasWrite) || (pending_ == OpWrite && readableSeen_) || wantedSeen_();
    } else if (!again) {
        if (phase_ == 1)
            again = true;
        else if (phase_ == 2) {
            if (step == OpRead)
                again = hasWrite || readableSeen_;
            else if (step == OpWrite)
                again = readableSeen_;
            else
                again = readableSeen_ || hasWrite;
        }
    }
    if (again)
        schedulePump_();
}

bool RySslSocket::handshakeStep_()
{
    if (wanted_ == WantReadable)
        readableSeen_ = false;
    else if (wanted_ == WantWritable)
        writableSeen_ = false;
    // OpenSSL takes the bytes itself: look before they are gone.
    if (!handshakeInputSeen_ && socket_.bytesAvailable() > 0)
        handshakeInputSeen_ = true;
    const int r = session_->doHandshake();
    noteReadAttempt_();
    if (r == 2)
        noteWriteBlocked_();
    if (r == 0) {
        pending_ = OpNone;
        wanted_ = WantNone;
        phase_ = 2;
        state_ = ConnectedState;
        const std::uint64_t serial = RyObject::serial();
        connected();
        if (!RyObject::isAlive(this, serial))
            return false;
        encrypted();
        return RyObject::isAlive(this, serial);
    }
    if (r == 1 || r == 2) {
        pending_ = OpHandshake;
        wanted_ = r;
        return true;
    }
    return failSsl_(kTlsFailure,
                    RyString("[RySslSocket] OpenSSL handshake failed: " + session_->lastError().toStdString()));
}

bool RySslSocket::readStep_()
{
    if (pending_ != OpRead || wanted_ == WantReadable)
        readableSeen_ = false;
    else if (wanted_ == WantWritable)
        writableSeen_ = false;
    readBudgetHit_ = false;
    char buffer[kSslReadChunk];
    bool received = false;
    std::uint64_t taken = 0;
    for (;;) {
        if (taken >= kReadBudget) {
            // More may wait in the kernel or inside OpenSSL: the pump comes
            // back for it as if the socket had signalled readable again.
            pending_ = OpNone;
            wanted_ = WantNone;
            readableSeen_ = true;
            readBudgetHit_ = true;
            break;
        }
        int count = 0;
        const int r = session_->read(buffer, kSslReadChunk, count);
        noteReadAttempt_();
        if (r == 0 && count > 0) {
            countBytesRead_(static_cast<std::uint64_t>(count));
            decrypted_.append(buffer, static_cast<std::size_t>(count));
            taken += static_cast<std::uint64_t>(count);
            received = true;
            continue;
        }
        if (r == 1 || r == 2) {
            if (r == 2)
                noteWriteBlocked_();
            pending_ = OpRead;
            wanted_ = r;
        } else if (r == 3 || r == 5) {
            endedWithoutCloseNotify_ = r == 5;
            if (r == 5) {
                RY_LOG_DEBUG(kSslSocketCategory) << "[RySslSocket] the peer ended the stream between records "
                                                    "without close_notify";
            }
            pending_ = OpNone;
            wanted_ = WantNone;
            endOfStream_ = true;
        } else {
            // Plaintext that arrived before the failure (a response followed
            // by a close without close_notify) is still handed out first;
            // the read stays pending meanwhile, so a handler's read() cannot
            // take the stream for a finished one and close it quietly.
            if (received) {
                const RyString failure = session_->lastError();
                pending_ = OpRead;
                wanted_ = WantNone;
                const std::uint64_t serial = RyObject::serial();
                readyRead();
                if (!RyObject::isAlive(this, serial))
                    return false;
                if (phase_ != 2 || !session_)
                    return true;
                pending_ = OpNone;
                return failSsl_(kReadFailure, RyString("[RySslSocket] OpenSSL read failed: " + failure.toStdString()));
            }
            pending_ = OpNone;
            return failSsl_(kReadFailure,
                            RyString("[RySslSocket] OpenSSL read failed: " + session_->lastError().toStdString()));
        }
        break;
    }
    if (received && lingering_) {
        // Nobody reads any more during a lingering close.
        dropDecrypted_();
    } else if (received) {
        const std::uint64_t serial = RyObject::serial();
        readyRead();
        if (!RyObject::isAlive(this, serial))
            return false;
    }
    closeIfDone_();
    return true;
}

bool RySslSocket::writeStep_()
{
    readBudgetHit_ = false;
    if (pending_ == OpWrite) {
        if (wanted_ == WantReadable)
            readableSeen_ = false;
        else if (wanted_ == WantWritable)
            writableSeen_ = false;
    }
    while (pendingBytes_() != 0) {
        const std::string_view front = writeQueue_.frontBytes();
        const std::uint64_t size = std::min<std::uint64_t>(front.size(), kWriteChunk);
        int count = 0;
        const int r = session_->write(front.data(), static_cast<int>(size), count);
        noteReadAttempt_();
        if (r == 0 && count > 0) {
            countBytesWritten_(static_cast<std::uint64_t>(count));
            writeQueue_.consume(static_cast<std::uint64_t>(count));
            continue;
        }
        if (r == 1 || r == 2) {
            if (r == 2)
                noteWriteBlocked_();
            pending_ = OpWrite;
            wanted_ = r;
            return true;
        }
        if (r == 3) {
            pending_ = OpNone;
            wanted_ = WantNone;
            endOfStream_ = true;
            closeIfDone_();
            return true;
        }
        pending_ = OpNone;
        return failSsl_(kWriteFailure,
                        RyString("[RySslSocket] OpenSSL write failed: " + session_->lastError().toStdString()));
    }
    pending_ = OpNone;
    wanted_ = WantNone;
    const std::uint64_t serial = RyObject::serial();
    writeFinished();
    if (!RyObject::isAlive(this, serial))
        return false;
    if (lingering_) {
        // Ends the TLS part (session gone, phase 0); the pump stops here.
        lingerStep_();
        return RyObject::isAlive(this, serial);
    }
    closeIfDone_();
    return true;
}
