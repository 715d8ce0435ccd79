// The loop's hot paths beside the peers a C++ developer would otherwise pick:
// posting a callable (same thread, and from a second thread, batched and
// streamed) against an io_context's post and run, parking and resuming a
// pooled fiber and the raw fiber switch against an fcontext switch pair. Each case is registered as
// "<Case>/framework" and "<Case>/plain", so one run prints the ratios; run
// with --benchmark_repetitions=3 (or more) for medians.
#include "bench/support/BenchRatio.h"

#include "core/platform/fiber/Fiber.h"
#include "core/runtime/RyCoreApplication.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/context/detail/fcontext.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 256;

RyCoreApplication& application()
{
    static RyCoreApplication* const app = RyCoreApplication::instance(true);
    return *app;
}

// Runs the loop's passes until `done` holds, sleeping when nothing is ready.
template <typename Done>
void runUntil(RyCoreApplication& app, Done done)
{
    while (!done()) {
        const int wait = app.processEvents(false);
        if (wait != 0 && !done()) {
            app.waitForWork(wait < 0 ? 1000 : wait);
        }
    }
}

// ---- post, same thread ----------------------------------------------------

void postSameThreadFramework(benchmark::State& state)
{
    RyCoreApplication& app = application();
    int ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            app.postEvent([&ran] { ++ran; });
        }
        runUntil(app, [&] { return ran >= kBatch; });
        ran = 0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void postSameThreadPlain(benchmark::State& state)
{
    boost::asio::io_context io(1);
    int ran = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            boost::asio::post(io, [&ran] { ++ran; });
        }
        io.run();
        io.restart();
        ran = 0;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// ---- post from a second thread ----------------------------------------------

