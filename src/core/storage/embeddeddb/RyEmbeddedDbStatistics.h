// The counters of one store since it was last reset (opened or closed), as
// RyEmbeddedDb::statistics() copies them. A plain value.
#pragma once

#include <cstdint>

struct RyEmbeddedDbStatistics {
    std::uint64_t flushesCompleted = 0;
    std::uint64_t compactionsCompleted = 0;
    std::uint64_t blobBytesWritten = 0;
    std::uint64_t blobBytesRead = 0;
    // Write requests waiting for the writer thread now.
    std::uint64_t queuedWriteRequests = 0;

    // The write side: requests answered with success, the groups they went
    // in, WAL bytes appended, WAL flushes, memtables frozen, writes held at
    // either stall and the time they waited.
    std::uint64_t writesCompleted = 0;
    std::uint64_t writeGroups = 0;
    std::uint64_t walBytesWritten = 0;
    std::uint64_t walSyncs = 0;
    std::uint64_t memtablesFrozen = 0;
    std::uint64_t memtableStalls = 0;
    std::uint64_t level0Stalls = 0;
    std::uint64_t stallMicros = 0;

    // The read side: gets answered and those that found a value, tables a
    // bloom test skipped, blocks searched, read-context hits and misses,
    // scans answered.
    std::uint64_t getsCompleted = 0;
    std::uint64_t getsFound = 0;
    std::uint64_t bloomSkips = 0;
    std::uint64_t blocksSearched = 0;
    std::uint64_t readContextHits = 0;
    std::uint64_t readContextMisses = 0;
    std::uint64_t scansCompleted = 0;

    // Background work and recovery.
    std::uint64_t levelOneMergesCompleted = 0;
    std::uint64_t blobCollectionsCompleted = 0;
    std::uint64_t blobCollectionsAbandoned = 0;
    std::uint64_t backgroundErrors = 0;
    std::uint64_t walFilesReplayed = 0;
    std::uint64_t walRecordsReplayed = 0;

    friend bool operator==(const RyEmbeddedDbStatistics&, const RyEmbeddedDbStatistics&) = default;
};
