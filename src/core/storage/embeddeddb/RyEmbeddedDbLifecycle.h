// The store's lifecycle steps that work on its shared state as a whole.
// Holds only a pointer to the store; the store's locking rules apply.
#pragma once

class RyEmbeddedDb;

namespace ryEmbeddedDbDetail {

class LifecycleManager_ {
public:
    explicit LifecycleManager_(RyEmbeddedDb& db) noexcept : db_(db) {}

    // Under storeMutex, every field back to its initial value: the manifest
    // state 0, 0, 1, 1, 2, 1 with no tables, fresh memtables, no open tables,
    // no queued writes, every flag clear, the sequences 0, 0 and 1, the
    // statistics 0, lastError success and the directory paths empty.
    void resetState_();

private:
    RyEmbeddedDb& db_;
};

}  // namespace ryEmbeddedDbDetail
