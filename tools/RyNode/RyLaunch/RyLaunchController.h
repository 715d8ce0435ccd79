// The launcher's controller: its one long-lived object. It holds the desired
// state, the running units by unit key, the control API server and the
// log-stream state, starts everything and stops every unit when the launcher
// is asked to finish.
//
// start() builds and starts every unit of the desired state, then opens the
// control listener; the first error of the manifest check, a unit start or
// the listener is returned unchanged, and units already started are stopped
// (not waited for). A unit's clean exit with "shutdownLauncherOnCleanExit"
// asks for the global shutdown once: on a later loop pass it logs
//   WARNING "[launcher] clean exit requested global shutdown id=<id> exitCode=<n>"
// stops every unit and quits the application's loop; the deferred call holds
// an RyPointer and does nothing once the controller is gone.
//
// Stopping a unit kills an attached child with its group at once (there is
// no gentler terminate mode on this system) and only lets a detached child
// go. The destructor stops nothing itself: each unit's device, destroyed
// with its unit, kills an attached child's group and lets a detached one go.
// There is no lifetime job: destruction always runs to its end.
//
// Texts of the control listener: "control API requires --control_token",
// "failed to start control API on <bind>:<port>" (the listener's own reason is
// not added), DEBUG "[launcher] control API listening on <bind>:<bound port>".
//
// Threads: the main loop's only. Ownership: unit objects are RyObject
// children of the controller; a unit that fails to start is deleted later.
#pragma once

#include "core/io/http/RyHttpServer.h"
#include "core/object/RyObject.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"
#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>

class LaunchContainerProcess;
class LaunchNodeProcess;
class RyAbstractSocket;
class RyCoreApplication;
class RyTimer;

// One running unit: the record it was started from and its unit object
// (exactly one of node and container is set).
struct ManagedUnit {
    LaunchUnitRecord record;
    LaunchNodeProcess* node = nullptr;
    LaunchContainerProcess* container = nullptr;
};

// One captured log line of the launcher, for the log stream's backlog.
struct LogEntry {
    std::int64_t seq = 0;
    RyString text;
};

// One connected log-stream client: its socket (a child of the controller)
// and its keep-alive timer (a child of the socket, may be null).
struct LogStreamClient {
    RyAbstractSocket* socket = nullptr;
    RyTimer* heartbeat = nullptr;
};

// One deployment job of the control API, by job id.
struct DeployJob {
    RyString id;
    RyString status;
};

class RyLaunchController : public RyObject {
public:
    RY_OBJECT_CLASS(RyLaunchController, RyObject)

    RyLaunchController(RyCoreApplication* application, const RyJsonObject& root, const RyString& baseDir,
                       const RyString& configPath, const RyString& sys, std::int32_t durationMs,
                       bool preferExeSuffix, const RyString& controlBind, std::uint16_t controlPort,
                       const RyString& controlToken, RyObject* parent);
    ~RyLaunchController() override;

    // Every unit of desiredState in manifest order, then the control
    // listener. False with the first error; units started are then stopped.
    bool start(RyString& error);

    // Stops every unit of `units` (over a snapshot of the keys), without
    // waiting and without removing entries.
    void stopAllUnits_();

    // Starts the selected keys of `orderedKeys` that have a record in
    // `desired` and no entry in `units`, in order. False with
    // "failed to start managed node: <key>" (or "... container: <key>") at
    // the first unit that does not start; units started before it keep
    // running and stay in `units`.
    bool startUnits_(const DesiredUnitSet& desired, const RyList<RyString>& orderedKeys,
                     const std::set<RyString>& selectedKeys, RyString& error);

    // Target of every unit's clean-exit callback: the global shutdown, at
    // most once per controller.
    void requestGlobalShutdown_(const RyString& runtimeId, int exitCode);

    // The control listener: off with port 0, refused without a token.
    bool startControlListener_(RyString& error);

    // The entry of `key`, or one shared empty entry; never inserts (the
    // find-or-insert accessor is units[key]).
    const ManagedUnit& unit(const RyString& key) const;

    // Members, in declaration order.
    RyCoreApplication* application = nullptr;
    RyJsonObject desiredState;
    RyString baseDir;
    RyString configPath;
    RyString sys;
    std::int32_t durationMs = 0;
    bool preferExeSuffix = true;
    RyString controlBind;
    std::uint16_t controlPort = 0;
    RyString controlToken;
    RyHttpServer controlServer;
    std::deque<LogEntry> logBacklog;
    std::deque<LogStreamClient> logStreamClients;
    std::int64_t nextLogSeq = 1;
    std::int64_t logListenerId = 0;
    std::int32_t logHeartbeatMs = 15000;
    std::int32_t maxLogBacklogEntries = 200;
    std::map<RyString, ManagedUnit> units;
    std::map<RyString, DeployJob> deployJobs;
    bool mutationInProgress = false;
    bool globalShutdownRequested = false;
    std::uint64_t deploySequence = 1;
    // The registry listings shared by the units' presence checks.
    RyLaunchPresence presence;

private:
    // Filled by the log stream and the control routes; nothing yet.
    void installLogCapture_();
    void registerRoutes_();
    void removeLogSink_();
    void closeLogStreamClients_();
};
