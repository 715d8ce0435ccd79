/*
 * Runs one HTTP connection from its first byte to its close or take-over. Bytes read from the
 * socket go through the parser into a queue, and requests leave that queue one at a time, so
 * pipelined requests are answered in the order they came. A request is answered by an asynchronous
 * handler through a responder, or else by the route table, and the writer's completion then starts
 * the next request, closes, or hands the socket to a new owner. Verdicts reached when a head
 * arrives travel with the request, and a parse error waits until the requests ahead of it are
 * answered. Since callbacks can close the session while its own methods are still on the stack,
 * entry points count themselves as busy, and the freeing of the socket and the closed handler wait
 * for the outermost one to return.
 */
#include "core/io/http/RyHttpSession.h"

#include "core/io/RyAbstractSocket.h"
#include "core/io/RySslSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpText.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/PathSafety.h"
#include "core/base/AtomicThread.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyStringFunctions.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

namespace {

const char* const kHttpSessionCategory = "ry.core.io.ryhttpsession";
const char* const kSessionTextType = "text/plain; charset=utf-8";

std::int64_t elapsedMs(std::int64_t now, std::int64_t since)
{
    // Nanoseconds in, whole milliseconds out, rounded down: a gap of 1,999,999 ns gives 1. A start
    // time later than now gives 0 rather than a negative age.
    const std::int64_t d = now - since;
    return d > 0 ? d / 1000000 : 0;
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

// Only parts stored on disk own a file. A removal that fails is ignored, because there is nobody
// left to report it to.
void removeFilesOf(const RyHttpRequest& request)
{
    for (const RyHttpMultipartPart& part : request.multipartParts) {
        if (part.storedOnDisk && !part.tempFilePath.empty())
            (void)ry::plat::removeFile(part.tempFilePath.view());
    }
}

// Copies everything but the body and the multipart parts, so it stays cheap for large uploads.
// dispatch_ needs such a copy because the request itself is moved into the handler, while
// sendResponse still has to know its method, version and keep-alive flag afterwards.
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

// Counts nested entries into the session. While the count is above zero, closeSocket_ and
// closeImpl_ only note what has to be freed or called, and the destructor of the outermost scope
// carries it out. After that destructor the session may be gone, so a scope must be the last thing
// its method depends on.
struct RyHttpSession::BusyScope {
    explicit BusyScope(RyHttpSession* session) : session(session) { ++session->busyDepth_; }
    ~BusyScope() { session->leaveBusy_(); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;
    RyHttpSession* session;
};

RyHttpSession::RyHttpSession(RyAbstractSocket* socket, RyHttpRouteTable* routeTable, const RyHttpServerLimits& limits,
                             const RyHttpServerTimeouts& timeouts, bool isSecure, std::uint16_t localPort,
                             RyObject* parent, Watch watch)
    : RyObject(parent),
      socket_(socket),
      routeTable_(routeTable),
      parser_(limits),
      writer_(this, [this] { close(); },
              [this] {
                  // The writer can call this after the session has lost its socket, hence the
                  // check before taking the same path as the socket's writeFinished signal.
                  if (socket_ != nullptr && !closed_)
                      onBytesWritten();
              }),
      limits_(limits),
      timeouts_(timeouts),
      isSecure_(isSecure),
      localPort_(localPort)
{
    // Without a socket or a route table nothing gets connected: the session only schedules its own
    // deletion, and the null socket_ makes the other methods return early or close.
    if (socket == nullptr || routeTable == nullptr) {
        socket_ = nullptr;
        deleteLater();
        return;
    }
    // The hook runs while feed() is parsing, as soon as a head is complete and before its body is
    // taken. Its verdict is therefore queued before the request itself appears in the completed
    // list.
    parser_.setHeadHook([this](const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t contentLength) {
        return onHead_(head, framing, contentLength);
    });
    socket_->setParent(this);
    writer_.setSocket(socket_);
    setUnsentLowWater(socket_, kUnsentLowWaterBytes);
    RyObject::connectReceiver(socket_, &RyAbstractSocket::readyRead, this, &RyHttpSession::onReadyRead);
    RyObject::connectReceiver(socket_, &RyAbstractSocket::writeFinished, this, &RyHttpSession::onBytesWritten);
    // This signal comes from inside the socket, so the busy scope keeps close() from releasing the
    // socket and running the closed handler until close() has finished its own work.
    RyObject::connectWithContext(socket_, &RyAbstractSocket::disconnected, this, [this] {
        BusyScope busy(this);
        close();
    });
    RyObject::connectWithContext(socket_, &RyAbstractSocket::errorOccurred, this, [this](int) {
        BusyScope busy(this);
        close();
    });
    // With any other value no timer is made here. The timer ticks every 200 ms, so an expired
    // limit is noticed up to about that much late.
    if (watch == Watch::Own) {
        watchTimer_ = new RyTimer(this);
        watchTimer_->setInterval(200);
        RyObject::connectReceiver(watchTimer_, &RyTimer::timeout, this, &RyHttpSession::onTimeoutWatch_);
        watchTimer_->start();
    }
    const std::int64_t now = ryHttpSteadyNowNs();
    // All clocks start at creation, so the keep-alive limit also covers a client that connects and
    // never sends a byte.
    lastReadTime_ = requestStartTime_ = handlerStartTime_ = exchangeEndTime_ = now;
}

// Destruction does not pass through closeImpl_, so no closed handler runs here. Files of the
// current and the queued requests are removed and an unanswered exchange is released with 0.
RyHttpSession::~RyHttpSession()
{
    writer_.reset();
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
    // The members are copied to locals and cleared before anything is called, so a nested call
    // finds no work left to repeat.
    if (socketToDelete_ != nullptr) {
        RyAbstractSocket* socket = socketToDelete_;
        socketToDelete_ = nullptr;
        if (deferredSocketDelete_) {
            closeAfterAnswer(socket, kLingerMs, kLingerDiscardBytes);
        } else {
            // closeSocket_ has already closed this socket, so only the deletion is still due.
            socket->deleteLater();
        }
        deferredSocketDelete_ = false;
    }
    if (deferredClosedHandler_) {
        deferredClosedHandler_ = false;
        // The handler may delete the session, so it is moved to a local first and no member is
        // touched after the call.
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

// Counts what the waiting requests hold, in memory and on disk: a body of 1,000 bytes plus a
// stored part of 5,000 gives 6,000. Parts kept in memory add 0. The request being handled has
// already left the queue and is not counted.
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

// Backpressure: reading stops once the queued bodies reach the size allowed for one body, and
// processNextRequest resumes it when the queue has shrunk. A limit of 0 means reading is never
// paused.
bool RyHttpSession::readPaused_() const
{
    return limits_.maxBodyBytes != 0 && queuedBodyBytes_() >= limits_.maxBodyBytes;
}

// Reads and parses until the socket has nothing more, the queue holds too much, the budget of this
// pass is used up, or reading is stopped for good. It only fills the queue; the caller follows it
// with processNextRequest.
void RyHttpSession::readSome_()
{
    std::uint64_t taken = 0;
    while (socket_ != nullptr && !closed_ && !readingStopped_) {
        if (readPaused_()) {
            wasPaused_ = true;
            return;
        }
        // The budget is checked before a read, so a pass can exceed it by the size of its last
        // read. It keeps one busy connection from holding up the others on the thread.
        if (taken >= kReadBudgetBytes)
            return;
        RyString bytes = readBulkFrom(socket_, kReadBytes);
        // The read itself can report a disconnect or an error, whose handlers close the session,
        // so the state is checked again before the bytes are used.
        if (closed_ || socket_ == nullptr)
            return;
        if (bytes.empty())
            return;
        taken += bytes.size();
        const std::int64_t now = ryHttpSteadyNowNs();
        lastReadTime_ = now;
        const bool wasInProgress = parser_.requestInProgress();
        // The thread's one list of completed requests lends its storage to
        // every read (a read inside this one finds it lent and makes its own).
        thread_local std::vector<RyHttpRequest> spareCompleted;
        std::vector<RyHttpRequest> completed;
        completed.swap(spareCompleted);
        // Runs on every way out of this loop pass, including the returns. It destroys the leftover
        // requests but keeps the larger of the two storages for the next read.
        struct GiveBack {
            std::vector<RyHttpRequest>& list;
            ~GiveBack()
            {
                list.clear();
                if (spareCompleted.capacity() < list.capacity())
                    spareCompleted.swap(list);
            }
        } giveBack{completed};
        const RyHttpRequestParser::FeedResult result = parser_.feed(bytes.data(), bytes.size(), completed);
        // The header clock restarts only when a request began in these bytes: either none was open
        // before, or one was completed and another followed it. A read that brings the end of one
        // request and the start of the next counts as a new start, while more bytes of the same
        // request do not.
        if (parser_.requestInProgress() && (!wasInProgress || !completed.empty()))
            requestStartTime_ = now;
        if (result == RyHttpRequestParser::FeedResult::Failed) {
            // Requests completed before the failing bytes are answered first,
            // however the bytes were split into reads.
            queueCompleted_(completed);
            // queueCompleted_ has taken the verdicts of the finished requests, so what is left
            // belongs to the one that failed and must not be matched with anything later.
            headVerdicts_.clear();
            deferError_(parser_.errorStatus() < 1 ? 400 : parser_.errorStatus(), parser_.errorText());
            return;
        }
        queueCompleted_(completed);
        // The parser is held when onHead_ refuses a request that has a body. The bytes after that
        // head are not read as a next request, so reading ends here for good.
        if (parser_.isHeld())
            readingStopped_ = true;
        // Saves the receive that would only answer "nothing more".
        if (bytes.size() < static_cast<std::size_t>(kReadBytes) && shortReadDrains(socket_))
            return;
    }
}

// Pairs each completed request with the oldest verdict. This relies on onHead_ adding exactly one
// verdict per head, in the order the heads arrive.
void RyHttpSession::queueCompleted_(std::vector<RyHttpRequest>& completed)
{
    RyString peerAddress;
    std::uint16_t peerPort = 0;
    if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket_)) {
        peerAddress = tcp->peerAddress();
        peerPort = tcp->peerPort();
    }
    for (std::size_t i = 0; i < completed.size(); ++i) {
        const bool hasVerdict = !headVerdicts_.empty();
        if (hasVerdict)
            continueOwed_ = false;
        // With a limit of 8 and 7 requests waiting, a read that completes three more queues the
        // first and drops the other two. The stored files of the dropped ones are removed here,
        // since no later step will see them. The queued ones are still answered before the 400.
        if (limits_.maxPipelinedRequests != 0 && pendingRequests_.size() >= limits_.maxPipelinedRequests) {
            for (std::size_t k = i; k < completed.size(); ++k)
                removeFilesOf(completed[k]);
            headVerdicts_.clear();
            deferError_(400, "Too many pipelined requests");
            return;
        }
        // The head's verdict entry (its request still empty) becomes the
        // queued request: the list node moves, nothing is made or copied.
        if (hasVerdict)
            pendingRequests_.splice(pendingRequests_.end(), headVerdicts_, headVerdicts_.begin());
        else
            pendingRequests_.emplace_back();
        Pending& pending = pendingRequests_.back();
        pending.request = std::move(completed[i]);
        pending.request.isSecure = isSecure_;
        pending.request.localPort = localPort_;
        pending.request.peerAddress = peerAddress;
        pending.request.peerPort = peerPort;
    }
}

// Stops reading at once but leaves the error unsent, because requests received before it still
// have to be answered first.
void RyHttpSession::deferError_(int status, const RyString& text)
{
    readingStopped_ = true;
    // The first error wins. When a read both overruns the pipeline limit and fails to parse, the
    // client gets the pipeline error.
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
    // The error is due only when no response is being written, no handler is pending and the queue
    // is empty. Sent earlier, it would be taken for the answer to an older request.
    if (!errorDeferred_ || responding_ || awaitingHandler_ || !pendingRequests_.empty())
        return;
    errorDeferred_ = false;
    sendError(deferredStatus_, deferredText_);
}

// Decides about a request before its body is read. A verdict is stored for admitted requests too,
// because queueCompleted_ later fills that same entry with the request. The full admission check
// takes precedence, and the plain body limit is asked only when there is no such check.
RyHttpHeadDecision RyHttpSession::onHead_(const RyHttpRequest& head, RyHttpBodyFraming framing,
                                          std::uint64_t contentLength)
{
    Pending verdict;
    const bool hasBody = framing == RyHttpBodyFraming::Chunked ||
                         (framing == RyHttpBodyFraming::ContentLength && contentLength > 0);
    std::uint64_t bodyLimit = 0;
    bool admitted = true;
    if (headAdmission_) {
        // The check gets a copy completed with the connection's details, which are otherwise
        // filled in only when the request is queued.
        RyHttpRequest full = headOf(head);
        full.isSecure = isSecure_;
        full.localPort = localPort_;
        if (auto* tcp = dynamic_cast<RyTcpSocket*>(socket_)) {
            full.peerAddress = tcp->peerAddress();
            full.peerPort = tcp->peerPort();
        }
        RyHttpResponse refusal;
        try {
            // An exception must not travel up through the parser that called the hook, so it
            // becomes a 500 refusal for this request.
            admitted = headAdmission_(full, framing, contentLength, bodyLimit, refusal);
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] head check exception: " << error.what();
            admitted = false;
            refusal = makeTextResponse(500, "Internal Server Error", kSessionTextType);
        } catch (...) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] head check exception: non-standard exception";
            admitted = false;
            refusal = makeTextResponse(500, "Internal Server Error", kSessionTextType);
        }
        if (!admitted) {
            verdict.refused = true;
            verdict.refusal = std::move(refusal);
        }
    } else if (headBodyLimit_) {
        // No copy of the head: the limit needs only its method and target.
        try {
            bodyLimit = headBodyLimit_(head);
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] head check exception: " << error.what();
            admitted = false;
        } catch (...) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] head check exception: non-standard exception";
            admitted = false;
        }
        if (!admitted) {
            verdict.refused = true;
            verdict.refusal = makeTextResponse(500, "Internal Server Error", kSessionTextType);
        }
    }
    // Expectations mean something only to HTTP/1.1 requests with a body.
    auto expect = head.headers.find("expect");
    bool wantsContinue = false;
    if (admitted && hasBody && head.version == "HTTP/1.1" && expect != head.headers.end()) {
        // The value is compared without surrounding spaces and in lower case, so "100-Continue "
        // counts. Another value is refused with 417, while an HTTP/1.0 request or one without a
        // body skips this test altogether.
        if (toLowerCopy(expect->second.trimmed().view()) == "100-continue") {
            wantsContinue = true;
        } else {
            admitted = false;
            verdict.refused = true;
            verdict.refusal = makeTextResponse(417, "Expectation Failed", kSessionTextType);
        }
    }
    if (verdict.refused && hasBody) {
        // The refused body stays unread, so what follows on the connection is no longer the start
        // of a request. That is why the refusal has to close the connection and the parser is
        // held.
        verdict.refusal.closeConnection = true;
        headVerdicts_.push_back(std::move(verdict));
        return RyHttpHeadDecision::hold();
    }
    // A refusal without a body also ends up here: there is nothing to skip, so parsing goes on and
    // dispatch_ sends the refusal when its turn comes.
    headVerdicts_.push_back(std::move(verdict));
    if (wantsContinue) {
        // The interim line may go out at once only if no earlier request still awaits its answer;
        // otherwise it would land in front of or inside another response.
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
    // This is not the answer to the request: responding_ stays false, and the final response still
    // goes through sendResponse.
    writer_.writeRaw("HTTP/1.1 100 Continue\r\n\r\n");
}

