// The heartbeat task outlives the thread that started it: a first
// registration made on a RyThread that then ends keeps being stamped.
#include "core/platform/ipc/IpcClock.h"
#include "core/remote/HeartbeatTask.h"
#include "core/remote/RegistryTable.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

using namespace ry::ipc::detail;

namespace {

// Reads the last stamp of the domain's "obj"/"chan" entry, or 0 when there is none. The scan stops
// at 256 entries even if `count` says more.
std::uint64_t stampOf(const RyString& domain)
{
    const RegistryTableLayout& table = *RegistryTable::open(domain)->table();
    const std::uint64_t key = registryKey(domain, "obj", "chan");
    for (std::uint32_t i = 0; i < table.count && i < 256; ++i)
        if (table.entries[i].key == key)
            return table.entries[i].lastSeenMs;
    return 0;
}

}  // namespace

TEST(HeartbeatTaskTest, RegistrationOnAnEndedThreadKeepsBeingStamped)
{
    struct Case {
        const char* name;
        // Chooses how the heartbeat gets a lasting loop: true lets the main thread offer itself
        // before the registration, false leaves that to ensureRegistryHeartbeat after the
        // registering thread has ended.
        bool mainLoopSeenFirst;
    };
    TEST_setHeartbeatsPaused(false);
    for (const Case c : {Case{"the main thread's loop runs it", true},
                         Case{"the next starter call adopts it", false}}) {
        SCOPED_TRACE(c.name);
        const RyString domain(ry::test::uniqueIpcName("beat"));
        std::uint64_t afterEnd = 0;
        ry::test::runInLoopAsync(
            [&](std::function<void()> done) {
                if (c.mainLoopSeenFirst)
                    adoptHomelessHeartbeats();
                std::atomic<bool> registered{false};
                {
                    RyThread thread("registrar");
                    ASSERT_TRUE(thread.start());
                    ASSERT_TRUE(thread.post([&] {
                        registerSignal(domain, "obj", "chan", "ry_sig_beat", 9, "t");
                        registered = true;
                    }));
                    // The thread is told to quit only after the posted registration has run;
                    // otherwise its loop might end first.
                    while (!registered)
                        std::this_thread::yield();
                    thread.quit();
                    thread.wait();
                }
                // Read after the registrar thread has ended, so a larger stamp later cannot be
                // that thread's work.
                afterEnd = stampOf(domain);
                if (!c.mainLoopSeenFirst)
                    ensureRegistryHeartbeat(domain);
                RyCoreApplication* app = RyCoreApplication::instance();
                // The callback needs its own timer id to remove itself, but addTimer returns the
                // id only after the closure is built. The shared cell is captured first and filled
                // by the assignment.
                auto id = std::make_shared<int>(-1);
                *id = app->addTimer(
                    [&, app, id, done] {
                        if (stampOf(domain) > afterEnd) {
                            app->removeTimer(*id);
                            done();
                        }
                    },
                    50000, false, 2);
            },
            std::chrono::milliseconds(20000));
        EXPECT_GT(stampOf(domain), afterEnd);
    }
    // Undoes the switch made at the start, so heartbeats do not stay on after this test.
    TEST_setHeartbeatsPaused(true);
}
