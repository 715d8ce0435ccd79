// Starting child processes.
//
// Every fork of the process happens on one spawner thread that lives as long
// as the process (made on first use, never joined, every signal blocked), so
// the parent-death signal, which follows the thread that forked, fires only
// when the whole process ends. The caller's thread prepares everything the
// child needs (C strings, argv, envp) and waits while the spawner forks.
//
// An attached child resets every signal disposition, becomes the leader of
// its own process group, gets SIGKILL as its parent-death signal (and leaves
// if the parent already went), takes the given pipe ends (or /dev/null) as
// 0-2, closes every other descriptor, changes to its working directory and
// then waits on a "go" pipe until the parent has bound it; only then it
// empties its signal mask and execs. Failures of any step come back through a
// close-on-exec error pipe at once. Arguments go to execve unchanged, never
// through a shell.
//
// Threads: spawnChild() from any thread; the settings from tests only.
#pragma once

#include "core/platform/proc/ChildProcess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ry::plat::proc {

// The start flags the framework passes through.
constexpr std::uint32_t kStartSuspended = 0x00000004;
constexpr std::uint32_t kStartDetached = 0x00000008;
constexpr std::uint32_t kStartElevated = 0x80000000;

// The environment variables with which an attached framework child re-arms
// its parent-death signal after an exec that cleared it.
constexpr const char* kParentPidVariable = "RY_PARENT_PID";
constexpr const char* kParentDeathSignalVariable = "RY_PARENT_DEATH_SIGNAL";

struct ChildSpec {
    std::string program;                 // bare name (searched in PATH) or a path
    std::vector<std::string> arguments;  // argv[1..], unchanged
    std::string workingDirectory;        // empty: the parent's
    std::uint32_t flags = 0;             // kStartSuspended, kStartDetached, kStartElevated
    // The child's ends of its pipes; -1 gives /dev/null. Not used for
    // detached and elevated starts. Stays owned by the caller.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // When set, the child's whole environment ("NAME=value" entries) instead
    // of the parent's with the re-arm variables.
    std::optional<std::vector<std::string>> environment;
    // Attached starts only: when this process holds CAP_NET_ADMIN in its
    // permitted set, the child raises it as an ambient capability just
    // before exec, so a system tool keeps it across the exec of a program
    // without file capabilities. Set by CommandRunner alone; no other child
    // inherits the capability. Any failure is ignored (a root process needs
    // none of it).
    bool raiseNetworkAdminCapability = false;
};

// Where a start failed.
enum class StartStage {
    None,
    Prepare,  // before the fork: a NUL byte (87), lookup (2), pre-check (5), resources
    Binding,  // the child could not be tied to the parent (group, death signal)
    Setup,    // the child's descriptors or working directory
    Exec,     // execve itself
};

struct SpawnResult {
    StartStage failedStage = StartStage::None;
    int errorNumber = 0;  // framework number: ENOENT 2, ENOTDIR 3, EACCES 5, ENOEXEC 193, ...
    // The started child; empty for a detached start (nobody's to hold) and on
    // failure. A failed start leaves no child and no descriptor behind.
    ChildProcess child;
    bool ok() const noexcept { return failedStage == StartStage::None; }
};

// Starts `spec`. Detached (kStartDetached): the child leaves the session
// through a second fork, has /dev/null on 0-2, no group, no death signal; the
// suspended flag is ignored there. Suspended: the program is checked before
// the fork (missing: 2, not an executable regular file: 5), the child stops
// itself just before exec and the answer comes once it has stopped;
// ChildProcess::resume() lets it go on. Elevated (kStartElevated) without a
// detached flag: as root the program itself runs without pipes; otherwise the
// elevation program runs with the absolute program and the arguments, no
// pipes, no working directory.
SpawnResult spawnChild(const ChildSpec& spec);

struct ProgramLookup {
    std::string path;      // absolute path of the program
    int errorNumber = 0;   // 2 when not found, 87 for a NUL byte
};

// A program holding "/" is made absolute against `currentDirectory`; a bare
// name is searched in the absolute entries of `pathVariable` only (empty and
// relative entries, which would mean the current folder, are skipped). The
// first executable regular file wins; without one, the first existing entry
// (so exec reports why it cannot run).
ProgramLookup findProgram(const std::string& program, const std::string& pathVariable,
                          const std::string& currentDirectory);
// The same with the process's PATH and current directory.
ProgramLookup findProgram(const std::string& program);

// Once per process, early: with RY_PARENT_PID a positive decimal and
// RY_PARENT_DEATH_SIGNAL in 1-64, sets that parent-death signal and ends the
// process at once (exit code 1) when the parent is already another process.
// Unsets both variables in every case. Later calls do nothing.
void rearmParentDeath() noexcept;

// Whether this process counts as root: the setting of TEST_setElevation
// when one is given, else the effective uid is 0. Any thread.
bool runsAsRoot();
// The effective uid of this process (names per-user folders). Any thread.
unsigned effectiveUserId();

// Whether the process runs inside a job object: never on this system.
inline bool inJob() noexcept { return false; }

// Module settings replaced by tests: the elevation program (default
// "/usr/bin/pkexec") and whether this process counts as root (default: the
// effective uid is 0). An empty program restores the default; `asRoot`
// without a value restores the real check.
void TEST_setElevation(std::string program, std::optional<bool> asRoot);

}  // namespace ry::plat::proc
