#include "client/mcp_bridge/McpBridgeEntry.h"

#include "client/mcp_bridge/McpBridge.h"
#include "client/mcp_bridge/McpBridgeOptions.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyLongDelay.h"

#include <cstdio>
#include <memory>

int runMcpBridge(int argc, char** argv)
{
    RyCoreApplication application(argc, argv);
    if (const int refused = McpBridgeOptions::table().refuse("HalvoMcpBridgeAgent", application.arguments()))
        return refused;
    const McpBridgeOptions options = McpBridgeOptions::fromArguments(application.arguments());
    int code = 0;
    {
        auto bridge = std::make_unique<McpBridge>();
        bridge->setServicesFile(options.servicesFile);
        bridge->setMcpPath(options.mcpPath);
        bridge->setMcpToken(options.mcpToken);
        bridge->setAllowedOrigin(options.allowedOrigin);
        if (!bridge->start(options.bind, options.port, options.tlsCertPath.toStdString(),
                           options.tlsKeyPath.toStdString())) {
            std::fprintf(stderr, "[McpBridge] Unable to start on %s:%u\n", options.bind.toStdString().c_str(),
                         static_cast<unsigned>(options.port));
            std::fflush(stderr);
            return 2;
        }
        std::fprintf(stdout, "[McpBridge] listening on %s:%u path %s\n", options.bind.toStdString().c_str(),
                     static_cast<unsigned>(options.port), options.mcpPath.toStdString().c_str());
        std::fflush(stdout);
        if (options.durationMs > 0)
            RyLongDelay::singleShot(options.durationMs, [&application] { application.quit(); });
        code = application.exec();
    }
    return code;
}
