/*
 * Accepts plain and TLS connections, wraps each in a session and turns its parsed requests into
 * exchanges that are answered inline or from a thread pool. A request passes from the session's
 * request handler through admit_ and route_, then either through filters, the middleware chain and
 * the route table on the calling thread, or through one pool job that runs handleSync_. The
 * dispatch record is shared by the server, its exchanges and its pool jobs: it holds the counters,
 * the live flag and the count of jobs now using the server. Sessions and jobs can outlive the
 * server, so their callbacks test a tracking pointer or the live flag before they use it.
 */
#include "core/io/http/RyHttpServer.h"

#include "core/io/RyServerTlsCredentials.h"
#include "core/io/RySslServer.h"
#include "core/io/RyTcpServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpSession.h"
#include "core/io/http/RyHttpText.h"
#include "core/object/RyPointer.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyCallableRunnable.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace {

const char* const kServerTextType = "text/plain; charset=utf-8";
const char* const kHttpServerCategory = "ry.core.io.ryhttpserver";

void logHandlerException(const RyHttpRequest& request, const char* what)
{
    RY_LOG_ERROR(kHttpServerCategory) << "[RyHttpServer] handler exception: " << what << " ("
                               << request.method.toStdString() << " " << request.path.toStdString() << ")";
}

// Closes the connection whatever the request asked for, unlike frameworkAnswer_, which follows the
// request's keepAlive.
RyHttpResponse internalError()
{
    RyHttpResponse response = makeTextResponse(500, "Internal Server Error", kServerTextType);
    response.closeConnection = true;
    return response;
}

// A pool task that remembers whether it ran, so a refusal by the plain start
// (which deletes the refused task at once) can be told from an acceptance.
struct PoolTask {
    std::function<void()> job;
    // Shared with offerToPool, which still reads it after the pool has destroyed the task.
    std::shared_ptr<std::atomic<int>> state;  // 0 pending, 1 ran, 2 dropped unrun

    PoolTask(std::function<void()> j, std::shared_ptr<std::atomic<int>> s) : job(std::move(j)), state(std::move(s)) {}
    // Moving empties the source's shared_ptr, so the destructor of a moved-from task skips its
    // null state and does not report a drop while the job lives on in the new object.
    PoolTask(PoolTask&& other) noexcept = default;
    PoolTask(const PoolTask&) = delete;
    ~PoolTask()
    {
        if (state) {
            int pending = 0;
            // Changes only 0 to 2: a task that ran holds 1, the exchange fails and the 1 stays.
            state->compare_exchange_strong(pending, 2);
        }
    }
    void operator()()
    {
        // Set before the job runs, so the task counts as accepted even while the job is still at
        // work or if it throws.
        state->store(1);
        job();
    }
};

// Chooses the branch of offerToPool at compile time: a pool whose tryStart reports a full queue is
// asked directly, another has its answer inferred from the fate of a PoolTask.
template <typename Pool>
concept HasTryStart = requires(Pool* pool, RyRunnable* runnable, bool* full) {
    { pool->tryStart(runnable, 0, full) } -> std::convertible_to<bool>;
};

// Offers the job to the pool; false with `saturated` telling a full queue
// from a pool that takes no work.
template <typename Pool>
bool offerToPool(Pool* pool, std::function<void()> job, bool& saturated)
{
    saturated = false;
    if constexpr (HasTryStart<Pool>) {
        auto* runnable = new RyCallableRunnable<std::function<void()>>(std::move(job));
        bool full = false;
        if (pool->tryStart(runnable, 0, &full))
            return true;
        // A refused runnable still belongs to this function, while an accepted one must not be
        // touched again. Deleting it also frees the job's captures, including its reference to the
        // exchange.
        delete runnable;
        saturated = full;
        return false;
    } else {
        auto state = std::make_shared<std::atomic<int>>(0);
        pool->start(PoolTask(std::move(job), state), 0);
        // Both 0 (still queued) and 1 (already run) mean the pool took the task. Only 2 shows that
        // it was destroyed without running.
        if (state->load() != 2)
            return true;
        // A negative limit counts as no limit, so such a refusal is never reported as saturation.
        // With a limit of 10 and 10 tasks queued the refusal is saturation; with 4 queued the pool
        // is taken to be unavailable.
        const int limit = pool->maxQueuedTaskCount();
        saturated = limit >= 0 && pool->queuedTaskCount() >= limit;
        return false;
    }
}

}  // namespace

