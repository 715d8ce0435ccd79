// A window manager for the window-manager cases of the GUI tests.
//
// OpenboxRunner starts `openbox --sm-disable` on the given display and
// returns once the root window's _NET_SUPPORTING_WM_CHECK names a live
// window (the manager's own check window, carrying the same property) and
// a window of its own mapped after that came up managed, read through
// property and structure notifications, never by sleeping. The destructor
// stops it by its pid and waits until the root no longer names the check
// window, so the next case starts without a manager.
//
// WindowManager is the parameter of cases that run both ways.
//
// Threads: the test thread only.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>

namespace ry::test {

enum class WindowManager { None, Openbox };

const char* windowManagerName(WindowManager manager);

class OpenboxRunner {
public:
    // Starts the manager; ready() tells whether it came up within 20 s
    // (error() says why not).
    explicit OpenboxRunner(const std::string& display);
    ~OpenboxRunner();
    OpenboxRunner(const OpenboxRunner&) = delete;
    OpenboxRunner& operator=(const OpenboxRunner&) = delete;

    bool ready() const noexcept { return ready_; }
    const std::string& error() const noexcept { return error_; }
    static bool available();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string display_;
    std::string error_;
};

}  // namespace ry::test

// Skips the calling test when openbox is missing, naming the package;
// otherwise starts it on the display `displayName` into `runnerHolder` (a
// std::unique_ptr<OpenboxRunner>) and fails the test when it does not come
// up.
#define RY_REQUIRE_OPENBOX(runnerHolder, displayName)                                              \
    if (!::ry::test::OpenboxRunner::available()) {                                                 \
        GTEST_SKIP() << "openbox not found (install the package openbox)";                         \
    }                                                                                              \
    runnerHolder = std::make_unique<::ry::test::OpenboxRunner>(displayName);                       \
    ASSERT_TRUE(runnerHolder->ready()) << runnerHolder->error()
