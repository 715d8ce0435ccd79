// One managed child program of the launcher: the members and the start
// shared by node and container units.
//
// A unit owns its RyProcess and its check timer (both RyObject children) and
// reads its manifest entry again at every start: identity, program, working
// folder, supervision options and creation flags. Its generated configuration
// file (when it needs one) is worked out once per unit object and lives in a
// folder private to the effective user:
//   $XDG_RUNTIME_DIR/ry-launch/ when that variable is an absolute path, else
//   <temp>/ry-launch-<euid>/; when that name is taken by something that is
//   not a 0700 folder of this user, a fresh <temp>/ry-launch-<euid>-XXXXXX
//   for the life of the process.
// The file is replaced whole with mode 0600 (a planted link is replaced, not
// followed). Arguments go to the program unchanged, never through a shell.
//
// The child's standard output and error are forwarded line by line into the
// launcher's log (RyLaunchOutput), at most kPiecesPerPass messages per loop
// pass; the rest follows from a 0 ms single shot, and meanwhile the unit
// takes no further chunk (the device's buffer cap then holds the child back).
// The child's end loses none of it: output still waiting then is forwarded
// after the "terminated" line, in order, at the same pace.
// Every deferred call holds an RyPointer to the unit and does nothing once the
// unit is gone.
//
// Supervision. When the child ends: a clean exit (0) of a unit with
// "shutdownLauncherOnCleanExit" calls cleanExitCallback; a non-zero exit with
// "reloadOnCrash" restarts it after restartDelayMs (1000 when 0 or less);
// anything else leaves it ended. With "reloadOnDisconnect" the check timer
// looks every disconnectCheckMs for the child's configuration channel in its
// domain's registry (object path objectPathFor(ns, name), the publisher's
// own); once the newest stamp seen (or the start, when none was) is
// disconnectTimeoutMs old the child is killed and started again after
// restartDelayMs (1000 below 1). Only a listing that answered Listed decides:
// an unavailable or missing registry changes nothing this tick. Restart
// delays go through RyLongDelay, so delays past 35.8 minutes are kept. A
// hung child stays listed until its stamp is 15000 ms old; a unit that fails
// at once is restarted every restartDelayMs for ever; a detached unit never
// reports an exit, and with "reloadOnDisconnect" each restart lets the old
// child go, so the two options do not combine.
//
// Stopping is for good: stopping set, the check timer stopped, then an
// attached child killed with its group (stop) or asked to end with SIGTERM
// (stopGently), a detached one only let go; no exit report follows.
//
// Texts (no category):
//   ERROR   "[launcher] <kind> spec missing 'executable'",
//           "[launcher] invalid <kind> identity (need ns+name)",
//           "[launcher] invalid executable path",
//           "[launcher] runAsAdmin requires the launcher to run as root",
//           "[launcher] failed to write temp config: <path>",
//           "[launcher] failed to start <kind>=<runtime id>"
//   WARNING "[launcher] process options: 'detached' overrides
//           'createNewConsole/createNoWindow'",
//           "[launcher] process options: 'createNewConsole' overrides
//           'createNoWindow'"
//   WARNING "[launcher] <kind> terminated=<id> exitCode=<n>",
//           "[launcher] restarting <kind>=<id>",
//           "[launcher] <kind> offline (registry heartbeat) => restart id=<id>",
//           "[launcher] restarting <kind> (disconnect) id=<id>"
//   DEBUG   "[launcher] start <kind>=<id> exe=<path> wd=<path> config=<path>"
//
// Threads: the owner's (the launcher's main loop) only.
#pragma once

#include "core/io/RyProcess.h"
#include "core/object/RyObject.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

class RyLaunchPresence;

class LaunchUnitProcess : public RyObject {
public:
    RY_OBJECT_CLASS(LaunchUnitProcess, RyObject)

    static constexpr int kPiecesPerPass = 2000;

    // `kind` is "node" or "container".
    LaunchUnitProcess(const char* kind, const RyJsonObject& spec, const RyString& baseDir,
                      const RyString& launcherSys, bool preferExe, RyObject* parent);
    ~LaunchUnitProcess() override;

