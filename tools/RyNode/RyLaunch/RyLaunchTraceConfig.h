// The launcher's own remote object "rylaunch/trace": where its log lines go
// and which pass, changeable at run time by another process of the domain.
//
// Keys, in registration order: "trace/to_console" (true), "trace/to_file"
// (false), "trace/file_path" ("log/RyLaunch.log" under the base folder, made
// absolute) and "trace/filter_regex" (empty: no filter). Every change is
// handed to the process logger at once, so it governs the next line. The
// file sink opens only regular files (no link, FIFO or device is written),
// since the path may be set by another process. The registry scope is per
// user, so only the launcher's own user (or a group sharing RY_IPC_DIR) can
// change the keys.
//
// Threads: the owner's (the main loop); changes arrive on it.
#pragma once

#include "core/remote/RyRemoteObject.h"

class RyLaunchTraceConfig : public RyRemoteObject {
public:
    RY_OBJECT_CLASS(RyLaunchTraceConfig, RyRemoteObject)

    // Loads `configRoot` when it is not empty, registers the four keys and
    // applies them once. Throws what RyRemoteObject throws.
    RyLaunchTraceConfig(const RyString& sys, const RyString& configRoot, const RyString& baseDir, RyObject* parent);
    ~RyLaunchTraceConfig() override;

    // Hands the four values to the process logger.
    void apply();

    // The default of "trace/file_path" for `baseDir`.
    static RyString defaultFilePath(const RyString& baseDir);

    RyString baseDir;
    bool toConsole = true;
    bool toFile = false;
    RyString filePath;
    RyString filterExpression;
};
