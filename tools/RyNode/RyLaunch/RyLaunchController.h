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
// stopAllUnits_ kills an attached child with its group at once and only lets
// a detached child go; the waiting stop of a desired-state change
// (stopUnits_) asks with SIGTERM first. The destructor stops nothing itself: each unit's device, destroyed
// with its unit, kills an attached child's group and lets a detached one go.
// There is no lifetime job: destruction always runs to its end.
//
// Texts of the control listener: "control API requires --control_token",
// "failed to start control API on <bind>:<port>" (the listener's own reason is
// not added), DEBUG "[launcher] control API listening on <bind>:<bound port>".
//
// The control API (RyLaunchControllerRoutes.cpp): plain HTTP on the
// listener, seven routes; all but the two help routes need
// "authorization: Bearer <token>", checked on the request head before any
// body byte is read (401 "missing bearer token" / "invalid bearer token"
// with "www-authenticate: Bearer", 500 "control token not configured") and
// compared in constant time. Wrong tokens are counted per client
// (RyLaunchAuthThrottle): a blocked client gets 429 "too many failed control
// API attempts" with "retry-after" in seconds, the right token too, until
// the block ends; a missing token is not a guess and is not counted. Body limits: 512 MiB for the deploy upload,
// 8 MiB for a state replacement, 64 KiB for the GET routes. Errors are
// {"error": <text>, "ok": false}.
//
// The log stream (RyLaunchControllerLogStream.cpp): every line the process
// logs is kept in a backlog of 200 and sent to the clients of
// /api/launch/logs/stream as Server-Sent Events. Lines reach the main loop
// through one queue: one posted drain at a time, 2500 lines per loop pass,
// at most 10000 lines waiting; beyond that the oldest are dropped and
// WARNING "[launcher] log stream dropped <n> lines" follows the drain. Each
// client is written while its socket holds less than 256 KiB, so the
// socket's 1 MiB bound is never hit; the rest waits for it in order, and
// while one client has 20000 entries waiting no new lines are taken in. A
// client is dropped when its write fails, when it has more than 100000
// entries or 64 MiB waiting, or when entries waited through three
// heartbeats in a row without its socket taking any.
//
// The state API (RyLaunchControllerState.cpp) and the desired-state
// application (RyLaunchControllerApply.cpp): GET answers the redacted state
// with a runtime view; PUT normalises, stops only the changed units, writes
// launch.json durably and starts them from the new state, rolling back when
// a step fails. Stops are batched: every impacted unit gets SIGTERM, one
// 3000 ms wait, SIGKILL for those left, one 2000 ms wait, so one
// application's stop waits never pass 5 s. Other requests are served while
// it waits; a second mutation meanwhile gets 409.
//
// Deployment (RyLaunchControllerDeploy.cpp): a multipart POST with a
// manifest and artifact parts; every artifact staged in a private folder and
// its digest checked before the 202, then a job runs the application with
// the artifacts, readable by GET until the launcher exits. Copies and
// digests run on a small worker pool while the handler's fiber waits, and
// files are replaced only below the owner's artifact root, never through a
// link (RyLaunchControllerApply.cpp).
//
// Threads: the main loop's only, except the logger listener, which touches
// only the shared intake queue, and the deploy pool's workers, which touch
// only the files and locals of one copy or digest. Ownership: unit objects are RyObject
// children of the controller; a unit that fails to start is deleted later.
#pragma once

#include "core/io/http/RyHttpServer.h"
#include "core/object/RyObject.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "tools/RyNode/RyLaunch/RyLaunchAuthThrottle.h"
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"
#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class LaunchContainerProcess;
class LaunchNodeProcess;
class LaunchUnitProcess;
class RyAbstractSocket;
class RyCoreApplication;
class RyHttpContext;
class RyThreadPool;
class RyTimer;
struct LaunchLogIntake;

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
    RyString line;
};

// One connected log-stream client: its socket (a child of the controller),
// its keep-alive timer (a child of the socket, may be null), and the entries
// not yet written to it (its replay, then live entries that came meanwhile,
// in seq order), written while its pending bytes are low.
struct LogStreamClient {
    RyAbstractSocket* socket = nullptr;
    RyTimer* heartbeat = nullptr;
    std::deque<LogEntry> waiting;
    std::uint64_t waitingBytes = 0;
    bool replaying = false;
    bool progressed = false;  // its socket emptied since the last heartbeat
    int stalledBeats = 0;     // heartbeats with entries waiting and no progress  // inside writeReplay_, whose writes may finish at once
};

