/*
 * Checks what spawnChild gives a new program, from descriptors, signals, process group and
 * environment to elevation, and how a failed start is reported. Tests mostly run small shell
 * commands and compare their output, exit code and /proc entries with what is expected. Where the
 * started program itself must call this library, the test program starts itself again with a role
 * variable; a static initializer then plays the role and exits before main, so no test runs there.
 * Elevation settings outlast the call that makes them, so the tests put them back.
 */
#include "core/platform/proc/ChildSpawn.h"

#include "support/files/TestFiles.h"
#include "support/proc/ProcTestSupport.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/TempFolder.h"

using namespace proctest;
using ry::test::readFile;
using ry::test::writeFile;

namespace {

constexpr const char* kRoleVariable = "RY_PROC_TEST_ROLE";
constexpr const char* kCommandVariable = "RY_PROC_TEST_COMMAND";

// Roles this test program plays when a test starts it again:
// "parent" starts `sh -c $RY_PROC_TEST_COMMAND` on the shared stdout and
// waits to be killed; "rearm" re-arms and reports what it found.
const bool roleDone = [] {
    // In an ordinary test run the variable is unset, so this returns false and start-up goes on. A
    // set but unknown role ends with exit code 4.
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr)
        return false;
    if (std::string(role) == "parent") {
        ChildSpec spec;
        spec.program = "sh";
        spec.arguments = {"-c", std::getenv(kCommandVariable)};
        spec.stdoutFd = 1;
        SpawnResult r = spawnChild(spec);
        if (!r.ok())
            ::_exit(3);
        // pause returns after a handled signal, so the loop keeps this process alive until it is
        // killed.
        for (;;)
            ::pause();
    }
    if (std::string(role) == "rearm") {
        // Its own start armed one already; only the re-arm may set it now.
        ::prctl(PR_SET_PDEATHSIG, 0);
        // This may end the process: when the variable names a pid that is not the real parent, the
        // test expects exit code 1 and no printed line.
        rearmParentDeath();
        // Tells a failed query, which leaves -1, from a successful one that finds no signal set,
        // which stores 0.
        int sig = -1;
        ::prctl(PR_GET_PDEATHSIG, &sig);
        const bool variablesLeft = std::getenv(kParentPidVariable) || std::getenv(kParentDeathSignalVariable);
        std::printf("%d %s\n", sig, variablesLeft ? "left" : "unset");
        // _exit does not flush stdio buffers, and output to a pipe is buffered, so without this
        // the line would be lost.
        std::fflush(stdout);
        ::_exit(0);
    }
    ::_exit(4);
}();

