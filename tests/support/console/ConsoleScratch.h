// A scratch home for one console test, and the guard of its X11 cases.
//
// ConsoleScratchHome points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_STATE_HOME, XDG_CACHE_HOME and TMPDIR into a fresh mkdtemp folder for
// its lifetime (the old values come back, the folder goes), and gives the
// same variables plus a RY_IPC_DIR of its own as the environment of a child
// program. In the test process RY_IPC_DIR stays the program's one scope
// (support/ipc/IpcTestSupport.h): the registry is bound to it once.
//
// RY_CONSOLE_REQUIRE_X11(server) skips the calling case, naming the package,
// when Xvfb or openbox is missing; under RY_TEST_STRICT=1 it fails instead.
//
// Threads: the test thread only.
#pragma once

#include "support/fs/FsTestSupport.h"
#include "support/x11/OpenboxRunner.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ry::test {

class ConsoleScratchHome {
public:
    ConsoleScratchHome()
    {
        char pattern[] = "/tmp/ry-console-home-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        root_ = pattern;
        for (const auto& [name, folder] : folders()) {
            std::filesystem::create_directories(root_ + "/" + folder);
            if (name != "RY_IPC_DIR") {
                environment_.set(name, root_ + "/" + folder);
            }
        }
        std::filesystem::permissions(root_ + "/ipc", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    ~ConsoleScratchHome()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ConsoleScratchHome(const ConsoleScratchHome&) = delete;
    ConsoleScratchHome& operator=(const ConsoleScratchHome&) = delete;

    const std::string& root() const noexcept { return root_; }
    // Where the console's crash handler keeps its files (Application Local
    // Data is XDG_DATA_HOME).
    std::string crashFolder() const { return root_ + "/data/RyCrashDumps/HalvoVpnConsole"; }

    // The variables above plus PATH, the sanitizers' options and, when not
    // empty, DISPLAY. The leak checker of a child skips fontconfig's parse
    // blocks as the GUI test programs do (support/gui/FontconfigParseLeak.cpp).
    std::vector<std::string> childEnvironment(const std::string& display) const
    {
        std::vector<std::string> entries;
        for (const auto& [name, folder] : folders()) {
            entries.push_back(name + "=" + root_ + "/" + folder);
        }
        const char* path = std::getenv("PATH");
        entries.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                entries.push_back(std::string(name) + "=" + value);
            }
        }
        const std::string suppressions = root_ + "/lsan-suppressions.txt";
        if (!std::filesystem::exists(suppressions)) {
            std::ofstream(suppressions) << "leak:libfontconfig.so\n";
        }
        const char* leakOptions = std::getenv("LSAN_OPTIONS");
        entries.push_back("LSAN_OPTIONS=" + std::string(leakOptions != nullptr ? std::string(leakOptions) + ":" : "") +
                          "suppressions=" + suppressions);
        if (!display.empty()) {
            entries.push_back("DISPLAY=" + display);
        }
        return entries;
    }

private:
    static std::vector<std::pair<std::string, std::string>> folders()
    {
        return {{"HOME", "home"},         {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                {"XDG_STATE_HOME", "state"}, {"XDG_CACHE_HOME", "cache"}, {"TMPDIR", "tmp"},
                {"RY_IPC_DIR", "ipc"}};
    }

    std::string root_;
    ScopedEnvironment environment_;
};

inline bool consoleTestsStrict()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::string(strict) == "1";
}

}  // namespace ry::test

#define RY_CONSOLE_REQUIRE_X11(server)                                                                  \
    ::ry::test::XvfbServer* server = ::ry::test::XvfbServer::shared();                                  \
    if (server == nullptr || !::ry::test::OpenboxRunner::available()) {                                 \
        const std::string missing = server == nullptr                                                   \
                                        ? "no X server for the test (install the package xvfb): " +     \
                                              ::ry::test::XvfbServer::lastError()                       \
                                        : std::string("openbox not found (install the package openbox)"); \
        if (::ry::test::consoleTestsStrict()) {                                                         \
            FAIL() << missing;                                                                          \
        }                                                                                               \
        GTEST_SKIP() << missing;                                                                        \
    }
