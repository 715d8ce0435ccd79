// The agent program as a user starts it (`HalvoVpnAgent --sys=tunvpn
// --config_root=<dir>`, no adapter opened) in a mkdtemp home sharing the
// test program's RY_IPC_DIR, beside the fake coordination service on
// loopback TLS (the localhost leaf, the agent trusting its CA), with the
// routes a sign-in and a sign-out take. agentPath() is empty when the
// binary was not built; callers skip with a message then.
//
// One owner, one thread; the destructor kills what is still running and
// removes the home.
#pragma once

#include "core/platform/proc/ChildSpawn.h"
#include "support/net/PeerProcess.h"
#include "support/tls/TlsTestSupport.h"
#include "tests/client/agent/support/AgentHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ry::test {

class RealAgent {
public:
    static std::string agentPath()
    {
#ifdef RY_AGENT_PATH
        if (std::filesystem::exists(RY_AGENT_PATH))
            return RY_AGENT_PATH;
#endif
        return {};
    }

    RealAgent()
    {
        const TlsCertificates& certs = TlsCertificates::get();
        home_ = agenttest::makeAgentHome("ry_console_agent_");
        service_ = std::make_unique<PeerProcess>(RY_TEST_PEERS_DIR "/coord_fake_service.py",
                                                 std::vector<std::string>{"--cert", certs.localhostA.cert, "--key",
                                                                          certs.localhostA.key});
        if (service_->port() == 0 || home_.empty())
            return;
        baseUrl_ = "https://127.0.0.1:" + std::to_string(service_->port());
        for (const char* route :
             {R"(ROUTE POST /api/auth/login 200 {"token": "tok-console-1", "subject": {"email": "u@x.test"}})",
              R"(ROUTE GET /api/app/me 200 {"email": "u@x.test", "workspaceId": "ws-1", "role": "member"})",
              R"(ROUTE POST /api/auth/logout 200 {})"})
            if (!script(route))
                return;
        ry::plat::proc::ChildSpec spec;
        spec.program = agentPath();
        spec.arguments = {"--sys=tunvpn", "--config_root=" + home_ + "/root",
                          R"(--config_json={"tun/dns":"","log/to_file":true,"log/file_path":")" + home_ +
                              R"(/agent.log"})"};
        spec.workingDirectory = home_;
        spec.environment = agenttest::agentHomeEnvironment(home_);
        spec.environment->push_back("RY_SSL_CA_FILE=" + certs.caA);
        ry::plat::proc::SpawnResult spawned = ry::plat::proc::spawnChild(spec);
        if (!spawned.ok())
            return;
        child_ = std::move(spawned.child);
        started_ = true;
    }
    ~RealAgent()
    {
        if (child_.valid()) {
            child_.kill();
            child_.reapBlocking();
        }
        service_.reset();
        std::error_code ec;
        if (!home_.empty())
            std::filesystem::remove_all(home_, ec);
    }

    bool started() const { return started_; }
    const std::string& baseUrl() const { return baseUrl_; }

private:
    // One service command, answered "SCRIPTED ..." (requests it logs
    // meanwhile are passed over).
    bool script(const std::string& line)
    {
        if (!service_->writeLine(line))
            return false;
        for (std::string answer = service_->readLine(30000); !answer.empty(); answer = service_->readLine(30000))
            if (answer.rfind("SCRIPTED ", 0) == 0)
                return true;
        return false;
    }

    std::string home_;
    std::string baseUrl_;
    std::unique_ptr<PeerProcess> service_;
    ry::plat::proc::ChildProcess child_;
    bool started_ = false;
};

#define RY_SKIP_UNLESS_REAL_AGENT()                                                      \
    do {                                                                                 \
        if (::ry::test::RealAgent::agentPath().empty()) {                                \
            const char* ryStrict = std::getenv("RY_TEST_STRICT");                        \
            if (ryStrict != nullptr && std::string(ryStrict) == "1")                     \
                FAIL() << "the agent program HalvoVpnAgent was not built";               \
            GTEST_SKIP() << "the agent program HalvoVpnAgent was not built";             \
        }                                                                                \
    } while (0)

}  // namespace ry::test
