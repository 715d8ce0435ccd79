// A child program for the store's tests that need a second process:
//   ry_embeddeddb_crash_probe <folder> <scenario> <kill spec> [--power-cut]
//       [--root-flush-fails] [--no-deletion-rule]
// Scenarios:
//   open        opens the store in <folder> and prints the status as
//               "<code> <message>", then closes it.
//   flush       seeds two flushes, then flushes a memtable of new keys, long
//               values, a deletion and index marks.
//   compaction  seeds three flushes; the fourth starts the level-0 merge.
//   collection  seeds long values in one blob file; a flush overwriting two
//               of five makes 40 % of it garbage and starts the collection.
//   replay      writes through put (synced) into one store run, then a
//               second run whose writes are left in the WAL alone, as a
//               killed process leaves them; plants a temporary file and an
//               unlisted table; then opens the store again, so the open
//               sweeps, replays and commits what it replayed. "before" is
//               what the tables hold, "after" every acknowledged write.
// Before the operation the crash scenarios print "before <contents>" and
// "after <contents>", the logical contents the operation starts from and
// ends with, in the inspector's form (embeddeddb_inspect.py).
// The kill spec "<step>:<path part>:<occurrence>" names the step hook call
// that ends the process: SIGKILL, or with --power-cut the folder is brought
// to what a power cut keeps and the process exits with 0 at once. "-" means
// none; "end" ends the process once the operation and the background work
// it started are done.
// --root-flush-fails makes every flush of the root folder fail from the
// operation on, so no commit of it is durable and "before" is the state
// without it; --no-deletion-rule lets a compaction delete its inputs all the
// same (the test shows what the rule guards against).
// --flip-blob-of <key> flips the first byte of that key's blob value once
// the seeds are in, prints "intact <contents>", the state after the
// operation without that key, and at the end "errors <background errors>
// collections <completed collections>".
// --fail <call>:<path part>:<n> makes the n-th matching file-system call of
// the operation fail (open, syncData, rename, mapFile) and prints "result
// ok|failed compactions <n> collections <n>": how the operation's flush
// ended and what the background work completed.
// Exit status 0 once the scenario ran, 2 for bad arguments, 3 when the named
// step was never reached.
#include "RyEmbeddedDbTestAccess.h"

#include "core/platform/fake/fs/FaultyDurableFileSystem.h"
#include "core/platform/fake/fs/PowerCutFileSystem.h"
#include "core/platform/fs/PathNames.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

using namespace ryEmbeddedDbDetail;
using Access = RyEmbeddedDbTestAccess;

