// AgentHome: a fresh mkdtemp folder laid out as the private home of one
// agent process (home, XDG folders, a 0700 runtime folder, tmp), and the
// environment that points the agent at it: the test IPC folder, no system
// bus (the sleep block fails at once, as on CI), no leak check under ASan.
// The caller removes the folder.
#pragma once

#include "support/ipc/IpcTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace agenttest {

// Makes the home's folders inside the existing folder `home`.
inline void layOutAgentHome(const std::string& home)
{
    for (const char* sub : {"/home", "/data", "/config", "/cache", "/state", "/runtime", "/tmp"})
        std::filesystem::create_directories(home + sub);
    std::filesystem::permissions(home + "/runtime", std::filesystem::perms::owner_all);
}

// A new folder, named from `prefix`, laid out as above; empty, with a
// failure added, when it cannot be made.
inline std::string makeAgentHome(const std::string& prefix)
{
    std::string pattern = ::testing::TempDir() + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return std::string();
    }
    layOutAgentHome(pattern);
    return pattern;
}

inline std::vector<std::string> agentHomeEnvironment(const std::string& home)
{
    std::vector<std::string> environment = {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + home + "/home",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_STATE_HOME=" + home + "/state",
        "XDG_RUNTIME_DIR=" + home + "/runtime",
        "TMPDIR=" + home + "/tmp",
        "RY_IPC_DIR=" + ry::test::ipcTestDirectory(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + home + "/no-bus",
        "ASAN_OPTIONS=detect_leaks=0",
    };
    // The test's own choice of mesh data path reaches the agent, so one
    // suite runs on either path.
    if (const char* path = std::getenv("RY_MESH_DATA_PATH"); path != nullptr)
        environment.push_back(std::string("RY_MESH_DATA_PATH=") + path);
    return environment;
}

}  // namespace agenttest