RyHttpServer::RyHttpServer(RyObject* parent)
    : RyObject(parent), dispatch_(std::make_shared<RyHttpDispatchRecord>(thread()))
{
    tcpServer_ = new RyTcpServer(this);
    // Both listeners signal the same slot, which empties both queues, so it need not know which
    // one fired.
    RyObject::connectReceiver(tcpServer_, &RyTcpServer::newConnection, this, &RyHttpServer::onNewConnection_);
    sslServer_ = new RySslServer(this);
    RyObject::connectReceiver(sslServer_, &RyTcpServer::newConnection, this, &RyHttpServer::onNewConnection_);
    // Each session asks for this bound; the connections start with it.
    tcpServer_->setAcceptedUnsentLowWater(RyHttpSession::kUnsentLowWaterBytes);
    sslServer_->setAcceptedUnsentLowWater(RyHttpSession::kUnsentLowWaterBytes);
}

RyHttpServer::~RyHttpServer()
{
    // The listeners close first so that no new session arrives while the existing ones are being
    // closed.
    if (tcpServer_ != nullptr)
        tcpServer_->close();
    if (sslServer_ != nullptr)
        sslServer_->close();
    closeSessions_();
    // Pool jobs inside handleSync_ read the routes and filters: wait for them;
    // later ones find the record no longer live and only update counts.
    std::unique_lock<std::mutex> hold(dispatch_->jobsMutex);
    // Written under the mutex that a job holds while it tests live and raises jobsInside. A job is
    // therefore either counted before this point and waited for, or sees false and stays out. The
    // wait releases the mutex while it sleeps, which lets running jobs lower the count.
    dispatch_->live = false;
    dispatch_->jobsIdle.wait(hold, [this] { return dispatch_->jobsInside == 0; });
}

void RyHttpServer::addRoute(const RyString& method, const RyString& pattern, RyHttpHandler handler)
{
    routeTable_.addRoute(method, pattern, std::move(handler));
}

void RyHttpServer::addRoute(const RyString& name, const RyString& method, const RyString& pattern,
                            RyHttpHandler handler)
{
    routeTable_.addRoute(name, method, pattern, std::move(handler));
}

void RyHttpServer::addAsyncRoute(const RyString& name, const RyString& method, const RyString& pattern,
                                 RyHttpAsyncHandler handler, bool forceInline)
{
    routeTable_.addAsyncRoute(name, method, pattern, std::move(handler), forceInline);
}

void RyHttpServer::addRequestFilter(RyHttpRequestFilter filter)
{
    requestFilters_.push_back(std::move(filter));
}

void RyHttpServer::addMiddleware(RyHttpMiddleware middleware)
{
    middlewares_.push_back(std::move(middleware));
}

RyHttpServerStats RyHttpServer::stats() const
{
    return dispatch_->snapshot();
}

bool RyHttpServer::listen(const RyString& host, std::uint16_t port)
{
    // Both listeners are closed, so a server moves from TLS to plain or back without serving both.
    // Sessions already accepted stay open; only close() and the destructor end them.
    tcpServer_->close();
    sslServer_->close();
    return tcpServer_->listen(host, port);
}

bool RyHttpServer::listenTls(const RyString& host, std::uint16_t port, SslContextTable* context)
{
    tcpServer_->close();
    sslServer_->close();
    // Tested after the closing, so a null context returns false and also leaves the server
    // listening nowhere.
    if (context == nullptr)
        return false;
    sslServer_->installServerContext(context);
    return sslServer_->listen(host, port);
}

bool RyHttpServer::listenTls(const RyString& host, std::uint16_t port, const std::string& certPath,
                             const std::string& keyPath, std::string* error)
{
    tcpServer_->close();
    sslServer_->close();
    if (!sslServer_->setLocalCredentials(certPath, keyPath, error))
        return false;
    if (sslServer_->listen(host, port))
        return true;
    // A credential failure has its text from setLocalCredentials; this text covers only a failed
    // listen. Host "localhost" with port 8443 gives "Failed to listen on localhost:8443".
    if (error != nullptr)
        *error = "Failed to listen on " + host.toStdString() + ":" + std::to_string(port);
    return false;
}

