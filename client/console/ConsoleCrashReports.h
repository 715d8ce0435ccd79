// The console's entry guard, its start-up failure reports and the notice
// about the previous run.
//
// Files live in the crash handler's folder (crashDumpDirectory()); without
// one nothing is written, read or shown:
//   "HalvoVpnConsole_runtime.log"             the logger's output
//   "HalvoVpnConsole_startup_<stamp>.log"     one report per failure
//   "last_startup_failure.txt"                the last failure's marker
//   "last_crash.txt"                          the crash handler's record
// The stamp is the local time "%04d%02d%02d_%02d%02d%02d". Files are
// written 0600 and never through a symbolic link.
//
// The abort path runs inside the SIGABRT handler, often raised inside the
// allocator: it allocates nothing, takes no lock and formats by hand, from
// the folder, path prefixes and UTC offset taken at installation, and then
// hands the signal on to the crash handler's own action.
//
// Threads: installConsoleCrashReporting on the main thread before any other
// thread; the notice on the GUI thread; the rest on any thread.
#pragma once

#include "core/types/RyString.h"

#include <functional>

class RyWidget;

// What "last_crash.txt" held, with the crash handler's name and folder.
struct LastCrashRecord {
    RyString app;
    RyString time;
    RyString folder;
    RyString log;
    RyString dump;
};

// What "last_startup_failure.txt" held.
struct StartupFailureRecord {
    RyString time;
    RyString stage;
    RyString message;
    RyString log;
};

// The body `runConsoleEntry` guards (runConsoleApplication in the program).
using ConsoleBody = std::function<int(int argc, char** argv)>;

// The program's entry: crash reporting, the crash-test switch, then `body`.
// A standard exception from it gives a report with stage "opening" and its
// what() text, anything else "Unknown startup exception"; both return 1.
int runConsoleEntry(int argc, char** argv, const ConsoleBody& body);

// Dumps switched on, the crash handler for "HalvoVpnConsole", the runtime
// log and the terminate and SIGABRT handlers (SIGABRT in front of the crash
// handler's own action). Without a folder only the first two.
void installConsoleCrashReporting();

// Writes the per-failure report and the marker. Stage and message are
// trimmed; empty ones become "startup" and "Unknown startup failure".
void writeStartupFailureReport(const RyString& stage, const RyString& message);

// At most one modal notice: the crash notice when "last_crash.txt" named a
// log or dump (the start-up marker then stays for a later start), else the
// start-up failure notice.
void showPreviousLaunchFailure(RyWidget* parent);

// Fill the record from its file and delete the file, whatever it held.
// The crash reader answers true when log or dump is set, the start-up
// reader when message or log is set.
bool readLastCrashRecord(LastCrashRecord& record);
bool readLastStartupFailure(StartupFailureRecord& record);

// The notices' details: labelled lines for the fields that are set.
RyString formatCrashDetails(const LastCrashRecord& record);
RyString formatStartupFailureDetails(const StartupFailureRecord& record);

// Empty when there is no folder.
RyString startupFailureReportPath(const RyString& stamp);
RyString lastStartupFailurePath();

// Replaces the file's content (0600, no link followed); silent on failure.
void writeStringToFile(const RyString& path, const RyString& content);
// The whole file, read in 4096-byte chunks. False when it cannot be opened
// or holds more than kConsoleRecordReadLimit bytes (it counts as absent).
bool readFileToString(const RyString& path, RyString& out);
inline constexpr int kConsoleRecordReadLimit = 64 * 1024;

// The terminate handler: a report with stage "terminate" and the exception
// in flight, then the crash fault.
[[noreturn]] void onConsoleTerminate();
// The SIGABRT step: the report and marker with stage "abort" and "Abort
// signal raised", async-signal-safe. The caller chains to the crash
// handler afterwards.
void onConsoleAbortSignal(int signalNumber);

// Replaces the message box of showPreviousLaunchFailure (icon kind 2 or 3,
// title, text, informative text); empty restores it. Tests.
using ConsoleNoticeHook =
    std::function<void(int iconKind, const RyString& title, const RyString& text, const RyString& details)>;
void TEST_setConsoleNoticeHook(ConsoleNoticeHook hook);
