// The store's lifecycle steps that work on its shared state as a whole.
// Holds only a pointer to the store; the store's locking rules apply.
#pragma once

class RyEmbeddedDb;

namespace ryEmbeddedDbDetail {

class LifecycleManager_ {
public:
    explicit LifecycleManager_(RyEmbeddedDb& db) noexcept : db_(db) {}

    // The close sequence, apiMutex held, on the owner's thread:
    //  1. acceptingOperations cleared; closing set and the close generation
    //     advanced, so no background task commits from here on;
    //  2. unless the store is readOnly or holds no lock file: the durable
    //     flush (a failure is logged at error level with its message, and
    //     close goes on), the writer stopped, the queued writes failed, a
    //     running background flush waited for, then the final flush of
    //     every memtable into level-0 tables (flushAllSync_);
    //  3. the pool waited for until idle, however long: a warning "embedded
    //     database close is waiting for background work" after each wait
    //     step (closeWaitStepMs) that ends with work still running;
    //  4. change notifications released, the WAL closed, the lock file
    //     released;
    //  5. reset.
    // A store neither accepting operations nor holding a lock file skips 2
    // and 4.
    void close();

    // Completes every queued write request with code 5 "database is
    // closing", in queue order. The queue is taken under storeMutex, each
    // request's own mutex only after storeMutex is released. Wakes
    // durable-flush callers, who wait for the queue to empty once the writer
    // stopped.
    void failPendingWrites_();

    // Under storeMutex, every field back to its initial value: the manifest
    // state 0, 0, 1, 1, 2, 1 with no tables, fresh memtables, no open tables,
    // no queued writes, every flag clear, the sequences 0, 0 and 1, the
    // statistics 0, lastError success and the directory paths empty.
    void resetState_();

private:
    // Until the pool has no queued or running task; see close.
    void waitForBackgroundWork_();

    RyEmbeddedDb& db_;
};

}  // namespace ryEmbeddedDbDetail
