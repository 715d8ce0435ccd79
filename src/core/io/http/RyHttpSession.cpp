#include "core/io/http/RyHttpSession.h"

#include "core/io/RyAbstractSocket.h"
#include "core/io/RyFile.h"
#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpText.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/PathSafety.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyStringFunctions.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace {

const char* const kLogCategory = "ry.core.io.ryhttpsession";
const char* const kTextContentType = "text/plain; charset=utf-8";
constexpr std::uint64_t kDefaultMaxFileSlice = 16ull * 1024 * 1024;

std::int64_t elapsedMs(std::int64_t now, std::int64_t since)
{
    const std::int64_t d = now - since;
    return d > 0 ? d / 1000000 : 0;
}

bool cleanResponseValue(const RyString& value)
{
    for (char c : value.view()) {
        if (c == '\r' || c == '\n' || c == '\0')
            return false;
    }
    return true;
}

// A plain TCP read that came back short found the kernel's queue empty: the
// read watch, re-armed by that read, reports what arrives later. A TLS
// socket may still hold decrypted bytes the descriptor no longer shows.
bool shortReadDrains(RyAbstractSocket* socket)
{
    return dynamic_cast<RyTcpSocket*>(socket) != nullptr && dynamic_cast<RySslSocket*>(socket) == nullptr;
}

// Both socket kinds are RyTcpSocket (TLS derives from it); another stream
// socket gets the plain device calls.
RyString readBulkFrom(RyAbstractSocket* socket, std::int64_t maxBytes)
{
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket))
        return tcp->readBulk(maxBytes);
    return socket->read(0);
}

bool hasOutputLeft(RyAbstractSocket* socket)
{
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket))
        return tcp->bytesToWrite() != 0;
    return socket->hasPendingWrite();
}

void setHighWaterMark(RyAbstractSocket* socket, std::uint64_t bytes)
{
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket))
        tcp->setWriteHighWaterMark(bytes);
}

void setUnsentLowWater(RyAbstractSocket* socket, int bytes)
{
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket))
        (void)tcp->setUnsentLowWater(bytes);  // a refusal leaves the kernel's default
}

// Closes after the written response without making the kernel reset the
// connection over unread input; the socket deletes itself later.
void closeAfterAnswer(RyAbstractSocket* socket, int maxMs, std::uint64_t maxDiscardBytes)
{
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket)) {
        tcp->closeLingering(maxMs, static_cast<std::int64_t>(maxDiscardBytes));
        return;
    }
    socket->close();
    socket->deleteLater();
}

void removeFilesOf(const RyHttpRequest& request)
{
    for (const RyHttpMultipartPart& part : request.multipartParts) {
        if (part.storedOnDisk && !part.tempFilePath.empty())
            (void)ry::plat::removeFile(part.tempFilePath.view());
    }
}

RyHttpRequest headOf(const RyHttpRequest& request)
{
    RyHttpRequest head;
    head.method = request.method;
    head.target = request.target;
    head.path = request.path;
    head.queryString = request.queryString;
    head.version = request.version;
    head.headers = request.headers;
    head.keepAlive = request.keepAlive;
    head.chunked = request.chunked;
    head.multipart = request.multipart;
    head.isSecure = request.isSecure;
    head.localPort = request.localPort;
    head.peerAddress = request.peerAddress;
    head.peerPort = request.peerPort;
    return head;
}

}  // namespace

