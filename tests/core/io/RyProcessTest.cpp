/*
 * Runs real child programs through RyProcess and checks the signals it emits, the data it hands
 * over and what remains in /proc afterwards. Except for the tests that need no RyProcess object,
 * the cases go through withProcess, which runs a loop, attaches a Recorder and lasts until the
 * body calls done(). The body itself runs on that loop, so reports about the child wait until it
 * returns; several tests hold the loop on purpose by polling there. The recorded events, such as
 * opened, out, term:3, closed, finished, are compared after the loop has ended. Children that
 * outlive their process object are killed by the test.
 */
#include "core/io/RyProcess.h"

#include "core/platform/proc/ChildSpawn.h"
#include "core/platform/proc/Reaper.h"
#include "support/files/TestFiles.h"
#include "support/proc/ProcTestSupport.h"
#include "core/platform/TempFolder.h"
#include "core/base/RyLogger.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace proctest;
using ry::test::readFile;
using ry::test::writeFile;
using namespace std::chrono_literals;

namespace {

// What a pipe holds by default.
constexpr std::uint64_t kPipeBytes = 65536;

// The threads of this process.
std::size_t threadCount()
{
    // The kernel lists one folder per thread there and the iterator skips the dot entries, so the
    // number of entries is the number of threads.
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// The bytes process `pid` has written so far (0 once it is gone).
std::uint64_t bytesWrittenBy(std::uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(in, line);) {
        // wchar counts the bytes handed to write calls, including those still waiting in a pipe.
        // The label with its blank is 7 characters long, hence substr(7).
        if (line.rfind("wchar: ", 0) == 0)
            return std::stoull(line.substr(7));
    }
    return 0;
}

}  // namespace

namespace {

// Takes C strings, so an item would be cut at a NUL; the test that needs one inside an argument
// builds its list by hand.
RyList<RyString> args(std::initializer_list<const char*> items)
{
    RyList<RyString> list;
    for (const char* item : items)
        list.append(RyString(item));
    return list;
}

// Everything the object emits, in order, with the data read in the handlers.
struct Recorder {
    std::vector<std::string> events;
    std::string out;
    std::string err;
    std::function<void(int)> onTerminated;
    std::function<void()> onOutput;
    bool leaveOutput = false;  // standard output stays in the object's buffer

    // The slots keep the addresses of this recorder and of the process. The recorder therefore has
    // to outlive the process, which holds because withProcess deletes the process inside the loop
    // while the recorder belongs to the test.
    void attach(RyProcess& p)
    {
        connectToFunctionSlot<>(&p, "deviceOpened", [this] { events.push_back("opened"); });
        connectToFunctionSlot<>(&p, "readyReadStdOut", [this, &p] {
            events.push_back("out");
            // read(0) takes all that is buffered, so one "out" event can stand for many chunks
            // from the pipe.
            if (!leaveOutput)
                out += p.read(0).toStdString();
            if (onOutput)
                onOutput();
        });
        connectToFunctionSlot<>(&p, "readyReadStdErr", [this, &p] {
            events.push_back("err");
            err += p.readStandardError(0).toStdString();
        });
        connectToFunctionSlotInt(&p, "processTerminated", [this](int code) {
            // Recorded before the hook runs: hooks usually call close(), whose closed and finished
            // events then follow the term event.
            events.push_back("term:" + std::to_string(code));
            if (onTerminated)
                onTerminated(code);
        });
        connectToFunctionSlot<>(&p, "deviceClosed", [this] { events.push_back("closed"); });
        connectToFunctionSlot<>(&p, "processFinished", [this] { events.push_back("finished"); });
    }
    int count(const std::string& event) const
    {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

// The process lines logged while it lives, as "LEVEL message".
class LogCapture {
public:
    LogCapture()
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            const std::string tag = "[ry.core.io.ryprocess] ";
            // Lines without this tag are skipped, because tests compare the whole list and a line
            // from elsewhere would break them.
            const std::size_t at = line.find(tag);
            if (at == std::string::npos)
                return;
            // Whatever is not a warning is stored as an error, so a tagged line of a lower level
            // would show up as "ERROR" too.
            const char* level = line.find("[WARNING]") != std::string::npos ? "WARNING " : "ERROR ";
            std::string message = line.substr(at + tag.size());
            if (!message.empty() && message.back() == '\n')
                message.pop_back();
            std::lock_guard lock(mutex_);
            lines_.push_back(level + message);
        });
    }
    // Unregisters while mutex_ and lines_ still exist, since the callback reaches them through
    // this object.
    ~LogCapture() { RyLogger::instance().removeCallback(id_); }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs `body` in a fresh loop with one process; the body calls done() when
// the case is over. The process is destroyed inside the loop.
void withProcess(const std::function<void(RyProcess&, Recorder&, std::function<void()>)>& body,
                 Recorder& recorder, std::chrono::milliseconds limit = 10s)
{
    // A failed ASSERT in the body or in a hook returns from that function alone and done() is not
    // called. Only the limit is then left to end the loop.
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            auto* process = new RyProcess;
            recorder.attach(*process);
            // Captured by value, as hooks call this long after the body has returned. It deletes
            // the process, often from within one of its own signals, so a hook must call it once
            // and not touch the process afterwards.
            body(*process, recorder, [process, done] {
                delete process;
                done();
            });
        },
        limit);
}

}  // namespace

