/*
 * Guards the console's main body and leaves a trace of a failed run in the crash folder, which the
 * next start reads back, shows and deletes. Exceptions caught by runConsoleEntry and the terminate
 * handler go through writeStartupFailureReport, while SIGABRT goes through onConsoleAbortSignal,
 * which works from static buffers. Both write a stamped report first and then replace the single
 * marker that points at it. installConsoleCrashReporting must run before the abort path can write,
 * since it fills the paths and offset that path uses. showPreviousLaunchFailure tries the crash
 * handler's record before the marker.
 */
#include "client/console/ConsoleCrashReports.h"

#include "core/base/RyLogger.h"
#include "core/gui/widgets/RyMessageBox.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/crash/CrashHandler.h"
#include "core/platform/fs/PrivateFile.h"
#include "core/runtime/RyCrashHandler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace {

constexpr const char* kConsoleAppName = "HalvoVpnConsole";
constexpr const char* kReportPrefixName = "HalvoVpnConsole_startup_";
constexpr const char* kMarkerName = "last_startup_failure.txt";
constexpr const char* kCrashRecordName = "last_crash.txt";
constexpr const char* kReportFirstLine = "HalvoVpnConsole startup failure";
// Counts the terminating zero, so a stored path has at most 4095 characters. The buffers in
// onConsoleAbortSignal add 32 or 160 bytes for what is appended: 4095 + 15 for the stamp + 4 for
// ".log" is 4114, which fits 4128.
constexpr std::size_t kAbortPathCapacity = 4096;

// Taken at installation for the abort path, which may not compute them.
char abortReportPrefix[kAbortPathCapacity] = {};  // folder + SEP + "HalvoVpnConsole_startup_"
char abortMarkerPath[kAbortPathCapacity] = {};    // folder + SEP + "last_startup_failure.txt"
// Read once, so abort stamps keep the offset of the start even if the clocks change during the
// run.
int abortUtcOffsetSeconds = 0;
// True only when both paths were stored whole; until then onConsoleAbortSignal writes nothing.
bool abortPathReady = false;

// Returns a reference to one shared object, so the test setter and showConsoleNotice see the same
// hook. It is built on first use, whatever the order of static initialisation.
ConsoleNoticeHook& consoleNoticeHook()
{
    static ConsoleNoticeHook hook;
    return hook;
}

// A bounded text in caller storage: appends what fits, never allocates.
struct FixedText {
    char* data;
    std::size_t capacity;
    std::size_t length = 0;
    bool overflow = false;

    void add(const char* text) noexcept
    {
        for (; *text != '\0'; ++text) {
            // One byte is held back for the terminator: with a capacity of 4, three characters fit
            // and the fourth sets overflow. The flag is never cleared, so it can be checked once
            // after several calls.
            if (length + 1 >= capacity) {
                overflow = true;
                return;
            }
            data[length++] = *text;
        }
        data[length] = '\0';
    }
};

// Writes exactly two characters and no terminator: 7 gives "07". Expects a value that is not
// negative; hundreds are dropped.
void abortTwoDigits(char* out, int value) noexcept
{
    out[0] = static_cast<char>('0' + (value / 10) % 10);
    out[1] = static_cast<char>('0' + value % 10);
}

// "%04d%02d%02d_%02d%02d%02d" of `seconds` since 1970 shifted by the stored
// offset, from the civil calendar by hand (no time-zone lock).
void abortFormatStamp(std::int64_t seconds, char (&out)[16]) noexcept
{
    seconds += abortUtcOffsetSeconds;
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative rest. Second -1
    // becomes day -1 with rest 86399, which is 23:59:59 of the day before.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day comes last, so
    // it does not shift the months before it.
    days += 719468;
    // The calendar repeats every 146097 days, or 400 years. For day 0 of 1970 the shifted count
    // 719468 gives era 4 and dayOfEra 135080, then yearOfEra 369 and dayOfYear 306.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March as 0, and five of them from there span 153 days. dayOfYear 306 gives
    // index 10 and day 1; index 10 maps to January, which belongs to the next civil year, so 369 +
    // 1600 + 1 is 1970.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    // Only four digits have room in the 16-byte stamp; a year outside them is written as 0000 and
    // the length stays 15.
    if (year < 0 || year > 9999) {
        year = 0;
    }
    out[0] = static_cast<char>('0' + year / 1000);
    out[1] = static_cast<char>('0' + (year / 100) % 10);
    abortTwoDigits(out + 2, year % 100);
    abortTwoDigits(out + 4, month);
    abortTwoDigits(out + 6, day);
    out[8] = '_';
    abortTwoDigits(out + 9, static_cast<int>(rest / 3600));
    abortTwoDigits(out + 11, static_cast<int>((rest / 60) % 60));
    abortTwoDigits(out + 13, static_cast<int>(rest % 60));
    out[15] = '\0';
}