bool RyHttpServer::listenWithCredentials(const RyString& host, std::uint16_t port, const std::string& certPath,
                                         const std::string& keyPath, std::string* error)
{
    tcpServer_->close();
    sslServer_->close();
    return listenTls(host, port, certPath, keyPath, error);
}

void RyHttpServer::close()
{
    tcpServer_->close();
    sslServer_->close();
    closeSessions_();
}

void RyHttpServer::closeSessions_()
{
    // Each session leaves the list before it is closed, so its closed handler finds nothing to
    // erase in removeSession_. The loop takes the front afresh each time and holds no iterator
    // across close(), which may run other code.
    while (!sessions_.empty()) {
        RyHttpSession* session = sessions_.front();
        sessions_.erase(sessions_.begin());
        // Off the server: a session whose handler is parked outlives it and
        // deletes itself once its outermost frame leaves.
        session->setParent(nullptr);
        session->close();
    }
}

void RyHttpServer::watchSessions_()
{
    // An idle server needs no ticks; addSession_ starts the timer again with the next connection.
    if (sessions_.empty()) {
        sessionWatch_->stop();
        return;
    }
    // A check may close its session, which leaves `sessions_` at once.
    std::vector<std::pair<RyHttpSession*, std::uint64_t>> watched;
    watched.reserve(sessions_.size());
    for (RyHttpSession* session : sessions_)
        watched.emplace_back(session, RyObject::serialOf(session));
    // The list is copied because a check can change sessions_ and would invalidate an iterator
    // into it. The serial is compared along with the address, since an earlier check in this pass
    // may have led to a session's deletion and a new object may reuse its address.
    for (const auto& [session, serial] : watched)
        if (RyObject::isAlive(session, serial))
            session->onTimeoutWatch_();
}

void RyHttpServer::removeSession_(RyHttpSession* session)
{
    // A session that is not in the list is normal here: closeSessions_ takes sessions out before
    // it closes them.
    auto it = std::find(sessions_.begin(), sessions_.end(), session);
    if (it != sessions_.end())
        sessions_.erase(it);
}

void RyHttpServer::setRouteBodyLimit(const RyString& method, const RyString& pattern, std::uint64_t bytes)
{
    // The key must have the form in which routeBodyLimit_ looks it up, the matched route's own
    // method and pattern, so " post " is stored as "POST". A second call for the same pair
    // replaces the value. A session gets its limit hook when it is accepted, so set the first
    // limit before connections arrive.
    routeBodyLimits_[{RyString(toUpperCopy(method.trimmed().view())), normalizeRoutePath(pattern.trimmed())}] = bytes;
}

void RyHttpServer::onNewConnection_()
{
    // A session's first read may run a handler that waits in a nested loop,
    // during which the server can be deleted.
    RyPointer<RyHttpServer> self(this);
    while (!self.isNull()) {
        RyTcpSocket* socket = tcpServer_->nextPendingConnection();
        if (socket == nullptr)
            break;
        addSession_(socket, false, tcpServer_->boundPort());
    }
    // The guard still holds from the loop above: if the server was deleted there, this loop ends
    // before it touches sslServer_.
    while (!self.isNull()) {
        RyTcpSocket* socket = sslServer_->nextPendingConnection();
        if (socket == nullptr)
            break;
        addSession_(socket, true, sslServer_->boundPort());
    }
}