TEST(RyProcessTest, QuoteArgument)
{
    struct Case {
        const char* name;
        std::u16string text;
        std::u16string quoted;
    };
    // Windows command-line rules: backslashes are doubled only in front of a quote, be it one in
    // the text or the closing one. So the text a\"b gets three backslashes, two for its own and
    // one for the quote, while those in a path stay single. An empty argument needs its quotes, or
    // it would vanish from the command line.
    const Case cases[] = {
        {"letter space letter", u"a b", u"\"a b\""},
        {"empty", u"", u"\"\""},
        {"trailing backslash", u"a b\\", u"\"a b\\\\\""},
        {"backslash before a quote", u"a\\\"b", u"\"a\\\\\\\"b\""},
        {"backslashes without blanks", u"C:\\dir\\x", u"C:\\dir\\x"},
        {"program path with spaces", u"C:\\Program Files\\x.exe", u"\"C:\\Program Files\\x.exe\""},
        {"tab", u"a\tb", u"\"a\tb\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyProcess::quoteArgument(c.text), c.quoted);
    }
}

TEST(RyProcessTest, ExitCodeArrivesOnceAfterTheOutputAndCloseReaps)
{
    Recorder rec;
    std::uint32_t pid = 0;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onTerminated = [&, done](int) {
            EXPECT_TRUE(p.isOpen());
            // Z is a zombie: exited but not yet waited for. Keeping it that way reserves the pid,
            // so processId() cannot come to mean some other process before close().
            EXPECT_EQ(statField(pid, 0), "Z") << "the exited child is kept until close";
            p.close();
            EXPECT_FALSE(p.isOpen());
            EXPECT_EQ(p.processId(), 0u);
            done();
        };
        if (!p.start("sh", args({"-c", "printf x; exit 3"}))) {
            ADD_FAILURE() << "start failed";
            // Ends the loop by hand, where an ASSERT would leave it running up to the time limit.
            done();
        }
        // Set in time for the hook above, which captured it by reference: the exit report cannot
        // run before this body returns to the loop.
        pid = p.processId();
        EXPECT_GT(pid, 0u);
    }, rec);
    // closed follows term:3 only because the hook calls close(). The exit report by itself leaves
    // the device open.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "out", "term:3", "closed", "finished"}));
    EXPECT_EQ(rec.out, "x");
    // The child may be reaped a little after close() returned, so its /proc entry is polled for.
    EXPECT_TRUE(eventually([&] { return statField(pid, 0).empty(); })) << "not reaped";
}

TEST(RyProcessTest, KilledAndCrashedChildrenReportTheirSignal)
{
    struct Case {
        const char* name;
        const char* script;
        bool killFromOutside;
        int code;
    };
    // Codes are 128 plus the signal number, as shells give them: SIGKILL, 9, makes 137 and
    // SIGSEGV, 11, makes 139. exec keeps the sleep under the pid that start() returned, so the
    // outside kill hits it, and ulimit -c 0 keeps the crash from leaving a core file.
    const Case cases[] = {
        {"outside SIGKILL", "exec sleep 100", true, 137},
        {"crash", "ulimit -c 0; kill -SEGV $$", false, 139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
            r.onTerminated = [&p, done](int) {
                p.close();
                done();
            };
            ASSERT_TRUE(p.start("sh", args({"-c", c.script})));
            if (c.killFromOutside)
                ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        }, rec);
        EXPECT_EQ(rec.count("term:" + std::to_string(c.code)), 1);
    }
}

TEST(RyProcessTest, ShutdownEndsARunningChildWithoutReportingIt)
{
    using Stop = void (RyProcess::*)();
    const std::pair<const char*, Stop> stops[] = {
        {"close", &RyProcess::close}, {"terminate", &RyProcess::terminate}, {"kill", &RyProcess::kill}};
    for (const auto& [name, stop] : stops) {
        SCOPED_TRACE(name);
        Recorder rec;
        std::uint32_t pid = 0;
        // The init capture turns the structured binding into a real variable; C++17 lambdas cannot
        // capture the binding itself.
        withProcess([&, stop = stop](RyProcess& p, Recorder&, std::function<void()> done) {
            ASSERT_TRUE(p.start("sleep", args({"100"})));
            pid = p.processId();
            (p.*stop)();
            done();
        }, rec);
        // No term event in any of the three cases: an end that the owner asked for is not reported
        // as an exit.
        EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "closed", "finished"}));
        EXPECT_TRUE(waitGone(pid));
        EXPECT_TRUE(eventually([&] { return statField(pid, 0).empty(); })) << "not reaped";
    }
}

TEST(RyProcessTest, SecondCloseOnlyWarns)
{
    Recorder rec;
    LogCapture logs;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        ASSERT_TRUE(p.start("sleep", args({"100"})));
        p.close();
        // Finds nothing open, so it logs the warning and emits no second closed event.
        p.close();
        done();
    }, rec);
    EXPECT_EQ(rec.count("closed"), 1);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING Process not running!"}));
}

TEST(RyProcessTest, DestroyingAnOpenObjectEndsTheChild)
{
    Recorder rec;
    std::uint32_t pid = 0;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        ASSERT_TRUE(p.start("sleep", args({"100"})));
        pid = p.processId();
        // Deletes the process while it is still open, which leaves ending the child to the
        // destructor.
        done();
    }, rec);
    EXPECT_TRUE(waitGone(pid));
}

TEST(RyProcessTest, SecondStartWhileOpenIsRefusedOnce)
{
    Recorder rec;
    LogCapture logs;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        ASSERT_TRUE(p.start("sleep", args({"100"})));
        const std::uint32_t pid = p.processId();
        // The refusal must not disturb the first child: same id, still running, and no second
        // opened event.
        EXPECT_FALSE(p.start("true", {}));
        EXPECT_EQ(p.processId(), pid);
        EXPECT_EQ(processState(pid), ProcessState::Running);
        p.close();
        done();
    }, rec);
    EXPECT_EQ(rec.count("opened"), 1);
    // Just this one line. The "Failed to start process!" line that other failed starts log is not
    // added here.
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING Process already running!"}));
}