// Copies the terminator too. A text that does not fit is refused rather than cut, because a
// shortened path would name another file.
bool copyAbortPath(char (&out)[kAbortPathCapacity], const RyString& text)
{
    if (text.size() + 1 > sizeof out) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

void consoleAbortHandler(int signalNumber)
{
    onConsoleAbortSignal(signalNumber);
}

// Text of blanks only counts as empty and gives the fallback.
RyString trimmedReportField(const RyString& text, const char* fallback)
{
    const RyString trimmed = text.trimmed();
    return trimmed.isEmpty() ? RyString(fallback) : trimmed;
}

// The "key=value" lines of a record file, later keys winning; deletes the
// file whatever it held. False when it could not be read.
template <typename Store>
bool readConsoleRecordFile(const RyString& path, Store store)
{
    RyString content;
    const bool read = readFileToString(path, content);
    if (read) {
        for (const RyString& rawLine : content.split('\n')) {
            const RyString line = rawLine.trimmed();
            // Splits at the first '=', so a value may contain more of them: "log=/a=b" gives key
            // "log" and value "/a=b". Lines without one are skipped.
            const std::size_t equals = line.toStdString().find('=');
            if (line.isEmpty() || equals == std::string::npos) {
                continue;
            }
            RyString key = line.left(static_cast<int>(equals)).trimmed();
            // The store callbacks compare with lower-case names, so "Time=" and "time=" are the
            // same key.
            key.toLowerInPlace();
            store(key, line.mid(static_cast<int>(equals) + 1).trimmed());
        }
    }
    // A record is consumed once looked at, so it never gives a notice twice
    // (and one too long to read does not linger).
    ry::plat::removeFileAtPath(path.toStdString());
    return read;
}

// An unset value drops its label as well, so the notice shows no bare "Log: " line.
void appendDetailLine(RyString& text, const char* label, const RyString& value)
{
    if (!value.isEmpty()) {
        text += label;
        text += value;
        text += "\n";
    }
}

void showConsoleNotice(RyWidget* parent, int iconKind, const char* title, const char* text, const RyString& details)
{
    // With a hook set no message box is built. Otherwise exec() holds the caller until the user
    // closes the box.
    if (const ConsoleNoticeHook& hook = consoleNoticeHook(); hook) {
        hook(iconKind, RyString(title), RyString(text), details);
        return;
    }
    RyMessageBox box(parent);
    box.setWindowTitle(title);
    box.setIcon(iconKind);
    box.setText(RyString(text));
    box.setInformativeText(details);
    box.setStandardButtons(1);
    box.exec();
}

}  // namespace

int runConsoleEntry(int argc, char** argv, const ConsoleBody& body)
{
    // Comes before the crash-test switch so that the test fault meets the installed handlers.
    installConsoleCrashReporting();
    if (hasCrashTestSwitch(argc, argv)) {
        triggerCrashTestFault();
    }
    try {
        // An empty body counts as success and returns 0. The 1 at the end is reached only through
        // a catch block.
        return body ? body(argc, argv) : 0;
    } catch (const std::exception& error) {
        const char* what = error.what();
        // A null what() becomes empty text, which the report replaces with "Unknown startup
        // failure".
        writeStartupFailureReport("opening", RyString(what == nullptr ? "" : what));
    } catch (...) {
        writeStartupFailureReport("opening", "Unknown startup exception");
    }
    return 1;
}

