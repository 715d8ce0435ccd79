// Replacing the desired state at run time: impact, the waiting stop, the
// restart from the new state and the rollback.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/base/RyLogStream.h"
#include "core/runtime/RyRuntimeFunctions.h"
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kStepMs = 50;
constexpr int kGentleWaitMs = 3000;
constexpr int kKillWaitMs = 2000;

// Waits in steps while `busy` holds, for at most `limitMs`; answers whether
// it still holds. The steps park the calling fiber, so the loop serves
// other requests meanwhile.
bool stillBusyAfter(const std::function<bool()>& busy, int limitMs)
{
    for (int waited = 0; busy() && waited < limitMs; waited += kStepMs)
        cooperativeSleep(kStepMs);
    return busy();
}

std::set<RyString> keySet(const RyList<RyString>& keys)
{
    return std::set<RyString>(keys.begin(), keys.end());
}

}  // namespace

bool RyLaunchController::stopUnits_(const RyList<RyString>& unitKeys)
{
    RyString ignored;
    return stopUnits_(unitKeys, ignored);
}

bool RyLaunchController::stopUnits_(const RyList<RyString>& unitKeys, RyString& error)
{
    error = RyString();
    struct Stopping {
        RyString key;
        std::vector<LaunchUnitProcess*> objects;
    };
    std::vector<Stopping> listed;
    for (const RyString& key : unitKeys) {
        const auto found = units.find(key);
        if (found == units.end())
            continue;
        Stopping entry{key, {}};
        if (found->second.node != nullptr)
            entry.objects.push_back(found->second.node);
        if (found->second.container != nullptr)
            entry.objects.push_back(found->second.container);
        listed.push_back(std::move(entry));
    }
    const auto running = [this](const LaunchUnitProcess* unit) {
        if (unitStillRunning)
            return unitStillRunning(*unit);
        // A killed child may still be on its way out after the device
        // closed; its successor must not race it for a port or a lock.
        return unit->process != nullptr && (unit->process->isRunning() || !unit->process->childGone());
    };
    const auto entryRunning = [&running](const Stopping& entry) {
        for (const LaunchUnitProcess* unit : entry.objects)
            if (running(unit))
                return true;
        return false;
    };
    const auto anyRunning = [&] {
        for (const Stopping& entry : listed)
            if (entryRunning(entry))
                return true;
        return false;
    };

    // Every request first, then one wait for all: the waits of one call stay
    // within 5 s however many units change.
    for (const Stopping& entry : listed)
        for (LaunchUnitProcess* unit : entry.objects)
            unit->stopGently();
    if (stillBusyAfter(anyRunning, kGentleWaitMs)) {
        for (const Stopping& entry : listed)
            for (LaunchUnitProcess* unit : entry.objects) {
                unit->stopping = true;
                if (unit->checkTimer != nullptr)
                    unit->checkTimer->stop();
                if (unit->process != nullptr && unit->process->isRunning())
                    unit->process->shutdown_(RyProcess::Kill, false);
            }
        (void)stillBusyAfter(anyRunning, kKillWaitMs);
    }

    bool ok = true;
    for (const Stopping& entry : listed) {
        if (entryRunning(entry)) {
            if (ok)
                error = RyString("failed to stop managed unit: " + entry.key.toStdString());
            ok = false;
            continue;
        }
        for (LaunchUnitProcess* unit : entry.objects)
            unit->deleteLater();
        units.erase(entry.key);
    }
    return ok;
}

RyList<RyString> RyLaunchController::computeImpactedUnits_(const DesiredUnitSet& current,
                                                           const DesiredUnitSet& nextSet,
                                                           const std::vector<DeployArtifact>& artifacts)
{
    RyList<RyString> impacted;
    for (const auto& [key, record] : current.units) {
        const auto next = nextSet.units.find(key);
        if (next == nextSet.units.end() ||
            RyLaunchState::jsonCompactText(RyJsonValue(record.spec)).toStdString() !=
                RyLaunchState::jsonCompactText(RyJsonValue(next->second.spec)).toStdString())
            RyLaunchState::appendUniqueKey(impacted, key);
    }
    for (const auto& [key, record] : nextSet.units)
        if (current.units.count(key) == 0)
            RyLaunchState::appendUniqueKey(impacted, key);
    for (const DeployArtifact& artifact : artifacts)
        if (!artifact.identical)
            RyLaunchState::appendUniqueKey(impacted, artifact.ownerKey);
    return impacted;
}

bool RyLaunchController::resolveArtifactDestinations_(std::vector<DeployArtifact>& artifacts,
                                                      const DesiredUnitSet& nextSet, ApplyReport& report,
                                                      RyString& error)
{
    (void)nextSet;
    (void)report;
    error = RyString();
    if (artifacts.empty())
        return true;
    // Until files can be replaced safely a job with artifacts fails here,
    // before any unit stops, and says why.
    error = RyString("artifact replacement is not available in this build");
    return false;
}

