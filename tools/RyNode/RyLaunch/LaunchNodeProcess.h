// A node unit: a standalone framework program started with the node
// arguments "--sys=", "--ns=", "--name=", "--config_file=" (only with a
// file), "--config_root=" (only when set, as written) and "--duration_ms=".
// Its generated file "ry_node_<id>.json" holds "params" and "options" (each
// when an object) and "config_root" (when non-empty); without any of them no
// file is written. See LaunchUnitProcess for the rest.
#pragma once

#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"

class LaunchNodeProcess : public LaunchUnitProcess {
public:
    RY_OBJECT_CLASS(LaunchNodeProcess, LaunchUnitProcess)

    LaunchNodeProcess(const RyJsonObject& spec, const RyString& baseDir, const RyString& launcherSys, bool preferExe,
                      RyObject* parent);
    ~LaunchNodeProcess() override;

    RyString configRoot;  // "config_root" as written

protected:
    bool buildConfigObject_(RyJsonObject& out) const override;
    const char* configFilePrefix_() const override { return "ry_node_"; }
    void parseKindSpec_() override;
    void appendKindArguments_(RyList<RyString>& arguments) const override;
};
