/*
 * Turns the launcher's desired state into running units and ties their lives together. start()
 * parses the state, starts the units in the parsed order and opens the control listener last; if a
 * unit or the listener fails, the units already running are stopped. The units table is the shared
 * state: startUnits_ fills it and stopAllUnits_ walks it. A unit's clean exit comes back through
 * its callback to requestGlobalShutdown_, which stops all units and quits the application from a
 * later loop pass.
 */
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/base/RyLogStream.h"
#include "core/io/RyTcpServer.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <vector>

RyLaunchController::RyLaunchController(RyCoreApplication* application_, const RyJsonObject& root,
                                       const RyString& baseDir_, const RyString& configPath_, const RyString& sys_,
                                       std::int32_t durationMs_, bool preferExeSuffix_,
                                       const RyString& controlBind_, std::uint16_t controlPort_,
                                       const RyString& controlToken_, RyObject* parent)
    : RyObject(parent), application(application_), desiredState(RyLaunchState::redactDesiredState(root)),
      baseDir(baseDir_), configPath(configPath_), sys(sys_), durationMs(durationMs_),
      preferExeSuffix(preferExeSuffix_), controlBind(controlBind_.isEmpty() ? RyString("127.0.0.1") : controlBind_),
      controlPort(controlPort_), controlToken(controlToken_), controlServer(this)
{
    // Port 0 turns the control API off: startControlListener_ then opens nothing, and the log
    // capture is not installed either.
    if (controlPort != 0)
        installLogCapture_();
    registerRoutes_();
}

RyLaunchController::~RyLaunchController()
{
    removeLogSink_();
    closeLogStreamClients_();
}

const ManagedUnit& RyLaunchController::unit(const RyString& key) const
{
    // Static, so that the returned reference stays valid for a key that is not in the table.
    static const ManagedUnit empty;
    const auto found = units.find(key);
    return found == units.end() ? empty : found->second;
}

bool RyLaunchController::start(RyString& error)
{
    error = RyString();
    DesiredUnitSet desired;
    if (!RyLaunchManifest::parseDesiredUnits_(desiredState, baseDir, sys, preferExeSuffix, desired, error))
        return false;
    // The first start selects every key. Selection and order are separate arguments, so a part of
    // the units can be started in the same order.
    const std::set<RyString> all(desired.orderedKeys.begin(), desired.orderedKeys.end());
    if (!startUnits_(desired, desired.orderedKeys, all, error)) {
        // Units started before the one that failed are already in the table and running, so they
        // are stopped here.
        stopAllUnits_();
        return false;
    }
    if (!startControlListener_(error)) {
        stopAllUnits_();
        return false;
    }
    return true;
}

void RyLaunchController::stopAllUnits_()
{
    // The keys are copied first, so the walk holds no iterator into a table that may change under
    // it.
    std::vector<RyString> keys;
    keys.reserve(units.size());
    for (const auto& [key, entry] : units)
        keys.push_back(key);
    for (const RyString& key : keys) {
        // A stop emits signals whose handlers may change the table.
        const auto found = units.find(key);
        if (found == units.end())
            continue;
        // Both pointers are read before the first stop, because the entry itself may be gone once
        // that call returns.
        LaunchNodeProcess* node = found->second.node;
        LaunchContainerProcess* container = found->second.container;
        if (node != nullptr)
            node->stop();
        if (container != nullptr)
            container->stop();
    }
}

void RyLaunchController::requestGlobalShutdown_(const RyString& runtimeId, int exitCode)
{
    // The first clean exit wins: a second unit ending before the queued shutdown runs adds
    // nothing.
    if (globalShutdownRequested)
        return;
    globalShutdownRequested = true;
    // After the unit's exit handler has returned; never on a controller that
    // went meanwhile, nor on a new object at its address.
    RyTimer::singleShot(0, makeGuardedCallback(RyPointer<RyLaunchController>(this),
                                               std::function<void()>([this, runtimeId, exitCode] {
                                                   RY_LOG_WARNING("")
                                                       << "[launcher] clean exit requested global shutdown id="
                                                       << runtimeId << " exitCode=" << exitCode;
                                                   stopAllUnits_();
                                                   RyCoreApplication* app =
                                                       application != nullptr ? application
                                                                              : RyCoreApplication::instance();
                                                   if (app != nullptr)
                                                       app->quit();
                                               })));
}

bool RyLaunchController::startControlListener_(RyString& error)
{
    error = RyString();
    // No port is a success, not an error: the launcher runs its units without a control API.
    if (controlPort == 0)
        return true;
    // A port without a token fails the whole start, and start() then stops the units it has just
    // launched.
    if (controlToken.isEmpty()) {
        error = RyString("control API requires --control_token");
        return false;
    }
    // listen() closes the listener first; the TLS listener is never opened.
    if (!controlServer.listen(controlBind, controlPort)) {
        error = RyString("failed to start control API on " + controlBind.toStdString() + ":" +
                         std::to_string(controlPort));
        return false;
    }
    RY_LOG_DEBUG("") << "[launcher] control API listening on " << controlBind << ":"
                     << static_cast<int>(controlServer.tcpServer()->boundPort());
    return true;
}

bool RyLaunchController::startUnits_(const DesiredUnitSet& desired, const RyList<RyString>& orderedKeys,
                                     const std::set<RyString>& selectedKeys, RyString& error)
{
    error = RyString();
    if (orderedKeys.isEmpty() || selectedKeys.empty())
        return true;
    for (const RyString& key : orderedKeys) {
        // A key already in the table is passed over, so a repeated call starts no second child.
        // With the order a, b, c, the selection a, c and a already present, only c is started.
        if (selectedKeys.count(key) == 0 || units.count(key) != 0)
            continue;
        const auto found = desired.units.find(key);
        if (found == desired.units.end())
            continue;
        const LaunchUnitRecord& record = found->second;
        const bool isNode = record.kind == RyString("node");
        ManagedUnit entry;
        entry.record = record;
        LaunchUnitProcess* unit = nullptr;
        if (isNode)
            unit = entry.node = new LaunchNodeProcess(record.spec, baseDir, sys, preferExeSuffix, this);
        else
            unit = entry.container = new LaunchContainerProcess(record.spec, baseDir, sys, preferExeSuffix, this);
        // The shared listing and the callback are set before start(), because the child may end,
        // or the first check fall due, soon after it.
        unit->presence = &presence;
        unit->cleanExitCallback = [this](const RyString& runtimeId, int exitCode) {
            requestGlobalShutdown_(runtimeId, exitCode);
        };
        if (!unit->start()) {
            // A unit that did not start never enters the table. Those started earlier in the loop
            // keep running, and stopping them is left to the caller.
            unit->deleteLater();
            error = RyString((isNode ? "failed to start managed node: " : "failed to start managed container: ") +
                             key.toStdString());
            return false;
        }
        units.emplace(key, std::move(entry));
    }
    return true;
}