void RyHttpServer::addSession_(RyTcpSocket* socket, bool secure, std::uint16_t localPort)
{
    if (socket == nullptr)
        return;
    // Zero means no limit. With maxSessions at 100 and 100 sessions open, the next connection is
    // refused.
    if (limits_.maxSessions != 0 && sessions_.size() >= limits_.maxSessions) {
        {
            // Sessions are handled on the server's thread, but stats() may read the counters from
            // another thread, so each change takes the mutex.
            std::lock_guard<RyMutex> hold(dispatch_->statsMutex);
            ++dispatch_->stats.rejectedSessions;
        }
        socket->close();
        socket->deleteLater();
        return;
    }
    // The server's one watch serves every session: none makes a timer.
    auto* session = new RyHttpSession(socket, &routeTable_, limits_, timeouts_, secure, localPort, this,
                                      RyHttpSession::Watch::External);
    // The callbacks hold a tracking pointer because closeSessions_ detaches sessions from the
    // server, and one with a parked handler can call back after the server is gone.
    RyPointer<RyHttpServer> self(this);
    session->setRequestHandler([self](RyHttpRequest&& request, RyHttpResponder responder) {
        RyHttpServer* server = self.data();
        // With no server left there is nothing to dispatch to, and the session receives a null
        // exchange.
        if (server == nullptr)
            return std::shared_ptr<RyHttpExchange>();
        return server->handleRequest_(std::move(request), std::move(responder));
    });
    session->setClosedHandler([self](RyHttpSession* closing) {
        if (RyHttpServer* server = self.data())
            server->removeSession_(closing);
        // The session is still inside its own call to this handler, so its deletion is put off
        // instead of done here.
        closing->deleteLater();
    });
    // The choice is made once per session, at accept. A head check installed later does not reach
    // sessions accepted without one; a check cleared later is noticed, because admitHead_ tests
    // headCheck_ again.
    if (headCheck_) {
        session->setHeadAdmission([self](const RyHttpRequest& head, RyHttpBodyFraming framing,
                                         std::uint64_t contentLength, std::uint64_t& bodyLimit,
                                         RyHttpResponse& refusal) {
            RyHttpServer* server = self.data();
            return server == nullptr || server->admitHead_(head, framing, contentLength, bodyLimit, refusal);
        });
    } else if (!routeBodyLimits_.empty()) {
        // Route limits alone read only the method and target: the session
        // need not copy the head with its peer for them.
        session->setHeadBodyLimit([self](const RyHttpRequest& head) -> std::uint64_t {
            RyHttpServer* server = self.data();
            return server == nullptr ? 0 : server->routeBodyLimit_(head);
        });
    }
    // Listed before the first read, so that a close during that read finds the session and the
    // time-out watch covers it from the start.
    sessions_.push_back(session);
    if (sessionWatch_ == nullptr) {
        sessionWatch_ = new RyTimer(this);
        sessionWatch_->setInterval(200);
        RyObject::connectReceiver(sessionWatch_, &RyTimer::timeout, this, &RyHttpServer::watchSessions_);
    }
    if (!sessionWatch_->isActive())
        sessionWatch_->start();
    // Bytes that came before the wiring are read on the next loop pass, not
    // inside the listener's delivery: a handler that waits there would hold
    // up every later accept.
    // The session's serial stands in for a tracking pointer: no pointer
    // record is made for it, and the call fits std::function's own storage.
    auto firstRead = [session, serial = session->serial()] {
        // The session may have been closed and deleted between the posting and this pass, so its
        // address alone proves nothing.
        if (RyObject::isAlive(session, serial))
            session->onReadyRead();
    };
    // A burst of accepts can fill the fiber pool; a refused read would leave
    // bytes a TLS handshake buffered waiting for the header time-out, so the
    // loop keeps it (one per session) until there is room.
    RyCoreApplication* application = RyCoreApplication::instance();
    // Without an application, or when the post is refused, the read happens at once. It must stay
    // the last step: it can run a handler during which the server is deleted, so no member may be
    // used after it.
    if (application == nullptr || !application->postDeliveryOnLane(firstRead, 2, true))
        firstRead();
}

std::uint64_t RyHttpServer::routeBodyLimit_(const RyHttpRequest& head) const
{
    if (routeBodyLimits_.empty())
        return 0;
    // The limit belongs to the route that would serve the request, not to the raw path, so a
    // pattern's limit holds for each path that resolves to it.
    const RyHttpRouteMatch match = routeTable_.lookup(head);
    if (match.kind == RyHttpRouteMatch::Kind::Route && match.route) {
        // Zero is kept for "no limit set", so the result is never below 1 for a stored limit. With
        // maxBodyBytes at 1000, a stored 5000 gives 1000, a stored 200 gives 200 and a stored 0
        // gives 1.
        auto it = routeBodyLimits_.find({match.route->method, match.route->pattern});
        if (it != routeBodyLimits_.end()) {
            // The parser refuses a larger body with 413 "Body too large".
            return std::max<std::uint64_t>(1, std::min(it->second, limits_.maxBodyBytes));
        }
    }
    return 0;
}

