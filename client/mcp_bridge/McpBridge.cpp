#include "client/mcp_bridge/McpBridge.h"

#include "core/io/http/RyHttpContext.h"
#include "core/platform/fs/FileStatus.h"
#include "core/platform/sock/SocketAddress.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace {

constexpr std::uint64_t kMaxBodyBytes = 16777216;
constexpr std::uint32_t kGroupOrOtherRead = 0044;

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
    if (!loadServicesFile())
        return false;
    guard.configure(mcpToken, allowedOrigin, isLoopbackText(bind));
    app = std::make_unique<RyHttpApp>();
    app->setDispatchMode(RyHttpDispatchMode::Inline);
    RyHttpServerLimits limits = app->limits();
    limits.maxBodyBytes = kMaxBodyBytes;
    app->setLimits(limits);
    RyHttpServerTimeouts timeouts = app->timeouts();
    if (TEST_bodyTimeoutMs > 0)
        timeouts.bodyTimeoutMs = TEST_bodyTimeoutMs;
    app->setTimeouts(serverTimeouts(timeouts, services));
    registerRoutes();
    app->setHeadCheck([this](const RyHttpRequest& head, RyHttpResponse& refusal) {
        return guard.admitHead(head, refusal);
    });

    bool listening = false;
    if (!certificatePath.empty() && !keyPath.empty()) {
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
        app.reset();
        return false;
    }
    return true;
}

RyHttpServerTimeouts McpBridge::serverTimeouts(RyHttpServerTimeouts base, const McpBridgeServices& services)
{
    // A forwarded call may wait its service's whole time-out, plus the
    // slack to build and send the result.
    std::int64_t longest = base.bodyTimeoutMs;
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
    const RyString path = normalizeMcpPath(mcpPath);
    app->route("OPTIONS", path, [this](RyHttpContext& context) { handleMcpOptions(context); });
    app->get(path, [this](RyHttpContext& context) { handleMcpGet(context); });
    app->post(path, [this](RyHttpContext& context) { handleMcpPost(context); });
    app->del(path, [this](RyHttpContext& context) { handleMcpDelete(context); });
}
