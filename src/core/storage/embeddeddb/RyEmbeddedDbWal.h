// The write-ahead log: the writes not yet in a table, one record per write
// request, in "WAL-<id>.log" files of walDir.
//
// File: 16 bytes of header ("RYDBWAL1", u32 version 1, u32 0), then records.
// Record: u32 payload length, u32 CRC-32 of the payload, the payload: u64
// first sequence, u32 operation count (at least 1), then per operation a u8
// type (0 put, 1 remove), the length-prefixed key and, for a put, the
// length-prefixed value and the index section (RyEmbeddedDbRecord.h). The
// operations take the sequences first ... first + count - 1. Integers are
// unsigned little-endian.
//
// WalWriter_ and WalReader_ are used by one thread at a time; the writer
// thread owns the store's WalWriter_.
#pragma once

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBatch.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace ryEmbeddedDbDetail {

inline constexpr std::uint64_t kWalHeaderBytes = 16;
inline constexpr std::uint32_t kWalVersion = 1;
// Length and CRC-32 before each payload.
inline constexpr std::uint64_t kWalRecordHeaderBytes = 8;

// "WAL-" + id in decimal + ".log".
RyString walFileName(std::uint64_t walId);

// The payload bytes of the record for `operations`, without the 8 bytes of
// length and CRC, so a writer can refuse a batch that would not fit a u32.
std::uint64_t walPayloadBytes(const std::vector<RyEmbeddedDbBatch::Operation>& operations);

// Appends the whole record (length, CRC, payload) to `out`. The caller keeps
// the payload below 2^32 bytes and `operations` not empty.
void appendWalRecord(RyByteArray& out, std::uint64_t firstSequence,
                     const std::vector<RyEmbeddedDbBatch::Operation>& operations);

struct WalRecord_ {
    std::uint64_t firstSequence = 0;
    std::vector<RyEmbeddedDbBatch::Operation> operations;
    // Where the record starts in its file.
    std::uint64_t offset = 0;

    std::uint64_t lastSequence() const noexcept { return firstSequence + operations.size() - 1; }
};

class WalWriter_ {
public:
    // Creates (or empties) `path`, writes the header, flushes the data and
    // then the folder, so the file exists whole before any record is
    // acknowledged. The file layer's text on failure, the file closed.
    bool create(const RyString& path, RyString* error = nullptr);
    // One append of already encoded records at the end of the file.
    bool append(const RyByteArray& records, RyString* error = nullptr);
    // The appended bytes are on disk.
    bool sync(RyString* error = nullptr);
    void close() noexcept;

    bool isOpen() const noexcept { return file_.isOpen(); }
    // Header and records written so far.
    std::uint64_t bytes() const noexcept { return bytes_; }
    const RyString& path() const noexcept { return file_.path(); }

private:
    File_ file_;
    std::uint64_t bytes_ = 0;
};

class WalReader_ {
public:
    // Reads every record of the WAL file at `path`. A header that is not the
    // one above is code 7 "corrupt WAL file: <name>"; an unreadable file is
    // code 6 with the file layer's text. A record that does not fit in the
    // file, fails its CRC or does not decode ends the reading: the records
    // before it are answered, `damaged` is set and `damageOffset` says where
    // it starts; whether that is a torn tail or damage is the caller's
    // choice (only the newest file may end torn). With `heldThrough` above
    // 0, a record whose sequences all lie at or below it is checked the same
    // way but left out of `records` (its data is in a table already). With
    // `soundRecordOffset`, a damaged file is searched on for a sound record
    // (length and CRC that check, a payload that decodes, sequences above
    // those read): its offset, or 0 when none follows, which only a torn
    // tail leaves.
    RyEmbeddedDbStatus read(const RyString& path, std::vector<WalRecord_>& records, bool& damaged,
                            std::uint64_t& damageOffset, std::uint64_t heldThrough = 0,
                            std::uint64_t* soundRecordOffset = nullptr);
    // The same reading, each record handed to `visit` once it is decoded
    // and checked instead of gathered, so that a replay holds one record at
    // a time. `visit` may take the operations' contents; the record is
    // reused for the next one. The records before a damaged one have been
    // visited when the reading ends.
    RyEmbeddedDbStatus readEach(const RyString& path, const std::function<void(WalRecord_&)>& visit, bool& damaged,
                                std::uint64_t& damageOffset, std::uint64_t heldThrough = 0,
                                std::uint64_t* soundRecordOffset = nullptr);
};

}  // namespace ryEmbeddedDbDetail
