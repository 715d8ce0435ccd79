#include "core/io/SocketEventWatch.h"

#include "core/object/RyObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::spinLoop;

namespace {

// Notifications from another thread that meet a full pool are kept by the
// owner's loop, one per pending flag however often they are asked for, and
// all arrive once fibers come free; the flags are clear again afterwards, so
// the next round arrives as well. Nothing is refused or logged.
TEST(SocketEventWatchTest, NotificationsMetByAFullPoolAreKeptOnceAndAllArrive)
{
    runInLoop([&] {
        CapturedLogLines refusals("RyFiberPool saturated");
        RyCoreApplication* app = RyCoreApplication::instance();
        constexpr std::size_t kOwners = 100;
        std::vector<std::unique_ptr<RyObject>> owners;
        for (std::size_t i = 0; i < kOwners; ++i)
            owners.push_back(std::make_unique<RyObject>());
        std::vector<std::atomic<bool>> pending(kOwners);
        std::vector<int> emits(kOwners, 0);
        auto notifyAllFromAnotherThread = [&] {
            std::thread notifier([&] {
                for (std::size_t i = 0; i < kOwners; ++i) {
                    ry::io::notifyOnOwnerThread(owners[i].get(), pending[i], [&pending, &emits, i] {
                        pending[i] = false;
                        emits[i] += 1;
                    });
                }
            });
            notifier.join();
        };
        auto allEmitted = [&](int times) {
            return std::all_of(emits.begin(), emits.end(), [times](int n) { return n == times; });
        };
        {
            ry::test::FullPool full(881000);
            notifyAllFromAnotherThread();
            notifyAllFromAnotherThread();
            EXPECT_EQ(app->TEST_keptDeliveryCount(), kOwners) << "a notification was refused or kept twice";
            spinLoop(20);
            EXPECT_TRUE(allEmitted(0)) << "a notification ran without a fiber";
        }
        loopUntil([&] { return allEmitted(1); }, "every kept notification");
        spinLoop(20);
        EXPECT_TRUE(allEmitted(1)) << "a folded notification ran as well";
        notifyAllFromAnotherThread();
        loopUntil([&] { return allEmitted(2); }, "the next round of notifications");
        EXPECT_EQ(app->TEST_keptDeliveryCount(), 0u);
        EXPECT_EQ(refusals.count(), 0u);
    });
}

}  // namespace
