#include "support/x11/XvfbServer.h"

#include "support/wait/TestDeadline.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ry::test {

namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
// Xvfb compiles its keymap and loads its fonts before it reports the
// display: beside a dozen other X servers on a machine loaded past its cores
// that took more than 20 s.
constexpr std::chrono::milliseconds kStartLimit{60000};

std::string& errorText()
{
    static std::string text;
    return text;
}

}  // namespace

const std::string& XvfbServer::lastError()
{
    return errorText();
}

XvfbServer* XvfbServer::shared()
{
    // Destroyed at program exit, which stops the server with the program.
    static std::unique_ptr<XvfbServer> server = [] {
        std::unique_ptr<XvfbServer> made(new XvfbServer());
        if (!made->start_(errorText(), "1280x800x24")) {
            made.reset();
        }
        return made;
    }();
    return server.get();
}

std::unique_ptr<XvfbServer> XvfbServer::startWithScreen(const std::string& screen)
{
    std::unique_ptr<XvfbServer> made(new XvfbServer());
    if (!made->start_(errorText(), screen)) {
        made.reset();
    }
    return made;
}

bool XvfbServer::start_(std::string& error, const std::string& screen)
{
    if (::access(kXvfb, X_OK) != 0) {
        error = std::string(kXvfb) + " not found";
        return false;
    }
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = "no pipe for -displayfd";
        return false;
    }
    // The child gets the write end as descriptor 3, the only one it keeps
    // besides 0-2 (every other descriptor of the test is close-on-exec).
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // 96 pixels per inch, as the golden images were drawn at (the server's
    // own choice for this size is 100).
    std::vector<std::string> argv{kXvfb,    "-displayfd", "3",    "-screen", "0",       screen,
                                  "-dpi",   "96",         "-nolisten", "tcp", "-noreset"};
    std::vector<char*> raw;
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, kXvfb, &actions, nullptr, raw.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        error = std::string("Xvfb did not start: ") + std::strerror(rc);
        return false;
    }
    std::string text;
    const std::chrono::milliseconds limit = scaledLimit(kStartLimit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "Xvfb reported no display within " + std::to_string(limit.count()) + " ms";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[32];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) {
            error = "Xvfb ended before reporting a display";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::size_t newline = text.find('\n');
    if (newline == std::string::npos || newline == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return false;
    }
    display_ = ":" + text.substr(0, newline);
    return true;
}

XvfbServer::~XvfbServer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

ScopedDisplay::ScopedDisplay(const std::string& display)
{
    if (const char* old = std::getenv("DISPLAY")) {
        previous_ = old;
    }
    ::setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay()
{
    if (previous_) {
        ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace ry::test