// ---- queue and dispatch -----------------------------------------------------

void RyHttpSession::processNextRequest()
{
    // Keeps the session to one exchange at a time. Calls made during an exchange do nothing, and
    // finishExchange calls again when the response is out.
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
    // The entry leaves the queue before it is dispatched, because dispatch_ can finish the
    // exchange at once and come back here for the next request, or close the session and clear the
    // queue.
    Pending pending = std::move(pendingRequests_.front());
    pendingRequests_.pop_front();
    dispatch_(std::move(pending));
    if (closed_ || socket_ == nullptr)
        return;
    if (wasPaused_ && !readPaused_() && !readingStopped_) {
        wasPaused_ = false;
        // The time spent paused was the server's doing, so both client clocks restart before
        // reading resumes. Otherwise a half-received request could be timed out for a delay it did
        // not cause.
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
    // Numbers the exchange so that a responder kept from an earlier request cannot answer a later
    // one.
    const std::uint64_t sequence = ++sequence_;
    spooledFiles_.clear();
    currentRequest_ = headOf(request);
    // A request refused at its head never reaches a handler; the stored refusal is its answer.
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
    // The paths are noted here because the request, with its parts, is about to be moved into the
    // handler, and the session must still be able to remove the files.
    for (const RyHttpMultipartPart& part : request.multipartParts) {
        if (part.storedOnDisk && !part.tempFilePath.empty())
            spooledFiles_.push_back(part.tempFilePath);
    }
    if (requestHandler_) {
        // Set before the call because the handler may use the responder before it returns, and
        // deliver_ drops an answer nobody is waiting for.
        awaitingHandler_ = true;
        handlerStartTime_ = ryHttpSteadyNowNs();
        RyHttpResponder responder = makeResponder_(sequence);
        std::shared_ptr<RyHttpExchange> exchange;
        try {
            exchange = requestHandler_(std::move(request), std::move(responder));
        } catch (const std::exception& error) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] request handler exception: " << error.what();
        } catch (...) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] request handler exception: non-standard exception";
        }
        // The handler may have answered already, and that may have started the next request. If
        // request 5 answers at once and 6 is dispatched, awaitingHandler_ is true again but
        // sequence_ is 6, so the exchange of 5 must not be stored as the current one.
        if (!closed_ && awaitingHandler_ && sequence_ == sequence)
            currentExchange_ = std::move(exchange);
        else if (exchange && closed_)
            exchange->release(0);
        return;
    }
    RyHttpResponse response;
    if (!routeTable_->dispatchSync(request, response)) {
        response = makeTextResponse(404, "Not Found", kSessionTextType);
        response.closeConnection = !request.keepAlive;
    }
    sendResponse(currentRequest_, std::move(response));
}

