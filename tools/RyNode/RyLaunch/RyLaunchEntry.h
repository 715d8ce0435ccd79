// The RyLaunch program's start-up: crash reporting, the informational
// options, the manifest from a file or inline text, the settings resolved
// against the command line, the controller started and the loop run until
// the duration stop, a clean-exit shutdown or a signal ends it.
//
// Exit codes: 0 after --version, known help or a normal end of the loop; 2
// for an unknown help topic, a manifest that cannot be read or is not an
// object, a "control_api" that is not an object, a port outside 0..65535,
// or a control API whose token is shorter than 16 characters ("control
// token must be at least 16 characters (make one with: openssl rand -hex
// 16)"); 3 when the controller does not start. Nothing is created before
// the configuration passed.
//
// The control token. A value on the command line is visible to every local
// user in /proc/<pid>/cmdline: right after the arguments were parsed, the
// value bytes in the process's own argument vector are overwritten with 'x'
// (the parsed map keeps the value). Without the option the token comes from
// RY_LAUNCH_CONTROL_TOKEN, which is removed from the environment before any
// unit starts, so no unit inherits it. A control API bound outside
// 127.0.0.0/8 is refused nothing, but warned about once:
//   WARNING "[launcher] control API bound to a non-loopback address; the
//           bearer token travels unencrypted"
//
// There is no lifetime job: each child's lifetime is its device's (own
// process group, parent-death signal), so teardown always runs to its end.
//
// Threads: the main thread only.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>

// What the entry hands to the controller, in its constructor's order.
struct RyLaunchSettings {
    RyJsonObject manifest;
    RyString baseDir;
    RyString configPath;
    RyString sys;
    std::int32_t durationMs = 0;
    bool preferExeSuffix = true;
    RyString controlBind;
    std::uint16_t controlPort = 0;
    RyString controlToken;
};

class RyLaunchEntry {
public:
    // The whole program; answers its exit code.
    static int run(int argc, char** argv);

    // The manifest from "config_file" (which wins) or "config_json"; false
    // with the failure's text. `configPath` is the file path as given.
    static bool readManifest_(const std::map<RyString, RyString>& arguments, RyJsonObject& manifest,
                              RyString& configPath, RyString& error);

    // The folder of `configPath`, else the current folder (ending in "/").
    static RyString baseDirFor_(const RyString& configPath);

    // sys, duration, bind, port and token from the manifest, each replaced
    // by its option when present (also with an empty value); the token only
    // from the option. False with the text of a refused "control_api" or port.
    static bool resolveSettings_(const std::map<RyString, RyString>& arguments, const RyJsonObject& manifest,
                                 RyLaunchSettings& settings, RyString& error);

    // Containers first, then nodes; true when neither decides.
    static bool detectPreferExeSuffix_(const RyJsonObject& manifest, const RyString& baseDir);

    // Overwrites with 'x' the value bytes of every argument that sets
    // "control_token" ("--control_token=T", or the words after
    // "--control_token" / "-control_token" up to the next option).
    static void hideTokenArguments_(int argc, char** argv);

    // The first part of a dotted IPv4 text is 127.
    static bool isLoopbackAddress_(const RyString& address);
};
