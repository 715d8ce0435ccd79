// Replacing the desired state at run time: impact, the waiting stop, the
// restart from the new state and the rollback.
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include "core/base/RyLogStream.h"
#include "core/fs/RyDirPlatform.h"
#include "core/io/RyFile.h"
#include "core/platform/fs/PathSafety.h"
#include "core/platform/handle/ErrorNumbers.h"
#include "core/runtime/RyRuntimeFunctions.h"
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"
#include "tools/RyNode/RyLaunch/RyLaunchDeploy.h"
#include "tools/RyNode/RyLaunch/RyLaunchFiles.h"
#include "tools/RyNode/RyLaunch/RyLaunchState.h"

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// Moves the running launcher from one desired state to another. applyDesiredState_ drives the
// steps: it parses the old and the new state into unit sets, compares them into a list of impacted
// keys, stops those units, replaces files, writes the config file and starts the same keys from
// the new set. When a step after the stop fails, the backups gathered on the way and the old unit
// set are used to go back. The desiredState member takes the new value only at the end, so until
// then it describes what to return to. Waits and large file work park the calling fiber, so other
// requests can run between the steps.
constexpr int kStepMs = 50;
constexpr int kGentleWaitMs = 3000;
constexpr int kKillWaitMs = 2000;

// Waits in steps while `busy` holds, for at most `limitMs`; answers whether
// it still holds. The steps park the calling fiber, so the loop serves
// other requests meanwhile.
bool stillBusyAfter(const std::function<bool()>& busy, int limitMs)
{
    // busy is asked before the first sleep, so a call with nothing running costs no wait. A limit
    // of 3000 allows at most 60 sleeps of 50 ms; time is counted in steps and not read from a
    // clock, so the real wait can be longer.
    for (int waited = 0; busy() && waited < limitMs; waited += kStepMs)
        cooperativeSleep(kStepMs);
    // The loop ends either idle or out of time; asking again tells which.
    return busy();
}

// Lets digests written in different case compare equal: "AB12" becomes "ab12". Other characters
// pass through, so this is no check that the text is hex.
std::string lowerHex(const RyString& text)
{
    std::string value = text.toStdString();
    for (char& c : value)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return value;
}

// Makes the selection for startUnits_. The set carries no start order; that comes from the
// orderedKeys passed beside it.
std::set<RyString> keySet(const RyList<RyString>& keys)
{
    return std::set<RyString>(keys.begin(), keys.end());
}

// Why a new state stops a unit of the current one; a unit the new state
// adds is not stopped, so it has no reason here.
const char* stopReason(const RyString& key, const DesiredUnitSet& current, const DesiredUnitSet& nextSet)
{
    const auto now = current.units.find(key);
    const auto next = nextSet.units.find(key);
    if (now == current.units.end())
        return nullptr;
    if (next == nextSet.units.end())
        return "removed from the desired state";
    // The same text comparison as in computeImpactedUnits_; the two must agree, or the logged
    // reason would be wrong.
    if (RyLaunchState::jsonCompactText(RyJsonValue(now->second.spec)).toStdString() !=
        RyLaunchState::jsonCompactText(RyJsonValue(next->second.spec)).toStdString())
        return "its entry changed";
    // A key with equal entries gets into the impacted list only as the owner of an artifact that
    // is not identical.
    return "its files are replaced";
}

}  // namespace

// For callers with no use for the failing key; the result still tells whether all units stopped.
bool RyLaunchController::stopUnits_(const RyList<RyString>& unitKeys)
{
    RyString ignored;
    return stopUnits_(unitKeys, ignored);
}

// Keys without an entry in units are passed over, so an empty list or one of new units succeeds at
// once. A unit that outlives both waits keeps its entry, which stops startUnits_ from starting a
// second one beside it.
bool RyLaunchController::stopUnits_(const RyList<RyString>& unitKeys, RyString& error)
{
    error = RyString();
    struct Stopping {
        RyString key;
        std::vector<LaunchUnitProcess*> objects;
    };
    // These plain pointers are held across waits in which other code runs, so nothing else may
    // delete the listed unit objects before this call ends.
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
    // When unitStillRunning is set it replaces the whole test; otherwise a unit without a process
    // counts as stopped.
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
                // A process that is already closed is not killed again; if its child is still
                // leaving, the second wait covers it.
                if (unit->process != nullptr && unit->process->isRunning())
                    unit->process->shutdown_(RyProcess::Kill, false);
            }
        (void)stillBusyAfter(anyRunning, kKillWaitMs);
    }

    bool ok = true;
    // One stuck unit does not keep the others from being cleaned up. With a and c stopped and b
    // still running, a and c are erased, error names b and the result is false.
    for (const Stopping& entry : listed) {
        if (entryRunning(entry)) {
            if (ok)
                error = RyString("failed to stop managed unit: " + entry.key.toStdString());
            ok = false;
            continue;
        }
        // The object goes later but its entry goes now, so the key is free for a new unit as soon
        // as this call returns.
        for (LaunchUnitProcess* unit : entry.objects)
            unit->deleteLater();
        units.erase(entry.key);
    }
    return ok;
}

