/*
 * Decides where crash reports go and what the process writes as it dies. Set-up derives a folder
 * from the application name and arms the platform handler, or re-points it when already armed; the
 * full set-up also opens a runtime log and installs terminate and abort hooks. Those hooks log one
 * line and then fault on purpose instead of returning. Set-up state sits in one mutex-guarded
 * struct, while the crash path takes its application name from the platform's snapshot and leaves
 * that mutex alone.
 */
#include "core/runtime/RyCrashHandler.h"

#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyStandardPaths.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/crash/CrashText.h"
#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"
#include "core/types/RyStringFunctions.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace {

// Handed as plain numbers to the test lookup and to RyStandardPaths alike, so a lookup must answer
// to the same values.
constexpr int kLocationAppLocalData = 14;
constexpr int kLocationCache = 15;
constexpr int kLocationTemporary = 9;

// An empty directory has two meanings: still to be worked out, or, with directoryRejected set,
// refused and not to be worked out again.
struct CrashSettings {
    RyMutex mutex{0};
    RyCrashBaseLocationLookup lookup = nullptr;  // mutex; null: the standard locations
    RyString appName;                            // mutex
    RyString directory;                          // mutex
    bool installed = false;                      // mutex
    bool directoryRejected = false;              // mutex: the folder failed its check
    // Read by the hooks, which run after set-up ended; written only there.
    RyString hookName;
    // Only the pointer is kept, so the caller's string must live as long as the hooks can run.
    const char* hookCategory = "";
};

CrashSettings& settings()
{
    // Never destroyed: hooks may run during static destruction.
    static CrashSettings* s = new CrashSettings;
    return *s;
}

// The result points into text and is valid only as long as text is; text made up wholly of
// characters from set gives an empty view.
std::string_view trimmedView(std::string_view text, std::string_view set)
{
    const std::size_t first = text.find_first_not_of(set);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

// The base folder with '/' separators and a trailing '/', "" when none.
std::string crashBaseFolder_()
{
    // Copied out so that the lookup runs with the mutex free.
    RyCrashBaseLocationLookup lookup = nullptr;
    {
        RyMutexLocker lock(&settings().mutex);
        lookup = settings().lookup;
    }
    std::string base;
    // The first location with a non-empty answer wins; the later ones are then not asked.
    for (int location : {kLocationAppLocalData, kLocationCache, kLocationTemporary}) {
        base = (lookup != nullptr ? lookup(location) : RyStandardPaths::writableLocation(location)).toStdString();
        if (!base.empty())
            break;
    }
    if (base.empty())
        return {};
    for (char& c : base) {
        if (c == '\\')
            c = '/';
    }
    if (base.back() != '/')
        base += '/';
    return base;
}

// The time limit starts first so that it covers the logging too. A terminate handler must not
// return, and the closing fault sees to that.
void terminateHandler_()
{
    ry::plat::startCrashHookTimeLimit();
    const CrashSettings& s = settings();
    RY_LOG_ERROR(s.hookCategory) << "Unhandled termination in " << s.hookName << ":" << describeCurrentException();
    triggerCrashTestFault();
}

void signalAbortHandler_(int)
{
    ry::plat::startCrashHookTimeLimit();
    const CrashSettings& s = settings();
    RY_LOG_ERROR(s.hookCategory) << "Abort signal raised in " << s.hookName;
    triggerCrashTestFault();
}

}  // namespace

// Null brings back the standard locations. A directory already stored in the settings stays until
// the next install.
void TEST_setCrashBaseLocationLookup(RyCrashBaseLocationLookup lookup)
{
    RyMutexLocker lock(&settings().mutex);
    settings().lookup = lookup;
}

// Builds the path without creating it, and takes the name untrimmed.
RyString crashDumpDirectoryFor(const RyString& applicationName)
{
    const std::string base = crashBaseFolder_();
    if (base.empty())
        return {};
    return RyString(base + "RyCrashDumps/" + applicationName.toStdString());
}

// A blank name changes nothing. Otherwise name and folder are recorded even when dumps are
// disabled, so the getters still answer.
void installCrashHandler(const RyString& applicationName)
{
    const std::string name = applicationName.trimmed().toStdString();
    if (name.empty())
        return;
    // Worked out before the lock below, because crashBaseFolder_ takes the same mutex.
    const std::string base = crashBaseFolder_();
    const std::string folder = base.empty() ? std::string() : base + "RyCrashDumps/" + name;

    CrashSettings& s = settings();
    RyMutexLocker lock(&s.mutex);
    s.appName = RyString(name);
    s.directory = RyString(folder);
    s.directoryRejected = false;
    if (folder.empty())
        return;
    const std::string sub = "RyCrashDumps/" + name;
    // The target holds pointers into these local strings. With base "/tmp/" and name "Demo", sub
    // is "RyCrashDumps/Demo" and folder is "/tmp/RyCrashDumps/Demo".
    const ry::plat::CrashTarget target{name.c_str(), base.c_str(), sub.c_str()};
    if (s.installed) {
        // Re-pointed, never created: an unusable folder leaves no place to write.
        if (!ry::plat::retargetCrashHandler(target)) {
            s.directory.clear();
            s.directoryRejected = true;
        }
        return;
    }
    if (!crashDumpsEnabled())
        return;
    s.installed = true;
    (void)RyDirPlatform::instance().mkpath(RyString(folder));
    if (!ry::plat::armCrashHandler(target, crashUnhandledExceptionFilter)) {
        // Taken back so that a later install tries to arm again instead of re-pointing.
        s.installed = false;
        s.directory.clear();
        s.directoryRejected = true;
    }
}

