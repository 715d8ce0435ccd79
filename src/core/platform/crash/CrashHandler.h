// Process-wide crash reporting: fault signals, alternate stacks, the crash
// folder, and the async-signal-safe writers of the crash log, the record
// "last_crash.txt" and the dump.
//
// Arming installs actions for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS
// and SIGABRT. On a fault the first crashing thread builds a CrashContext and
// calls the filter given at arming; other threads that fault meanwhile park
// until the process ends. A time limit (10 s) covers the whole handler; when
// it expires, or when the filter returns, the process ends by the crash
// signal itself (default action, re-raised), so its exit status shows it.
//
// Threads: arm and retarget on the main thread before other threads start.
// Every function marked "signal-safe" takes no lock and allocates nothing;
// the writers use one published, immutable snapshot (name, folder descriptor,
// UTC offset, executable path), never freed.
//
// Files are created 0600 with O_NOFOLLOW through a descriptor of the crash
// folder, which arming checked and made private (each level from
// "RyCrashDumps" down: a real directory owned by the effective user, 0700).
#pragma once

#include "core/platform/crash/CrashContext.h"

#include <cstddef>
#include <cstdint>

extern "C" void ry_plat_crash_test_store() noexcept;

namespace ry::plat {

// The report writer called on the crashing thread; its result is ignored.
using CrashFilter = long (*)(const CrashContext* context);

// Where crash files go: `baseFolder` exists already (a standard location);
// `subFolder` ('/'-separated, e.g. "RyCrashDumps/App") lies below it and is
// created as needed by the caller before arming.
struct CrashTarget {
    const char* appName = "";
    const char* baseFolder = "";
    const char* subFolder = "";
};

// Checks and opens the target folder, publishes the snapshot and, the first
// time only, installs the signal actions and the calling thread's alternate
// stack. False (nothing armed, nothing published) when the folder check
// fails: a level is missing, a symbolic link, not a directory, or owned by
// another user.
bool armCrashHandler(const CrashTarget& target, CrashFilter filter);

// After arming: re-points name and folder without creating anything. When
// the folder cannot be opened the new snapshot has no folder and a crash
// writes no files. False in that case or when nothing is armed.
bool retargetCrashHandler(const CrashTarget& target);

bool crashHandlerArmed() noexcept;

// Sets "RY_CRASH_DUMPS" to "1" in the process environment. Not thread-safe
// against other environment users: call during single-threaded start-up.
void setCrashDumpsVariable() noexcept;

// Gives the calling thread a 256 KiB alternate signal stack (with a guard page
// below it) unless it has one; released at thread exit. A no-op while no
// handler is armed. Call at the start of every framework thread.
void ensureCrashAltStack() noexcept;

// Marks [start, start + size) as a stack guard region (a fiber stack's guard
// page): a SIGSEGV inside it is reported as a stack overflow (0xc00000fd)
// even when the stack pointer is far from it. Up to 1024 regions at a time;
// false when the table is full. Signal-safe; any thread.
bool registerCrashGuardRegion(std::uint64_t start, std::uint64_t size) noexcept;
// Forgets the region that starts at `start`; unknown starts change nothing.
void unregisterCrashGuardRegion(std::uint64_t start) noexcept;

// --- Writers, used by the filter (all signal-safe) ---

// File names of one crash, formatted by hand.
struct CrashFileNames {
    char time[32] = {};       // "%04d%02d%02d_%02d%02d%02d"
    char logName[320] = {};   // "<app>_crash_<T>.log"
    char dumpName[320] = {};  // "<app>_crash_<T>.dmp"
    char logPath[4480] = {};  // folder + '/' + logName
    char dumpPath[4480] = {};
};

// The application name of the current snapshot ("" before arming).
const char* crashSnapshotAppName() noexcept;

// Fills `names` for a crash at the context's time (or now when null), local
// time by the snapshot's UTC offset. False when there is no crash folder.
bool makeCrashFileNames(CrashFileNames& names, const CrashContext* context) noexcept;

// One file in the crash folder, created (truncated) 0600, closed on scope
// exit. Invalid when there is no folder or the open failed.
class CrashFile {
public:
    static CrashFile create(const char* name) noexcept;
    CrashFile(CrashFile&& other) noexcept;
    CrashFile(const CrashFile&) = delete;
    CrashFile& operator=(const CrashFile&) = delete;
    CrashFile& operator=(CrashFile&&) = delete;
    ~CrashFile();

    bool valid() const noexcept { return fd_ >= 0; }
    // Writes everything, retrying EINTR and short writes; false on error.
    bool write(const void* data, std::size_t size) noexcept;
    bool write(const char* text) noexcept;
    int descriptor() const noexcept { return fd_; }

private:
    explicit CrashFile(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
};

// "%s crash\n"; with a context also "Exception code: 0x%08lx\n" and
// "Exception address: 0x" + 16 upper-case hex digits + "\n".
void writeCrashLogHeader(CrashFile& file, const char* appName, const CrashContext* context) noexcept;

// "\nStack trace:\n" and one "  #%02d  0x%llx\n" per walked frame.
void writeCrashAddressFrames(CrashFile& file, const CrashContext* context) noexcept;

// "last_crash.txt" through a temporary name and a rename: "app=", "time=",
// then "log=" and "dump=" for non-empty paths.
void writeCrashRecordFile(const char* appName, const char* time, const char* logPath,
                          const char* dumpPath) noexcept;

// The dump (see CrashDumpFormat.h) at the file named by the last component
// of `dumpPath`, inside the crash folder.
void writeCrashDumpFile(const char* dumpPath, const CrashContext& context) noexcept;

// The one step that is not signal-safe, bounded by the time limit: names,
// offsets, files and lines through libdw, written to "<log>.tmp" with the
// same header and renamed over the log. A failure of the symbol set-up gives
// "SymInitialize failed: <number>\n" followed by the address-only frames; a
// fault or time-out inside the step leaves the address-only log in place.
void symbolizeCrashLog(const CrashFileNames& names, const CrashContext& context) noexcept;

// --- Start-up hooks ---

// Replaces the SIGABRT action with `hook` (on the alternate stack).
bool installCrashAbortHook(void (*hook)(int)) noexcept;

// Puts `hook` in front of the SIGABRT action installed until now (the crash
// handler's once armed): on SIGABRT the hook runs, then the earlier action
// with the same signal information; the default action re-raises with the
// default disposition, an ignored signal returns. The hook must be
// async-signal-safe. A later call replaces the hook and keeps the chain.
bool installCrashAbortPreHook(void (*hook)(int)) noexcept;

// Arms the time limit for a hook that is about to log: when it expires before
// a crash begins, SIGSEGV is sent to the calling thread, whose report then
// shows where the hook hung.
void startCrashHookTimeLimit() noexcept;

// The 32-bit store of 0x4157 to address 0, one instruction of its own
// function, so the fault's PC names it and the caller is the next frame (the
// wrapper is always inlined). Returns only if the store did not fault.
[[gnu::always_inline]] inline void crashTestStore() noexcept { ry_plat_crash_test_store(); }

// --- Seams for tests ---

// Lowers (or restores with 0) the handler's time limit; call before a crash.
void TEST_setCrashTimeLimitMilliseconds(unsigned milliseconds) noexcept;
// Called at the start of the symbolising step (inside its bound).
void TEST_setCrashSymbolizeHook(void (*hook)()) noexcept;
// Makes the symbol set-up fail with `errnoValue` (0 = normal).
void TEST_failCrashSymbolSetup(int errnoValue) noexcept;

}  // namespace ry::plat