bool RyHttpServer::admitHead_(const RyHttpRequest& head, RyHttpBodyFraming, std::uint64_t, std::uint64_t& bodyLimit,
                              RyHttpResponse& refusal) const
{
    // Set before the head check runs, and left as the caller passed it when the route has no limit
    // of its own.
    if (const std::uint64_t limit = routeBodyLimit_(head); limit != 0)
        bodyLimit = limit;
    if (!headCheck_)
        return true;
    RyHttpResponse response;
    // Starts as false so that a check that throws refuses the request, with the 500 built in the
    // catch blocks as the refusal.
    bool admitted = false;
    try {
        admitted = headCheck_(head, response);
    } catch (const std::exception& error) {
        logHandlerException(head, error.what());
        response = internalError();
    } catch (...) {
        logHandlerException(head, "non-standard exception");
        response = internalError();
    }
    // What the check wrote is dropped when it admits the request; the caller's refusal changes
    // only on a refusal.
    if (!admitted)
        refusal = std::move(response);
    return admitted;
}

RyHttpResponse RyHttpServer::frameworkAnswer_(const RyHttpRequest& request, int status, const char* text) const
{
    RyHttpResponse response = makeTextResponse(status, text, kServerTextType);
    response.closeConnection = !request.keepAlive;
    return response;
}

// Returns normally in both cases, so callers that have more to do test isFinished() afterwards to
// avoid going on with a request that already has its 500.
void RyHttpServer::guarded_(const std::shared_ptr<RyHttpExchange>& exchange, const std::function<void()>& body)
{
    try {
        body();
        return;
    } catch (const std::exception& error) {
        logHandlerException(exchange->request, error.what());
    } catch (...) {
        logHandlerException(exchange->request, "non-standard exception");
    }
    exchange->complete(internalError());
}

// Moves the responder out of the caller's variable into the exchange, even for a request over the
// limit, because the 503 is sent through it too.
std::shared_ptr<RyHttpExchange> RyHttpServer::admit_(RyHttpResponder& responder, std::uint64_t bodyBytes)
{
    const std::int64_t start = ryHttpSteadyNowNs();
    bool busy = false;
    {
        std::lock_guard<RyMutex> hold(dispatch_->statsMutex);
        RyHttpServerStats& stats = dispatch_->stats;
        // Test and increment share one lock, so the limit cannot be overrun between them. With a
        // limit of 2 and 2 in flight, a third request adds one to busyRejections and leaves
        // inFlightRequests and totalRequests alone.
        if (limits_.maxInFlightRequests != 0 && stats.inFlightRequests >= limits_.maxInFlightRequests) {
            ++stats.busyRejections;
            busy = true;
        } else {
            ++stats.inFlightRequests;
            ++stats.totalRequests;
            stats.requestBodyBytes += bodyBytes;
        }
    }
    // The last argument marks whether the request was counted; route_ reads it back through
    // isCounted() to choose the 503.
    return std::make_shared<RyHttpExchange>(dispatch_, std::move(responder), start, !busy);
}

std::shared_ptr<RyHttpExchange> RyHttpServer::handleRequest_(const RyHttpRequest& request, RyHttpResponder responder)
{
    auto exchange = admit_(responder, request.body.size());
    exchange->request = request;
    route_(exchange);
    return exchange;
}

std::shared_ptr<RyHttpExchange> RyHttpServer::handleRequest_(RyHttpRequest&& request, RyHttpResponder responder)
{
    // The body size is read before the request is moved into the exchange; afterwards the source
    // can no longer be relied on for it.
    auto exchange = admit_(responder, request.body.size());
    exchange->request = std::move(request);
    route_(exchange);
    return exchange;
}