RyString crashDumpDirectory()
{
    RyString name;
    {
        RyMutexLocker lock(&settings().mutex);
        // A known folder, a missing name and a rejected folder are all final answers; only a named
        // application with no folder yet goes on.
        if (!settings().directory.isEmpty() || settings().appName.isEmpty() || settings().directoryRejected)
            return settings().directory;
        name = settings().appName;
    }
    RyString folder = crashDumpDirectoryFor(name);
    RyMutexLocker lock(&settings().mutex);
    // The mutex was free during the computation, so a folder stored meanwhile by another thread is
    // kept.
    if (settings().directory.isEmpty())
        settings().directory = folder;
    return settings().directory;
}

RyString crashHandlerAppName()
{
    RyMutexLocker lock(&settings().mutex);
    return settings().appName;
}

RyString lastCrashFilePath()
{
    const RyString folder = crashDumpDirectory();
    return folder.isEmpty() ? RyString() : joinCrashPath(folder, "last_crash.txt");
}

// Unset means off. Case and outer whitespace are ignored: " Yes\n" counts as on, "enabled" does
// not.
bool crashDumpsEnabled()
{
    const char* raw = std::getenv("RY_CRASH_DUMPS");
    if (raw == nullptr)
        return false;
    const std::string value = toLowerCopy(trimmedView(raw, " \t\n\r"));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

void enableCrashDumps() { ry::plat::setCrashDumpsVariable(); }

RyString describeCurrentException()
{
    // Null when terminate was called with no exception in flight, such as on destroying a joinable
    // thread.
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return "Unhandled termination";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return RyString(e.what());
    } catch (...) {
        return "Unknown C++ exception";
    }
}

// Each step stands alone: if the log cannot be created, the record and dump are still tried. A
// null context leaves the log header and the record, without stack, dump or symbols.
long crashUnhandledExceptionFilter(const RyCrashContext* context) noexcept
{
    // Static: the alternate stack is small and only the first crashing
    // thread gets here.
    static ry::plat::CrashFileNames names;
    if (!ry::plat::makeCrashFileNames(names, context))
        return 1;
    {
        ry::plat::CrashFile log = ry::plat::CrashFile::create(names.logName);
        if (log.valid()) {
            ry::plat::writeCrashLogHeader(log, ry::plat::crashSnapshotAppName(), context);
            writeStackTrace(log, context);
        }
    }
    // The record before the dump: a dump that stalls still leaves it.
    writeLastCrashRecord(names.time, names.logPath, names.dumpPath);
    writeMiniDump(names.dumpPath, context);
    // Last, when the raw addresses, the record and the dump have already been dealt with.
    if (context != nullptr)
        ry::plat::symbolizeCrashLog(names, *context);
    return 1;
}

// If either part is empty the other comes back unchanged; "logs/" and "logs" both join with
// "a.txt" to "logs/a.txt".
RyString joinCrashPath(const RyString& folder, const RyString& name)
{
    if (folder.isEmpty())
        return name;
    if (name.isEmpty())
        return folder;
    std::string out = folder.toStdString();
    if (out.back() != '/' && out.back() != '\\')
        out += '/';
    out += name.toStdString();
    return RyString(std::move(out));
}

void writeStackTrace(ry::plat::CrashFile& file, const RyCrashContext* context) noexcept
{
    if (!file.valid() || context == nullptr)
        return;
    ry::plat::writeCrashAddressFrames(file, context);
}

void writeMiniDump(const char* path, const RyCrashContext* context) noexcept
{
    if (context == nullptr)
        return;
    ry::plat::writeCrashDumpFile(path, *context);
}

void writeLastCrashRecord(const char* time, const char* logPath, const char* dumpPath) noexcept
{
    ry::plat::writeCrashRecordFile(ry::plat::crashSnapshotAppName(), time, logPath, dumpPath);
}

RyString crashTimeStampText()
{
    // 10,000,000 units of 100 ns make a second; 25,000,000 gives 2, the fraction dropped.
    const std::int64_t seconds = ry::plat::wallClock100ns() / 10000000;
    char out[32];
    ry::plat::formatCrashTimeStamp(out, sizeof out, seconds, ry::plat::localTime(seconds).utcOffsetSeconds);
    return RyString(out);
}

void installCrashReporting(const RyString& applicationName, const char* category)
{
    // Must precede the install, which returns without arming while dumps are disabled.
    enableCrashDumps();
    installCrashHandler(applicationName);
    const RyString folder = crashDumpDirectory();
    if (folder.isEmpty())
        return;
    const RyString& name = applicationName;
    const RyString runtimeLog = joinCrashPath(folder, name + "_runtime.log");
    RyLogger& logger = RyLogger::instance();
    logger.setAppName(name.c_str());
    logger.setLogFile(runtimeLog.toStdString());
    logger.setFileLoggingEnabled(true);

    CrashSettings& s = settings();
    // Both hook fields are filled before the hooks are installed, since the hooks read them
    // without the lock.
    s.hookName = name;
    s.hookCategory = category != nullptr ? category : "";
    std::set_terminate(terminateHandler_);
    ry::plat::installCrashAbortHook(signalAbortHandler_);
}

// Starts at 1 to skip the program name. Matches are exact, so "--crash-test=1" does not count.
bool hasCrashTestSwitch(int argc, const char* const* argv) noexcept
{
    if (argv == nullptr)
        return false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr)
            continue;
        const std::string_view a(arg);
        if (a == "-crash_test" || a == "--crash-test" || a == "--crash-handler-smoke")
            return true;
    }
    return false;
}

// Does not return: should the store not fault, abort ends the process. The terminate and abort
// hooks end here as well, not only test runs.
__attribute__((noinline)) void triggerCrashTestFault() noexcept
{
    ry::plat::crashTestStore();
    // The store faults; the call below also keeps this frame on the stack
    // instead of a tail jump, so reports show it.
    std::abort();
}