TEST(RyProcessTest, FailedStartsLogTheirNumberAndLeaveNothing)
{
    TempFolder dir;
    ::mkdir((dir / "folder").c_str(), 0755);
    writeFile(dir / "plain", "#!/bin/sh\nexit 0\n", 0644);
    writeFile(dir / "noshebang", "echo hi\n", 0755);
    writeFile(dir / "hereonly", "#!/bin/sh\nexit 0\n", 0755);
    struct Case {
        const char* name;
        std::string program;
        RyList<RyString> arguments;
        std::uint32_t flags;
        std::string workingDirectory;
        int number;
    };
    RyList<RyString> withNul;
    // The explicit length keeps the NUL inside the argument. exec takes C strings and would pass
    // on just "a", so the start has to be refused instead.
    withNul.append(RyString(std::string("a\0b", 3)));
    // The numbers are Windows error codes, in line with the CreateProcess text in the log: 2 is
    // file not found, 5 access denied, 87 invalid parameter and 193 not a valid executable. Causes
    // known on Linux by errno must be reported as these.
    const Case cases[] = {
        {"missing file", dir / "missing", {}, 0, {}, 2},
        {"bare name present only in the current folder", "hereonly", {}, 0, {}, 2},
        {"missing working directory", "true", {}, 0, dir / "nowhere", 2},
        {"suspended start of a missing program", dir / "missing", {}, RyProcess::kSuspended, {}, 2},
        {"a directory", dir / "folder", {}, 0, {}, 5},
        {"no execute permission", dir / "plain", {}, 0, {}, 5},
        {"text without #! line", dir / "noshebang", {}, 0, {}, 193},
        {"NUL in an argument", "true", withNul, 0, {}, 87},
    };
    char previous[PATH_MAX] = {};
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    // Makes "hereonly" a file of the current folder, so that its case shows that a bare name is
    // not looked up there. The folder is shared by the whole process, which is why the old one is
    // restored at the end.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        LogCapture logs;
        std::size_t before = 0;
        // A child an earlier case closed may still be with the reaper, which
        // closes its descriptor once the child has gone: counted meanwhile,
        // that close would look like one this start made up for.
        ASSERT_TRUE(eventually([] { return ry::plat::proc::Reaper::instance().TEST_pendingCount() == 0; }));
        withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
            // Taken inside the loop, when the loop's own descriptors are already open, so a
            // difference can only come from the start.
            before = openDescriptorCount();
            EXPECT_FALSE(p.start(RyString(c.program), c.arguments, c.flags, RyString(c.workingDirectory)));
            EXPECT_FALSE(p.isOpen());
            EXPECT_EQ(openDescriptorCount(), before);
            done();
        }, rec);
        EXPECT_TRUE(rec.events.empty());
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                    "ERROR CreateProcess failed with error code: " + std::to_string(c.number),
                                    "ERROR Failed to start process!"}));
        EXPECT_TRUE(noChildren());
    }
    ASSERT_EQ(::chdir(previous), 0);
}

TEST(RyProcessTest, DetachedStartHasNoPipesAndDetachLeavesTheChildRunning)
{
    TempFolder dir;
    const std::string file = dir / "pid";
    Recorder rec;
    std::uint32_t pid = 0;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        // The pid goes to a temporary name first and is then renamed in the same folder. A rename
        // is atomic, so the test sees either no file or the complete number.
        const std::string script = "echo $$ > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'; sleep 100";
        ASSERT_TRUE(p.start("sh", args({"-c", script.c_str()}), RyProcess::kDetached));
        EXPECT_TRUE(p.isOpen());
        // A detached start keeps no process id, which is why the script has to report its own.
        EXPECT_EQ(p.processId(), 0u);
        // There is no input pipe, so data is refused. An empty write has nothing to deliver and
        // succeeds even so.
        EXPECT_FALSE(p.write(RyString("x")));
        EXPECT_TRUE(p.write(RyString("")));
        ASSERT_TRUE(eventually([&] { return !readFile(file).empty(); }));
        pid = static_cast<std::uint32_t>(std::stoul(readFile(file)));
        p.detach();
        EXPECT_FALSE(p.isOpen());
        done();
    }, rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "closed", "finished"}));
    EXPECT_EQ(processState(pid), ProcessState::Running);
    // Index 1 is the parent, counted from the state at index 0: a detached child is not a child of
    // this process.
    EXPECT_NE(statField(pid, 1), std::to_string(::getpid()));
    killSurvivor(pid);
    EXPECT_TRUE(waitGone(pid, 10s));
}

TEST(RyProcessTest, DetachOfAnAttachedChildLetsItRunAndItIsReapedLater)
{
    Recorder rec;
    std::uint32_t pid = 0;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        ASSERT_TRUE(p.start("sleep", args({"100"})));
        pid = p.processId();
        p.detach();
        done();
    }, rec, 5s);
    EXPECT_EQ(processState(pid), ProcessState::Running);
    killSurvivor(pid);
    // Detaching gives up the object but not the parenthood: this process still has to reap the
    // child when it ends. An empty field means that the /proc entry is gone.
    EXPECT_TRUE(eventually([&] { return statField(pid, 0).empty(); })) << "left as a zombie";
}

