#include "core/runtime/RyCoreApplication.h"

#include "WatchdogSpinLibrary.h"
#include "core/platform/fiber/PreemptTarget.h"
#include "core/platform/thread/ThreadControl.h"
#include "core/object/RyObject.h"
#include "core/base/FrameworkLockDepth.h"
#include "core/runtime/RyEventLoop.h"
#include "core/base/RyLogger.h"
#include "core/base/RyMutex.h"
#include "core/base/RyMutexLocker.h"
#include "core/runtime/RyTimer.h"
#include "support/loop/LoopFixture.h"
#include "support/wait/WaitTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(RY_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What objects on an abandoned stack own is never freed: their destructors
// never run. The leak checker is told so for the allocations made meanwhile.
class AbandonedAllocations {
public:
#if defined(RY_SANITIZE)
    AbandonedAllocations() { __lsan_disable(); }
    ~AbandonedAllocations() { __lsan_enable(); }
#else
    AbandonedAllocations() = default;
#endif
    AbandonedAllocations(const AbandonedAllocations&) = delete;
    AbandonedAllocations& operator=(const AbandonedAllocations&) = delete;
};

constexpr const char* kRetireWarning = "Watchdog preempted a pooled fiber on Windows; retiring the fiber slot.";

// Counts the retire warnings written while it lives.
class RetireWarnings {
public:
    RetireWarnings()
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(kRetireWarning) != std::string::npos) {
                count_.fetch_add(1);
            }
        });
    }
    ~RetireWarnings() { RyLogger::instance().removeCallback(id_); }
    int count() const { return count_.load(); }

private:
    std::int64_t id_ = 0;
    std::atomic<int> count_{0};
};

// Busy for `duration` in this program's own code: the clock is read rarely,
// so nearly every instruction interrupted lies in the program image. Used
// with a long duration as "spin until the watchdog takes the item away": the
// duration is then only the deadline after which the test fails.
void spinInProgram(std::chrono::milliseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    volatile unsigned long long counter = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 20000; ++i) {
            counter = counter + 1;
        }
    }
}

constexpr std::chrono::milliseconds kUntilRedirected{10000};

// A loop with a small pool and a running watchdog. run() posts the items in
// order, then (unless the items quit themselves: an item that parks would
// be overtaken) one that quits, and runs the loop until it is quit. A loop still
// running after 20 s fails the test and is told to quit.
class WatchdogLoop {
public:
    WatchdogLoop()
    {
        application_.fiberPool().setConfig(ry::test::smallLoopPool());
        application_.startWatchdog();
    }

    void run(const std::vector<std::function<void()>>& items, bool itemsQuit = false)
    {
        for (const auto& item : items) {
            application_.postCallable(item);
        }
        if (!itemsQuit) {
            application_.postCallable([this] { application_.quit(); });
        }
        std::atomic<bool> finished{false};
        std::thread deadline([&] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!finished.load() && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!finished.load()) {
                ADD_FAILURE() << "the loop did not quit within 20 s";
                application_.quit();
            }
        });
        (void)application_.exec();
        finished.store(true);
        deadline.join();
    }

    RyCoreApplication& application() { return application_; }

    // The pool is whole again: every warm fiber exists and is idle.
    void expectPoolRestored()
    {
        const RyFiberPool& pool = application_.fiberPool();
        const RyFiberPool::Stats stats = pool.stats();
        EXPECT_EQ(stats.warmFibers, pool.capacity());
        EXPECT_EQ(stats.runningFibers, 0);
        EXPECT_EQ(application_.preemptRequested().load(), 0);
        EXPECT_EQ(application_.currentWorkFiber().load(), nullptr);
    }

private:
    RyCoreApplication application_;
};

TEST(RyCoreApplicationWatchdogTest, SpinningItemIsRedirectedOnceAndTheLoopGoesOn)
{
    RetireWarnings warnings;
    WatchdogLoop loop;
    bool spinnerFinished = false;
    bool nextRan = false;
    int itemsAfter = 0;
    loop.run({[&] {
                  spinInProgram(kUntilRedirected);
                  spinnerFinished = true;
              },
              [&] { nextRan = true; },
              // The pool serves on: more items than it has fibers.
              [&] { ++itemsAfter; }, [&] { ++itemsAfter; }, [&] { ++itemsAfter; }, [&] { ++itemsAfter; },
              [&] { ++itemsAfter; }});
    EXPECT_FALSE(spinnerFinished);
    EXPECT_TRUE(nextRan);
    EXPECT_EQ(itemsAfter, 5);
    EXPECT_EQ(warnings.count(), 1);
    EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 1u);
    loop.expectPoolRestored();
}

