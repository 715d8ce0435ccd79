// SIGTERM at a random moment of the launcher's start-up (its loop, its
// control API, the first unit starting) or of its shutdown: every run ends
// with exit 0 within its stop time and leaves no attached unit behind. The
// rounds stay few for CI; RY_SIGNAL_ROUNDS raises them (200 for a soak).
#include "support/proc/SignalRounds.h"
#include "LaunchProgramRun.h"
#include "LaunchTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

using namespace launchtest;
using namespace std::chrono_literals;

namespace {

constexpr int kDefaultSignalRounds = 6;
constexpr auto kTakeOverLimit = 30s;



std::string tickerManifest(const std::string& name)
{
    return R"({"nodes": [{"ns": "t", "name": ")" + name + R"(", "executable": ")" + kUnit +
           R"(", "params": {"ticker": true}}]})";
}

}  // namespace

class RyLaunchSignalTest : public LaunchEnvironment {};

TEST_F(RyLaunchSignalTest, TermAtAnyMomentOfStartUpOrShutdownEndsWithExitZero)
{
    // A first run to its unit's start line gives the span the random
    // moments cover.
    std::chrono::microseconds span{0};
    {
        const auto started = std::chrono::steady_clock::now();
        LaunchRun first({"--config_json=" + tickerManifest("sig-first")});
        ASSERT_TRUE(first.waitFor("[t/sig-first] {")) << first.output();
        span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) * 3 /
                   2 +
               20ms;
        ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
        ASSERT_EQ(first.finish(), 0) << first.output();
    }
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, span.count());
    const int rounds = ry::test::signalRounds(kDefaultSignalRounds);
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "sig-" + std::to_string(round);
        LaunchRun run({"--config_json=" + tickerManifest(name)});
        const auto started = std::chrono::steady_clock::now();
        while (!ry::test::runsAndCatchesTerm(run.pid(), kLaunch) &&
               std::chrono::steady_clock::now() - started < kTakeOverLimit) {
            std::this_thread::sleep_for(200us);
        }
        ASSERT_TRUE(ry::test::runsAndCatchesTerm(run.pid(), kLaunch))
            << "round " << round << ": RyLaunch never took SIGTERM over\n"
            << run.output();
        const std::chrono::microseconds delay(moment(random));
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        // finish() fails the test (and kills the launcher) past its stop time.
        ASSERT_EQ(run.finish(), 0) << "round " << round << ", SIGTERM " << delay.count()
                                   << " us after the handler was in place\n"
                                   << run.output();
        EXPECT_TRUE(eventually([&] { return pidWithArgument("--name=" + name) == 0; }))
            << "round " << round << ": the attached unit outlived the launcher";
    }
}