void installConsoleCrashReporting()
{
    enableCrashDumps();
    installCrashHandler(kConsoleAppName);
    const RyString folder = crashDumpDirectory();
    if (folder.isEmpty()) {
        return;
    }
    RyLogger& logger = RyLogger::instance();
    logger.setAppName(kConsoleAppName);
    logger.setLogFile(joinCrashPath(folder, "HalvoVpnConsole_runtime.log").toStdString());
    logger.setFileLoggingEnabled(true);

    // The clock counts units of 100 ns, 10000000 to the second.
    const std::int64_t now = ry::plat::wallClock100ns() / 10000000;
    abortUtcOffsetSeconds = ry::plat::localTime(now).utcOffsetSeconds;
    abortPathReady = copyAbortPath(abortReportPrefix, joinCrashPath(folder, kReportPrefixName))
                     && copyAbortPath(abortMarkerPath, joinCrashPath(folder, kMarkerName));
    // The handlers go in after the paths, offset and flag are set, so an abort that reaches them
    // finds these values complete.
    std::set_terminate(onConsoleTerminate);
    ry::plat::installCrashAbortPreHook(consoleAbortHandler);
}

void writeStartupFailureReport(const RyString& stage, const RyString& message)
{
    if (crashDumpDirectory().isEmpty()) {
        return;
    }
    // One stamp serves both the file name and the time field, so the marker's time matches the
    // report it names.
    const RyString stamp = crashTimeStampText();
    const RyString stageText = trimmedReportField(stage, "startup");
    const RyString messageText = trimmedReportField(message, "Unknown startup failure");
    const RyString reportPath = startupFailureReportPath(stamp);
    const RyString fields = "time=" + stamp + "\nstage=" + stageText + "\nmessage=" + messageText + "\n";
    writeStringToFile(reportPath, RyString(kReportFirstLine) + "\n" + fields);
    // The marker repeats the report's fields and adds the report's path. Because later keys win on
    // reading, this last "log=" line overrides one that a multi-line message might contain.
    writeStringToFile(lastStartupFailurePath(), fields + "log=" + reportPath + "\n");
}

void showPreviousLaunchFailure(RyWidget* parent)
{
    LastCrashRecord crash;
    if (readLastCrashRecord(crash)) {
        showConsoleNotice(parent, 2, "HALVO VPN Console crash report",
                          "The previous HALVO VPN Console session ended unexpectedly.", formatCrashDetails(crash));
        return;
    }
    StartupFailureRecord failure;
    if (readLastStartupFailure(failure)) {
        showConsoleNotice(parent, 3, "HALVO VPN Console startup failure",
                          "The previous HALVO VPN Console launch failed during opening.",
                          formatStartupFailureDetails(failure));
    }
}

bool readLastCrashRecord(LastCrashRecord& record)
{
    const RyString folder = crashDumpDirectory();
    const RyString app = crashHandlerAppName();
    if (folder.isEmpty() || app.isEmpty()) {
        return false;
    }
    // Filled apart from the caller's record, which stays untouched if the file cannot be read.
    LastCrashRecord read;
    if (!readConsoleRecordFile(joinCrashPath(folder, kCrashRecordName), [&](const RyString& key, const RyString& value) {
            if (key == "time") {
                read.time = value;
            } else if (key == "log") {
                read.log = value;
            } else if (key == "dump") {
                read.dump = value;
            }
        })) {
        return false;
    }
    read.app = app;
    read.folder = folder;
    record = std::move(read);
    // False can also follow a successful read: a file with only a time has replaced the caller's
    // record and been consumed, but gives no notice.
    return !record.log.isEmpty() || !record.dump.isEmpty();
}

bool readLastStartupFailure(StartupFailureRecord& record)
{
    const RyString path = lastStartupFailurePath();
    if (path.isEmpty()) {
        return false;
    }
    StartupFailureRecord read;
    if (!readConsoleRecordFile(path, [&](const RyString& key, const RyString& value) {
            if (key == "time") {
                read.time = value;
            } else if (key == "stage") {
                read.stage = value;
            } else if (key == "message") {
                read.message = value;
            } else if (key == "log") {
                read.log = value;
            }
        })) {
        return false;
    }
    record = std::move(read);
    return !record.message.isEmpty() || !record.log.isEmpty();
}

