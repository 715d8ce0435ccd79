// Our embedded store beside LevelDB and RocksDB, in one run:
//   ry_kv_compare --db-root DIR [--ops N] [--runs N] [--workloads LIST] [--stores LIST] [--json FILE]
// Each store runs db_bench's workloads (16-byte keys, 100-byte incompressible
// values, no compression, WAL without sync, 64 MiB memtables, 10 bloom bits
// per key, 512 MiB read cache) one store at a time, each in its own mkdtemp
// folder under --db-root; each workload runs --runs times per store and
// medians are compared. The random chain runs fillrandom, overwrite, a
// full compaction (the space it leaves over the live data reported), then
// readrandom, readmissing, readseq, 10-key prefix scans without and with a
// put before each, and deleterandom. Beside them: the open after a close
// and after a killed writer, a probe's write latency during the full
// compaction, and the space amplification after the blob collection.
// A fast store that finds nothing is a fault: after readrandom, readmissing,
// readseq, the prefix scans and deleterandom the stores' found counts, key
// counts and CRC-32s must agree, else the run stops with a sentence naming
// workload and store.
// Prints a table; --json writes medians, ratios (ours over each peer), the
// goals and a verdict per workload. Goals are reported, never asserted.
// Beside each rate, the CPU the process spent on it (the stores' own threads
// included) per operation: steadier than wall time on a loaded machine.
// --stores runs only some of "ry", "leveldb" and "rocksdb" (the ratios need
// all three).
// Each store runs each run in a fresh child process (this program again,
// with --child STORE), and the order of the stores turns by one per run, so
// that no store inherits another's grown heap, warm allocator or page
// cache. --child STORE alone runs one store once in this process and prints
// its figures as tab-separated lines (a one-store profile runs it directly).
// Internal: --child-report FILE writes those lines to FILE instead;
// --child-write STORE FOLDER BYTES writes BYTES of puts and ends with _exit,
// without a close, for the open-after-crash figure.
#include "KvStoreAdapter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kvcompare;
using Clock = std::chrono::steady_clock;