struct RyHttpSession::BusyScope {
    explicit BusyScope(RyHttpSession* session) : session(session) { ++session->busyDepth_; }
    ~BusyScope() { session->leaveBusy_(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    RyHttpSession* session;
};

RyHttpSession::RyHttpSession(RyAbstractSocket* socket, RyHttpRouteTable* routeTable, const RyHttpServerLimits& limits,
                             const RyHttpServerTimeouts& timeouts, bool isSecure, std::uint16_t localPort,
                             RyObject* parent)
    : RyObject(parent),
      socket_(socket),
      routeTable_(routeTable),
      parser_(limits),
      limits_(limits),
      timeouts_(timeouts),
      isSecure_(isSecure),
      localPort_(localPort)
{
    if (socket == nullptr || routeTable == nullptr) {
        socket_ = nullptr;
        deleteLater();
        return;
    }
    parser_.setHeadHook([this](const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t contentLength) {
        return onHead_(head, framing, contentLength);
    });
    socket_->setParent(this);
    setUnsentLowWater(socket_, kUnsentLowWaterBytes);
    RyObject::connectReceiver(socket_, &RyAbstractSocket::readyRead, this, &RyHttpSession::onReadyRead);
    RyObject::connectReceiver(socket_, &RyAbstractSocket::writeFinished, this, &RyHttpSession::onBytesWritten);
    RyObject::connectWithContext(socket_, &RyAbstractSocket::disconnected, this, [this] {
        BusyScope busy(this);
        close();
    });
    RyObject::connectWithContext(socket_, &RyAbstractSocket::errorOccurred, this, [this](int) {
        BusyScope busy(this);
        close();
    });
    watchTimer_ = new RyTimer(this);
    watchTimer_->setInterval(200);
    RyObject::connectReceiver(watchTimer_, &RyTimer::timeout, this, &RyHttpSession::onTimeoutWatch_);
    watchTimer_->start();
    const std::int64_t now = ryHttpSteadyNowNs();
    lastReadTime_ = requestStartTime_ = handlerStartTime_ = lastWriteTime_ = exchangeEndTime_ = now;
}

RyHttpSession::~RyHttpSession()
{
    dropFileStream_();
    removeSpooledFiles_();
    for (const Pending& pending : pendingRequests_)
        removeFilesOf(pending.request);
    pendingRequests_.clear();
    if (currentExchange_) {
        currentExchange_->release(0);
        currentExchange_.reset();
    }
    // The parser's destructor removes the files of an unfinished body.
}

void RyHttpSession::leaveBusy_()
{
    if (--busyDepth_ > 0)
        return;
    if (socketToDelete_ != nullptr) {
        RyAbstractSocket* socket = socketToDelete_;
        socketToDelete_ = nullptr;
        if (deferredSocketDelete_) {
            closeAfterAnswer(socket, kLingerMs, kLingerDiscardBytes);
        } else {
            socket->deleteLater();
        }
        deferredSocketDelete_ = false;
    }
    if (deferredClosedHandler_) {
        deferredClosedHandler_ = false;
        ClosedHandler handler = std::move(closedHandlerToRun_);
        closedHandlerToRun_ = nullptr;
        if (handler)
            handler(this);
        else
            deleteLater();
    }
}

// ---- reading ----------------------------------------------------------------

void RyHttpSession::onReadyRead()
{
    if (socket_ == nullptr || closed_)
        return;
    BusyScope busy(this);
    readSome_();
    if (closed_)
        return;
    processNextRequest();
}

std::uint64_t RyHttpSession::queuedBodyBytes_() const
{
    std::uint64_t total = 0;
    for (const Pending& pending : pendingRequests_) {
        total += pending.request.body.size();
        for (const RyHttpMultipartPart& part : pending.request.multipartParts)
            total += part.storedOnDisk ? part.size : 0;
    }
    return total;
}

bool RyHttpSession::readPaused_() const
{
    return limits_.maxBodyBytes != 0 && queuedBodyBytes_() >= limits_.maxBodyBytes;
}

void RyHttpSession::readSome_()
{
    std::uint64_t taken = 0;
    while (socket_ != nullptr && !closed_ && !readingStopped_) {
        if (readPaused_()) {
            wasPaused_ = true;
            return;
        }
        if (taken >= kReadBudgetBytes)
            return;
        RyString bytes = readBulkFrom(socket_, kReadBytes);
        if (closed_ || socket_ == nullptr)
            return;
        if (bytes.empty())
            return;
        taken += bytes.size();
        const std::int64_t now = ryHttpSteadyNowNs();
        lastReadTime_ = now;
        const bool wasInProgress = parser_.requestInProgress();
        std::vector<RyHttpRequest> completed;
        const int result = parser_.feed(bytes.data(), bytes.size(), completed);
        if (parser_.requestInProgress() && (!wasInProgress || !completed.empty()))
            requestStartTime_ = now;
        if (result == 2) {
            // Requests completed before the failing bytes are answered first,
            // however the bytes were split into reads.
            queueCompleted_(completed);
            headVerdicts_.clear();
            deferError_(parser_.errorStatus() < 1 ? 400 : parser_.errorStatus(), parser_.errorText());
            return;
        }
        queueCompleted_(completed);
        if (parser_.isHeld())
            readingStopped_ = true;
        // Saves the receive that would only answer "nothing more".
        if (bytes.size() < static_cast<std::size_t>(kReadBytes) && shortReadDrains(socket_))
            return;
    }
}

void RyHttpSession::queueCompleted_(std::vector<RyHttpRequest>& completed)
{
    RyString peerAddress;
    std::uint16_t peerPort = 0;
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket_)) {
        peerAddress = tcp->peerAddress();
        peerPort = tcp->peerPort();
    }
    for (std::size_t i = 0; i < completed.size(); ++i) {
        Pending pending;
        pending.request = std::move(completed[i]);
        pending.request.isSecure = isSecure_;
        pending.request.localPort = localPort_;
        pending.request.peerAddress = peerAddress;
        pending.request.peerPort = peerPort;
        if (!headVerdicts_.empty()) {
            Pending& verdict = headVerdicts_.front();
            pending.refused = verdict.refused;
            pending.refusal = std::move(verdict.refusal);
            headVerdicts_.pop_front();
            continueOwed_ = false;
        }
        if (limits_.maxPipelinedRequests != 0 && pendingRequests_.size() >= limits_.maxPipelinedRequests) {
            for (std::size_t k = i; k < completed.size(); ++k)
                removeFilesOf(k == i ? pending.request : completed[k]);
            headVerdicts_.clear();
            deferError_(400, "Too many pipelined requests");
            return;
        }
        pendingRequests_.push_back(std::move(pending));
    }
}

