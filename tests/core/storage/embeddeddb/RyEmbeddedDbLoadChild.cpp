// The store under a concurrent write load, for the kill-under-load test:
//   ry_embeddeddb_load_child <folder> <seed> <round>
// Opens the store with 64 KiB memtables and a 1 KiB blob threshold, so that
// freezes, flushes, level-0 compactions, level-1 merges and blob collections
// all run within a round, and with syncWrites as the round's kind says
// (LoadModel.h). On descriptor 3, each line with one write(2):
//   O                 the open starts
//   P <step> <file>   a step of the store reached during the open
//   R                 the open returned success
//   E <code> <text>   the open failed (exit 2)
//   A <key> <version> a write acknowledged: its call returned success
//   S <opening> <flushes> <compactions> <merges> <collections> <work>
//                     every 50 ms; <work> names the kinds of files the
//                     store's steps touched since the last line (L0, L1,
//                     BLOB, MANIFEST, WAL) or "-"
//   F <why>           a get or a scan disagreed with what this process
//                     acknowledged, or a write failed (exit 1)
// Four writer threads own the keys k with k mod 4 = their number; each has
// at most one operation in flight that it has not reported. One reader
// thread checks gets and scans against the acknowledgements. The child runs
// until it is killed; in a power-cut round its own thread cuts the power
// after the round's count of acknowledgements and ends with _exit(0).
#include "LoadModel.h"

#include "core/platform/fake/fs/PowerCutFileSystem.h"
#include "core/storage/embeddeddb/RyEmbeddedDb.h"
#include "core/storage/embeddeddb/RyEmbeddedDbFiles.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace loadmodel;

namespace {

constexpr int kReport = 3;

void report(const std::string& line)
{
    const std::string text = line + "\n";
    // A pipe write of a short line is whole; a parent gone ends the child
    // through SIGPIPE.
    if (::write(kReport, text.data(), text.size()) < 0)
        std::_Exit(4);
}

[[noreturn]] void fail(const std::string& why)
{
    report("F " + why);
    std::_Exit(1);
}

RyByteArray bytesOf(const std::string& text)
{
    return RyByteArray(text.data(), text.size());
}

std::string textOf(const RyByteArray& bytes)
{
    return std::string(bytes.data(), bytes.size());
}

std::atomic<bool> opening{false};
// Kinds of files the store's steps touched since the last statistics line.
enum WorkBit : unsigned { kL0 = 1, kL1 = 2, kBlob = 4, kManifest = 8, kWal = 16 };
std::atomic<unsigned> workSeen{0};

void onStep(const char* step, const RyString& path)
{
    const std::string name = ryEmbeddedDbDetail::fileNameOfPath(path).toStdString();
    unsigned bit = 0;
    if (name.rfind("L0-", 0) == 0)
        bit = kL0;
    else if (name.rfind("L1-", 0) == 0)
        bit = kL1;
    else if (name.rfind("BLOB-", 0) == 0)
        bit = kBlob;
    else if (name.rfind("MANIFEST-", 0) == 0 || name == "CURRENT")
        bit = kManifest;
    else if (name.rfind("WAL-", 0) == 0)
        bit = kWal;
    workSeen.fetch_or(bit);
    if (opening.load())
        report(std::string("P ") + step + " " + (name.empty() ? "-" : name));
}

std::string workText(unsigned bits)
{
    static const std::array<std::pair<unsigned, const char*>, 5> names = {
        {{kL0, "L0"}, {kL1, "L1"}, {kBlob, "BLOB"}, {kManifest, "MANIFEST"}, {kWal, "WAL"}}};
    std::string out;
    for (const auto& [bit, name] : names) {
        if (bits & bit)
            out += (out.empty() ? "" : ",") + std::string(name);
    }
    return out.empty() ? "-" : out;
}

class Load {
public:
    Load(std::uint64_t seed, std::uint32_t round) : seed_(seed), round_(round)
    {
        for (auto& version : acked_)
            version.store(0);
    }

