// One store as the comparison program drives it: open, put, get, remove,
// a full scan, flush and compact, close, and the bytes of its folder. The
// peers' headers stay inside their adapter files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kvcompare {

// The settings every store runs with.
struct KvSettings {
    std::uint64_t memtableBytes = 64ull << 20;
    int bloomBitsPerKey = 10;
    std::uint64_t readCacheBytes = 512ull << 20;
    // Values longer than this go to blob files where the store has them.
    std::uint64_t blobThreshold = 262144;
};

class KvStoreAdapter {
public:
    virtual ~KvStoreAdapter() = default;
    virtual std::string name() const = 0;
    // A JSON object naming the settings the store ran with.
    virtual std::string settingsJson() const = 0;
    virtual bool open(const std::string& folder, const KvSettings& settings, std::string& error) = 0;
    virtual bool put(std::string_view key, std::string_view value, bool sync) = 0;
    virtual bool get(std::string_view key, std::string& value, bool& found) = 0;
    virtual bool remove(std::string_view key) = 0;
    // Every live key in ascending order.
    virtual bool scan(const std::function<void(std::string_view key, std::string_view value)>& visit) = 0;
    // The live keys that start with `prefix`, in ascending order, until
    // `visit` answers false (the peers: a seek and nexts).
    virtual bool scanPrefix(std::string_view prefix,
                            const std::function<bool(std::string_view key, std::string_view value)>& visit) = 0;
    // Every write in tables; nothing left in memory.
    virtual bool flush() = 0;
    // The store's own full compaction (ours: the flush and the background
    // work it starts, the blob collection among it), garbage collected.
    virtual bool compact() = 0;
    virtual void close() = 0;
    // Counters that explain a ratio; "{}" when the store has none.
    virtual std::string statisticsJson() const { return "{}"; }
};

std::unique_ptr<KvStoreAdapter> makeEmbeddedDbAdapter();
std::unique_ptr<KvStoreAdapter> makeLevelDbAdapter();
std::unique_ptr<KvStoreAdapter> makeRocksDbAdapter();
// The peers' versions, for the report.
std::string levelDbVersion();
std::string rocksDbVersion();

}  // namespace kvcompare