void RyHttpSession::deferError_(int status, const RyString& text)
{
    readingStopped_ = true;
    if (errorDeferred_)
        return;
    errorDeferred_ = true;
    deferredStatus_ = status;
    deferredText_ = text;
    continueOwed_ = false;
    // Removes the files of a body the error cut short; nothing more is parsed.
    parser_.abort();
}

void RyHttpSession::answerDeferredErrorIfDue_()
{
    if (!errorDeferred_ || responding_ || awaitingHandler_ || !pendingRequests_.empty())
        return;
    errorDeferred_ = false;
    sendError(deferredStatus_, deferredText_);
}

RyHttpHeadDecision RyHttpSession::onHead_(const RyHttpRequest& head, RyHttpBodyFraming framing,
                                          std::uint64_t contentLength)
{
    Pending verdict;
    const bool hasBody = framing == RyHttpBodyFraming::Chunked ||
                         (framing == RyHttpBodyFraming::ContentLength && contentLength > 0);
    std::uint64_t bodyLimit = 0;
    bool admitted = true;
    if (headAdmission_) {
        RyHttpRequest full = headOf(head);
        full.isSecure = isSecure_;
        full.localPort = localPort_;
        if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket_)) {
            full.peerAddress = tcp->peerAddress();
            full.peerPort = tcp->peerPort();
        }
        RyHttpResponse refusal;
        try {
            admitted = headAdmission_(full, framing, contentLength, bodyLimit, refusal);
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] head check exception: " << error.what();
            admitted = false;
            refusal = makeTextResponse(500, "Internal Server Error", kTextContentType);
        } catch (...) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] head check exception: non-standard exception";
            admitted = false;
            refusal = makeTextResponse(500, "Internal Server Error", kTextContentType);
        }
        if (!admitted) {
            verdict.refused = true;
            verdict.refusal = std::move(refusal);
        }
    }
    // Expectations mean something only to HTTP/1.1 requests with a body.
    auto expect = head.headers.find("expect");
    bool wantsContinue = false;
    if (admitted && hasBody && head.version == "HTTP/1.1" && expect != head.headers.end()) {
        if (toLowerCopy(expect->second.trimmed().view()) == "100-continue") {
            wantsContinue = true;
        } else {
            admitted = false;
            verdict.refused = true;
            verdict.refusal = makeTextResponse(417, "Expectation Failed", kTextContentType);
        }
    }
    if (verdict.refused && hasBody) {
        verdict.refusal.closeConnection = true;
        headVerdicts_.push_back(std::move(verdict));
        return RyHttpHeadDecision::hold();
    }
    headVerdicts_.push_back(std::move(verdict));
    if (wantsContinue) {
        if (!responding_ && !awaitingHandler_ && pendingRequests_.empty() && headVerdicts_.size() == 1)
            writeInterimContinue_();
        else
            continueOwed_ = true;
    }
    return RyHttpHeadDecision::goOn(bodyLimit);
}