    // The state each key had when the round began.
    bool readBaseline(RyEmbeddedDb& db)
    {
        for (std::uint32_t k = 0; k < kKeys; ++k) {
            RyByteArray value;
            bool found = false;
            if (!db.get(bytesOf(keyOf(k)), value, found).ok())
                return false;
            if (found)
                baseline_[k] = textOf(value);
        }
        return true;
    }

    void writer(RyEmbeddedDb& db, std::uint32_t number)
    {
        std::vector<std::uint32_t> versions(kKeys, 0);
        for (std::uint64_t step = 0;; ++step) {
            const std::uint32_t k = keyForStep(seed_, round_, number, step);
            const std::uint32_t v = ++versions[k];
            const RyByteArray key = bytesOf(keyOf(k));
            RyEmbeddedDbStatus status;
            if (isRemove(v)) {
                status = db.remove(key);
            } else {
                RyEmbeddedDbBatch::IndexKeys indexKeys;
                if (hasIndexKey(seed_, round_, k, v))
                    indexKeys[RyString(kIndexName)].push_back(bytesOf(indexKeyOf(round_, k, v)));
                status = db.put(key, bytesOf(valueOf(seed_, round_, k, v)), indexKeys);
            }
            if (!status.ok())
                fail("write of " + std::to_string(k) + " version " + std::to_string(v) + ": " +
                     std::to_string(status.code) + " " + status.message.toStdString());
            acked_[k].store(v);
            report("A " + std::to_string(k) + " " + std::to_string(v));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++acknowledgements_;
            }
            changed_.notify_all();
        }
    }

    // Paced by the writers: one get per few acknowledgements, a full scan
    // now and then, so the reader never takes the writers' CPU.
    void reader(RyEmbeddedDb& db)
    {
        std::uint64_t seen = 0;
        for (std::uint64_t step = 0;; ++step) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return acknowledgements_ >= seen + 8; });
                seen = acknowledgements_;
            }
            if (step % 64 == 63) {
                scanOnce(db);
                continue;
            }
            const std::uint32_t k = static_cast<std::uint32_t>(hashOf(seed_, round_, 0x7ead, step) % kKeys);
            const std::uint32_t before = acked_[k].load();
            RyByteArray value;
            bool found = false;
            const RyEmbeddedDbStatus status = db.get(bytesOf(keyOf(k)), value, found);
            const std::uint32_t after = acked_[k].load();
            if (!status.ok())
                fail("get of " + std::to_string(k) + ": " + status.message.toStdString());
            check(k, before, after, found ? std::optional<std::string>(textOf(value)) : std::nullopt, "get");
        }
    }

    // Cuts the power once the round's acknowledgements are in.
    void cutAfter(ry::plat::fake::PowerCutFileSystem& files, std::uint32_t count)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return acknowledgements_ >= count; });
        }
        files.cutPower();
        std::_Exit(0);
    }