bool RyLaunchController::replaceArtifacts_(const std::vector<DeployArtifact>& artifacts,
                                           std::vector<ArtifactBackup>& backups, ApplyReport& report,
                                           RyString& error, const RyString& jobId)
{
    (void)backups;
    (void)report;
    (void)jobId;
    error = RyString();
    return artifacts.empty();
}

void RyLaunchController::rollbackArtifacts_(const std::vector<ArtifactBackup>& backups)
{
    (void)backups;
}

void RyLaunchController::setDeployJobPhase_(const RyString& jobId, const RyString& phase, const RyString& status)
{
    if (jobId.isEmpty())
        return;
    const auto found = deployJobs.find(jobId);
    if (found == deployJobs.end())
        return;
    found->second.phase = phase;
    if (!status.isEmpty())
        found->second.status = status;
}

bool RyLaunchController::applyDesiredState_(const RyJsonObject& requested,
                                            const std::vector<DeployArtifact>& artifacts, ApplyReport& report,
                                            RyString& error, std::int32_t& answerStatus, const RyString& jobId)
{
    report = ApplyReport();
    error = RyString();
    answerStatus = 500;
    if (configPath.isEmpty()) {
        answerStatus = 403;
        error = RyString("mutations require startup with --config_file");
        return false;
    }
    RyJsonObject next;
    if (!normalizeIncomingDesiredState_(requested, next, error)) {
        answerStatus = 400;
        return false;
    }
    const RyString running("running");
    setDeployJobPhase_(jobId, RyString("validating"), running);
    DesiredUnitSet current;
    if (!RyLaunchManifest::parseDesiredUnits_(desiredState, baseDir, sys, preferExeSuffix, current, error)) {
        answerStatus = 500;
        return false;
    }
    DesiredUnitSet nextSet;
    if (!RyLaunchManifest::parseDesiredUnits_(next, baseDir, sys, preferExeSuffix, nextSet, error)) {
        answerStatus = 400;
        return false;
    }
    std::vector<DeployArtifact> resolved = artifacts;
    if (!resolveArtifactDestinations_(resolved, nextSet, report, error)) {
        answerStatus = 400;
        return false;
    }
    report.impactedUnits = computeImpactedUnits_(current, nextSet, resolved);
    const bool changed = RyLaunchState::jsonCompactText(RyJsonValue(next)).toStdString() !=
                         RyLaunchState::jsonCompactText(RyJsonValue(desiredState)).toStdString();

    if (report.impactedUnits.isEmpty()) {
        if (changed) {
            setDeployJobPhase_(jobId, RyString("persisting_state"), running);
            if (!persistDesiredState_(next, error)) {
                answerStatus = 500;
                return false;
            }
            desiredState = next;
        }
        return true;
    }

    const RyJsonObject previousState = desiredState;
    const RyList<RyString> targets = report.impactedUnits;
    const std::set<RyString> targetSet = keySet(targets);
    std::vector<ArtifactBackup> backups;
    RyString discarded;

    setDeployJobPhase_(jobId, RyString("stopping_units"), running);
    if (!stopUnits_(targets, error)) {
        answerStatus = 500;
        return false;
    }
    if (!replaceArtifacts_(resolved, backups, report, error, jobId)) {
        answerStatus = 500;
        rollbackArtifacts_(backups);
        (void)startUnits_(current, current.orderedKeys, targetSet, discarded);
        return false;
    }
    bool manifestRewritten = false;
    if (changed) {
        setDeployJobPhase_(jobId, RyString("persisting_state"), running);
        if (!persistDesiredState_(next, error)) {
            answerStatus = 500;
            rollbackArtifacts_(backups);
            (void)startUnits_(current, current.orderedKeys, targetSet, discarded);
            return false;
        }
        manifestRewritten = true;
    }
    setDeployJobPhase_(jobId, RyString("reconciling_runtime"), running);
    if (startUnits_(nextSet, nextSet.orderedKeys, targetSet, error)) {
        desiredState = next;
        return true;
    }

    answerStatus = 500;
    (void)stopUnits_(targets);
    if (manifestRewritten) {
        RyString rollbackError;
        if (!persistDesiredState_(previousState, rollbackError)) {
            RY_LOG_WARNING("") << "[launcher] failed to rollback config file:" << rollbackError;
        }
    }
    rollbackArtifacts_(backups);
    RyString restoreError;
    if (!startUnits_(current, current.orderedKeys, targetSet, restoreError)) {
        RY_LOG_WARNING("") << "[launcher] failed to restore previous runtime:" << restoreError;
    }
    return false;
}
