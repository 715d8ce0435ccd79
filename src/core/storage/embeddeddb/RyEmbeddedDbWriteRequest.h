// One write queued for the writer thread. The caller that queued it waits on
// `completed` until `done`; whoever completes it (the writer thread, or close
// failing the queue) sets `status` and `done` under `mutex` and broadcasts.
// The request's mutex is taken only once storeMutex is released.
#pragma once

#include "core/base/RyMutex.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBatch.h"

#include <condition_variable>
#include <vector>
#include <mutex>

namespace ryEmbeddedDbDetail {

struct WriteRequest_ {
    // ---- set before the request is queued, read-only afterwards until
    // its group's commit applies them (which moves their bytes into the
    // memtable) ----
    std::vector<RyEmbeddedDbBatch::Operation> operations;
    bool sync = false;

    // ---- behind mutex ----
    RyMutex mutex;
    std::condition_variable_any completed;
    bool done = false;
    RyEmbeddedDbStatus status;

    // Completes the request with `result` and wakes its waiter.
    void complete(RyEmbeddedDbStatus result)
    {
        std::lock_guard<RyMutex> lock(mutex);
        status = std::move(result);
        done = true;
        completed.notify_all();
    }
};

}  // namespace ryEmbeddedDbDetail
