// The invocation adapters: executor, hop rule, re-post, method adapter,
// payload applier, change callback and auto-unsubscribe closures.
#include "core/object/RyObject.h"
#include "core/remote/AliveToken.h"
#include "core/remote/AutoUnsubscribe.h"
#include "core/remote/ChangeCallbackCall.h"
#include "core/remote/LoopExecutor.h"
#include "core/remote/PayloadApplier.h"
#include "core/remote/ReceiverHop.h"
#include "core/remote/RemoteMethodAdapter.h"
#include "core/remote/Repost.h"
#include "core/remote/SubscribersRegistryTable.h"
#include "core/platform/thread/ThreadIdentity.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyThread.h"
#include "support/ipc/IpcTestSupport.h"
#include "support/loop/LoopFixture.h"
#include "core/runtime/RyFiberPool.h"
#include "support/loop/SpinUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

using ry::test::spinUntil;

}  // namespace

TEST(LoopExecutorTest, NullApplicationRunsInlineAndAnEmptyTaskThrows)
{
    ry::ipc::detail::LoopExecutor executor(nullptr);
    std::thread::id ranOn;
    // Without an application the task has finished when the call returns, so `ranOn` can be read
    // at once and must name the calling thread.
    executor([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_THROW(executor(std::function<void()>()), std::bad_function_call);
}

TEST(LoopExecutorTest, WithAnApplicationTheTaskRunsOnItsThreadLaterOnLaneZero)
{
    ry::test::runInLoop([] {
        RyCoreApplication* app = RyCoreApplication::instance();
        ry::ipc::detail::LoopExecutor executor(app);
        std::atomic<bool> ran{false};
        std::thread::id loopThread = std::this_thread::get_id();
        std::thread::id ranOn;
        // The call comes from a foreign thread, and the join blocks the loop's thread. The
        // executor must therefore post and return; if it waited for the task, neither thread could
        // go on.
        std::thread poster([&] { executor([&] { ranOn = std::this_thread::get_id(); ran = true; }); });
        poster.join();
        // The posted task gets its turn during this wait. It stores `ranOn` before `ran`, so once
        // `ran` is seen true the id may be read.
        spinUntil([&] { return ran.load(); }, "the executor's task");
        EXPECT_EQ(ranOn, loopThread);
    });
}

TEST(ReceiverHopTest, HopTable)
{
    ry::test::runInLoop([] {
        // Receiver on another RyThread: runs there, after the hop returned.
        RyThread worker(RyString("HopWorker"));
        ASSERT_TRUE(worker.start());
        std::promise<RyObject*> made;
        // The object is created on the worker, which makes that thread its home; the hop goes by
        // the receiver's thread, not by the caller's.
        worker.post([&] { made.set_value(new RyObject()); });
        RyObject* remote = made.get_future().get();
        ry::ipc::AliveToken token = ry::ipc::makeAliveToken();
        std::atomic<int> state{0};
        std::thread::id ranOn;
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        worker.post([opened] { opened.wait(); });  // the worker is busy until the gate opens
        // `ranOn` is written before `state`, so the thread that sees state 2 can read the id
        // without a race.
        ry::ipc::detail::runOnReceiverThread(remote, token, [&] {
            ranOn = std::this_thread::get_id();
            state = 2;
        });
        EXPECT_EQ(state.load(), 0);  // posted, not run
        gate.set_value();
        spinUntil([&] { return state.load() == 2; }, "the hopped item");
        EXPECT_NE(ranOn, std::this_thread::get_id());

        // Receiver on the current thread: directly, in call order.
        RyObject local;
        std::vector<int> order;
        for (int i = 1; i <= 3; ++i) {
            // A receiver that lives on this thread needs no post: each item has run when its call
            // returns, so the order is checked without any wait.
            ry::ipc::detail::runOnReceiverThread(&local, token, [&order, i] { order.push_back(i); });
        }
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

        // A false token: nothing happens.
        ry::ipc::AliveToken dead = ry::ipc::makeAliveToken();
        dead->store(false);
        bool called = false;
        // The receiver is on this thread, where a live token would have run the item at once.
        // Checking right after the call is therefore enough to show that it was dropped.
        ry::ipc::detail::runOnReceiverThread(&local, dead, [&] { called = true; });
        EXPECT_FALSE(called);

        std::promise<void> deleted;
        // The object is deleted on its own thread, and the promise is awaited before quit, so the
        // worker's loop is still running when the deletion is due.
        worker.post([&] {
            delete remote;
            deleted.set_value();
        });
        deleted.get_future().get();
        worker.quit();
        worker.wait();
    });
}

TEST(RepostTest, RetriesWithBackOffUntilTheAttemptAnswersTrue)
{
    ry::test::runInLoop([] {
        int attempts = 0;
        bool finished = false;
        ry::ipc::detail::repostLater([&] {
            ++attempts;
            // Attempts 1 to 3 answer false and are tried again; the fourth answers true, which
            // ends the series with the count at 4.
            finished = attempts == 4;
            return finished;
        });
        EXPECT_EQ(attempts, 0);  // never inline
        spinUntil([&] { return finished; }, "the fourth attempt");
        EXPECT_EQ(attempts, 4);
    });
}

TEST(RepostTest, DoesNothingWithoutAnApplication)
{
    // A precondition of the case: an application left over from another test would accept the
    // work, and the check below would prove nothing.
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    bool called = false;
    ry::ipc::detail::repostLater([&] {
        called = true;
        return true;
    });
    EXPECT_FALSE(called);
    // Finding no application must not make repostLater create one.
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);
}

namespace {

// Plays the handler object behind the remote methods, with one method for each request shape. Each
// call logs its arguments joined by commas and returns `answer`, so a test can check both what
// arrived and that the result is passed back.
struct Recorder {
    std::vector<std::string> seen;
    bool answer = true;
    bool none()
    {
        seen.push_back("none");
        return answer;
    }
    bool one(RyString a)
    {
        seen.push_back(a.toStdString());
        // Overwrites its own parameter. If the adapter handed over the record's string instead of
        // a copy, the record would read "changed" afterwards.
        a = RyString("changed");
        return answer;
    }
    bool two(RyString a, RyString b)
    {
        seen.push_back(a.toStdString() + "," + b.toStdString());
        return answer;
    }
    bool three(RyString a, RyString b, RyString c)
    {
        seen.push_back(a.toStdString() + "," + b.toStdString() + "," + c.toStdString());
        return answer;
    }
    bool flag(RyString a, RyString b, bool f)
    {
        seen.push_back(a.toStdString() + "," + b.toStdString() + "," + (f ? "true" : "false"));
        return answer;
    }
};

// Applies a request record through PayloadApplier into an adapter, the way
// the request callbacks of remote methods do.
template <typename Adapter, typename... A>
bool applyRequest(Adapter adapter, std::tuple<std::uint64_t, std::uint32_t, RyString, A...>& record,
                  std::uint64_t& callId, std::uint32_t& pid, RyString& client)
{
    bool result = false;
    // Splits the record as a request callback does: the first three fields are call id, process id
    // and client, and the rest go to the method. The callback returns nothing, so the adapter's
    // answer leaves through `result`. The arguments are by-value copies, so moving them on does
    // not touch the record.
    auto callback = [&](std::uint64_t id, std::uint32_t p, RyString c, A... args) {
        callId = id;
        pid = p;
        client = c;
        result = adapter(std::move(args)...);
    };
    ry::ipc::detail::PayloadApplier::apply(callback, record);
    return result;
}

}  // namespace

TEST(RemoteMethodAdapterTest, FiveRequestShapesInRecordOrderWithFreshCopies)
{
    // Runs with both answers, so an adapter that returned a fixed value would fail one of the
    // rounds.
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "handler answers true" : "handler answers false");
        Recorder r;
        r.answer = answer;
        std::uint64_t id = 0;
        std::uint32_t pid = 0;
        RyString client;

        // The smallest record has the three leading fields alone, so the method is called without
        // arguments.
        std::tuple<std::uint64_t, std::uint32_t, RyString> r0{7, 42, RyString("cli")};
        EXPECT_EQ(applyRequest(ry::ipc::RemoteMethodAdapter<Recorder>(&r, &Recorder::none), r0, id, pid, client),
                  answer);
        EXPECT_EQ(id, 7u);
        EXPECT_EQ(pid, 42u);
        EXPECT_EQ(client, RyString("cli"));

        std::tuple<std::uint64_t, std::uint32_t, RyString, RyString> r1{8, 43, RyString("c"), RyString("a")};
        EXPECT_EQ(applyRequest(ry::ipc::RemoteMethodAdapter<Recorder, RyString>(&r, &Recorder::one), r1, id, pid,
                               client),
                  answer);
        EXPECT_EQ(std::get<3>(r1), RyString("a"));  // the record is left as it was

        std::tuple<std::uint64_t, std::uint32_t, RyString, RyString, RyString> r2{9, 44, RyString("c"), RyString("a"),
                                                                                  RyString("b")};
        EXPECT_EQ(applyRequest(ry::ipc::RemoteMethodAdapter<Recorder, RyString, RyString>(&r, &Recorder::two), r2, id,
                               pid, client),
                  answer);

        std::tuple<std::uint64_t, std::uint32_t, RyString, RyString, RyString, RyString> r3{
            10, 45, RyString("c"), RyString("a"), RyString("b"), RyString("c3")};
        EXPECT_EQ(applyRequest(ry::ipc::RemoteMethodAdapter<Recorder, RyString, RyString, RyString>(&r,
                                                                                                    &Recorder::three),
                               r3, id, pid, client),
                  answer);

        std::tuple<std::uint64_t, std::uint32_t, RyString, RyString, RyString, bool> rf{
            11, 46, RyString("c"), RyString("x"), RyString("y"), true};
        EXPECT_EQ(applyRequest(ry::ipc::RemoteMethodAdapter<Recorder, RyString, RyString, bool>(&r, &Recorder::flag),
                               rf, id, pid, client),
                  answer);
        // The same variables are reused for each shape, so these values show that the last
        // record's own head was delivered.
        EXPECT_EQ(id, 11u);
        EXPECT_EQ(pid, 46u);

        // Five calls, in the order made. The client texts "cli" and "c" do not appear, which shows
        // that the leading fields stay out of the method's arguments.
        EXPECT_EQ(r.seen, (std::vector<std::string>{"none", "a", "a,b", "a,b,c3", "x,y,true"}));
    }
}

