// SIGTERM at a random moment of the bridge's start-up (its loop, its
// listener) or of its shutdown: every run ends with exit 0 within its stop
// time. The rounds stay few for CI; RY_SIGNAL_ROUNDS raises them (200 for a
// soak on a busy machine).
#include "support/proc/SignalRounds.h"
#include "McpBridgeProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

using ry::test::freeLoopbackPort;
using ry::test::McpBridgeProcess;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultBridgeRounds = 6;
constexpr auto kBridgeTakeOverLimit = std::chrono::seconds(30);



}  // namespace

TEST(McpBridgeSignalTest, TermAtAnyMomentOfStartUpOrShutdownEndsWithExitZero)
{
    // A first run to its listening line gives the span the random moments
    // cover.
    std::chrono::microseconds span{0};
    {
        McpBridgeProcess first;
        first.writeFile("services.json", "{\"services\": []}");
        const Clock::time_point started = Clock::now();
        ASSERT_TRUE(first.startListening(
            {"--services_file=services.json", "--port=" + std::to_string(freeLoopbackPort())}))
            << first.err();
        span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started) * 3 / 2 +
               std::chrono::milliseconds(20);
        first.terminate();
        ASSERT_EQ(first.waitExit(), 0) << first.err();
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, span.count());
    const int rounds = ry::test::signalRounds(kDefaultBridgeRounds);
    for (int round = 0; round < rounds; ++round) {
        McpBridgeProcess bridge;
        bridge.writeFile("services.json", "{\"services\": []}");
        ASSERT_TRUE(bridge.start({"--services_file=services.json", "--port=" + std::to_string(freeLoopbackPort())}));
        const Clock::time_point started = Clock::now();
        while (!ry::test::runsAndCatchesTerm(bridge.pid(), RY_MCP_BRIDGE_PATH) &&
               Clock::now() - started < kBridgeTakeOverLimit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(ry::test::runsAndCatchesTerm(bridge.pid(), RY_MCP_BRIDGE_PATH))
            << "round " << round << ": the bridge never took SIGTERM over\n"
            << bridge.err();
        const std::chrono::microseconds delay(moment(random));
        std::this_thread::sleep_for(delay);
        bridge.terminate();
        const int code = bridge.waitExit();
        // A lost race for the free port ends the start with 2 before any
        // shutdown; it says nothing of the signal.
        if (code == 2 && bridge.err().find("Unable to start on") != std::string::npos) {
            continue;
        }
        ASSERT_EQ(code, 0) << "round " << round << ", SIGTERM " << delay.count()
                           << " us after the handler was in place"
                           << (code < 0 ? ": the bridge did not stop within its stop time" : "") << "\n"
                           << bridge.err();
    }
}
