/*
 * Threads write random batches to a database and mirror them in plain in-memory maps, and the two
 * are then compared. runModelPhases opens the same folder three times; each phase compares, lets
 * one thread per model run runOperations, joins them and compares again. The threads write
 * disjoint keys, so the models need no lock, and merged they give one expected state whatever the
 * interleaving. The models outlive the database object, so the comparison right after a reopen
 * checks what the previous phase left on disk.
 */
#include "TableTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using tabletest::bytesOf;

namespace {

std::string modelText(const RyByteArray& bytes)
{
    return std::string(bytes.data(), bytes.size());
}

struct ModelRecord {
    std::string value;
    // Index name -> keys; each index key ends with its primary key, so no
    // two records share one.
    std::map<std::string, std::set<std::string>> indexKeys;
};
using Model = std::map<std::string, ModelRecord>;

// runOperations draws index keys for these names and compare scans them, so a name added here is
// both written and checked.
const char* const kIndexNames[] = {"byColour", "bySize"};

// Seeded operations of one thread on its own keys, mirrored in its model.
void runOperations(RyEmbeddedDb& db, unsigned seed, int thread, int count, Model& model, int& failures)
{
    std::mt19937 random(seed);
    // Gives 0 to n - 1; n must be above zero, since it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto makePut = [&](const std::string& key, RyEmbeddedDbBatch::IndexKeys& indexKeys, ModelRecord& record) {
        // One value in four gets 2000 to 4999 filler bytes, the others 0 to 39. The key appended
        // next keeps the value from being empty and ties it to its record.
        const std::size_t length = pick(4) == 0 ? 2000 + pick(3000) : pick(40);
        record.value = std::string(length, static_cast<char>('a' + pick(26))) + key;
        for (const char* name : kIndexNames)
            for (int k = pick(3); k > 0; --k) {
                // Key t1:17 may give 3/t1:17. The same digit drawn twice collapses in the set, so
                // the batch carries that index key once.
                const std::string indexKey = std::to_string(pick(5)) + "/" + key;
                record.indexKeys[name].insert(indexKey);
            }
        for (const auto& [name, keys] : record.indexKeys)
            for (const std::string& indexKey : keys)
                indexKeys[RyString(name)].push_back(bytesOf(indexKey));
    };
    for (int i = 0; i < count; ++i) {
        const int kind = pick(10);
        RyEmbeddedDbBatch batch;
        for (int n = kind < 2 ? 1 + pick(4) : 1; n > 0; --n) {
            const std::string key = "t" + std::to_string(thread) + ":" + std::to_string(pick(60));
            if (pick(4) == 0) {
                batch.remove(bytesOf(key));
            } else {
                RyEmbeddedDbBatch::IndexKeys indexKeys;
                ModelRecord record;
                makePut(key, indexKeys, record);
                batch.put(bytesOf(key), bytesOf(record.value), indexKeys);
            }
        }
        // A failed write leaves the model as it was; the count is checked after the join.
        if (!db.write(batch, pick(8) == 0).ok()) {
            ++failures;
            continue;
        }
        // A batch applies in order: the last operation on a key decides.
        for (const auto& op : batch.operations()) {
            const std::string key = modelText(op.key);
            if (op.type == RyEmbeddedDbBatch::Operation::Type::Remove) {
                model.erase(key);
                continue;
            }
            ModelRecord record;
            record.value = modelText(op.value);
            for (const auto& [name, keys] : op.indexKeys)
                for (const RyByteArray& indexKey : keys)
                    record.indexKeys[name.toStdString()].insert(modelText(indexKey));
            // Replaces the whole record, so index keys of an earlier put on this key must vanish
            // from the database too.
            model[key] = record;
        }
    }
}