// Lists removed and changed units, then added ones, then the owners of differing files. For
// current units a, b and next units b (changed), c, the keys are a, b and c. This is not a start
// order.
RyList<RyString> RyLaunchController::computeImpactedUnits_(const DesiredUnitSet& current,
                                                           const DesiredUnitSet& nextSet,
                                                           const std::vector<DeployArtifact>& artifacts)
{
    RyList<RyString> impacted;
    for (const auto& [key, record] : current.units) {
        const auto next = nextSet.units.find(key);
        // The end test must come first, because the comparison reads through next.
        if (next == nextSet.units.end() ||
            RyLaunchState::jsonCompactText(RyJsonValue(record.spec)).toStdString() !=
                RyLaunchState::jsonCompactText(RyJsonValue(next->second.spec)).toStdString())
            RyLaunchState::appendUniqueKey(impacted, key);
    }
    for (const auto& [key, record] : nextSet.units)
        if (current.units.count(key) == 0)
            RyLaunchState::appendUniqueKey(impacted, key);
    // A file already in place causes no restart of its owner. The identical flag is set by
    // resolveArtifactDestinations_, which must have run before; it starts as false, so without
    // that step each owner would be restarted.
    for (const DeployArtifact& artifact : artifacts)
        if (!artifact.identical)
            RyLaunchState::appendUniqueKey(impacted, artifact.ownerKey);
    return impacted;
}

// Works out where each artifact goes and whether the same content is already there. It changes
// nothing on disk and runs before any unit is stopped, so a refusal here leaves the running units
// alone. The first bad artifact ends it with the list partly filled in.
bool RyLaunchController::resolveArtifactDestinations_(std::vector<DeployArtifact>& artifacts,
                                                      const DesiredUnitSet& nextSet, ApplyReport& report,
                                                      RyString& error)
{
    error = RyString();
    for (DeployArtifact& artifact : artifacts) {
        const auto owner = nextSet.units.find(artifact.ownerKey);
        if (owner == nextSet.units.end()) {
            error = RyString("artifact owner is unknown in desiredState: " + artifact.ownerKey.toStdString());
            return false;
        }
        const RyString unsafe("unsafe artifact relativePath: " + artifact.relativePath.toStdString());
        if (!RyLaunchDeploy::isSafeRelativePath(artifact.relativePath)) {
            error = unsafe;
            return false;
        }
        artifact.destinationPath = RyLaunchDeploy::resolveArtifactPath(owner->second.artifactRoot, artifact.relativePath);
        if (artifact.destinationPath.isEmpty() || owner->second.artifactRoot.isEmpty()) {
            error = RyString("failed to resolve artifact destination for " + artifact.ownerKey.toStdString());
            return false;
        }
        // Splits at the last slash: "web/js/app.js" gives the folder "web/js" and the file
        // "app.js", while "app.js" alone gives an empty folder.
        const std::string normal = RyLaunchDeploy::normalizeRelativePath(artifact.relativePath).toStdString();
        const std::size_t slash = normal.rfind('/');
        artifact.artifactRoot = owner->second.artifactRoot;
        artifact.relativeFolder = RyString(slash == std::string::npos ? std::string() : normal.substr(0, slash));
        artifact.fileName = RyString(slash == std::string::npos ? normal : normal.substr(slash + 1));
        // The unit owns the folders below its root and may have put links
        // there; the launcher (often root) must never write through one.
        ry::plat::UniqueFd folder;
        // The false asks for no folders to be made, since the request may still be refused;
        // replaceArtifacts_ opens the folder again with true.
        const int opened = ry::plat::openContainedFolder(artifact.artifactRoot.toStdString(),
                                                         artifact.relativeFolder.toStdString(), false, folder);
        // Stays false when the folder does not exist yet. That is no error: the file is new and
        // its folder is made later.
        bool present = false;
        if (opened == 0) {
            ry::plat::PathOwnership entry;
            if (ry::plat::queryEntryAt(folder, artifact.fileName.toStdString(), entry) == 0) {
                if (entry.isLink) {
                    error = unsafe;
                    return false;
                }
                // Anything but a regular file is not read for a digest and so cannot count as
                // identical.
                present = entry.isRegular;
            }
        } else if (opened != ry::plat::systemErrorNumber(ENOENT)) {
            // A link or a file on the way, or a root that cannot be opened.
            error = unsafe;
            return false;
        }
        // Used only where no regular file is replaced: the unit's own executable must be able to
        // run, other new files get 0644.
        artifact.newFileMode =
            RyDirPlatform::instance().absolutePath(owner->second.executable).toStdString() ==
                    artifact.destinationPath.toStdString()
                ? 0755
                : 0644;
        // Cleared so that a value the artifact came with is not taken for the digest of the file
        // on disk.
        artifact.currentSha256 = RyString();
        if (present) {
            RyString digest;
            const RyString path = artifact.destinationPath;
            // Locals can be captured by reference because runOffLoop_ returns only when the work
            // is done.
            runOffLoop_([&digest, &path] { digest = RyLaunchDeploy::sha256HexOfFileOrEmpty(path); });
            artifact.currentSha256 = digest;
        }
        // An empty digest does not count as identical, even against an empty sha256; the file is
        // then replaced.
        artifact.identical = !artifact.currentSha256.isEmpty() &&
                             lowerHex(artifact.currentSha256) == lowerHex(artifact.sha256);
        if (artifact.identical)
            report.skippedFiles.append(artifact.destinationPath);
    }
    return true;
}