TEST(RyProcessTest, CloseTakesTheGrandchildHoldingThePipes)
{
    Recorder rec;
    std::uint32_t pid = 0;
    std::uint32_t grandchild = 0;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onOutput = [&, done] {
            // The pid may arrive in pieces, so wait for its newline. The second test keeps later
            // output from calling close() and done() again.
            if (r.out.find('\n') == std::string::npos || grandchild != 0)
                return;
            grandchild = static_cast<std::uint32_t>(std::stoul(r.out));
            p.close();
            done();
        };
        // The background sleep inherits the shell's pipes and would keep them open after the
        // shell's death. close() has to end both processes, not just the one it started.
        ASSERT_TRUE(p.start("sh", args({"-c", "sleep 100 & echo $!; sleep 100"})));
        pid = p.processId();
    }, rec, 5s);
    ASSERT_GT(grandchild, 0u);
    EXPECT_TRUE(waitGone(pid));
    EXPECT_TRUE(waitGone(grandchild));
    // Does its work only if an expectation above failed, so that no sleep is left over for later
    // tests.
    killSurvivor(grandchild);
}

TEST(RyProcessTest, CloseReturnsEvenWhenAnEscapedGrandchildHoldsThePipes)
{
    Recorder rec;
    std::uint32_t escaped = 0;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onOutput = [&, done] {
            if (r.out.find('\n') == std::string::npos || escaped != 0)
                return;
            escaped = static_cast<std::uint32_t>(std::stoul(r.out));
            // setsid moves the sleep into a session and group of its own, and index 2 is the
            // group. Without this wait close() could come first and still reach it in the old
            // group.
            EXPECT_TRUE(eventually([&] { return statField(escaped, 2) == std::to_string(escaped); }));
            p.close();
            done();
        };
        ASSERT_TRUE(p.start("sh", args({"-c", "setsid sleep 100 & echo $!; sleep 100"})));
    }, rec, 5s);
    ASSERT_GT(escaped, 0u);
    // A documented limit: it left the group, so it runs on.
    EXPECT_EQ(processState(escaped), ProcessState::Running);
    killSurvivor(escaped);
    EXPECT_TRUE(waitGone(escaped, 10s));
}

TEST(RyProcessTest, OutputWhileTheLoopIsBusyGivesOneNotification)
{
    Recorder rec;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onTerminated = [&p, done](int) {
            p.close();
            done();
        };
        // The spawner thread comes with the first start of the process.
        {
            ry::plat::proc::ChildSpec warm;
            warm.program = "true";
            ry::plat::proc::SpawnResult started = ry::plat::proc::spawnChild(warm);
            ASSERT_TRUE(started.ok());
            (void)started.child.reapBlocking();
        }
        // Counted after the warm-up start, so the spawner thread is already included and the count
        // can fall back to this number.
        const std::size_t threadsBefore = threadCount();
        // 1048576 bytes are 16 times what a pipe holds. The child can only finish if its output is
        // taken off the pipe while the loop is held.
        ASSERT_TRUE(p.start("head", args({"-c", "1048576", "/dev/zero"})));
        const std::uint32_t pid = p.processId();
        // Hold the loop until everything is in the buffer: the child has
        // ended and the process's reader and exit threads with it, once
        // they drained its pipes.
        EXPECT_TRUE(eventually([&] { return statField(pid, 0) == "Z"; }));
        EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }))
            << "the reader threads never ended after the child";
    }, rec);
    // Many chunks but one event: while a notification is waiting, further data does not queue
    // another.
    EXPECT_EQ(rec.count("out"), 1);
    EXPECT_EQ(rec.out.size(), 1048576u);
    EXPECT_EQ(rec.count("term:0"), 1);
}

TEST(RyProcessTest, AFullBufferPausesTheReaderAndLosesNothing)
{
    // With their newlines these numbers make 62888896 bytes, for instance 7000001 lines of 8 bytes
    // from 1000000 on. That has to stay well above the buffer cap plus one pipe, or the child
    // could end without being held back.
    constexpr int kLines = 8000000;
    Recorder rec;
    std::size_t largest = 0;
    bool stillRunning = false;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onTerminated = [&p, done](int) {
            p.close();
            done();
        };
        // taken remembers the size after the previous event, so the difference is what a single
        // read returned.
        r.onOutput = [&, taken = std::size_t(0)]() mutable {
            largest = std::max(largest, r.out.size() - taken);
            taken = r.out.size();
        };
        ASSERT_TRUE(p.start("seq", args({"1", "8000000"})));
        const std::uint32_t pid = p.processId();
        // Holds the loop so that nothing is read. The buffer fills to its cap, the reader pauses,
        // the pipe fills, and seq stays blocked in its write.
        std::this_thread::sleep_for(1s);
        stillRunning = processState(pid) == ProcessState::Running;
    }, rec, 120s);
    EXPECT_TRUE(stillRunning) << "the child was not held back by the full pipe";
    // No single read took more than the cap and one chunk, plus, once the
    // child has ended, what its pipe still held (the exit drain's share).
    constexpr std::size_t kPipeCapacity = 65536;
    EXPECT_LE(largest, RyProcess::kBufferCap + 4096 + kPipeCapacity);
    std::string expected;
    expected.reserve(rec.out.size());
    for (int i = 1; i <= kLines; ++i) {
        expected += std::to_string(i);
        expected += '\n';
    }
    // EXPECT_TRUE on the comparison, since EXPECT_EQ would print both texts, some 60 million bytes
    // each, on a mismatch.
    EXPECT_TRUE(rec.out == expected) << "got " << rec.out.size() << " bytes, expected " << expected.size();
}

