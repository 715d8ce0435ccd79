// A private session bus (dbus-daemon, started by the test, never the user's
// bus) with python3-dbusmock's notification template on it, logging every
// call to a file the test reads. available() says why a machine cannot run
// it; callers skip with that message (RY_TEST_STRICT=1: fail instead).
//
// One owner, one thread. The mock ends when its standard input closes (the
// destructor), the bus when it is killed.
#pragma once

#include "support/ipc/IpcPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ry::test {

class NotificationMock {
public:
    // Empty when both programs are there, else what is missing.
    static std::string missing()
    {
        if (!std::filesystem::exists("/usr/bin/dbus-daemon"))
            return "dbus-daemon is not installed";
        if (std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") != 0)
            return "python3-dbusmock is not installed";
        return {};
    }

    // `capabilities`: the server's list, blank-separated.
    explicit NotificationMock(const std::string& capabilities)
    {
        char pattern[] = "/tmp/ry_console_bus_XXXXXX";
        if (const char* made = ::mkdtemp(pattern))
            folder_ = made;
        bus_ = std::make_unique<IpcPeer>(IpcPeer::Program{"/usr/bin/dbus-daemon"},
                                         std::vector<std::string>{"--session", "--address=unix:path=" + folder_ + "/bus",
                                                                  "--nofork", "--nopidfile", "--print-address=1"});
        address_ = bus_->readLine();
        logPath_ = folder_ + "/calls.log";
        // Up once the name has its owner; ends the mock when stdin closes.
        const std::string script =
            "export DBUS_SESSION_BUS_ADDRESS=\"$0\"\n"
            "/usr/bin/python3 -m dbusmock --template notification_daemon -l \"$1\" -p \"$2\" >/dev/null 2>&1 &\n"
            "m=$!\n"
            "until dbus-send --session --dest=org.freedesktop.DBus --print-reply /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q true; do\n"
            "  kill -0 $m 2>/dev/null || { echo FAILED; exit 1; }\n"
            "  sleep 0.05\n"
            "done\n"
            "echo READY\n"
            "read line\n"
            "kill $m\n"
            "wait $m\n";
        mock_ = std::make_unique<IpcPeer>(
            IpcPeer::Program{"/bin/sh"},
            std::vector<std::string>{"-c", script, address_, logPath_, "{\"capabilities\": \"" + capabilities + "\"}"});
        ready_ = mock_->readLine() == "READY";
    }
    ~NotificationMock()
    {
        if (mock_)
            mock_->finish();
        mock_.reset();
        bus_.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

    bool ready() const { return ready_ && !address_.empty(); }
    const std::string& address() const { return address_; }

    // The logged calls of `method` (the text after the time stamp).
    std::vector<std::string> calls(const std::string& method) const
    {
        std::vector<std::string> out;
        std::ifstream in(logPath_);
        for (std::string line; std::getline(in, line);) {
            const std::size_t blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            const std::string call = line.substr(blank + 1);
            if (call == method || call.rfind(method + " ", 0) == 0)
                out.push_back(call);
        }
        return out;
    }

private:
    std::string folder_;
    std::string address_;
    std::string logPath_;
    std::unique_ptr<IpcPeer> bus_;
    std::unique_ptr<IpcPeer> mock_;
    bool ready_ = false;
};

// Skips the test (fails it under RY_TEST_STRICT=1) when the mock cannot run.
#define RY_SKIP_UNLESS_NOTIFICATION_MOCK()                                                  \
    do {                                                                                    \
        const std::string ryMissing = ::ry::test::NotificationMock::missing();              \
        if (!ryMissing.empty()) {                                                           \
            const char* ryStrict = std::getenv("RY_TEST_STRICT");                           \
            if (ryStrict != nullptr && std::string(ryStrict) == "1")                        \
                FAIL() << ryMissing;                                                        \
            GTEST_SKIP() << ryMissing;                                                      \
        }                                                                                   \
    } while (0)

}  // namespace ry::test
