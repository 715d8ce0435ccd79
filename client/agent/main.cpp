// The agent program: one HalvoVpnAgent in one event loop.
//
// An unknown option or a "--duration_ms" that is no whole number ends it with
// one line on standard error and exit code 2 before anything starts.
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
#include "core/runtime/RyOptionTable.h"
#include "core/runtime/RyTimer.h"

#include <cstdint>
#include <utility>

int main(int argc, char** argv)
{
    installCrashReporting("HalvoVpnAgent", "halvo.client.agent.crash");
    if (hasCrashTestSwitch(argc, argv))
        triggerCrashTestFault();

    RyCoreApplication application(argc, argv);
    // Every key the start options read, and the crash-test switches (taken
    // from argv above); the flags keep the framework's integer reading.
    static const RyOptionTable table = {
        RyOptionTable::text("sys"),         RyOptionTable::text("ns"),
        RyOptionTable::text("namespace"),   RyOptionTable::text("name"),
        RyOptionTable::text("object"),      RyOptionTable::number("duration_ms", INT32_MIN, INT32_MAX),
        RyOptionTable::text("publish_to_shm"), RyOptionTable::text("save_to_disk"),
        RyOptionTable::text("config_root"), RyOptionTable::text("config_file"),
        RyOptionTable::text("config_json"), RyOptionTable::text("crash_test"),
        RyOptionTable::text("crash-test"),  RyOptionTable::text("crash-handler-smoke"),
    };
    if (const int refused = table.refuse("HalvoVpnAgent", application.arguments()))
        return refused;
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