// Each differing file is backed up, written under a temporary name in its own folder and renamed
// into place. On false the file in hand has not been renamed into place, but those before it have,
// so the caller must pass backups to rollbackArtifacts_.
bool RyLaunchController::replaceArtifacts_(const std::vector<DeployArtifact>& artifacts,
                                           std::vector<ArtifactBackup>& backups, ApplyReport& report,
                                           RyString& error, const RyString& jobId)
{
    error = RyString();
    for (const DeployArtifact& artifact : artifacts) {
        if (artifact.identical)
            continue;
        setDeployJobPhase_(jobId, RyString("replacing_artifacts"), RyString("running"));
        const std::string destination = artifact.destinationPath.toStdString();
        const std::string name = artifact.fileName.toStdString();
        ry::plat::UniqueFd folder;
        // Walked again although the destination was resolved earlier: the units ran on until they
        // were stopped and may have changed their folders since. The steps that write and rename
        // then use this open folder and not the path.
        if (ry::plat::openContainedFolder(artifact.artifactRoot.toStdString(), artifact.relativeFolder.toStdString(),
                                          true, folder) != 0) {
            error = RyString("failed to create destination directory: " +
                             RyFile(artifact.destinationPath).getDirectory().toStdString());
            return false;
        }
        ArtifactBackup backup;
        backup.destinationPath = artifact.destinationPath;
        backup.artifactRoot = artifact.artifactRoot;
        backup.relativeFolder = artifact.relativeFolder;
        backup.fileName = artifact.fileName;
        ry::plat::PathOwnership entry;
        // No entry leaves existed false, which later tells the rollback to remove the new file
        // instead of restoring an old one.
        if (ry::plat::queryEntryAt(folder, name, entry) == 0) {
            if (entry.isLink) {
                error = RyString("unsafe artifact relativePath: " + artifact.relativePath.toStdString());
                return false;
            }
            backup.existed = entry.isRegular;
            backup.mode = entry.mode;
            backup.owner = entry.owner;
            backup.group = entry.group;
        }
        bool ok = true;
        RyString stepError;
        if (backup.existed) {
            // The backup lies beside the staged copy, not in the folder the unit owns.
            backup.backupPath = RyString(artifact.stagedPath.toStdString() + ".rollback.bak");
            runOffLoop_([&] {
                ok = RyLaunchFiles::copyFileCreatingDirs(artifact.destinationPath, backup.backupPath, &stepError);
            });
            if (!ok) {
                error = stepError;
                return false;
            }
        }
        // The new file takes the mode (and, as root, the owner) of the one
        // it replaces: a program stays executable and a private file private.
        const std::string temporary = name + RyLaunchFiles::kTemporarySuffix;
        // The temporary file is in the same folder as its target because a rename can swap a file
        // in one step only within one file system.
        int written = 0;
        runOffLoop_([&] {
            written = ry::plat::writeSideFileAt(folder, temporary, artifact.stagedPath.toStdString(),
                                                backup.existed ? backup.mode : artifact.newFileMode, backup.existed,
                                                backup.owner, backup.group);
        });
        if (written != 0) {
            (void)RyLaunchFiles::removeFileIfPresent(backup.backupPath);
            error = RyString("failed to copy file: " + artifact.stagedPath.toStdString() + " -> " + destination +
                             RyLaunchFiles::kTemporarySuffix);
            return false;
        }
        // The rename frees the replaced file's blocks and flushes the
        // folder: both may wait on the disk, so off the loop too.
        int renamed = 0;
        runOffLoop_([&] { renamed = ry::plat::renameAt(folder, temporary, name); });
        if (renamed != 0) {
            (void)ry::plat::removeEntryAt(folder, temporary);
            (void)RyLaunchFiles::removeFileIfPresent(backup.backupPath);
            error = RyString("failed to replace file: " + destination);
            return false;
        }
        // Recorded only after the rename; an earlier entry would make the rollback delete or
        // rewrite a file that was not replaced.
        backups.push_back(backup);
        report.replacedFiles.append(artifact.destinationPath);
    }
    return true;
}

