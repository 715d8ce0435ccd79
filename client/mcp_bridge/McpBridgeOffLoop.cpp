/*
 * Moves a piece of work to a small pool and keeps the calling fiber waiting in a nested event loop
 * until a shared flag reports the end.
 */
#include "client/mcp_bridge/McpBridgeOffLoop.h"

#include "core/runtime/RyCallableRunnable.h"
#include "core/runtime/RyEventLoop.h"

#include <atomic>
#include <memory>

McpBridgeOffLoop::McpBridgeOffLoop()
{
    pool_.setMaxThreadCount(kWorkers);
}

McpBridgeOffLoop::~McpBridgeOffLoop()
{
    (void)pool_.waitForDone(-1);
}

void McpBridgeOffLoop::run(const std::function<void()>& work)
{
    // Shared, so the flag outlives run() if the worker is still leaving its callable.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // A pointer is enough, since run() does not return before the work has ended.
    const std::function<void()>* job = &work;
    auto* runnable = new RyCallableRunnable([job, done] {
        (*job)();
        // Pairs with the acquire load below: once the flag is seen, so are the results of the
        // work.
        done->store(true, std::memory_order_release);
    });
    if (!pool_.tryStart(runnable)) {
        // A refused runnable was not taken over by the pool, so it is freed here.
        delete runnable;
        work();
        return;
    }
    RyEventLoop loop;
    while (!done->load(std::memory_order_acquire))
        loop.exec(kParkSliceMs);
}
