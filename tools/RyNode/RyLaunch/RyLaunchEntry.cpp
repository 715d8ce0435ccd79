/*
 * Takes the launcher from its command line to a running event loop and back to an exit code. run
 * reads the manifest, derives the base folder from its path, then merges manifest and options into
 * one settings record from which the controller is built. Options are applied after the manifest's
 * values, so they win. The reading and merging helpers report failure as false plus a text, which
 * run logs and turns into exit code 2. The trace settings and the controller share one holder as
 * parent, which is destroyed while the application still exists.
 */
#include "tools/RyNode/RyLaunch/RyLaunchEntry.h"

#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyFilePlatform.h"
#include "core/io/RyFile.h"
#include "core/object/RyPointer.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyCrashHandler.h"
#include "core/runtime/RyLongDelay.h"
#include "core/runtime/RyOptionBlanking.h"
#include "core/runtime/RyOptionTable.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"
#include "tools/RyNode/RyLaunch/RyLaunchHelp.h"
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"
#include "tools/RyNode/RyLaunch/RyLaunchTraceConfig.h"
#include "tools/RyNode/RyLaunch/RyLaunchUtils.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

namespace {

constexpr const char* kTokenVariable = "RY_LAUNCH_CONTROL_TOKEN";
// Compared with the byte length of the token. The command suggested in the error text prints 32
// hex digits, so its output passes.
constexpr std::size_t kShortestToken = 16;

// Tells an option given with an empty value from one not given at all, which value cannot do,
// since it answers an empty text for both.
bool has(const std::map<RyString, RyString>& arguments, const char* key)
{
    return arguments.count(RyString(key)) != 0;
}

// Answers a reference into the map, or to one shared empty text when the key is missing. The map
// must therefore outlive the reference.
const RyString& value(const std::map<RyString, RyString>& arguments, const char* key)
{
    static const RyString empty;
    const auto found = arguments.find(RyString(key));
    return found == arguments.end() ? empty : found->second;
}

}  // namespace

// An empty "config_file" counts as not given, so "config_json" is tried next. The configPath
// output is set before the file is checked and may be filled even when the call fails.
bool RyLaunchEntry::readManifest_(const std::map<RyString, RyString>& arguments, RyJsonObject& manifest,
                                  RyString& configPath, RyString& error)
{
    error = RyString();
    configPath = RyString();
    const RyString file = value(arguments, "config_file");
    const RyString inlineText = value(arguments, "config_json");
    RyString text;
    if (!file.isEmpty()) {
        configPath = file;
        if (!RyFilePlatform::instance().isFile(file)) {
            error = RyString("config_file not found: " + file.toStdString());
            return false;
        }
        RyFile input(file);
        if (!input.open(RyFile::Read)) {
            error = RyString("failed to open config_file: " + file.toStdString());
            return false;
        }
        text = input.readAll();
    } else if (!inlineText.isEmpty()) {
        text = inlineText;
    } else {
        error = RyString("missing --config_file or --config_json");
        return false;
    }
    RyJsonDocument document;
    RyString parseError;
    if (!document.parse(text, parseError)) {
        error = RyString("json parse error: " + parseError.toStdString());
        return false;
    }
    if (!document.root().isObject()) {
        error = RyString("json root must be an object");
        return false;
    }
    // Assigned after the last check, so a failed call leaves the caller's manifest untouched.
    manifest = document.root().toObject();
    return true;
}

// Inline JSON has no path, and a bare file name has no folder part; both end at the current
// folder.
RyString RyLaunchEntry::baseDirFor_(const RyString& configPath)
{
    RyString baseDir;
    if (!configPath.isEmpty())
        baseDir = RyFile(configPath).getDirectory();
    if (baseDir.isEmpty())
        baseDir = RyDirPlatform::instance().currentPath();
    return baseDir;
}

