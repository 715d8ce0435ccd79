/*
 * Binds four trace settings to remote config keys and pushes them into the process-wide logger.
 * The constructor loads the config root, registers the keys with one shared callback, then applies
 * the result; later changes take the same path through apply().
 */
#include "tools/RyNode/RyLaunch/RyLaunchTraceConfig.h"

#include "core/base/RyLogger.h"
#include "core/fs/RyDirPlatform.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

RyLaunchTraceConfig::RyLaunchTraceConfig(const RyString& sys, const RyString& configRoot, const RyString& baseDir_,
                                         RyObject* parent)
    : RyRemoteObject(sys, RyString("rylaunch"), RyString("trace"), parent, configRoot), baseDir(baseDir_)
{
    if (!configRoot.isEmpty())
        loadConfigRoot(configRoot);
    // The new value is ignored because apply() rereads all four fields, so one callback serves
    // both value types.
    auto changed = [this](const auto&) { apply(); };
    registerConfig<bool>(toConsole, RyString("trace/to_console"), true, changed);
    registerConfig<bool>(toFile, RyString("trace/to_file"), false, changed);
    registerConfig<RyString>(filePath, RyString("trace/file_path"), defaultFilePath(baseDir), changed);
    registerConfig<RyString>(filterExpression, RyString("trace/filter_regex"), RyString(), changed);
    apply();
}

RyLaunchTraceConfig::~RyLaunchTraceConfig() = default;

RyString RyLaunchTraceConfig::defaultFilePath(const RyString& baseDir)
{
    return RyDirPlatform::instance().absolutePath(joinRelativePath(baseDir, RyString("log/RyLaunch.log")));
}

void RyLaunchTraceConfig::apply()
{
    RyLogger::setConsoleEnabled(toConsole);
    RyLogger& logger = RyLogger::instance();
    logger.setLogFile(filePath.toStdString());
    // The path is handed over first, and an empty path keeps file logging off even when toFile is
    // true.
    logger.setFileLoggingEnabled(toFile && !filePath.isEmpty());
    logger.setFilterRegex(filterExpression.toStdString());
}
