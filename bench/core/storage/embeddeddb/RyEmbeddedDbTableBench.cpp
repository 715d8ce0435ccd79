// The sorted table writer and reader against plain file work of the same
// size through the same file system: "TableWrite" writes 64 MiB of entries
// (16-byte keys, 100-byte values) as one table, "TableOpen" maps and checks
// it. readAllEntries and the bloom filter's add are reported alone.
#include "bench/support/BenchRatio.h"
#include "core/storage/embeddeddb/RyEmbeddedDbCrc32.h"
#include "tests/core/storage/embeddeddb/RyEmbeddedDbTestAccess.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace ryEmbeddedDbDetail;

namespace {

constexpr std::uint64_t kTableBytes = 64ull << 20;
constexpr std::size_t kKeyBytes = 16;
constexpr std::size_t kValueBytes = 100;

struct Fixture {
    // Writes the table once up front, so the open and read cases work even when a filter leaves
    // out the write cases.
    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ry_table_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root = pattern;
        // The store is never opened here; it is only given its directories, which is what the
        // direct writeTable calls work with.
        RyEmbeddedDbTestAccess::setDirectories(db, RyString(root));
        const std::uint64_t count = kTableBytes / (kKeyBytes + kValueBytes);
        entries.reserve(count);
        std::string value(kValueBytes, 'v');
        for (std::uint64_t i = 0; i < count; ++i) {
            // Room for "key", 13 zero-padded digits and the terminator. The padding makes the
            // entries come out in key order, as a sorted table needs them.
            char key[kKeyBytes + 1];
            std::snprintf(key, sizeof key, "key%013llu", static_cast<unsigned long long>(i));
            // Changes the first 8 bytes in place, so one string serves all entries. Entry 100
            // starts with "wmbaaaaa".
            for (std::size_t j = 0; j < 8; ++j)
                value[j] = static_cast<char>('a' + (i >> (j * 3)) % 26);
            entries.push_back(TableEntry_{RyByteArray(key, kKeyBytes), i + 1, 0, RyByteArray(value.data(), value.size())});
        }
        meta.fileName = TableMeta_::tableFileName(0, 1);
        // These fields must agree with the entries: 67108864 / 116 gives 578524 of them, with
        // sequences from 1 to 578524.
        meta.recordCount = entries.size();
        meta.minSequence = 1;
        meta.maxSequence = entries.size();
        if (!RyEmbeddedDbTestAccess::writeTable(db, meta, entries).ok())
            std::abort();
        tablePath = root + "/tables/" + meta.fileName.toStdString();
        // The real file size, including what the format adds to keys and values, so that the plain
        // cases handle as many bytes as the table has.
        tableSize = std::filesystem::file_size(tablePath);
    }
    ~Fixture()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string root;
    RyEmbeddedDb db;
    std::vector<TableEntry_> entries;
    TableMeta_ meta;
    std::string tablePath;
    std::uint64_t tableSize = 0;
};

// Made by the first case that needs it and let go in main: a store torn
// down by a static destructor would run after the main thread's
// thread-local data (the framework lock's hold table among it) is gone.
std::unique_ptr<Fixture>& fixtureSlot()
{
    static std::unique_ptr<Fixture> instance;
    return instance;
}

// Takes no lock, which holds as long as the cases below run on one thread. The cases call it
// before their loops, so building the fixture is not timed.
Fixture& fixture()
{
    if (!fixtureSlot())
        fixtureSlot() = std::make_unique<Fixture>();
    return *fixtureSlot();
}

void TableWriteFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // Each iteration writes the same entries under the same file name, so the folder does not
        // gain a table each time.
        if (!RyEmbeddedDbTestAccess::writeTable(f.db, f.meta, f.entries).ok())
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tableSize));
}

void TableWritePlain(benchmark::State& state)
{
    Fixture& f = fixture();
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    const std::string piece(1 << 20, 'p');
    // Both paths lie under the fixture's root, so the rename stays within one file system. The
    // target is a different file from tablePath, which the open cases go on reading.
    const std::string temporary = f.root + "/tmp/plain.tmp";
    const std::string target = f.root + "/tables/plain.sst";
    for (auto _ : state) {
        ry::plat::UniqueFd fd;
        if (fs.open(temporary, ry::plat::DurableOpenMode::Truncate, fd) != 0) {
            state.SkipWithError("open failed");
            break;
        }
        for (std::uint64_t done = 0; done < f.tableSize;) {
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), f.tableSize - done));
            std::size_t moved = 0;
            fs.writeAt(fd.get(), done, piece.data(), length, moved);
            done += length;
        }
        fs.syncData(fd.get());
        fd.reset();
        fs.rename(temporary, target);
        fs.syncFolder(f.root + "/tables");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tableSize));
}

void TableOpenFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    for (auto _ : state) {
        // The handle is made inside the loop, so its destruction at the end of each iteration is
        // timed along with the open, just as the plain case times its unmap.
        TableHandle_ handle;
        RyEmbeddedDbStatus status;
        if (!handle.open(RyString(f.root), f.meta, RyEmbeddedDbOptions(), nullptr, status))
            state.SkipWithError("open failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tableSize));
}

void TableOpenPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    for (auto _ : state) {
        ry::plat::DurableMapping mapping;
        if (fs.mapFile(f.tablePath, mapping) != 0) {
            state.SkipWithError("map failed");
            break;
        }
        // Mapping alone reads nothing; the checksum makes every byte of the file be touched.
        // DoNotOptimize keeps the compiler from dropping a result that nobody uses.
        benchmark::DoNotOptimize(ryEmbeddedDbDetail::crc32(mapping.address, mapping.size));
        fs.unmapFile(mapping);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.tableSize));
}

void ReadAllEntries(benchmark::State& state)
{
    Fixture& f = fixture();
    // Opened once before the loop, so only reading the entries is timed. If that fails, the case
    // ends without entering the loop.
    TableHandle_ handle;
    RyEmbeddedDbStatus status;
    if (!handle.open(RyString(f.root), f.meta, RyEmbeddedDbOptions(), nullptr, status)) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<TableEntry_> entries;
    for (auto _ : state) {
        if (!handle.readAllEntries(entries))
            state.SkipWithError("read failed");
    }
    // Counts entries, not bytes: 578524 for each iteration.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.entries.size()));
}

void BloomAdd(benchmark::State& state)
{
    Fixture& f = fixture();
    // Sized for the full entry count, so the filter has its intended load once every key has been
    // added.
    BloomFilter_ bloom = BloomFilter_::sizedFor(f.entries.size());
    std::size_t next = 0;
    for (auto _ : state) {
        bloom.add(f.entries[next].key);
        // Wraps to 0 after the last entry, since the library may ask for more iterations than
        // there are keys. Adding a key again sets bits that are already set, so the filter does
        // not fill further.
        next = next + 1 == f.entries.size() ? 0 : next + 1;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

// Wall time counts the waits for the disk, which CPU time would leave out of both sides.
BENCHMARK(TableWriteFramework)->Name("TableWrite/framework")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TableWritePlain)->Name("TableWrite/plain")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TableOpenFramework)->Name("TableOpen/framework")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TableOpenPlain)->Name("TableOpen/plain")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadAllEntries)->Unit(benchmark::kMillisecond);
// One iteration is a single add, so this case keeps the default unit of nanoseconds.
BENCHMARK(BloomAdd);

int main(int argc, char** argv)
{
    const int status = ry::bench::runWithRatios(argc, argv);
    // Runs after the last case has finished with the fixture. When no case has made one, the slot
    // is empty and this does nothing.
    fixtureSlot().reset();
    return status;
}
