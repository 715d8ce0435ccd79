#include "support/x11/OpenboxRunner.h"

#include "support/x11/XProbe.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace ry::test {

namespace {

constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr int kLimitMs = 20000;

// The manager's check window when the root names one that names itself.
std::uint32_t liveCheckWindow(XProbe& probe)
{
    const std::vector<std::uint32_t> named = probe.property32(probe.root(), "_NET_SUPPORTING_WM_CHECK");
    if (named.empty() || !probe.windowExists(named[0])) {
        return 0;
    }
    const std::vector<std::uint32_t> self = probe.property32(named[0], "_NET_SUPPORTING_WM_CHECK");
    return !self.empty() && self[0] == named[0] ? named[0] : 0;
}

}  // namespace

const char* windowManagerName(WindowManager manager)
{
    return manager == WindowManager::Openbox ? "Openbox" : "None";
}

bool OpenboxRunner::available()
{
    return ::access(kOpenbox, X_OK) == 0;
}

OpenboxRunner::OpenboxRunner(const std::string& display) : display_(display)
{
    if (!available()) {
        error_ = "openbox not found (install the package openbox)";
        return;
    }
    XProbe probe(display);
    if (!probe.ok()) {
        error_ = "no connection to " + display;
        return;
    }
    // Selected before the start, so no change is missed.
    (void)probe.waitForProperty(probe.root(), 0, [] { return false; });

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("DISPLAY=", 0) != 0) {
            env.emplace_back(*e);
        }
    }
    env.push_back("DISPLAY=" + display);
    std::vector<char*> rawEnv;
    for (std::string& e : env) {
        rawEnv.push_back(e.data());
    }
    rawEnv.push_back(nullptr);
    std::vector<std::string> argv{kOpenbox, "--sm-disable"};
    std::vector<char*> raw;
    for (std::string& a : argv) {
        raw.push_back(a.data());
    }
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&pid_, kOpenbox, &actions, nullptr, raw.data(), rawEnv.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        error_ = "openbox did not start";
        return;
    }
    ready_ = probe.waitForProperty(probe.root(), kLimitMs, [&probe] { return liveCheckWindow(probe) != 0; });
    if (!ready_) {
        error_ = "openbox named no live _NET_SUPPORTING_WM_CHECK window within 20 s";
    }
}

OpenboxRunner::~OpenboxRunner()
{
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // The manager's windows die with its connection; wait until the server
    // has let the check window go, so the next case sees no manager.
    XProbe probe(display_);
    if (probe.ok()) {
        (void)probe.waitForProperty(probe.root(), kLimitMs, [&probe] { return liveCheckWindow(probe) == 0; });
    }
}

}  // namespace ry::test