// Builds a callback that may outlive the session and be called from another thread. It holds a
// guarded pointer, not ownership, so a late answer to a deleted session is dropped.
RyHttpResponder RyHttpSession::makeResponder_(std::uint64_t sequence)
{
    RyPointer<RyHttpSession> self(this);
    // The flag is shared by all copies of the responder, so only the first call through any of
    // them counts.
    auto once = std::make_shared<std::atomic<bool>>(false);
    ry::atomic::Thread* owner = thread();
    // The response is taken by value and moved on, so a body travels from
    // the handler to the socket without a copy.
    return [self, sequence, once, owner](RyHttpResponse response) {
        if (once->exchange(true))
            return;
        // Session state is touched only on the session's own thread. A call from elsewhere is
        // posted there, and the guarded pointer is looked up only when the posted call runs.
        if (owner != nullptr && ry::atomic::Thread::currentThread() != owner) {
            (void)owner->postDeliveryOnLane(
                [self, sequence, response = std::move(response)]() mutable {
                    if (RyHttpSession* session = self.data())
                        session->deliver_(sequence, std::move(response));
                },
                2);
            return;
        }
        if (RyHttpSession* session = self.data())
            session->deliver_(sequence, std::move(response));
    };
}

void RyHttpSession::deliver_(std::uint64_t sequence, RyHttpResponse&& response)
{
    // Drops answers that come too late, for example after the 504 of a handler time-out has
    // cleared awaitingHandler_ or after the session has moved on to another request.
    if (closed_ || socket_ == nullptr || !awaitingHandler_ || responding_ || sequence != sequence_)
        return;
    BusyScope busy(this);
    awaitingHandler_ = false;
    // The exchange ended with its answer, so it is let go without release().
    currentExchange_.reset();
    sendResponse(currentRequest_, std::move(response));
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
    writer_.reset();
    handOverPending_ = false;
    handOverHandler_ = nullptr;
    continueOwed_ = false;

    closeAfterResponse_ = response.closeConnection || !request.keepAlive;
    // A close the server decided on (an error, a refusal) may meet a
    // client still sending: only a client's own close may skip lingering.
    clientEndsConnection_ = !request.keepAlive && !response.closeConnection;
    // For a take-over only the head is written, and finishExchange then passes the socket on. All
    // body sources are cleared so that no HTTP bytes follow the head, and the connection must not
    // be closed even if the request asked for it. With takeOverImmediately not even the head is
    // sent.
    if (response.takeOver && response.takeOverHandler) {
        handOverPending_ = true;
        handOverHandler_ = std::move(response.takeOverHandler);
        closeAfterResponse_ = false;
        response.headOnly = true;
        response.fileBody = false;
        response.chunked = false;
        response.chunks.clear();
        response.body = RyByteArray();
        response.sharedBody.reset();
        if (response.takeOverImmediately) {
            finishExchange();
            return;
        }
    }
    if (toUpperCopy(request.method.view()) == "HEAD")
        response.headOnly = true;

    if (response.fileBody && !response.headOnly && !writer_.openFileBody(response, limits_.maxChunkBytes)) {
        // sendError closes the connection without a word when a response is already under way. No
        // byte has been sent yet, so the flag is taken back and the client gets the 500.
        responding_ = false;
        sendError(500, "Unable to open file");
        return;
    }
    // The handler is done with the request once its answer is here: its
    // spool files go before the first response byte, so a client that has
    // read the answer never finds them. A file body naming one of them is
    // already open above and keeps its bytes.
    removeSpooledFiles_();
    writer_.start(std::move(response), request.version == "HTTP/1.0", closeAfterResponse_);
}