std::string selfProgram()
{
    char buffer[PATH_MAX] = {};
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

TEST(ChildSpawnTest, PipedChildGetsItsOutputAndExitCode)
{
    PipedChild c = startShell("printf x; printf y >&2; exit 3");
    ASSERT_TRUE(c.spawned.ok()) << c.spawned.errorNumber;
    // Reading stdout to its end before touching stderr works because the child writes a single
    // byte there. A child that filled the stderr pipe would block and never close stdout.
    EXPECT_EQ(readFrom(c.out.parentEnd.get()), "x");
    EXPECT_EQ(readFrom(c.err.parentEnd.get()), "y");
    const ExitWait exit = c.spawned.child.waitExit(-1);
    EXPECT_EQ(exit.outcome, ExitWait::Outcome::Exited);
    EXPECT_EQ(exit.exitCode, 3);
    // The exit watch leaves the zombie until the holder reaps.
    EXPECT_EQ(statField(c.spawned.child.pid(), 0), "Z");
    EXPECT_TRUE(c.spawned.child.reap());
    EXPECT_TRUE(noChildren());
}

TEST(ChildSpawnTest, AttachedChildIsItsOwnGroupAndSeesTheReArmVariables)
{
    // cat waits on stdin and so keeps the shell alive while its /proc entry is read. The printed 9
    // is SIGKILL, the signal the child is to get when its parent dies.
    PipedChild c = startShell("echo \"$$ $RY_PARENT_PID $RY_PARENT_DEATH_SIGNAL\"; cat >/dev/null");
    ASSERT_TRUE(c.spawned.ok());
    const std::uint32_t pid = c.spawned.child.pid();
    // The shell holds stdout open while cat waits, so this read must not wait for the end of the
    // pipe.
    EXPECT_EQ(readFrom(c.out.parentEnd.get(), true),
              std::to_string(pid) + " " + std::to_string(::getpid()) + " 9\n");
    EXPECT_EQ(c.spawned.child.group(), pid);
    EXPECT_EQ(statField(pid, 2), std::to_string(pid));
    // Gives cat its end of input; the shell then exits with 0.
    c.in.parentEnd.reset();
    EXPECT_EQ(c.spawned.child.waitExit(-1).exitCode, 0);
    EXPECT_TRUE(c.spawned.child.reap());
}

TEST(ChildSpawnTest, FailedStartsGiveTheirNumberAndLeaveNothingBehind)
{
    TempFolder dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    writeFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
    writeFile(dir / "noshebang", "echo hi\n", 0755);
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::uint32_t flags;
        std::string workingDirectory;
        int number;
    };
    const Case cases[] = {
        {"missing file", dir / "missing", {}, 0, {}, 2},
        {"missing working directory", "/bin/true", {}, 0, dir / "nowhere", 2},
        {"suspended missing program", dir / "missing", {}, kStartSuspended, {}, 2},
        {"bare name not in PATH", "ry-no-such-tool", {}, 0, {}, 2},
        {"a directory", dir / "folder", {}, 0, {}, 5},
        {"no execute permission", dir / "plain", {}, 0, {}, 5},
        {"suspended, no execute permission", dir / "plain", {}, kStartSuspended, {}, 5},
        {"text without #! line", dir / "noshebang", {}, 0, {}, 193},
        {"NUL in an argument", "/bin/true", {std::string("a\0b", 3)}, 0, {}, 87},
        {"NUL in the program", std::string("/bin/tr\0ue", 10), {}, 0, {}, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted before the pipes are made, so a pipe end left open by the failed start would
        // show up as well.
        const std::size_t before = openDescriptorCount();
        PipedChild child = startPiped(c.program, c.arguments, c.flags, c.workingDirectory);
        EXPECT_FALSE(child.spawned.ok());
        EXPECT_EQ(child.spawned.errorNumber, c.number);
        EXPECT_FALSE(child.spawned.child.valid());
        // Closes the pipe ends the test itself holds; any surplus in the count after this is a
        // leak of the start.
        child = PipedChild{};
        EXPECT_EQ(openDescriptorCount(), before);
        EXPECT_TRUE(noChildren());
    }
}

// Whether SIGKILL is pending for process `pid` (on its thread or process).
bool killPending(std::uint32_t pid)
{
    // If the process is gone the file does not open, the loop is skipped and the result is false.
    // The caller therefore also checks that the process is running.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // Signal n is bit n - 1 of the mask, so SIGKILL, 9, is bit 8 or 0x100.
    constexpr unsigned long long kKillBit = 1ull << (SIGKILL - 1);
    for (std::string line; std::getline(in, line);) {
        // SigPnd holds what is pending for the thread and ShdPnd for the whole process. Both
        // labels are seven characters long, and stoull skips the tab before the hexadecimal mask.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if (std::stoull(line.substr(7), nullptr, 16) & kKillBit)
                return true;
        }
    }
    return false;
}

TEST(ChildSpawnTest, StarterThreadEndingDoesNotEndTheChild)
{
    SpawnResult r;
    pid_t starter = 0;
    // Linux ties the parent-death signal to the thread that created the child, not to the process.
    // A child started directly from this short-lived thread would be killed when the thread ends.
    // The join also makes r and starter ready to be read here.
    std::thread([&] {
        starter = static_cast<pid_t>(::syscall(SYS_gettid));
        ChildSpec spec;
        spec.program = "sleep";
        spec.arguments = {"100"};
        r = spawnChild(spec);
    }).join();
    ASSERT_TRUE(r.ok());
    // A parent-death signal is sent while the kernel ends the thread, before
    // the thread leaves the process's task list: once it is gone, a wrong
    // signal would be pending or the child ended.
    const std::string task = "/proc/self/task/" + std::to_string(starter);
    // join can return before the kernel has taken the thread off the task list, so the test waits
    // for the entry to vanish before it looks for a signal.
    ASSERT_TRUE(eventually([&] { return ::access(task.c_str(), F_OK) != 0; })) << "the starter thread never ended";
    EXPECT_FALSE(killPending(r.child.pid()));
    EXPECT_EQ(processState(r.child.pid()), ProcessState::Running);
    r.child.kill();
    EXPECT_EQ(r.child.reapBlocking(), 137);
}

