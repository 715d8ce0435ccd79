#include "core/runtime/RyCrashHandler.h"

#include "core/platform/clock/Clock.h"
#include "core/platform/crash/CrashText.h"
#include "core/platform/fs/FileOps.h"
#include "core/runtime/RyLogStream.h"
#include "core/runtime/RyLogger.h"
#include "core/runtime/RyMutex.h"
#include "core/runtime/RyMutexLocker.h"

#include <cctype>
#include <cstdlib>
#include <exception>

namespace {

constexpr int kLocationAppLocalData = 14;
constexpr int kLocationCache = 15;
constexpr int kLocationTemporary = 9;

struct CrashSettings {
    RyMutex mutex{0};
    RyCrashBaseLocationLookup lookup = nullptr;  // mutex
    std::string appName;                         // mutex
    std::string directory;                       // mutex
    bool installed = false;                      // mutex
    bool directoryRejected = false;              // mutex: the folder failed its check
    // Read by the hooks, which run after set-up ended; written only there.
    std::string hookName;
    const char* hookCategory = "";
};

CrashSettings& settings()
{
    // Never destroyed: hooks may run during static destruction.
    static CrashSettings* s = new CrashSettings;
    return *s;
}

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
    RyCrashBaseLocationLookup lookup = nullptr;
    {
        RyMutexLocker lock(&settings().mutex);
        lookup = settings().lookup;
    }
    if (lookup == nullptr)
        return {};
    std::string base;
    for (int location : {kLocationAppLocalData, kLocationCache, kLocationTemporary}) {
        base = lookup(location);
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

void setCrashBaseLocationLookup(RyCrashBaseLocationLookup lookup)
{
    RyMutexLocker lock(&settings().mutex);
    settings().lookup = lookup;
}

std::string crashDumpDirectoryFor(std::string_view applicationName)
{
    const std::string base = crashBaseFolder_();
    if (base.empty())
        return {};
    return base + "RyCrashDumps/" + std::string(applicationName);
}

void installCrashHandler(std::string_view applicationName)
{
    const std::string name(trimmedView(applicationName, " \t\n\r\f\v"));
    if (name.empty())
        return;
    const std::string base = crashBaseFolder_();
    const std::string folder = base.empty() ? std::string() : base + "RyCrashDumps/" + name;

    CrashSettings& s = settings();
    RyMutexLocker lock(&s.mutex);
    s.appName = name;
    s.directory = folder;
    s.directoryRejected = false;
    if (folder.empty())
        return;
    const std::string sub = "RyCrashDumps/" + name;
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
    (void)ry::plat::makeDirectoryPath(folder);
    if (!ry::plat::armCrashHandler(target, crashUnhandledExceptionFilter)) {
        s.installed = false;
        s.directory.clear();
        s.directoryRejected = true;
    }
}

std::string crashDumpDirectory()
{
    std::string name;
    {
        RyMutexLocker lock(&settings().mutex);
        if (!settings().directory.empty() || settings().appName.empty() || settings().directoryRejected)
            return settings().directory;
        name = settings().appName;
    }
    std::string folder = crashDumpDirectoryFor(name);
    RyMutexLocker lock(&settings().mutex);
    if (settings().directory.empty())
        settings().directory = folder;
    return settings().directory;
}

std::string crashHandlerAppName()
{
    RyMutexLocker lock(&settings().mutex);
    return settings().appName;
}

std::string lastCrashFilePath()
{
    const std::string folder = crashDumpDirectory();
    return folder.empty() ? std::string() : joinCrashPath(folder, "last_crash.txt");
}

bool crashDumpsEnabled()
{
    const char* raw = std::getenv("RY_CRASH_DUMPS");
    if (raw == nullptr)
        return false;
    std::string value(trimmedView(raw, " \t\n\r"));
    for (char& c : value)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

void enableCrashDumps() { ry::plat::setCrashDumpsVariable(); }

std::string describeCurrentException()
{
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return "Unhandled termination";
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        const char* what = e.what();
        return what != nullptr ? what : "";
    } catch (...) {
        return "Unknown C++ exception";
    }
}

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
    if (context != nullptr)
        ry::plat::symbolizeCrashLog(names, *context);
    return 1;
}

std::string joinCrashPath(std::string_view folder, std::string_view name)
{
    if (folder.empty())
        return std::string(name);
    if (name.empty())
        return std::string(folder);
    std::string out(folder);
    if (out.back() != '/' && out.back() != '\\')
        out += '/';
    out += name;
    return out;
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

std::string crashTimeStampText()
{
    const std::int64_t seconds = ry::plat::wallClock100ns() / 10000000;
    char out[32];
    ry::plat::formatCrashTimeStamp(out, sizeof out, seconds, ry::plat::localTime(seconds).utcOffsetSeconds);
    return out;
}

void installCrashReporting(std::string_view applicationName, const char* category)
{
    enableCrashDumps();
    installCrashHandler(applicationName);
    const std::string folder = crashDumpDirectory();
    if (folder.empty())
        return;
    const std::string name(applicationName);
    const std::string runtimeLog = joinCrashPath(folder, name + "_runtime.log");
    RyLogger& logger = RyLogger::instance();
    logger.setAppName(name.c_str());
    logger.setLogFile(runtimeLog);
    logger.setFileLoggingEnabled(true);

    CrashSettings& s = settings();
    s.hookName = name;
    s.hookCategory = category != nullptr ? category : "";
    std::set_terminate(terminateHandler_);
    ry::plat::installCrashAbortHook(signalAbortHandler_);
}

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

__attribute__((noinline)) void triggerCrashTestFault() noexcept
{
    ry::plat::crashTestStore();
    // The store faults; the call below also keeps this frame on the stack
    // instead of a tail jump, so reports show it.
    std::abort();
}