void RyHttpSession::onBytesWritten()
{
    if (socket_ == nullptr || closed_)
        return;
    // A report that arrives in the middle of the writer's own write is left to the writer, which
    // was given a callback in the constructor that leads back here.
    if (writer_.deferIfInsideWrite())
        return;
    BusyScope busy(this);
    if (writer_.onWritten() && responding_ && !closed_)
        finishExchange();
}

std::uint64_t RyHttpSession::fileSliceBytes_(std::uint64_t requested, std::uint64_t maxChunkBytes)
{
    return RyHttpResponseWriter::fileSliceBytes(requested, maxChunkBytes);
}

void RyHttpSession::finishExchange()
{
    // Completion can be reported more than once; only the first report of an exchange has an
    // effect.
    if (!responding_)
        return;
    responding_ = false;
    writer_.reset();
    removeSpooledFiles_();
    awaitingHandler_ = false;
    exchangeEndTime_ = ryHttpSteadyNowNs();
    // Checked before the close, since a taken-over socket must survive the end of the exchange.
    if (handOverPending_) {
        handOver_();
        return;
    }
    if (closeAfterResponse_) {
        // The lingering close (shut down, then read until the peer's end)
        // keeps a reset from destroying the response when the client may
        // still be sending. A client that asked for the close itself sends
        // nothing after its request: with none of its input left unread,
        // a plain close answers it (two system calls less per connection).
        // Output still queued in the socket goes the lingering way too: that
        // close sends it before it shuts down, a plain one would drop it.
        const bool inputLeft = !pendingRequests_.empty() || errorDeferred_ || parser_.requestInProgress() ||
                               parser_.bufferedBytes() > 0;
        const bool outputLeft = socket_ != nullptr && socket_->hasPendingWrite();
        closeImpl_(false, !clientEndsConnection_ || inputLeft || outputLeft);
        return;
    }
    processNextRequest();
}