TEST(ChildSpawnTest, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    // Ignored signals and blocked masks survive exec, unlike handlers. The parent sets up both, so
    // a start that did not reset them would show bits in the child's masks.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldUsr1 {};
    struct sigaction oldPipe {};
    ::sigaction(SIGUSR1, &ignore, &oldUsr1);
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t usr2;
    sigset_t oldMask;
    ::sigemptyset(&usr2);
    ::sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);

    // grep reads its own status file, so it reports the state it was started with. The kernel
    // lists SigBlk before SigIgn, which fixes the order of the expected lines.
    PipedChild c = startPiped("grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGUSR1, &oldUsr1, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    // Comes after the parent's signal state is restored, because a failed ASSERT leaves the test
    // at once and would carry the changed state into later tests.
    ASSERT_TRUE(c.spawned.ok());
    EXPECT_EQ(readFrom(c.out.parentEnd.get()), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    EXPECT_EQ(c.spawned.child.reapBlocking(), 0);
}

TEST(ChildSpawnTest, SuspendedChildStopsBeforeExecHoldingOnlyItsStandardDescriptors)
{
    PipedChild c = startShell("echo $$", kStartSuspended);
    ASSERT_TRUE(c.spawned.ok()) << c.spawned.errorNumber;
    const std::uint32_t pid = c.spawned.child.pid();
    // T means stopped. The start returns only after the child has reached its stop, so no waiting
    // is needed here.
    EXPECT_EQ(statField(pid, 0), "T");
    EXPECT_EQ(statField(pid, 2), std::to_string(pid));
    std::vector<int> fds;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                fds.push_back(std::atoi(entry->d_name));
        }
        ::closedir(dir);
    }
    std::sort(fds.begin(), fds.end());
    // Close-on-exec has not acted yet, as the child is still before exec, so the start must have
    // closed the other descriptors itself. The list was sorted because readdir promises no order.
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(c.spawned.child.resume(), 0);
    // exec keeps the pid, so the shell reports the same number that the stopped child had.
    EXPECT_EQ(readFrom(c.out.parentEnd.get()), std::to_string(pid) + "\n");
    EXPECT_EQ(c.spawned.child.reapBlocking(), 0);
}

TEST(ChildSpawnTest, DetachedChildLeavesTheParentAndLeavesNoZombie)
{
    TempFolder dir;
    const std::string file = dir / "pid";
    ChildSpec spec;
    spec.program = "sh";
    // The line goes to a temporary name and is then renamed, so the polling test never sees a
    // half-written file. ${RY_PARENT_PID-none} gives "none" only if the variable is unset; an
    // empty one would give an empty word.
    spec.arguments = {"-c", "echo \"$$ ${RY_PARENT_PID-none}\" > '" + file + ".tmp'; mv '" + file + ".tmp' '"
                                + file + "'; sleep 100"};
    // A detached start returns no handle that could resume the program, so it has to run even with
    // the suspended flag; the file appearing proves that it did.
    spec.flags = kStartDetached | kStartSuspended;
    SpawnResult r = spawnChild(spec);
    ASSERT_TRUE(r.ok()) << r.errorNumber;
    EXPECT_FALSE(r.child.valid());
    ASSERT_TRUE(eventually([&] { return !readFile(file).empty(); }));
    std::istringstream fields(readFile(file));
    std::uint32_t pid = 0;
    std::string parentVariable;
    fields >> pid >> parentVariable;
    EXPECT_EQ(parentVariable, "none");
    EXPECT_EQ(processState(pid), ProcessState::Running);
    // Another process is the parent, so this one has nothing to reap, which the noChildren check
    // confirms.
    EXPECT_NE(statField(pid, 1), std::to_string(::getpid()));
    EXPECT_NE(statField(pid, 2), std::to_string(::getpgrp()));
    EXPECT_TRUE(noChildren());
    killSurvivor(pid);
    // Collecting the ended process is up to whoever adopted it, so the wait gets a longer limit.
    EXPECT_TRUE(waitGone(pid, std::chrono::seconds(10)));
}

TEST(ChildSpawnTest, DetachedExecFailureComesBackAtOnce)
{
    ChildSpec spec;
    spec.program = "/nonexistent/ry-tool";
    spec.flags = kStartDetached;
    const SpawnResult r = spawnChild(spec);
    // Although the program is no child of this process, its exec failure still reaches the caller
    // with stage and number.
    EXPECT_EQ(r.failedStage, StartStage::Exec);
    EXPECT_EQ(r.errorNumber, 2);
    EXPECT_TRUE(noChildren());
}

