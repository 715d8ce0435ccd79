#include "core/storage/embeddeddb/RyEmbeddedDbTable.h"

#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBytes.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace ryEmbeddedDbDetail;

namespace ryEmbeddedDbDetail {

namespace {

// Every filter on disk depends on these two start values; the first is not
// the usual FNV-1a offset basis (14695981039346656037) and must stay as it is.
constexpr std::uint64_t kBloomFirstStart = 0x14650FB0739D0383ull;
constexpr std::uint64_t kBloomSecondStart = 0x100000001B3ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;
constexpr std::uint64_t kEmptyBloomBytes = 32;

// Calls `visit` with probe i's bit, ((h1 + i * h2) mod 2^64) mod bitCount,
// for i = 0 .. probes - 1 until it answers false. The remainder is carried
// from probe to probe (adding h2 mod bitCount, and taking 2^64 mod bitCount
// off whenever the 64-bit sum wraps), so a key costs three divisions instead
// of one per probe; the bits are the same. False when `visit` stopped it.
template <typename Visit>
bool forEachProbe(std::uint64_t h1, std::uint64_t h2, std::uint64_t bitCount, std::uint32_t probes, Visit visit)
{
    const std::uint64_t step = h2 % bitCount;
    std::uint64_t wrapRemainder = UINT64_MAX % bitCount + 1;
    if (wrapRemainder == bitCount)
        wrapRemainder = 0;
    std::uint64_t sum = h1;
    std::uint64_t position = h1 % bitCount;
    for (std::uint32_t i = 0; i < probes; ++i) {
        if (!visit(position))
            return false;
        const std::uint64_t next = sum + h2;
        position += step;
        if (position >= bitCount)
            position -= bitCount;
        if (next < sum)
            position = position >= wrapRemainder ? position - wrapRemainder : position + bitCount - wrapRemainder;
        sum = next;
    }
    return true;
}

}  // namespace

RyString TableMeta_::tableFileName(std::int32_t level, std::uint64_t fileId)
{
    return RyString("L") + RyString::number(level) + "-" + RyString::number(static_cast<unsigned long long>(fileId)) +
           ".sst";
}

BloomFilter_ BloomFilter_::sizedFor(std::uint64_t keyCount)
{
    BloomFilter_ filter;
    const std::uint64_t bitCount = std::max<std::uint64_t>(keyCount * 10, 256);
    filter.bits.resize((bitCount + 7) / 8, '\0');
    filter.probes = 6;
    return filter;
}

void BloomFilter_::add(const RyByteArray& key)
{
    if (bits.isEmpty()) {
        bits = RyByteArray();
        bits.resize(kEmptyBloomBytes, '\0');
        probes = 6;
    }
    const Hashes hashes = hashesOf(key);
    char* out = bits.data();
    (void)forEachProbe(hashes.first, hashes.second, bits.size() * 8, probes, [out](std::uint64_t position) {
        out[position / 8] = static_cast<char>(static_cast<unsigned char>(out[position / 8]) | (1u << (position % 8)));
        return true;
    });
}

BloomFilter_::Hashes BloomFilter_::hashesOf(const RyByteArray& key) noexcept
{
    // Both FNV-1a runs in one loop: the two multiply chains overlap.
    Hashes hashes{kBloomFirstStart, kBloomSecondStart};
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    for (std::uint64_t i = 0; i < key.size(); ++i) {
        hashes.first = (hashes.first ^ p[i]) * kFnvPrime;
        hashes.second = (hashes.second ^ p[i]) * kFnvPrime;
    }
    return hashes;
}

bool BloomFilter_::mayContain(const Hashes& hashes) const noexcept
{
    if (bits.isEmpty() || probes == 0)
        return true;
    const auto* in = reinterpret_cast<const unsigned char*>(bits.data());
    // The same positions add sets.
    return forEachProbe(hashes.first, hashes.second, bits.size() * 8, probes, [in](std::uint64_t position) {
        return (in[position / 8] & (1u << (position % 8))) != 0;
    });
}

}  // namespace ryEmbeddedDbDetail