void RyHttpSession::handOver_()
{
    // Whatever the client sent past the taken-over request was read for
    // HTTP and cannot be given back to the new owner; a client of such a
    // protocol (a WebSocket one waits for its 101) sends nothing there, so
    // the connection is closed rather than handed over with a hole in it.
    if (!pendingRequests_.empty() || errorDeferred_ || parser_.requestInProgress() || parser_.bufferedBytes() > 0) {
        RY_LOG_WARNING(kHttpSessionCategory) << "[RyHttpSession] data after a taken-over request, closing";
        handOverHandler_ = nullptr;
        handOverPending_ = false;
        closeImpl_(false, false);
        return;
    }
    RyAbstractSocket* socket = socket_;
    // From here the socket has no link to the session: no pointer, no signals, no parent. The
    // handler becomes responsible for it, and neither closing nor deleting the session can touch
    // it any more.
    socket_ = nullptr;
    writer_.setSocket(nullptr);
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
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] take-over handler exception: " << error.what();
        } catch (...) {
            RY_LOG_ERROR(kHttpSessionCategory) << "[RyHttpSession] take-over handler exception: non-standard exception";
        }
    } else {
        socket->close();
        socket->deleteLater();
    }
    // The session itself ends here as on any close, with its closed handler run, but the socket is
    // left alone.
    closeImpl_(true, false);
}

