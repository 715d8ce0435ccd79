// A container unit: a component container told its composition through a
// generated "ry_launch_<id>.json" (unless the entry names a "config_file").
// The file holds "composition" ("threading" as given, "plugins" with string
// entries stripped of ".dll", ".so" or ".dylib" in any case, "components" or
// else "nodes" as "components"; taken from the entry itself when it has no
// non-empty "composition" object) and "options" as given. Arguments:
// "--sys=", "--ns=", "--name=", "--config_file=" (always), "--duration_ms=".
// See LaunchUnitProcess for the rest.
#pragma once

#include "tools/RyNode/RyLaunch/LaunchUnitProcess.h"

class LaunchContainerProcess : public LaunchUnitProcess {
public:
    RY_OBJECT_CLASS(LaunchContainerProcess, LaunchUnitProcess)

    LaunchContainerProcess(const RyJsonObject& spec, const RyString& baseDir, const RyString& launcherSys,
                           bool preferExe, RyObject* parent);
    ~LaunchContainerProcess() override;

    // A plugin name without its library suffix.
    static RyString stripPluginSuffix_(const RyString& plugin);

protected:
    bool buildConfigObject_(RyJsonObject& out) const override;
    const char* configFilePrefix_() const override { return "ry_launch_"; }
    void appendKindArguments_(RyList<RyString>& arguments) const override;
};