namespace {

// The fields of every entry: one move each, as putU32 and putU64 write.
char* storeLittleEndian(char* out, std::uint32_t value) noexcept
{
    return putU32(out, value);
}
char* storeLittleEndian(char* out, std::uint64_t value) noexcept
{
    return putU64(out, value);
}

// Table bytes gather in memory up to this size before one write: a 64 MiB
// flush then costs 64 writes, not 1,024.
constexpr std::uint64_t kTableWriteBytes = 1ull << 20;

// Encodes the entry at `at`, which has room for its encodedSize() bytes.
void putEntry(char* at, const TableEntryRef_& entry) noexcept
{
    at = storeLittleEndian(at, static_cast<std::uint32_t>(entry.key->size()));
    if (!entry.key->isEmpty())
        std::memcpy(at, entry.key->data(), entry.key->size());
    at += entry.key->size();
    at = storeLittleEndian(at, entry.sequence);
    at = storeLittleEndian(at, entry.type);
    at = storeLittleEndian(at, static_cast<std::uint32_t>(entry.valueLength));
    if (entry.valueLength != 0)
        std::memcpy(at, entry.value, entry.valueLength);
}

// Fills in the block header (payload length, CRC-32) reserved at `header`,
// the payload being the `payload` bytes after it.
void sealBlock(char* header, std::uint64_t payload) noexcept
{
    const std::uint32_t crc = ryEmbeddedDbDetail::crc32(header + kTableBlockHeaderBytes, payload);
    header = storeLittleEndian(header, static_cast<std::uint32_t>(payload));
    (void)storeLittleEndian(header, crc);
}

}  // namespace

RyEmbeddedDbStatus RyEmbeddedDb::writeTable_(const TableMeta_& meta, const std::vector<TableEntry_>& entries) const
{
    std::vector<TableEntryRef_> refs;
    refs.reserve(entries.size());
    for (const TableEntry_& entry : entries)
        refs.push_back(TableEntryRef_{&entry.key, entry.sequence, entry.type, entry.value.data(), entry.value.size()});
    return writeTable_(meta, refs);
}

