/*
 * Tests the console's start-up failure reports, the marker and crash records left for the next
 * launch, and the notice built from them, all inside a fresh folder under /tmp. SetUp points the
 * crash handler's base lookup at that folder and diverts notices into a vector, so tests compare
 * files and texts without a window. Tests that throw or abort do so in a forked child, which
 * inherits this setup; the parent then reads the files the child left. The hooks are process-wide,
 * so TearDown has to undo them before the next fixture starts.
 */
#include "client/console/ConsoleCrashReports.h"

#include "core/platform/crash/CrashHandler.h"
#include "core/runtime/RyCrashHandler.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lives outside the fixture because crashTestLookup is a plain function and can't reach its
// members. SetUp has to fill it before the lookup is installed.
std::string crashTestBase;

RyString crashTestLookup(int)
{
    return RyString(crashTestBase);
}

// A scratch base folder for the crash handler's folder; the handler's
// name is "HalvoVpnConsole" (not armed: dumps stay off in this process).
class ConsoleCrashReportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/ry-console-crash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        crashTestBase = root_.string() + "/";
        unsetenv("RY_CRASH_DUMPS");
        TEST_setCrashBaseLocationLookup(crashTestLookup);
        installCrashHandler("HalvoVpnConsole");
        folder_ = root_ / "RyCrashDumps" / "HalvoVpnConsole";
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
        // path() and reportFiles() search folder_, so the tests mean something only if the handler
        // uses the same folder.
        ASSERT_EQ(crashDumpDirectory().toStdString(), folder_.string());
        notices_.clear();
        // The hook captures this fixture, so it must not outlive it; TearDown clears it first.
        TEST_setConsoleNoticeHook([this](int icon, const RyString& title, const RyString& text,
                                         const RyString& details) {
            notices_.push_back({icon, title.toStdString(), text.toStdString(), details.toStdString()});
        });
    }

    void TearDown() override
    {
        TEST_setConsoleNoticeHook(nullptr);
        TEST_setCrashBaseLocationLookup(nullptr);
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string path(const char* name) const { return (folder_ / name).string(); }

    struct Notice {
        int icon;
        std::string title;
        std::string text;
        std::string details;
    };

    // Runs `child` in a forked process (which may arm the crash handler)
    // and answers its wait status; the child is killed after 60 s.
    static int runForked(const std::function<int()>& child)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            // _exit keeps the child from returning into the test runner and from running the
            // parent's atexit handlers and static destructors a second time.
            _exit(child());
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With WNOHANG the answer is 0 while the child still runs, which leaves room to check the
        // deadline between polls.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "child did not end";
                // With glibc's macros -1 counts as neither exited nor signalled, so the caller's
                // own status check fails as well.
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status;
    }

    // Matches on the prefix, which leaves out last_startup_failure.txt and last_crash.txt. The
    // directory order is unspecified, so callers first assert that there is just one name.
    std::vector<std::string> reportFiles() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("HalvoVpnConsole_startup_", 0) == 0) {
                names.push_back(name);
            }
        }
        return names;
    }

    fs::path root_;
    fs::path folder_;
    std::vector<Notice> notices_;
};