// An owner that reads only once the end is reported: its reader stops at the
// cap with the child's last bytes still in the pipe, and the report must find
// them buffered all the same, without any wait for the reader.
TEST(RyProcessTest, TheExitReportFindsEveryByteBufferedBehindAPausedReader)
{
    constexpr std::size_t kBeyondCap = 16384;  // well inside a pipe, so the child still ends
    const std::string size = std::to_string(RyProcess::kBufferCap + kBeyondCap);
    Recorder rec;
    rec.leaveOutput = true;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onTerminated = [&p, &r, done](int) {
            // The only read of the run, and it must return more than the cap: the bytes left in
            // the pipe are added to a buffer that is already full before the exit is reported.
            r.out = p.read(0).toStdString();
            p.close();
            done();
        };
        ASSERT_TRUE(p.start("head", args({"-c", size.c_str(), "/dev/zero"})));
    }, rec, 60s);
    EXPECT_EQ(rec.out.size(), RyProcess::kBufferCap + kBeyondCap);
    EXPECT_EQ(rec.count("term:0"), 1);
}

// Reads of a few bytes at a time, while the child still writes, take every
// byte once and in order, whatever the mix of sizes.
TEST(RyProcessTest, SmallReadsTakeEveryByteInOrder)
{
    // 1288895 bytes in all, nearly 20 pipefuls, so the child is still writing while the first
    // small reads take place.
    constexpr int kLines = 200000;
    const std::int64_t sizes[] = {1, 7, 4096, 1, 65537, 300};
    Recorder rec;
    rec.leaveOutput = true;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        // Copied into both hooks, and each copy counts with its own next. Starting the sizes over
        // is harmless, since the result must not depend on their mix.
        auto drain = [&p, &r, &sizes, next = std::size_t(0)]() mutable {
            for (;;) {
                const std::int64_t size = sizes[next++ % std::size(sizes)];
                const std::string piece = p.read(size).toStdString();
                // An empty piece means that the buffer is used up. Stopping before that could
                // leave data behind for which no further event comes.
                if (piece.empty())
                    return;
                EXPECT_LE(static_cast<std::int64_t>(piece.size()), size);
                r.out += piece;
            }
        };
        r.onOutput = drain;
        r.onTerminated = [&p, drain, done](int) mutable {
            // Takes what came in after the last output event; it has to happen before close().
            drain();
            p.close();
            done();
        };
        ASSERT_TRUE(p.start("seq", args({"1", std::to_string(kLines).c_str()})));
    }, rec, 60s);
    std::string expected;
    for (int i = 1; i <= kLines; ++i) {
        expected += std::to_string(i);
        expected += '\n';
    }
    EXPECT_TRUE(rec.out == expected) << "got " << rec.out.size() << " bytes, expected " << expected.size();
}

TEST(RyProcessTest, NotificationsOfAnEarlierStartAreDropped)
{
    Recorder rec;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onTerminated = [&p, done](int) {
            p.close();
            done();
        };
        ASSERT_TRUE(p.start("yes", args({"A"})));
        // Output of the first run is queued while the loop is held: once the
        // child wrote more than its pipe holds, the reader took some.
        const std::uint32_t pid = p.processId();
        // Beyond 131072 bytes written, no more than 65536 can still be in the pipe, so at least as
        // many have reached the object's buffer.
        EXPECT_TRUE(eventually([&] { return bytesWrittenBy(pid) > 2 * kPipeBytes; }))
            << "the first run never wrote past its pipe";
        // Close and restart happen without a turn of the loop, so the first run's notification is
        // delivered while the second run is open. It has to be recognised as old: otherwise "A"
        // lines or an extra out event would appear.
        p.close();
        ASSERT_TRUE(p.start("printf", args({"B"})));
    }, rec);
    EXPECT_EQ(rec.out, "B");
    EXPECT_EQ(rec.count("out"), 1);
}

TEST(RyProcessTest, LastOutputComesBeforeTheExitReport)
{
    Recorder rec;
    int runs = 0;
    int tailFirst = 0;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        std::function<void()> next;
        r.onTerminated = [&, done](int code) {
            EXPECT_EQ(code, 5);
            // err is emptied before each restart, so equality means that this run's text was
            // delivered in full before its exit report.
            if (r.err == "tail")
                ++tailFirst;
            p.close();
            // Output and exit are noticed separately, so their order is a race that one run could
            // win by luck; hence fifty.
            if (++runs == 50) {
                done();
                return;
            }
            r.err.clear();
            // Restarts the same object from within its own exit report, so close() must leave it
            // ready for a new start at once.
            ASSERT_TRUE(p.start("sh", args({"-c", "printf tail >&2; exit 5"})));
        };
        ASSERT_TRUE(p.start("sh", args({"-c", "printf tail >&2; exit 5"})));
    }, rec, 60s);
    EXPECT_EQ(runs, 50);
    EXPECT_EQ(tailFirst, 50);
}

