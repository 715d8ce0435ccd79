// Fills the calling loop's fiber pool up to its lane-2 admission limit with
// parked fibers, so every lane-2 post meets a full pool until the FullPool
// goes out of scope (which wakes them; they end on the loop's next passes).
//
// For test bodies running on a pooled fiber (runInLoop). It first lets the
// loop run until nothing is queued or kept, then parks one fiber per free
// place, under wait ids firstWaitId, firstWaitId + 1, ... (process-wide: pick
// ids no other test uses). The filling posts are admitted: none is refused.
#pragma once

#include "core/runtime/RyCoreApplication.h"
#include "core/base/RyMutexLocker.h"
#include "support/net/SocketTestLoop.h"

#include <gtest/gtest.h>

#include <vector>

namespace ry::test {

class FullPool {
public:
    explicit FullPool(int firstWaitId)
    {
        RyCoreApplication* app = RyCoreApplication::instance();
        RyFiberPool& pool = app->fiberPool();
        // Work still on its way (deliveries of sockets just made) would take
        // places the parked fibers are meant to hold.
        loopUntil([&] { return app->TEST_keptDeliveryCount() == 0 && !pool.hasPendingWork(); },
                  "the loop settled before filling its pool");
        const int room = pool.admissionRoom(2);
        for (int i = 0; i < room; ++i) {
            const int id = firstWaitId + i;
            ids_.push_back(id);
            EXPECT_TRUE(app->tryPostOnLane(
                [this, id] {
                    ++parked_;
                    RyCoreApplication::suspendCurrentFiber(id);
                },
                2, false));
        }
        loopUntil([&] { return parked_ == room; }, "the pool filled with parked fibers");
    }
    ~FullPool()
    {
        for (const int id : ids_) {
            (void)RyCoreApplication::resumeWaitingFiber(id, 2);
        }
    }
    FullPool(const FullPool&) = delete;
    FullPool& operator=(const FullPool&) = delete;

private:
    std::vector<int> ids_;
    int parked_ = 0;
};

}  // namespace ry::test
