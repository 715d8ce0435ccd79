/*
 * Turns the command line and one environment variable into a running bridge and a process exit
 * code. Settings flow from the argument map through McpBridgeOptions into the bridge's setters,
 * which are called before start. A failing step returns early, so the event loop is entered only
 * with a bridge that has started. The application object outlives the bridge because the bridge is
 * held in an inner block.
 */
#include "client/mcp_bridge/McpBridgeEntry.h"

#include "client/mcp_bridge/McpBridge.h"
#include "client/mcp_bridge/McpBridgeOptions.h"
#include "client/mcp_bridge/McpBridgeToken.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyLongDelay.h"
#include "core/runtime/RyOptionBlanking.h"

#include <cstdio>
#include <memory>
#include <string>

namespace {

int unableToStart(const McpBridgeOptions& options)
{
    std::fprintf(stderr, "[McpBridge] Unable to start on %s:%u\n", options.bind.toStdString().c_str(),
                 static_cast<unsigned>(options.port));
    std::fflush(stderr);
    return 2;
}

}  // namespace

int runMcpBridge(int argc, char** argv)
{
    // Read and removed before the application starts its threads.
    const std::string environmentToken = ry::plat::environmentValue(McpBridgeToken::kVariable);
    if (!environmentToken.empty())
        (void)ry::plat::removeEnvironmentVariable(McpBridgeToken::kVariable);
    RyCoreApplication application(argc, argv);
    // A non-zero result becomes the exit code, before the token is resolved or a bridge exists.
    if (const int refused = McpBridgeOptions::table().refuse("HalvoMcpBridgeAgent", application.arguments()))
        return refused;
    const McpBridgeOptions options = McpBridgeOptions::fromArguments(application.arguments());
    // Must follow fromArguments: the token has to be read before its text in argv is overwritten.
    if (blankOptionValue(argc, argv, "mcp_token")) {
        std::fprintf(stderr, "%s\n", McpBridgeToken::kCommandLineWarning);
        std::fflush(stderr);
    }
    RyString token;
    std::string tokenError;
    if (!McpBridgeToken::resolve(options.mcpTokenGiven, options.mcpToken, options.mcpTokenFile, environmentToken,
                                 token, tokenError)) {
        std::fprintf(stderr, "%s\n", tokenError.c_str());
        return unableToStart(options);
    }
    // Declared outside the block so that exec's result survives the destruction of the bridge at
    // the closing brace.
    int code = 0;
    {
        auto bridge = std::make_unique<McpBridge>();
        bridge->setServicesFile(options.servicesFile);
        bridge->setMcpPath(options.mcpPath);
        bridge->setMcpToken(token);
        bridge->setAllowedOrigin(options.allowedOrigin);
        if (!bridge->start(options.bind, options.port, options.tlsCertPath.toStdString(),
                           options.tlsKeyPath.toStdString()))
            return unableToStart(options);
        // Printed only after start succeeded, so a program reading the pipe can take this line as
        // the sign that the bridge is ready.
        std::fprintf(stdout, "[McpBridge] listening on %s:%u path %s\n", options.bind.toStdString().c_str(),
                     static_cast<unsigned>(options.port), options.mcpPath.toStdString().c_str());
        std::fflush(stdout);
        // With 0 no timer is set, and the loop runs until something else ends it.
        if (options.durationMs > 0)
            RyLongDelay::singleShot(options.durationMs, [&application] { application.quit(); });
        code = application.exec();
    }
    return code;
}