// Every get, the full scan and each index scan against the model.
void compare(RyEmbeddedDb& db, const Model& model, int threads)
{
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < 60; ++k) {
            // The 60 numbers match pick(60) in runOperations, so removed and never written keys
            // are asked for as well.
            const std::string key = "t" + std::to_string(t) + ":" + std::to_string(k);
            RyByteArray value;
            bool found = false;
            ASSERT_TRUE(db.get(bytesOf(key), value, found).ok());
            const auto expected = model.find(key);
            ASSERT_EQ(found, expected != model.end()) << key;
            if (found) {
                ASSERT_EQ(modelText(value), expected->second.value) << key;
            }
        }
    std::vector<std::string> scanned;
    ASSERT_TRUE(db.scanPrefix(RyByteArray(), [&](const RyByteArray& key, const RyByteArray& value) {
                      const auto expected = model.find(modelText(key));
                      // ASSERT would not compile here: it returns without a value, and this
                      // callback returns bool.
                      EXPECT_TRUE(expected != model.end() && expected->second.value == modelText(value)) << modelText(key);
                      scanned.push_back(modelText(key));
                      return true;
                  }).ok());
    std::vector<std::string> keys;
    for (const auto& [key, record] : model)
        keys.push_back(key);
    // std::map iterates in ascending key order, so equality also rules out missing, repeated or
    // misplaced keys.
    ASSERT_EQ(scanned, keys);
    for (const char* name : kIndexNames) {
        SCOPED_TRACE(name);
        std::vector<std::string> expected;
        for (const auto& [key, record] : model) {
            const auto index = record.indexKeys.find(name);
            if (index != record.indexKeys.end())
                expected.insert(expected.end(), index->second.begin(), index->second.end());
        }
        // Up to here the keys follow their primary keys, with 4/t0:1 before 0/t0:2; the scan is
        // expected in index key order.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> seen;
        ASSERT_TRUE(db.scanIndex(RyString(name), RyByteArray(), [&](const RyByteArray& indexKey) {
                          seen.push_back(modelText(indexKey));
                          return true;
                      }).ok());
        ASSERT_EQ(seen, expected);
    }
}

}  // namespace

namespace {

// Seeded operations from several threads against the model, compared after
// each phase and after each reopen. `memtableBytes` and `blobThreshold` 0
// keep the defaults.
void runModelPhases(std::uint64_t memtableBytes, std::uint64_t blobThreshold)
{
    const unsigned seed = std::random_device()();
    // The seed differs on each run, and the trace prints it with a failure. It fixes each thread's
    // operations, not how the threads interleave.
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kThreads = 4;
    constexpr int kOperations = 300;
    TempFolder folder;
    RyEmbeddedDbOptions options;
    options.directory = RyString(folder.path() + "/db");
    if (memtableBytes != 0)
        options.memtableBytes = memtableBytes;
    if (blobThreshold != 0)
        options.blobThreshold = blobThreshold;
    // Sized before the threads start and never resized, so each thread's reference to its own
    // element stays valid.
    std::vector<Model> models(kThreads);
    for (int phase = 0; phase < 3; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        RyEmbeddedDb db;
        ASSERT_TRUE(db.open(options).ok());
        Model all;
        for (const Model& model : models)
            all.insert(model.begin(), model.end());
        compare(db, all, kThreads);
        std::vector<int> failures(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Phase and thread give twelve different seeds, from seed + 0 to seed + 11, so no
                // phase repeats another's operations.
                runOperations(db, seed + static_cast<unsigned>(phase * kThreads + t), t, kOperations, models[t],
                              failures[t]);
            });
        for (auto& thread : threads)
            thread.join();
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(failures[t], 0);
        // insert keeps an entry that already exists, so without the clear the values from before
        // this phase would survive.
        all.clear();
        for (const Model& model : models)
            all.insert(model.begin(), model.end());
        compare(db, all, kThreads);
        if (memtableBytes != 0) {
            ASSERT_TRUE(db.waitForBackgroundWork(-1));
            const RyEmbeddedDbStatistics statistics = db.statistics();
            EXPECT_GT(statistics.memtablesFrozen, 0u);
            EXPECT_GT(statistics.compactionsCompleted, 0u);
            // Compares once more after the background work, when the data may lie in other files
            // than a moment ago.
            compare(db, all, kThreads);
        }
        db.close();
    }
}

}  // namespace

TEST(RyEmbeddedDbModelTest, ConcurrentWritesMatchTheModelBeforeAndAfterReopens)
{
    runModelPhases(0, 0);
}

// Small memtables and a low blob threshold: freezes, background flushes,
// compactions and blob files all run under the writes.
TEST(RyEmbeddedDbModelTest, SmallMemtablesFlushAndCompactUnderTheWritesAndStillMatchTheModel)
{
    // The long values, 2000 bytes and more, exceed the threshold of 1024; the short ones, at most
    // 44 bytes with their key, stay below it.
    runModelPhases(65536, 1024);
}