void RyHttpSession::writeInterimContinue_()
{
    continueOwed_ = false;
    writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
}

// ---- queue and dispatch -----------------------------------------------------

void RyHttpSession::processNextRequest()
{
    if (responding_ || awaitingHandler_ || socket_ == nullptr || closed_)
        return;
    if (pendingRequests_.empty()) {
        answerDeferredErrorIfDue_();
        if (closed_ || responding_)
            return;
        if (continueOwed_ && parser_.requestInProgress())
            writeInterimContinue_();
        return;
    }
    Pending pending = std::move(pendingRequests_.front());
    pendingRequests_.pop_front();
    dispatch_(std::move(pending));
    if (closed_ || socket_ == nullptr)
        return;
    if (wasPaused_ && !readPaused_() && !readingStopped_) {
        wasPaused_ = false;
        const std::int64_t now = ryHttpSteadyNowNs();
        lastReadTime_ = now;
        requestStartTime_ = now;
        readSome_();
        if (!closed_)
            processNextRequest();
    }
}

void RyHttpSession::dispatch_(Pending&& pending)
{
    RyHttpRequest& request = pending.request;
    const std::uint64_t sequence = ++sequence_;
    spooledFiles_.clear();
    currentRequest_ = headOf(request);
    if (pending.refused) {
        removeFilesOf(request);
        sendResponse(currentRequest_, std::move(pending.refusal));
        return;
    }
    RyString multipartError;
    if (!prepareMultipart(request, limits_, multipartError)) {
        removeFilesOf(request);
        sendError(400, multipartError.empty() ? RyString("Invalid multipart/form-data") : multipartError);
        return;
    }
    for (const RyHttpMultipartPart& part : request.multipartParts) {
        if (part.storedOnDisk && !part.tempFilePath.empty())
            spooledFiles_.push_back(part.tempFilePath);
    }
    if (requestHandler_) {
        awaitingHandler_ = true;
        handlerStartTime_ = ryHttpSteadyNowNs();
        RyHttpResponder responder = makeResponder_(sequence);
        std::shared_ptr<RyHttpExchange> exchange;
        try {
            exchange = requestHandler_(std::move(request), std::move(responder));
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] request handler exception: " << error.what();
        } catch (...) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] request handler exception: non-standard exception";
        }
        if (!closed_ && awaitingHandler_ && sequence_ == sequence)
            currentExchange_ = std::move(exchange);
        else if (exchange && closed_)
            exchange->release(0);
        return;
    }
    RyHttpResponse response;
    if (!routeTable_->dispatchSync(request, response)) {
        response = makeTextResponse(404, "Not Found", kTextContentType);
        response.closeConnection = !request.keepAlive;
    }
    sendResponse(currentRequest_, std::move(response));
}

RyHttpResponder RyHttpSession::makeResponder_(std::uint64_t sequence)
{
    RyPointer<RyHttpSession> self(this);
    auto once = std::make_shared<std::atomic<bool>>(false);
    ry::atomic::Thread* owner = thread();
    return [self, sequence, once, owner](const RyHttpResponse& response) {
        if (once->exchange(true))
            return;
        if (owner != nullptr && ry::atomic::Thread::currentThread() != owner) {
            (void)owner->postOnLane(
                [self, sequence, response] {
                    if (RyHttpSession* session = self.data())
                        session->deliver_(sequence, response);
                },
                2);
            return;
        }
        if (RyHttpSession* session = self.data())
            session->deliver_(sequence, response);
    };
}

