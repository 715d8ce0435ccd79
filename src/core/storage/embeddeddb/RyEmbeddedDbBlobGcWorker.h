// Blob garbage collection: once a blob file holds no live value or at least
// 30 % garbage, the whole primary set is rewritten into one level-1 table
// and one new blob file, and every old primary table and blob file goes.
// Index tables are left alone. Holds only a reference to the store; the
// store's locking rules apply.
#pragma once

#include <cstdint>

class RyEmbeddedDb;

namespace ryEmbeddedDbDetail {

class BlobGcManager_ {
public:
    explicit BlobGcManager_(RyEmbeddedDb& db) noexcept : db_(db) {}

    // storeMutex held: no collection may start or commit now (closing,
    // read-only, a compaction scheduled, or a memtable holding data).
    bool storeBusy() const;

    // A blob file of `size` bytes of which `liveBytes` are referred to is
    // worth a rewrite: nothing live, or (size - live) x 100 >= size x 30 in
    // signed integers with the difference clamped at 0 (never for an empty
    // file with live bytes).
    static bool fileQualifies(std::uint64_t size, std::uint64_t liveBytes) noexcept;

    // The task, scheduled in close generation `generation`. Under
    // storeMutex, while the store is idle, it collects the live records with
    // their blob values; then, unlocked, looks for the first blob file
    // (ascending name) that qualifies (fileQualifies). Then it writes the live records as one level-1
    // table, values longer than blobThreshold in one new blob file, and
    // commits them in place of every primary table, unless a write, a
    // commit or a close came in between (abandoned: the new files go). A
    // failed manifest write restores the table set exactly. Old tables go
    // after a durable commit, old blob files once the last read view made
    // before it is let go. A table or blob file that cannot be read ends the
    // task with "blob collection stopped: cannot read <file>", logged once
    // per file; other failures log their text and delete the new files.
    void runBlobGc(std::uint64_t generation);

private:
    RyEmbeddedDb& db_;
};

}  // namespace ryEmbeddedDbDetail
