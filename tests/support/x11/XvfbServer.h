// A private X server for the GUI tests of one test program.
//
// XvfbServer::shared() starts one Xvfb the first time it is asked and keeps
// it until the program ends: `Xvfb -displayfd <fd> -screen 0 1280x800x24
// -nolisten tcp -noreset`, its display number read from the pipe the server
// writes once it accepts connections (never a guessed number, never a
// sleep). The user's display is never used: ScopedDisplay points DISPLAY at
// this server for one test and gives the old value back.
//
// Without the Xvfb program shared() answers null and the X suites skip with
// GTEST_SKIP naming the package (see RY_REQUIRE_XVFB and
// RY_REQUIRE_XVFB_DISPLAY).
//
// Threads: shared() and ScopedDisplay from the test thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace ry::test {

class XvfbServer {
public:
    // The program's server, started on first use; null when Xvfb is missing
    // or did not report a display within 20 s (the reason in lastError()).
    static XvfbServer* shared();
    // A server of its own with `screen` ("<w>x<h>x<depth>") for a test that
    // needs another screen, stopped with the object; null as shared().
    static std::unique_ptr<XvfbServer> startWithScreen(const std::string& screen);
    static const std::string& lastError();

    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":<n>" as the server reported it.
    const std::string& display() const noexcept { return display_; }
    pid_t pid() const noexcept { return pid_; }

private:
    XvfbServer() = default;
    bool start_(std::string& error, const std::string& screen);

    pid_t pid_ = -1;
    std::string display_;
};

// DISPLAY set to the server's display for the scope of one test, the old
// value (or its absence) restored afterwards.
class ScopedDisplay {
public:
    explicit ScopedDisplay(const std::string& display);
    ~ScopedDisplay();
    ScopedDisplay(const ScopedDisplay&) = delete;
    ScopedDisplay& operator=(const ScopedDisplay&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace ry::test

// Skips the calling test when no Xvfb can be had, naming the package.
#define RY_REQUIRE_XVFB(server)                                                                    \
    ::ry::test::XvfbServer* server = ::ry::test::XvfbServer::shared();                             \
    if (server == nullptr) {                                                                       \
        GTEST_SKIP() << "no X server for the test (install the package xvfb): "                    \
                     << ::ry::test::XvfbServer::lastError();                                       \
    }

// The fixture form: sets `serverPointer` (an XvfbServer* member) to the
// program's server, skipping the calling test as above when there is none,
// then points DISPLAY at it through `displayHolder` (a
// std::unique_ptr<ScopedDisplay> member) until that is reset.
#define RY_REQUIRE_XVFB_DISPLAY(serverPointer, displayHolder)                                      \
    serverPointer = ::ry::test::XvfbServer::shared();                                              \
    if (serverPointer == nullptr) {                                                                \
        GTEST_SKIP() << "no X server for the test (install the package xvfb): "                    \
                     << ::ry::test::XvfbServer::lastError();                                       \
    }                                                                                              \
    displayHolder = std::make_unique<::ry::test::ScopedDisplay>(serverPointer->display())