private:
    void scanOnce(RyEmbeddedDb& db)
    {
        std::vector<std::uint32_t> before(kKeys);
        for (std::uint32_t k = 0; k < kKeys; ++k)
            before[k] = acked_[k].load();
        std::map<std::uint32_t, std::string> seen;
        std::string badKey;
        const RyEmbeddedDbStatus status =
            db.scanPrefix(bytesOf("load-"), [&](const RyByteArray& key, const RyByteArray& value) {
                const std::string text = textOf(key);
                char* end = nullptr;
                const unsigned long k = std::strtoul(text.c_str() + 5, &end, 10);
                if (text.size() != 11 || *end != '\0' || k >= kKeys || seen.count(k)) {
                    badKey = text;
                    return false;
                }
                seen[static_cast<std::uint32_t>(k)] = textOf(value);
                return true;
            });
        if (!status.ok())
            fail("scan: " + status.message.toStdString());
        if (!badKey.empty())
            fail("scan returned the key " + badKey);
        for (std::uint32_t k = 0; k < kKeys; ++k) {
            const auto it = seen.find(k);
            check(k, before[k], acked_[k].load(), it == seen.end() ? std::nullopt : std::optional(it->second),
                  "scan");
        }
    }

    // The state a read found must be the key's baseline (nothing
    // acknowledged this round yet) or that of a version from the one
    // acknowledged before the read to the one after the last acknowledged
    // once it ended.
    void check(std::uint32_t k, std::uint32_t before, std::uint32_t after, const std::optional<std::string>& state,
               const char* what)
    {
        const auto base = baseline_.find(k);
        if (before == 0) {
            const bool baselineFound = base != baseline_.end();
            if (baselineFound == state.has_value() && (!state || *state == base->second))
                return;
        }
        for (std::uint32_t v = before == 0 ? 1 : before; v <= after + 1; ++v) {
            if (isRemove(v) ? !state : state && *state == valueOf(seed_, round_, k, v))
                return;
        }
        Origin origin;
        const std::string found = !state ? "nothing"
                                  : originOf(*state, origin)
                                      ? "round " + std::to_string(origin.round) + " version " +
                                            std::to_string(origin.version) + " of key " + std::to_string(origin.key)
                                      : "a value of " + std::to_string(state->size()) + " bytes";
        fail(std::string(what) + " of key " + std::to_string(k) + " found " + found + ", acknowledged " +
             std::to_string(before) + ".." + std::to_string(after));
    }

    const std::uint64_t seed_;
    const std::uint32_t round_;
    std::array<std::atomic<std::uint32_t>, kKeys> acked_;
    std::map<std::uint32_t, std::string> baseline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t acknowledgements_ = 0;
};

// The statistics line every 50 ms, until the process ends.
std::atomic<RyEmbeddedDb*> openStore{nullptr};

void reportStatistics()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RyEmbeddedDbStatistics statistics;
        RyEmbeddedDb* db = openStore.load();
        if (db && !opening.load())
            statistics = db->statistics();
        report("S " + std::to_string(opening.load() ? 1 : 0) + " " + std::to_string(statistics.flushesCompleted) +
               " " + std::to_string(statistics.compactionsCompleted) + " " +
               std::to_string(statistics.levelOneMergesCompleted) + " " +
               std::to_string(statistics.blobCollectionsCompleted) + " " + workText(workSeen.exchange(0)));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string folder = argv[1];
    const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
    const std::uint32_t round = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const RoundKind kind = kindOf(seed, round);

    RyEmbeddedDbOptions options;
    options.directory = RyString(folder);
    options.memtableBytes = 64 * 1024;
    options.blobThreshold = 1024;
    options.readContextBytes = 4 * 1024 * 1024;
    options.syncWrites = syncedRound(seed, round);

    std::unique_ptr<ry::plat::fake::PowerCutFileSystem> files;
    if (kind == RoundKind::PowerCut) {
        files = std::make_unique<ry::plat::fake::PowerCutFileSystem>(folder);
        ryEmbeddedDbDetail::TEST_setFileSystem(files.get());
    }
    ryEmbeddedDbDetail::TEST_setStepHook(&onStep);

    // Left open on purpose: the process ends by a kill or _exit.
    static RyEmbeddedDb db;
    opening.store(true);
    std::thread(reportStatistics).detach();
    report("O");
    const RyEmbeddedDbStatus opened = db.open(options);
    opening.store(false);
    if (!opened.ok()) {
        report("E " + std::to_string(opened.code) + " " + opened.message.toStdString());
        std::_Exit(2);
    }
    openStore.store(&db);
    static Load load(seed, round);
    if (!load.readBaseline(db))
        fail("reading the state before the round");
    report("R");
    for (std::uint32_t w = 0; w < kWriters; ++w)
        std::thread([w] { load.writer(db, w); }).detach();
    std::thread([] { load.reader(db); }).detach();
    if (files)
        load.cutAfter(*files, acknowledgementsBeforeEnd(seed, round));
    for (;;)
        pause();
}
