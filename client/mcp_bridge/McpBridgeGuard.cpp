/*
 * Decides from a request's headers and peer address whether it may go on, and writes the refusal
 * when it may not. Each check fills the context's reply itself, so a caller only has to stop.
 * authorizeRequest and admitHead run the same checks in the same order: block, Host, Origin,
 * token. A failed token check adds to the client's record in the throttle, and a request that
 * passes authorizeRequest clears it. The settings must be in place through configure before
 * requests arrive.
 */
#include "client/mcp_bridge/McpBridgeGuard.h"

#include "client/mcp_bridge/McpBridge.h"
#include "client/mcp_bridge/McpBridgeJsonRpc.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRecords.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/crypto/ConstantTime.h"

#include <cctype>
#include <utility>
#include <string>

namespace {

constexpr const char* kRealmHeader = "Bearer realm=\"halvo-mcp-bridge\"";
constexpr const char* kExposedHeaders = "mcp-session-id, mcp-protocol-version, www-authenticate, retry-after";
constexpr std::int64_t kGuardNanosecondsPerMs = 1000000;

bool allDigits(const std::string& text)
{
    // Empty text is refused so that a Host ending in a bare colon does not count as having a port.
    if (text.empty())
        return false;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

RyString extractBearerToken(const RyString& header)
{
    const std::string text = header.trimmed().toStdString();
    static const char prefix[] = "bearer ";
    // The prefix is 7 characters with its blank. A value of just "Bearer " is trimmed to 6
    // characters and gives an empty token.
    if (text.size() < 7)
        return RyString();
    for (std::size_t i = 0; i < 7; ++i) {
        // The cast matters: std::tolower is undefined for negative values, which a plain char
        // above 127 can be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return RyString();
    }
    return RyString(text.substr(7)).trimmed();
}

// Steady time keeps a change of the system clock from shortening or lengthening a block.
McpBridgeGuard::McpBridgeGuard()
    : authFailures_(RyFailureThrottle::Schedule{0, kFirstBlockNs, kLaterBlockNs, false}, kMaxRecords,
                    &ry::plat::steadyNanoseconds)
{
}

void McpBridgeGuard::configure(const RyString& mcpToken, const RyString& allowedOrigin, bool loopbackBind)
{
    mcpToken_ = mcpToken;
    allowedOrigin_ = allowedOrigin;
    loopbackBind_ = loopbackBind;
}

void McpBridgeGuard::TEST_setClock(std::function<std::int64_t()> clock)
{
    // An empty function must not reach the throttle, so the steady clock takes its place.
    authFailures_.setClock(clock ? std::move(clock) : RyFailureThrottle::Clock(&ry::plat::steadyNanoseconds));
}

RyString McpBridgeGuard::clientKey(const RyHttpRequest& request)
{
    // The peer address comes first because the client writes the forwarded header itself and could
    // choose a new key for each attempt.
    const RyString peer = request.peerAddress.trimmed();
    if (!peer.isEmpty())
        return peer;
    const auto found = request.headers.find("x-forwarded-for");
    if (found == request.headers.end())
        return RyString();
    const std::string text = found->second.trimmed().toStdString();
    const std::size_t comma = text.find(',');
    // For a list such as "a, b" the key is "a".
    return RyString(comma == std::string::npos ? text : text.substr(0, comma)).trimmed();
}

void McpBridgeGuard::applyResponseHeaders(RyHttpContext& context) const
{
    // Set before the origin test, so replies to requests with no origin or another one carry it
    // too.
    setResponseHeader(context, "cache-control", "no-store");
    const RyString origin = context.header("origin").trimmed();
    if (origin.isEmpty() || allowedOrigin_.isEmpty() || origin != allowedOrigin_)
        return;
    setResponseHeader(context, "access-control-allow-origin", origin);
    setResponseHeader(context, "access-control-allow-credentials", "true");
    setResponseHeader(context, "vary", "origin");
    setResponseHeader(context, "access-control-expose-headers", kExposedHeaders);
}

bool McpBridgeGuard::checkRateLimit(RyHttpContext& context) const
{
    const std::int64_t remainingMs = authFailures_.blockedFor(clientKey(*context.request)) / kGuardNanosecondsPerMs;
    // Rounds up to whole seconds, so a client that waits as told does not come back early: 4001 ms
    // gives 5000 / 1000 = 5, and 1 ms gives 1. Less than 1 ms has already become 0 and passes as
    // not blocked.
    const std::int64_t retrySeconds = (remainingMs + 999) / 1000;
    if (retrySeconds <= 0)
        return false;
    setResponseHeader(context, "retry-after", RyString(std::to_string(retrySeconds)));
    RyJsonObject body = makeErrorBody("Too many failed MCP bridge attempts");
    body["retryAfterSeconds"] = static_cast<long long>(retrySeconds);
    RyHttpResponse::setJsonBody(context, body, 429);
    return true;
}

// Takes the host name out of a Host value, with or without a port, and tests it against the
// loopback names. Malformed brackets or ports are refused, not ignored.
bool McpBridgeGuard::hostIsLoopback_(const RyString& hostHeader) const
{
    std::string host = hostHeader.toStdString();
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        const std::string rest = host.substr(close + 1);
        // After the bracket there may be nothing, or a colon and digits; other text makes the
        // whole value invalid.
        if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1))))
            return false;
        host = host.substr(1, close - 1);
        // Brackets enclose an IPv6 literal, so a bracketed "localhost" is refused although the
        // plain name is accepted.
        return McpBridge::isLoopbackText(RyString(host)) && host != "localhost";
    }
    const std::size_t colon = host.find(':');
    // Exactly one colon separates a port: "localhost:9010" gives "localhost". With two or more the
    // text is kept whole, as an IPv6 literal written without brackets.
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        if (!allDigits(host.substr(colon + 1)))
            return false;
        host = host.substr(0, colon);
    }
    return McpBridge::isLoopbackText(RyString(host));
}

