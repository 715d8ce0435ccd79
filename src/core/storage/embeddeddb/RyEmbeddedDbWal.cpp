#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"

#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbRecord.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace ryEmbeddedDbDetail {

namespace {

// A put's value at least this long goes into the group buffer by one copy
// instead of a fill and a copy.
constexpr std::uint64_t kAppendedValueBytes = 4096;

constexpr char kWalMagic[8] = {'R', 'Y', 'D', 'B', 'W', 'A', 'L', '1'};
// First sequence and operation count.
constexpr std::uint64_t kPayloadHeadBytes = 12;

using Operation = RyEmbeddedDbBatch::Operation;

bool readOperation(ByteReader_& reader, Operation& operation)
{
    std::uint8_t type = 0;
    if (!reader.readU8(type) || type > 1 || !reader.readBytes(operation.key))
        return false;
    operation.type = static_cast<Operation::Type>(type);
    if (operation.type == Operation::Type::Remove)
        return true;
    return reader.readBytes(operation.value) && readIndexSection(reader, operation.indexKeys);
}

// Checks a payload as decodePayload does, keeping nothing; answers its last
// sequence.
bool checkPayload(const char* begin, const char* end, std::uint64_t& lastSequence)
{
    ByteReader_ reader(begin, end);
    std::uint64_t first = 0;
    std::uint32_t count = 0;
    if (!reader.readU64(first) || !reader.readU32(count) || count == 0 || first == 0 ||
        first + (count - 1) < first)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t type = 0;
        std::uint32_t length = 0;
        if (!reader.readU8(type) || type > 1 || !reader.readU32(length) || !reader.skip(length))
            return false;
        if (type == static_cast<std::uint8_t>(Operation::Type::Put) &&
            (!reader.readU32(length) || !reader.skip(length) || !skipIndexSection(reader)))
            return false;
    }
    lastSequence = first + (count - 1);
    return reader.atEnd();
}

bool decodePayload(const char* begin, const char* end, WalRecord_& record)
{
    ByteReader_ reader(begin, end);
    std::uint32_t count = 0;
    if (!reader.readU64(record.firstSequence) || !reader.readU32(count) || count == 0 ||
        record.firstSequence == 0 || record.firstSequence + (count - 1) < record.firstSequence)
        return false;
    // The count is checked against the bytes as they are read, never used
    // to size the list.
    for (std::uint32_t i = 0; i < count; ++i) {
        Operation operation;
        if (!readOperation(reader, operation))
            return false;
        record.operations.push_back(std::move(operation));
    }
    return reader.atEnd();
}

// Whether a whole record (length that fits, CRC that matches, a payload
// that decodes, sequences above `afterSequence`) starts at `offset`.
bool soundRecordAt(const char* data, std::uint64_t size, std::uint64_t offset, std::uint64_t afterSequence)
{
    if (size - offset < kWalRecordHeaderBytes + kPayloadHeadBytes)
        return false;
    const std::uint64_t payloadBytes = loadU32(data + offset);
    if (payloadBytes < kPayloadHeadBytes || payloadBytes > size - offset - kWalRecordHeaderBytes)
        return false;
    const char* payload = data + offset + kWalRecordHeaderBytes;
    // Cheap refusals before the CRC: most offsets inside a record fail here.
    if (loadU64(payload) <= afterSequence || loadU32(payload + 8) == 0)
        return false;
    std::uint64_t lastSequence = 0;
    return ryEmbeddedDbDetail::crc32(payload, static_cast<std::size_t>(payloadBytes)) == loadU32(data + offset + 4) &&
           checkPayload(payload, payload + payloadBytes, lastSequence);
}

// The first offset after the damaged record at `damage` where a sound record
// starts, 0 when none does. A torn tail (a write cut short) is never
// followed by one; a flipped or overwritten record in mid-file is. The
// record after the damaged one where its own length says is tried first, as
// a flip in a payload leaves that length intact; then every offset.
std::uint64_t soundRecordAfter(const char* data, std::uint64_t size, std::uint64_t damage,
                               std::uint64_t afterSequence)
{
    if (size - damage >= kWalRecordHeaderBytes) {
        const std::uint64_t next = damage + kWalRecordHeaderBytes + loadU32(data + damage);
        if (next < size && soundRecordAt(data, size, next, afterSequence))
            return next;
    }
    for (std::uint64_t offset = damage + 1; offset < size; ++offset)
        if (soundRecordAt(data, size, offset, afterSequence))
            return offset;
    return 0;
}

}  // namespace