// A child that writes and exits while its owner's pool is full: the output
// and exit reports are kept, not refused, and arrive in order once the pool
// drains, so the owner still learns that the child ended.
TEST(RyProcessTest, ReportsMetByAFullPoolArriveInOrderOnceItDrains)
{
    Recorder rec;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        RyCoreApplication* app = RyCoreApplication::instance();
        r.onTerminated = [&p, done](int) {
            p.close();
            done();
        };
        {
            // Its scope ends before the body returns. The kept reports can then run as soon as the
            // loop turns again.
            ry::test::FullPool full(884000);
            ASSERT_TRUE(p.start("sh", args({"-c", "printf x; exit 3"})));
            // Turns the loop while the pool is full: reports that come up find no fiber and are
            // set aside. Waiting for a kept one proves that this path was taken.
            ry::test::loopUntil(
                [&] { return app->TEST_keptInOrderCount(RyCoreApplication::kProcessReportStream) >= 1; },
                "the exit report kept by the full pool");
            EXPECT_EQ(r.count("term:3"), 0) << "a report ran without a fiber";
        }
    }, rec);
    // The same sequence as in an undisturbed run, so being set aside neither drops a report nor
    // changes the order.
    EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "out", "term:3", "closed", "finished"}));
    EXPECT_EQ(rec.out, "x");
}

TEST(RyProcessTest, StandardInput)
{
    Recorder rec;
    LogCapture logs;
    bool echoed = false;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onOutput = [&] {
            // The echo may come in pieces, so wait for all of it. echoed keeps a later event from
            // closing the second child.
            if (echoed || r.out != "abc")
                return;
            echoed = true;
            p.close();
            EXPECT_TRUE(p.write(RyString("")));
            EXPECT_FALSE(p.write(RyString("x")));
            // Starts a second child on the same object from within an output event of the first.
            // cat was ended by close() and is not reported, so the exit hook runs for this one.
            ASSERT_TRUE(p.start("true", {}));
        };
        r.onTerminated = [&p, done](int) {
            // The child is gone and so is the reader of its input.
            EXPECT_FALSE(p.write(RyString("late")));
            p.close();
            done();
        };
        ASSERT_TRUE(p.start("cat", {}));
        EXPECT_TRUE(p.write(RyByteArray("abc", 3)));
    }, rec);
    EXPECT_TRUE(echoed);
    EXPECT_EQ(rec.out, "abc");
    // A write that cannot be delivered is told by its return value alone; neither the closed
    // object nor the ended child leads to a log line.
    EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST(RyProcessTest, ElevatedStartGoesThroughTheElevationProgram)
{
    TempFolder dir;
    const std::string script = dir / "elevate";
    // Writes its arguments one per line and exits with 7. The code tells who ran: term:7 comes
    // from this script, while the sh command it was given would have ended with 4.
    writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.path() + "/args'\nexit 7\n", 0755);
    const std::string warning = "WARNING RunAsAdmin launch uses ShellExecuteExW; stdin/stdout/stderr redirection "
                                "is disabled for this process";
    {
        Recorder rec;
        LogCapture logs;
        ry::plat::proc::TEST_setElevation(script, false);
        withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
            r.onTerminated = [&p, done](int) {
                p.close();
                done();
            };
            ASSERT_TRUE(p.start("sh", args({"-c", "exit 4"}), RyProcess::kElevated));
            EXPECT_FALSE(p.write(RyString("x")));
        }, rec);
        ry::plat::proc::TEST_setElevation({}, std::nullopt);
        EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "term:7", "closed", "finished"}));
        // The elevation program gets the full path found for "sh", not the bare name, followed by
        // the arguments unchanged.
        EXPECT_EQ(readFile(dir / "args"), ry::plat::proc::findProgram("sh").path + "\n-c\nexit 4\n");
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{warning}));
    }
    {
        Recorder rec;
        LogCapture logs;
        ry::plat::proc::TEST_setElevation(dir / "missing", false);
        withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
            EXPECT_FALSE(p.start("sh", args({"-c", "exit 4"}), RyProcess::kElevated));
            done();
        }, rec);
        ry::plat::proc::TEST_setElevation({}, std::nullopt);
        // The list order shows that the redirection warning is logged before the launch is tried,
        // so it appears for a failed start as well.
        EXPECT_EQ(logs.lines(), (std::vector<std::string>{warning, "ERROR ShellExecuteEx (runas) failed: 2",
                                                          "ERROR Failed to start process!"}));
    }
}

TEST(RyProcessTest, FrameworkChildClearsTheReArmVariables)
{
    struct Case {
        const char* name;
        RyList<RyString> arguments;
        std::string env;
    };
    // The child prints two variables on its ENV line. Building its application removes both;
    // without one they still hold what start() put there, the first being the id of this process.
    const Case cases[] = {
        {"application built", {}, "ENV unset unset"},
        {"no application", args({"--no-app"}), "ENV " + std::to_string(::getpid()) + " 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        bool seen = false;
        withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
            r.onOutput = [&, done] {
                // Waits until the ENV text is there and the output ends with a newline. back() is
                // reached only after a successful find, so it is not called on an empty string.
                if (seen || r.out.find("ENV") == std::string::npos || r.out.back() != '\n')
                    return;
                seen = true;
                p.close();
                done();
            };
            ASSERT_TRUE(p.start(RY_PROC_CHILD_PATH, c.arguments));
        }, rec);
        EXPECT_NE(rec.out.find(c.env + "\n"), std::string::npos) << rec.out;
    }
}