namespace {

const RyString kIndexName("byName");

struct KillPoint {
    std::string step;
    std::string pathPart;
    int occurrence = 0;
    int seen = 0;
    ry::plat::fake::PowerCutFileSystem* powerCut = nullptr;
};
KillPoint killPoint;

[[noreturn]] void endHere()
{
    if (killPoint.powerCut) {
        killPoint.powerCut->cutPower();
        std::_Exit(0);
    }
    std::raise(SIGKILL);
    std::_Exit(9);
}

void killAtStep(const char* step, const RyString& path)
{
    if (killPoint.step != step || path.toStdString().find(killPoint.pathPart) == std::string::npos)
        return;
    if (++killPoint.seen != killPoint.occurrence)
        return;
    endHere();
}

// Fails every flush of exactly the root folder once armed; the folders
// below it flush as before.
class RootFlushFails : public ry::plat::ForwardingDurableFileSystem {
public:
    RootFlushFails(std::string root, ry::plat::DurableFileSystem& target)
        : ForwardingDurableFileSystem(target), root_(std::move(root))
    {
    }
    void arm() { armed_ = true; }
    int syncFolder(std::string_view path, bool* opened = nullptr) noexcept override
    {
        if (armed_ && path == root_) {
            if (opened)
                *opened = true;
            return EIO;
        }
        return target_.syncFolder(path, opened);
    }

private:
    std::string root_;
    std::atomic<bool> armed_{false};
};
RootFlushFails* rootFlush = nullptr;
std::string flipBlobOf;

// The --fail fault, added when the operation starts.
struct Fault {
    ry::plat::fake::FaultyDurableFileSystem::Op op{};
    std::string pathPart;
    int nth = 0;
    ry::plat::fake::FaultyDurableFileSystem* files = nullptr;
};
Fault fault;

bool parseFault(const std::string& text)
{
    using Op = ry::plat::fake::FaultyDurableFileSystem::Op;
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    const std::map<std::string, Op> ops = {
        {"open", Op::Open}, {"syncData", Op::SyncData}, {"rename", Op::Rename}, {"mapFile", Op::MapFile}};
    const auto op = ops.find(text.substr(0, first));
    if (op == ops.end())
        return false;
    fault.op = op->second;
    fault.pathPart = text.substr(first + 1, second - first - 1);
    fault.nth = std::atoi(text.c_str() + second + 1);
    return fault.nth >= 1;
}

// Flips the first byte of `value` where it lies in a blob file of `folder`.
bool flipBlobValue(const std::string& folder, const std::string& value)
{
    for (const RyString& path : listFilesWithAffixes(RyString(folder + "/blobs"), RyString("BLOB-"), RyString(".dat"))) {
        std::string bytes;
        {
            std::ifstream in(path.toStdString(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::size_t at = bytes.find(value);
        if (at == std::string::npos)
            continue;
        std::fstream out(path.toStdString(), std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(at));
        out.put(static_cast<char>(bytes[at] ^ 1));
        return static_cast<bool>(out.flush());
    }
    return false;
}

RyByteArray bytesOf(const std::string& text)
{
    return RyByteArray(text.data(), text.size());
}

std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The logical contents as the test sees them: live keys with their values,
// and the present index keys.
struct Contents {
    std::map<std::string, std::string> values;
    std::set<std::pair<std::string, std::string>> indexKeys;

    std::string text() const
    {
        std::string out;
        for (const auto& [key, value] : values)
            out += (out.empty() ? "" : ",") + hexOf(key) + "=" + hexOf(value);
        out += "|";
        bool first = true;
        for (const auto& [name, key] : indexKeys) {
            out += (first ? "" : ",") + name + "/" + hexOf(key);
            first = false;
        }
        return out;
    }
};

// A memtable as the writer would leave it, and the same change applied to
// `contents`.
class Change {
public:
    explicit Change(std::uint64_t& sequence) : sequence_(sequence) {}
    Change& put(const std::string& key, const std::string& value)
    {
        Record_ record;
        record.sequence = ++sequence_;
        record.value = bytesOf(value);
        memtable_.records[bytesOf(key)] = record;
        memtable_.maxSequence = sequence_;
        puts_[key] = value;
        return *this;
    }
    Change& remove(const std::string& key)
    {
        Record_ record;
        record.deleted = true;
        record.sequence = ++sequence_;
        memtable_.records[bytesOf(key)] = record;
        memtable_.maxSequence = sequence_;
        puts_.erase(key);
        removes_.insert(key);
        return *this;
    }
    Change& mark(const std::string& indexKey, bool present)
    {
        memtable_.indexes[kIndexName][bytesOf(indexKey)] = IndexMark_{!present, ++sequence_};
        memtable_.maxSequence = sequence_;
        marks_[indexKey] = present;
        return *this;
    }
    void applyTo(Contents& contents) const
    {
        for (const std::string& key : removes_)
            contents.values.erase(key);
        for (const auto& [key, value] : puts_)
            contents.values[key] = value;
        for (const auto& [key, present] : marks_) {
            if (present)
                contents.indexKeys.insert({kIndexName.toStdString(), key});
            else
                contents.indexKeys.erase({kIndexName.toStdString(), key});
        }
    }
    bool flush(RyEmbeddedDb& db)
    {
        Memtable_ copy = memtable_;
        return Access::flushMemtable(db, copy, 0).ok();
    }

private:
    std::uint64_t& sequence_;
    Memtable_ memtable_;
    std::map<std::string, std::string> puts_;
    std::set<std::string> removes_;
    std::map<std::string, bool> marks_;
};

std::string longValue(char fill)
{
    return std::string(100, fill);
}

bool seedAndRun(RyEmbeddedDb& db, const std::string& scenario)
{
    std::uint64_t sequence = 0;
    Contents contents;
    std::vector<Change> seeds;
    Change operation(sequence);
    if (scenario == "flush" || scenario == "compaction") {
        seeds.emplace_back(sequence);
        seeds.back().put("a0", longValue('x')).put("a1", "one").put("a2", longValue('y')).mark("n-a0", true);
        seeds.emplace_back(sequence);
        seeds.back().put("a1", "uno").remove("a3").mark("n-a1", true).mark("n-a0", false);
        if (scenario == "compaction") {
            seeds.emplace_back(sequence);
            seeds.back().put("c0", longValue('c')).put("c1", "short").mark("n-c0", true);
        }
        operation.put("b0", longValue('b')).put("b1", "new").put("b2", longValue('z')).remove("a1").mark("n-b0", true);
    } else if (scenario == "collection") {
        seeds.emplace_back(sequence);
        for (int i = 0; i < 5; ++i)
            seeds.back().put("g" + std::to_string(i), longValue(static_cast<char>('a' + i)));
        seeds.back().put("s", "short").mark("n-s", true);
        operation.put("g0", "now short").put("g1", "also short");
    } else {
        return false;
    }
    for (Change& seed : seeds) {
        if (!seed.flush(db) || !db.waitForBackgroundWork(-1))
            return false;
        seed.applyTo(contents);
    }
    Contents after = contents;
    operation.applyTo(after);
    // The merge and the collection start once the operation's flush has
    // committed, so their crashes start from its result; unless no commit
    // of the operation can be durable.
    const Contents& before = scenario == "flush" || rootFlush ? contents : after;
    std::printf("before %s\n", before.text().c_str());
    std::printf("after %s\n", after.text().c_str());
    if (!flipBlobOf.empty()) {
        const auto value = contents.values.find(flipBlobOf);
        if (value == contents.values.end() || !flipBlobValue(Access::rootDir(db).toStdString(), value->second))
            return false;
        Contents intact = after;
        intact.values.erase(flipBlobOf);
        std::printf("intact %s\n", intact.text().c_str());
    }
    std::fflush(stdout);
    TEST_setStepHook(&killAtStep);
    if (rootFlush)
        rootFlush->arm();
    if (fault.files)
        fault.files->failCall(fault.op, fault.pathPart, fault.nth, EIO);
    const bool flushed = operation.flush(db);
    const bool idle = db.waitForBackgroundWork(-1);
    TEST_setStepHook(nullptr);
    if (fault.files) {
        const RyEmbeddedDbStatistics statistics = db.statistics();
        std::printf("result %s compactions %llu collections %llu\n", flushed ? "ok" : "failed",
                    static_cast<unsigned long long>(statistics.compactionsCompleted),
                    static_cast<unsigned long long>(statistics.blobCollectionsCompleted));
        std::fflush(stdout);
        // A failed operation is the case itself, not a probe failure.
        return idle;
    }
    if (!flipBlobOf.empty()) {
        const RyEmbeddedDbStatistics statistics = db.statistics();
        std::printf("errors %llu collections %llu\n", static_cast<unsigned long long>(statistics.backgroundErrors),
                    static_cast<unsigned long long>(statistics.blobCollectionsCompleted));
        std::fflush(stdout);
    }
    return flushed && idle;
}

// A put through the store and the same change to `contents`.
bool putThrough(RyEmbeddedDb& db, Contents& contents, const std::string& key, const std::string& value,
                const std::string& indexKey = std::string())
{
    RyEmbeddedDbBatch::IndexKeys indexKeys;
    if (!indexKey.empty())
        indexKeys[kIndexName].push_back(bytesOf(indexKey));
    // A put replaces the key's index keys: the probe gives each key at most
    // one, named after it.
    for (auto it = contents.indexKeys.begin(); it != contents.indexKeys.end();)
        it = it->second.rfind("n-" + key, 0) == 0 ? contents.indexKeys.erase(it) : std::next(it);
    if (!indexKey.empty())
        contents.indexKeys.insert({kIndexName.toStdString(), indexKey});
    contents.values[key] = value;
    return db.put(bytesOf(key), bytesOf(value), indexKeys).ok();
}

int runReplay(const std::string& folder, RyEmbeddedDbOptions options, bool powerCut, bool kill)
{
    options.syncWrites = true;
    Contents contents;
    {
        RyEmbeddedDb db;
        if (!db.open(options).ok() || !putThrough(db, contents, "a0", longValue('x'), "n-a0") ||
            !putThrough(db, contents, "a1", "one"))
            return 2;
    }
    const Contents inTables = contents;
    {
        RyEmbeddedDb db;
        if (!db.open(options).ok() || !putThrough(db, contents, "a0", "short now") ||
            !putThrough(db, contents, "b0", longValue('b'), "n-b0") || !putThrough(db, contents, "b1", "new") ||
            !db.remove(bytesOf("a1")).ok())
            return 2;
        contents.values.erase("a1");
        Access::dropMemtables(db);
    }
    std::ofstream(folder + "/tmp/L0-99.sst.tmp") << "left by a crash";
    std::ofstream(folder + "/tables/L0-98.sst") << "left by a crash";
    std::printf("before %s\n", inTables.text().c_str());
    std::printf("after %s\n", contents.text().c_str());
    std::fflush(stdout);
    // Every file so far counts as durable.
    std::unique_ptr<ry::plat::fake::PowerCutFileSystem> fake;
    if (powerCut) {
        fake = std::make_unique<ry::plat::fake::PowerCutFileSystem>(folder);
        killPoint.powerCut = fake.get();
        TEST_setFileSystem(fake.get());
    }
    TEST_setStepHook(&killAtStep);
    bool opened = false;
    {
        RyEmbeddedDb db;
        opened = db.open(options).ok() && db.waitForBackgroundWork(-1);
    }
    TEST_setStepHook(nullptr);
    TEST_setFileSystem(nullptr);
    if (!opened)
        return 2;
    return kill ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string folder = argv[1];
    const std::string scenario = argv[2];
    const std::string spec = argv[3];
    bool powerCut = false;
    bool failRootFlush = false;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--power-cut") == 0)
            powerCut = true;
        else if (std::strcmp(argv[i], "--root-flush-fails") == 0)
            failRootFlush = true;
        else if (std::strcmp(argv[i], "--no-deletion-rule") == 0)
            TEST_setDeletionRule(false);
        else if (std::strcmp(argv[i], "--flip-blob-of") == 0 && i + 1 < argc)
            flipBlobOf = argv[++i];
        else if (std::strcmp(argv[i], "--fail") == 0 && i + 1 < argc) {
            if (!parseFault(argv[++i]))
                return 2;
        }
        else
            return 2;
    }
    RyEmbeddedDbOptions options;
    options.directory = RyString(folder);
    if (scenario == "open") {
        RyEmbeddedDb db;
        const RyEmbeddedDbStatus status = db.open(options);
        std::printf("%d %s\n", status.code, status.message.toStdString().c_str());
        std::fflush(stdout);
        db.close();
        return 0;
    }
    const bool atEnd = spec == "end";
    if (spec != "-" && !atEnd) {
        const std::size_t first = spec.find(':');
        const std::size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
        if (second == std::string::npos)
            return 2;
        killPoint.step = spec.substr(0, first);
        killPoint.pathPart = spec.substr(first + 1, second - first - 1);
        killPoint.occurrence = std::atoi(spec.c_str() + second + 1);
        if (killPoint.occurrence < 1)
            return 2;
    }
    // Values above 64 bytes go to blob files.
    options.blobThreshold = 64;
    if (scenario == "replay")
        return runReplay(folder, options, powerCut, spec != "-");
    std::unique_ptr<ry::plat::fake::PowerCutFileSystem> fake;
    if (powerCut) {
        fake = std::make_unique<ry::plat::fake::PowerCutFileSystem>(folder);
        killPoint.powerCut = fake.get();
        TEST_setFileSystem(fake.get());
    }
    std::unique_ptr<ry::plat::fake::FaultyDurableFileSystem> faulty;
    if (!fault.pathPart.empty()) {
        faulty = std::make_unique<ry::plat::fake::FaultyDurableFileSystem>(
            fake ? static_cast<ry::plat::DurableFileSystem&>(*fake) : ry::plat::DurableFileSystem::system());
        fault.files = faulty.get();
        TEST_setFileSystem(faulty.get());
    }
    std::unique_ptr<RootFlushFails> failing;
    if (failRootFlush) {
        failing = std::make_unique<RootFlushFails>(ry::plat::toLongPath(folder),
                                                   fake ? static_cast<ry::plat::DurableFileSystem&>(*fake)
                                                        : ry::plat::DurableFileSystem::system());
        rootFlush = failing.get();
        TEST_setFileSystem(failing.get());
    }
    const int exitCode = [&] {
        RyEmbeddedDb db;
        if (!db.open(options).ok())
            return 2;
        if (!seedAndRun(db, scenario))
            return 2;
        if (atEnd)
            endHere();
        db.close();
        return spec == "-" ? 0 : 3;
    }();
    TEST_setFileSystem(nullptr);
    return exitCode;
}