void RyHttpSession::deliver_(std::uint64_t sequence, const RyHttpResponse& response)
{
    if (closed_ || socket_ == nullptr || !awaitingHandler_ || responding_ || sequence != sequence_)
        return;
    BusyScope busy(this);
    awaitingHandler_ = false;
    currentExchange_.reset();
    sendResponse(currentRequest_, response);
}

// ---- writing ----------------------------------------------------------------

void RyHttpSession::sendResponse(const RyHttpRequest& request, RyHttpResponse response)
{
    if (socket_ == nullptr) {
        close();
        return;
    }
    if (response.reason.empty())
        response.reason = reasonPhrase(response.status);
    responding_ = true;
    awaitingHandler_ = false;
    responseQueued_ = false;
    bodyMode_ = 0;
    chunkIndex_ = 0;
    terminatorSent_ = false;
    chunkQueue_.clear();
    rawChunks_ = false;
    dropFileStream_();
    handOverPending_ = false;
    handOverHandler_ = nullptr;
    continueOwed_ = false;

    closeAfterResponse_ = response.closeConnection || !request.keepAlive;
    if (response.takeOver && response.takeOverHandler) {
        handOverPending_ = true;
        handOverHandler_ = std::move(response.takeOverHandler);
        closeAfterResponse_ = false;
        response.headOnly = true;
        response.fileBody = false;
        response.chunked = false;
        response.chunks.clear();
        response.body = RyByteArray();
        if (response.takeOverImmediately) {
            responseQueued_ = true;
            finishExchange();
            return;
        }
    }
    if (toUpperCopy(request.method.view()) == "HEAD")
        response.headOnly = true;

    if (response.fileBody && !response.headOnly) {
        auto* file = new RyFile(response.filePath, this);
        bool opened = false;
        try {
            opened = file->openBinary(0);
            if (opened)
                file->seek(static_cast<std::int64_t>(response.fileOffset));
        } catch (const std::exception&) {
            opened = false;
        }
        if (!opened) {
            delete file;
            responding_ = false;
            sendError(500, "Unable to open file");
            return;
        }
        fileStream_ = file;
        fileRemaining_ = response.fileLength;
        fileChunkSize_ = fileSliceBytes_(response.fileChunkSize, limits_.maxChunkBytes);
    }
    if (response.chunked && !response.headOnly && request.version == "HTTP/1.0") {
        // HTTP/1.0 cannot read chunked coding: the close ends the body.
        rawChunks_ = true;
        closeAfterResponse_ = true;
    }

    const bool plainBody = !response.headOnly && !response.fileBody && !response.chunked;
    const bool oneWrite = plainBody && response.body.size() <= kOneWriteBodyBytes;
    writeResponseHead(response, oneWrite ? &response.body : nullptr);
    if (closed_ || socket_ == nullptr)
        return;

    if (response.headOnly) {
        responseQueued_ = true;
    } else if (response.fileBody) {
        bodyMode_ = 1;
    } else if (response.chunked) {
        if (response.chunks.empty()) {
            if (!response.body.isEmpty())
                chunkQueue_.push_back(std::move(response.body));
        } else {
            chunkQueue_ = std::move(response.chunks);
        }
        bodyMode_ = 2;
    } else {
        if (!oneWrite)
            writeRaw(RyString(response.body));
        responseQueued_ = true;
    }
    // Output that drained inside the writes was reported as a deferred
    // continuation; output that did not comes with "writeFinished".
}

