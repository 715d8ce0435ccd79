// AgentProcess: the agent program as a child in a mkdtemp home of its own
// (AgentHome), sharing this test program's IPC folder; killed and reaped
// when the test is done with it, its home removed. wait() has a limit: past
// it the test fails with the end of the agent's log and the agent is killed.
#pragma once

#include "core/platform/proc/ChildSpawn.h"
#include "core/types/RyString.h"
#include "support/wait/TestDeadline.h"
#include "tests/client/agent/support/AgentHome.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agenttest {

class AgentProcess {
public:
    // "@HOME@" in `configJson` stands for the home folder; `moreEnvironment`
    // joins the home's environment.
    AgentProcess(const RyString& domain, std::string configJson, const std::string& prefix = "ry_agentns_",
        const std::vector<std::string>& moreEnvironment = {})
    {
        home_ = makeAgentHome(prefix);
        if (home_.empty())
            return;
        for (std::size_t at = configJson.find("@HOME@"); at != std::string::npos; at = configJson.find("@HOME@"))
            configJson.replace(at, 6, home_);
        ry::plat::proc::ChildSpec spec;
        spec.program = RY_AGENT_PATH;
        spec.arguments = {"--sys=" + domain.toStdString(), "--config_root=" + home_ + "/root",
                          "--config_json=" + configJson};
        spec.workingDirectory = home_;
        std::vector<std::string> environment = agentHomeEnvironment(home_);
        environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
        spec.environment = std::move(environment);
        ry::plat::proc::SpawnResult spawned = ry::plat::proc::spawnChild(spec);
        if (!spawned.ok()) {
            ADD_FAILURE() << "the agent did not start: " << spawned.errorNumber;
            return;
        }
        child_ = std::move(spawned.child);
    }
    ~AgentProcess()
    {
        if (child_.valid() && !reaped_) {
            child_.kill();
            child_.reapBlocking();
        }
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The exit code once the agent ended by itself; -1 after `limit`.
    int wait(std::chrono::milliseconds limit = ry::test::scaledLimit(ry::test::kProgramEndLimit))
    {
        reaped_ = true;
        if (!child_.valid())
            return -1;
        if (!ry::test::readableWithin(child_.descriptor(), limit)) {
            const std::string log = logText();
            ADD_FAILURE() << "the agent did not end within " << limit.count() << " ms; the end of its log:\n"
                          << log.substr(log.size() > kLogTailBytes ? log.size() - kLogTailBytes : 0);
            child_.kill();
            (void)child_.reapBlocking();
            return -1;
        }
        return child_.reapBlocking();
    }
    // The log file the configuration pointed at "@HOME@/agent.log".
    std::string logText() const
    {
        std::ifstream in(home_ + "/agent.log", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const std::string& home() const { return home_; }

private:
    static constexpr std::size_t kLogTailBytes = 3000;


    std::string home_;
    ry::plat::proc::ChildProcess child_;
    bool reaped_ = false;
};

}  // namespace agenttest
