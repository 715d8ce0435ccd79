// The store's write path against plain file work: "GroupCommit/framework" is
// 8 threads of synced puts into one store, "GroupCommit/plain" the same
// records appended by 8 threads to one file with one fdatasync each. The
// single-thread put, get and prefix-scan rates are reported alone.
#include "bench/support/BenchRatio.h"
#include "core/storage/embeddeddb/RyEmbeddedDbWal.h"
#include "tests/core/storage/embeddeddb/RyEmbeddedDbTestAccess.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

using namespace ryEmbeddedDbDetail;

namespace {

constexpr int kThreads = 8;
constexpr std::size_t kValueBytes = 100;

struct Fixture {
    Fixture()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ry_writer_bench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        root = pattern;
        RyEmbeddedDbOptions options;
        options.directory = RyString(root + "/db");
        if (!db.open(options).ok())
            std::abort();
        for (int i = 0; i < 10000; ++i)
            if (!db.put(key(i), value()).ok())
                std::abort();
        if (ry::plat::DurableFileSystem::system().open(root + "/plain.log", ry::plat::DurableOpenMode::AppendAtEnd,
                                                       plainLog) != 0)
            std::abort();
    }
    ~Fixture()
    {
        db.close();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    static RyByteArray key(std::uint64_t i)
    {
        char text[24];
        std::snprintf(text, sizeof text, "key%013llu", static_cast<unsigned long long>(i));
        return RyByteArray(text, 16);
    }
    static RyByteArray value() { return RyByteArray(std::string(kValueBytes, 'v').c_str(), kValueBytes); }

    std::string root;
    RyEmbeddedDb db;
    ry::plat::UniqueFd plainLog;
    std::atomic<std::uint64_t> next{1000000};
};

// Made by the first case that runs and let go in main: a store torn down by
// a static destructor would run after the main thread's thread-local data
// (the framework lock's hold table among it) is gone.
std::unique_ptr<Fixture>& fixtureSlot()
{
    static std::unique_ptr<Fixture> instance;
    return instance;
}

// The group-commit cases call this from 8 threads at once.
Fixture& fixture()
{
    static std::once_flag made;
    std::call_once(made, [] { fixtureSlot() = std::make_unique<Fixture>(); });
    return *fixtureSlot();
}

void GroupCommitFramework(benchmark::State& state)
{
    Fixture& f = fixture();
    const RyByteArray value = Fixture::value();
    const RyEmbeddedDbStatistics before = f.db.statistics();
    for (auto _ : state) {
        if (!f.db.put(Fixture::key(f.next++), value, {}, true).ok())
            state.SkipWithError("put failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (state.thread_index() == 0) {
        // How many writes shared one WAL sync while the threads ran.
        const RyEmbeddedDbStatistics after = f.db.statistics();
        const double syncs = static_cast<double>(after.walSyncs - before.walSyncs);
        state.counters["writesPerSync"] =
            syncs > 0 ? static_cast<double>(after.writesCompleted - before.writesCompleted) / syncs : 0;
    }
}

void GroupCommitPlain(benchmark::State& state)
{
    Fixture& f = fixture();
    ry::plat::DurableFileSystem& fs = ry::plat::DurableFileSystem::system();
    std::vector<RyEmbeddedDbBatch::Operation> operations(1);
    operations[0].key = Fixture::key(0);
    operations[0].value = Fixture::value();
    RyByteArray record;
    appendWalRecord(record, 1, operations);
    for (auto _ : state) {
        std::size_t moved = 0;
        if (fs.writeAtPosition(f.plainLog.get(), record.data(), static_cast<std::size_t>(record.size()), moved) != 0 ||
            fs.syncData(f.plainLog.get()) != 0)
            state.SkipWithError("append failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Put(benchmark::State& state)
{
    Fixture& f = fixture();
    const RyByteArray value = Fixture::value();
    for (auto _ : state) {
        if (!f.db.put(Fixture::key(f.next++), value).ok())
            state.SkipWithError("put failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void Get(benchmark::State& state)
{
    Fixture& f = fixture();
    std::uint64_t i = 0;
    RyByteArray value;
    bool found = false;
    for (auto _ : state) {
        if (!f.db.get(Fixture::key(i++ % 10000), value, found).ok() || !found)
            state.SkipWithError("get failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void ScanPrefix(benchmark::State& state)
{
    Fixture& f = fixture();
    std::uint64_t visited = 0;
    for (auto _ : state) {
        // "key00000000001" covers 1000 keys.
        if (!f.db.scanPrefix(RyByteArray("key00000000001", 14), [&](const RyByteArray&, const RyByteArray&) {
                   ++visited;
                   return true;
               }).ok())
            state.SkipWithError("scan failed");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(visited));
}

}  // namespace

BENCHMARK(GroupCommitFramework)->Name("GroupCommit/framework")->Threads(kThreads)->UseRealTime();
BENCHMARK(GroupCommitPlain)->Name("GroupCommit/plain")->Threads(kThreads)->UseRealTime();
// Wall time: a put spends most of its time waiting for the writer thread,
// which the calling thread's CPU time leaves out, so a rate taken from it
// moves with the machine's load rather than with the store.
BENCHMARK(Put)->UseRealTime();
BENCHMARK(Get)->UseRealTime();
BENCHMARK(ScanPrefix)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    const int status = ry::bench::runWithRatios(argc, argv);
    fixtureSlot().reset();
    return status;
}