RyEmbeddedDbStatus RyEmbeddedDb::writeTable_(const TableMeta_& meta, const std::vector<TableEntryRef_>& entries) const
{
    if (entries.empty())
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kInvalidArgument, "cannot write empty table");
    // Checked before any file is touched: a reader relies on the order, and
    // the size bound keeps every 32-bit length and block-fit sum from
    // wrapping.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entryFitsInTable(entries[i].encodedSize()))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kInvalidArgument, "table entry too large");
        if (i > 0 && !(*entries[i - 1].key < *entries[i].key))
            return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kInvalidArgument,
                                               "table entries not in ascending key order");
    }
    if (!entryFitsInTable(meta.indexName.size()))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kInvalidArgument, "table entry too large");

    const RyString temporaryPath = joinDbPath(tempDir_, meta.fileName + ".tmp");
    const RyString finalPath = joinDbPath(tablesDir_, meta.fileName);
    File_ file;
    RyString error;
    if (!file.open(temporaryPath, 2, &error))
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);

    auto abandon = [&](RyEmbeddedDbStatus status) {
        const RyString path = file.path();
        file.close();
        (void)fileSystem().unlink(path.view());
        return status;
    };
    auto ioFailure = [&]() { return abandon(RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error)); };

    RyByteArray header;
    header.append(kTableMagic, sizeof kTableMagic);
    appendU32(header, kTableVersion);
    appendU32(header, static_cast<std::uint32_t>(meta.kind));
    appendU64(header, meta.minSequence);
    appendU64(header, meta.maxSequence);
    appendU64(header, meta.recordCount);
    appendU32(header, static_cast<std::uint32_t>(meta.indexName.size()));
    appendU32(header, kTableTargetBlockBytes);
    if (!meta.indexName.isEmpty())
        header.append(meta.indexName.data(), meta.indexName.size());
    if (!file.writeAt(0, header.data(), header.size(), &error))
        return ioFailure();
    std::uint64_t offset = header.size();

    BloomFilter_ bloom = BloomFilter_::sizedFor(entries.size());
    std::vector<SparseIndexEntry_> index;
    // Block records (8 header bytes, then the payload) gather in the first
    // `used` bytes of `pending`, which start at file offset `offset`; the
    // open block starts at `blockStart` inside it.
    RyByteArray pending;
    // Sized once for a whole write and one more block, and filled through
    // `used`: growing it per entry would fill each byte before it is
    // written. Only an entry longer than a block makes it grow.
    pending.resize(kTableWriteBytes + kTableTargetBlockBytes + kTableBlockHeaderBytes);
    std::uint64_t used = 0;
    const auto room = [&](std::uint64_t bytes) {
        if (pending.size() - used < bytes)
            pending.resize(used + bytes);
        return pending.data() + used;
    };
    std::uint64_t blockStart = 0;
    bool blockOpen = false;
    auto closeBlock = [&] {
        sealBlock(pending.data() + blockStart, used - blockStart - kTableBlockHeaderBytes);
        index.back().size = static_cast<std::uint32_t>(used - blockStart);
        blockOpen = false;
    };
    auto writePending = [&] {
        if (used == 0)
            return true;
        if (!file.writeAt(offset, pending.data(), used, &error))
            return false;
        offset += used;
        used = 0;
        return true;
    };
    for (const TableEntryRef_& entry : entries) {
        bloom.add(*entry.key);
        const std::uint64_t payload = blockOpen ? used - blockStart - kTableBlockHeaderBytes : 0;
        if (blockOpen && payload + entry.encodedSize() > kTableTargetBlockBytes) {
            closeBlock();
            if (used >= kTableWriteBytes && !writePending())
                return ioFailure();
        }
        if (!blockOpen) {
            blockStart = used;
            (void)room(kTableBlockHeaderBytes);
            used += kTableBlockHeaderBytes;
            index.push_back(SparseIndexEntry_{*entry.key, offset + blockStart, 0});
            blockOpen = true;
        }
        putEntry(room(entry.encodedSize()), entry);
        used += entry.encodedSize();
    }
    if (blockOpen)
        closeBlock();
    if (!writePending())
        return ioFailure();

    const std::uint64_t indexOffset = offset;
    RyByteArray sparse;
    appendU32(sparse, static_cast<std::uint32_t>(index.size()));
    for (const SparseIndexEntry_& block : index) {
        appendBytes(sparse, block.firstKey);
        appendU64(sparse, block.offset);
        appendU32(sparse, block.size);
    }
    if (!file.writeAt(indexOffset, sparse.data(), sparse.size(), &error))
        return ioFailure();

    const std::uint64_t bloomOffset = indexOffset + sparse.size();
    RyByteArray bloomSection;
    appendU32(bloomSection, bloom.probes);
    appendU32(bloomSection, static_cast<std::uint32_t>(bloom.bits.size()));
    bloomSection.append(bloom.bits.data(), bloom.bits.size());
    if (!file.writeAt(bloomOffset, bloomSection.data(), bloomSection.size(), &error))
        return ioFailure();

    const std::uint64_t footerOffset = bloomOffset + bloomSection.size();
    RyByteArray footer;
    footer.append(kTableFooterMagic, sizeof kTableFooterMagic);
    appendU64(footer, indexOffset);
    appendU64(footer, bloomOffset);
    appendU64(footer, meta.maxSequence);
    appendU64(footer, meta.recordCount);
    appendU32(footer, static_cast<std::uint32_t>(meta.kind));
    if (!file.writeAt(footerOffset, footer.data(), footer.size(), &error))
        return ioFailure();

    const std::uint64_t endOffset = footerOffset + footer.size();
    if (!file.truncate(endOffset, &error))
        return ioFailure();
    if (!file.sync(&error))
        return ioFailure();
    const RyString writtenPath = file.path();
    file.close();
    reachStep("table.tempWritten", writtenPath);
    if (!replaceFile(writtenPath, finalPath, &error)) {
        (void)fileSystem().unlink(writtenPath.view());
        return RyEmbeddedDbStatus::failure(RyEmbeddedDbStatus::kIoError, error);
    }
    reachStep("table.renamed", finalPath);
    return RyEmbeddedDbStatus::success();
}