// A file that can't be examined gives 0, which never equals the expected 0600. The mask keeps the
// setuid, setgid and sticky bits, so a stray one would show.
unsigned fileMode(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(ConsoleCrashReportsTest, AThrowingBodyGivesExitOneAReportAndAMarker)
{
    const int status = runForked([] {
        char name[] = "HalvoVpnConsole";
        char* argv[] = {name, nullptr};
        return runConsoleEntry(1, argv, [](int, char**) -> int { throw std::runtime_error("boom"); });
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);

    const std::vector<std::string> reports = reportFiles();
    ASSERT_EQ(reports.size(), 1u);
    // The prefix "HalvoVpnConsole_startup_" is 15 + 9 = 24 characters and a stamp such as
    // 20260101_010203 is 8 + 1 + 6 = 15. The prefix filter in reportFiles() ensures that position
    // 24 exists.
    const std::string stamp = reports[0].substr(24, 15);
    EXPECT_EQ(reports[0], "HalvoVpnConsole_startup_" + stamp + ".log");
    const std::string reportPath = path(reports[0].c_str());
    EXPECT_EQ(ry::test::readFile(reportPath),
              "HalvoVpnConsole startup failure\ntime=" + stamp + "\nstage=opening\nmessage=boom\n");
    EXPECT_EQ(ry::test::readFile(path("last_startup_failure.txt")),
              "time=" + stamp + "\nstage=opening\nmessage=boom\nlog=" + reportPath + "\n");
    EXPECT_EQ(fileMode(reportPath), 0600u);
    EXPECT_EQ(fileMode(path("last_startup_failure.txt")), 0600u);
}

TEST_F(ConsoleCrashReportsTest, ReportFieldsAreTrimmedAndDefaulted)
{
    // Both fields hold only white space, so trimming leaves nothing and the defaults must step in.
    writeStartupFailureReport(" \t", "\r\n");
    StartupFailureRecord record;
    ASSERT_TRUE(readLastStartupFailure(record));
    EXPECT_EQ(record.stage.toStdString(), "startup");
    EXPECT_EQ(record.message.toStdString(), "Unknown startup failure");
    EXPECT_EQ(record.log.toStdString(), startupFailureReportPath(record.time).toStdString());
    // Reading the record also consumes the marker, so one failure isn't announced on every later
    // launch.
    EXPECT_FALSE(fs::exists(path("last_startup_failure.txt")));
}

TEST_F(ConsoleCrashReportsTest, RecordReadersTable)
{
    struct Row {
        const char* name;
        const char* crash;    // last_crash.txt, null: absent
        const char* marker;   // last_startup_failure.txt, null: absent
        int expectedIcon;     // 0: no notice
        const char* expectedDetails;
        bool crashLeft;
        bool markerLeft;
    };
    // A named string, because the row keeps only its c_str() pointer. It comes to 8 + 71680 + 1 =
    // 71689 bytes.
    const std::string longMarker = "message=" + std::string(70 * 1024, 'x') + "\n";
    // A crash record with a dump takes precedence and leaves the marker in place; one with neither
    // log nor dump is dropped and the marker is shown instead. A marker that yields no notice,
    // having only a stage or being too long, is removed all the same. The crash row's details are
    // null because they contain the scratch folder and are put together in the loop.
    const Row rows[] = {
        {"only a stage", nullptr, "stage=opening\n", 0, "", false, false},
        {"key in capitals with spaces", nullptr, " TIME = x \nmessage=m\n", 3, "Time: x\nReason: m", false, false},
        {"later line wins", nullptr, "log=a\nlog=b\n", 3, "Log: b", false, false},
        {"lines without = skipped", nullptr, "junk\n\n=\nstage=s\nmessage= two words \n", 3,
         "Stage: s\nReason: two words", false, false},
        {"crash before start-up", "app=x\ntime=t\ndump=/d.dmp\n", "message=m\n", 2,
         nullptr, false, true},
        {"crash without log or dump", "app=x\ntime=t\n", "message=m\n", 3, "Reason: m", false, false},
        {"over-long marker is absent", nullptr, longMarker.c_str(), 0, "", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        notices_.clear();
        if (row.crash != nullptr) {
            ry::test::writeFile(path("last_crash.txt"), row.crash);
        }
        if (row.marker != nullptr) {
            ry::test::writeFile(path("last_startup_failure.txt"), row.marker);
        }
        showPreviousLaunchFailure(nullptr);
        if (row.expectedIcon == 0) {
            EXPECT_TRUE(notices_.empty());
        } else {
            ASSERT_EQ(notices_.size(), 1u);
            EXPECT_EQ(notices_[0].icon, row.expectedIcon);
            if (row.expectedIcon == 2) {
                EXPECT_EQ(notices_[0].title, "HALVO VPN Console crash report");
                EXPECT_EQ(notices_[0].text, "The previous HALVO VPN Console session ended unexpectedly.");
                EXPECT_EQ(notices_[0].details, "Time: t\nFolder: " + folder_.string() + "\nDump: /d.dmp");
            } else {
                EXPECT_EQ(notices_[0].title, "HALVO VPN Console startup failure");
                // The sentence is the same for every start-up row, even the one whose stage is
                // "s"; the recorded stage appears only in the details.
                EXPECT_EQ(notices_[0].text, "The previous HALVO VPN Console launch failed during opening.");
                EXPECT_EQ(notices_[0].details, row.expectedDetails);
            }
        }
        EXPECT_EQ(fs::exists(path("last_crash.txt")), row.crashLeft);
        EXPECT_EQ(fs::exists(path("last_startup_failure.txt")), row.markerLeft);
        // The crash row leaves its marker behind, and the next row must not find it.
        fs::remove(path("last_startup_failure.txt"));
    }
}

TEST_F(ConsoleCrashReportsTest, FilesAreReadUpToTheCapAndNeverThroughALink)
{
    const std::string exact(kConsoleRecordReadLimit, 'a');
    ry::test::writeFile(path("exact.txt"), exact);
    RyString out;
    EXPECT_TRUE(readFileToString(RyString(path("exact.txt")), out));
    EXPECT_EQ(out.size(), exact.size());
    // One byte past the limit. `out` still holds the previous content, so finding it empty shows
    // that a refused read clears it.
    ry::test::writeFile(path("over.txt"), exact + "b");
    EXPECT_FALSE(readFileToString(RyString(path("over.txt")), out));
    EXPECT_TRUE(out.isEmpty());

    fs::create_symlink(path("exact.txt"), path("link.txt"));
    EXPECT_FALSE(readFileToString(RyString(path("link.txt")), out));
    // Writing to the link must leave its target as it was.
    writeStringToFile(RyString(path("link.txt")), "changed");
    EXPECT_EQ(ry::test::readFile(path("exact.txt")), exact);

    writeStringToFile(RyString(path("new.txt")), "content");
    EXPECT_EQ(ry::test::readFile(path("new.txt")), "content");
    EXPECT_EQ(fileMode(path("new.txt")), 0600u);
}

TEST_F(ConsoleCrashReportsTest, PathsFollowTheFolderSeparatorRule)
{
    EXPECT_EQ(lastStartupFailurePath().toStdString(), folder_.string() + "/last_startup_failure.txt");
    EXPECT_EQ(startupFailureReportPath("20260101_010203").toStdString(),
              folder_.string() + "/HalvoVpnConsole_startup_20260101_010203.log");
    // A folder that already ends in a backslash gets no second separator.
    EXPECT_EQ(joinCrashPath("C:\\dumps\\", "last_crash.txt").toStdString(), "C:\\dumps\\last_crash.txt");
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer brings its own malloc, so malloc_stats() can't be relied on to block in a
// write, and waiting for that could go on forever.
constexpr bool kAllocatorIsGlibc = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAllocatorIsGlibc = false;
#else
constexpr bool kAllocatorIsGlibc = true;
#endif
#else
constexpr bool kAllocatorIsGlibc = true;
#endif

// True once thread `tid` of this process is blocked in write(2). Allocates
// nothing: the caller's allocator may be locked by that thread.
bool threadBlockedInWrite(pid_t tid)
{
    char name[64];
    std::snprintf(name, sizeof name, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    char expected[16];
    // The kernel's line starts with the number of the system call the thread is blocked in. The
    // blank after it makes the match exact: where write is 1, "1 " doesn't match "16 ".
    const int length = std::snprintf(expected, sizeof expected, "%d ", static_cast<int>(SYS_write));
    return got >= length && std::strncmp(text, expected, static_cast<std::size_t>(length)) == 0;
}

TEST_F(ConsoleCrashReportsTest, AbortWhileAnotherThreadHoldsTheAllocatorLockStillReports)
{
    const int status = runForked([] {
        installConsoleCrashReporting();
        ry::plat::TEST_setCrashTimeLimitMilliseconds(3000);
        // A full pipe as standard error: malloc_stats() then blocks in its
        // write while it holds the main arena's lock (glibc's allocator).
        int pipeEnds[2];
        // Non-blocking at first, so that filling the pipe ends with an error instead of hanging
        // the child. The read end stays open and unread; closing it would make writes fail rather
        // than block.
        if (pipe2(pipeEnds, O_NONBLOCK) != 0) {
            return 20;
        }
        char fill[4096] = {};
        while (write(pipeEnds[1], fill, sizeof fill) > 0) {
        }
        // Clears O_NONBLOCK again, so the next write to the full pipe blocks.
        fcntl(pipeEnds[1], F_SETFL, 0);
        dup2(pipeEnds[1], 2);
        std::atomic<pid_t> holder{0};
        // Detached because the thread stays stuck and could never be joined. Its reference to
        // `holder` remains valid, as abort() never returns from this frame.
        std::thread([&holder] {
            holder.store(static_cast<pid_t>(syscall(SYS_gettid)));
            malloc_stats();
        }).detach();
        while (holder.load() == 0) {
            std::this_thread::yield();
        }
        if (kAllocatorIsGlibc) {
            // Aborting earlier could miss the moment when the lock is held. The loop itself must
            // not allocate, or it would wait on that same lock.
            while (!threadBlockedInWrite(holder.load())) {
                std::this_thread::yield();
            }
        }
        std::abort();
    });
    // Writing the report must not turn the abort into a normal exit; the early return of 20 would
    // fail here too.
    EXPECT_TRUE(WIFSIGNALED(status)) << status;

    const std::vector<std::string> reports = reportFiles();
    ASSERT_EQ(reports.size(), 1u);
    const std::string stamp = reports[0].substr(24, 15);
    const std::string reportPath = path(reports[0].c_str());
    EXPECT_EQ(ry::test::readFile(reportPath),
              "HalvoVpnConsole startup failure\ntime=" + stamp + "\nstage=abort\nmessage=Abort signal raised\n");
    EXPECT_EQ(ry::test::readFile(path("last_startup_failure.txt")),
              "time=" + stamp + "\nstage=abort\nmessage=Abort signal raised\nlog=" + reportPath + "\n");
    EXPECT_EQ(fileMode(reportPath), 0600u);
    // The crash handler's own action ran after ours.
    EXPECT_EQ(ry::test::readFile(path("last_crash.txt")).rfind("app=HalvoVpnConsole\n", 0), 0u);
}

}  // namespace
