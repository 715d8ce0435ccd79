// The store's maintenance paths against plain file work of the same size
// through the same file system:
//   Flush       flushMemtable_ of a 64 MiB memtable (16-byte keys, 100-byte
//               values) / the same table bytes written in 1 MiB pieces, then
//               fdatasync, rename and folder flush;
//   Compaction  four 16 MiB level-0 tables merged / their bytes read and the
//               output's byte count written;
//   Collection  256 MiB of blob values, 30 % of them garbage, collected / the
//               live bytes read and written once.
// Each iteration starts from a fresh store, made with the timer paused.
#include "bench/support/BenchRatio.h"
#include "core/storage/embeddeddb/RyEmbeddedDbBlobGcWorker.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCompactionWorker.h"
#include "tests/core/storage/embeddeddb/RyEmbeddedDbTestAccess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;
using Access = RyEmbeddedDbTestAccess;

namespace {

// A record is 116 bytes of key and value, and the record counts below are a byte total divided by
// that, rounded down: 64 MiB gives 578524 records, 16 MiB gives 144631.
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kValueBytes = 100;
constexpr std::uint64_t kFlushBytes = 64ull << 20;
constexpr std::uint64_t kInputBytes = 16ull << 20;
constexpr int kInputs = 4;
constexpr std::uint64_t kBlobBytes = 256ull << 20;
// At 64 KiB each, 256 MiB is exactly 4096 values.
constexpr std::size_t kBlobValueBytes = 64 * 1024;
constexpr std::size_t kPiece = 1 << 20;

// Zero padding to 13 digits makes byte order equal numeric order, which keeps the table entry
// lists below sorted when i rises. 42 gives "key0000000000042".
RyByteArray keyOf(std::uint64_t i)
{
    // Three letters, 13 digits and the terminator that snprintf adds; the key leaves the
    // terminator out.
    char text[kKeyBytes + 1];
    std::snprintf(text, sizeof text, "key%013llu", static_cast<unsigned long long>(i));
    return RyByteArray(text, kKeyBytes);
}

// Varies at most the first 8 bytes with i and leaves the rest as 'v'. For i = 100 the letter
// offsets are 22, 12, 1 and then zeros, so the value starts with "wmbaaaaa".
RyByteArray valueOf(std::uint64_t i, std::size_t length)
{
    std::string value(length, 'v');
    for (std::size_t j = 0; j < 8 && j < length; ++j)
        value[j] = static_cast<char>('a' + (i >> (j * 3)) % 26);
    return RyByteArray(value.data(), value.size());
}

// A folder of its own for one iteration's store, removed with it.
class Scratch {
public:
    Scratch()
    {
        // mkdtemp replaces the six X in place, so it needs a writable buffer, which holds the
        // folder's real name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "ry_maintenance_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root_ = pattern;
    }
    ~Scratch()
    {
        // With the error code overload a failed delete is ignored instead of thrown out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // A copy would share root_, and the first of the two to be destroyed would delete the folder
    // under the other.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& root() const { return root_; }
    // The store lives in a subfolder, so plain files written to the root share its file system but
    // stay out of the sizes measured in the store's folders.
    RyEmbeddedDbOptions options(std::uint64_t blobThreshold = 262144) const
    {
        RyEmbeddedDbOptions options;
        options.directory = RyString(root_ + "/db");
        options.blobThreshold = blobThreshold;
        return options;
    }

private:
    std::string root_;
};

// Counts regular files directly inside the folder and does not descend. A folder that cannot be
// opened gives an end iterator, and so 0.
std::uint64_t bytesIn(const std::string& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

// Reads `path` whole in 1 MiB pieces; false on any failure.
bool readPlain(const std::string& path, std::string& piece)
{
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    ry::plat::UniqueFd fd;
    std::uint64_t size = 0;
    if (fs.open(path, ry::plat::DurableOpenMode::ReadExisting, fd) != 0 || fs.fileSize(fd.get(), size) != 0)
        return false;
    // The caller's buffer keeps its size between calls, so reading several files allocates at most
    // once.
    piece.resize(kPiece);
    for (std::uint64_t done = 0; done < size;) {
        std::size_t moved = 0;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
        // A short read counts as a failure too. An empty file never enters the loop and returns
        // true.
        if (fs.readAt(fd.get(), done, piece.data(), length, moved) != 0 || moved != length)
            return false;
        done += length;
    }
    return true;
}

// Writes `bytes` bytes in 1 MiB pieces to a temporary file, flushes it,
// renames it into `folder` and flushes the folder, as a table is written.
bool writePlain(const std::string& temporary, const std::string& folder, std::uint64_t bytes)
{
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    static const std::string piece(kPiece, 'p');
    ry::plat::UniqueFd fd;
    if (fs.open(temporary, ry::plat::DurableOpenMode::Truncate, fd) != 0)
        return false;
    for (std::uint64_t done = 0; done < bytes;) {
        // The last piece is whatever remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, bytes - done));
        std::size_t moved = 0;
        if (fs.writeAt(fd.get(), done, piece.data(), length, moved) != 0 || moved != length)
            return false;
        done += length;
    }
    // The data is flushed before the rename, so the final name never stands for contents still
    // waiting to be written; the folder flush below then makes the rename itself durable.
    if (fs.syncData(fd.get()) != 0)
        return false;
    fd.reset();
    // Each call replaces the same plain.out, so repeated iterations do not fill the disk.
    return fs.rename(temporary, folder + "/plain.out") == 0 && fs.syncFolder(folder) == 0;
}

// Fills the memtable directly instead of through puts, so the sequence range and the stale mark
// have to be set here by hand. Sequences run from 1 to count, one for each key.
Memtable_ flushMemtableOf(std::uint64_t bytes)
{
    Memtable_ memtable;
    const std::uint64_t count = bytes / (kKeyBytes + kValueBytes);
    for (std::uint64_t i = 0; i < count; ++i) {
        Record_ record;
        record.sequence = i + 1;
        record.value = valueOf(i, kValueBytes);
        memtable.records.emplace(keyOf(i), std::move(record));
    }
    memtable.minSequence = 1;
    memtable.maxSequence = count;
    memtable.sortedKeysStale = true;
    return memtable;
}

// The bytes a flush of that memtable writes, measured once.
std::uint64_t flushedTableBytes()
{
    // The static runs this trial flush once per process. Later calls return the stored number.
    static const std::uint64_t bytes = [] {
        Scratch scratch;
        RyEmbeddedDb db;
        if (!db.open(scratch.options()).ok())
            std::abort();
        Memtable_ memtable = flushMemtableOf(kFlushBytes);
        if (!Access::flushMemtable(db, memtable, 0).ok())
            std::abort();
        // The store is closed before its folder is measured, and again Scratch, declared first, is
        // destroyed last.
        db.close();
        return bytesIn(scratch.root() + "/db/tables");
    }();
    return bytes;
}

// Times only the flush call: opening the store, filling the memtable and tearing both down happen
// while the timer is paused.
void FlushFramework(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<Scratch>();
        auto db = std::make_unique<RyEmbeddedDb>();
        if (!db->open(scratch->options()).ok())
            std::abort();
        Memtable_ memtable = flushMemtableOf(kFlushBytes);
        state.ResumeTiming();
        if (!Access::flushMemtable(*db, memtable, 0).ok())
            state.SkipWithError("flush failed");
        state.PauseTiming();
        // The store has to go before the folder it works in.
        db.reset();
        scratch.reset();
        // The timer must be running again when the iteration ends, because the next one starts by
        // pausing it.
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * flushedTableBytes()));
}

void FlushPlain(benchmark::State& state)
{
    // Asked for before the loop, so that the trial flush is not timed when this case is the first
    // to need it.
    const std::uint64_t bytes = flushedTableBytes();
    Scratch scratch;
    const std::string folder = scratch.root();
    for (auto _ : state) {
        if (!writePlain(folder + "/plain.tmp", folder, bytes))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Four level-0 inputs, keys interleaved so that the merge takes from each.
const std::vector<std::vector<TableEntry_>>& compactionInputs()
{
    static const std::vector<std::vector<TableEntry_>> inputs = [] {
        std::vector<std::vector<TableEntry_>> result(kInputs);
        const std::uint64_t count = kInputBytes / (kKeyBytes + kValueBytes);
        for (int input = 0; input < kInputs; ++input)
            for (std::uint64_t i = 0; i < count; ++i) {
                // Input 1 holds keys 1, 5, 9 and so on. No key appears in two inputs, so the merge
                // has no older versions to drop.
                const std::uint64_t key = i * kInputs + static_cast<std::uint64_t>(input);
                Record_ record;
                record.value = valueOf(key, kValueBytes);
                // The sequence is key + 1, so it starts at 1 and rises with the key inside each
                // input.
                TableEntry_ entry{keyOf(key), key + 1, 0, RyByteArray()};
                record.encodeValue(entry.value);
                result[static_cast<std::size_t>(input)].push_back(std::move(entry));
            }
        return result;
    }();
    return inputs;
}

// A store holding the four inputs, listed and open, no merge scheduled.
std::vector<TableMeta_> commitInputs(RyEmbeddedDb& db)
{
    std::vector<TableMeta_> metas;
    for (const std::vector<TableEntry_>& entries : compactionInputs()) {
        TableMeta_ meta;
        meta.kind = 1;
        meta.level = 0;
        // The id comes first because the file name is built from it.
        meta.fileId = Access::allocateFileId(db);
        meta.fileName = TableMeta_::tableFileName(0, meta.fileId);
        meta.recordCount = entries.size();
        // Front and back are the smallest and largest sequence only because the entries are in
        // rising sequence order.
        meta.minSequence = entries.front().sequence;
        meta.maxSequence = entries.back().sequence;
        if (!Access::commitTable(db, meta, entries).ok())
            std::abort();
        metas.push_back(meta);
    }
    return metas;
}

void CompactionFramework(benchmark::State& state)
{
    std::uint64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<Scratch>();
        auto db = std::make_unique<RyEmbeddedDb>();
        if (!db->open(scratch->options()).ok())
            std::abort();
        const std::vector<TableMeta_> inputs = commitInputs(*db);
        // Measured before the merge, while the folder holds just the four inputs.
        moved += bytesIn(scratch->root() + "/db/tables");
        RyEmbeddedDb* store = db.get();
        state.ResumeTiming();
        // The task borrows store and inputs, so the wait must come before either goes away. The
        // store is new in each iteration, so a count of exactly 1 shows that this merge, and no
        // other, completed.
        if (!Access::startBackgroundTask(*store, [store, &inputs](std::uint64_t generation) {
                CompactionManager_(*store).runL0Compaction(inputs, {}, generation);
            }) ||
            !store->waitForBackgroundWork(-1) || store->statistics().compactionsCompleted != 1)
            state.SkipWithError("merge failed");
        state.PauseTiming();
        db.reset();
        scratch.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

void CompactionPlain(benchmark::State& state)
{
    Scratch scratch;
    RyEmbeddedDb db;
    if (!db.open(scratch.options()).ok())
        std::abort();
    const std::vector<TableMeta_> inputs = commitInputs(db);
    const std::string tables = scratch.root() + "/db/tables";
    // The size of the inputs also serves as the number of bytes to write, since the merge keeps
    // every record.
    const std::uint64_t bytes = bytesIn(tables);
    std::string piece;
    for (auto _ : state) {
        for (const TableMeta_& meta : inputs)
            if (!readPlain(tables + "/" + meta.fileName.toStdString(), piece))
                state.SkipWithError("read failed");
        if (!writePlain(scratch.root() + "/plain.tmp", scratch.root(), bytes))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// A store whose one blob file holds 256 MiB of values, 30 % of them
// overwritten by short values in a newer table; no collection has run on it
// since.
void prepareCollection(RyEmbeddedDb& db, const Scratch& scratch)
{
    // A threshold of 1024 sends the 64 KiB values to the blob file, while the 8-byte overwrites
    // stay in their table. The default of 262144 would keep both in tables.
    if (!db.open(scratch.options(1024)).ok())
        std::abort();
    const std::uint64_t count = kBlobBytes / kBlobValueBytes;
    Memtable_ memtable;
    for (std::uint64_t i = 0; i < count; ++i) {
        Record_ record;
        record.sequence = i + 1;
        record.value = valueOf(i, kBlobValueBytes);
        memtable.records.emplace(keyOf(i), std::move(record));
    }
    memtable.minSequence = 1;
    memtable.maxSequence = count;
    memtable.sortedKeysStale = true;
    // Its commit starts a collection that finds nothing to do.
    if (!Access::flushMemtable(db, memtable, 0).ok() || !db.waitForBackgroundWork(-1))
        std::abort();
    std::vector<TableEntry_> overwrites;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Keys whose last digit is 0, 1 or 2 are overwritten: 1230 of 4096, which leaves 2866 blob
        // values live.
        if (i % 10 >= 3)
            continue;
        Record_ record;
        record.value = valueOf(i, 8);
        // Numbering goes on above the first table's 1 to 4096, so the overwrites are the newer
        // versions. Key 12 gets 4096 + 1 + 12 = 4109. Skipped keys leave gaps, but the order still
        // rises.
        TableEntry_ entry{keyOf(i), count + 1 + i, 0, RyByteArray()};
        record.encodeValue(entry.value);
        overwrites.push_back(std::move(entry));
    }
    TableMeta_ meta;
    meta.kind = 1;
    meta.level = 0;
    meta.fileId = Access::allocateFileId(db);
    meta.fileName = TableMeta_::tableFileName(0, meta.fileId);
    meta.recordCount = overwrites.size();
    meta.minSequence = overwrites.front().sequence;
    meta.maxSequence = overwrites.back().sequence;
    // Committed as a finished table and not through a flush, whose commit would start a collection
    // before the timed one.
    if (!Access::commitTable(db, meta, overwrites).ok())
        std::abort();
}

void CollectionFramework(benchmark::State& state)
{
    std::uint64_t moved = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scratch = std::make_unique<Scratch>();
        auto db = std::make_unique<RyEmbeddedDb>();
        prepareCollection(*db, *scratch);
        // Seven tenths is the live share. Multiplying first keeps the integer division from losing
        // more than a fraction of a byte.
        moved += bytesIn(scratch->root() + "/db/blobs") * 7 / 10;
        RyEmbeddedDb* store = db.get();
        state.ResumeTiming();
        // The expected count of 1 is for this collection alone; the one started during preparation
        // found nothing to do and must not add to it.
        if (!Access::startBackgroundTask(*store,
                                         [store](std::uint64_t generation) { BlobGcManager_(*store).runBlobGc(generation); }) ||
            !store->waitForBackgroundWork(-1) || store->statistics().blobCollectionsCompleted != 1)
            state.SkipWithError("collection failed");
        state.PauseTiming();
        db.reset();
        scratch.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

void CollectionPlain(benchmark::State& state)
{
    Scratch scratch;
    RyEmbeddedDb db;
    prepareCollection(db, scratch);
    const std::string blobs = scratch.root() + "/db/blobs";
    std::string blobPath;
    // Keeps the last entry seen, which is enough because preparation leaves a single blob file.
    for (const auto& entry : std::filesystem::directory_iterator(blobs))
        blobPath = entry.path().string();
    // Taken once, as nothing in the loop changes the store's folder: the plain output goes to the
    // scratch root.
    const std::uint64_t live = bytesIn(blobs) * 7 / 10;
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    std::string piece(kPiece, 0);
    for (auto _ : state) {
        ry::plat::UniqueFd fd;
        if (fs.open(blobPath, ry::plat::DurableOpenMode::ReadExisting, fd) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (std::uint64_t done = 0; done < live;) {
            std::size_t moved = 0;
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, live - done));
            fs.readAt(fd.get(), done, piece.data(), length, moved);
            done += length;
        }
        if (!writePlain(scratch.root() + "/plain.tmp", scratch.root(), live))
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * live));
}

}  // namespace

// Wall time is used because waiting for the disk and work on background threads do not show in the
// calling thread's CPU time. The iteration count is fixed because the library would otherwise
// choose it from the timed part alone, however long the paused setup takes.
BENCHMARK(FlushFramework)->Name("Flush/framework")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(FlushPlain)->Name("Flush/plain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CompactionFramework)->Name("Compaction/framework")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CompactionPlain)->Name("Compaction/plain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CollectionFramework)->Name("Collection/framework")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(CollectionPlain)->Name("Collection/plain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