void RyHttpSession::writeResponseHead(const RyHttpResponse& response, const RyByteArray* inlineBody)
{
    const bool chunkedCoding = response.chunked && !response.headOnly && !rawChunks_;
    const bool framed = !response.chunked || response.headOnly;  // carries a content-length
    std::string head;
    head.reserve(256 + (inlineBody ? inlineBody->size() : 0));
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += response.reason.empty() ? std::string(reasonPhrase(response.status)) : response.reason.toStdString();
    head += "\r\n";
    bool ownConnection = false;
    bool ownLength = false;
    for (const auto& [rawName, value] : response.headers) {
        const std::string name = toLowerCopy(rawName.trimmed().view());
        if (name.empty())
            continue;
        if (!isHttpToken(name) || !cleanResponseValue(value)) {
            RY_LOG_WARNING(kLogCategory) << "[RyHttpSession] invalid response header dropped";
            continue;
        }
        if (name == "transfer-encoding")
            continue;  // written by the writer for a chunked body only
        if (name == "content-length") {
            // A head-only answer may state the length of the body it would
            // carry; otherwise the real length is written below.
            if (!(response.headOnly && framed))
                continue;
            ownLength = true;
        }
        if (name == "connection") {
            if (closeAfterResponse_)
                continue;
            ownConnection = true;
        }
        head += name;
        head += ": ";
        head += value.toStdString();
        head += "\r\n";
    }
    if (framed && !ownLength) {
        const std::uint64_t length = response.fileBody ? response.fileLength : response.body.size();
        head += "content-length: ";
        head += std::to_string(length);
        head += "\r\n";
    }
    if (chunkedCoding)
        head += "transfer-encoding: chunked\r\n";
    if (closeAfterResponse_)
        head += "connection: close\r\n";
    else if (!ownConnection)
        head += "connection: keep-alive\r\n";
    head += "\r\n";
    if (inlineBody != nullptr && !inlineBody->isEmpty())
        head.append(inlineBody->data(), inlineBody->size());
    writeRaw(RyString(std::move(head)));
}

void RyHttpSession::writeRaw(const RyString& text)
{
    if (socket_ == nullptr || text.empty())
        return;
    inSocketWrite_ = true;
    const bool written = socket_->write(text);
    inSocketWrite_ = false;
    lastWriteTime_ = ryHttpSteadyNowNs();
    if (closed_ || socket_ == nullptr)
        return;
    if (!written) {
        // Not connected any more: nothing will report progress.
        close();
        return;
    }
    if (writeFinishedPending_) {
        writeFinishedPending_ = false;
        scheduleContinuation_();
    }
}

void RyHttpSession::scheduleContinuation_()
{
    if (continuationScheduled_)
        return;
    continuationScheduled_ = true;
    RyPointer<RyHttpSession> self(this);
    auto run = [self] {
        RyHttpSession* session = self.data();
        if (session == nullptr)
            return;
        session->continuationScheduled_ = false;
        if (session->socket_ != nullptr && !session->closed_)
            session->onBytesWritten();
    };
    RyCoreApplication* application = RyCoreApplication::instance();
    // A refused post would leave continuationScheduled_ set and the response
    // stalled for good: the loop keeps this one (one per session) while its
    // pool is full.
    if (application == nullptr || !application->postDeliveryOnLane(run, 2, true))
        RyTimer::singleShot(0, std::move(run));
}

void RyHttpSession::writeChunk(const RyByteArray& piece)
{
    if (piece.isEmpty())
        return;
    if (rawChunks_) {
        writeRaw(RyString(piece));
        return;
    }
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(piece.size()));
    std::string text(size, static_cast<std::size_t>(n));
    text.append(piece.data(), piece.size());
    text += "\r\n";
    writeRaw(RyString(std::move(text)));
}

void RyHttpSession::onBytesWritten()
{
    if (socket_ == nullptr || closed_)
        return;
    if (inSocketWrite_) {
        writeFinishedPending_ = true;
        return;
    }
    BusyScope busy(this);
    lastWriteTime_ = ryHttpSteadyNowNs();
    if (bodyMode_ == 1) {
        sendNextFileSlice();
        return;
    }
    if (bodyMode_ == 2) {
        while (chunkIndex_ < chunkQueue_.size() && chunkQueue_[chunkIndex_].isEmpty())
            ++chunkIndex_;
        if (chunkIndex_ < chunkQueue_.size()) {
            writeChunk(chunkQueue_[chunkIndex_++]);
            return;
        }
        if (!terminatorSent_ && !rawChunks_) {
            terminatorSent_ = true;
            writeRaw("0\r\n\r\n");
            return;
        }
        bodyMode_ = 0;
        responseQueued_ = true;
    }
    if (bodyMode_ == 0 && responding_ && responseQueued_ && !hasOutputLeft(socket_))
        finishExchange();
}

