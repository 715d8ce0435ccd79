// RyHttpServer: the framework's embedded HTTP/1.1 server. This part holds the
// dispatch of parsed requests: the route table, request filters, middleware,
// limits and time-outs, the choice between running synchronous handlers on
// the server's thread or on a thread pool, and the statistics.
//
// One request's road (handleRequest_, called by the server's sessions):
// admission against maxInFlightRequests (503 "Server busy"), then inline
// (filters, middleware, routes with asynchronous handlers) or, in ThreadPool
// mode without middleware and unless the route forces inline, on the pool
// (filters and synchronous routes; 503 "ThreadPool saturated" at
// maxThreadPoolBacklog or a full pool queue, "ThreadPool unavailable" when
// the pool refuses otherwise). Every request gets exactly one response
// through its responder, on the server's thread.
//
// An exception from a handler, filter, middleware or continuation is caught:
// the exchange is answered 500 "Internal Server Error" (text/plain,
// closeConnection set) unless it was answered already, and ERROR
// "[RyHttpServer] handler exception: <what> (<method> <path>)" ("non-standard
// exception" for other throws) is logged in "ry.core.io.ryhttpserver".
//
// Listening and sessions: listen(host, port) closes the listener, then
// starts it (the listener's result and error text); every accepted
// connection becomes an RyHttpSession in `sessions` (with maxSessions set, a
// connection beyond it is closed without a byte and counted in
// rejectedSessions). close() stops listening and closes every session;
// routes, limits and counters stay and the server can listen again.
// The sessions' time-outs are checked by one server timer every 200 ms, in
// the order of `sessions`, instead of one timer per session.
//
// Admission before the body: setRouteBodyLimit(method, pattern, bytes) caps
// the body of the requests that route gets (never above maxBodyBytes; a
// larger "content-length" fails at once with 413 "Body too large", a chunked
// body when its total passes the cap); setHeadCheck's callable sees each head
// (method, target, path, query, version, headers, peer, secure flag, local
// port) and answers true to admit, or false with the response it filled,
// which is then that request's answer (a body announced is not read and the
// connection closes after the answer). It runs in the read path and must
// answer at once.
//
// Threads: everything on the server's thread (where it was created), except
// stats() (any thread). Routes, filters and middleware must not change while
// pool workers run requests. The pool is not owned; it must outlive the
// server or be reset to null first. Destruction waits for pool jobs inside
// the server's code; jobs that finish later only update counts.
#pragma once

#include "core/io/http/RyHttpExchange.h"
#include "core/io/http/RyHttpRequestParser.h"
#include "core/io/http/RyHttpRecords.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/object/RyObject.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class RyHttpSession;
class RySslServer;
class RyTcpServer;
struct SslContextTable;
class RyTcpSocket;
class RyThreadPool;
class RyTimer;

// The program's head check: true admits the request; false answers it with
// `response`.
using RyHttpHeadCheck = std::function<bool(const RyHttpRequest& head, RyHttpResponse& response)>;

class RyHttpServer : public RyObject {
public:
    explicit RyHttpServer(RyObject* parent = nullptr);
    ~RyHttpServer() override;

    RY_OBJECT_CLASS(RyHttpServer, RyObject)

    const RyHttpServerLimits& limits() const noexcept { return limits_; }
    void setLimits(const RyHttpServerLimits& limits) { limits_ = limits; }
    const RyHttpServerTimeouts& timeouts() const noexcept { return timeouts_; }
    void setTimeouts(const RyHttpServerTimeouts& timeouts) { timeouts_ = timeouts; }
    RyHttpDispatchMode dispatchMode() const noexcept { return dispatchMode_; }
    void setDispatchMode(RyHttpDispatchMode mode) noexcept { dispatchMode_ = mode; }
    RyThreadPool* threadPool() const noexcept { return threadPool_; }
    void setThreadPool(RyThreadPool* pool) noexcept { threadPool_ = pool; }

    void addRoute(const RyString& method, const RyString& pattern, RyHttpHandler handler);
    void addRoute(const RyString& name, const RyString& method, const RyString& pattern, RyHttpHandler handler);
    void addAsyncRoute(const RyString& name, const RyString& method, const RyString& pattern,
                       RyHttpAsyncHandler handler, bool forceInline = false);
    void addRequestFilter(RyHttpRequestFilter filter);
    void addMiddleware(RyHttpMiddleware middleware);

    RyHttpRouteTable& routeTable() noexcept { return routeTable_; }
    const RyHttpRouteTable& routeTable() const noexcept { return routeTable_; }

    // A copy taken under the statistics mutex.
    RyHttpServerStats stats() const;

