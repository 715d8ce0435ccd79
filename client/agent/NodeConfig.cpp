/*
 * Builds the agent's start options and node parameters from two sources, the parsed command line
 * and an optional JSON object. A caller first gets that object from loadNodeConfigFromArguments,
 * then hands it, or null, to resolveStartOptions, which takes the command line's values and lets
 * completeStartOptions fill in what the command line did not name. The watchdog step comes last
 * and works from the options map collected there. Nothing is kept between calls; the results
 * travel through the arguments and return values.
 */
#include "client/agent/NodeConfig.h"

#include "client/common/HalvoAgentApi.h"

#include "core/fs/RyFilePlatform.h"
#include "core/io/RyFile.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonDocument.h"

#include <string_view>

namespace {

// Top-level keys with a meaning of their own, which nodeConfigParams therefore keeps out of the
// parameters. A new start option read from the node configuration belongs here too, or it would
// also be handed on as a parameter.
constexpr std::string_view kRecognisedKeys[] = {"sys",    "ns",          "name",    "namespace",  "object",
                                                "duration_ms", "params", "options", "config_root"};

bool isRecognisedKey(const RyString& key)
{
    for (const std::string_view known : kRecognisedKeys) {
        if (key.view() == known)
            return true;
    }
    return false;
}

// The default stands in for an absent key only: "--name=" yields an empty text, which the callers
// have to handle themselves.
RyString argumentOr(const CommandLineArguments& arguments, const char* key, const RyString& defaultValue)
{
    const auto it = arguments.find(RyString(key));
    return it != arguments.end() ? it->second : defaultValue;
}

bool hasArgument(const CommandLineArguments& arguments, const char* key)
{
    return arguments.find(RyString(key)) != arguments.end();
}

}  // namespace

bool getBoolArgument(const CommandLineArguments& arguments, const RyString& key, bool defaultValue)
{
    const auto it = arguments.find(key);
    if (it == arguments.end())
        return defaultValue;
    return it->second.toInt() != 0;
}

bool getBoolArgument(const RyCoreApplication& application, const RyString& key, bool defaultValue)
{
    return getBoolArgument(application.arguments(), key, defaultValue);
}

bool loadNodeConfigFromArguments(const CommandLineArguments& arguments, RyJsonObject& config, RyString& error)
{
    // Both outputs are cleared before anything can fail, so no early return leaves values of an
    // earlier call behind.
    error = RyString();
    config = RyJsonObject();
    const RyString path = argumentOr(arguments, "config_file", RyString());
    const RyString json = argumentOr(arguments, "config_json", RyString());
    RyString text;
    // The file wins as soon as its path is not empty. If it cannot be read the call fails and does
    // not fall back to config_json.
    if (!path.isEmpty()) {
        if (!RyFilePlatform::instance().isFile(path)) {
            error = "config_file not found: " + path;
            return false;
        }
        RyFile file(path);
        if (!file.open(RyFile::Read)) {
            error = "failed to open config_file: " + path;
            return false;
        }
        text = file.readAll();
    } else if (!json.isEmpty()) {
        text = json;
    } else {
        // The error stays empty here, which is how a caller tells "no configuration given" from a
        // broken one. An argument present with an empty value counts as not given.
        return false;
    }
    RyJsonDocument document;
    RyString parseError;
    if (!document.parse(text, parseError)) {
        error = "json parse error: " + parseError;
        return false;
    }
    if (!document.isObject()) {
        error = "json root must be an object";
        return false;
    }
    config = document.object();
    return true;
}

bool loadNodeConfigFromArguments(const RyCoreApplication& application, RyJsonObject& config, RyString& error)
{
    return loadNodeConfigFromArguments(application.arguments(), config, error);
}

NodeConfigMap nodeConfigParams(const RyJsonObject& config)
{
    NodeConfigMap params;
    if (config.contains("params") && config.at("params").isObject()) {
        const RyJsonObject inner = config.at("params").toObject();
        for (auto it = inner.begin(); it != inner.end(); ++it)
            params[it.key()] = it.value();
    }
    // Runs after the "params" members so that a top-level key replaces one of the same name:
    // {"params":{"a":1},"a":2} gives a = 2.
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (!isRecognisedKey(it.key()))
            params[it.key()] = it.value();
    }
    return params;
}

