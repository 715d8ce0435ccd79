/*
 * Runs the bridge as a child process and collects what it prints. start() makes two pipes and a
 * small fixed environment and spawns the child; nothing reads in the background, so output reaches
 * out_ and err_ only while startListening(), waitFor() or waitExit() calls pump_(). A descriptor
 * of -1 means that stream has ended or was never opened. A test starts the child first, waits for
 * text if it needs to, then signals it and takes its code from waitExit(). Those waits stretch
 * their limits with scaledLimit() and record a test failure holding both streams when they give
 * up.
 */
#include "McpBridgeProcess.h"

#include "core/platform/proc/ChildSpawn.h"
#include "support/wait/TestDeadline.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ry::test {

// Port 0 lets the kernel choose, and getsockname() reads the choice back; the result is 0 when
// either call fails.
std::uint16_t freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof in;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) == 0)
        port = ntohs(in.sin_port);
    ::close(fd);
    return port;
}

// Only standard output is captured and the command's exit status is dropped; a pipe that cannot be
// opened gives "".
std::string commandOutput(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

McpBridgeProcess::McpBridgeProcess()
{
    char pattern[] = "/tmp/ry-mcp-bridge-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    folder_ = made != nullptr ? made : "/tmp";
}

McpBridgeProcess::~McpBridgeProcess()
{
    // The reap comes after both kills, so the child has ended before its folder is removed.
    if (child_.valid()) {
        child_.killGroup();
        child_.kill();
        child_.reapBlocking();
    }
    closePipes_();
    // The error_code overload reports a failed removal here instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string McpBridgeProcess::writeFile(const std::string& name, const std::string& text, unsigned mode) const
{
    const std::string path = folder_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. chmod() then sets the exact bits, which the umask would otherwise trim; the
    // tests on key and token permissions depend on them.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

void McpBridgeProcess::closePipes_()
{
    if (outFd_ >= 0)
        ::close(outFd_);
    if (errFd_ >= 0)
        ::close(errFd_);
    outFd_ = errFd_ = -1;
}

bool McpBridgeProcess::start(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix)
{
    // Clearing the last run's pipes, text and code lets one object start several times, with each
    // check seeing the current run only. An earlier child is not stopped here, so wait for it
    // first.
    closePipes_();
    out_.clear();
    err_.clear();
    exitCode_ = -1;
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the pipe ends from leaking into other programs the test runs, where a
    // stray write end would hold back end of file.
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return false;
    }
    ry::plat::proc::ChildSpec spec;
    if (prefix.empty()) {
        spec.program = RY_MCP_BRIDGE_PATH;
        spec.arguments = arguments;
    } else {
        // With prefix {"/usr/bin/env", "A=1", bridge} and arguments {"--port=9"}, the program is
        // /usr/bin/env and its arguments are A=1, bridge, --port=9.
        spec.program = prefix.front();
        spec.arguments.assign(prefix.begin() + 1, prefix.end());
        spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    }
    spec.workingDirectory = folder_;
    // The child gets this list instead of the test's own environment, so a token or home folder
    // set on the machine cannot change a result. Sanitizer options and TERM pass through when set.
    std::vector<std::string> environment{"HOME=" + folder_, "TMPDIR=" + folder_, "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TERM"}) {
        if (const char* value = std::getenv(keep))
            environment.push_back(std::string(keep) + "=" + value);
    }
    spec.environment = environment;
    spec.stdoutFd = outPipe[1];
    spec.stderrFd = errPipe[1];
    ry::plat::proc::SpawnResult result = ry::plat::proc::spawnChild(spec);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent has closed its write ends by now, so a read gives end of file once the last
    // holder in the child's tree is gone. The read ends are stored before the result is checked so
    // that closePipes_() frees them on failure too.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (!result.ok()) {
        closePipes_();
        return false;
    }
    child_ = std::move(result.child);
    return true;
}

bool McpBridgeProcess::startListening(const std::vector<std::string>& arguments)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!start(arguments))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + ry::test::scaledLimit(std::chrono::seconds(20));
        while (std::chrono::steady_clock::now() < deadline) {
            pump_(20);
            if (out_.find("[McpBridge] listening on") != std::string::npos)
                return true;
            // With no child, or with both streams ended, the start line can no longer arrive.
            if (!child_.valid() || (outFd_ < 0 && errFd_ < 0))
                break;
            // One more pump after the exit picks up an error written just before it, which the
            // retry check below needs.
            if (child_.reap()) {
                pump_(0);
                break;
            }
        }
        // Any other failure would only repeat. The retry uses the same arguments, so it helps when
        // whoever held the port has let go.
        if (err_.find("Unable to start on") == std::string::npos)
            break;
    }
    ADD_FAILURE() << "the bridge never listened; out: " << out_ << " err: " << err_;
    return false;
}

void McpBridgeProcess::pump_(int waitMs)
{
    // poll() skips negative descriptors, so a stream that has ended needs no special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0)
        return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // POLLHUP counts as readable: the last bytes may still be waiting, and the read of 0 after
        // them is what closes the descriptor and marks the stream ended.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0)
            continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            ::close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

bool McpBridgeProcess::waitFor(const std::string& stream, const std::string& text, int limitMs)
{
    // A reference, so text added by pump_() is seen on the next search. Any name other than "out"
    // selects standard error.
    const std::string& seen = stream == "out" ? out_ : err_;
    const auto deadline = std::chrono::steady_clock::now() + ry::test::scaledLimit(std::chrono::milliseconds(limitMs));
    // The search comes before the limit, so text already collected succeeds at once, even after
    // the child has ended.
    while (seen.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline || (outFd_ < 0 && errFd_ < 0)) {
            ADD_FAILURE() << "never saw \"" << text << "\" on " << stream << "; out: " << out_ << " err: " << err_;
            return false;
        }
        pump_(20);
    }
    return true;
}

int McpBridgeProcess::waitExit(int limitMs)
{
    // With no child to wait for, the last stored code is returned, or -1 if there is none.
    if (!child_.valid())
        return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + ry::test::scaledLimit(std::chrono::milliseconds(limitMs));
    while (std::chrono::steady_clock::now() < deadline) {
        // Reading while waiting keeps a talkative child from blocking on a full pipe and never
        // reaching its exit.
        pump_(10);
        pollfd exited{child_.descriptor(), POLLIN, 0};
        if (::poll(&exited, 1, 10) == 1) {
            exitCode_ = child_.reapBlocking();
            // The rest of its output; a wrapper's own children may hold the
            // pipes a little longer.
            const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drained)
                pump_(20);
            return exitCode_;
        }
    }
    ADD_FAILURE() << "the bridge did not exit within " << ry::test::scaledLimit(std::chrono::milliseconds(limitMs)).count()
                  << " ms; out: " << out_ << " err: " << err_;
    // The child is killed and reaped so that none is left behind. This call returns -1, while
    // exitCode_ keeps what the reap gave.
    child_.kill();
    exitCode_ = child_.reapBlocking();
    return -1;
}

void McpBridgeProcess::terminate()
{
    child_.terminate();
}

void McpBridgeProcess::interrupt()
{
    // Without this check a pid of 0 would send SIGINT to the test's own process group.
    if (child_.valid())
        ::kill(static_cast<pid_t>(child_.pid()), SIGINT);
}

}  // namespace ry::test