// Each setting goes through the same steps: built-in default, manifest value, then option. The
// steps must keep this order, because the later assignment wins.
bool RyLaunchEntry::resolveSettings_(const std::map<RyString, RyString>& arguments, const RyJsonObject& manifest,
                                     RyLaunchSettings& settings, RyString& error)
{
    error = RyString();
    settings.sys = manifest.contains("sys") ? manifest.at("sys").toString() : RyString("demo");
    if (has(arguments, "sys"))
        settings.sys = value(arguments, "sys");

    // 0 means no timed stop: run arms its timer for values above 0, so a negative duration has no
    // effect either.
    settings.durationMs = manifest.contains("duration_ms") ? manifest.at("duration_ms").toInt(0) : 0;
    if (has(arguments, "duration_ms"))
        settings.durationMs = value(arguments, "duration_ms").toInt();

    RyJsonObject api;
    if (manifest.contains("control_api")) {
        if (!manifest.at("control_api").isObject()) {
            error = RyString("field 'control_api' must be an object when present");
            return false;
        }
        api = manifest.at("control_api").toObject();
    }
    settings.controlBind = api.contains("bind") ? api.at("bind").toString() : RyString("127.0.0.1");
    if (settings.controlBind.isEmpty())
        settings.controlBind = RyString("127.0.0.1");
    if (has(arguments, "control_bind"))
        settings.controlBind = value(arguments, "control_bind");

    int port = api.contains("port") ? api.at("port").toInt(0) : 0;
    if (has(arguments, "control_port"))
        port = value(arguments, "control_port").toInt();
    // Taken as unsigned: a negative port is refused with the large ones.
    if (static_cast<std::uint32_t>(port) > 65535u) {
        error = RyString("control_port must be between 0 and 65535");
        return false;
    }
    settings.controlPort = static_cast<std::uint16_t>(port);
    // Never from the manifest: a token there would be persisted and served.
    settings.controlToken = value(arguments, "control_token");
    return true;
}

// The detector's answer is read by its sign: positive means true, negative false, and 0 undecided,
// which moves on from "containers" to "nodes". A field that is not an array is passed on as an
// empty list.
bool RyLaunchEntry::detectPreferExeSuffix_(const RyJsonObject& manifest, const RyString& baseDir)
{
    for (const char* field : {"containers", "nodes"}) {
        const RyJsonArray units = manifest.at(field).isArray() ? manifest.at(field).toArray() : RyJsonArray();
        const int answer = RyLaunchManifest::detectExeSuffixPreference_(units, baseDir);
        if (answer != 0)
            return answer > 0;
    }
    return true;
}

void RyLaunchEntry::hideTokenArguments_(int argc, char** argv)
{
    (void)blankOptionValue(argc, argv, "control_token");
}

bool RyLaunchEntry::isLoopbackAddress_(const RyString& address)
{
    const std::string text = address.toStdString();
    return text == "127" || text.rfind("127.", 0) == 0;
}