TEST(RyProcessTest, ChildDiesWithItsKilledParent)
{
    ChildSpec spec;
    spec.program = RY_PROC_PARENT_PATH;
    // The shell prints its pid and then becomes the sleep through exec, so the number read below
    // belongs to the process that must die.
    spec.arguments = {"sh", "-c", "echo $$; exec sleep 100"};
    ChildPipe out;
    PipeStep step = PipeStep::None;
    ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, out, step), 0);
    spec.stdoutFd = out.childEnd.get();
    SpawnResult parent = spawnChild(spec);
    // The child end has to stay open until spawnChild has used it and must go right after. While a
    // copy is held here, the read below would get no end of file if the program died before
    // printing.
    out.childEnd.reset();
    ASSERT_TRUE(parent.ok());
    const std::uint32_t child = readPidLine(out.parentEnd.get());
    ASSERT_GT(child, 0u);
    EXPECT_EQ(processState(child), ProcessState::Running);
    ASSERT_EQ(parent.child.kill(), 0);
    // 137 is 128 plus 9, so the parent did end by the kill and not by itself.
    EXPECT_EQ(parent.child.reapBlocking(), 137);
    EXPECT_TRUE(waitGone(child)) << "the child outlived its killed parent";
    killSurvivor(child);
}

namespace {

// The capability word of /proc/<pid>/status ("CapEff"), empty when unreadable.
std::string effectiveCapabilities(std::uint32_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // "CapEff:" is 7 characters long and a tab follows it. Searching from index 7 skips the
        // blanks and leaves the hex digits.
        if (line.rfind("CapEff:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 7));
    }
    return {};
}

bool ownedBy(const std::string& path, uid_t uid)
{
    // mkdir fails on an existing path, so true means a new folder that only uid can enter. chown
    // runs only if mkdir worked, and uses the same number for the group.
    return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, uid) == 0;
}

}  // namespace

// A program with file capabilities loses its parent-death signal at exec; a
// framework child takes it back when its application is built.
TEST(RyProcessTest, CapabilityChildDiesWithItsKilledParent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a program file capabilities";
    if (::access("/usr/sbin/setcap", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs /usr/sbin/setcap and /usr/bin/setpriv";
    constexpr uid_t kNobody = 65534;
    // The kernel ignores file capabilities on a nosuid mount, as a stock
    // /dev/shm is (where the test scripts put TMPDIR): the copies go to
    // /var/tmp then, which is on the root file system.
    std::string base = ::testing::TempDir();
    struct statvfs tempFs {};
    if (::statvfs(base.c_str(), &tempFs) == 0 && (tempFs.f_flag & ST_NOSUID) != 0)
        base = "/var/tmp";
    TempFolder dir(base);
    // The programs run as another user, who must be able to pass through this folder to reach them
    // and the home below.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string child = dir / "ry_proc_child";
    const std::string parent = dir / "ry_proc_parent";
    std::filesystem::copy_file(RY_PROC_CHILD_PATH, child);
    std::filesystem::copy_file(RY_PROC_PARENT_PATH, parent);
    ::chmod(child.c_str(), 0755);
    ::chmod(parent.c_str(), 0755);
    // Set on the copy, so the built program itself stays without capabilities. A file system that
    // cannot store them makes the command fail, which skips the test.
    if (std::system(("/usr/sbin/setcap cap_net_admin+ep '" + child + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this file system holds no file capabilities";
    const std::string home = dir / "home";
    ASSERT_TRUE(ownedBy(home, kNobody));
    // The child gets just these variables. Each folder variable points to a place owned by the new
    // user, who could not write to root's folders.
    std::vector<std::string> environment = {"HOME=" + home, "PATH=/usr/bin:/bin"};
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "RY_IPC_DIR"}) {
        const std::string folder = home + "/" + name;
        ASSERT_TRUE(ownedBy(folder, kNobody));
        environment.push_back(std::string(name) + "=" + folder);
    }

    struct Case {
        const char* name;
        std::vector<std::string> childArguments;
        bool diesWithParent;
    };
    // The control builds no application and must outlive its parent. Without it, the first case
    // could pass merely because the signal had survived the exec.
    const Case cases[] = {
        {"framework child", {"--stay"}, true},
        {"--no-app control", {"--no-app", "--stay"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildSpec spec;
        spec.program = "/usr/bin/setpriv";
        // setpriv changes the user and then replaces itself with the parent program. The spawned
        // pid is thus the parent's, and the kill below hits the right process.
        spec.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", parent, child};
        spec.arguments.insert(spec.arguments.end(), c.childArguments.begin(), c.childArguments.end());
        spec.environment = environment;
        ChildPipe out;
        PipeStep step = PipeStep::None;
        ASSERT_EQ(makeChildPipe(PipeDirection::FromChild, out, step), 0);
        spec.stdoutFd = out.childEnd.get();
        SpawnResult started = spawnChild(spec);
        out.childEnd.reset();
        ASSERT_TRUE(started.ok());
        const std::string line = readFrom(out.parentEnd.get(), true);
        // rfind at position 0 tests for a prefix. "PID " is 4 characters long, and stoul stops by
        // itself at the first character after the digits.
        ASSERT_EQ(line.rfind("PID ", 0), 0u) << line;
        const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(line.substr(4)));
        const std::string capabilities = effectiveCapabilities(pid);
        ASSERT_FALSE(capabilities.empty());
        // The word is hexadecimal, so a digit other than 0 means at least one capability. Without
        // any, the exec would not have cleared the signal and the case would prove nothing.
        ASSERT_NE(capabilities.find_first_not_of('0'), std::string::npos) << "the copy runs without capabilities";

        ASSERT_EQ(started.child.kill(), 0);
        EXPECT_EQ(started.child.reapBlocking(), 137);
        if (c.diesWithParent)
            EXPECT_TRUE(waitGone(pid)) << "the capability child outlived its killed parent";
        else
            EXPECT_FALSE(waitGone(pid)) << "the control child died without the re-arm";
        killSurvivor(pid);
        EXPECT_TRUE(waitGone(pid, 10s));
    }
}

TEST(RyProcessTest, GracefulStopLetsTheChildEndItselfAndClosesWithoutAReport)
{
    Recorder rec;
    std::uint32_t pid = 0;
    bool runningAfterRequest = false;
    bool goneAtClose = false;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        // Ends the case from processFinished, since a requested stop brings no exit report to do
        // it. childGone() is read first because done() deletes the process.
        connectToFunctionSlot<>(&p, "processFinished", [&, done] {
            goneAtClose = p.childGone();
            done();
        });
        r.onOutput = [&] {
            // runningAfterRequest doubles as a mark that the stop was asked for, so the "bye"
            // output does not ask again.
            if (r.out.find("up\n") == std::string::npos || runningAfterRequest)
                return;
            p.terminateGracefully();
            runningAfterRequest = p.isRunning();
        };
        // The trap is set before "up" is printed, so a stop sent after that line cannot meet a
        // shell without it. A shell runs a trap only between commands, and the short sleeps keep
        // that wait small.
        ASSERT_TRUE(p.start("sh", args({"-c", "trap 'echo bye; exit 7' TERM; echo up; while :; do sleep 0.1; done"})));
        pid = p.processId();
        EXPECT_FALSE(p.childGone());
    }, rec);
    EXPECT_TRUE(runningAfterRequest) << "the device closed before the child ended";
    // The child did exit with 7, but an end that was asked for is not reported, even when the
    // child chose the code itself.
    EXPECT_EQ(rec.count("term:7"), 0);
    EXPECT_EQ(rec.count("closed"), 1);
    EXPECT_EQ(rec.count("finished"), 1);
    // Output written while ending still arrives.
    EXPECT_EQ(rec.out, "up\nbye\n");
    EXPECT_TRUE(goneAtClose);
    EXPECT_TRUE(eventually([&] { return statField(pid, 0).empty(); })) << "left as a zombie";
}

TEST(RyProcessTest, GracefulStopDropsAnExitReportAlreadyQueued)
{
    Recorder rec;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        connectToFunctionSlot<>(&p, "processFinished", [done] { done(); });
        ASSERT_TRUE(p.start("sh", args({"-c", "exit 4"})));
        const std::uint32_t pid = p.processId();
        // The loop is held here, so the exit report waits in its queue.
        EXPECT_TRUE(eventually([&] { return statField(pid, 0) == "Z"; }));
        // The child has already ended but the owner has not been told. The stop must drop the
        // waiting term:4 and still bring closed and finished.
        p.terminateGracefully();
    }, rec);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"opened", "closed", "finished"}));
}