// Goes from the newest backup to the oldest, undoing the replacements in reverse order. A failed
// restore is logged and the remaining files are still handled, as there is no caller to report to.
void RyLaunchController::rollbackArtifacts_(const std::vector<ArtifactBackup>& backups)
{
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        const ArtifactBackup& backup = *it;
        const std::string name = backup.fileName.toStdString();
        ry::plat::UniqueFd folder;
        // No folders are made here. If the folder is gone, restoring an old file is reported as a
        // failed copy, and a new file has nothing left to remove.
        const bool opened = ry::plat::openContainedFolder(backup.artifactRoot.toStdString(),
                                                          backup.relativeFolder.toStdString(), false, folder) == 0;
        if (backup.existed) {
            const std::string side = name + ".rylaunch.rollback";
            RyString message;
            // Starts as 1 for a folder that did not open, so the failed copy message below covers
            // that case too.
            int written = opened ? 0 : 1;
            int renamed = 0;
            if (opened)
                runOffLoop_([&] {
                    written = ry::plat::writeSideFileAt(folder, side, backup.backupPath.toStdString(), backup.mode,
                                                        true, backup.owner, backup.group);
                    // The rename waits for a complete side file; after a failed write the current
                    // file stays as it is.
                    if (written == 0)
                        renamed = ry::plat::renameAt(folder, side, name);
                });
            if (written != 0) {
                message = RyString("failed to copy file: " + backup.backupPath.toStdString() + " -> " +
                                   backup.destinationPath.toStdString() + ".rylaunch.rollback");
            } else if (renamed != 0) {
                (void)ry::plat::removeEntryAt(folder, side);
                message = RyString("failed to replace file: " + backup.destinationPath.toStdString());
            }
            if (!message.isEmpty()) {
                RY_LOG_WARNING("") << ("[launcher] rollback failed for" + backup.destinationPath.toStdString() +
                                       ":" + message.toStdString());
            }
        } else if (opened && !backup.destinationPath.isEmpty()) {
            (void)ry::plat::removeEntryAt(folder, name);
        }
        if (!backup.backupPath.isEmpty())
            runOffLoop_([&backup] { (void)RyLaunchFiles::removeFileIfPresent(backup.backupPath); });
    }
}

// Looks the job up on each call, since the application parks between phases and holds no reference
// to the job. Callers without a job pass an empty id and need no test of their own.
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