// A poster thread that runs `round` once per go(): one batch, or one stream.
class Poster {
public:
    template <typename Round>
    explicit Poster(Round round)
        : thread_([this, round] {
              std::uint64_t seen = 0;
              for (;;) {
                  std::uint64_t now = round_.load(std::memory_order_acquire);
                  while (now == seen) {
                      round_.wait(seen, std::memory_order_acquire);
                      now = round_.load(std::memory_order_acquire);
                  }
                  if (stop_.load(std::memory_order_acquire)) {
                      return;
                  }
                  seen = now;
                  round();
              }
          })
    {
    }
    ~Poster()
    {
        stop_.store(true, std::memory_order_release);
        round_.fetch_add(1, std::memory_order_acq_rel);
        round_.notify_one();
        thread_.join();
    }
    void go()
    {
        round_.fetch_add(1, std::memory_order_acq_rel);
        round_.notify_one();
    }

private:
    std::atomic<std::uint64_t> round_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One round per iteration: the poster thread runs `round` (posting `items`
// callables that each count in `ran`), `drain` runs the consumer until all
// ran.
template <typename Round, typename Drain>
void posterRounds(benchmark::State& state, std::atomic<int>& ran, int items, Round round, Drain drain)
{
    {
        Poster poster(round);
        for (auto _ : state) {
            poster.go();
            drain(items);
            ran.store(0, std::memory_order_relaxed);
        }
    }
    state.SetItemsProcessed(state.iterations() * items);
}

// The framework's loop and an io_context, each run until `items` ran.
auto drainFramework(RyCoreApplication& app, const std::atomic<int>& ran)
{
    return [&app, &ran](int items) { runUntil(app, [&] { return ran.load(std::memory_order_relaxed) >= items; }); };
}

auto drainPlain(boost::asio::io_context& io, const std::atomic<int>& ran)
{
    return [&io, &ran](int items) {
        while (ran.load(std::memory_order_relaxed) < items) {
            io.run_one();
        }
    };
}

// Batched: the second thread posts kBatch items at once, the loop runs them.
void postSecondThreadFramework(benchmark::State& state)
{
    RyCoreApplication& app = application();
    std::atomic<int> ran{0};
    posterRounds(state, ran, kBatch, [&app, &ran] {
        for (int i = 0; i < kBatch; ++i) {
            app.postEvent([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
    }, drainFramework(app, ran));
}

void postSecondThreadPlain(benchmark::State& state)
{
    boost::asio::io_context io(2);
    auto guard = boost::asio::make_work_guard(io);
    std::atomic<int> ran{0};
    posterRounds(state, ran, kBatch, [&io, &ran] {
        for (int i = 0; i < kBatch; ++i) {
            boost::asio::post(io, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        }
    }, drainPlain(io, ran));
}

// Streaming: the second thread posts kStreamItems items one after another,
// never more than kStreamWindow ahead of the loop, so the loop sees a steady
// trickle rather than a batch.
constexpr int kStreamItems = 4096;
constexpr int kStreamWindow = 64;

template <typename Post>
void streamInto(Post post, const std::atomic<int>& ran)
{
    for (int sent = 0; sent < kStreamItems; ++sent) {
        while (sent - ran.load(std::memory_order_acquire) >= kStreamWindow) {
            std::this_thread::yield();
        }
        post();
    }
}

void postStreamFramework(benchmark::State& state)
{
    RyCoreApplication& app = application();
    std::atomic<int> ran{0};
    posterRounds(state, ran, kStreamItems, [&app, &ran] {
        streamInto([&] { app.postEvent([&ran] { ran.fetch_add(1, std::memory_order_release); }); }, ran);
    }, drainFramework(app, ran));
}

void postStreamPlain(benchmark::State& state)
{
    boost::asio::io_context io(2);
    auto guard = boost::asio::make_work_guard(io);
    std::atomic<int> ran{0};
    posterRounds(state, ran, kStreamItems, [&io, &ran] {
        streamInto([&] { boost::asio::post(io, [&ran] { ran.fetch_add(1, std::memory_order_release); }); }, ran);
    }, drainPlain(io, ran));
}

// ---- fcontext peer ------------------------------------------------------------

namespace ctx = boost::context::detail;

struct FcontextPair {
    static void entry(ctx::transfer_t from)
    {
        for (;;) {
            from = ctx::jump_fcontext(from.fctx, nullptr);
        }
    }
    FcontextPair() : stack(static_cast<char*>(std::malloc(kStack)))
    {
        context = ctx::make_fcontext(stack + kStack, kStack, &FcontextPair::entry);
    }
    ~FcontextPair() { std::free(stack); }
    // One switch there and one back.
    void pair() { context = ctx::jump_fcontext(context, nullptr).fctx; }

    static constexpr std::size_t kStack = 64 * 1024;
    char* stack;
    ctx::fcontext_t context;
};

void fcontextPair(benchmark::State& state)
{
    FcontextPair pair;
    for (auto _ : state) {
        pair.pair();
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- raw switch -----------------------------------------------------------------

ry::plat::Fiber* benchMain = nullptr;

void switchBackForever(void*)
{
    for (;;) {
        ry::plat::switchToFiber(benchMain);
    }
}

void rawSwitchFramework(benchmark::State& state)
{
    benchMain = ry::plat::threadMainFiber();
    ry::plat::Fiber* fiber = ry::plat::createFiber(64 * 1024, &switchBackForever, nullptr);
    for (auto _ : state) {
        ry::plat::switchToFiber(fiber);
    }
    ry::plat::deleteFiber(fiber);
    state.SetItemsProcessed(state.iterations());
}

// ---- park and resume through the pool ------------------------------------------

void parkResumeFramework(benchmark::State& state)
{
    RyCoreApplication& app = application();
    constexpr int kWaitId = 0x5eed0001;
    std::atomic<bool> stop{false};
    std::uint64_t rounds = 0;
    app.postEvent([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            RyCoreApplication::suspendCurrentFiber(kWaitId);
            ++rounds;
        }
    });
    runUntil(app, [&] { return app.fiberPool().stats().waitingFibers == 1; });
    std::uint64_t expected = 0;
    for (auto _ : state) {
        (void)RyCoreApplication::resumeWaitingFiber(kWaitId, 2);
        ++expected;
        while (rounds < expected) {
            (void)app.processEvents(false);
        }
    }
    stop.store(true, std::memory_order_relaxed);
    (void)RyCoreApplication::resumeWaitingFiber(kWaitId, 2);
    runUntil(app, [&] { return app.fiberPool().stats().waitingFibers == 0 && !app.fiberPool().hasPendingWork(); });
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(postSameThreadFramework)->Name("PostSameThread/framework");
BENCHMARK(postSameThreadPlain)->Name("PostSameThread/plain");
BENCHMARK(postSecondThreadFramework)->Name("PostSecondThread/framework")->UseRealTime();
BENCHMARK(postSecondThreadPlain)->Name("PostSecondThread/plain")->UseRealTime();
BENCHMARK(postStreamFramework)->Name("PostSecondThreadStream/framework")->UseRealTime();
BENCHMARK(postStreamPlain)->Name("PostSecondThreadStream/plain")->UseRealTime();
BENCHMARK(rawSwitchFramework)->Name("RawSwitchPair/framework");
BENCHMARK(fcontextPair)->Name("RawSwitchPair/plain");
BENCHMARK(parkResumeFramework)->Name("ParkResume/framework");
BENCHMARK(fcontextPair)->Name("ParkResume/plain");

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