TEST(RyProcessTest, GracefulStopIgnoredUntilTheKill)
{
    Recorder rec;
    std::uint32_t grandchild = 0;
    bool goneAfterKill = false;
    withProcess([&](RyProcess& p, Recorder& r, std::function<void()> done) {
        r.onOutput = [&, done] {
            if (r.out.find('\n') == std::string::npos || grandchild != 0)
                return;
            grandchild = static_cast<std::uint32_t>(std::stoul(r.out));
            const std::uint32_t pid = p.processId();
            p.terminateGracefully();
            // An ignored signal is discarded when it is sent: nothing is
            // left to arrive later.
            EXPECT_TRUE(p.isRunning());
            EXPECT_EQ(processState(pid), ProcessState::Running);
            EXPECT_EQ(processState(grandchild), ProcessState::Running);
            EXPECT_FALSE(p.childGone());
            p.shutdown_(RyProcess::Kill, false);
            EXPECT_FALSE(p.isRunning());
            // The object stops counting as running at once, while the child's death takes a
            // moment, so childGone() has to be polled.
            goneAfterKill = eventually([&] { return p.childGone(); });
            done();
        };
        // An ignored signal stays ignored across fork and exec, so the sleep is immune to TERM as
        // well. wait keeps the shell alive beside it.
        ASSERT_TRUE(p.start("sh", args({"-c", "trap '' TERM; sleep 100 & echo $!; wait"})));
    }, rec);
    ASSERT_GT(grandchild, 0u);
    EXPECT_TRUE(goneAfterKill) << "childGone never turned true after the kill";
    EXPECT_TRUE(waitGone(grandchild));
    EXPECT_EQ(rec.count("term:137"), 0);
    killSurvivor(grandchild);
}

TEST(RyProcessTest, ChildGoneWithoutAnAttachedChild)
{
    TempFolder dir;
    const std::string file = dir / "pid";
    Recorder rec;
    std::uint32_t pid = 0;
    LogCapture logs;
    withProcess([&](RyProcess& p, Recorder&, std::function<void()> done) {
        EXPECT_TRUE(p.childGone()) << "before any start";
        // With nothing started this only warns. That is the single log line expected at the end,
        // so the stop of the detached child below must add none.
        p.terminateGracefully();
        const std::string script = "echo $$ > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'; sleep 100";
        ASSERT_TRUE(p.start("sh", args({"-c", script.c_str()}), RyProcess::kDetached));
        EXPECT_TRUE(p.childGone()) << "a detached start holds nothing";
        ASSERT_TRUE(eventually([&] { return !readFile(file).empty(); }));
        pid = static_cast<std::uint32_t>(std::stoul(readFile(file)));
        // A detached child is only let go.
        p.terminateGracefully();
        EXPECT_FALSE(p.isOpen());
        done();
    }, rec);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARNING Process not running!"}));
    EXPECT_EQ(processState(pid), ProcessState::Running);
    // Nothing holds the detached child any more, so the test has to end it itself.
    killSurvivor(pid);
    EXPECT_TRUE(waitGone(pid, 10s));
}