TEST(ChangeCallbackCallTest, CallsWithTheValueAndAnEmptyCallbackThrows)
{
    int seen = 0;
    // The value is given at construction and kept in the object, so the call itself takes no
    // argument and can be run later as a plain task.
    ry::ipc::detail::ChangeCallbackCall<int> call([&](const int& v) { seen = v; }, 5);
    call();
    EXPECT_EQ(seen, 5);
    // An empty callback is accepted at construction; the exception comes only when the object is
    // called.
    ry::ipc::detail::ChangeCallbackCall<RyString> empty(std::function<void(const RyString&)>(), RyString("x"));
    EXPECT_THROW(empty(), std::bad_function_call);
}

TEST(AutoUnsubscribeTest, WatchClosureWithoutApplicationRemovesTheEntryOnce)
{
    const RyString domain(ry::test::uniqueIpcName("auto"));
    const RyString object("obj"), channel("chan"), tag("t");
    const std::uint32_t pid = ry::plat::currentProcessId();
    ry::ipc::detail::addSubscriber(domain, object, channel, pid, tag);
    ry::ipc::detail::addSubscriber(domain, object, channel, pid, tag);  // refCount 2 (shared)
    ry::ipc::detail::AutoUnsubscribeWatch closure;
    closure.watchId = 77;  // no application: the dispatcher is not touched
    closure.domain = domain;
    closure.object = object;
    closure.signal = channel;
    closure.pid = pid;
    closure.tag = tag;
    // The once-only flag sits behind a shared pointer, so copies of the closure share it and the
    // entry is given up once between them.
    closure.done = std::make_shared<std::atomic<bool>>(false);
    closure();
    closure();  // done already: no second removal
    // Two adds less one removal leave one reference, so the process is still listed. Had the
    // second call removed as well, the list would be empty here.
    EXPECT_EQ(ry::ipc::detail::subscriberPids(domain, object, channel).size(), 1u);
    // Drops the remaining reference, which takes the process off the list and leaves no entry
    // behind in the shared table.
    ry::ipc::detail::unregisterSubscriber(domain, object, channel, pid, tag);
    EXPECT_TRUE(ry::ipc::detail::subscriberPids(domain, object, channel).empty());
}

