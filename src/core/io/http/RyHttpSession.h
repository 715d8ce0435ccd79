// RyHttpSession: serves one accepted connection (plain TCP or TLS) of an
// RyHttpServer: reads and parses requests, queues them, hands them one at a
// time to the request handler, writes each response in arrival order, hands
// the connection over when a response asks for it, and watches the
// time-outs.
//
// Reading: at most 1 MiB is taken per read notification so one fast sender
// cannot hold the thread; reading pauses while the waiting requests hold
// maxBodyBytes body bytes together and resumes when a dispatch brings them
// below. An error found while reading (a parse error, too many waiting
// requests) stops reading: the exchange in progress and the requests queued
// before the failing read are answered first, then the error response, then
// the connection closes.
//
// Writing: the session's RyHttpResponseWriter owns the framing and the body
// forms (its header tells them). "connection: close" is written whenever the
// session closes afterwards. Every close that follows a written response
// lingers (2 s, 1 MiB of discarded input) so the client reads the whole
// answer instead of a reset. The connection's kernel queue is bounded to
// about 128 KiB of unsent output, so a reader that stops gets the write
// time-out soon after that much instead of after megabytes.
//
// Time-outs (RyHttpServerTimeouts, checked every 200 ms; 0 or less is off):
// write (no progress while responding: WARNING "[RyHttpSession] write
// timeout, closing" and close), handler (504 "Route async timeout" after
// handlerTimeoutMs, -1 meaning bodyTimeoutMs; the exchange is released), header (408 "Request Timeout" while a request is
// in progress in its request line or headers, counted from the read that
// brought its first byte), body (408 after that long without a read while a
// body is read) and idle (silent close after that long since the later of
// the last read and the end of the last exchange).
//
// Spool files: the files a request's multipart parts were spooled to are
// removed when its response reaches the session, before the response's
// first byte is written (a file body naming one is opened first and still
// sent whole), or when the session closes, whichever comes first.
//
// Lifetime: the session owns its socket while it uses it. Every entry (the
// socket slots, the timer, a delivered response, the write continuation)
// raises a busy depth; a close inside a handler's nested wait does its steps
// but the socket's deletion and the closed handler wait until the outermost
// entry returns. The closed handler runs once; without one the session
// deletes itself later.
//
// Threads: everything on the thread that owns the session; the responder
// handed to the request handler may be called on any thread (it posts itself
// to the session's thread).
#pragma once

#include "core/base/ThreadBlockCache.h"
#include "core/io/http/RyHttpExchange.h"
#include "core/io/http/RyHttpRecords.h"
#include "core/io/http/RyHttpRequestParser.h"
#include "core/io/http/RyHttpResponseWriter.h"
#include "core/object/RyObject.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

class RyAbstractSocket;
class RyHttpRouteTable;
class RyTimer;

class RyHttpSession : public RyObject {
public:
    // Takes the request (moved) and the responder for it; answers the
    // exchange handle (may be null) the session releases on its own 504 or
    // when it closes while waiting.
    using RequestHandler = std::function<std::shared_ptr<RyHttpExchange>(RyHttpRequest&&, RyHttpResponder)>;
    using ClosedHandler = std::function<void(RyHttpSession*)>;
    // Admission of a request head before its body. The head carries peer,
    // secure flag and local port. Answer true to admit (bodyLimit may be
    // lowered, 0 keeps maxBodyBytes); false to refuse with `refusal`, which
    // is then this request's answer in order. Runs in the read path.
    using HeadAdmission = std::function<bool(const RyHttpRequest& head, RyHttpBodyFraming framing,
                                             std::uint64_t contentLength, std::uint64_t& bodyLimit,
                                             RyHttpResponse& refusal)>;
    // The lighter form for a caller that only lowers the body limit by the
    // head's method and target: it gets the head as parsed (no peer, secure
    // flag or local port) and answers the limit (0 keeps maxBodyBytes); the
    // head is always admitted. Consulted only without a HeadAdmission.
    using HeadBodyLimit = std::function<std::uint64_t(const RyHttpRequest& head)>;

    static constexpr std::uint64_t kReadBudgetBytes = 1024 * 1024;
    // The most one receive takes.
    static constexpr std::int64_t kReadBytes = 65536;
    static constexpr std::uint64_t kOneWriteBodyBytes = RyHttpResponseWriter::kOneWriteBodyBytes;
    static constexpr int kLingerMs = 2000;
    static constexpr std::uint64_t kLingerDiscardBytes = 1024 * 1024;
    static constexpr std::uint64_t kTakeOverHighWaterBytes = 1024 * 1024;
    static constexpr std::uint64_t kFilePieceBytes = RyHttpResponseWriter::kFilePieceBytes;
    // The kernel holds at most about this much unsent output for the
    // connection: without a bound it queues megabytes for a reader that has
    // stopped, and each slice it takes counts as write progress.
    static constexpr int kUnsentLowWaterBytes = 128 * 1024;

    // Who runs the session's 200 ms time-out watch: a timer of its own, or
    // the caller, who then runs onTimeoutWatch_() every 200 ms itself (a
    // server runs one watch for all its sessions instead of a timer each).
    enum class Watch { Own, External };

