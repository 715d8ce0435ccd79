// McpBridgeGuard: who may use the bridge. Every guarded reply carries
// "cache-control: no-store" and, for the one allowed browser origin, the
// CORS headers; a client blocked after failures gets 429; a Host that is not
// a loopback name while the bridge is bound to loopback, and any other
// browser origin, get 403; with a token configured, a request without the
// right bearer token gets 401.
//
// Refusals (JSON bodies, compact):
//   429 {"error": "Too many failed MCP bridge attempts", "retryAfterSeconds": n}
//       with "retry-after" n = (ms left + 999) / 1000
//   403 {"error": "Host not allowed"}       not counted
//   403 {"error": "Origin not allowed"}     not counted: a web page the user
//       visits can make the browser send that Origin, and counting it would
//       lock every local client out
//   401 {"error": "Authentication required"} with
//       "www-authenticate: Bearer realm=\"halvo-mcp-bridge\"", counted
// A count blocks the client 5 s after its first failure and 60 s after each
// later one, until a request of the same client passes. The client key is
// the connection's peer address, else the first "x-forwarded-for" entry
// (only requests without a peer address, built by tests, carry none); a
// request with neither is never throttled. All local clients share the
// loopback key, so one local process's wrong token blocks the others for
// the block's length: letting a right token through a block would end that,
// but would also end the throttle's protection against guessing. At most
// kMaxRecords records are kept (RyFailureThrottle's eviction).
//
// admitHead runs the refusing steps on every request head before its body
// is read (the token step is skipped for OPTIONS, whose pre-flight carries
// none); a refusal closes the connection after its answer.
//
// Threads: any (the throttle locks its records). The settings are set
// before the server listens.
#pragma once

#include "core/runtime/RyFailureThrottle.h"
#include "core/types/RyString.h"

#include <cstddef>
#include <cstdint>
#include <functional>

class RyHttpContext;
struct RyHttpRequest;
struct RyHttpResponse;

// The token of an "authorization" value: trimmed, then the rest after
// "Bearer " (letters in any case), trimmed; empty otherwise.
RyString extractBearerToken(const RyString& header);

class McpBridgeGuard {
public:
    static constexpr std::int64_t kFirstBlockNs = 5000000000LL;
    static constexpr std::int64_t kLaterBlockNs = 60000000000LL;
    static constexpr std::size_t kMaxRecords = 4096;

    McpBridgeGuard();

    // `loopbackBind`: the bridge listens on a loopback text, so Host must
    // name loopback too.
    void configure(const RyString& mcpToken, const RyString& allowedOrigin, bool loopbackBind);

    // All steps; true when the handler may go on (the client's record is
    // then cleared), false with the reply set.
    bool authorizeRequest(RyHttpContext& context);
    // The headers of every guarded reply.
    void applyResponseHeaders(RyHttpContext& context) const;
    // True when the client is blocked; the 429 reply is set then.
    bool checkRateLimit(RyHttpContext& context) const;
    // True when Host passes; else the 403 reply is set.
    bool checkHost(RyHttpContext& context) const;
    // True when Origin is absent or the allowed one; else the 403 reply.
    bool checkOrigin(RyHttpContext& context) const;
    void recordAuthFailure(const RyHttpRequest& request);
    void clearAuthFailures(const RyHttpRequest& request);
    static RyString clientKey(const RyHttpRequest& request);

    // The server's head check (see above).
    bool admitHead(const RyHttpRequest& head, RyHttpResponse& refusal);

    std::size_t recordCount() const;
    // Tests: the clock in steady nanoseconds; empty restores the real one.
    void TEST_setClock(std::function<std::int64_t()> clock);

private:
    bool checkToken_(RyHttpContext& context);
    bool hostIsLoopback_(const RyString& host) const;

    // Set by configure before listening; read-only afterwards.
    RyString mcpToken_;
    RyString allowedOrigin_;
    bool loopbackBind_ = true;

    // In steady nanoseconds.
    RyFailureThrottle authFailures_;
};
