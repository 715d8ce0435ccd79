/*
 * Gives launcher tests a private environment and the tools to observe what happens in it. SetUp()
 * points the temporary, runtime and home folders into a fresh tree and TearDown() puts the old
 * values back, while the IPC folder is shared by the cases of one process. LogRows turns logger
 * lines into timed rows under a mutex, and runUntil() turns an event loop until a condition holds.
 * The remaining helpers build unit entries, look up processes in /proc, probe loopback ports and
 * write scripts.
 */
#include "LaunchTestSupport.h"

#include "core/base/RyLogger.h"
#include "core/platform/fs/StandardFolders.h"
#include "core/platform/ipc/IpcScope.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyJsonDocument.h"
#include "support/loop/LoopFixture.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace launchtest {

namespace {

// One registry folder for the whole program: the scope is resolved once per
// process and the remote layer keeps its tables mapped, so a folder per case
// would leave this process and its children in different folders.
class SharedIpcFolder : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The path stays empty when no case asked for the folder, and then there is nothing to
        // remove.
        if (folder().empty())
            return;
        std::error_code ignored;
        fs::remove_all(folder(), ignored);
    }
    static std::string& folder()
    {
        static std::string path;
        return path;
    }
};

// GoogleTest takes ownership of the object and calls its TearDown() after the last test, so it
// must not be deleted here.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new SharedIpcFolder);

const std::string& sharedIpcFolder()
{
    // Created on the first call and reused afterwards. A failed creation leaves the path empty,
    // which SetUp() turns into a fatal failure.
    std::string& path = SharedIpcFolder::folder();
    if (path.empty())
        path = ry::plat::makeUniqueDirectory((fs::temp_directory_path() / "ry-launch-ipc-").string());
    return path;
}

}  // namespace

std::int64_t steadyNs()
{
    // The steady clock's epoch is arbitrary, so these values serve for differences and ordering,
    // not as dates.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LogRows::LogRows()
{
    id_ = RyLogger::instance().addListener([this](const std::string& line) {
        // For "[x] [INFO] up", levelStart is 2 and levelEnd is 9: the level is the 4 characters
        // from 5, the message starts at 11. A line without both marks is dropped.
        const std::size_t levelStart = line.find("] [");
        const std::size_t levelEnd = levelStart == std::string::npos ? levelStart : line.find("] ", levelStart + 3);
        if (levelEnd == std::string::npos)
            return;
        std::string message = line.substr(levelEnd + 2);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
            message.pop_back();
        // The lock also covers the time stamp and onRow, so rows are stored in time order. A
        // callback must not call rows(), count() or the other readers of this object, as they
        // would lock the same mutex again.
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back({line.substr(levelStart + 3, levelEnd - levelStart - 3), std::move(message), steadyNs()});
        if (onRow)
            onRow(rows_.back());
    });
}

LogRows::~LogRows()
{
    // The listener holds `this`, so it has to go before the members do.
    RyLogger::instance().removeListener(id_);
}

std::vector<LogRow> LogRows::rows() const
{
    // Returns a copy, so the searches below walk a snapshot without holding up threads that log.
    std::lock_guard<std::mutex> lock(mutex_);
    return rows_;
}

std::size_t LogRows::count(const std::string& level, const std::string& message) const
{
    std::size_t n = 0;
    for (const LogRow& row : rows())
        n += row.level == level && row.message == message;
    return n;
}

std::size_t LogRows::countPrefix(const std::string& level, const std::string& prefix) const
{
    std::size_t n = 0;
    for (const LogRow& row : rows())
        n += row.level == level && row.message.rfind(prefix, 0) == 0;
    return n;
}

std::optional<LogRow> LogRows::first(const std::string& level, const std::string& message) const
{
    return nth(level, message, 0);
}

std::optional<LogRow> LogRows::nth(const std::string& level, const std::string& message, std::size_t n) const
{
    // The decrement is reached just for rows matching both level and message, so `n` counts
    // matches, not rows: with n = 1 the first match is passed over and the second returned.
    for (const LogRow& row : rows())
        if (row.level == level && row.message == message && n-- == 0)
            return row;
    return std::nullopt;
}

void LaunchEnvironment::SetUp()
{
    // The variable's presence is what counts; even an empty value turns the console on.
    RyLogger::setConsoleEnabled(std::getenv("RY_LAUNCH_TEST_CONSOLE") != nullptr);
    // Made under the real temporary folder, before TMPDIR points into this case.
    ASSERT_FALSE(sharedIpcFolder().empty());
    saved_.clear();
    for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR", "HOME", "RY_IPC_DIR"}) {
        const char* value = std::getenv(name);
        // An unset variable is saved as nullopt, so that TearDown() can unset it again instead of
        // leaving it empty.
        saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    // temp_directory_path() follows TMPDIR, so the root must be made before the variable is
    // changed below.
    root_ = ry::plat::makeUniqueDirectory((fs::temp_directory_path() / "ry-launch-test-").string());
    ASSERT_FALSE(root_.empty());
    for (const char* sub : {"tmp", "run", "home", "base"})
        fs::create_directories(fs::path(root_) / sub);
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("RY_IPC_DIR", sharedIpcFolder().c_str(), 1);
    // Resolved again only when a case of another suite left its own folder
    // resolved: a reset under mapped tables would lose them.
    if (ry::plat::ipcScopeDirectory() != sharedIpcFolder())
        ry::plat::TEST_resetIpcScope();
    base_ = root_ + "/base";
}

void LaunchEnvironment::TearDown()
{
    // A cleanup error is ignored, so it neither fails the case nor stops the variables from being
    // restored.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    for (const auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

RyJsonObject parseObject(const std::string& text)
{
    RyString error;
    RyJsonDocument document;
    // Bad JSON fails the test without stopping it, so the caller still gets an object back.
    EXPECT_TRUE(document.parse(RyString(text), error)) << text << ": " << error;
    return document.root().toObject();
}

RyJsonObject unitEntry(const std::string& ns, const std::string& name, const std::string& extra)
{
    return parseObject(R"({"ns": ")" + ns + R"(", "name": ")" + name + R"(", "executable": ")" + kUnit + "\"" +
                       (extra.empty() ? "" : ", " + extra) + "}");
}

void runUntil(const std::function<void(RyObject* holder)>& setup, const std::function<bool()>& until,
              std::chrono::milliseconds limit)
{
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            // Gives `setup` an owner for its objects; it is deleted before done(), while the loop
            // is still there for their destructors.
            auto* holder = new RyObject;
            auto* poll = new RyTimer(2, nullptr);
            connectToFunctionSlot(poll, "timeout", [holder, poll, done, &until] {
                // A fatal failure also ends the wait, so a failed ASSERT does not have to sit out
                // the limit.
                if (!until() && !::testing::Test::HasFatalFailure())
                    return;
                poll->stop();
                // The slot runs inside this timer's own signal, so deleting it directly would
                // destroy the sender during the emit.
                poll->deleteLater();
                delete holder;
                done();
            });
            // Runs before the timer starts, so `until` is not asked about a half-built state.
            setup(holder);
            poll->start();
        },
        // The launcher's own pool size: many units post output and exit
        // reports, and a refused post would lose one.
        limit, RyFiberPool::Config{32, 500, 16, 0x20000});
}

