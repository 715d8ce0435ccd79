// McpBridgeOffLoop: the heavy steps of a large call (reading and writing
// megabytes of JSON) run on a worker thread while the handler's fiber
// parks, so the bridge's one loop answers other requests meanwhile (a ping
// does not wait for a 16 MiB body to be parsed).
//
// run() parks in slices of kParkSliceMs and looks again, so it returns at
// most that long after the work ended; when the pool refuses the work, it
// runs in place. The work must touch only what no other fiber touches
// until run() returns.
//
// Threads: run on a fiber of the loop thread; the destructor waits for
// every worker, before the fibers whose data they use can go.
#pragma once

#include "core/runtime/RyThreadPool.h"

#include <cstddef>
#include <functional>

class McpBridgeOffLoop {
public:
    // Bodies, replies and results from this size on are worth a worker.
    static constexpr std::size_t kThresholdBytes = 256 * 1024;
    static constexpr int kParkSliceMs = 2;
    static constexpr int kWorkers = 2;

    McpBridgeOffLoop();
    ~McpBridgeOffLoop();
    McpBridgeOffLoop(const McpBridgeOffLoop&) = delete;
    McpBridgeOffLoop& operator=(const McpBridgeOffLoop&) = delete;

    void run(const std::function<void()>& work);

private:
    RyThreadPool pool_;
};