namespace {

// ---- data ------------------------------------------------------------------

std::uint64_t splitMix(std::uint64_t& state)
{
    // The state belongs to the caller and moves by a fixed step per call, so equal seeds give
    // equal sequences. A copy of the state can replay the draws later, which runRandomChain uses
    // to count its live keys.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Seeded random bytes; values are windows of it, as db_bench's generator
// hands them out.
class ValueSource {
public:
    // The seed is fixed, so separate child processes build identical bytes. The CRC-32 comparison
    // between stores depends on that.
    ValueSource()
    {
        std::uint64_t state = 301;
        bytes_.resize(8 << 20);
        // The buffer is 8388608 bytes, a multiple of 8, so the last 8-byte copy ends exactly at
        // its end.
        for (std::size_t i = 0; i < bytes_.size(); i += 8) {
            const std::uint64_t r = splitMix(state);
            std::memcpy(&bytes_[i], &r, 8);
        }
    }
    // The same n and length give the same window, so a value can be named by its number instead of
    // being kept. The view points into bytes_ and copies nothing. The length must stay below the
    // buffer's 8 MiB, or the modulus below becomes zero or wraps around.
    std::string_view value(std::uint64_t n, std::size_t length) const
    {
        std::uint64_t state = n * 7919 + length;
        // For length 100 the modulus is 8388508, so the largest offset is 8388507 and the window
        // ends inside the buffer.
        const std::size_t at = splitMix(state) % (bytes_.size() - length);
        return std::string_view(bytes_.data() + at, length);
    }

private:
    // Filled once in the constructor and not changed afterwards, since the views handed out point
    // into it.
    std::string bytes_;
};

// The source is built by the first call and shared from then on. The language guards the
// initialisation of a local static, so the probe thread and the main thread may both call this.
const ValueSource& values()
{
    static const ValueSource source;
    return source;
}

// The text lives inside the object, so a view is good only as long as its KeyText. keyOf(i).view()
// as a call argument works because the temporary lasts until the full call expression ends.
struct KeyText {
    char text[17];
    std::string_view view() const { return std::string_view(text, 16); }
};

// The fixed width makes byte order equal numeric order, so ascending numbers are ascending keys:
// keyOf(42) is 0000000000000042. Numbers from 10^16 up would lose their leading digits and collide
// with smaller ones.
KeyText keyOf(std::uint64_t n)
{
    // The 16 low decimal digits, zero-padded.
    KeyText key;
    // Digits come out lowest first, so the text is filled from the right. Once n reaches 0 the
    // remaining places become '0', which is the padding.
    for (int i = 15; i >= 0; --i) {
        key.text[i] = static_cast<char>('0' + n % 10);
        n /= 10;
    }
    key.text[16] = '\0';
    return key;
}

// Calls chain: starting from 0, feeding a key and then a value gives the CRC-32 of the two joined
// together. The scans can therefore sum up a whole store without holding its contents.
std::uint32_t crc32Update(std::uint32_t crc, std::string_view bytes)
{
    // Built on the first call and kept. Each entry is the effect of one input byte, worked out by
    // eight single-bit steps with the reflected CRC-32 polynomial.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Undoes the inversion the previous call ended with, so that a sum can be continued. For a
    // starting crc of 0 it gives the usual all-ones start value.
    crc = ~crc;
    for (const unsigned char b : bytes)
        crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return ~crc;
}

// Adds up the file sizes in the folder and its subfolders, not the disk blocks they occupy. Logs
// and bookkeeping files count as well as tables, and a folder that cannot be opened gives 0.
std::uint64_t folderBytes(const std::string& folder)
{
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    }
    return total;
}

// ---- stores ------------------------------------------------------------------

const std::vector<std::string> kStores = {"ry", "leveldb", "rocksdb"};

// A name other than "leveldb" and "rocksdb" yields our own store, so a misspelt name is not
// noticed here. main checks the names given with --stores and --child against kStores before they
// arrive.
std::unique_ptr<KvStoreAdapter> makeStore(const std::string& name)
{
    if (name == "leveldb")
        return makeLevelDbAdapter();
    if (name == "rocksdb")
        return makeRocksDbAdapter();
    return makeEmbeddedDbAdapter();
}

// Exit code 3 carries a failure upwards: a child that stops makes runStoreInChild stop the parent
// too. std::exit does not unwind the stack, so the store in use is not closed by its owner and its
// folder stays under the root.
[[noreturn]] void stop(const std::string& sentence)
{
    std::fprintf(stderr, "ry_kv_compare: %s\n", sentence.c_str());
    std::fflush(stderr);
    std::exit(3);
}

// mkdtemp replaces the six X's in place, so the pattern must be a writable string and afterwards
// holds the real path. The store's name in front tells whose folder it is.
std::string freshFolder(const std::string& root, const std::string& store)
{
    std::string pattern = root + "/" + store + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        stop("cannot make a folder under " + root);
    return pattern;
}

// The error code is dropped on purpose of the call form: a folder that cannot be removed neither
// throws nor ends the run.
void removeFolder(const std::string& folder)
{
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Returns only a store that opened, because a failure ends the program; callers need no check. The
// stores get the same default KvSettings, which keeps the comparison even.
std::unique_ptr<KvStoreAdapter> openStore(const std::string& name, const std::string& folder)
{
    std::unique_ptr<KvStoreAdapter> store = makeStore(name);
    std::string error;
    if (!store->open(folder, KvSettings{}, error))
        stop("the store " + name + " did not open in " + folder + ": " + error);
    return store;
}

// User and system CPU of the whole process (the store's own threads
// included), in seconds.
double processCpuSeconds()
{
    // RUSAGE_SELF leaves out child processes, so the writer that runOpenAfterCrash starts does not
    // count.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds are summed apart and then joined: 1.7 s user and 0.6 s system give
    // 1 + 1300000 / 1e6 = 2.3.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds the last secondsOf body took: on a loaded machine a
// steadier figure than the wall time, reported beside each rate.
double lastCpuSeconds = 0;

// Runs the body once, returns its wall time and leaves its CPU time in lastCpuSeconds. The next
// call overwrites that, so a caller must report the CPU figure before timing anything else.
template <typename Body>
double secondsOf(Body body)
{
    // The CPU readings lie outside the wall-clock interval, so the cost of getrusage does not
    // enter the rate. With background threads at work the CPU figure can exceed the wall time.
    const double cpuStart = processCpuSeconds();
    const auto start = Clock::now();
    body();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lastCpuSeconds = processCpuSeconds() - cpuStart;
    return seconds;
}

// A lost put would make the later counts and rates meaningless, so a failure ends the program
// here. The workload name serves only the message.
void mustPut(KvStoreAdapter& store, std::string_view key, std::string_view value, bool sync, const char* workload)
{
    if (!store.put(key, value, sync))
        stop(std::string("a put failed in ") + workload + " on " + store.name());
}

// ---- results -------------------------------------------------------------

// One measure: its samples per store, its unit, and whether more is better.
struct Measure {
    std::string unit;
    bool higherIsBetter = true;
    // Store name to its samples. A child process adds one per measure, and the parent gathers one
    // per run from the children.
    std::map<std::string, std::vector<double>> samples;
    std::string goal;  // "" when only reported
};

// Collects figures in the child as they are measured and again in the parent as they are merged.
// The maps sort by name, so the separate order list is what keeps the table in the order of the
// workloads.
struct Report {
    std::vector<std::string> order;
    std::map<std::string, Measure> measures;
    // JSON text from our store, keyed by workload. A later run replaces the text of an earlier
    // one, so the report shows the last run's statistics.
    std::map<std::string, std::string> ourStatistics;
    std::map<std::string, std::string> notes;

    void add(const std::string& name, const std::string& store, double value, const std::string& unit,
             bool higherIsBetter, const std::string& goal = "")
    {
        // This test must come before measures[name], which creates the entry; afterwards the name
        // would look known and would not get its place in the order.
        if (!measures.count(name))
            order.push_back(name);
        Measure& m = measures[name];
        m.unit = unit;
        m.higherIsBetter = higherIsBetter;
        m.goal = goal;
        m.samples[store].push_back(value);
    }
};

// Takes the samples by value, so sorting leaves the caller's list in run order for the report. An
// even count averages the middle two: {4, 1, 3, 2} gives 2.5. No samples give 0.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- the child writer ------------------------------------------------------

int childWrite(const std::string& name, const std::string& folder, std::uint64_t bytes)
{
    // This runs in the process that runOpenAfterCrash starts. Going through openStore and mustPut
    // means a failure there exits with 3, which the waiting process sees as a failed writer.
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    std::uint64_t written = 0;
    // Each put counts 116 bytes, key and value together, and the loop ends with the put that
    // reaches the target: 1000 bytes take 9 puts, 1044 bytes in all.
    for (std::uint64_t i = 0; written < bytes; ++i) {
        const KeyText key = keyOf(i);
        mustPut(*store, key.view(), values().value(i, 100), false, "the child writer");
        written += 116;
    }
    std::fflush(stdout);
    // The destructor of the open store does not run, so what the writer left behind is still there
    // for the next open to recover.
    _exit(0);
}

// ---- workloads ---------------------------------------------------------------

struct Options {
    std::string root;
    // Both the number of operations in the main workloads and the size of the random chain's key
    // space, so keys run from 0 to ops - 1.
    std::uint64_t ops = 1000000;
    int runs = 3;
    // The names as given to --workloads; an empty set means that everything runs.
    std::set<std::string> workloads;
    // The order given here is the order of the first run; later runs start one place further on.
    std::vector<std::string> stores = kStores;
    std::string json;
    // The path used to start this program again, set by main before any child is needed.
    std::string self;
    std::string child;        // the one store a child runs; "" in the parent
    std::string childReport;  // where a child writes its figures; "" for stdout
};

bool wanted(const Options& options, const std::string& name)
{
    return options.workloads.empty() || options.workloads.count(name) > 0;
}

// What the fairness checks compare between the stores of one run.
struct Agreement {
    std::map<std::string, std::map<std::string, std::string>> byWorkload;  // workload -> store -> figure
    void record(const std::string& workload, const std::string& store, const std::string& figure)
    {
        byWorkload[workload][store] = figure;
    }
    // Compares each figure with that of the first store in name order, so "leveldb" is the
    // reference whenever it ran. The message names a store that differs from the reference; it
    // does not tell which of the two is right. With a single store nothing can differ.
    void check() const
    {
        for (const auto& [workload, stores] : byWorkload) {
            // begin() is valid because record creates a workload's entry together with its first
            // store.
            const std::string& first = stores.begin()->second;
            for (const auto& [store, figure] : stores) {
                if (figure != first)
                    stop("after " + workload + " the store " + store + " found " + figure + " where " +
                         stores.begin()->first + " found " + first);
            }
        }
    }
};

// Serves both "fillseq" and "open": the reopen needs a filled folder, so the fill runs even when
// only "open" was asked for, and its rate is then left out of the report.
void runFillSeq(const Options& options, const std::string& name, Report& report)
{
    const std::string folder = freshFolder(options.root, name);
    {
        // The inner block destroys this store before the folder is opened again below. LevelDB and
        // RocksDB lock their folder, so a second open beside a live one would fail.
        std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
        const double seconds = secondsOf([&] {
            for (std::uint64_t i = 0; i < options.ops; ++i)
                mustPut(*store, keyOf(i).view(), values().value(i, 100), false, "fillseq");
        });
        if (wanted(options, "fillseq")) {
            report.add("fillseq", name, options.ops / seconds, "ops/s", true, ">= 1.2x leveldb");
            // CPU seconds turned into microseconds per operation: 2.5 s over 1000000 puts is 2.5
            // us/op.
            report.add("fillseq CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(options.ops), "us/op", false);
        }
        if (name == "ry")
            report.ourStatistics["fillseq"] = store->statisticsJson();
        store->close();
    }
    if (wanted(options, "open")) {
        // Declared outside the timed body so that the store outlives the measurement and its
        // destruction is not counted as opening.
        std::unique_ptr<KvStoreAdapter> store;
        const double seconds = secondsOf([&] { store = openStore(name, folder); });
        report.add("open after close", name, seconds * 1000, "ms", false);
    }
    removeFolder(folder);
}

// 10-key prefix scans (a 16-digit key's first 15 digits), read to the end
// of the prefix: once on the settled store, once with a put of a key in
// the scanned range before each scan (the put is timed with it).
void runPrefixScans(const Options& options, const std::string& name, KvStoreAdapter& store, std::uint64_t& state,
                    Report& report, Agreement& agreement)
{
    const std::uint64_t n = options.ops;
    // A tenth of the operations, between 1 and 100000: 1000000 operations give 100000 scans, 5000
    // give 500, and 5 would give 0 and are raised to 1.
    const std::uint64_t scans = std::max<std::uint64_t>(1, std::min<std::uint64_t>(100000, n / 10));
    // The plain scans come first, since the second round's puts would disturb the settled store
    // they are meant to meet.
    for (const bool writeBetween : {false, true}) {
        const std::string workload = writeBetween ? "prefixscan after a write" : "prefixscan";
        // A skipped round draws no random numbers. The parent hands the same workload list to each
        // child, so the stores still see the same draws afterwards.
        if (!wanted(options, writeBetween ? "prefixscanwrite" : "prefixscan"))
            continue;
        std::uint64_t visited = 0;
        std::uint32_t crc = 0;
        const double seconds = secondsOf([&] {
            for (std::uint64_t i = 0; i < scans; ++i) {
                const std::uint64_t k = splitMix(state) % n;
                const KeyText key = keyOf(k);
                // The put may add a key that the fills missed. Its value number starts at 3n,
                // beyond the 0 to 2n - 1 used by fillrandom and overwrite, and the put goes to the
                // same key in each store.
                if (writeBetween)
                    mustPut(store, key.view(), values().value(3 * n + i, 100), false, "prefixscan after a write");
                // Dropping the last digit leaves a range of ten possible keys: number 42 scans 40
                // to 49. Keys not in the store are simply not visited, so a scan may see fewer
                // than ten.
                if (!store.scanPrefix(key.view().substr(0, 15), [&](std::string_view found, std::string_view v) {
                        ++visited;
                        // Key and value enter the sum in the order visited, so a wrong order or an
                        // outdated value shows as well as a missing key.
                        crc = crc32Update(crc32Update(crc, found), v);
                        return true;
                    }))
                    stop("the prefix scan failed in " + workload + " on " + name);
            }
        });
        // The rate counts scans, not the keys they visit; the second round's time per scan
        // contains its put.
        report.add(workload, name, scans / seconds, "scans/s", true, ">= 1.0x leveldb");
        report.add(workload + " CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(scans), "us/scan", false);
        char crcText[16];
        std::snprintf(crcText, sizeof crcText, "%08x", crc);
        agreement.record(workload, name, std::to_string(visited) + " keys visited, CRC-32 " + crcText);
        if (name == "ry")
            report.ourStatistics[workload] = store.statisticsJson();
    }
}

// The steps share one store and one stream of random numbers, so each depends on those before it.
// Adding, dropping or moving a draw shifts the keys of later steps, which is harmless only if it
// happens for all stores alike.
void runRandomChain(const Options& options, const std::string& name, Report& report, Agreement& agreement)
{
    const std::string folder = freshFolder(options.root, name);
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    const std::uint64_t n = options.ops;
    std::uint64_t state = 1234;
    // The keys written, for the live bytes: marked outside the timed loops
    // from the same draws.
    std::vector<bool> written(n, false);
    // Copied before the first draw, so it repeats exactly the keys of fillrandom and overwrite.
    std::uint64_t replay = state;
    const double fill = secondsOf([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Drawing n times from n keys repeats some and misses others; for large n about 63% of
            // the keys exist after this loop.
            const std::uint64_t k = splitMix(state) % n;
            mustPut(*store, keyOf(k).view(), values().value(i, 100), false, "fillrandom");
        }
    });
    report.add("fillrandom", name, n / fill, "ops/s", true, ">= 1.2x leveldb");
    report.add("fillrandom CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(n), "us/op", false);
    if (name == "ry")
        report.ourStatistics["fillrandom"] = store->statisticsJson();
    // Continues the same stream, so it rewrites many keys but also reaches some that fillrandom
    // missed. Numbering the values from n gives rewritten keys other contents.
    const double overwrite = secondsOf([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = splitMix(state) % n;
            mustPut(*store, keyOf(k).view(), values().value(n + i, 100), false, "overwrite");
        }
    });
    report.add("overwrite", name, n / overwrite, "ops/s", true, ">= 1.2x leveldb");
    report.add("overwrite CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(n), "us/op", false);
    // The full compaction before the reads (ours: the flush and the
    // background work it starts): reads then meet the store's settled
    // shape, as a user who compacted would.
    if (!store->compact())
        stop("the full compaction failed on " + name);
    std::uint64_t liveKeys = 0;
    // The 2n draws are those of the two fill loops together; a change to either loop's draws must
    // be matched here. A key counts when first seen, so draws of 3, 7 and 3 make two live keys.
    for (std::uint64_t i = 0; i < 2 * n; ++i) {
        const std::uint64_t k = splitMix(replay) % n;
        liveKeys += written[k] ? 0 : 1;
        written[k] = true;
    }
    // Live data is 116 bytes per distinct key, a 16-byte key and a 100-byte value. A figure of 1.0
    // would mean that the files hold nothing beyond that.
    report.add("space after compaction / live data", name,
               static_cast<double>(folderBytes(folder)) / static_cast<double>(liveKeys * 116), "x", false, "<= 1.1");
    if (name == "ry")
        report.ourStatistics["compaction"] = store->statisticsJson();
    std::uint64_t found = 0;
    std::string value;
    const double read = secondsOf([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Uses the same range as the fills, so some keys are absent: with large n about 86%
            // were written in 2n draws. The found count is therefore below n even for a correct
            // store.
            const std::uint64_t k = splitMix(state) % n;
            // Absence and failure are separate: get returns false for an error, while a key that
            // is not there leaves hit false and the run goes on.
            bool hit = false;
            if (!store->get(keyOf(k).view(), value, hit))
                stop("a get failed in readrandom on " + name);
            found += hit ? 1 : 0;
        }
    });
    report.add("readrandom", name, n / read, "ops/s", true, ">= 1.2x leveldb");
    report.add("readrandom CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(n), "us/op", false);
    agreement.record("readrandom", name, std::to_string(found) + " keys found");
    if (name == "ry")
        report.ourStatistics["readrandom"] = store->statisticsJson();
    std::uint64_t missingFound = 0;
    const double missing = secondsOf([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            // The keys asked for lie between n and 2n - 1, above those the fills wrote. With n =
            // 1000 they are 1000 to 1999, so the expected count is 0.
            bool hit = false;
            if (!store->get(keyOf(n + splitMix(state) % n).view(), value, hit))
                stop("a get failed in readmissing on " + name);
            missingFound += hit ? 1 : 0;
        }
    });
    report.add("readmissing", name, n / missing, "ops/s", true, ">= 1.2x leveldb");
    report.add("readmissing CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(n), "us/op", false);
    agreement.record("readmissing", name, std::to_string(missingFound) + " keys found");
    std::uint64_t scanned = 0;
    std::uint32_t crc = 0;
    const double seq = secondsOf([&] {
        // One pass over the whole store, summing keys and values in the order they arrive. Two
        // stores agree only if they hold the same latest values and deliver them in the same
        // order.
        if (!store->scan([&](std::string_view key, std::string_view v) {
                ++scanned;
                crc = crc32Update(crc32Update(crc, key), v);
            }))
            stop("the scan failed in readseq on " + name);
    });
    // Divided by the keys actually scanned, not by n, since the store holds fewer than n keys when
    // the draws missed some.
    report.add("readseq", name, scanned / seq, "items/s", true, ">= 1.2x leveldb");
    report.add("readseq CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(scanned), "us/op", false);
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "%08x", crc);
    agreement.record("readseq", name, std::to_string(scanned) + " keys, CRC-32 " + crcText);
    if (name == "ry")
        report.ourStatistics["readseq"] = store->statisticsJson();
    // Must stay after readseq and before deleterandom: its second round writes to the store, and
    // the deletes would leave the scans little to find. The random state is passed by reference,
    // so the deletes continue from where the scans stopped.
    runPrefixScans(options, name, *store, state, report, agreement);
    const double removal = secondsOf([&] {
        for (std::uint64_t i = 0; i < n; ++i) {
            // Draws repeat and some keys were absent from the start, so the rate includes removes
            // of keys that are not there. These must succeed as well, or the run stops.
            if (!store->remove(keyOf(splitMix(state) % n).view()))
                stop("a remove failed in deleterandom on " + name);
        }
    });
    report.add("deleterandom", name, n / removal, "ops/s", true);
    report.add("deleterandom CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(n), "us/op", false);
    // Counted by a separate scan outside the timing. It shows deletes that were lost and keys that
    // came back, which the rate alone would hide.
    std::uint64_t left = 0;
    if (!store->scan([&](std::string_view, std::string_view) { ++left; }))
        stop("the scan after deleterandom failed on " + name);
    agreement.record("deleterandom", name, std::to_string(left) + " keys left");
    store->close();
    removeFolder(folder);
}

void runFillSync(const Options& options, const std::string& name, Report& report)
{
    // At most 10000, because a synced put waits for the disk and a million of them could take very
    // long.
    const std::uint64_t count = std::min<std::uint64_t>(10000, options.ops);
    const std::string folder = freshFolder(options.root, name);
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    const double seconds = secondsOf([&] {
        for (std::uint64_t i = 0; i < count; ++i)
            mustPut(*store, keyOf(i).view(), values().value(i, 100), true, "fillsync");
    });
    report.add("fillsync", name, count / seconds, "ops/s", true);
    report.add("fillsync CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(count), "us/op", false);
    if (name == "ry")
        report.ourStatistics["fillsync"] = store->statisticsJson();
    store->close();
    removeFolder(folder);
}

void runFillLarge(const Options& options, const std::string& name, Report& report)
{
    // One put per 500 operations, between 20 and 2000. A million operations give 2000 values of
    // 512 KiB, about 1000 MiB; 5000 would give 10 and are raised to 20.
    const std::uint64_t count = std::min<std::uint64_t>(2000, std::max<std::uint64_t>(20, options.ops / 500));
    const std::string folder = freshFolder(options.root, name);
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    const double seconds = secondsOf([&] {
        for (std::uint64_t i = 0; i < count; ++i)
            mustPut(*store, keyOf(i).view(), values().value(i, 512 * 1024), false, "fill512KiB");
    });
    report.add("fill512KiB", name, count / seconds, "ops/s", true);
    report.add("fill512KiB CPU", name, lastCpuSeconds * 1e6 / static_cast<double>(count), "us/op", false);
    store->close();
    removeFolder(folder);
}

// A child writes and ends without a close; the open replays its log.
void runOpenAfterCrash(const Options& options, const std::string& name, Report& report)
{
    // At most 64 MiB, else the size of ops puts. A million operations would be 116000000 bytes and
    // are cut to 67108864, which the writer reaches after 578525 puts.
    const std::uint64_t bytes = std::min<std::uint64_t>(64ull << 20, options.ops * 116);
    const std::string folder = freshFolder(options.root, name);
    // The writing happens in another process so that it can end abruptly while this one lives on
    // to time the recovery. This process opens the folder only after the writer is gone.
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string bytesText = std::to_string(bytes);
        // These arguments, the program's path included, make argc 5, the exact form main looks for
        // before it parses options.
        execl(options.self.c_str(), options.self.c_str(), "--child-write", name.c_str(), folder.c_str(),
              bytesText.c_str(), static_cast<char*>(nullptr));
        // Reached only if the program could not be started; the code 127 is then seen below as a
        // failed writer. _exit keeps this copy of the process from running the parent's exit
        // handlers or flushing its buffers.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR tries again. After a failed
    // fork the loop is skipped, and the test below reports it.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A writer that was ended by a signal or stopped early leaves less data than intended, which
    // would make the open look faster than it is.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        stop("the child writer of " + name + " failed");
    std::unique_ptr<KvStoreAdapter> store;
    const double seconds = secondsOf([&] { store = openStore(name, folder); });
    report.add("open after a killed writer", name, seconds * 1000, "ms", false);
    store->close();
    removeFolder(folder);
}

// A probe put every millisecond while `work` runs: p50, p99, max in ms.
template <typename Work>
std::array<double, 3> probeDuring(KvStoreAdapter& store, Work work)
{
    // Atomic because one thread sets it while the probe thread reads it.
    std::atomic<bool> done{false};
    // Only the probe thread touches this while it runs; the caller reads it after join, so no lock
    // is needed.
    std::vector<double> latencies;
    std::thread probe([&] {
        for (std::uint64_t i = 0; !done.load(); ++i) {
            const auto start = Clock::now();
            // The thousand keys used in turn lie far above those of runSpaceAmplification, which
            // stay below 512 at the largest, so the probe does not overwrite the data being
            // collected. The store must accept these puts while work runs on another thread.
            mustPut(store, keyOf(900000000 + i % 1000).view(), values().value(i, 100), false, "the probe");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // The pause is measured from the start of the put, so a 0.2 ms put is followed by 0.8
            // ms of sleep. One that takes longer than a millisecond is followed by the next at
            // once.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(1));
        }
    });
    work();
    // Set only after work returns, so the probe covers its full length. The join then waits for a
    // put still in progress, whose latency is counted too.
    done = true;
    probe.join();
    // Work can finish before the new thread makes its first check, which leaves no samples to
    // index.
    if (latencies.empty())
        return {0, 0, 0};
    std::sort(latencies.begin(), latencies.end());
    // Picks a sample by its rank without interpolating: of 150 sorted latencies p50 is index 75
    // and p99 is index 148. The min keeps the index inside the list.
    const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
    return {at(0.5), at(0.99), latencies.back()};
}

void runSpaceAmplification(const Options& options, const std::string& name, Report& report)
{
    // From a million operations up there are 512 keys, 256 MiB of live values. Below that it is
    // one key per 2000 operations, at least 8: 100000 give 50.
    const std::uint64_t keys = options.ops >= 1000000 ? 512 : std::max<std::uint64_t>(8, options.ops / 2000);
    const std::size_t length = 512 * 1024;
    const std::string folder = freshFolder(options.root, name);
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    std::uint64_t generation = 0;
    // Each pass writes every key once. The generation moves the value numbers on by keys, so no
    // two puts share a number and the older values become dead data.
    const auto pass = [&] {
        ++generation;
        for (std::uint64_t k = 0; k < keys; ++k)
            mustPut(*store, keyOf(k).view(), values().value(generation * keys + k, length), false, "space amplification");
    };
    // One fill and ten rewrites, so about eleven times the live size has been written before the
    // compaction has to win the space back.
    for (int i = 0; i < 11; ++i)
        pass();
    if (!store->compact())
        stop("the full compaction failed on " + name);
    // Counts the 16 key bytes beside each value, so the ratio compares the files with the logical
    // contents.
    const double live = static_cast<double>(keys * (16 + length));
    report.add("space amplification, 512 KiB values", name, folderBytes(folder) / live, "x", false,
               name == "ry" ? "<= 1.25" : "");
    if (name == "ry")
        report.ourStatistics["space amplification"] = store->statisticsJson();
    // Once more with fresh values: the probe runs through the flush's
    // background work (ours) or the full compaction (the peers').
    pass();
    if (name == "ry" && !store->flush())
        stop("the flush failed on " + name);
    // The compaction runs on this thread while the probe writes from its own; both use the same
    // open store.
    const std::array<double, 3> latency = probeDuring(*store, [&] {
        if (!store->compact())
            stop("the full compaction failed on " + name);
    });
    report.add("probe write p50 during collection", name, latency[0], "ms", false);
    report.add("probe write p99 during collection", name, latency[1], "ms", false);
    report.add("probe write max during collection", name, latency[2], "ms", false);
    store->close();
    removeFolder(folder);
}

void runSmallSpaceAmplification(const Options& options, const std::string& name, Report& report)
{
    // A fifth of the operations, between 1000 and 200000: a million give 200000 keys, and 2000
    // would give 400 and are raised to 1000.
    const std::uint64_t keys = std::min<std::uint64_t>(200000, std::max<std::uint64_t>(1000, options.ops / 5));
    const std::string folder = freshFolder(options.root, name);
    std::unique_ptr<KvStoreAdapter> store = openStore(name, folder);
    // One fill and ten rewrites with new values each time. At 200000 keys that writes about 255 MB
    // for 23.2 MB of live data.
    for (std::uint64_t pass = 0; pass < 11; ++pass) {
        for (std::uint64_t k = 0; k < keys; ++k)
            mustPut(*store, keyOf(k).view(), values().value(pass * keys + k, 100), false, "small space amplification");
    }
    if (!store->compact())
        stop("the full compaction failed on " + name);
    report.add("space amplification, 100-byte values", name, folderBytes(folder) / static_cast<double>(keys * 116), "x",
               false);
    store->close();
    removeFolder(folder);
}

// ---- one store per process -----------------------------------------------------

void runStore(const Options& options, const std::string& name, Report& report, Agreement& agreement)
{
    // These workloads build on one another's data in a single store, so asking for one of them
    // runs the chain. The prefix scans alone still check their own names inside it.
    const bool chain = wanted(options, "fillrandom") || wanted(options, "overwrite") || wanted(options, "readrandom") ||
                       wanted(options, "readmissing") || wanted(options, "readseq") || wanted(options, "prefixscan") ||
                       wanted(options, "prefixscanwrite") || wanted(options, "deleterandom");
    if (wanted(options, "fillseq") || wanted(options, "open"))
        runFillSeq(options, name, report);
    if (chain)
        runRandomChain(options, name, report, agreement);
    if (wanted(options, "fillsync"))
        runFillSync(options, name, report);
    if (wanted(options, "fill512KiB"))
        runFillLarge(options, name, report);
    if (wanted(options, "opencrash"))
        runOpenAfterCrash(options, name, report);
    if (wanted(options, "spaceamp"))
        runSpaceAmplification(options, name, report);
    if (wanted(options, "spaceampsmall"))
        runSmallSpaceAmplification(options, name, report);
}

// A child's figures, one per line, fields separated by tabs (no figure,
// unit, goal or statistics text holds a tab or a line break):
//   measure NAME UNIT HIGHER(0|1) GOAL VALUE
//   statistics WORKLOAD JSON
//   agreement WORKLOAD FIGURE
std::string childLines(const std::string& store, const Report& report, const Agreement& agreement)
{
    // The format mergeChildLines reads back; a change to the fields here needs the same change
    // there. Following report.order lets the parent learn the measures in the order they ran.
    std::string lines;
    for (const std::string& name : report.order) {
        const Measure& m = report.measures.at(name);
        const auto samples = m.samples.find(store);
        if (samples == m.samples.end())
            continue;
        for (const double value : samples->second) {
            char text[32];
            // Seventeen significant digits bring a double back unchanged through strtod, so the
            // parent's medians use the exact figures. The longest such text, sign and exponent
            // included, fits in 32 bytes.
            std::snprintf(text, sizeof text, "%.17g", value);
            lines += "measure\t" + name + "\t" + m.unit + "\t" + (m.higherIsBetter ? "1" : "0") + "\t" + m.goal +
                     "\t" + text + "\n";
        }
    }
    for (const auto& [workload, text] : report.ourStatistics)
        lines += "statistics\t" + workload + "\t" + text + "\n";
    for (const auto& [workload, stores] : agreement.byWorkload) {
        const auto figure = stores.find(store);
        if (figure != stores.end())
            lines += "agreement\t" + workload + "\t" + figure->second + "\n";
    }
    return lines;
}

// Keeps empty fields, which a measure without a goal needs to reach its six fields. Even an empty
// line gives one empty field, so the caller may read f[0] without a check.
std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    return fields;
}

// Lines must have the exact kind and field count. A line of any other shape ends the run, because
// skipping it would leave a sample or an agreement figure out unnoticed.
void mergeChildLines(const std::string& store, const std::string& text, Report& report, Agreement& agreement)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = fieldsOf(line);
        if (f[0] == "measure" && f.size() == 6)
            report.add(f[1], store, std::strtod(f[5].c_str(), nullptr), f[2], f[3] == "1", f[4]);
        else if (f[0] == "statistics" && f.size() == 3)
            report.ourStatistics[f[1]] = f[2];
        else if (f[0] == "agreement" && f.size() == 3)
            agreement.record(f[1], store, f[2]);
        else
            stop("the child of " + store + " reported a line this program does not read: " + line);
    }
}

int runChild(const Options& options)
{
    Report report;
    Agreement agreement;
    runStore(options, options.child, report, agreement);
    const std::string lines = childLines(options.child, report, agreement);
    // Without a report path the figures go to stdout, which is how a single store is run by hand;
    // the parent always passes a path.
    if (options.childReport.empty()) {
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    std::ofstream out(options.childReport, std::ios::trunc);
    out << lines;
    // Closed before the test, because buffered text may reach the file only now and a full disk
    // would otherwise go unseen.
    out.close();
    if (!out)
        stop("cannot write " + options.childReport);
    return 0;
}

// Runs one store once in a child of its own and merges what it reports.
void runStoreInChild(const Options& options, const std::string& name, Report& report, Agreement& agreement)
{
    // mkstemp writes the real name into the string and creates the file, so the name is taken
    // before the child starts.
    std::string reportPath = options.root + "/report-XXXXXX";
    const int fd = mkstemp(reportPath.data());
    if (fd < 0)
        stop("cannot make a report file under " + options.root);
    // Only the name is needed; the child opens the file itself and truncates it.
    close(fd);
    // Neither --runs, --stores nor --json is passed on: a child runs one store once, while
    // repeating, ordering and reporting are the parent's work. A new option that affects a
    // workload has to be added here to reach the child.
    std::vector<std::string> args = {options.self, "--child", name, "--child-report", reportPath, "--db-root",
                                      options.root, "--ops", std::to_string(options.ops)};
    if (!options.workloads.empty()) {
        std::string list;
        for (const std::string& workload : options.workloads)
            list += (list.empty() ? "" : ",") + workload;
        args.push_back("--workloads");
        args.push_back(list);
    }
    // The pointers lead into the strings of args, so args must not change or go away before execv.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(options.self.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Read after the child has ended, when its report is complete.
    std::ifstream in(reportPath);
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    // Removed before the status is judged, so that a failed child leaves no report file behind.
    std::remove(reportPath.c_str());
    // The message shows the raw wait status, not the exit code: a child that exits with 3 appears
    // as 768 on Linux.
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        stop("the child process that ran " + name + " failed (status " + std::to_string(status) + ")");
    mergeChildLines(name, text.str(), report, agreement);
}

// ---- output ------------------------------------------------------------------

std::string jsonText(const std::string& text)
{
    // Escapes quotes and backslashes only, so texts passed in must hold no line breaks or other
    // control characters.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string numberText(double value)
{
    char text[64];
    // Six significant digits, for the table and the JSON alike: 1234567 becomes 1.23457e+06, which
    // is still a valid JSON number.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

// The ratio that says "ours is better" above 1: rates ours/peer, times and
// sizes peer/ours are not used; every ratio is ours over the peer, and the
// unit says which way is better.
std::string verdictOf(const Measure& m, double ours, double leveldb)
{
    // A measure without a goal gets no judgement.
    if (m.goal.empty())
        return "reported";
    // ">= 1.2x leveldb": the ratio to LevelDB; "<= 1.25": our own figure.
    const double bound = std::strtod(m.goal.c_str() + 2, nullptr);
    // With ours at 130 and LevelDB at 100 the ratio 1.3 meets a bound of 1.2. The test for a
    // LevelDB figure above 0 comes first so that nothing is divided by zero.
    if (m.goal.rfind(">=", 0) == 0)
        return leveldb > 0 && ours / leveldb >= bound ? "met" : "missed";
    if (m.goal.rfind("<=", 0) == 0)
        return ours <= bound ? "met" : "missed";
    return "reported";
}

// A file that cannot be read gives an empty string, so the report is still written where
// /proc/loadavg is absent.
std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

void writeReport(const Options& options, const Report& report)
{
    // The column widths must match those of the rows printed in the loop below.
    std::printf("\n%-40s %14s %14s %14s %9s %9s  %s\n", "measure", "ry", "leveldb", "rocksdb", "ry/ldb", "ry/rdb",
                "goal");
    // The JSON is assembled in the same pass that prints the table, and written to a file only at
    // the end if --json was given.
    std::ostringstream json;
    utsname host{};
    uname(&host);
    json << "{\"program\":\"ry_kv_compare\",\"ops\":" << options.ops << ",\"runs\":" << options.runs
         << ",\"cores\":" << std::thread::hardware_concurrency() << ",\"kernel\":" << jsonText(host.release)
         << ",\"loadavg\":" << jsonText(readFirstLine("/proc/loadavg")) << ",\"leveldb\":" << jsonText(levelDbVersion())
         << ",\"rocksdb\":" << jsonText(rocksDbVersion()) << ",\"settings\":{";
    bool first = true;
    for (const std::string& name : kStores) {
        // The adapter is created only to ask for its settings and is not opened. Its answer is
        // inserted as it stands, so it must already be JSON.
        json << (first ? "" : ",") << jsonText(name) << ":" << makeStore(name)->settingsJson();
        first = false;
    }
    json << "},\"measures\":[";
    first = true;
    for (const std::string& name : report.order) {
        const Measure& m = report.measures.at(name);
        std::map<std::string, double> medians;
        for (const auto& [store, samples] : m.samples)
            medians[store] = median(samples);
        // The [] adds a 0 for a store that did not run. The tests for a value above 0 below then
        // print "-" in the table and null in the JSON instead of a ratio, while the 0 itself
        // appears among the medians.
        const double ours = medians["ry"];
        const double ldb = medians["leveldb"];
        const double rdb = medians["rocksdb"];
        const std::string verdict = verdictOf(m, ours, ldb);
        // The texts behind these c_str() pointers are temporaries that last until the whole printf
        // call is done, so they must stay inside the call.
        std::printf("%-40s %14s %14s %14s %9s %9s  %s %s\n", (name + " (" + m.unit + ")").c_str(),
                    numberText(ours).c_str(), numberText(ldb).c_str(), numberText(rdb).c_str(),
                    ldb > 0 ? numberText(ours / ldb).c_str() : "-", rdb > 0 ? numberText(ours / rdb).c_str() : "-",
                    m.goal.empty() ? "" : m.goal.c_str(), m.goal.empty() ? "" : verdict.c_str());
        json << (first ? "" : ",") << "{\"name\":" << jsonText(name) << ",\"unit\":" << jsonText(m.unit)
             << ",\"higher_is_better\":" << (m.higherIsBetter ? "true" : "false") << ",\"median\":{";
        bool firstStore = true;
        for (const auto& [store, value] : medians) {
            json << (firstStore ? "" : ",") << jsonText(store) << ":" << numberText(value);
            firstStore = false;
        }
        json << "},\"samples\":{";
        firstStore = true;
        for (const auto& [store, samples] : m.samples) {
            json << (firstStore ? "" : ",") << jsonText(store) << ":[";
            for (std::size_t i = 0; i < samples.size(); ++i)
                json << (i ? "," : "") << numberText(samples[i]);
            json << "]";
            firstStore = false;
        }
        json << "},\"ratio_leveldb\":" << (ldb > 0 ? numberText(ours / ldb) : "null")
             << ",\"ratio_rocksdb\":" << (rdb > 0 ? numberText(ours / rdb) : "null") << ",\"goal\":"
             << jsonText(m.goal) << ",\"verdict\":" << jsonText(verdict) << "}";
        first = false;
    }
    json << "],\"ry_statistics\":{";
    first = true;
    for (const auto& [workload, text] : report.ourStatistics) {
        // The statistics are JSON already; passing them through jsonText would turn them into a
        // quoted string.
        json << (first ? "" : ",") << jsonText(workload) << ":" << text;
        first = false;
    }
    json << "}}\n";
    std::fflush(stdout);
    if (!options.json.empty()) {
        std::ofstream out(options.json);
        out << json.str();
        if (!out)
            stop("cannot write " + options.json);
    }
}

// Returns 2, so a wrong command line can be told from a failed run, which exits with 3.
int usage()
{
    std::fprintf(stderr,
                 "usage: ry_kv_compare --db-root DIR [--ops N] [--runs N] [--workloads LIST] [--stores LIST]\n"
                 "                     [--json FILE] [--child STORE]\n"
                 "workloads: fillseq,fillrandom,overwrite,readrandom,readmissing,readseq,prefixscan,\n"
                 "           prefixscanwrite,deleterandom,fillsync,fill512KiB,open,opencrash,spaceamp,\n"
                 "           spaceampsmall (default all; any of the random chain's runs all of it)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    // Checked before the options, since these arguments are positional and the parser below would
    // refuse them.
    if (argc == 5 && std::strcmp(argv[1], "--child-write") == 0)
        return childWrite(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    Options options;
    // Stands in as the path if the link cannot be read below.
    options.self = "/proc/self/exe";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option takes a value, so an argument at the very end, known or not, leads to the
        // usage text.
        if (i + 1 >= argc)
            return usage();
        const std::string next = argv[++i];
        if (arg == "--db-root")
            options.root = next;
        else if (arg == "--ops")
            options.ops = std::strtoull(next.c_str(), nullptr, 10);
        else if (arg == "--runs")
            options.runs = std::atoi(next.c_str());
        else if (arg == "--json")
            options.json = next;
        else if (arg == "--child") {
            if (std::find(kStores.begin(), kStores.end(), next) == kStores.end())
                return usage();
            options.child = next;
        } else if (arg == "--child-report")
            options.childReport = next;
        else if (arg == "--workloads") {
            std::istringstream list(next);
            // Empty names, as in "a,,b", are dropped, so a list of nothing but commas leaves the
            // set empty and runs everything.
            for (std::string name; std::getline(list, name, ',');)
                if (!name.empty())
                    options.workloads.insert(name);
        } else if (arg == "--stores") {
            // The default holds all three stores, so it is emptied before the named ones are
            // added. A list without names leaves it empty and is refused below.
            options.stores.clear();
            std::istringstream list(next);
            for (std::string name; std::getline(list, name, ',');) {
                if (std::find(kStores.begin(), kStores.end(), name) == kStores.end())
                    return usage();
                options.stores.push_back(name);
            }
        } else
            return usage();
    }
    // Text that is no number parses as 0 and is refused here too. The workloads rely on ops above
    // 0, since they take random numbers modulo ops.
    if (options.root.empty() || options.ops == 0 || options.runs < 1 || options.stores.empty())
        return usage();
    // The child writer is this program again, found before any folder moves.
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not end the text with a null byte, so the length it returns decides how much
    // is taken.
    if (length > 0)
        options.self.assign(self, static_cast<std::size_t>(length));

    if (!options.child.empty())
        return runChild(options);
    Report report;
    for (int run = 0; run < options.runs; ++run) {
        // A fresh one for each run, so figures are compared only between stores of the same run.
        Agreement agreement;
        for (std::size_t i = 0; i < options.stores.size(); ++i) {
            // With three stores the first run goes ry, leveldb, rocksdb, the second leveldb,
            // rocksdb, ry, and the third starts with rocksdb. Three runs thus put each store in
            // each place once.
            const std::string& name = options.stores[(i + static_cast<std::size_t>(run)) % options.stores.size()];
            std::fprintf(stderr, "run %d/%d: %s\n", run + 1, options.runs, name.c_str());
            runStoreInChild(options, name, report, agreement);
        }
        // Checked when the last store of the run has reported, so a disagreement ends the program
        // before further runs and before any table is printed.
        agreement.check();
    }
    writeReport(options, report);
    return 0;
}
