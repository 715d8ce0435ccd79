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
// Threads: everything on the server's thread (where it was created), except
// stats() (any thread). Routes, filters and middleware must not change while
// pool workers run requests. The pool is not owned; it must outlive the
// server or be reset to null first. Destruction waits for pool jobs inside
// the server's code; jobs that finish later only update counts.
#pragma once

#include "core/io/http/RyHttpExchange.h"
#include "core/io/http/RyHttpRecords.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/object/RyObject.h"

#include <functional>
#include <memory>
#include <vector>

class RyThreadPool;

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
