// Crash handler: the pure pieces in-process, every crash in a child (the
// probe program), whose files are read back from a scratch folder.
#include "core/platform/crash/CrashDumpFormat.h"
#include "core/platform/crash/CrashText.h"
#include "core/runtime/CrashDumpReader.h"
#include "core/runtime/RyCrashHandler.h"
#include "support/files/TestFiles.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using ry::test::readFile;

namespace {

// ---------------------------------------------------------------------------
// Helpers

std::vector<std::string> splitLines(const std::string& text)
{
    // An empty line inside the text is kept as an empty entry, but a final newline adds none:
    // "a\n\nb\n" gives "a", "", "b".
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Changes one environment variable for a scope and puts the earlier state back at its end; a null
// value unsets it. The environment belongs to the whole process, so a test using this must not run
// beside threads that read or change it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old text is copied before the change, because the pointer from getenv may no longer
        // be valid once setenv or unsetenv has run.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty means the variable was not set at all, which the destructor must tell apart from a
    // variable set to "".
    std::optional<std::string> old_;
};

// Owns a uniquely named folder and deletes it with everything in it at scope end. Results that are
// needed later have to be read while the object still lives, as collect() does by loading the
// files into strings.
struct ScratchDir {
    ScratchDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ry_crash_test_XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ~ScratchDir()
    {
        // The overload with an error code reports a failed removal through it instead of throwing,
        // which would end the program from inside a destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// If `ended` is false, the fork failed or the deadline passed, and the signal and exit fields
// still hold their defaults. Tests therefore assert `ended` before they look at the others.
struct ProbeResult {
    bool ended = false;
    bool signaled = false;
    int signal = 0;
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

// Runs the probe with `args` and `extraEnv`, HOME and XDG_DATA_HOME inside
// `root`; kills it if it has not ended after 60 s.
ProbeResult runProbe(const fs::path& root, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extraEnv = {},
                     const char* probe = RY_CRASH_PROBE_PATH)
{
    fs::create_directories(root / "data");
    fs::create_directories(root / "home");
    const fs::path outPath = root / "probe.out";

    // The child's environment is built from nothing instead of inherited, so settings of the
    // machine running the tests, such as RY_CRASH_DUMPS or RY_LOGGING_RULES, cannot change a
    // result. Only the sanitizer options are handed on.
    std::vector<std::string> env = {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
                                    "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : extraEnv)
        env.push_back(k + "=" + v);
    std::vector<std::string> argvText = {probe};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // The pointers are collected only once `argvText` is complete: a growing vector moves its
    // strings, and short strings keep their characters inside the string object. The same order is
    // kept for `env` and `envp` below.
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    ProbeResult result;
    // Paths, arguments and environment are all prepared before the fork. The child then makes only
    // plain system calls, since another thread of the parent may have held the allocator's lock at
    // the moment of the fork.
    const pid_t pid = fork();
    if (pid < 0)
        return result;
    if (pid == 0) {
        // Close-on-exec applies to this descriptor alone. The copies made by dup2 do not carry the
        // flag, so descriptors 1 and 2 stay open in the probe.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // A file the probe writes under a relative name lands in the scratch folder.
        // NoLocationWritesNothing relies on this when it looks for last_crash.txt directly in the
        // root.
        chdir(root.c_str());
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and stream buffers copied
        // from the parent, and the test sees a normal end with exit code 127.
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        // WNOHANG returns at once while the child still runs, so the loop can also watch the
        // deadline; a blocking wait would hang along with a stuck probe.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.ended = true;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The killed child is still waited for so that no zombie stays behind. `ended` remains
            // false, which keeps this SIGKILL from being taken for a crash of the probe.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.ended) {
        result.signaled = WIFSIGNALED(status);
        result.signal = result.signaled ? WTERMSIG(status) : 0;
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Read even after a timeout, so what the probe printed up to then is available.
    result.output = readFile(outPath);
    return result;
}

// What one crash left in the crash folder.
struct CrashFiles {
    fs::path folder;
    std::string logName;
    std::string dumpName;
    std::vector<std::string> all;  // every file name in the folder
    std::string log;
    std::string dump;
    std::string record;
    bool hasRecord = false;
};

// Reads everything into memory from the fixed place under the XDG_DATA_HOME that runProbe sets. If
// several files match one kind, the last one listed wins; expectReportFiles() is what checks that
// there is only one.
CrashFiles collect(const fs::path& root)
{
    CrashFiles files;
    files.folder = root / "data" / "RyCrashDumps" / "RyCrashProbe";
    // With the error code, a folder that does not exist yields no entries instead of an exception.
    // The caller then gets empty names and contents, which is how a run without a report shows.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(files.folder, ec)) {
        const std::string name = entry.path().filename().string();
        files.all.push_back(name);
        // "_crash_" keeps the runtime log out: RyCrashProbe_crash_20240301_005959.log matches,
        // RyCrashProbe_runtime.log does not.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name.find("_crash_") != std::string::npos)
            files.logName = name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0)
            files.dumpName = name;
        if (name == "last_crash.txt")
            files.hasRecord = true;
    }
    if (!files.logName.empty())
        files.log = readFile(files.folder / files.logName);
    if (!files.dumpName.empty())
        files.dump = readFile(files.folder / files.dumpName);
    if (files.hasRecord)
        files.record = readFile(files.folder / "last_crash.txt");
    return files;
}

int countSuffix(const std::vector<std::string>& names, const std::string& suffix)
{
    int n = 0;
    for (const std::string& name : names) {
        // The length is compared first because the subtraction is unsigned: for a name shorter
        // than the suffix it would wrap to a huge position, and compare would throw.
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            ++n;
    }
    return n;
}

// A frame for which no symbol was found, such as "  #03  0x7f12ab". The hex digits are lower case
// in all three patterns, while the "Exception address" line uses upper case.
const std::regex kFrameAddressOnly(R"(^  #\d\d  0x[0-9a-f]+$)");
// A frame resolved to a source line, such as "  #01  run + 0x1c  (main.cpp:12)".
const std::regex kFrameWithLine(R"(^  #\d\d  .+ \+ 0x[0-9a-f]+  \(.+:\d+\)$)");
// A frame with a symbol but no source line, such as "  #01  run + 0x1c  (0x401a2c)".
const std::regex kFrameWithAddress(R"(^  #\d\d  .+ \+ 0x[0-9a-f]+  \(0x[0-9a-f]+\)$)");

struct ParsedLog {
    std::vector<std::string> header;  // lines before "Stack trace:"
    std::vector<std::string> frames;
    bool hasStackTrace = false;
};

// Splits the log at the "Stack trace:" line, which itself goes into neither list, and drops blank
// lines. After that line each non-blank line counts as a frame, so stray text there is not lost
// but makes expectWellFormedFrames() fail.
ParsedLog parseLog(const std::string& text)
{
    ParsedLog log;
    for (const std::string& line : splitLines(text)) {
        if (line == "Stack trace:") {
            log.hasStackTrace = true;
            continue;
        }
        if (log.hasStackTrace) {
            if (!line.empty())
                log.frames.push_back(line);
        } else if (!line.empty()) {
            log.header.push_back(line);
        }
    }
    return log;
}

// Checks the frame lines: well-formed, numbered #00 upwards without gaps.
void expectWellFormedFrames(const ParsedLog& log, bool addressOnly)
{
    // A failed ASSERT leaves only this helper, not the calling test. Callers that index `frames`
    // afterwards need an assertion of their own.
    ASSERT_FALSE(log.frames.empty());
    for (std::size_t i = 0; i < log.frames.size(); ++i) {
        const std::string& line = log.frames[i];
        SCOPED_TRACE(line);
        char number[32];
        // The compared prefix is seven characters: two blanks, "#", two digits, two blanks. For i
        // = 3 it is "  #03  ". The width holds up to frame 99.
        std::snprintf(number, sizeof number, "  #%02zu  ", i);
        EXPECT_EQ(line.compare(0, 7, number), 0);
        if (addressOnly)
            EXPECT_TRUE(std::regex_match(line, kFrameAddressOnly));
        else
            EXPECT_TRUE(std::regex_match(line, kFrameAddressOnly) || std::regex_match(line, kFrameWithLine) ||
                        std::regex_match(line, kFrameWithAddress));
    }
}

// Matches the form of the "Exception address" line, padded to 16 digits: 0x401a2b becomes
// 0x0000000000401A2B.
std::string upperHex16(std::uint64_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llX", static_cast<unsigned long long>(v));
    return buf;
}

// Every crash row expects the same three files and no leftovers.
void expectReportFiles(const CrashFiles& files)
{
    // These are EXPECTs so that one run reports everything that is wrong with the folder. The test
    // goes on after a failure, so names must still be asserted before they are cut apart.
    EXPECT_FALSE(files.logName.empty()) << "no crash log";
    EXPECT_FALSE(files.dumpName.empty()) << "no dump";
    EXPECT_TRUE(files.hasRecord) << "no last_crash.txt";
    EXPECT_EQ(countSuffix(files.all, ".tmp"), 0) << "temporary file left";
    EXPECT_EQ(countSuffix(files.all, ".dmp"), 1);
    // The runtime log also ends in ".log" and may or may not be there, so it is subtracted: one
    // crash log beside one runtime log gives 2 - 1 = 1, a crash log alone 1 - 0 = 1.
    EXPECT_EQ(countSuffix(files.all, ".log") - countSuffix(files.all, "_runtime.log"), 1);
}

// Returns 0 if the log has no such line, a value that no caller expects. Exactly the eight digits
// after "0x" are parsed.
std::uint32_t exceptionCodeOf(const std::string& log)
{
    const std::string key = "Exception code: 0x";
    const std::size_t at = log.find(key);
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(log.substr(at + key.size(), 8), nullptr, 16));
}

// ---------------------------------------------------------------------------
// In-process tables

TEST(RyCrashHandlerTest, DumpsEnabledValues)
{
    struct Row {
        const char* name;
        const char* value;  // null: unset
        bool enabled;
    };
    // The rows fix that blanks, tabs and line ends around the value are ignored and that letter
    // case does not matter, so "  YES \t\n" enables dumps. The match is otherwise exact: "2" and
    // "yes please" leave them off, just as an unset or empty variable does.
    const Row rows[] = {
        {"one", "1", true},           {"true", "true", true},        {"yes with blanks", "  YES \t\n", true},
        {"On with CR", "On\r", true}, {"two", "2", false},           {"empty", "", false},
        {"unset", nullptr, false},    {"yes please", "yes please", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedEnv env("RY_CRASH_DUMPS", row.value);
        EXPECT_EQ(crashDumpsEnabled(), row.enabled);
    }
}

// FolderForName fills these before each call and tableLookup() answers from them. The slots hold
// the row's local data, cache and temporary folder in that order, although the ids 14, 15 and 9
// are not in numeric order.
std::string g_lookupAnswers[3];  // 14, 15, 9

RyString tableLookup(int id)
{
    switch (id) {
    case 14: return RyString(g_lookupAnswers[0]);
    case 15: return RyString(g_lookupAnswers[1]);
    case 9: return RyString(g_lookupAnswers[2]);
    default: return RyString();
    }
}

TEST(RyCrashHandlerTest, FolderForName)
{
    struct Row {
        const char* name;
        const char* localData;
        const char* cache;
        const char* temporary;
        const char* expected;
    };
    // The first location that is not empty wins, in the order local data, cache, temporary. A
    // trailing slash is not doubled and backslashes become slashes. With no location the result is
    // empty, not a relative path.
    const Row rows[] = {
        {"local data", "/h/.local/share", "/h/.cache", "/tmp/", "/h/.local/share/RyCrashDumps/App"},
        {"trailing slash", "/h/.local/share/", "", "", "/h/.local/share/RyCrashDumps/App"},
        {"backslashes", "C:\\Users\\me", "", "", "C:/Users/me/RyCrashDumps/App"},
        {"cache fallback", "", "/h/.cache", "/tmp/", "/h/.cache/RyCrashDumps/App"},
        {"temporary fallback", "", "", "/tmp/", "/tmp/RyCrashDumps/App"},
        {"no location", "", "", "", ""},
    };
    TEST_setCrashBaseLocationLookup(tableLookup);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        g_lookupAnswers[0] = row.localData;
        g_lookupAnswers[1] = row.cache;
        g_lookupAnswers[2] = row.temporary;
        EXPECT_EQ(crashDumpDirectoryFor("App"), row.expected);
    }
    // The replacement has to be taken out before the last check, which would otherwise still be
    // answered from the table. It would also stay in force for later tests in this process.
    TEST_setCrashBaseLocationLookup(nullptr);

    // Through the real standard locations: Application Local Data is the XDG
    // data folder.
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    EXPECT_EQ(crashDumpDirectoryFor("App"), "/x/data/RyCrashDumps/App");
}

TEST(RyCrashHandlerTest, BlankNameChangesNothing)
{
    // With dumps off, installCrashHandler() still records the name and works out the folder, so
    // the test can check both without a handler being armed in the test process itself.
    ScopedEnv off("RY_CRASH_DUMPS", nullptr);
    ScopedEnv data("XDG_DATA_HOME", "/nonexistent/data");
    // Blanks around the name are cut off, so the folder ends in "InProcess".
    installCrashHandler("  InProcess ");
    EXPECT_EQ(crashHandlerAppName(), "InProcess");
    EXPECT_EQ(crashDumpDirectory(), "/nonexistent/data/RyCrashDumps/InProcess");
    // A name made only of blanks is ignored as a whole: the name and folder of the previous call
    // stay in force.
    installCrashHandler("  \t ");
    EXPECT_EQ(crashHandlerAppName(), "InProcess");
    EXPECT_EQ(crashDumpDirectory(), "/nonexistent/data/RyCrashDumps/InProcess");
    EXPECT_EQ(lastCrashFilePath(), "/nonexistent/data/RyCrashDumps/InProcess/last_crash.txt");
    // Dumps are off: nothing was armed and nothing created.
    EXPECT_FALSE(ry::plat::crashHandlerArmed());
}

TEST(RyCrashHandlerTest, JoinPath)
{
    struct Row {
        const char* name;
        const char* folder;
        const char* file;
        const char* expected;
    };
    // A separator is added only between two non-empty parts, and not after a folder that already
    // ends in a slash or backslash. Unlike crashDumpDirectoryFor(), this function leaves
    // backslashes as they are.
    const Row rows[] = {
        {"empty folder", "", "a.log", "a.log"},
        {"empty name", "/c/d", "", "/c/d"},
        {"plain", "/c/d", "a.log", "/c/d/a.log"},
        {"folder ends in slash", "/c/d/", "a.log", "/c/d/a.log"},
        {"folder ends in backslash", "C:\\d\\", "a.log", "C:\\d\\a.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(joinCrashPath(row.folder, row.file), row.expected);
    }
}

TEST(RyCrashHandlerTest, ExceptionCodes)
{
    struct Row {
        const char* name;
        int signal;
        int siCode;
        std::uint64_t fault;
        std::uint64_t sp;
        std::uint32_t code;
    };
    // Any plausible stack address will do; for the SIGSEGV rows what counts is how far the fault
    // lies from it.
    const std::uint64_t sp = 0x7ffd00100000;
    // A SIGSEGV at most 64 KiB below the stack pointer counts as stack overflow, 0xc00000fd, and
    // otherwise as access violation, 0xc0000005. The bound is inclusive: sp - 65536 is still an
    // overflow, sp - 65537 is not. For the other signals the rows tell causes apart by si_code,
    // for example integer from floating-point division.
    const Row rows[] = {
        {"null write", SIGSEGV, SEGV_MAPERR, 0, sp, 0xc0000005},
        {"guard page below sp", SIGSEGV, SEGV_ACCERR, sp - 8, sp, 0xc00000fd},
        {"64 KiB away", SIGSEGV, SEGV_MAPERR, sp - 65536, sp, 0xc00000fd},
        {"just beyond 64 KiB", SIGSEGV, SEGV_MAPERR, sp - 65537, sp, 0xc0000005},
        {"bus alignment", SIGBUS, BUS_ADRALN, 1, sp, 0x80000002},
        {"bus other", SIGBUS, BUS_ADRERR, 1, sp, 0xc0000006},
        {"privileged", SIGILL, ILL_PRVOPC, 0, sp, 0xc0000096},
        {"illegal", SIGILL, ILL_ILLOPN, 0, sp, 0xc000001d},
        {"int divide", SIGFPE, FPE_INTDIV, 0, sp, 0xc0000094},
        {"int overflow", SIGFPE, FPE_INTOVF, 0, sp, 0xc0000095},
        {"float divide", SIGFPE, FPE_FLTDIV, 0, sp, 0xc000008e},
        {"float overflow", SIGFPE, FPE_FLTOVF, 0, sp, 0xc0000091},
        {"float underflow", SIGFPE, FPE_FLTUND, 0, sp, 0xc0000093},
        {"float inexact", SIGFPE, FPE_FLTRES, 0, sp, 0xc000008f},
        {"float invalid", SIGFPE, FPE_FLTINV, 0, sp, 0xc0000090},
        {"trace trap", SIGTRAP, TRAP_TRACE, 0, sp, 0x80000004},
        {"breakpoint", SIGTRAP, TRAP_BRKPT, 0, sp, 0x80000003},
        {"bad system call", SIGSYS, 0, 0, sp, 0xc0000096},
        {"abort", SIGABRT, SI_TKILL, 0, sp, 0x40000015},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ry::plat::crashExceptionCode(row.signal, row.siCode, row.fault, row.sp), row.code);
    }
}

TEST(RyCrashHandlerTest, TimeStampFromInstant)
{
    struct Row {
        const char* name;
        std::int64_t utc;
        std::int32_t offset;
        const char* expected;
    };
    // The offset in seconds is added before the date is split up, so it can move day, month and
    // year. 1709251199 is 23:59:59 UTC on 29 February 2024, and one hour more gives 00:59:59 on 1
    // March. The sum may drop below zero: 0 with offset -1 is the last second of 1969. The row for
    // 2100 needs more than 32 signed bits.
    const Row rows[] = {
        {"epoch", 0, 0, "19700101_000000"},
        {"leap day to March at +1 h", 1709251199, 3600, "20240301_005959"},
        {"new year back a year at -1 h", 946686600, -3600, "19991231_233000"},
        {"after 2038", 4102444800LL + 3723, 0, "21000101_010203"},
        {"before epoch after offset", 0, -1, "19691231_235959"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char out[32];
        const std::size_t n = ry::plat::formatCrashTimeStamp(out, sizeof out, row.utc, row.offset);
        // The string is built from the returned length, so this check also fails if the count is
        // wrong.
        EXPECT_EQ(std::string(out, n), row.expected);
    }
    // Eight date digits, an underscore and six time digits. Only the length is checked, as the
    // text depends on the current time.
    EXPECT_EQ(crashTimeStampText().size(), 15u);
}

TEST(RyCrashHandlerTest, DescribeCurrentException)
{
    // Called outside any catch block, where no exception is being handled.
    EXPECT_EQ(describeCurrentException(), "Unhandled termination");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        EXPECT_EQ(describeCurrentException(), "boom");
    }
    try {
        // An int is not derived from std::exception and has no what() text to report, so a fixed
        // text stands in.
        throw 42;
    } catch (...) {
        EXPECT_EQ(describeCurrentException(), "Unknown C++ exception");
    }
}

TEST(RyCrashHandlerTest, CrashTestSwitches)
{
    struct Row {
        const char* name;
        std::vector<const char*> argv;
        bool expected;
    };
    // Spelling counts exactly: one dash goes with an underscore, two dashes go with hyphens, and
    // neither upper case nor an attached value is accepted. The first argument is the program name
    // and is not searched.
    const Row rows[] = {
        {"-crash_test", {"prog", "-crash_test"}, true},
        {"--crash-test", {"prog", "--x=1", "--crash-test"}, true},
        {"--crash-handler-smoke", {"prog", "--crash-handler-smoke"}, true},
        {"with a value", {"prog", "--crash-test=1"}, false},
        {"no dash", {"prog", "crash_test"}, false},
        {"one dash, dashes", {"prog", "-crash-test"}, false},
        {"upper case", {"prog", "--CRASH-TEST"}, false},
        {"only as program name", {"--crash-test"}, false},
        {"no arguments", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The vectors carry no closing null pointer as a real argv does, so the search must stop
        // at the count. With no arguments the count is 0 and data() may be null.
        EXPECT_EQ(hasCrashTestSwitch(static_cast<int>(row.argv.size()), row.argv.data()), row.expected);
    }
}

// ---------------------------------------------------------------------------
// Reader on hand-made dumps

std::string makeDump(bool withCount, bool cutLast)
{
    namespace f = ry::plat::crashdump;
    // Builds a dump in memory the way the reader expects it: one file header, then records, each
    // made of a record header, its payload and zero padding.
    std::string out;
    auto put = [&](const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); };
    f::FileHeader header{};
    std::memcpy(header.magic, f::kMagic, 8);
    header.version = f::kVersion;
    // 3 matches the records written below and must stay in step with them. The dump with the count
    // left at 0 is the one the test also cuts short and expects to be reported as not complete.
    header.recordCount = withCount ? 3 : 0;
    put(&header, sizeof header);
    auto record = [&](std::uint32_t type, std::uint32_t flags, std::uint64_t address, const std::string& payload) {
        // The header states the payload size without padding, which is why the 40 stack bytes come
        // back as exactly 40.
        f::RecordHeader rh{type, flags, address, payload.size()};
        put(&rh, sizeof rh);
        out += payload;
        out.append(f::paddedSize(payload.size()) - payload.size(), '\0');
    };
    record(f::Maps, 0, 0, "00400000-00401000 r-xp 0 0:0 0 /probe\n");
    // A type the reader does not know. It must be stepped over by its size and still be counted,
    // or the stack record behind it would not be found.
    record(77, 0, 0, "unknown kind");
    record(f::Memory, f::kMemoryStack, 0x1000, std::string(40, 'x'));
    // Ten bytes are fewer than the 40 of the last payload, so the cut falls behind that record's
    // header: the header is there, but the record is not whole.
    if (cutLast)
        out.resize(out.size() - 10);
    return out;
}

TEST(CrashDumpReaderTest, CompleteCutShortAndUnknown)
{
    std::string error;
    auto whole = readCrashDump(makeDump(true, false), &error);
    ASSERT_TRUE(whole) << error;
    EXPECT_TRUE(whole->complete);
    EXPECT_EQ(whole->records.size(), 3u);
    EXPECT_EQ(whole->maps, "00400000-00401000 r-xp 0 0:0 0 /probe\n");
    ASSERT_NE(whole->stack(), nullptr);
    EXPECT_EQ(whole->stack()->address, 0x1000u);
    EXPECT_EQ(whole->stack()->bytes.size(), 40u);

    auto cut = readCrashDump(makeDump(false, true), &error);
    // A dump that breaks off is still readable: the two whole records are returned, and only the
    // stack, which was the last one, is lost.
    ASSERT_TRUE(cut) << error;
    EXPECT_FALSE(cut->complete);
    EXPECT_EQ(cut->records.size(), 2u);
    EXPECT_EQ(cut->stack(), nullptr);

    // In contrast to the dump cut short, text that is no dump at all gives no result, only the
    // error message.
    EXPECT_FALSE(readCrashDump("RYDUMP02xxxxxxxx", &error));
    EXPECT_EQ(error, "not a crash dump");
}

// ---------------------------------------------------------------------------
// Crashes in a child

class RyCrashHandlerChildTest : public ::testing::Test {
protected:
    // One folder per test. Tests that run the probe for several rows create their own ScratchDir
    // in each round, because expectReportFiles() allows only one log and one dump per folder.
    ScratchDir scratch;
    fs::path root() const { return scratch.path; }
};

// Runs the probe once for each accepted switch and compares the three files with one another:
// name, time stamp, exception address and frame count must agree between log, record and dump.
TEST_F(RyCrashHandlerChildTest, MainCrashPathForEachSwitch)
{
    for (const char* sw : {"-crash_test", "--crash-test", "--crash-handler-smoke"}) {
        SCOPED_TRACE(sw);
        ScratchDir run;
        const ProbeResult r = runProbe(run.path, {"switch", sw});
        ASSERT_TRUE(r.ended) << "probe never ended";
        ASSERT_TRUE(r.signaled) << r.output;
        // Writing the report does not turn the crash into a normal exit: the process still ends by
        // the original signal, so whoever started it can see the cause.
        EXPECT_EQ(r.signal, SIGSEGV);

        const CrashFiles files = collect(run.path);
        expectReportFiles(files);
        ASSERT_FALSE(files.logName.empty());
        const std::string prefix = "RyCrashProbe_crash_";
        // 15 characters of time stamp and 4 of ".log" follow the 19 of the prefix, 38 in total.
        // The check also makes the substr below cut out exactly the stamp.
        ASSERT_EQ(files.logName.size(), prefix.size() + 15 + 4);
        const std::string t = files.logName.substr(prefix.size(), 15);
        EXPECT_EQ(files.dumpName, prefix + t + ".dmp");

        const ParsedLog log = parseLog(files.log);
        ASSERT_GE(log.header.size(), 3u) << files.log;
        EXPECT_EQ(log.header[0], "RyCrashProbe crash");
        EXPECT_EQ(log.header[1], "Exception code: 0xc0000005");
        ASSERT_TRUE(log.hasStackTrace);
        expectWellFormedFrames(log, false);
        ASSERT_GE(log.frames.size(), 3u);
        EXPECT_TRUE(log.frames[0].find("triggerCrashTestFault") != std::string::npos ||
                    log.frames[1].find("triggerCrashTestFault") != std::string::npos)
            << files.log;
        // The colon after the file name shows that at least one frame was resolved to a source
        // line and not only to a symbol.
        EXPECT_NE(files.log.find("RyCrashProbe.cpp:"), std::string::npos) << files.log;

        const fs::path folder = files.folder;
        // The record is compared as a whole, so order of the keys, full paths and the final
        // newline are all part of the format.
        EXPECT_EQ(files.record, "app=RyCrashProbe\ntime=" + t + "\nlog=" + (folder / files.logName).string() +
                                    "\ndump=" + (folder / files.dumpName).string() + "\n");

        std::string error;
        const auto dump = readCrashDump(files.dump, &error);
        ASSERT_TRUE(dump) << error;
        EXPECT_TRUE(dump->complete);
        ASSERT_TRUE(dump->info);
        EXPECT_EQ(dump->info->signal, SIGSEGV);
        EXPECT_EQ(dump->info->faultAddress, 0u);
        EXPECT_EQ(dump->info->exceptionCode, 0xc0000005u);
        EXPECT_EQ(dump->info->appName, "RyCrashProbe");
        EXPECT_EQ(dump->info->timeText, t);
        EXPECT_NE(dump->info->executable.find("ry_crash_probe"), std::string::npos);
        ASSERT_FALSE(dump->info->frames.empty());
        // 23 is the number of general registers in the Linux x86-64 signal context, and 62 is the
        // ELF machine number of x86-64. In that layout index 15 is the stack pointer and 16 the
        // instruction pointer, so these checks hold for that processor only.
        ASSERT_EQ(dump->registers.size(), 23u);
        EXPECT_EQ(dump->machine, 62u);
        EXPECT_EQ(dump->registers[16], dump->info->frames[0]);
        EXPECT_EQ(log.header[2], "Exception address: " + upperHex16(dump->info->frames[0]));
        EXPECT_EQ(dump->info->frames.size(), log.frames.size());
        const CrashDumpMemory* stack = dump->stack();
        ASSERT_NE(stack, nullptr);
        const std::uint64_t rsp = dump->registers[15];
        // The saved memory must contain the stack pointer itself: its start may equal rsp, but its
        // end, being exclusive, must lie above it.
        EXPECT_LE(stack->address, rsp);
        EXPECT_GT(stack->address + stack->bytes.size(), rsp);
        EXPECT_NE(dump->maps.find("ry_crash_probe"), std::string::npos);
        bool probeModule = false;
        for (const CrashDumpModule& m : dump->modules)
            probeModule = probeModule || (m.path.find("ry_crash_probe") != std::string::npos && !m.buildId.empty());
        // Path and build id have to come from the same module entry; a build id on some other
        // library does not count.
        EXPECT_TRUE(probeModule);
        ASSERT_FALSE(dump->threads.empty());
        // If only one thread was recorded it has to be the crashing one. With several, the
        // crashing thread need not come first.
        EXPECT_TRUE(dump->threads[0].crashing || dump->threads.size() > 1);
    }
}

TEST_F(RyCrashHandlerChildTest, NullContextWritesHeaderAndRecordOnly)
{
    const ProbeResult r = runProbe(root(), {"null-context"});
    ASSERT_TRUE(r.ended);
    // In this mode the probe returns normally after the report, so unlike the crash runs it must
    // end with exit code 0.
    EXPECT_FALSE(r.signaled) << r.output;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const CrashFiles files = collect(root());
    ASSERT_FALSE(files.logName.empty());
    // Without a context there is neither an exception code nor a stack trace, so the title line is
    // the entire log.
    EXPECT_EQ(files.log, "RyCrashProbe crash\n");
    EXPECT_TRUE(files.dumpName.empty());
    ASSERT_TRUE(files.hasRecord);
    const std::string t = files.logName.substr(std::string("RyCrashProbe_crash_").size(), 15);
    // The record names the dump path although no dump was written. A reader of last_crash.txt must
    // not assume that the file behind "dump=" exists.
    EXPECT_EQ(files.record, "app=RyCrashProbe\ntime=" + t + "\nlog=" + (files.folder / files.logName).string() +
                                "\ndump=" + (files.folder / ("RyCrashProbe_crash_" + t + ".dmp")).string() + "\n");
}

TEST_F(RyCrashHandlerChildTest, HardCrashes)
{
    struct Row {
        const char* mode;
        std::uint32_t code;
        int exactFrames;  // 0: any count
        // A row that gives no signal ends in SIGSEGV; only the abort row at the end of the table
        // sets another.
        int signal = SIGSEGV;
    };
    const Row rows[] = {
        {"deep", 0xc0000005, 64},
        {"overflow-main", 0xc00000fd, 0},
        {"overflow-thread", 0xc00000fd, 0},
        {"overflow-fiber", 0xc00000fd, 0},
        {"threads-exit-then-overflow", 0xc00000fd, 0},
        {"two-threads", 0xc0000005, 0},
        {"null-call", 0xc0000005, 0},
        {"guard-write", 0xc00000fd, 0},
        {"fiber-guard-write", 0xc00000fd, 0},
        {"handler-only-abort", 0x40000015, 0, SIGABRT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        ScratchDir run;
        const ProbeResult r = runProbe(run.path, {row.mode});
        ASSERT_TRUE(r.ended) << "probe never ended";
        ASSERT_TRUE(r.signaled) << r.output;
        EXPECT_EQ(r.signal, row.signal);
        const CrashFiles files = collect(run.path);
        expectReportFiles(files);
        EXPECT_EQ(exceptionCodeOf(files.log), row.code) << files.log;
        const ParsedLog log = parseLog(files.log);
        EXPECT_EQ(log.header.size(), 3u) << files.log;  // one header, no interleaving
        expectWellFormedFrames(log, false);
        // Frames are numbered from #00, so a trace of 64 ends in #63.
        if (row.exactFrames != 0) {
            EXPECT_EQ(log.frames.size(), static_cast<std::size_t>(row.exactFrames));
            EXPECT_EQ(log.frames.back().compare(0, 7, "  #63  "), 0);
        }
        // Calling through a null pointer leaves the instruction pointer at 0, which belongs to no
        // symbol, so the first frame is the bare address. The second frame shows that the unwinder
        // got past it to the caller.
        if (std::string(row.mode) == "null-call") {
            ASSERT_FALSE(log.frames.empty());
            EXPECT_EQ(log.frames[0], "  #00  0x0");
            EXPECT_GE(log.frames.size(), 2u);
        }
        std::string error;
        const auto dump = readCrashDump(files.dump, &error);
        ASSERT_TRUE(dump) << error;
        EXPECT_TRUE(dump->complete);
    }
}

TEST_F(RyCrashHandlerChildTest, BoundedPathsStillReport)
{
    struct Row {
        const char* mode;
        bool addressOnly;
        const char* extraLine;  // a line the log must hold, or null
    };
    // In the rows with `addressOnly` set, no symbols may appear and the frames stay bare
    // addresses, yet log, dump and record must all be there. The hung-logger row still accepts
    // resolved frames.
    const Row rows[] = {
        {"symbolize-stall", true, nullptr},
        {"symbolize-fault", true, nullptr},
        {"hung-logger", false, nullptr},
        {"symbols-fail", true, "SymInitialize failed: 8"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        ScratchDir run;
        // The limit handed over is 1000, far under the 60 s that runProbe() waits, so a report
        // that never finishes shows up as `ended` being false.
        const ProbeResult r = runProbe(run.path, {row.mode}, {{"RY_CRASH_PROBE_LIMIT_MS", "1000"}});
        ASSERT_TRUE(r.ended) << "probe never ended";
        ASSERT_TRUE(r.signaled) << r.output;
        EXPECT_EQ(r.signal, SIGSEGV);
        const CrashFiles files = collect(run.path);
        expectReportFiles(files);
        const ParsedLog log = parseLog(files.log);
        ASSERT_TRUE(log.hasStackTrace) << files.log;
        expectWellFormedFrames(log, row.addressOnly);
        if (row.extraLine != nullptr) {
            // The newlines on both sides demand a line of its own. It also has to stand before
            // "Stack trace:", since expectWellFormedFrames() would reject it among the frames.
            EXPECT_NE(files.log.find(std::string("\n") + row.extraLine + "\n"), std::string::npos) << files.log;
        }
        std::string error;
        EXPECT_TRUE(readCrashDump(files.dump, &error)) << error;
    }
}

TEST_F(RyCrashHandlerChildTest, HooksLogThenReport)
{
    struct Row {
        const char* name;
        const char* mode;
        const char* rules;  // RY_LOGGING_RULES, or null
        const char* line;   // expected in the runtime log, or null for none
    };
    // The hooks name the cause in the runtime log, and the crash report follows. The last row
    // switches the log category off: the line must then be absent, but the report files are still
    // required.
    const Row rows[] = {
        {"thrown int", "throw-int", nullptr,
         "[ERROR] [ry.test.crash] Unhandled termination in RyCrashProbe:Unknown C++ exception"},
        {"runtime error", "throw-runtime", nullptr, "[ERROR] [ry.test.crash] Unhandled termination in RyCrashProbe:boom"},
        {"abort", "abort", nullptr, "[ERROR] [ry.test.crash] Abort signal raised in RyCrashProbe"},
        {"category disabled", "abort", "ry.test.crash.error=false", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDir run;
        std::map<std::string, std::string> env;
        if (row.rules != nullptr)
            env["RY_LOGGING_RULES"] = row.rules;
        const ProbeResult r = runProbe(run.path, {row.mode}, env);
        ASSERT_TRUE(r.ended) << "probe never ended";
        ASSERT_TRUE(r.signaled) << r.output;
        // Uncaught exceptions and abort also end in SIGSEGV with the access violation code here,
        // unlike the handler-only-abort row of HardCrashes, which ends in SIGABRT.
        EXPECT_EQ(r.signal, SIGSEGV);
        const CrashFiles files = collect(run.path);
        expectReportFiles(files);
        EXPECT_EQ(exceptionCodeOf(files.log), 0xc0000005u) << files.log;
        const std::string runtimeLog = readFile(files.folder / "RyCrashProbe_runtime.log");
        if (row.line != nullptr) {
            EXPECT_NE(runtimeLog.find(row.line), std::string::npos) << runtimeLog;
        } else {
            EXPECT_EQ(runtimeLog.find("RyCrashProbe"), std::string::npos) << runtimeLog;
        }
    }
}

TEST_F(RyCrashHandlerChildTest, FolderAndFilesArePrivate)
{
    // The parent folder is made beforehand with wider rights, to check that an existing folder is
    // narrowed to 0700 and not just a new one created that way. chmod sets the mode regardless of
    // the umask.
    fs::create_directories(root() / "data" / "RyCrashDumps");
    chmod((root() / "data" / "RyCrashDumps").c_str(), 0755);
    const ProbeResult r = runProbe(root(), {"switch", "--crash-test"});
    ASSERT_TRUE(r.ended);
    ASSERT_TRUE(r.signaled) << r.output;
    const CrashFiles files = collect(root());
    expectReportFiles(files);
    // lstat looks at the entry itself and does not follow a link. The structure starts zeroed, so
    // a failed call gives mode 0 and the comparison fails.
    auto modeOf = [](const fs::path& p) {
        struct stat st {};
        lstat(p.c_str(), &st);
        return st.st_mode & 0777;
    };
    EXPECT_EQ(modeOf(root() / "data" / "RyCrashDumps"), 0700u);
    EXPECT_EQ(modeOf(files.folder), 0700u);
    for (const std::string& name : files.all) {
        SCOPED_TRACE(name);
        // The runtime log is left out of the check; the 0600 rule is tested for the crash log, the
        // dump and the record.
        if (name.find("_runtime.log") == std::string::npos) {
            EXPECT_EQ(modeOf(files.folder / name), 0600u);
        }
    }
}

TEST_F(RyCrashHandlerChildTest, PlantedRecordLinkIsReplaced)
{
    const fs::path folder = root() / "data" / "RyCrashDumps" / "RyCrashProbe";
    fs::create_directories(folder);
    const fs::path victim = root() / "victim.txt";
    // The stream is a temporary, so the text is written out and the file closed by the end of this
    // statement, before the probe starts.
    std::ofstream(victim) << "keep";
    // If the record were written through this link, the victim's "keep" would be overwritten. The
    // link itself has to be replaced by a new file.
    fs::create_symlink(victim, folder / "last_crash.txt");
    const ProbeResult r = runProbe(root(), {"switch", "--crash-test"});
    ASSERT_TRUE(r.ended);
    ASSERT_TRUE(r.signaled) << r.output;
    EXPECT_EQ(readFile(victim), "keep");
    // Both checks are needed, because is_regular_file follows links and would also be true for a
    // link to the victim.
    EXPECT_FALSE(fs::is_symlink(folder / "last_crash.txt"));
    EXPECT_TRUE(fs::is_regular_file(folder / "last_crash.txt"));
    // rfind with position 0 can match only at the start, so 0 means the text begins with this
    // line.
    EXPECT_EQ(readFile(folder / "last_crash.txt").rfind("app=RyCrashProbe\n", 0), 0u);
}

TEST_F(RyCrashHandlerChildTest, LinkedFolderArmsNothing)
{
    const fs::path target = root() / "elsewhere";
    fs::create_directories(target);
    fs::create_directories(root() / "data" / "RyCrashDumps");
    // Here the program's own folder is a link to a directory. The probe must then report an empty
    // folder, an unarmed handler and no record path, and nothing may appear in the link's target.
    fs::create_directory_symlink(target, root() / "data" / "RyCrashDumps" / "RyCrashProbe");
    const ProbeResult r = runProbe(root(), {"print-folder"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("folder=\narmed=0\nlast=\n"), std::string::npos) << r.output;
    EXPECT_TRUE(fs::is_empty(target));

    // And a crash then writes nothing there either.
    const ProbeResult crash = runProbe(root(), {"switch", "--crash-test"});
    ASSERT_TRUE(crash.ended);
#if !defined(RY_SANITIZE)
    // Under AddressSanitizer its own SEGV report ends an unarmed process.
    EXPECT_TRUE(crash.signaled);
#endif
    EXPECT_TRUE(fs::is_empty(target));
}

TEST_F(RyCrashHandlerChildTest, LinesWithoutAnAddressIndex)
{
    // The same crash with a second build of the probe, found at its own path. Source lines must
    // still be resolved there.
    const ProbeResult r = runProbe(root(), {"switch", "--crash-test"}, {}, RY_CRASH_PROBE_UNINDEXED_PATH);
    ASSERT_TRUE(r.ended) << "probe never ended";
    ASSERT_TRUE(r.signaled) << r.output;
    const CrashFiles files = collect(root());
    const ParsedLog log = parseLog(files.log);
    expectWellFormedFrames(log, false);
    EXPECT_NE(files.log.find("RyCrashProbe.cpp:"), std::string::npos) << files.log;
}

TEST_F(RyCrashHandlerChildTest, NoLocationWritesNothing)
{
    const ProbeResult r = runProbe(root(), {"no-location"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("folder=\narmed=0\nlast=\n"), std::string::npos) << r.output;
    // An empty folder joined with a file name gives the bare name, as the first JoinPath row
    // shows. Such a file would land in the probe's working directory, which runProbe() sets to the
    // root.
    EXPECT_FALSE(fs::exists(root() / "last_crash.txt"));
}

TEST_F(RyCrashHandlerChildTest, SymbolPassStaysOffTheNetwork)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // The port stays 0, so the kernel picks a free one and parallel test runs do not collide;
    // getsockname below reads back which one it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // From here on the kernel completes incoming connections by itself and queues them, so an
    // attempt is noticed although accept is never called.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    // DEBUGINFOD_URLS is where debuginfod clients look for their servers. Pointing it at the
    // listener makes any download attempt visible here.
    const ProbeResult r = runProbe(root(), {"switch", "--crash-test"}, {{"DEBUGINFOD_URLS", url}});
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.signaled);
    pollfd pfd{listener, POLLIN, 0};
    // The probe has ended, so no waiting is needed: a connection made meanwhile would still be in
    // the queue and make poll return 1 at once.
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the crash handler connected to " << url;
    close(listener);
    // The report has to be complete as well, otherwise a handler that failed before its symbol
    // pass would also pass this test.
    expectReportFiles(collect(root()));
}

}  // namespace
