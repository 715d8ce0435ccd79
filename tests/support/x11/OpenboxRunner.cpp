#include "support/x11/OpenboxRunner.h"

#include "support/x11/XProbe.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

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

bool viewable(XProbe& probe, std::uint32_t window)
{
    xcb_connection_t* c = probe.connection();
    xcb_get_window_attributes_reply_t* attrs =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool result = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    return result;
}

// Openbox names its check window before it serves map requests, and a
// request that arrives in between is never answered. Ready means a window
// of our own got managed; its map is asked again each time a wait for it
// ends unanswered.
bool managesAWindow(XProbe& probe, int limitMs)
{
    xcb_connection_t* c = probe.connection();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, probe.root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    (void)probe.waitForProperty(window, 0, [] { return false; });
    const auto deadline = std::chrono::steady_clock::now() + scaledLimit(std::chrono::milliseconds(limitMs));
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() < deadline) {
        xcb_map_window(c, window);
        probe.sync();
        managed = probe.waitForProperty(window, 250, [&] { return viewable(probe, window); });
    }
    xcb_destroy_window(c, window);
    probe.sync();
    return managed;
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
        error_ = "openbox named no live _NET_SUPPORTING_WM_CHECK window within "
                 + std::to_string(scaledLimit(std::chrono::milliseconds(kLimitMs)).count()) + " ms";
        return;
    }
    ready_ = managesAWindow(probe, kLimitMs);
    if (!ready_) {
        error_ = "openbox mapped no window of ours within "
                 + std::to_string(scaledLimit(std::chrono::milliseconds(kLimitMs)).count()) + " ms";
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