// Answers with a plain text error and ends the connection; reading stops for good. A status below
// 1 becomes 400 and an empty text becomes "Bad Request".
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
    // Part of another response may already be with the client, and a second status line would be
    // read as its content. Closing is the only clear signal left.
    if (responding_) {
        close();
        return;
    }
    // The error may belong to bytes that never became a request, so a minimal one is made up here
    // to give sendResponse its method and keep-alive flag.
    RyHttpRequest request;
    request.method = "GET";
    request.keepAlive = false;
    RyHttpResponse response =
        makeTextResponse(status < 1 ? 400 : status, text.empty() ? RyString("Bad Request") : text, kSessionTextType);
    response.closeConnection = true;
    sendResponse(request, std::move(response));
}

// ---- time-outs --------------------------------------------------------------

void RyHttpSession::onTimeoutWatch_()
{
    if (socket_ == nullptr || closed_)
        return;
    BusyScope busy(this);
    const std::int64_t now = ryHttpSteadyNowNs();
    if (responding_) {
        if (timeouts_.writeTimeoutMs > 0 && elapsedMs(now, writer_.lastWriteTime()) > timeouts_.writeTimeoutMs) {
            RY_LOG_WARNING(kHttpSessionCategory) << "[RyHttpSession] write timeout, closing";
            close();
        }
        return;
    }
    if (awaitingHandler_) {
        // A negative handler limit borrows the body limit: -1 with a body limit of 30000 gives 30
        // seconds. A limit of 0 is kept as it is and means the handler may take as long as it
        // likes.
        const std::int32_t handlerLimitMs =
            timeouts_.handlerTimeoutMs < 0 ? timeouts_.bodyTimeoutMs : timeouts_.handlerTimeoutMs;
        if (handlerLimitMs > 0 && elapsedMs(now, handlerStartTime_) > handlerLimitMs) {
            // Taken out before sendError, which can close the session. closeImpl_ would otherwise
            // find the exchange and release it with 0 instead of 504.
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
    // The head is timed from its start, so a client cannot stretch the limit by sending a byte now
    // and then. The body is timed from the last read, so a slow but steady upload may go on.
    // Neither limit runs while the session itself has paused reading.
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
    // Idle time counts from the later of the last read and the end of the last exchange. With a
    // limit of 15 s, a request read at 0 s and answered at 20 s keeps the connection until 35 s.
    if (pendingRequests_.empty() && timeouts_.keepAliveTimeoutMs > 0 &&
        elapsedMs(now, std::max(lastReadTime_, exchangeEndTime_)) > timeouts_.keepAliveTimeoutMs) {
        // A loop that ran late (stalled past the limit) can find a request
        // already in the socket whose readiness report it has not seen yet:
        // that request is served, not reset.
        auto* tcp = dynamic_cast<RyTcpSocket*>(socket_);
        if (tcp != nullptr && tcp->hasUnreadInput()) {
            readSome_();
            if (!closed_)
                processNextRequest();
            return;
        }
        close();
    }
}

// ---- close ------------------------------------------------------------------

void RyHttpSession::close()
{
    closeImpl_(false, false);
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
    writer_.setSocket(nullptr);
    // Only the session's own connections: a pointer guard or another
    // listener on the socket keeps working.
    RyObject::disconnect(socket, this);
    // Without a parent the socket no longer dies with the session, which a lingering close needs
    // because it goes on after the session is gone.
    socket->setParent(nullptr);
    if (busyDepth_ > 0) {
        // A frame of the socket may be on the stack (a handler waiting in a
        // nested loop): close now, free it once the outermost entry returns.
        if (!linger)
            socket->close();
        // With linger set, the socket is still open at this point; leaveBusy_ starts the lingering
        // close.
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

// The common end for every kind of close. With handOver set the socket is not closed here, because
// handOver_ has already given it away.
void RyHttpSession::closeImpl_(bool handOver, bool linger)
{
    if (closed_)
        return;
    // Set before the clean-up, because releasing the exchange or closing the socket can call back
    // into the session; such a nested close then returns at once.
    closed_ = true;
    writer_.reset();
    removeSpooledFiles_();
    for (const Pending& pending : pendingRequests_)
        removeFilesOf(pending.request);
    pendingRequests_.clear();
    // These entries still have an empty request, so they own no files. Those of an unfinished body
    // are removed by the parser's abort below.
    headVerdicts_.clear();
    parser_.abort();
    awaitingHandler_ = false;
    if (currentExchange_) {
        // Moved to a local so that a call back into the session during release() finds no current
        // exchange.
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
    // Taken out of the member so that it runs at most once. In a busy session it is kept for
    // leaveBusy_, since callers further up the stack still read members after this returns.
    // Without a handler the session schedules its own deletion.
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