int RyLaunchEntry::run(int argc, char** argv)
{
    installCrashReporting(RyString("RyLaunch"), "ry.tools.rylaunch.crash");
    // The fault is raised after the crash reporting was installed, so that the reporting is what
    // gets exercised.
    if (hasCrashTestSwitch(argc, argv))
        triggerCrashTestFault();
    // Read and removed before the application starts its threads and before
    // any unit could inherit it.
    const std::string environmentToken = ry::plat::environmentValue(kTokenVariable);
    if (!environmentToken.empty())
        (void)ry::plat::removeEnvironmentVariable(kTokenVariable);

    RyCoreApplication application(argc, argv);
    // Must follow the application's construction, which parses the arguments: blanking first would
    // leave the map with the x's in place of the token.
    hideTokenArguments_(argc, argv);
    RyLogger::instance().setAppName("RyLaunch");
    RyLogger::instance().setVersion("1.0.0");

    const std::map<RyString, RyString>& arguments = application.arguments();
    int exitCode = 0;
    // Version and help come before the manifest is read, so both work without any configuration.
    // With both given, the version is printed and help is not.
    if (RyLaunchHelp::handleVersionOption(arguments, exitCode))
        return exitCode;
    if (RyLaunchHelp::handleHelpOption(arguments, exitCode))
        return exitCode;
    // The numbers' ranges are resolveSettings_'s to check; this refuses a
    // misspelt key and a number given in words, which would read as 0.
    static const RyOptionTable table = {
        RyOptionTable::text("config_file"),
        RyOptionTable::text("config_json"),
        RyOptionTable::text("sys"),
        RyOptionTable::number("duration_ms", INT32_MIN, INT32_MAX),
        RyOptionTable::number("control_port", INT32_MIN, INT32_MAX),
        RyOptionTable::text("control_bind"),
        RyOptionTable::text("control_token"),
        RyOptionTable::text("help"),
        RyOptionTable::text("h"),
        RyOptionTable::text("version"),
        RyOptionTable::text("v"),
        RyOptionTable::text("crash_test"),
        RyOptionTable::text("crash-test"),
        RyOptionTable::text("crash-handler-smoke"),
    };
    // Any non-zero answer becomes the exit code of the program.
    if (const int refused = table.refuse("RyLaunch", arguments))
        return refused;

    RyLaunchSettings settings;
    RyString error;
    if (!readManifest_(arguments, settings.manifest, settings.configPath, error)) {
        RY_LOG_ERROR("") << error;
        return 2;
    }
    settings.baseDir = baseDirFor_(settings.configPath);
    // The manifest passed in is a member of the settings being filled. This works because
    // resolveSettings_ writes other members and leaves the manifest alone.
    if (!resolveSettings_(arguments, settings.manifest, settings, error)) {
        RY_LOG_ERROR("") << error;
        return 2;
    }
    // The test is for the option's presence, not its value: an explicitly empty "control_token"
    // also keeps the environment's token from being used.
    if (!has(arguments, "control_token") && !environmentToken.empty())
        settings.controlToken = RyString(environmentToken);
    // A short token falls to guessing even at the throttle's pace.
    if (settings.controlPort != 0 && !settings.controlToken.isEmpty() &&
        settings.controlToken.toStdString().size() < kShortestToken) {
        RY_LOG_ERROR("") << "control token must be at least " << static_cast<int>(kShortestToken)
                         << " characters (make one with: openssl rand -hex 16)";
        return 2;
    }
    settings.preferExeSuffix = detectPreferExeSuffix_(settings.manifest, settings.baseDir);

    // Everything below is destroyed with the holder, inside this scope and
    // before the application.
    auto holder = std::make_unique<RyObject>();
    try {
        const RyString configRoot =
            RyDirPlatform::instance().absolutePath(joinRelativePath(settings.baseDir, RyString("systemConfig")));
        // The holder is the parent and owner, so the pointer is not kept. The object is created
        // before the controller so that the trace settings are in place when units start.
        new RyLaunchTraceConfig(settings.sys, configRoot, settings.baseDir, holder.get());
    } catch (const std::exception& failure) {
        // Without the registry the launcher still runs, with the logger's
        // start-up settings.
        RY_LOG_ERROR("") << "[launcher] trace settings unavailable: " << failure.what();
    }
    auto* controller = new RyLaunchController(&application, settings.manifest, settings.baseDir,
                                              settings.configPath, settings.sys, settings.durationMs,
                                              settings.preferExeSuffix, settings.controlBind, settings.controlPort,
                                              settings.controlToken, holder.get());
    // Returning here still destroys the holder first and the application after it, because locals
    // go in reverse order of their construction.
    if (!controller->start(error)) {
        RY_LOG_ERROR("") << error;
        return 3;
    }
    if (controller->controlPort != 0 && !isLoopbackAddress_(controller->controlBind)) {
        RY_LOG_WARNING("") << "[launcher] control API bound to a non-loopback address; the bearer token travels "
                              "unencrypted";
    }
    // Armed after the start succeeded, so the duration does not include the time spent starting.
    // The lambda holds the raw controller pointer, which is why the callback is wrapped with an
    // RyPointer to it. Units are stopped before the loop is told to quit.
    if (settings.durationMs > 0) {
        RyLongDelay::singleShot(settings.durationMs,
                                makeGuardedCallback(RyPointer<RyLaunchController>(controller),
                                                    std::function<void()>([controller, &application] {
                                                        RY_LOG_WARNING("") << "[launcher] stopping all processes";
                                                        controller->stopAllUnits_();
                                                        application.quit();
                                                    })));
    }
    exitCode = application.exec();
    // Destroys the controller explicitly once the loop has ended; the exit code was saved
    // beforehand.
    holder.reset();
    return exitCode;
}
