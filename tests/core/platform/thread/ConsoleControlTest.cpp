/*
 * Tests the mapping from signals to control types, the order of the handler chain and the default
 * action when no handler answers. The handlers record their calls in globals. Handlers stay
 * registered, so the chain order is checked by one test, and the fatal SIGTERM case runs in a
 * child process.
 */
#include "core/platform/thread/ConsoleControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

std::string order;
// Atomic because the raised signal is handled on another thread while the test polls; -1 means
// that no type was seen yet.
std::atomic<int> seenType{-1};
std::atomic<bool> answerFirst{true};

bool firstHandler(int type)
{
    order += "first ";
    seenType = type;
    return answerFirst.load();
}

bool laterHandler(int)
{
    order += "later ";
    return false;
}

TEST(ConsoleControlTest, SignalsMapToControlTypes)
{
    struct Case {
        const char* name;
        int signalNumber;
        int type;
    };
    const Case cases[] = {{"interrupt", SIGINT, 0}, {"quit", SIGQUIT, 1}, {"hang-up", SIGHUP, 2},
                          {"terminate", SIGTERM, 6}, {"not in the chain", SIGUSR1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ry::plat::consoleControlTypeOfSignal(c.signalNumber), c.type);
    }
}

// One test owns the process-wide chain: handlers are never removed.
TEST(ConsoleControlTest, ChainRunsLastRegisteredFirstAndRealSignalsReachIt)
{
    ASSERT_TRUE(ry::plat::addConsoleControlHandler(&firstHandler));
    ASSERT_TRUE(ry::plat::addConsoleControlHandler(&laterHandler));

    order.clear();
    EXPECT_TRUE(ry::plat::dispatchConsoleControl(0));
    EXPECT_EQ(order, "later first ");

    order.clear();
    answerFirst = false;
    EXPECT_FALSE(ry::plat::dispatchConsoleControl(2));
    EXPECT_EQ(order, "later first ");
    // Must be true again before SIGHUP is raised, or no handler would answer it.
    answerFirst = true;

    seenType = -1;
    ::raise(SIGHUP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seenType.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(seenType.load(), 2) << "SIGHUP never reached the chain through the control thread";
}

TEST(ConsoleControlTest, UnansweredTerminationEndsTheProcessByTheDefaultAction)
{
    // The threadsafe style starts the test binary anew for the child, so handlers added by the
    // test above are not in its chain and cannot answer SIGTERM.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ry::plat::addConsoleControlHandler([](int) { return false; });
            ::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(30));
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