RyString walFileName(std::uint64_t walId)
{
    return RyString("WAL-") + RyString::number(static_cast<unsigned long long>(walId)) + ".log";
}

std::uint64_t walPayloadBytes(const std::vector<Operation>& operations)
{
    std::uint64_t bytes = kPayloadHeadBytes;
    for (const Operation& operation : operations) {
        bytes += 1 + 4 + operation.key.size();
        if (operation.type == Operation::Type::Put)
            bytes += 4 + operation.value.size() + indexSectionBytes(operation.indexKeys);
    }
    return bytes;
}

void appendWalRecord(RyByteArray& out, std::uint64_t firstSequence, const std::vector<Operation>& operations)
{
    const std::uint64_t start = out.size();
    const std::uint64_t payloadBytes = walPayloadBytes(operations);
    // Growing `out` fills the new bytes before they are written over: for
    // small operations one growth is the cheapest way in, but a long value
    // would be written twice, so long values are appended instead.
    const bool longValues = std::any_of(operations.begin(), operations.end(), [](const Operation& operation) {
        return operation.type == Operation::Type::Put && operation.value.size() >= kAppendedValueBytes;
    });
    if (!longValues) {
        // The header's eight bytes first, filled in once the payload's CRC
        // is known.
        out.resize(start + kWalRecordHeaderBytes + payloadBytes);
        char* const payload = out.data() + start + kWalRecordHeaderBytes;
        char* at = putU64(payload, firstSequence);
        at = putU32(at, static_cast<std::uint32_t>(operations.size()));
        for (const Operation& operation : operations) {
            at = putU8(at, static_cast<std::uint8_t>(operation.type));
            at = putBytes(at, operation.key);
            if (operation.type == Operation::Type::Put) {
                at = putBytes(at, operation.value);
                at = putIndexSection(at, operation.indexKeys);
            }
        }
    } else {
        // The same bytes, each operation grown for its own fixed fields and
        // its long value appended.
        const auto grow = [&out](std::uint64_t bytes) {
            const std::uint64_t at = out.size();
            out.resize(at + bytes);
            return out.data() + at;
        };
        char* at = grow(kWalRecordHeaderBytes + kPayloadHeadBytes) + kWalRecordHeaderBytes;
        at = putU64(at, firstSequence);
        (void)putU32(at, static_cast<std::uint32_t>(operations.size()));
        for (const Operation& operation : operations) {
            const bool put = operation.type == Operation::Type::Put;
            const bool appended = put && operation.value.size() >= kAppendedValueBytes;
            const std::uint64_t inValue = !put ? 0 : appended ? 4 : 4 + operation.value.size();
            at = grow(1 + 4 + operation.key.size() + inValue);
            at = putU8(at, static_cast<std::uint8_t>(operation.type));
            at = putBytes(at, operation.key);
            if (!put)
                continue;
            if (appended) {
                (void)putU32(at, static_cast<std::uint32_t>(operation.value.size()));
                out.append(operation.value.data(), operation.value.size());
            } else {
                (void)putBytes(at, operation.value);
            }
            (void)putIndexSection(grow(indexSectionBytes(operation.indexKeys)), operation.indexKeys);
        }
    }
    char* header = out.data() + start;
    const char* const payload = header + kWalRecordHeaderBytes;
    header = putU32(header, static_cast<std::uint32_t>(payloadBytes));
    (void)putU32(header, ryEmbeddedDbDetail::crc32(payload, static_cast<std::size_t>(payloadBytes)));
}