std::uint32_t pidWithArgument(const std::string& argument)
{
    std::uint32_t found = 0;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Process folders in /proc have purely numeric names; other entries are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in("/proc/" + name + "/cmdline", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        std::size_t start = 0;
        // Arguments are separated by NUL bytes: in "sh\0-c\0" the pieces start at 0 and 3, and the
        // next start, 6, is the size and ends the loop. Whole arguments are compared, so a
        // substring does not match.
        while (start < all.size()) {
            const std::size_t end = all.find('\0', start);
            if (all.substr(start, end - start) == argument) {
                found = static_cast<std::uint32_t>(std::stoul(name));
                break;
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // The process may have ended since its command line was read; the search then goes on, and
        // 0 means no live match.
        if (found != 0 && running(found))
            break;
        found = 0;
    }
    ::closedir(dir);
    return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so it is asked at least once even with a zero
    // limit. The sleep blocks this thread, so the change must come from another thread or process.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool running(std::uint32_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    // The name in parentheses may itself hold spaces or ")", so the last ")" is used: in "42 (a)
    // b) S 1" it is at 8 and the state at 10. A process that is gone gives empty text and counts
    // as not running.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char state = stat[close + 2];
    // A zombie still has its /proc entry until its parent reaps it, yet it has ended.
    return state != 'Z' && state != 'X';
}

std::uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // The port in the address is 0, which lets the kernel pick a free one; getsockname() reads the
    // choice back. A failed step leaves the result at 0.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    // Closed before returning, so that the caller's program can bind the port itself.
    if (fd >= 0)
        ::close(fd);
    return port;
}

bool connects(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Proves that something accepts connections on the port; no data is sent and the connection is
    // closed at once.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void writeScript(const std::string& path, const std::string& body)
{
    // The temporary stream closes here, before the caller can run the script; Linux refuses to
    // execute a file still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

}  // namespace launchtest
