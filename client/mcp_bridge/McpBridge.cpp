/*
 * Runs an HTTP server that offers the MCP endpoint on a configurable path, next to help and
 * service listings. start does the work in a fixed order: it checks the bind address against the
 * token, loads the services, configures the guard, sets limits and time-outs, registers routes and
 * the head check, and listens last. A request's head must pass the guard and then the byte budget
 * before it is admitted.
 */
#include "client/mcp_bridge/McpBridge.h"

#include "core/io/http/RyHttpContext.h"
#include "client/mcp_bridge/McpBridgeJsonRpc.h"
#include "core/platform/fs/FileStatus.h"
#include "core/platform/proc/HeapRelease.h"
#include "core/platform/sock/SocketAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace {

// 16 MiB, that is 16 * 1024 * 1024.
constexpr std::uint64_t kMaxBodyBytes = 16777216;
// Octal read bits of group and others: a key file with mode 0640 matches through 0040, one with
// 0600 does not.
constexpr std::uint32_t kGroupOrOtherRead = 0044;
// Bodies and their copies at least this large get pages of their own, so
// the memory of a large call goes back once it is freed.
constexpr std::size_t kLargeBlockBytes = 1024 * 1024;

// Gives the byte budget a size to reserve before the body arrives. A missing, non-numeric or too
// large value counts as 0; the limit tested before each step guarantees that value * 10 + 9 still
// fits in 64 bits.
std::uint64_t announcedLength(const RyHttpRequest& head)
{
    const auto found = head.headers.find("content-length");
    if (found == head.headers.end())
        return 0;
    const std::string text = found->second.trimmed().toStdString();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10)
            return 0;  // the parser refuses it on its own
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

void writeError(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

McpBridge::McpBridge() = default;

McpBridge::~McpBridge()
{
    RyHttpApp::release(app);
}

// " mcp/ " becomes "/mcp", blank text becomes "/mcp" and "///" becomes "/"; the size test in the
// loop keeps that last slash.
RyString McpBridge::normalizeMcpPath(const RyString& path)
{
    std::string text = path.trimmed().toStdString();
    if (text.empty())
        text = "/mcp";
    if (text.front() != '/')
        text.insert(text.begin(), '/');
    while (text.size() >= 2 && text.back() == '/')
        text.pop_back();
    return RyString(text);
}

// Expects trimmed text, which start provides. Text that does not parse as an address counts as not
// loopback and therefore needs a token.
bool McpBridge::isLoopbackText(const RyString& bind)
{
    std::string lower = bind.toStdString();
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "localhost")
        return true;
    const auto address = ry::plat::sock::SocketAddress::fromText(lower, 0);
    return address && address->isLoopback();
}

