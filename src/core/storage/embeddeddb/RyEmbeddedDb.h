// The framework's embedded log-structured key-value store: its result type,
// its options and the store object.
//
// Every store operation answers a RyEmbeddedDbStatus: code 0 and an empty
// message on success, otherwise one of the codes below with a fixed text.
// File-layer failures (code 6) read "<fixed text>: <system error number>".
//
// The store object holds what the table writer needs: the options and the
// five directory paths, set before any table is written and never changed
// while the store is in use. writeTable_ reads only those paths and takes no
// lock, so flush, compaction and blob collection may write tables from their
// own threads at once (file ids keep their names apart).
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <vector>

class RyEmbeddedDbTestAccess;

// Result of every store operation. Codes and the texts that carry them:
//  0 success (empty message);
//  4 invalid argument: "cannot write empty table", "table entry too large",
//    "table entries not in ascending key order";
//  5 the store is not open or is closing;
//  6 I/O failure: the file layer's texts;
//  7 corrupt data: the table reader's texts.
struct [[nodiscard]] RyEmbeddedDbStatus {
    std::int32_t code = 0;
    RyString message;

    static constexpr std::int32_t kInvalidArgument = 4;
    static constexpr std::int32_t kNotOpen = 5;
    static constexpr std::int32_t kIoError = 6;
    static constexpr std::int32_t kCorrupt = 7;

    bool ok() const noexcept { return code == 0; }

    static RyEmbeddedDbStatus success() { return RyEmbeddedDbStatus{}; }
    static RyEmbeddedDbStatus failure(std::int32_t code, RyString message)
    {
        return RyEmbeddedDbStatus{code, std::move(message)};
    }
};

// The options of one store, given when it is opened.
struct RyEmbeddedDbOptions {
    RyString directory;
    bool readOnly = false;
    bool syncWrites = false;
    std::uint64_t level0StallTables = 20;
    std::uint64_t memtableBytes = 67108864;
    // Values longer than this many bytes go to blob files.
    std::uint64_t blobThreshold = 262144;
    // Capacity of the shared read context; table handles hold the context
    // only when this is not 0.
    std::uint64_t readContextBytes = 536870912;
    std::uint32_t maxImmutableMemtables = 2;
    bool changeNotifications = false;
};

namespace ryEmbeddedDbDetail {
class File_;
struct TableMeta_;
struct TableEntry_;
struct SparseIndexEntry_;
}  // namespace ryEmbeddedDbDetail

class RyEmbeddedDb {
public:
    RyEmbeddedDb();
    ~RyEmbeddedDb();
    RyEmbeddedDb(const RyEmbeddedDb&) = delete;
    RyEmbeddedDb& operator=(const RyEmbeddedDb&) = delete;

    const RyEmbeddedDbOptions& options() const noexcept { return options_; }

private:
    friend class RyEmbeddedDbTestAccess;

    // Writes `entries` as the table `meta.fileName` in tablesDir_: first under
    // that name + ".tmp" in tempDir_ (which must lie on the same file system),
    // flushed, then renamed into place, so the final name only ever holds a
    // whole table. Uses the record's kind, sequence range, record count, file
    // name and index name.
    // Refusals, before any file is touched (code 4): no entries "cannot write
    // empty table"; an entry encoding past 0xFFFFFFFF - 65536 - 8 bytes
    // "table entry too large"; keys not strictly ascending "table entries not
    // in ascending key order". A failed open, write, cut, flush or rename is
    // code 6 with the file layer's text, and leaves neither the ".tmp" nor the
    // final file.
    RyEmbeddedDbStatus writeTable_(const ryEmbeddedDbDetail::TableMeta_& meta,
                                   const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries) const;

    // Writes one block record (payload length, CRC-32, payload) at `offset`,
    // adds its sparse index entry and advances `offset`. An empty payload
    // writes nothing. A failed write is code 6 and changes nothing else.
    RyEmbeddedDbStatus writeTableBlock_(ryEmbeddedDbDetail::File_& file, std::uint64_t& offset,
                                        const RyByteArray& firstKey, const RyByteArray& payload,
                                        std::vector<ryEmbeddedDbDetail::SparseIndexEntry_>& index) const;

    RyEmbeddedDbOptions options_;
    // Manifest and "CURRENT"; the tables lie in its folder "tables".
    RyString rootDir_;
    RyString walDir_;
    RyString tablesDir_;
    RyString blobDir_;
    // Temporary table files.
    RyString tempDir_;
};