void RyHttpServer::route_(const std::shared_ptr<RyHttpExchange>& exchange)
{
    const RyHttpRequest& request = exchange->request;
    if (!exchange->isCounted()) {
        exchange->complete(frameworkAnswer_(request, 503, "Server busy"));
        return;
    }
    // Any registered middleware rules out the pool, because the chain and its continuations run on
    // the server's thread.
    bool inlineRun = dispatchMode_ != RyHttpDispatchMode::ThreadPool || threadPool_ == nullptr ||
                     !middlewares_.empty();
    if (!inlineRun) {
        bool forced = false;
        // The route lookup is guarded as well: if it throws, the exchange already has its 500 and
        // must not be dispatched.
        guarded_(exchange, [&] { forced = routeTable_.matchedRouteForcesInline(request); });
        if (exchange->isFinished())
            return;
        inlineRun = forced;
    }
    if (inlineRun) {
        dispatchInline_(exchange);
        return;
    }
    submitToPool_(exchange);
}

void RyHttpServer::dispatchInline_(const std::shared_ptr<RyHttpExchange>& exchange)
{
    RyHttpResponse response;
    bool answered = false;
    guarded_(exchange, [&] { answered = runRequestFilters_(exchange->request, response); });
    // Finished here means that a filter threw, and guarded_ has sent the answer.
    if (exchange->isFinished())
        return;
    if (answered) {
        exchange->complete(std::move(response));
        return;
    }
    runMiddlewareFrom_(exchange, 0);
}

void RyHttpServer::runMiddlewareFrom_(const std::shared_ptr<RyHttpExchange>& exchange, std::size_t index)
{
    std::size_t k = index;
    // Empty callables are passed over, since calling an empty std::function throws. With entries 0
    // and 2 set and 1 empty, entry 0's continuation asks for index 1 and lands on 2.
    while (k < middlewares_.size() && !middlewares_[k])
        ++k;
    if (k >= middlewares_.size()) {
        chainEnd_(exchange, false, RyHttpResponse());
        return;
    }
    // Held by shared pointer because a middleware may copy its continuation: the copies share one
    // flag, and only the first call among them takes effect.
    auto once = std::make_shared<std::atomic<bool>>(false);
    RyHttpServer* server = this;
    // Runs the rest of the chain on its first call only, on the server's
    // thread, and only while the server lives.
    RyHttpNext next = [server, exchange, k, once](bool handled, const RyHttpResponse& response) {
        if (once->exchange(true))
            return;
        auto proceed = [server, exchange, k, handled](const RyHttpResponse& answer) {
            {
                // The server is held as a raw pointer, so the live flag must be read before it is
                // used. This code runs on the server's thread, where the server is also destroyed,
                // so the answer stays true after the lock is released.
                std::lock_guard<std::mutex> hold(exchange->record()->jobsMutex);
                if (!exchange->record()->live)
                    return;
            }
            if (exchange->isFinished())
                return;
            // A handled answer ends the chain: the later middleware and the route table are
            // skipped.
            if (handled) {
                exchange->complete(answer);
                return;
            }
            guarded_(exchange, [&] { server->runMiddlewareFrom_(exchange, k + 1); });
        };
        ry::atomic::Thread* serverThread = exchange->record()->serverThread;
        // A middleware may continue from a worker thread. The response is copied into the posted
        // call, because the caller's reference need not last until the server's thread gets to it.
        if (serverThread != nullptr && ry::atomic::Thread::currentThread() != serverThread) {
            (void)serverThread->postDeliveryOnLane([proceed, response] { proceed(response); }, 2);
            return;
        }
        proceed(response);
    };
    const RyHttpMiddleware& middleware = middlewares_[k];
    // The middleware may return without having called next. The exchange then stays open, kept
    // alive by the copy of the continuation that the middleware holds.
    guarded_(exchange, [&] { middleware(exchange->request, next); });
}