std::uint64_t RyHttpSession::fileSliceBytes_(std::uint64_t requested, std::uint64_t maxChunkBytes)
{
    std::uint64_t slice = requested;
    if (slice == 0)
        slice = maxChunkBytes != 0 ? maxChunkBytes : 65536;
    slice = std::max<std::uint64_t>(slice, 4096);
    return std::min<std::uint64_t>(slice, maxChunkBytes != 0 ? maxChunkBytes : kDefaultMaxFileSlice);
}

void RyHttpSession::sendNextFileSlice()
{
    if (fileStream_ == nullptr) {
        close();
        return;
    }
    if (fileRemaining_ > 0) {
        const std::uint64_t want = std::min({fileRemaining_, fileChunkSize_, kFilePieceBytes});
        RyString slice;
        try {
            slice = fileStream_->read(static_cast<std::int64_t>(want));
        } catch (const std::exception&) {
            slice = RyString();
        }
        if (slice.empty()) {
            // Head and part of the body are out: only a cut connection tells.
            close();
            return;
        }
        fileRemaining_ -= std::min<std::uint64_t>(fileRemaining_, slice.size());
        writeRaw(slice);
        return;
    }
    dropFileStream_();
    bodyMode_ = 0;
    responseQueued_ = true;
    if (responding_ && !hasOutputLeft(socket_))
        finishExchange();
}

void RyHttpSession::finishExchange()
{
    if (!responding_)
        return;
    responding_ = false;
    dropFileStream_();
    removeSpooledFiles_();
    bodyMode_ = 0;
    chunkQueue_.clear();
    chunkIndex_ = 0;
    terminatorSent_ = false;
    responseQueued_ = false;
    awaitingHandler_ = false;
    rawChunks_ = false;
    exchangeEndTime_ = ryHttpSteadyNowNs();
    if (handOverPending_) {
        handOver_();
        return;
    }
    if (closeAfterResponse_) {
        closeImpl_(false, true);
        return;
    }
    processNextRequest();
}

void RyHttpSession::handOver_()
{
    RyAbstractSocket* socket = socket_;
    socket_ = nullptr;
    RyObject::disconnect(socket, this);
    socket->setParent(nullptr);
    // A taken-over stream that stops being read must not grow without end.
    setHighWaterMark(socket, kTakeOverHighWaterBytes);
    std::function<void(RyAbstractSocket*)> handler = std::move(handOverHandler_);
    handOverHandler_ = nullptr;
    handOverPending_ = false;
    if (handler) {
        try {
            handler(socket);
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] take-over handler exception: " << error.what();
        } catch (...) {
            RY_LOG_ERROR(kLogCategory) << "[RyHttpSession] take-over handler exception: non-standard exception";
        }
    } else {
        socket->close();
        socket->deleteLater();
    }
    closeImpl_(true, false);
}

void RyHttpSession::sendError(int status, const RyString& text)
{
    if (socket_ == nullptr || closed_) {
        close();
        return;
    }
    readingStopped_ = true;
    awaitingHandler_ = false;
    handOverPending_ = false;
    handOverHandler_ = nullptr;
    if (responding_) {
        close();
        return;
    }
    RyHttpRequest request;
    request.method = "GET";
    request.keepAlive = false;
    RyHttpResponse response =
        makeTextResponse(status < 1 ? 400 : status, text.empty() ? RyString("Bad Request") : text, kTextContentType);
    response.closeConnection = true;
    sendResponse(request, std::move(response));
}

// ---- time-outs --------------------------------------------------------------

void RyHttpSession::useExternalWatch()
{
    if (watchTimer_ == nullptr)
        return;
    watchTimer_->stop();
    delete watchTimer_;
    watchTimer_ = nullptr;
}