// Readiness that comes while an item overruns is found by the loop's own
// wait once the watchdog has taken the item away, and delivered as usual.
TEST(RyCoreApplicationWatchdogTest, ReadinessWaitingBehindARedirectedItemIsDelivered)
{
    RetireWarnings warnings;
    WatchdogLoop loop;
    ry::test::SocketPair pair;
    bool spinnerFinished = false;
    int calls = 0;
    RyIoDispatcher& dispatcher = loop.application().ioDispatcher();
    const std::uint64_t id =
        dispatcher.watchOnLoop(ry::plat::WaitHandle::levelReadiness(pair.ends[0]), [&](std::uint32_t) {
            ++calls;
            (void)pair.readOne();
            loop.application().quit();
        });
    ASSERT_NE(id, 0u);
    loop.run({[&] {
                 pair.send("r");
                 spinInProgram(kUntilRedirected);
                 spinnerFinished = true;
             }},
             true);
    dispatcher.unwatchHandle(id);
    EXPECT_FALSE(spinnerFinished);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 1u);
    EXPECT_EQ(warnings.count(), 1);
}

TEST(RyCoreApplicationWatchdogTest, AnUnsendableRequestIsLoggedOncePerOverrun)
{
    // Every target the process can bind is taken, so this loop's watchdog
    // cannot reach its thread: each overrun is reported once, not each tick.
    std::atomic<std::uint8_t> unused{0};
    const auto neverSafe = [](void*, const ry::plat::Fiber*, std::int64_t) noexcept { return false; };
    std::vector<std::unique_ptr<ry::plat::PreemptTarget>> taken;
    for (;;) {
        auto target = std::make_unique<ry::plat::PreemptTarget>();
        if (!target->prepare(ry::plat::currentThreadHandle(), [] {}, neverSafe, nullptr, &unused))
            break;
        taken.push_back(std::move(target));
        ASSERT_LE(taken.size(), 64u);
    }
    std::atomic<int> failures{0};
    const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
        if (line.find("SuspendThread failed: ") != std::string::npos)
            failures.fetch_add(1);
    });
    WatchdogLoop loop;
    // Two items of 200 ms each: dozens of ticks of overrun apiece.
    loop.run({[] { spinInProgram(std::chrono::milliseconds(200)); },
              [] { spinInProgram(std::chrono::milliseconds(200)); }});
    RyLogger::instance().removeCallback(id);
    EXPECT_EQ(failures.load(), 2);
    EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 0u);
    loop.expectPoolRestored();
}

TEST(RyCoreApplicationWatchdogTest, ShortAndParkedItemsRunToTheirEnd)
{
    // Far below the limit, which counts the loop thread's time on the CPU:
    // however long a loaded machine keeps the thread waiting, none reaches it.
    RetireWarnings warnings;
    WatchdogLoop loop;
    int shortFinished = 0;
    bool sleeperFinished = false;
    bool parkedFinished = false;
    int parkedResult = -1;
    std::vector<std::function<void()>> items;
    for (int i = 0; i < 5; ++i) {
        items.push_back([&] {
            spinInProgram(std::chrono::milliseconds(1));
            ++shortFinished;
        });
    }
    // Past the limit in wall time but off the CPU, as a loaded machine keeps
    // a thread waiting; then back in the program for more than a tick.
    items.push_back([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        spinInProgram(std::chrono::milliseconds(8));
        sleeperFinished = true;
    });
    items.push_back([&] {
        RyEventLoop wait;
        parkedResult = wait.exec(50);
        parkedFinished = true;
        loop.application().quit();
    });
    loop.run(items, true);
    EXPECT_EQ(shortFinished, 5);
    EXPECT_TRUE(sleeperFinished);
    EXPECT_TRUE(parkedFinished);
    EXPECT_EQ(parkedResult, 0);
    EXPECT_EQ(warnings.count(), 0);
    EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 0u);
    loop.expectPoolRestored();
}