// Whatever can be refused with 403 or 400 is checked before the first unit is stopped, so those
// answers leave units, files and config as they were. The method relies on desiredState and units
// across its waits and does not look at mutationInProgress itself, so the caller must keep other
// mutations out.
bool RyLaunchController::applyDesiredState_(const RyJsonObject& requested,
                                            const std::vector<DeployArtifact>& artifacts, ApplyReport& report,
                                            RyString& error, std::int32_t& answerStatus, const RyString& jobId)
{
    report = ApplyReport();
    error = RyString();
    // Refusals replace this value; success leaves it at 500, so it means something only when the
    // result is false.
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
    // The current state is parsed again to have a set to compare with and to restart from. If that
    // fails the request is not to blame, hence 500; the same failure in the new state answers 400.
    if (!RyLaunchManifest::parseDesiredUnits_(desiredState, baseDir, sys, preferExeSuffix, current, error)) {
        answerStatus = 500;
        return false;
    }
    DesiredUnitSet nextSet;
    if (!RyLaunchManifest::parseDesiredUnits_(next, baseDir, sys, preferExeSuffix, nextSet, error)) {
        answerStatus = 400;
        return false;
    }
    // Resolving fills in fields, and the caller's list is const.
    std::vector<DeployArtifact> resolved = artifacts;
    if (!resolveArtifactDestinations_(resolved, nextSet, report, error)) {
        answerStatus = 400;
        return false;
    }
    // With a unchanged, b edited and c added, the list is b and c: b is stopped, c has no entry to
    // stop, both are started, and a runs on throughout.
    report.impactedUnits = computeImpactedUnits_(current, nextSet, resolved);
    // Compares the whole document, not only the units. An edit outside the unit entries rewrites
    // the config file without a restart, and a deployment that only replaces files leaves the
    // config file alone.
    const bool changed = RyLaunchState::jsonCompactText(RyJsonValue(next)).toStdString() !=
                         RyLaunchState::jsonCompactText(RyJsonValue(desiredState)).toStdString();

    if (report.impactedUnits.isEmpty()) {
        if (changed) {
            setDeployJobPhase_(jobId, RyString("persisting_state"), running);
            // Written before it is taken into memory, so a failed write leaves desiredState at the
            // old value.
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
    for (const RyString& key : targets) {
        const char* reason = stopReason(key, current, nextSet);
        if (reason != nullptr && units.count(key) != 0) {
            RY_LOG_WARNING("") << "[launcher] stopping " << key << ": " << reason;
        }
    }
    if (!stopUnits_(targets, error)) {
        answerStatus = 500;
        return false;
    }
    // Comes after the stop and before the start, so the owner of a replaced file does not run
    // while its files change.
    if (!replaceArtifacts_(resolved, backups, report, error, jobId)) {
        answerStatus = 500;
        // The files go back before the old units start, or those would start on the new files. A
        // unit that only the new state has is not in current and so is not started; discarded
        // takes any second error, so that error keeps the first.
        rollbackArtifacts_(backups);
        (void)startUnits_(current, current.orderedKeys, targetSet, discarded);
        return false;
    }
    bool manifestRewritten = false;
    // A rollback puts the file back as it was, byte for byte: a rewrite of
    // the previous state would drop what the launcher keeps out of its
    // files (a token) and the owner's layout.
    RyByteArray previousConfig;
    bool previousConfigRead = false;
    if (changed) {
        setDeployJobPhase_(jobId, RyString("persisting_state"), running);
        // Must be read before persistDesiredState_ overwrites the file.
        previousConfigRead = RyLaunchFiles::readWholeFile(configPath, previousConfig);
        if (!persistDesiredState_(next, error)) {
            answerStatus = 500;
            rollbackArtifacts_(backups);
            (void)startUnits_(current, current.orderedKeys, targetSet, discarded);
            return false;
        }
        manifestRewritten = true;
    }
    setDeployJobPhase_(jobId, RyString("reconciling_runtime"), running);
    // The order is that of the new state. A removed unit is in targetSet but not in nextSet, so it
    // stays stopped.
    if (startUnits_(nextSet, nextSet.orderedKeys, targetSet, error)) {
        desiredState = next;
        return true;
    }

    // Units started before the failing one are still in units. They must be stopped and erased
    // first, because startUnits_ passes over keys that have an entry and would leave the new
    // version running in place of the old.
    answerStatus = 500;
    (void)stopUnits_(targets);
    if (manifestRewritten) {
        RyString rollbackError;
        // If the old bytes could not be read, the state kept in memory is written instead.
        const bool restored = previousConfigRead
                                  ? RyLaunchFiles::writeBytesAtomically(configPath, previousConfig, &rollbackError)
                                  : persistDesiredState_(previousState, rollbackError);
        if (!restored) {
            RY_LOG_WARNING("") << "[launcher] failed to rollback config file:" << rollbackError;
        }
    }
    rollbackArtifacts_(backups);
    RyString restoreError;
    // A failure here is only logged: error still holds the reason the new state did not start,
    // which is what the caller reports. desiredState was not changed on this path.
    if (!startUnits_(current, current.orderedKeys, targetSet, restoreError)) {
        RY_LOG_WARNING("") << "[launcher] failed to restore previous runtime:" << restoreError;
    }
    return false;
}
