/*
 * Checks how work reaches the thread an object belongs to, and how an alive token cancels it. The
 * token is a shared flag that is looked at when the work runs as well as when it is handed over,
 * so storing false turns queued work into nothing. Promises hold the worker thread still, which
 * lets the test decide what happens between post and run. On the caller's own thread the two
 * functions differ: runOnObjectThread calls at once, postToObjectThread queues.
 */
#include "core/remote/ObjectThread.h"

#include "core/base/AtomicThread.h"
#include "core/object/RyObject.h"
#include "core/remote/AliveToken.h"
#include "core/runtime/RyThread.h"
#include "support/loop/LoopFixture.h"
#include "support/loop/SpinUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using ry::test::spinUntil;

TEST(ObjectThreadTest, RunOnObjectThreadHopsAndDropsWorkForADeadObject)
{
    ry::test::runInLoop([] {
        RyThread worker(RyString("ObjectThreadWorker"));
        ASSERT_TRUE(worker.start());
        std::promise<RyObject*> made;
        // Created on the worker so that the object belongs to that thread; the future hands the
        // pointer back.
        worker.post([&] { made.set_value(new RyObject()); });
        RyObject* remote = made.get_future().get();
        ry::ipc::AliveToken token = ry::ipc::makeAliveToken();

        // Another thread's object: posted, run there.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        // Keeps the worker busy, so the check that nothing has run yet does not depend on timing.
        // The future is shared because a plain one could not be copied into the lambda.
        worker.post([opened] { opened.wait(); });
        std::atomic<bool> ran{false};
        std::thread::id ranOn;
        ry::ipc::runOnObjectThread(*remote, token, [&] {
            // Written before the atomic flag and read only after the flag is seen, so the plain
            // thread id needs no lock.
            ranOn = std::this_thread::get_id();
            ran = true;
        });
        EXPECT_FALSE(ran.load());
        gate.set_value();
        spinUntil([&] { return ran.load(); }, "the work posted to the object's thread");
        EXPECT_NE(ranOn, std::this_thread::get_id());

        // The object dies between the post and the run: the work is dropped.
        std::promise<void> second;
        std::shared_future<void> secondOpened = second.get_future().share();
        worker.post([secondOpened] { secondOpened.wait(); });
        bool droppedRan = false;
        ry::ipc::runOnObjectThread(*remote, token, [&] { droppedRan = true; });
        // The worker is still waiting at the gate, so the work is queued but has not started when
        // its token goes false.
        token->store(false);
        second.set_value();
        std::promise<void> drained;
        // Queued behind the dropped work. Once this has run, the dropped work has had its turn,
        // and droppedRan can be read without a race.
        worker.post([&] { drained.set_value(); });
        drained.get_future().get();
        EXPECT_FALSE(droppedRan);

        // Already dead: nothing, even on the object's own thread.
        RyObject local;
        bool calledDead = false;
        ry::ipc::runOnObjectThread(local, token, [&] { calledDead = true; });
        EXPECT_FALSE(calledDead);

        // The caller's own thread and a live token: at once.
        ry::ipc::AliveToken live = ry::ipc::makeAliveToken();
        bool calledNow = false;
        ry::ipc::runOnObjectThread(local, live, [&] { calledNow = true; });
        EXPECT_TRUE(calledNow);

        std::promise<void> deleted;
        // The object is deleted on the thread that made it, and before quit(), while the worker
        // still takes posts.
        worker.post([&] {
            delete remote;
            deleted.set_value();
        });
        deleted.get_future().get();
        worker.quit();
        worker.wait();
    });
}

TEST(ObjectThreadTest, PostToObjectThreadRunsAfterTheCurrentStepEvenOnItsOwnThread)
{
    ry::test::runInLoop([] {
        ry::atomic::Thread* self = ry::atomic::Thread::currentThread();
        ASSERT_NE(self, nullptr);
        ry::ipc::AliveToken token = ry::ipc::makeAliveToken();
        std::vector<int> order;
        EXPECT_NE(ry::ipc::postToObjectThread(self, token, [&] { order.push_back(2); }),
                  ry::atomic::PostResult::Refused);
        // Had the post run inline, the order would be 2, 1.
        order.push_back(1);
        ry::ipc::AliveToken dead = ry::ipc::makeAliveToken();
        bool deadRan = false;
        EXPECT_NE(ry::ipc::postToObjectThread(self, dead, [&] { deadRan = true; }), ry::atomic::PostResult::Refused);
        // Stored after the post was accepted but before the loop gets a turn, so only a check at
        // run time can stop the work.
        dead->store(false);
        spinUntil([&] { return order.size() == 2; }, "the work posted to the caller's own thread");
        EXPECT_EQ(order, (std::vector<int>{1, 2}));
        bool tail = false;
        (void)ry::ipc::postToObjectThread(self, token, [&] { tail = true; });
        // Waiting for a later post shows that the dead one was passed over and is not merely late.
        spinUntil([&] { return tail; }, "a post behind the one for the dead token");
        EXPECT_FALSE(deadRan);
    });
}
