// The framework's crash reporting: a per-application crash folder, and on an
// unhandled fault a text crash log with the exception code and up to 64
// symbolised frames, a dump and "last_crash.txt" pointing at both.
//
// Files, for a crash at local time T ("%04d%02d%02d_%02d%02d%02d"), in
// "<base>/RyCrashDumps/<name>" (base: the first writable standard location of
// Application Local Data, Cache, Temporary):
//     "<name>_crash_<T>.log", "<name>_crash_<T>.dmp", "last_crash.txt".
// The folder levels from "RyCrashDumps" down must be real directories of the
// effective user; they are made 0700 and the files 0600. When that check
// fails nothing is armed and the stored folder becomes empty, so no crash
// file and no runtime log is written anywhere.
//
// Threads: call the set-up functions (installCrashHandler,
// installCrashReporting, enableCrashDumps) on the main thread before other
// threads start. The query functions are safe
// on any thread. The filter and the write* helpers are async-signal-safe and
// run on the crashing thread.
#pragma once

#include "core/platform/crash/CrashContext.h"
#include "core/platform/crash/CrashHandler.h"
#include "core/types/RyString.h"

using RyCrashContext = ry::plat::CrashContext;

// Trims `applicationName`; a name of blanks only changes nothing. Otherwise
// stores the name and recomputes the folder. When crash dumps are enabled
// and the folder is not empty, the first call creates the folder, checks it
// and arms the handler; later calls re-point name and folder without
// creating anything.
void installCrashHandler(const RyString& applicationName);

// "<base>/RyCrashDumps/<name>" with '/' separators and no trailing one; ""
// when no base location exists.
RyString crashDumpDirectoryFor(const RyString& applicationName);

// The stored folder, computed from the stored name on first need; "" when
// there is none or its check failed.
RyString crashDumpDirectory();

// The stored application name ("" until installCrashHandler).
RyString crashHandlerAppName();

// joinCrashPath(crashDumpDirectory(), "last_crash.txt"), or "" when there is
// no folder.
RyString lastCrashFilePath();

// True when "RY_CRASH_DUMPS", trimmed of ' ', '\t', '\n', '\r' and
// lower-cased, is "1", "true", "yes" or "on".
bool crashDumpsEnabled();

// Sets "RY_CRASH_DUMPS" to "1" in the process environment.
void enableCrashDumps();

// For terminate handlers: the what() text of the exception in flight ("" for
// a null what()), "Unknown C++ exception" for anything not derived from
// std::exception, "Unhandled termination" when none is in flight.
RyString describeCurrentException();

// Writes the crash files for `context` and answers 1. A null context (a
// direct call) writes only the log's first line and "last_crash.txt". With
// no crash folder nothing is written.
long crashUnhandledExceptionFilter(const RyCrashContext* context) noexcept;

// An empty folder gives `name`, an empty name gives `folder`; otherwise
// folder + '/' (unless it ends in '/' or '\') + name.
RyString joinCrashPath(const RyString& folder, const RyString& name);

// "\nStack trace:\n" and the address-only frames; nothing for an invalid file
// or a null context.
void writeStackTrace(ry::plat::CrashFile& file, const RyCrashContext* context) noexcept;

// The dump at `path` (its file name, inside the crash folder); nothing for a
// null context. Failures are silent.
void writeMiniDump(const char* path, const RyCrashContext* context) noexcept;

// "last_crash.txt": "app=<name>", "time=<time>", then "log=" and "dump=" for
// non-empty paths, one per line. Failures are silent.
void writeLastCrashRecord(const char* time, const char* logPath, const char* dumpPath) noexcept;

// The current local time as "%04d%02d%02d_%02d%02d%02d".
RyString crashTimeStampText();

// The programs' start-up pattern: enableCrashDumps, installCrashHandler; then,
// when the folder is not empty, the logger writes to
// "<folder>/<name>_runtime.log" under the application name `name`, and
// unhandled terminations and SIGABRT log an Error line in `category`
// ("Unhandled termination in <name>:<description>", "Abort signal raised in
// <name>") and end in the crash-test fault. Each hook's logging is bounded by
// the handler's time limit; when it expires the hook's thread gets SIGSEGV.
// `category` must be static text.
void installCrashReporting(const RyString& applicationName, const char* category);

// True when any argument after argv[0] is exactly "-crash_test",
// "--crash-test" or "--crash-handler-smoke". Works before any application
// object exists.
bool hasCrashTestSwitch(int argc, const char* const* argv) noexcept;

// Stores 0x4157 at address 0 (SIGSEGV, fault address 0, PC in the platform's
// store function, this function the next frame); abort() should it return.
[[noreturn]] void triggerCrashTestFault() noexcept;

// Replaces the standard-location lookup (RyStandardPaths::writableLocation)
// by `lookup`, or restores it with null. Tests only.
using RyCrashBaseLocationLookup = RyString (*)(int locationId);
void TEST_setCrashBaseLocationLookup(RyCrashBaseLocationLookup lookup);
