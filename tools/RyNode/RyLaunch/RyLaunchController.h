// The launcher's controller: holds the running units by unit key and starts
// the units of a validated desired state.
//
// This is its first form: the unit table and startUnits_. Supervision, the
// control API and desired-state changes are added on top.
//
// Threads: the main loop's only. Ownership: unit objects are RyObject
// children of the controller; a unit that fails to start is deleted later.
#pragma once

#include "core/object/RyObject.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"

#include <cstdint>
#include <map>
#include <set>

class LaunchContainerProcess;
class LaunchNodeProcess;
class RyCoreApplication;

// One running unit: the record it was started from and its unit object
// (exactly one of node and container is set).
struct ManagedUnit {
    LaunchUnitRecord record;
    LaunchNodeProcess* node = nullptr;
    LaunchContainerProcess* container = nullptr;
};

class RyLaunchController : public RyObject {
public:
    RY_OBJECT_CLASS(RyLaunchController, RyObject)

    RyLaunchController(RyCoreApplication* application, const RyJsonObject& root, const RyString& baseDir,
                       const RyString& configPath, const RyString& sys, std::int32_t durationMs,
                       bool preferExeSuffix, const RyString& controlBind, std::uint16_t controlPort,
                       const RyString& controlToken, RyObject* parent);
    ~RyLaunchController() override;

    // Starts the selected keys of `orderedKeys` that have a record in
    // `desired` and no entry in `units`, in order. False with
    // "failed to start managed node: <key>" (or "... container: <key>") at
    // the first unit that does not start; units started before it keep
    // running and stay in `units`.
    bool startUnits_(const DesiredUnitSet& desired, const RyList<RyString>& orderedKeys,
                     const std::set<RyString>& selectedKeys, RyString& error);

    // Target of every unit's clean-exit callback; filled in with supervision.
    void requestGlobalShutdown_(const RyString& runtimeId, int exitCode);

    RyCoreApplication* application = nullptr;
    RyString baseDir;
    RyString sys;
    bool preferExeSuffix = true;
    std::map<RyString, ManagedUnit> units;
};
