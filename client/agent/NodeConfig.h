// The agent program's start options and node configuration.
//
// Options come from the command line ("--key=value", parsed by the
// application) and optionally from a node configuration: a JSON object given
// as "--config_file=<path>" (which wins) or "--config_json=<text>". The
// command line wins over the node configuration, key by key. The node
// configuration also carries start-up parameters (configuration paths of the
// agent, applied in key order) and options ("watchdog", "activeWatchDog").
//
// Pure functions over the parsed command line, apart from the file read of
// loadNodeConfig and applyWatchdogOptions; safe on any thread.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <map>

class RyCoreApplication;

using CommandLineArguments = std::map<RyString, RyString>;
using NodeConfigMap = std::map<RyString, RyJsonValue>;

struct StartOptions {
    RyString sys = "demo";
    RyString ns = "tunvpn";
    RyString name = "HalvoVpnAgent";
    int durationMs = 0;
    bool publish = true;
    bool saveToDisk = false;
    RyString configRoot;
    // Start-up parameters by key (byte order), and the node options.
    NodeConfigMap params;
    NodeConfigMap options;
};

// Absent: `defaultValue`; present: its value through RyString::toInt
// (which logs a text that is not a number) is not 0. So "true" and an empty
// value read false.
bool getBoolArgument(const CommandLineArguments& arguments, const RyString& key, bool defaultValue);
bool getBoolArgument(const RyCoreApplication& application, const RyString& key, bool defaultValue);

// True when a node configuration was asked for and read into `config`.
// False with an empty `error` when none was asked for; false with one of
// "config_file not found: <path>" (missing, or not a regular file),
// "failed to open config_file: <path>", "json parse error: <parser text>",
// "json root must be an object" when it cannot be used. `config` is empty
// unless the answer is true.
bool loadNodeConfigFromArguments(const CommandLineArguments& arguments, RyJsonObject& config, RyString& error);
bool loadNodeConfigFromArguments(const RyCoreApplication& application, RyJsonObject& config, RyString& error);

// The members of "params" (when an object), then every top-level member that
// is not one of the nine recognised keys, replacing a parameter of its key.
NodeConfigMap nodeConfigParams(const RyJsonObject& config);
// The members of "options" when it is an object.
NodeConfigMap nodeConfigOptions(const RyJsonObject& config);
// Whether `config` holds any of "sys", "ns", "name", "namespace", "object",
// "duration_ms", "params", "options", "config_root".
bool hasNodeConfigKeys(const RyJsonObject& config);

// The start options of the command line alone (defaults for what it lacks).
StartOptions commandLineStartOptions(const CommandLineArguments& arguments);
// Takes from `config` (null: no node configuration) what the command line
// does not hold, fills the empty namespace and name with their defaults
// ("sys" keeps an empty value), and sets the parameters and options.
void completeStartOptions(StartOptions& options, const CommandLineArguments& arguments, const RyJsonObject* config);
// Both steps.
StartOptions resolveStartOptions(const CommandLineArguments& arguments, const RyJsonObject* config);

// Starts the application's watchdog when "watchdog" or "activeWatchDog" is
// present and true (a true boolean, or a number other than 0).
void applyWatchdogOptions(RyCoreApplication& application, const NodeConfigMap& options);