void RyHttpSession::onTimeoutWatch_()
{
    if (socket_ == nullptr || closed_)
        return;
    BusyScope busy(this);
    const std::int64_t now = ryHttpSteadyNowNs();
    if (responding_) {
        if (timeouts_.writeTimeoutMs > 0 && elapsedMs(now, lastWriteTime_) > timeouts_.writeTimeoutMs) {
            RY_LOG_WARNING(kLogCategory) << "[RyHttpSession] write timeout, closing";
            close();
        }
        return;
    }
    if (awaitingHandler_) {
        if (timeouts_.bodyTimeoutMs > 0 && elapsedMs(now, handlerStartTime_) > timeouts_.bodyTimeoutMs) {
            std::shared_ptr<RyHttpExchange> exchange = std::move(currentExchange_);
            currentExchange_.reset();
            sendError(504, "Route async timeout");
            if (exchange)
                exchange->release(504);
        }
        return;
    }
    if (readingStopped_)
        return;
    const bool paused = wasPaused_;
    const bool inProgress = parser_.requestInProgress();
    const RyHttpRequestParser::State state = parser_.state();
    if (inProgress && (state == RyHttpRequestParser::State::RequestLine ||
                       state == RyHttpRequestParser::State::Headers)) {
        if (!paused && timeouts_.headerTimeoutMs > 0 &&
            elapsedMs(now, requestStartTime_) > timeouts_.headerTimeoutMs)
            sendError(408, "Request Timeout");
        return;
    }
    if (inProgress) {
        if (!paused && timeouts_.bodyTimeoutMs > 0 && elapsedMs(now, lastReadTime_) > timeouts_.bodyTimeoutMs)
            sendError(408, "Request Timeout");
        return;
    }
    if (pendingRequests_.empty() && timeouts_.keepAliveTimeoutMs > 0 &&
        elapsedMs(now, std::max(lastReadTime_, exchangeEndTime_)) > timeouts_.keepAliveTimeoutMs)
        close();
}

// ---- close ------------------------------------------------------------------

void RyHttpSession::close()
{
    closeImpl_(false, false);
}

void RyHttpSession::dropFileStream_()
{
    if (fileStream_ != nullptr) {
        RyFile* file = fileStream_;
        fileStream_ = nullptr;
        file->close();
        delete file;
    }
    fileRemaining_ = 0;
}

void RyHttpSession::removeSpooledFiles_()
{
    for (const RyString& path : spooledFiles_)
        (void)ry::plat::removeFile(path.view());
    spooledFiles_.clear();
}

void RyHttpSession::closeSocket_(bool linger)
{
    RyAbstractSocket* socket = socket_;
    socket_ = nullptr;
    // Only the session's own connections: a pointer guard or another
    // listener on the socket keeps working.
    RyObject::disconnect(socket, this);
    socket->setParent(nullptr);
    if (busyDepth_ > 0) {
        // A frame of the socket may be on the stack (a handler waiting in a
        // nested loop): close now, free it once the outermost entry returns.
        if (!linger)
            socket->close();
        socketToDelete_ = socket;
        deferredSocketDelete_ = linger;
        return;
    }
    if (linger) {
        closeAfterAnswer(socket, kLingerMs, kLingerDiscardBytes);
    } else {
        socket->close();
        socket->deleteLater();
    }
}

void RyHttpSession::closeImpl_(bool handOver, bool linger)
{
    if (closed_)
        return;
    closed_ = true;
    dropFileStream_();
    removeSpooledFiles_();
    for (const Pending& pending : pendingRequests_)
        removeFilesOf(pending.request);
    pendingRequests_.clear();
    headVerdicts_.clear();
    parser_.abort();
    awaitingHandler_ = false;
    if (currentExchange_) {
        std::shared_ptr<RyHttpExchange> exchange = std::move(currentExchange_);
        currentExchange_.reset();
        exchange->release(0);
    }
    if (!handOver) {
        handOverPending_ = false;
        handOverHandler_ = nullptr;
    }
    if (watchTimer_ != nullptr)
        watchTimer_->stop();
    if (socket_ != nullptr && !handOver)
        closeSocket_(linger);
    ClosedHandler handler = std::move(closedHandler_);
    closedHandler_ = nullptr;
    if (busyDepth_ > 0) {
        deferredClosedHandler_ = true;
        closedHandlerToRun_ = std::move(handler);
        return;
    }
    if (handler)
        handler(this);
    else
        deleteLater();
}