// One file of a deployment: the manifest's fields, where its verified copy
// was staged and, once resolved, where it goes.
struct DeployArtifact {
    RyString partName;
    RyString ownerKey;
    RyString relativePath;
    RyString sha256;
    RyString stagedPath;
    RyString destinationPath;
    RyString currentSha256;
    bool identical = false;
    // Where the destination lies: the owner's artifact root, the folder
    // below it and the file name, walked without following links.
    RyString artifactRoot;
    RyString relativeFolder;
    RyString fileName;
    // The mode of a destination that does not exist yet.
    unsigned newFileMode = 0644;
};

// A replaced file's previous state, for putting it back.
struct ArtifactBackup {
    RyString destinationPath;
    RyString backupPath;
    bool existed = false;
    RyString artifactRoot;
    RyString relativeFolder;
    RyString fileName;
    unsigned mode = 0;
    unsigned owner = 0;
    unsigned group = 0;
};

// One deployment job of the control API, by job id.
struct DeployJob {
    RyString id;
    RyString deploymentId;
    RyString status;
    RyString phase;
    RyString stagingDir;
    RyJsonObject desiredState;
    std::vector<DeployArtifact> artifacts;
    RyList<RyString> errors;
    RyList<RyString> impactedUnits;
    RyList<RyString> replacedFiles;
    RyList<RyString> skippedFiles;
};

class RyLaunchController : public RyObject {
public:
    RY_OBJECT_CLASS(RyLaunchController, RyObject)

    // What one desired-state application did.
    struct ApplyReport {
        RyList<RyString> impactedUnits;
        RyList<RyString> replacedFiles;
        RyList<RyString> skippedFiles;
    };
    using RouteBody = std::function<void(RyHttpContext& context)>;

    static constexpr std::size_t kMaxQueuedLogLines = 10000;
    static constexpr std::uint64_t kReplayPendingBytes = 256 * 1024;
    static constexpr std::int64_t kClientReadBytes = 65536;
    // A client this far behind (it stopped reading) is dropped.
    static constexpr std::size_t kMaxWaitingEntries = 100000;
    static constexpr std::uint64_t kMaxWaitingBytes = 64u << 20;
    static constexpr int kMaxStalledBeats = 3;
    // While a client has this many entries waiting, no further lines are
    // taken in: they wait in the intake (and past its cap are counted as
    // dropped) rather than pile up per client.
    static constexpr std::size_t kBackloggedEntries = 20000;
    // Lines one drain appends before it lets the loop write them out; above
    // what one unit forwards in a pass.
    static constexpr std::size_t kDrainBatch = 2500;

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
    // Counts failed tokens; changed by the const bearer checks.
    mutable RyLaunchAuthThrottle authThrottle;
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

    // ---- control API routes -------------------------------------------
    // The four limits, the per-route body limits, the head check and the
    // seven routes.
    void registerRoutes_();
    // A context for the request, the bearer rule, the body, and 500 "route
    // handler produced no response" when the body answered nothing.
    RyHttpResponse runGuardedRoute_(const RyHttpRequest& request, const RouteBody& body);
    static RyHttpResponse runOpenRoute_(const RyHttpRequest& request, const RouteBody& body);
    // The bearer rule; false with the 401 or 500 answer in the context.
    bool authorizeRequest_(RyHttpContext& context) const;
    // The same rule on a head, for the guarded routes only (others pass).
    bool checkHead_(const RyHttpRequest& head, RyHttpResponse& response) const;
    // 0 when `authorization` carries the token; else the status, with the
    // error text in `message`.
    int bearerRefusal_(const RyString& authorization, RyString& message) const;
    void helpOverviewRoute_(RyHttpContext& context) const;
    void helpTopicRoute_(RyHttpContext& context) const;