// The app name is not among the lines. With all four fields empty the result is empty text.
RyString formatCrashDetails(const LastCrashRecord& record)
{
    RyString text;
    appendDetailLine(text, "Time: ", record.time);
    appendDetailLine(text, "Folder: ", record.folder);
    appendDetailLine(text, "Log: ", record.log);
    appendDetailLine(text, "Dump: ", record.dump);
    return text.trimmed();
}

RyString formatStartupFailureDetails(const StartupFailureRecord& record)
{
    RyString text;
    appendDetailLine(text, "Time: ", record.time);
    appendDetailLine(text, "Stage: ", record.stage);
    appendDetailLine(text, "Reason: ", record.message);
    appendDetailLine(text, "Log: ", record.log);
    return text.trimmed();
}

// The stamp resolves to seconds, so two failures within the same second share one report file and
// the later content stays.
RyString startupFailureReportPath(const RyString& stamp)
{
    const RyString folder = crashDumpDirectory();
    if (folder.isEmpty()) {
        return RyString();
    }
    return joinCrashPath(folder, RyString(kReportPrefixName) + stamp + ".log");
}

RyString lastStartupFailurePath()
{
    const RyString folder = crashDumpDirectory();
    return folder.isEmpty() ? RyString() : joinCrashPath(folder, kMarkerName);
}

void writeStringToFile(const RyString& path, const RyString& content)
{
    // c_str() would end the path at an embedded zero and so name a different file; such a path is
    // refused.
    if (path.isEmpty() || path.toStdString().find('\0') != std::string::npos) {
        return;
    }
    ry::plat::writePrivateFileAt(path.c_str(), content.c_str(), content.size());
}

bool readFileToString(const RyString& path, RyString& out)
{
    std::string bytes;
    // Clearing `out` on failure keeps a caller from taking earlier content for this file's.
    if (!ry::plat::readFileBounded(path.toStdString(), bytes, kConsoleRecordReadLimit)) {
        out = RyString();
        return false;
    }
    out = RyString(bytes);
    return true;
}

void onConsoleTerminate()
{
    writeStartupFailureReport("terminate", describeCurrentException());
    // A terminate handler must not return. The report is written first because nothing after the
    // fault would run.
    triggerCrashTestFault();
}

void onConsoleAbortSignal(int)
{
    if (!abortPathReady) {
        return;
    }
    char stamp[16];
    abortFormatStamp(ry::plat::wallClock100ns() / 10000000, stamp);

    // These buffers are static because each takes over 4 KB, and a signal handler's stack may be
    // small.
    static char reportPath[kAbortPathCapacity + 32];
    FixedText path{reportPath, sizeof reportPath};
    path.add(abortReportPrefix);
    path.add(stamp);
    path.add(".log");

    static char fields[kAbortPathCapacity + 160];
    FixedText body{fields, sizeof fields};
    body.add("time=");
    body.add(stamp);
    body.add("\nstage=abort\nmessage=Abort signal raised\n");
    // Marks the end of the fields before "log=" is added. If the path does not fit, the marker is
    // written up to here, without a broken last line.
    const std::size_t fieldsLength = body.length;

    static char report[kAbortPathCapacity + 160];
    FixedText reportText{report, sizeof report};
    reportText.add(kReportFirstLine);
    reportText.add("\n");
    // Copied before "log=" is appended, so the report does not list its own path while the marker
    // does.
    reportText.add(fields);

    body.add("log=");
    body.add(reportPath);
    body.add("\n");
    if (!path.overflow) {
        ry::plat::writePrivateFileAt(reportPath, report, reportText.length);
    }
    if (!body.overflow) {
        ry::plat::writePrivateFileAt(abortMarkerPath, fields, body.length);
    } else {
        ry::plat::writePrivateFileAt(abortMarkerPath, fields, fieldsLength);
    }
}

void TEST_setConsoleNoticeHook(ConsoleNoticeHook hook)
{
    consoleNoticeHook() = std::move(hook);
}
