// McpBridge: the bridge program's one object. It loads the services file,
// builds the HTTP application, registers the bridge's routes and listens,
// plain or with TLS.
//
// Routes, in registration order (mcpPath normalised): OPTIONS, GET, POST
// and DELETE on mcpPath (the MCP endpoint: one JSON-RPC message per POST,
// 405 for GET, DELETE ends a session, OPTIONS answers pre-flights), then
// GET "/help", "/services" and "/services/:serviceId". Every handler but
// OPTIONS passes the access guard first (McpBridgeGuard), which also checks
// every request head before its body is read.
//
// The endpoint speaks "2025-06-18". An initialize asking for another
// version gets the normal result naming "2025-06-18", and the client
// decides: the protocol's lifecycle has the server answer with a version it
// supports. Request ids come back with the type they were sent with, since
// every body is read with quoted values kept.
//
// start's refusals, each also followed by the caller's "Unable to start on"
// line (texts to standard error):
//   "[McpBridge] Refusing to listen on <bind> without mcp_token"
//       a bind that is not loopback ("localhost" in any letter case or a
//       literal in 127.0.0.0/8, ::1, ::ffff:127.x) without a token: the
//       bridge would forward anyone's calls, tokens added, to the private
//       services; checked before the services file is read
//   the services file's line (McpBridgeServices)
//   the listeners' own lines ("TLS init failed: ..." and the like)
// and its warnings, after which it goes on:
//   "[McpBridge] tls_cert_path and tls_key_path must both be set; serving plain HTTP"
//   "[McpBridge] TLS key file is readable by other users: <path>"
//
// Memory: at most kMaxSessions connections and kMaxInFlightRequests
// requests at once, and the bytes of bodies and replies within byteBudget
// (McpBridgeByteBudget: 503 past it, also for a head whose content-length
// would pass it).
//
// Threads: the loop thread of the program's RyCoreApplication; handlers run
// there on pooled fibers (Inline dispatch). A handler parked when the loop
// ends never resumes, so the owner destroys the bridge after exec returns.
#pragma once

#include "client/mcp_bridge/McpBridgeByteBudget.h"
#include "client/mcp_bridge/McpBridgeGuard.h"
#include "client/mcp_bridge/McpBridgeOffLoop.h"
#include "client/mcp_bridge/McpBridgeServices.h"
#include "client/mcp_bridge/McpBridgeSessions.h"
#include "client/mcp_bridge/McpBridgeUpstream.h"
#include "core/app/RyHttpApp.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <memory>
#include <string>

class McpBridge {
public:
    McpBridge();
    // Closes the server (listeners, then connections) and deletes it.
    ~McpBridge();
    McpBridge(const McpBridge&) = delete;
    McpBridge& operator=(const McpBridge&) = delete;

    void setServicesFile(const RyString& path) { servicesFile = path.trimmed(); }
    void setMcpToken(const RyString& token) { mcpToken = token.trimmed(); }
    void setAllowedOrigin(const RyString& origin) { allowedOrigin = origin.trimmed(); }
    void setMcpPath(const RyString& path) { mcpPath = normalizeMcpPath(path); }

    // True when listening (see above). Both paths non-empty as passed in:
    // TLS; otherwise plain HTTP. A failed start leaves no application.
    bool start(const RyString& bind, std::uint16_t port, const std::string& certificatePath,
               const std::string& keyPath);

    bool loadServicesFile() { return services.load(servicesFile); }
    std::shared_ptr<const McpBridgeServiceRecord> findService(const RyString& id) const { return services.find(id); }
    static RyJsonObject servicePublicJson(const McpBridgeServiceRecord& record)
    {
        return McpBridgeServices::publicJson(record);
    }

    // Trimmed; "/mcp" when empty; a leading "/" added; trailing "/" removed
    // while longer than one character.
    static RyString normalizeMcpPath(const RyString& path);
    // "localhost" in any letter case, or a literal that reads as loopback;
    // names are never resolved.
    static bool isLoopbackText(const RyString& bind);

    RyHttpApp* application() const noexcept { return app.get(); }

    // `base` with the handler time-out raised to cover the slowest service:
    // the larger of bodyTimeoutMs and the largest timeoutMs + 5000 (capped
    // at the int32 range).
    static RyHttpServerTimeouts serverTimeouts(RyHttpServerTimeouts base, const McpBridgeServices& services);
    // When above 0, the server's bodyTimeoutMs (tests of the handler wait).
    std::int32_t TEST_bodyTimeoutMs = 0;

    // The MCP endpoint (McpBridgeEndpoint.cpp).
    void handleMcpPost(RyHttpContext& context);
    void handleMcpGet(RyHttpContext& context);
    void handleMcpDelete(RyHttpContext& context);
    void handleMcpOptions(RyHttpContext& context);
    // The envelope; `sessionId` the new session's id, or empty.
    RyJsonObject handleInitialize(const RyJsonObject& request, RyString& sessionId);
    RyJsonObject dispatchMethod(const RyJsonObject& request, const std::shared_ptr<McpBridgeSession>& session);
    RyJsonObject handleToolsCall(const RyJsonObject& request);
    std::shared_ptr<McpBridgeSession> createSession(const RyString& protocolVersion, const RyString& clientName,
                                                    const RyString& clientVersion);
    std::shared_ptr<McpBridgeSession> findSession(const RyString& id) { return sessions.find(id); }
    bool deleteSession(const RyString& id) { return sessions.remove(id); }
    // The tools (McpBridgeTools.cpp): {"tools": [three definitions]}, and
    // one call's tool result. callBridgeTool may park its fiber while a
    // call is forwarded; other requests are served meanwhile.
    RyJsonObject toolsList() const;
    RyJsonObject callBridgeTool(const RyString& name, const RyJsonObject& arguments);

    // The information routes (McpBridgeInfo.cpp).
    void handleHelp(RyHttpContext& context);
    void handleListServices(RyHttpContext& context);
    void handleGetService(RyHttpContext& context);

    bool authorizeRequest(RyHttpContext& context) { return guard.authorizeRequest(context); }
    // 503 {"error": "Too many bytes in flight"} with "retry-after: 1".
    static void refuseBytesInFlight(RyHttpContext& context);
    // The budget's name for a request's connection: peer address and port.
    static std::string connectionKey(const RyHttpRequest& request);

    std::unique_ptr<RyHttpApp> app;
    RyString servicesFile;
    RyString mcpPath = "/mcp";
    RyString mcpToken;
    RyString allowedOrigin;
    McpBridgeServices services;
    McpBridgeSessions sessions;
    McpBridgeGuard guard;
    McpBridgeUpstream upstream;
    McpBridgeByteBudget byteBudget;
    McpBridgeOffLoop offLoop;

    // The server's limits: sessions at once, and requests in flight (room
    // for every waiting upstream call and as many quick requests).
    static constexpr std::uint64_t kMaxSessions = 512;
    static constexpr std::uint64_t kMaxInFlightRequests = McpBridgeUpstream::kMaxWaiting * 2;

private:
    void registerRoutes();
    void registerMcpRoutes();
};

// The nine lines of "/help" for the MCP path `mcpPath`, each ended by "\n".
RyString mcpBridgeHelpText(const RyString& mcpPath);