TEST(ChildSpawnTest, ElevatedStartRunsTheElevationProgramOrTheProgramItself)
{
    TempFolder dir;
    const std::string script = dir / "elevate";
    // Records its arguments one per line and exits with 7, so both the file and the exit code tell
    // whether the elevation program or the target, which exits with 4, has run.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.path() + "/args'\nexit 7\n", 0755);
    // stageIsNone decides how numberOrExit is read: as the child's exit code when it is 1, as the
    // start's error number when it is 0.
    struct Case {
        const char* name;
        std::string elevationProgram;
        bool asRoot;
        int stageIsNone;
        int numberOrExit;
        std::string recorded;
    };
    // The elevation program must get this absolute path although the test starts a bare "sh", so
    // the program is looked up before the elevated start.
    const std::string sh = findProgram("sh").path;
    const Case cases[] = {
        {"not root: the elevation program gets the absolute program", script, false, 1, 7,
         sh + "\n-c\nexit 4\n"},
        {"not root: elevation program missing", dir / "missing", false, 0, 2, ""},
        {"root: the program itself", script, true, 1, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir / "args").c_str());
        TEST_setElevation(c.elevationProgram, c.asRoot);
        PipedChild child = startPiped("sh", {"-c", "exit 4"}, kStartElevated);
        // Put back right after the start, before any check can leave the test with the setting
        // still in force.
        TEST_setElevation({}, std::nullopt);
        if (!c.stageIsNone) {
            EXPECT_EQ(child.spawned.failedStage, StartStage::Exec);
            EXPECT_EQ(child.spawned.errorNumber, c.numberOrExit);
            continue;
        }
        ASSERT_TRUE(child.spawned.ok());
        EXPECT_EQ(child.spawned.child.reapBlocking(), c.numberOrExit);
        // In the root case the script does not run, so there is no file and the text is empty. The
        // unlink above keeps the record of the first case from being read here.
        EXPECT_EQ(readFile(dir / "args"), c.recorded);
        // No pipes reach an elevated child: its ends were not handed over.
        EXPECT_EQ(readFrom(child.out.parentEnd.get()), "");
    }
}

TEST(ChildSpawnTest, GrandchildDiesWhenTheParentIsKilled)
{
    ChildSpec spec;
    spec.program = selfProgram();
    // PATH is listed because the middle process looks up sh by its bare name. The command prints
    // $$ and then uses exec, so the printed pid is also that of the sleep.
    spec.environment = std::vector<std::string>{
        std::string(kRoleVariable) + "=parent",
        std::string(kCommandVariable) + "=echo $$; exec sleep 100",
        "PATH=/usr/bin:/bin",
    };
    ChildPipe out;
    PipeStep step = PipeStep::None;
    ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, out, step), 0);
    spec.stdoutFd = out.childEnd.get();
    SpawnResult parent = spawnChild(spec);
    // Without this the test would hold a write end itself, and reading the pid would never end if
    // both processes died early.
    out.childEnd.reset();
    ASSERT_TRUE(parent.ok()) << parent.errorNumber;
    const std::uint32_t grandchild = readPidLine(out.parentEnd.get());
    ASSERT_GT(grandchild, 0u);
    EXPECT_EQ(processState(grandchild), ProcessState::Running);
    // SIGKILL gives the middle process no chance to clean up, so the grandchild can end only
    // through the signal the kernel sends on its parent's death.
    ASSERT_EQ(parent.child.kill(), 0);
    EXPECT_EQ(parent.child.reapBlocking(), 137);
    EXPECT_TRUE(waitGone(grandchild)) << "the grandchild outlived its killed parent";
    killSurvivor(grandchild);
}

TEST(ChildSpawnTest, ReArmSetsTheDeathSignalOnlyForValidVariables)
{
    // This process is the direct parent of the restarted program, so its pid is the value the
    // re-arm must accept.
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::string pid;
        std::string signal;
        int exitCode;
        std::string printed;
    };
    // The printed line holds the armed signal and whether the variables remain. Bad input arms
    // nothing yet still removes both variables: 65 lies above Linux's highest signal, 64, and a
    // sign is refused although common number parsers take it. Pid 1 is well formed but not the
    // real parent, which is treated as a parent already gone, so the program ends with 1 and
    // prints nothing.
    const Case cases[] = {
        {"valid", self, "9", 0, "9 unset\n"},
        {"other signal", self, "15", 0, "15 unset\n"},
        {"parent already another process", "1", "9", 1, ""},
        {"signal out of range", self, "65", 0, "0 unset\n"},
        {"signal zero", self, "0", 0, "0 unset\n"},
        {"pid not decimal", self + "x", "9", 0, "0 unset\n"},
        {"pid with sign", "+" + self, "9", 0, "0 unset\n"},
        {"pid missing", "", "9", 0, "0 unset\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSpec spec;
        spec.program = selfProgram();
        spec.environment = std::vector<std::string>{std::string(kRoleVariable) + "=rearm",
                                                    std::string(kParentDeathSignalVariable) + "=" + c.signal};
        // The empty pid stands for a variable left out altogether, not for one set to an empty
        // value.
        if (!c.pid.empty())
            spec.environment->push_back(std::string(kParentPidVariable) + "=" + c.pid);
        ChildPipe out;
        PipeStep step = PipeStep::None;
        ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, out, step), 0);
        spec.stdoutFd = out.childEnd.get();
        SpawnResult r = spawnChild(spec);
        out.childEnd.reset();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(readFrom(out.parentEnd.get()), c.printed);
        EXPECT_EQ(r.child.reapBlocking(), c.exitCode);
    }
}