TEST(ReceiverHopTest, HopsMetByAFullLaneAreKeptAndRunInTheOrderTheyWereMade)
{
    ry::test::runInLoop(
        [] {
            RyThread worker(RyString("HopSaturated"));
            ASSERT_TRUE(worker.start());
            std::promise<std::pair<RyObject*, RyCoreApplication*>> made;
            std::promise<void> gate;
            std::shared_future<void> opened = gate.get_future().share();
            worker.post([&, opened] {
                RyCoreApplication* app = RyCoreApplication::instance();
                // The pool is cut down before the loop is held, so that plain posts soon meet a
                // refusal.
                app->fiberPool().setConfig(RyFiberPool::Config{1, 1, 0, 256 * 1024});
                // Fulfilled before the wait on the gate; the main thread needs both pointers while
                // the worker is still held.
                made.set_value({new RyObject(), app});
                opened.wait();  // holds the worker's loop
            });
            auto [remote, workerApp] = made.get_future().get();
            const auto before = workerApp->fiberPool().stats().rejected;
            // Fills the worker's lane with empty tasks until the refusal count moves. The limit of
            // 100000 ends the loop if nothing is ever refused, and the assertion after it then
            // fails the case.
            for (int i = 0; i < 100000 && workerApp->fiberPool().stats().rejected == before; ++i) {
                worker.post([] {});
            }
            ASSERT_GT(workerApp->fiberPool().stats().rejected, before) << "the worker's lane 2 never refused";
            // Taken again after the filling, as the mark that the hops must not move.
            const auto rejected = workerApp->fiberPool().stats().rejected;
            ry::ipc::AliveToken token = ry::ipc::makeAliveToken();
            // Touched only on the worker's thread once the gate opens.
            std::vector<int> order;
            std::atomic<int> ran{0};
            constexpr int kHops = 50;
            for (int i = 0; i < kHops; ++i) {
                // Made while the lane is full and the loop is held. The captures by reference hold
                // because the test waits for the hops before `order` and `ran` go away.
                ry::ipc::detail::runOnReceiverThread(remote, token, [&order, &ran, i] {
                    order.push_back(i);
                    ran.fetch_add(1);
                });
            }
            EXPECT_EQ(workerApp->fiberPool().stats().rejected, rejected);  // kept, not refused
            gate.set_value();
            spinUntil([&] { return ran.load() == kHops; }, "the kept hops");
            std::vector<int> expected(kHops);
            // The hops log their index, so the expected record is 0 to 49 without a gap, a repeat
            // or a swap.
            std::iota(expected.begin(), expected.end(), 0);
            std::promise<std::vector<int>> seen;
            // The last hop may still hold the worker's only fiber when `ran`
            // says done, and a plain post would then be refused: the read-out
            // goes as one more hop, kept in order behind the others.
            ry::ipc::detail::runOnReceiverThread(remote, token, [&, remote = remote] {
                // Read on the worker, the thread that filled `order`, and handed over by value
                // through the promise. The receiver is deleted here too, on its own thread and
                // after the last hop that needs it.
                seen.set_value(order);
                delete remote;
            });
            // Waits for the read-out, which also means that the worker has no more use for the
            // locals captured by reference except to finish the deletion before it quits.
            EXPECT_EQ(seen.get_future().get(), expected);
            worker.quit();
            worker.wait();
        },
        std::chrono::milliseconds(30000));
}