bool McpBridgeGuard::checkHost(RyHttpContext& context) const
{
    // The check applies to a loopback bind alone, since on other binds clients rightly use names
    // that are not loopback.
    if (!loopbackBind_)
        return true;
    // Without Host (HTTP/1.0) there is no name a rebinding page could use.
    if (context.request->headers.find("host") == context.request->headers.end())
        return true;
    if (hostIsLoopback_(context.header("host").trimmed()))
        return true;
    RyHttpResponse::setJsonBody(context, makeErrorBody("Host not allowed"), 403);
    return false;
}

bool McpBridgeGuard::checkOrigin(RyHttpContext& context) const
{
    const RyString origin = context.header("origin").trimmed();
    // With no allowed origin configured, a request that carries an Origin is refused, whatever its
    // value.
    if (origin.isEmpty() || (!allowedOrigin_.isEmpty() && origin == allowedOrigin_))
        return true;
    RyHttpResponse::setJsonBody(context, makeErrorBody("Origin not allowed"), 403);
    return false;
}

bool McpBridgeGuard::checkToken_(RyHttpContext& context)
{
    // An empty configured token turns this step off, and no failure is recorded.
    if (mcpToken_.isEmpty())
        return true;
    const RyString presented = extractBearerToken(context.header("authorization"));
    // Compares in constant time, so the time taken does not tell how much of a guess was right. A
    // header that is not a bearer value yields empty text and fails here like a wrong token.
    if (ry::plat::constantTimeEqual(presented.toStdString(), mcpToken_.toStdString()))
        return true;
    recordAuthFailure(*context.request);
    setResponseHeader(context, "www-authenticate", kRealmHeader);
    RyHttpResponse::setJsonBody(context, makeErrorBody("Authentication required"), 401);
    return false;
}

bool McpBridgeGuard::authorizeRequest(RyHttpContext& context)
{
    applyResponseHeaders(context);
    // The order matters: a blocked client is refused before its token is looked at, and Host or
    // Origin refusals return before the step that counts failures.
    if (checkRateLimit(context) || !checkHost(context) || !checkOrigin(context) || !checkToken_(context))
        return false;
    clearAuthFailures(*context.request);
    return true;
}

bool McpBridgeGuard::admitHead(const RyHttpRequest& head, RyHttpResponse& refusal)
{
    // Uses a context of its own over the head, so the checks can write a reply as they do for a
    // full request. A pass does not clear the client's record; authorizeRequest does that.
    RyHttpContext context(&head);
    applyResponseHeaders(context);
    const bool preflight = head.method == RyString("OPTIONS");
    const bool refused = checkRateLimit(context) || !checkHost(context) || !checkOrigin(context) ||
                         (!preflight && !checkToken_(context));
    if (!refused)
        return true;
    // Copies the whole reply, including the headers set above; when the head is admitted, refusal
    // stays untouched.
    refusal = context.response;
    refusal.closeConnection = true;
    return false;
}

void McpBridgeGuard::recordAuthFailure(const RyHttpRequest& request)
{
    authFailures_.recordFailure(clientKey(request));
}

void McpBridgeGuard::clearAuthFailures(const RyHttpRequest& request)
{
    authFailures_.recordSuccess(clientKey(request));
}

std::size_t McpBridgeGuard::recordCount() const
{
    return authFailures_.recordCount();
}
