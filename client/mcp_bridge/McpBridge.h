// McpBridge: the bridge program's one object. It loads the services file,
// builds the HTTP application, registers the bridge's routes and listens,
// plain or with TLS.
//
// Routes, in registration order (mcpPath normalised): OPTIONS, GET, POST
// and DELETE on mcpPath, then GET "/help", "/services" and
// "/services/:serviceId". Until their handlers exist each answers 501
// "Not Implemented".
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
// Threads: the loop thread of the program's RyCoreApplication; handlers run
// there on pooled fibers (Inline dispatch). A handler parked when the loop
// ends never resumes, so the owner destroys the bridge after exec returns.
#pragma once

#include "client/mcp_bridge/McpBridgeServices.h"
#include "core/io/http/app/RyHttpApp.h"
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

    std::unique_ptr<RyHttpApp> app;
    RyString servicesFile;
    RyString mcpPath = "/mcp";
    RyString mcpToken;
    RyString allowedOrigin;
    McpBridgeServices services;

private:
    void registerRoutes();
    void registerMcpRoutes();
};
