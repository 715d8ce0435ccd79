/*
 * Gives the test program a private IPC folder and lets tests run code in forked children. A global
 * test environment, registered during static initialization, creates the folder and removes it
 * only in the process that made it. ForkedChild connects parent and child by two pipes, and both
 * sides share the same line reader and writer, each with its own buffer of bytes not yet consumed.
 */
#include "support/ipc/IpcTestSupport.h"

#include "core/platform/ipc/IpcScope.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ry::test {

namespace {

// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
std::string& directoryStorage()
{
    static std::string dir;
    return dir;
}

constexpr const char* kOwnerVariable = "RY_IPC_TEST_DIR_OWNER";

class IpcScopeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A copy of this program started by a test (a death test re-runs the
        // binary) shares its parent's folder and leaves its removal to it.
        const char* owner = std::getenv(kOwnerVariable);
        const char* inherited = std::getenv("RY_IPC_DIR");
        // The owner variable holds the pid of the folder's creator. If it says 100 and this
        // process is 200, the folder is inherited and owned_ stays false, so TearDown() leaves it
        // alone.
        if (owner && inherited && std::atoi(owner) != ::getpid()) {
            directoryStorage() = inherited;
            return;
        }
        std::string folder = ::testing::TempDir() + "ry_ipc_XXXXXX";
        // mkdtemp replaces the X characters in place. On failure the assertion returns from
        // SetUp() with owned_ still false, so nothing is removed later.
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        directoryStorage() = folder;
        owned_ = true;
        ::setenv("RY_IPC_DIR", folder.c_str(), 1);
        ::setenv(kOwnerVariable, std::to_string(::getpid()).c_str(), 1);
        ry::plat::TEST_resetIpcScope();
    }
    void TearDown() override
    {
        if (!owned_)
            return;
        // The error_code overload reports a failed removal without throwing, and the result is
        // ignored.
        std::error_code ec;
        std::filesystem::remove_all(directoryStorage(), ec);
    }

private:
    bool owned_ = false;
};

// GoogleTest takes ownership of the environment object, so it is not deleted here.
[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new IpcScopeEnvironment);

// Returns false on timeout, end of file or error, leaving an unfinished line in `pending`. A
// negative timeout skips poll and blocks in read; otherwise the limit starts again for each poll.
bool readLineFrom(int fd, std::string& pending, std::string& line, int timeoutMs)
{
    for (;;) {
        const std::size_t nl = pending.find('\n');
        if (nl != std::string::npos) {
            line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            return true;
        }
        if (timeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc <= 0)
                return false;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// A pipe may accept only part of the text, so `done` tracks the progress. An error ends the loop
// without a report to the caller.
void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Exit code 3 gives 3, while death by SIGKILL (9) gives 137.
int decodeStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

const std::string& ipcTestDirectory()
{
    return directoryStorage();
}

// The pid separates a forked child from its parent, as the child starts with a copy of the
// counter. Prefix "q" in process 4711 first gives "q_4711_1".
std::string uniqueIpcName(const std::string& prefix)
{
    static std::atomic<int> counter{0};
    return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

std::string ForkedChild::Link::readLine()
{
    std::string line;
    if (!readLineFrom(in_, pending_, line, -1))
        ::_exit(0);
    return line;
}

void ForkedChild::Link::writeLine(const std::string& line)
{
    writeAll(out_, line + "\n");
}

ForkedChild::ForkedChild(const Body& body)
{
    int down[2];
    int up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    // Buffered stdio output would otherwise be copied by fork and could be written by both
    // processes.
    std::fflush(nullptr);
    pid_ = ::fork();
    // The child drops its copies of the parent's ends; with down[1] still open here, its own reads
    // would never reach end of file.
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        Link link;
        link.in_ = down[0];
        link.out_ = up[1];
        const int rc = body(link);
        // _exit does not flush stdio, hence the flush first. It also skips exit handlers and keeps
        // the child from returning into the parent's test run.
        std::fflush(nullptr);
        ::_exit(rc);
    }
    ::close(down[0]);
    ::close(up[1]);
    toChild_ = down[1];
    fromChild_ = up[0];
    if (pid_ < 0)
        ADD_FAILURE() << "fork failed";
}

ForkedChild::~ForkedChild()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (toChild_ >= 0)
        ::close(toChild_);
    if (fromChild_ >= 0)
        ::close(fromChild_);
}

void ForkedChild::send(const std::string& line)
{
    writeAll(toChild_, line + "\n");
}

std::string ForkedChild::readLine(const std::string& what)
{
    std::string line;
    if (!readLineFrom(fromChild_, pending_, line, 30000)) {
        ADD_FAILURE() << "the child never answered: " << what;
        return {};
    }
    return line;
}

// The command pipe stays open, so a child blocked in Link::readLine() must be told to end first.
// Later calls return the stored status.
int ForkedChild::wait()
{
    if (pid_ <= 0)
        return -1;
    if (!reaped_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = decodeStatus(status);
        reaped_ = true;
    }
    return status_;
}

void ForkedChild::kill()
{
    if (pid_ > 0 && !reaped_)
        ::kill(pid_, SIGKILL);
}

// Capturing `body` by reference is sound because the child runs it inside the ForkedChild
// constructor. A failed fork gives -1.
int runInChild(const std::function<int()>& body)
{
    ForkedChild child([&](ForkedChild::Link&) { return body(); });
    return child.wait();
}

}  // namespace ry::test