// Each case keeps the item over its limit inside a place that is no safe
// point, records the redirect count as its last step there, then spins on in
// the program until the watchdog takes the item away. The record is the only
// proof that the unsafe part ran to its end: the instructions that return
// from it are program code, a safe point where the item may already be taken
// away (a flag set after the return is sometimes never reached).
TEST(RyCoreApplicationWatchdogTest, RedirectsOnlyAtSafePoints)
{
    RyMutex frameworkLock(0);
    struct Case {
        const char* name;
        std::function<void(RyCoreApplication&, std::uint64_t* seenAtEnd)> unsafe;
    };
    const std::vector<Case> cases = {
        {"holding a RyMutex",
         [&](RyCoreApplication& application, std::uint64_t* seenAtEnd) {
             RyMutexLocker hold(&frameworkLock);
             spinInProgram(std::chrono::milliseconds(100));
             *seenAtEnd = application.TEST_preemptRedirectCount();
         }},
        {"inside a no-preempt section",
         [](RyCoreApplication& application, std::uint64_t* seenAtEnd) {
             ry::runtime::NoPreemptScope section;
             spinInProgram(std::chrono::milliseconds(100));
             *seenAtEnd = application.TEST_preemptRedirectCount();
         }},
        {"spinning inside a shared library",
         [](RyCoreApplication& application, std::uint64_t* seenAtEnd) {
             rySpinInSharedLibrary(100000000, &application.TEST_preemptRedirectCounter(), seenAtEnd);
         }},
        {"sleeping in a C library call",
         [](RyCoreApplication& application, std::uint64_t* seenAtEnd) {
             rySleepInSharedLibrary(100000000, &application.TEST_preemptRedirectCounter(), seenAtEnd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetireWarnings warnings;
        WatchdogLoop loop;
        // Stays 99 unless the unsafe part reached its end.
        std::uint64_t redirectsInside = 99;
        bool finished = false;
        loop.run({[&] {
            c.unsafe(loop.application(), &redirectsInside);
            spinInProgram(kUntilRedirected);
            finished = true;
        }});
        EXPECT_EQ(redirectsInside, 0u);
        EXPECT_FALSE(finished);
        EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 1u);
        EXPECT_EQ(warnings.count(), 1);
        loop.expectPoolRestored();
    }
    // Nothing was abandoned inside the lock: another thread takes it.
    std::atomic<bool> taken{false};
    std::thread taker([&] {
        RyMutexLocker hold(&frameworkLock);
        taken.store(true);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!taken.load() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(taken.load()) << "the RyMutex was left held";
    taker.join();
}

TEST(RyCoreApplicationWatchdogTest, ObjectsOnTheAbandonedStackStopBeingAlive)
{
    WatchdogLoop loop;
    const RyObject* object = nullptr;
    const RyTimer* timer = nullptr;
    auto timeouts = std::make_shared<std::atomic<int>>(0);
    bool objectAliveBefore = false;
    bool timerAliveBefore = false;
    bool objectAliveAfter = true;
    bool timerAliveAfter = true;
    int waitResult = -1;
    loop.run({[&] {
                  std::optional<AbandonedAllocations> leaking;
                  leaking.emplace();
                  RyObject local;
                  RyTimer localTimer(20, nullptr);
                  RyObject::connectLambda(&localTimer, &RyTimer::timeout, [timeouts] { timeouts->fetch_add(1); });
                  localTimer.start();
                  leaking.reset();
                  object = &local;
                  timer = &localTimer;
                  objectAliveBefore = RyObject::isAlive(object);
                  timerAliveBefore = RyObject::isAlive(timer);
                  spinInProgram(kUntilRedirected);
              },
              [&] {
                  objectAliveAfter = RyObject::isAlive(object);
                  timerAliveAfter = RyObject::isAlive(timer);
                  // Well past the timer's due time; its callbacks must find
                  // nothing to call.
                  RyEventLoop wait;
                  waitResult = wait.exec(100);
                  loop.application().quit();
              }},
             true);
    EXPECT_TRUE(objectAliveBefore);
    EXPECT_TRUE(timerAliveBefore);
    EXPECT_FALSE(objectAliveAfter);
    EXPECT_FALSE(timerAliveAfter);
    EXPECT_EQ(waitResult, 0);
    EXPECT_EQ(timeouts->load(), 0);
    EXPECT_EQ(loop.application().TEST_preemptRedirectCount(), 1u);
}

int threadCount()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(RyCoreApplicationWatchdogTest, StartsOneThreadAndDestructionJoinsIt)
{
    auto application = std::make_unique<RyCoreApplication>();
    const int before = threadCount();
    application->startWatchdog();
    const std::thread::id first = application->watchdogThread().get_id();
    EXPECT_EQ(threadCount(), before + 1);
    application->startWatchdog();
    EXPECT_EQ(threadCount(), before + 1);
    EXPECT_EQ(application->watchdogThread().get_id(), first);
    EXPECT_EQ(application->watchdogRunning().load(), 1);
    // A thread left joinable would end the process in std::thread's destructor.
    application.reset();
    // A joined thread can stay listed a moment while the kernel reaps it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadCount() != before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(threadCount(), before);
}

}  // namespace