    // Parses the entry, makes sure of the configuration file and starts the
    // child. True when it runs. False with one of the lines above; nothing is
    // started then.
    bool start();

    const char* kind() const noexcept { return kind_; }

    // Stops the unit for good: the child killed with its group (a detached
    // one let go), no exit report, no restart.
    void stop();
    // The same with SIGTERM to an attached child's group: the device closes
    // once the child has ended (RyProcess::terminateGracefully).
    void stopGently();

    // Creation flags from "options", with the two console warnings.
    static std::uint32_t processFlagsFromOptions_(const RyJsonObject& options);

    // The folder for generated files, made private on the way; false (and
    // `intended` the folder that was wanted) when none can be had.
    static bool privateConfigDirectory_(RyString& directory, RyString& intended);

    // Members, in the order the supervision code reads them.
    RyJsonObject spec;
    RyString baseDir;
    RyString launcherSys;
    bool preferExe = false;
    RyProcess* process = nullptr;
    RyString sys;
    RyString ns;
    RyString name;
    RyString runtimeId;
    RyString executable;
    RyString workingDirectory;
    RyString configFile;
    bool reloadOnCrash = false;
    bool shutdownLauncherOnCleanExit = false;
    std::int32_t restartDelayMs = 1000;
    bool reloadOnDisconnect = false;
    std::int32_t disconnectTimeoutMs = 5000;
    std::int32_t disconnectCheckMs = 1000;
    std::int32_t durationMs = 0;
    std::uint32_t processFlags = 0;
    bool stopping = false;
    RyTimer* checkTimer = nullptr;
    std::uint64_t startedAtMs = 0;
    std::uint64_t lastSeenMs = 0;
    bool seenInRegistry = false;
    // While the registry cannot be read, the children's heartbeats cannot be
    // written either and go stale; the silence is then measured from the
    // first listing after the outage, not from before it.
    bool registryWasUnreadable = false;
    std::uint64_t registryBackAtMs = 0;
    std::function<void(const RyString& runtimeId, int exitCode)> cleanExitCallback;
    // The controller's shared listings; null: the unit lists for itself.
    RyLaunchPresence* presence = nullptr;

protected:
    bool parseSpec_();
    bool ensureConfigFile_();

    // The kind's generated file: false when the unit needs none.
    virtual bool buildConfigObject_(RyJsonObject& out) const = 0;
    // "ry_node_" or "ry_launch_".
    virtual const char* configFilePrefix_() const = 0;
    // Node: reads "config_root"; container: nothing.
    virtual void parseKindSpec_() {}
    // Arguments between "--name=" and "--duration_ms=".
    virtual void appendKindArguments_(RyList<RyString>& arguments) const = 0;

    void onTerminated_(int exitCode);
    void checkOnline_();
    void restartDueToDisconnect_();
    // The newest stamp of the unit's configuration channels in the registry
    // of `domain`, 0 when none; `listed` false when the listing told nothing.
    std::uint64_t lastSeenInRegistry_(const RyString& domain, bool& listed);

private:
    struct Piece {
        bool isStdErr = false;
        std::string text;
    };

    void onOutput_(bool isStdErr);
    void drain_();
    // Takes one slice of a stream; true when the slice was whole, so more
    // may wait in the process's buffer.
    bool take_(bool isStdErr);
    void takeAll_();
    void pump_();
    void restartAfterCrash_();
    void restartAfterDisconnect_();
    std::function<void()> guarded_(void (LaunchUnitProcess::*method)());

    const char* kind_;
    // A unit writing faster than the loop forwards fills the process's
    // buffer (8 MiB); taking it whole held several copies of it at once
    // (the text, its copy, the split lines) and grew the launcher by tens of
    // MiB. Slices keep each step small.
    static constexpr std::int64_t kTakeBytes = 64 * 1024;

    std::deque<Piece> pending_;  // split, not yet logged
    std::string carry_[2];       // a line cut at a slice's end, per stream
    bool paced_ = false;         // a chunk was left for a later pass
};
