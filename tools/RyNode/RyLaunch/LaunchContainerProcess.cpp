/*
 * Builds the configuration and the extra argument for launching a component container. The
 * composition comes from the entry's own "composition" object or, failing that, from the entry
 * itself, and only the known keys are copied, so others do not reach the file.
 */
#include "tools/RyNode/RyLaunch/LaunchContainerProcess.h"

#include "core/types/RyJsonArray.h"

LaunchContainerProcess::LaunchContainerProcess(const RyJsonObject& spec, const RyString& baseDir,
                                               const RyString& launcherSys, bool preferExe, RyObject* parent)
    : LaunchUnitProcess("container", spec, baseDir, launcherSys, preferExe, parent)
{
}

LaunchContainerProcess::~LaunchContainerProcess() = default;

// Removes one suffix at most: "Camera.DLL" becomes "Camera", "a.so.dll" becomes "a.so", and
// "libx.so.1" stays as it is.
RyString LaunchContainerProcess::stripPluginSuffix_(const RyString& plugin)
{
    for (const char* suffix : {".dll", ".so", ".dylib"}) {
        const RyString s(suffix);
        if (plugin.endsWith(s, 0))
            return plugin.left(static_cast<int>(plugin.size() - s.size()));
    }
    return plugin;
}

bool LaunchContainerProcess::buildConfigObject_(RyJsonObject& out) const
{
    const RyJsonValue& given = spec.at("composition");
    // An empty "composition" object counts as missing, so the keys are then looked up in the entry
    // itself.
    const RyJsonObject source =
        given.isObject() && !given.toObject().isEmpty() ? given.toObject() : spec;
    RyJsonObject composition;
    if (source.contains("threading"))
        composition.insert("threading", source.at("threading"));
    if (source.contains("plugins")) {
        const RyJsonValue& plugins = source.at("plugins");
        if (plugins.isArray()) {
            RyJsonArray stripped;
            // Entries that are not strings pass through unchanged and keep their place in the
            // order.
            for (const RyJsonValue& entry : plugins.toArray())
                stripped.append(entry.isString() ? RyJsonValue(stripPluginSuffix_(entry.toString())) : entry);
            composition.insert("plugins", RyJsonValue(stripped));
        } else {
            composition.insert("plugins", plugins);
        }
    }
    // When both keys are present, "components" wins and "nodes" is ignored.
    if (source.contains("components"))
        composition.insert("components", source.at("components"));
    else if (source.contains("nodes"))
        composition.insert("components", source.at("nodes"));
    out.insert("composition", RyJsonValue(composition));
    // Read from the entry even when the composition came from its own object, so "options" inside
    // "composition" has no effect.
    if (spec.contains("options"))
        out.insert("options", spec.at("options"));
    return true;
}

void LaunchContainerProcess::appendKindArguments_(RyList<RyString>& arguments) const
{
    arguments.append(RyString("--config_file=%1").arg(configFile));
}