TEST(ChildSpawnTest, FindProgramSearchesOnlyAbsolutePathEntries)
{
    TempFolder dir;
    // bin1 stays empty so that a search has to pass over it; the tool in noexec lacks the execute
    // bit.
    for (const char* folder : {"bin1", "bin2", "bin3", "noexec"})
        ::mkdir((dir / folder).c_str(), 0755);
    writeFile(dir / "bin2/tool", "#!/bin/sh\n", 0755);
    writeFile(dir / "bin3/tool", "#!/bin/sh\n", 0755);
    writeFile(dir / "noexec/tool", "#!/bin/sh\n", 0644);
    writeFile(dir / "hereonly", "#!/bin/sh\n", 0755);
    const std::string d = dir.path();
    struct Case {
        const char* name;
        std::string program;
        std::string path;
        std::string current;
        std::string expected;
        int number;
    };
    // The current folder is the one holding bin2, so in "::bin2:.:" plus bin3 the relative entry
    // would find bin2/tool if it were used; the expected bin3/tool proves it is skipped. A name
    // with a slash bypasses PATH and is joined to the current folder, without doubling the slash
    // at the root, and need not exist. A lone file without execute permission is still returned,
    // so that the later exec can report the refusal.
    const Case cases[] = {
        {"first executable entry", "tool", d + "/bin1:" + d + "/bin2:" + d + "/bin3", d, d + "/bin2/tool", 0},
        {"trailing slash", "tool", d + "/bin3/", d, d + "/bin3/tool", 0},
        {"empty and relative entries skipped", "tool", "::bin2:.:" + d + "/bin3", d, d + "/bin3/tool", 0},
        {"executable beats an earlier plain file", "tool", d + "/noexec:" + d + "/bin3", d, d + "/bin3/tool", 0},
        {"only a plain file: exec tells why", "tool", d + "/noexec", d, d + "/noexec/tool", 0},
        {"current folder never searched", "hereonly", ":.:" + d + "/bin1", d, "", 2},
        {"empty PATH", "hereonly", "", d, "", 2},
        {"relative path against the parent's folder", "bin2/tool", "", d, d + "/bin2/tool", 0},
        {"relative path from the root", "x/y", "", "/", "/x/y", 0},
        {"absolute path unchanged", "/opt/none/x", "", d, "/opt/none/x", 0},
        {"empty program", "", d + "/bin2", d, "", 2},
        {"NUL", std::string("to\0ol", 5), d + "/bin2", d, "", 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // PATH and the current folder are passed in, so the cases do not depend on the environment
        // the tests run in.
        const ProgramLookup found = findProgram(c.program, c.path, c.current);
        EXPECT_EQ(found.errorNumber, c.number);
        EXPECT_EQ(found.path, c.expected);
    }
    EXPECT_FALSE(inJob());
}

TEST(ChildSpawnTest, RootQueryFollowsTheElevationSetting)
{
    ry::plat::proc::TEST_setElevation("", true);
    EXPECT_TRUE(ry::plat::proc::runsAsRoot());
    ry::plat::proc::TEST_setElevation("", false);
    EXPECT_FALSE(ry::plat::proc::runsAsRoot());
    // nullopt drops the forced answer, and the query follows the real effective user again. It
    // also leaves the setting clear for later tests.
    ry::plat::proc::TEST_setElevation("", std::nullopt);
    EXPECT_EQ(ry::plat::proc::runsAsRoot(), ::geteuid() == 0);
    EXPECT_EQ(ry::plat::proc::effectiveUserId(), static_cast<unsigned>(::geteuid()));
}