    // Without socket or route table the session connects nothing, starts no
    // timer and deletes itself later.
    RyHttpSession(RyAbstractSocket* socket, RyHttpRouteTable* routeTable, const RyHttpServerLimits& limits,
                  const RyHttpServerTimeouts& timeouts, bool isSecure, std::uint16_t localPort,
                  RyObject* parent = nullptr, Watch watch = Watch::Own);
    ~RyHttpSession() override;

    RY_OBJECT_CLASS(RyHttpSession, RyObject)
    // One is made and deleted per connection a server accepts.
    RY_THREAD_BLOCK_CACHED

    void setRequestHandler(RequestHandler handler) { requestHandler_ = std::move(handler); }
    void setClosedHandler(ClosedHandler handler) { closedHandler_ = std::move(handler); }
    void setHeadAdmission(HeadAdmission admission) { headAdmission_ = std::move(admission); }
    void setHeadBodyLimit(HeadBodyLimit limit) { headBodyLimit_ = std::move(limit); }

    // Safe to call more than once; only the first runs the closed handler.
    void close();

    // Slots.
    void onReadyRead();
    void onBytesWritten();
    void onTimeoutWatch_();

    bool isClosed() const noexcept { return closed_; }
    bool isBusy() const noexcept { return busyDepth_ > 0; }
    RyAbstractSocket* socket() const noexcept { return socket_; }
    bool isSecure() const noexcept { return isSecure_; }
    std::uint16_t localPort() const noexcept { return localPort_; }

private:
    friend class RyHttpSessionTestAccess;
    struct BusyScope;

    // One queued exchange: a parsed request, or a refused head answered with
    // the admission's response.
    struct Pending {
        RyHttpRequest request;
        bool refused = false;
        RyHttpResponse refusal;
    };

    // RyHttpResponseWriter::fileSliceBytes.
    static std::uint64_t fileSliceBytes_(std::uint64_t requested, std::uint64_t maxChunkBytes);
    void readSome_();
    void queueCompleted_(std::vector<RyHttpRequest>& completed);
    void processNextRequest();
    void dispatch_(Pending&& pending);
    void deliver_(std::uint64_t sequence, RyHttpResponse&& response);
    RyHttpResponder makeResponder_(std::uint64_t sequence);

    void sendResponse(const RyHttpRequest& request, RyHttpResponse response);
    void finishExchange();
    void handOver_();
    void sendError(int status, const RyString& text);
    void writeInterimContinue_();

    // Stops reading and remembers the error for after the earlier answers.
    void deferError_(int status, const RyString& text);
    void answerDeferredErrorIfDue_();
    RyHttpHeadDecision onHead_(const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t contentLength);
    std::uint64_t queuedBodyBytes_() const;
    bool readPaused_() const;
    void closeSocket_(bool linger);
    void closeImpl_(bool handOver, bool linger);
    void removeSpooledFiles_();
    void leaveBusy_();

    RyAbstractSocket* socket_ = nullptr;
    RyHttpRouteTable* routeTable_ = nullptr;
    RyHttpRequestParser parser_;
    RyHttpResponseWriter writer_;
    RyHttpServerLimits limits_;
    RyHttpServerTimeouts timeouts_;
    RyTimer* watchTimer_ = nullptr;
    // Lists, not deques: an empty deque still holds a node (one 736-byte
    // Pending), and most sessions sit idle with nothing queued.
    std::list<Pending> pendingRequests_;

    bool responding_ = false;
    bool awaitingHandler_ = false;
    bool closeAfterResponse_ = false;
    // The current request asked for the close itself (no keep-alive).
    bool clientEndsConnection_ = false;
    bool closed_ = false;
    bool handOverPending_ = false;

    std::vector<RyString> spooledFiles_;
    RyHttpRequest currentRequest_;  // the head of the exchange in progress (body moved to the handler)

    std::function<void(RyAbstractSocket*)> handOverHandler_;
    RequestHandler requestHandler_;
    ClosedHandler closedHandler_;
    HeadAdmission headAdmission_;
    HeadBodyLimit headBodyLimit_;

    bool isSecure_ = false;
    std::uint16_t localPort_ = 0;

    std::int64_t lastReadTime_ = 0;
    std::int64_t requestStartTime_ = 0;
    std::int64_t handlerStartTime_ = 0;
    std::int64_t exchangeEndTime_ = 0;

    // Exchange bookkeeping.
    std::uint64_t sequence_ = 0;  // of the exchange with the handler
    std::shared_ptr<std::atomic<bool>> responderOnce_;
    std::shared_ptr<RyHttpExchange> currentExchange_;

    // Reading and deferred errors.
    bool readingStopped_ = false;
    bool errorDeferred_ = false;
    int deferredStatus_ = 0;
    RyString deferredText_;
    bool wasPaused_ = false;
    bool inRequestNow_ = false;   // the parser had a request in progress after the last feed
    bool holdCloseAfter_ = false; // a refused head with a body: close after its answer
    std::list<Pending> headVerdicts_;  // one per head seen, in order; refused ones carry the answer
    bool continueOwed_ = false;   // "100 Continue" waits for earlier answers
    bool finalResponseBegun_ = false;

    // Busy depth and what waits for the outermost exit.
    int busyDepth_ = 0;
    bool deferredSocketDelete_ = false;
    RyAbstractSocket* socketToDelete_ = nullptr;
    bool deferredClosedHandler_ = false;
    ClosedHandler closedHandlerToRun_;
};