bool McpBridge::start(const RyString& bindText, std::uint16_t port, const std::string& certificatePath,
                      const std::string& keyPath)
{
    RyString bind = bindText.trimmed();
    if (bind.isEmpty())
        bind = "127.0.0.1";
    if (!isLoopbackText(bind) && mcpToken.isEmpty()) {
        writeError("[McpBridge] Refusing to listen on " + bind.toStdString() + " without mcp_token");
        return false;
    }
    // Must come before serverTimeouts below, which derives the handler time-out from the loaded
    // services.
    if (!loadServicesFile())
        return false;
    guard.configure(mcpToken, allowedOrigin, isLoopbackText(bind));
    app = std::make_unique<RyHttpApp>();
    app->setDispatchMode(RyHttpDispatchMode::Inline);
    RyHttpServerLimits limits = app->limits();
    limits.maxBodyBytes = kMaxBodyBytes;
    limits.maxSessions = kMaxSessions;
    limits.maxInFlightRequests = kMaxInFlightRequests;
    app->setLimits(limits);
    ry::plat::mapLargeBlocksApart(kLargeBlockBytes);
    RyHttpServerTimeouts timeouts = app->timeouts();
    // Applied before serverTimeouts, because the body time-out is the lower bound of the handler
    // time-out.
    if (TEST_bodyTimeoutMs > 0)
        timeouts.bodyTimeoutMs = TEST_bodyTimeoutMs;
    app->setTimeouts(serverTimeouts(timeouts, services));
    registerRoutes();
    app->setHeadCheck([this](const RyHttpRequest& head, RyHttpResponse& refusal) {
        // The guard goes first, so a request it turns down reserves nothing from the budget.
        if (!guard.admitHead(head, refusal))
            return false;
        if (byteBudget.reserve(connectionKey(head), announcedLength(head), app->timeouts().bodyTimeoutMs))
            return true;
        RyHttpContext context(&head);
        guard.applyResponseHeaders(context);
        refuseBytesInFlight(context);
        refusal = context.response;
        // The announced body has not been read; on a connection kept open its bytes would stand
        // where the next request begins.
        refusal.closeConnection = true;
        return false;
    });

    bool listening = false;
    if (!certificatePath.empty() && !keyPath.empty()) {
        // A readable key file brings a message on stderr and does not stop the start.
        const auto bits = ry::plat::permissionBits(RyString(keyPath).trimmed().toStdString());
        if (bits && (*bits & kGroupOrOtherRead) != 0)
            writeError("[McpBridge] TLS key file is readable by other users: " + keyPath);
        listening = app->listenWithCredentials(bind, port, certificatePath, keyPath);
    } else {
        if (!certificatePath.empty() || !keyPath.empty())
            writeError("[McpBridge] tls_cert_path and tls_key_path must both be set; serving plain HTTP");
        listening = app->listen(bind, port);
    }
    if (!listening) {
        // A failed start leaves no server object behind.
        app.reset();
        return false;
    }
    return true;
}

std::string McpBridge::connectionKey(const RyHttpRequest& request)
{
    return request.peerAddress.toStdString() + " " + std::to_string(request.peerPort);
}

void McpBridge::refuseBytesInFlight(RyHttpContext& context)
{
    setResponseHeader(context, "retry-after", "1");
    RyHttpResponse::setJsonBody(context, makeErrorBody("Too many bytes in flight"), 503);
}

RyHttpServerTimeouts McpBridge::serverTimeouts(RyHttpServerTimeouts base, const McpBridgeServices& services)
{
    // A forwarded call may wait its service's whole time-out, plus the
    // slack to build and send the result.
    std::int64_t longest = base.bodyTimeoutMs;
    // With a body time-out of 30000 and services of 10000 and 60000 the result is 65000; without
    // services it stays 30000. The sum is formed in 64 bits and cut to the 32-bit maximum
    // afterwards, so a huge service time-out cannot wrap.
    for (const auto& record : services.list())
        longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(record->timeoutMs) + 5000);
    base.handlerTimeoutMs =
        static_cast<std::int32_t>(std::min<std::int64_t>(longest, std::numeric_limits<std::int32_t>::max()));
    return base;
}

void McpBridge::registerRoutes()
{
    registerMcpRoutes();
    app->get("/help", [this](RyHttpContext& context) { handleHelp(context); });
    app->get("/services", [this](RyHttpContext& context) { handleListServices(context); });
    app->get("/services/:serviceId", [this](RyHttpContext& context) { handleGetService(context); });
}

void McpBridge::registerMcpRoutes()
{
    // The path is read once, at registration; a later change of mcpPath does not move these
    // routes.
    const RyString path = normalizeMcpPath(mcpPath);
    app->route("OPTIONS", path, [this](RyHttpContext& context) { handleMcpOptions(context); });
    app->get(path, [this](RyHttpContext& context) { handleMcpGet(context); });
    app->post(path, [this](RyHttpContext& context) { handleMcpPost(context); });
    app->del(path, [this](RyHttpContext& context) { handleMcpDelete(context); });
}
