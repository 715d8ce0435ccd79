/*
 * Supplies what a standalone node adds to a launch unit: its config root, the contents of its
 * generated file and two optional arguments.
 */
#include "tools/RyNode/RyLaunch/LaunchNodeProcess.h"

LaunchNodeProcess::LaunchNodeProcess(const RyJsonObject& spec, const RyString& baseDir, const RyString& launcherSys,
                                     bool preferExe, RyObject* parent)
    : LaunchUnitProcess("node", spec, baseDir, launcherSys, preferExe, parent)
{
}

LaunchNodeProcess::~LaunchNodeProcess() = default;

void LaunchNodeProcess::parseKindSpec_()
{
    configRoot = spec.contains("config_root") ? spec.at("config_root").toString() : RyString();
}

bool LaunchNodeProcess::buildConfigObject_(RyJsonObject& out) const
{
    // A value of another type, such as a list, is left out without an error.
    if (spec.at("params").isObject())
        out.insert("params", spec.at("params"));
    if (spec.at("options").isObject())
        out.insert("options", spec.at("options"));
    if (spec.contains("config_root") && !spec.at("config_root").toString().isEmpty())
        out.insert("config_root", spec.at("config_root"));
    // False means there is nothing to write, as with an entry whose "params" is a string and which
    // has no other of these keys.
    return !out.isEmpty();
}

void LaunchNodeProcess::appendKindArguments_(RyList<RyString>& arguments) const
{
    if (!configFile.isEmpty())
        arguments.append(RyString("--config_file=%1").arg(configFile));
    if (!configRoot.isEmpty())
        arguments.append(RyString("--config_root=%1").arg(configRoot));
}
