// SIGTERM at a random moment of the real HalvoCoordService's start-up or
// shutdown: every run ends with exit 0 within its stop time. The rounds stay
// few for CI; RY_SIGNAL_ROUNDS raises them (200 for a soak on a busy machine).
#include "support/proc/SignalRounds.h"
#include "CoordTestSupport.h"
#include "ServiceProgramSupport.h"

#include "support/tls/TlsTestSupport.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

using namespace coordtest;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds two waits: the first run's ready line, and in each round the moment the service catches
// SIGTERM.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(30);
constexpr int kDefaultRounds = 6;



// Returns the end of a log for a failure message. Each step moves back one newline, and one more
// than `lines` is needed because the first found closes the last line: "a\nb\nc\n" with 2 stops at
// the newline after a and gives "b\nc\n". A shorter text comes back whole.
std::string lastLines(const std::string& text, std::size_t lines = 20)
{
    std::size_t start = text.size();
    for (std::size_t n = 0; n <= lines && start > 0; ++n) {
        const std::size_t newline = text.rfind('\n', start - 1);
        if (newline == std::string::npos) {
            return text;
        }
        start = newline;
    }
    return start < text.size() ? text.substr(start + 1) : std::string();
}

// All rounds share one data folder, so each starts on the store that the interrupted round before
// it left behind. Only the output files differ, by name.
class HalvoCoordServiceSignalTest : public ::testing::Test {
protected:
    pid_t startService(const std::string& name)
    {
        const std::string& t = temp_.path();
        return startServiceProgram(programs_, t,
            {"HOME=" + t + "/home", "XDG_DATA_HOME=" + t + "/xdg-data", "XDG_CONFIG_HOME=" + t + "/xdg-config",
                "XDG_CACHE_HOME=" + t + "/xdg-cache"},
            {"--data_dir=" + temp_.path() + "/data", "--port=0", "--relay_port=0"}, "", name);
    }

    std::string errOf(const std::string& name) const { return fileBytes(temp_.path() + "/" + name + ".err"); }

    ry::test::TempDir temp_;
    // Kills and reaps whatever a failed round leaves running.
    ry::test::ProgramGuard programs_;
};

}  // namespace

TEST_F(HalvoCoordServiceSignalTest, TermAtAnyMomentOfStartUpOrShutdownEndsWithExitZero)
{
    // A first run to the ready line gives the span the random moments cover:
    // start-up, the change feed starting just after the ready line, and the
    // shutdown that follows.
    const pid_t first = startService("first");
    const Clock::time_point firstStart = Clock::now();
    bool ready = false;
    // The short pause keeps the measured time close to the real start-up time, from which the span
    // is worked out.
    while (!ready && Clock::now() - firstStart < kStartLimit) {
        ready = errOf("first").find(" ready") != std::string::npos;
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (!ready) {
        FAIL() << "the service printed no ready line within " << kStartLimit.count() << " s:\n"
               << lastLines(errOf("first"));
    }
    // One and a half times the start-up plus 20 ms: ready after 200 ms gives 320 ms, so some
    // signals fall after the ready line.
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - firstStart) * 3 / 2 +
                      std::chrono::milliseconds(20);
    ::kill(first, SIGTERM);
    const int firstCode = programs_.waitForExit(first, "the first service's end after SIGTERM", kStopLimit);
    ASSERT_EQ(firstCode, 0) << "after its ready line:\n" << lastLines(errOf("first"));

    const unsigned seed = std::random_device{}();
    // Every failure below prints the seed, with which the same delays can be drawn again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<long long> moment(0, span.count());
    const int rounds = ry::test::signalRounds(kDefaultRounds);
    for (int round = 0; round < rounds; ++round) {
        const std::string name = "round" + std::to_string(round);
        const pid_t service = startService(name);
        const Clock::time_point started = Clock::now();
        // Until the program has replaced the forked child and set its handler, SIGTERM would kill
        // the process by default and no exit code 0 could follow.
        while (!ry::test::runsAndCatchesTerm(service, RY_COORD_SERVICE_PATH) && Clock::now() - started < kStartLimit) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The loop also ends at the time limit, so the condition is asked once more to tell the
        // two apart.
        if (!ry::test::runsAndCatchesTerm(service, RY_COORD_SERVICE_PATH)) {
            FAIL() << "round " << round << ": the service never took SIGTERM over:\n" << lastLines(errOf(name));
        }
        const std::chrono::microseconds delay(moment(random));
        std::this_thread::sleep_for(delay);
        ::kill(service, SIGTERM);
        const int code = programs_.waitForExit(service, "round " + std::to_string(round) + ": the end after SIGTERM",
                                               kStopLimit);
        // A negative code means the wait ran out, and only then is the remark about the stop time
        // added.
        ASSERT_EQ(code, 0) << "round " << round << ", SIGTERM " << delay.count() << " us after the handler was in place"
                           << (code < 0 ? ": the service did not stop within its stop time" : "") << ":\n"
                           << lastLines(errOf(name));
    }
}