bool WalWriter_::create(const RyString& path, RyString* error)
{
    bytes_ = 0;
    RyByteArray header(kWalMagic, sizeof kWalMagic);
    appendU32(header, kWalVersion);
    appendU32(header, 0);
    if (!file_.open(path, 2, error))
        return false;
    // Mode 2 empties the file, so a leftover of the same name never shows
    // its old records behind the new header.
    if (!file_.append(header.data(), header.size(), nullptr, error) || !file_.sync(error) ||
        !syncDirectory(parentDirOfPath(path), error)) {
        file_.close();
        return false;
    }
    // Appends from here on go to the end, in one call each.
    if (!file_.open(path, 4, error))
        return false;
    bytes_ = header.size();
    return true;
}

bool WalWriter_::append(const RyByteArray& records, RyString* error)
{
    if (!file_.append(records.data(), records.size(), nullptr, error))
        return false;
    bytes_ += records.size();
    return true;
}

bool WalWriter_::sync(RyString* error)
{
    return file_.sync(error);
}

void WalWriter_::close() noexcept
{
    file_.close();
    bytes_ = 0;
}

RyEmbeddedDbStatus WalReader_::read(const RyString& path, std::vector<WalRecord_>& records, bool& damaged,
                                    std::uint64_t& damageOffset, std::uint64_t heldThrough,
                                    std::uint64_t* soundRecordOffset)
{
    records.clear();
    return readEach(
        path, [&](WalRecord_& record) { records.push_back(std::move(record)); }, damaged, damageOffset,
        heldThrough, soundRecordOffset);
}

RyEmbeddedDbStatus WalReader_::readEach(const RyString& path, const std::function<void(WalRecord_&)>& visit,
                                        bool& damaged, std::uint64_t& damageOffset, std::uint64_t heldThrough,
                                        std::uint64_t* soundRecordOffset)
{
    damaged = false;
    damageOffset = 0;
    if (soundRecordOffset)
        *soundRecordOffset = 0;
    File_ file;
    RyString error;
    if (!file.open(path, 0, &error))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    const std::uint64_t size = file.size();
    // Read over at once, so not zeroed first.
    const auto bytes = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size > 0 ? size : 1));
    if (size > 0 && !file.readAt(0, bytes.get(), size, &error))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    const char* data = bytes.get();
    if (size < kWalHeaderBytes || std::memcmp(data, kWalMagic, sizeof kWalMagic) != 0 ||
        loadU32(data + 8) != kWalVersion || loadU32(data + 12) != 0)
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kCorrupt,
                                           RyString("corrupt WAL file: ") + fileNameOfPath(path));
    std::uint64_t offset = kWalHeaderBytes;
    // The last sequence of the records read so far: a record after damage
    // counts as sound only above it, since sequences ascend through a file.
    std::uint64_t lastSeen = 0;
    WalRecord_ record;
    while (offset < size) {
        const std::uint64_t left = size - offset;
        const std::uint64_t payloadBytes = left >= kWalRecordHeaderBytes ? loadU32(data + offset) : 0;
        record.firstSequence = 0;
        record.operations.clear();
        record.offset = offset;
        const bool fits = left >= kWalRecordHeaderBytes && payloadBytes <= left - kWalRecordHeaderBytes;
        const char* payload = data + offset + kWalRecordHeaderBytes;
        bool sound = fits && ryEmbeddedDbDetail::crc32(payload, static_cast<std::size_t>(payloadBytes)) == loadU32(data + offset + 4);
        // A record the tables hold already is checked like any other, but
        // its operations are not built only to be dropped.
        std::uint64_t lastSequence = 0;
        bool held = false;
        if (sound && heldThrough != 0) {
            sound = checkPayload(payload, payload + payloadBytes, lastSequence);
            held = sound && lastSequence <= heldThrough;
        }
        if (sound && !held)
            sound = decodePayload(payload, payload + payloadBytes, record);
        if (!sound) {
            damaged = true;
            damageOffset = offset;
            if (soundRecordOffset)
                *soundRecordOffset = soundRecordAfter(data, size, offset, lastSeen);
            break;
        }
        lastSeen = held ? lastSequence : record.lastSequence();
        if (!held)
            visit(record);
        offset += kWalRecordHeaderBytes + payloadBytes;
    }
    return RyEmbeddedDbStatus::success();
}

}  // namespace ryEmbeddedDbDetail