    // Closes the listener, then listens on the address and port (0: the
    // system picks one, read it from tcpServer()->boundPort()).
    bool listen(const RyString& host, std::uint16_t port);
    // Stops listening and closes every session.
    void close();
    // Closes both listeners, installs `context` (one reference adopted, as
    // RySslServer::installServerContext) and listens with TLS; sessions of
    // this listener are secure and carry its port.
    bool listenTls(const RyString& host, std::uint16_t port, SslContextTable* context);
    // Credentials from the two files (RySslServer::setLocalCredentials),
    // then, only when they loaded, the TLS listener's listen; the plain
    // listener is closed first. False with `error` ("TLS init failed: ...",
    // or "Failed to listen on <host>:<port>"); a failed load listens nowhere.
    bool listenTls(const RyString& host, std::uint16_t port, const std::string& certPath, const std::string& keyPath,
                   std::string* error = nullptr);
    // Closes both listeners, then listenTls with the two files.
    bool listenWithCredentials(const RyString& host, std::uint16_t port, const std::string& certPath,
                               const std::string& keyPath, std::string* error = nullptr);
    RyTcpServer* tcpServer() const noexcept { return tcpServer_; }
    RySslServer* sslServer() const noexcept { return sslServer_; }
    const std::vector<RyHttpSession*>& sessions() const noexcept { return sessions_; }

    void setRouteBodyLimit(const RyString& method, const RyString& pattern, std::uint64_t bytes);
    void setHeadCheck(RyHttpHeadCheck check) { headCheck_ = std::move(check); }

    // The accept path: takes every waiting connection of the listener.
    void onNewConnection_();
    // Serves an accepted socket (taken over; a null one is ignored).
    void addSession_(RyTcpSocket* socket, bool secure, std::uint16_t localPort);

private:
    friend class RyHttpServerTestAccess;

    // The entry of every request. The returned exchange is the session's
    // handle: release(504) after its own time-out answer, release(0) when
    // it closes while waiting.
    std::shared_ptr<RyHttpExchange> handleRequest_(const RyHttpRequest& request, RyHttpResponder responder);
    std::shared_ptr<RyHttpExchange> handleRequest_(RyHttpRequest&& request, RyHttpResponder responder);
    std::shared_ptr<RyHttpExchange> admit_(RyHttpResponder& responder, std::uint64_t bodyBytes);
    void route_(const std::shared_ptr<RyHttpExchange>& exchange);

    void dispatchInline_(const std::shared_ptr<RyHttpExchange>& exchange);
    void runMiddlewareFrom_(const std::shared_ptr<RyHttpExchange>& exchange, std::size_t index);
    void chainEnd_(const std::shared_ptr<RyHttpExchange>& exchange, bool handled, const RyHttpResponse& response);
    void submitToPool_(const std::shared_ptr<RyHttpExchange>& exchange);
    // Filters, synchronous routing, 404; exceptions become the 500 answer.
    RyHttpResponse handleSync_(RyHttpRequest& request) const;
    bool runRequestFilters_(const RyHttpRequest& request, RyHttpResponse& response) const;

    RyHttpResponse frameworkAnswer_(const RyHttpRequest& request, int status, const char* text) const;
    // Runs `body`; an exception is logged and answers the exchange 500.
    static void guarded_(const std::shared_ptr<RyHttpExchange>& exchange, const std::function<void()>& body);

    // The body limit of the head's route (0: none set, maxBodyBytes holds).
    std::uint64_t routeBodyLimit_(const RyHttpRequest& head) const;
    bool admitHead_(const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t contentLength,
                    std::uint64_t& bodyLimit, RyHttpResponse& refusal) const;
    void removeSession_(RyHttpSession* session);
    // Every 200 ms: each session's time-out checks, in the order of
    // `sessions`; stops itself once no session is left.
    void watchSessions_();
    void closeSessions_();

    RyTcpServer* tcpServer_ = nullptr;
    RySslServer* sslServer_ = nullptr;
    std::vector<RyHttpSession*> sessions_;
    // One timer for all sessions: a timer per session costs the loop a pass
    // over every timer on each wake-up, which idle connections pay for.
    RyTimer* sessionWatch_ = nullptr;
    std::map<std::pair<RyString, RyString>, std::uint64_t> routeBodyLimits_;  // (METHOD, pattern)
    RyHttpHeadCheck headCheck_;
    RyHttpRouteTable routeTable_;
    std::vector<RyHttpRequestFilter> requestFilters_;
    std::vector<RyHttpMiddleware> middlewares_;
    RyHttpServerLimits limits_;
    RyHttpServerTimeouts timeouts_;
    RyThreadPool* threadPool_ = nullptr;
    RyHttpDispatchMode dispatchMode_ = RyHttpDispatchMode::Inline;
    // statsMutex and stats, shared with exchanges and pool jobs.
    std::shared_ptr<RyHttpDispatchRecord> dispatch_;
};
