// The console tests' second process: the agent's stand-in serving the agent's
// surface in the console's fixed domain ("tunvpn", under the test program's
// private RY_IPC_DIR), scripted through its command lines; and a wait that
// keeps the calling fiber's loop running until a condition holds.
//
// One owner, one thread. The stand-in's "CALL ..." lines are collected while
// its command answers are read, so calls() is every call it served so far.
#pragma once

#include "client/common/HalvoAgentApi.h"
#include "core/runtime/RyEventLoop.h"
#include "support/ipc/IpcPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ry::test {

class StandInAgent {
public:
    explicit StandInAgent(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{std::string(halvo::api::kDomain)};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<IpcPeer>(IpcPeer::Program{RY_AGENT_STANDIN_PATH}, args);
        ready_ = peer_->readLine() == "READY";
    }

    bool ready() const { return ready_; }
    pid_t pid() const { return peer_->pid(); }

    // One command; true when the stand-in answered OK.
    bool command(const std::string& line)
    {
        peer_->send(line);
        for (;;) {
            const std::string answer = peer_->readLine();
            if (answer.rfind("CALL ", 0) == 0) {
                calls_.push_back(answer);
                continue;
            }
            return answer == "OK";
        }
    }
    // Every call served so far, in order ("CALL <method> <args...>").
    const std::vector<std::string>& calls()
    {
        (void)command("answer none 1");
        return calls_;
    }
    std::vector<std::string> callsOf(const std::string& method)
    {
        std::vector<std::string> out;
        for (const std::string& call : calls())
            if (call == "CALL " + method || call.rfind("CALL " + method + " ", 0) == 0)
                out.push_back(call);
        return out;
    }
    // SIGKILL, then reaped: gone for every later look.
    void kill()
    {
        peer_->kill();
        (void)peer_->wait();
    }

private:
    std::unique_ptr<IpcPeer> peer_;
    bool ready_ = false;
    std::vector<std::string> calls_;
};

// Runs the calling fiber's loop in short turns until `done` holds; a test
// failure naming `what` after 30 s (a hang fails loudly; nothing is timed).
inline bool waitInLoop(const std::function<bool()>& done, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "never happened: " << what;
            return false;
        }
        RyEventLoop turn;
        turn.exec(5);
    }
    return true;
}

}  // namespace ry::test