void RyHttpServer::chainEnd_(const std::shared_ptr<RyHttpExchange>& exchange, bool handled,
                             const RyHttpResponse& response)
{
    if (handled) {
        exchange->complete(response);
        return;
    }
    // Holds the exchange by shared pointer, so an asynchronous handler can keep it and answer
    // after this function has returned.
    const RyHttpResponder done = [exchange](RyHttpResponse answer) { exchange->complete(std::move(answer)); };
    bool dispatched = false;
    guarded_(exchange, [&] { dispatched = routeTable_.dispatchInPlace(exchange->request, done); });
    // A route lookup or handler that threw also leaves dispatched false, but its exchange is
    // already finished with the 500, so only a true miss gets the 404.
    if (!dispatched && !exchange->isFinished())
        exchange->complete(frameworkAnswer_(exchange->request, 404, "Not Found"));
}

void RyHttpServer::submitToPool_(const std::shared_ptr<RyHttpExchange>& exchange)
{
    const RyHttpRequest& request = exchange->request;
    bool saturated = false;
    {
        // The place in the backlog is taken before the pool is asked, and given back on each way
        // out: by the job when it ends or finds the server gone, or below when the pool refuses. A
        // maxThreadPoolBacklog of zero means no limit; with 8, a request that finds 8 pending is
        // refused.
        std::lock_guard<RyMutex> hold(dispatch_->statsMutex);
        RyHttpServerStats& stats = dispatch_->stats;
        if (limits_.maxThreadPoolBacklog != 0 && stats.threadPoolPending >= limits_.maxThreadPoolBacklog) {
            ++stats.threadPoolRejections;
            saturated = true;
        } else {
            ++stats.threadPoolPending;
        }
    }
    if (saturated) {
        exchange->complete(frameworkAnswer_(request, 503, "ThreadPool saturated"));
        return;
    }
    RyHttpServer* server = this;
    // The job shares ownership of the record, so it can lock the mutex and lower the counts after
    // the server is destroyed.
    std::shared_ptr<RyHttpDispatchRecord> record = dispatch_;
    auto job = [server, record, exchange] {
        bool entered = false;
        {
            std::lock_guard<std::mutex> hold(record->jobsMutex);
            // Once counted in jobsInside, the job keeps the destructor waiting, which is what
            // makes the raw server pointer valid for handleSync_.
            if (record->live) {
                ++record->jobsInside;
                entered = true;
            }
        }
        if (!entered) {
            record->lowerPoolPending();
            // The server is gone, so its routes cannot be read; the exchange is given up without
            // running a handler.
            exchange->release(0);
            return;
        }
        // Runs without the mutex, so jobs work side by side. handleSync_ turns exceptions into an
        // answer, so the decrement below is still reached after a handler throws.
        RyHttpResponse response = server->handleSync_(exchange->request);
        {
            std::lock_guard<std::mutex> hold(record->jobsMutex);
            // From here on the destructor may finish, so the rest of the job uses only the record
            // and the exchange, never the server.
            --record->jobsInside;
        }
        record->jobsIdle.notify_all();
        record->lowerPoolPending();
        exchange->complete(std::move(response));
    };
    bool full = false;
    if (offerToPool(threadPool_, std::move(job), full))
        return;
    // The refused job never ran and so did not lower the pending count itself.
    dispatch_->lowerPoolPending();
    exchange->complete(frameworkAnswer_(request, 503, full ? "ThreadPool saturated" : "ThreadPool unavailable"));
}

bool RyHttpServer::runRequestFilters_(const RyHttpRequest& request, RyHttpResponse& response) const
{
    // Filters run in the order they were added, and the first that returns true supplies the
    // answer. What earlier filters wrote into the response stays there: handleSync_ passes it on
    // to the route, while dispatchInline_ drops it when no filter answers.
    for (const RyHttpRequestFilter& filter : requestFilters_) {
        if (filter && filter(request, response))
            return true;
    }
    return false;
}

// Runs on a pool worker and returns the answer instead of completing the exchange, so that the job
// can leave the server's code before it answers.
RyHttpResponse RyHttpServer::handleSync_(RyHttpRequest& request) const
{
    RyHttpResponse response;
    try {
        if (runRequestFilters_(request, response))
            return response;
        if (routeTable_.dispatchSyncInPlace(request, response))
            return response;
        return frameworkAnswer_(request, 404, "Not Found");
    } catch (const std::exception& error) {
        logHandlerException(request, error.what());
    } catch (...) {
        logHandlerException(request, "non-standard exception");
    }
    return internalError();
}