NodeConfigMap nodeConfigOptions(const RyJsonObject& config)
{
    NodeConfigMap options;
    if (config.contains("options") && config.at("options").isObject()) {
        const RyJsonObject inner = config.at("options").toObject();
        for (auto it = inner.begin(); it != inner.end(); ++it)
            options[it.key()] = it.value();
    }
    return options;
}

bool hasNodeConfigKeys(const RyJsonObject& config)
{
    for (const std::string_view known : kRecognisedKeys) {
        if (config.contains(RyString(known)))
            return true;
    }
    return false;
}

StartOptions commandLineStartOptions(const CommandLineArguments& arguments)
{
    StartOptions o;
    o.sys = argumentOr(arguments, "sys", "demo");
    o.ns = argumentOr(arguments, "ns", RyString(halvo::api::kAgentNamespace));
    // An absent "ns" has already become the default above, so "namespace" is consulted when "ns"
    // was passed with an empty value. "name" and "object" below work the same way.
    if (o.ns.isEmpty())
        o.ns = argumentOr(arguments, "namespace", RyString(halvo::api::kAgentNamespace));
    o.name = argumentOr(arguments, "name", RyString(halvo::api::kAgentName));
    if (o.name.isEmpty())
        o.name = argumentOr(arguments, "object", RyString(halvo::api::kAgentName));
    o.durationMs = argumentOr(arguments, "duration_ms", "0").toInt();
    o.publish = getBoolArgument(arguments, "publish_to_shm", true);
    o.saveToDisk = getBoolArgument(arguments, "save_to_disk", false);
    o.configRoot = argumentOr(arguments, "config_root", RyString());
    return o;
}

void completeStartOptions(StartOptions& o, const CommandLineArguments& arguments, const RyJsonObject* config)
{
    if (config != nullptr) {
        auto fromConfig = [&](const char* key, RyString& target) {
            // Presence on the command line decides, not the value: "--sys=" with nothing after it
            // still keeps the configuration's "sys" out.
            if (!hasArgument(arguments, key) && config->contains(key))
                target = config->at(key).toString();
        };
        fromConfig("sys", o.sys);
        fromConfig("ns", o.ns);
        fromConfig("name", o.name);
        if (!hasArgument(arguments, "duration_ms") && config->contains("duration_ms"))
            o.durationMs = config->at("duration_ms").toInt(0);
        fromConfig("config_root", o.configRoot);
        // Must follow the "ns" lookup above: the alias counts only while the namespace is still
        // empty, for example after "ns":"" in the configuration.
        if (!hasArgument(arguments, "ns") && o.ns.isEmpty() && config->contains("namespace"))
            o.ns = config->at("namespace").toString();
        if (!hasArgument(arguments, "name") && o.name.isEmpty() && config->contains("object"))
            o.name = config->at("object").toString();
    }
    // Last resort once both sources have been read, since either may have supplied an empty text.
    if (o.ns.isEmpty())
        o.ns = RyString(halvo::api::kAgentNamespace);
    if (o.name.isEmpty())
        o.name = RyString(halvo::api::kAgentName);
    // With no configuration the two maps keep what the caller's options already held.
    if (config != nullptr) {
        o.params = nodeConfigParams(*config);
        o.options = nodeConfigOptions(*config);
    }
}

StartOptions resolveStartOptions(const CommandLineArguments& arguments, const RyJsonObject* config)
{
    StartOptions o = commandLineStartOptions(arguments);
    completeStartOptions(o, arguments, config);
    return o;
}

void applyWatchdogOptions(RyCoreApplication& application, const NodeConfigMap& options)
{
    // The running flag is read again for each key, so when both are true the second finds the
    // watchdog already running and does not start it again.
    for (const char* key : {"watchdog", "activeWatchDog"}) {
        const auto it = options.find(RyString(key));
        if (it != options.end() && it->second.toBool(false) && !application.watchdogRunning().load())
            application.startWatchdog();
    }
}
