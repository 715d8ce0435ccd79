// The agent program: one HalvoVpnAgent in one event loop.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT end the loop through the application's
// console-control handler; main then destroys the agent, whose destructor
// takes the agent's routes and rules off the host. Nothing here may leave
// the process any other way.
#include "client/agent/HalvoVpnAgent.h"
#include "client/agent/NodeConfig.h"
#include "core/base/RyLogStream.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyCrashHandler.h"
#include "core/runtime/RyTimer.h"

#include <utility>

int main(int argc, char** argv)
{
    installCrashReporting("HalvoVpnAgent", "halvo.client.agent.crash");
    if (hasCrashTestSwitch(argc, argv))
        triggerCrashTestFault();

    RyCoreApplication application(argc, argv);
    StartOptions options = commandLineStartOptions(application.arguments());

    RyJsonObject config;
    RyString error;
    const bool loaded = loadNodeConfigFromArguments(application, config, error);
    if (!loaded && !error.isEmpty()) {
        RY_LOG_ERROR("ry.core.remote.ryremoteobjectnode") << "[RyNode] invalid config: " << error;
        return 2;
    }
    completeStartOptions(options, application.arguments(), loaded ? &config : nullptr);
    applyWatchdogOptions(application, options.options);

    // The root goes in with the construction: the base makes its scope
    // folders there, and a program given --config_root leaves its working
    // folder alone. loadConfigRoot still runs for the agent's configLoaded.
    HalvoVpnAgent::Parts parts;
    parts.configRoot = options.configRoot;
    HalvoVpnAgent agent(options.sys, options.ns, options.name, nullptr, std::move(parts));
    if (!options.configRoot.isEmpty())
        agent.loadConfigRoot(options.configRoot);
    for (const auto& [key, value] : options.params)
        agent.setConfigValue(key, value, options.saveToDisk, options.publish);
    if (options.durationMs > 0)
        RyTimer::singleShot(options.durationMs, [&application] { application.quit(); });
    return application.exec(0);
}