    // ---- log stream ----------------------------------------------------
    void appendLogLine_(const RyString& line);
    std::int32_t logBacklogCountFor_(const RyHttpContext& context) const;
    void logStreamRoute_(RyHttpContext& context);
    void attachLogStreamClient_(RyAbstractSocket* socket, std::int32_t count);
    // Writes the entry's event; false (and the client removed) on failure.
    bool sendLogEntry_(RyAbstractSocket* socket, const LogEntry& entry);
    void broadcastLogEntry_(const LogEntry& entry);
    void removeLogStreamClient_(RyAbstractSocket* socket, bool close);
    static RyString formatSseEvent_(const RyString& event, const RyString& data, std::int64_t id);
    static RyString stripLineEnd(const RyString& text);
    // Runs the queued lines through appendLogLine_ (main thread).
    void drainLogIntake_();

    // ---- state API -----------------------------------------------------
    bool requireConfigFile_(RyHttpContext& context) const;
    RyJsonObject buildStateJson_() const;
    RyJsonObject buildRuntimeJson_() const;
    bool isUnitRunning_(const ManagedUnit& unit) const;
    void getStateRoute_(RyHttpContext& context);
    void putStateRoute_(RyHttpContext& context);
    bool normalizeIncomingDesiredState_(const RyJsonObject& incoming, RyJsonObject& out, RyString& error) const;
    bool persistDesiredState_(const RyJsonObject& state, RyString& error);

    // ---- desired-state application --------------------------------------
    // Replaces the desired state as a whole; false with `error` and the
    // status to answer (403, 400 or 500).
    bool applyDesiredState_(const RyJsonObject& requested, const std::vector<DeployArtifact>& artifacts,
                            ApplyReport& report, RyString& error, std::int32_t& answerStatus,
                            const RyString& jobId);
    // Stops the listed running units (SIGTERM, then SIGKILL; all at once)
    // and erases them; false with "failed to stop managed unit: <key>" for
    // the first, in list order, still running after both waits.
    bool stopUnits_(const RyList<RyString>& unitKeys, RyString& error);
    bool stopUnits_(const RyList<RyString>& unitKeys);
    static RyList<RyString> computeImpactedUnits_(const DesiredUnitSet& current, const DesiredUnitSet& nextSet,
                                                  const std::vector<DeployArtifact>& artifacts);
    // Artifact steps of a deployment; an empty list does nothing.
    bool resolveArtifactDestinations_(std::vector<DeployArtifact>& artifacts, const DesiredUnitSet& nextSet,
                                      ApplyReport& report, RyString& error);
    bool replaceArtifacts_(const std::vector<DeployArtifact>& artifacts, std::vector<ArtifactBackup>& backups,
                           ApplyReport& report, RyString& error, const RyString& jobId);
    void rollbackArtifacts_(const std::vector<ArtifactBackup>& backups);
    // ---- deployment (RyLaunchControllerDeploy.cpp) -----------------------
    // Bounds of one upload: a manifest part, and the bytes its artifacts
    // stage (one part may be named by many artifacts).
    static constexpr std::uint64_t kMaxManifestBytes = 8388608;
    static constexpr std::uint64_t kMaxStagedBytes = 536870912;
    void deployPostRoute_(RyHttpContext& context);
    void deployGetRoute_(RyHttpContext& context) const;
    // Validates the request and stages every artifact verified; false with
    // the refusal's text (the job's staging folder may then exist).
    bool prepareDeployJob_(const RyHttpRequest& request, DeployJob& job, RyString& error);
    void runDeployJob_(const RyString& jobId);
    // Runs `work` on the controller's worker pool and parks the calling
    // fiber in 50 ms steps until it is done, so copies and digests of large
    // files never hold up the loop.
    void runOffLoop_(const std::function<void()>& work);
    // Nothing for an empty or unknown job id; the status only when not empty.
    void setDeployJobPhase_(const RyString& jobId, const RyString& phase, const RyString& status);

    // A unit's child still counts as running: its device is open or its last
    // child has not yet gone. Tests may replace it to model a device that
    // never reports stopped.
    std::function<bool(const LaunchUnitProcess& unit)> unitStillRunning;

private:
    void installLogCapture_();
    void removeLogSink_();
    void closeLogStreamClients_();
    void writeReplay_(RyAbstractSocket* socket);
    LogStreamClient* findClient_(RyAbstractSocket* socket);
    bool anyClientBacklogged_() const;
    // Posts the deferred drain once no client is backlogged any more.
    void resumeDrain_();

    std::shared_ptr<LaunchLogIntake> logIntake_;
    RyThreadPool* deployPool_ = nullptr;  // a child, made on first use
    bool drainDeferred_ = false;  // a drain found a client backlogged
};
