#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"

RyLaunchController::RyLaunchController(RyCoreApplication* application_, const RyJsonObject&, const RyString& baseDir_,
                                       const RyString&, const RyString& sys_, std::int32_t, bool preferExeSuffix_,
                                       const RyString&, std::uint16_t, const RyString&, RyObject* parent)
    : RyObject(parent), application(application_), baseDir(baseDir_), sys(sys_), preferExeSuffix(preferExeSuffix_)
{
}

RyLaunchController::~RyLaunchController() = default;

void RyLaunchController::requestGlobalShutdown_(const RyString&, int) {}

bool RyLaunchController::startUnits_(const DesiredUnitSet& desired, const RyList<RyString>& orderedKeys,
                                     const std::set<RyString>& selectedKeys, RyString& error)
{
    error = RyString();
    if (orderedKeys.isEmpty() || selectedKeys.empty())
        return true;
    for (const RyString& key : orderedKeys) {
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
        unit->cleanExitCallback = [this](const RyString& runtimeId, int exitCode) {
            requestGlobalShutdown_(runtimeId, exitCode);
        };
        if (!unit->start()) {
            unit->deleteLater();
            error = RyString((isNode ? "failed to start managed node: " : "failed to start managed container: ") +
                             key.toStdString());
            return false;
        }
        units.emplace(key, std::move(entry));
    }
    return true;
}
