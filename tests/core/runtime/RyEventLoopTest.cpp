/*
 * Checks how an event loop's exec waits and what ends it: a time-out, a quit from another thread,
 * or at once when no pooled fiber runs it. Most tests run inside the loop fixture, where exec is
 * called on one side while a helper thread waits for isRunning before it calls quit. The
 * asynchronous tests post two events, so that the second runs while the first is still waiting in
 * exec, and finish by calling done. Timer table checks make sure no time-out is left behind.
 */
#include "core/runtime/RyEventLoop.h"

#include "core/platform/clock/Clock.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Spins (yielding) until `loop` shows as running; the loop fixture's limit
// ends a test whose loop never starts.
void untilRunning(const RyEventLoop& loop)
{
    while (!loop.isRunning()) {
        std::this_thread::yield();
    }
}

TEST(RyEventLoopTest, TimeOutEndsExecAfterAtLeastItsDuration)
{
    ry::test::runInLoop([] {
        RyEventLoop loop;
        const std::int64_t start = ry::plat::steadyNanoseconds();
        EXPECT_EQ(loop.exec(100), 0);
        // The clock counts nanoseconds, so 100 ms is 100 * 1000000. Only a lower bound is checked,
        // since a busy machine may wake the loop late.
        EXPECT_GE(ry::plat::steadyNanoseconds() - start, 100 * 1000000LL);
        EXPECT_FALSE(loop.isRunning());
        EXPECT_EQ(RyCoreApplication::instance()->TEST_timerTableSize(), 0u);
    });
}

TEST(RyEventLoopTest, QuitFromAnotherThreadEndsExecEarly)
{
    ry::test::runInLoop([] {
        RyEventLoop loop;
        std::thread quitter([&] {
            untilRunning(loop);
            loop.quit();
        });
        // The one-minute time-out is still pending when quit arrives, so an empty timer table
        // afterwards shows that exec removed it.
        EXPECT_EQ(loop.exec(60000), 0);
        quitter.join();
        EXPECT_EQ(RyCoreApplication::instance()->TEST_timerTableSize(), 0u) << "the time-out outlived its exec";
    });
}

TEST(RyEventLoopTest, NestedLoopsHaveTheirOwnTokens)
{
    ry::test::runInLoopAsync([](std::function<void()> done) {
        RyCoreApplication* app = RyCoreApplication::instance();
        // Shared ownership keeps the loops and the flag alive for the posted events and the
        // detached thread, which may run after this setup function has returned.
        auto first = std::make_shared<RyEventLoop>();
        auto second = std::make_shared<RyEventLoop>();
        auto firstReturned = std::make_shared<std::atomic<bool>>(false);
        app->postEvent([first, firstReturned] {
            EXPECT_EQ(first->exec(), 0);
            *firstReturned = true;
        });
        app->postEvent([first, second, firstReturned, done] {
            EXPECT_EQ(second->exec(), 0);
            EXPECT_TRUE(firstReturned->load()) << "the second loop ended before the first was quit";
            done();
        });
        std::thread([first, second, firstReturned] {
            untilRunning(*first);
            untilRunning(*second);
            EXPECT_NE(first->waitToken(), second->waitToken());
            first->quit();
            // Waiting for the first exec to return gives a misdirected wake time to show before
            // the second loop is checked.
            while (!firstReturned->load()) {
                std::this_thread::yield();
            }
            EXPECT_TRUE(second->isRunning()) << "quitting one loop woke the other";
            second->quit();
        }).detach();
    });
}

TEST(RyEventLoopTest, ExecOnARunningLoopIsRefused)
{
    ry::test::runInLoopAsync([](std::function<void()> done) {
        RyCoreApplication* app = RyCoreApplication::instance();
        auto loop = std::make_shared<RyEventLoop>();
        app->postEvent([loop, done] {
            EXPECT_EQ(loop->exec(), 0);
            done();
        });
        app->postEvent([loop] {
            ASSERT_TRUE(loop->isRunning());
            EXPECT_EQ(loop->exec(), -1);
            EXPECT_EQ(loop->exec(5), -1);
            // The outer exec must still return 0 after this quit, which shows that the two refused
            // calls left its wait intact.
            loop->quit();
        });
    });
}

TEST(RyEventLoopTest, OutsideAPooledFiberExecReturnsAtOnceAndStaysIdle)
{
    RyCoreApplication app;
    RyEventLoop loop;
    EXPECT_EQ(loop.exec(50), 0);
    EXPECT_FALSE(loop.isRunning());
    EXPECT_EQ(loop.exec(), 0) << "a second exec was refused";
    EXPECT_EQ(app.TEST_timerTableSize(), 0u);
}

TEST(RyEventLoopTest, QuitRacingTheParkNeverHangs)
{
    ry::test::runInLoop(
        [] {
            // Each quit comes as soon as isRunning turns true, possibly before exec has parked.
            // With no time-out to rescue it, a lost wake would hang until the 30-second limit.
            for (int round = 0; round < 300; ++round) {
                RyEventLoop loop;
                std::thread quitter([&] {
                    untilRunning(loop);
                    loop.quit();
                });
                EXPECT_EQ(loop.exec(), 0);
                quitter.join();
            }
        },
        30000ms);
}

TEST(RyEventLoopTest, OldTimeOutNeverEndsALaterExec)
{
    struct Case {
        const char* name;
        bool newObjectInSameStorage;
    };
    for (const Case c : {Case{"new loop in the same storage", true}, Case{"same object again", false}}) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            alignas(RyEventLoop) unsigned char storage[sizeof(RyEventLoop)];
            auto* loop = new (storage) RyEventLoop;
            std::thread quitter([loop] {
                untilRunning(*loop);
                loop->quit();
            });
            EXPECT_EQ(loop->exec(50), 0);
            quitter.join();
            if (c.newObjectInSameStorage) {
                loop->~RyEventLoop();
                // Placement new reuses the address, so a stale time-out that knew its loop by
                // address alone would hit this new object.
                loop = new (storage) RyEventLoop;
            }
            const std::int64_t start = ry::plat::steadyNanoseconds();
            std::atomic<bool> endedEarly{false};
            std::thread watcher([loop, &endedEarly] {
                untilRunning(*loop);
                // Well past the old 50 ms time-out, measured from its exec.
                std::this_thread::sleep_for(120ms);
                // Read before quit, which would itself end the loop and hide the cause.
                endedEarly = !loop->isRunning();
                loop->quit();
            });
            EXPECT_EQ(loop->exec(0), 0);
            watcher.join();
            EXPECT_FALSE(endedEarly.load()) << "the old time-out ended the later exec";
            EXPECT_GE(ry::plat::steadyNanoseconds() - start, 100 * 1000000LL);
            loop->~RyEventLoop();
        });
    }
}

}  // namespace
