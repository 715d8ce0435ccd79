// Our store behind the comparison program's adapter. Its flush is flush()
// and the background work that flush starts, as LevelDB's flush (a full
// compaction) ends with its work done: the reads after it then measure
// reads, not a merge on the same core. Its full compaction is the same
// (level-0 merge, level-1 merge, blob collection).
#include "KvStoreAdapter.h"

#include "core/storage/embeddeddb/RyEmbeddedDb.h"

namespace kvcompare {

namespace {

// Drives the embedded store through the interface that the comparison program uses for its peers.
// Calls arrive with string views, are turned into the store's byte arrays by bytesOf, and come
// back as a plain bool, with the detailed status kept only for a failed open. Open copies the
// settings so that the JSON report can name them later, and the store object lives inside the
// adapter, so it is there before open and after close.
RyByteArray bytesOf(std::string_view text)
{
    return RyByteArray(text.data(), text.size());
}

class EmbeddedDbAdapter : public KvStoreAdapter {
public:
    ~EmbeddedDbAdapter() override { close(); }
    std::string name() const override { return "ry"; }
    // Reports the settings last passed to open, because the values come from the copy kept there.
    std::string settingsJson() const override
    {
        return "{\"memtableBytes\":" + std::to_string(settings_.memtableBytes) +
               ",\"readContextBytes\":" + std::to_string(settings_.readCacheBytes) +
               ",\"blobThreshold\":" + std::to_string(settings_.blobThreshold) +
               ",\"syncWrites\":false,\"bloom\":\"the tables' own\"}";
    }
    bool open(const std::string& folder, const KvSettings& settings, std::string& error) override
    {
        // Stored before the attempt, so settingsJson describes this call even when opening fails.
        settings_ = settings;
        RyEmbeddedDbOptions options;
        options.directory = RyString(folder);
        options.memtableBytes = settings.memtableBytes;
        options.readContextBytes = settings.readCacheBytes;
        options.blobThreshold = settings.blobThreshold;
        const RyEmbeddedDbStatus status = db_.open(options);
        if (!status.ok())
            error = std::to_string(status.code) + " " + status.message.toStdString();
        return status.ok();
    }
    bool put(std::string_view key, std::string_view value, bool sync) override
    {
        return db_.put(bytesOf(key), bytesOf(value), {}, sync).ok();
    }
    // Returns whether the lookup itself worked, not whether the key exists: a missing key gives
    // true with found false.
    bool get(std::string_view key, std::string& value, bool& found) override
    {
        RyByteArray bytes;
        if (!db_.get(bytesOf(key), bytes, found).ok())
            return false;
        // For a missing key the caller's value is left as it was, so found must be checked before
        // value is read.
        if (found)
            value.assign(bytes.data(), bytes.size());
        return true;
    }
    bool remove(std::string_view key) override { return db_.remove(bytesOf(key)).ok(); }
    bool scan(const std::function<void(std::string_view, std::string_view)>& visit) override
    {
        // The empty prefix selects the whole store, which lets a full scan share the prefix scan's
        // path.
        return db_
            .scanPrefix(RyByteArray(),
                        [&](const RyByteArray& key, const RyByteArray& value) {
                            visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
                            // This visitor has no return value and so cannot stop the scan; the
                            // constant true asks for the next entry.
                            return true;
                        })
            .ok();
    }
    bool scanPrefix(std::string_view prefix,
                    const std::function<bool(std::string_view, std::string_view)>& visit) override
    {
        return db_
            .scanPrefix(bytesOf(prefix),
                        [&](const RyByteArray& key, const RyByteArray& value) {
                            // The visitor's answer goes straight to the store and decides whether
                            // the scan goes on. The views point into the arrays handed to this
                            // callback, so a visitor that wants to keep an entry must copy it.
                            return visit(std::string_view(key.data(), key.size()),
                                         std::string_view(value.data(), value.size()));
                        })
            .ok();
    }
    // The wait starts only after a successful flush; a failure of either step makes the result
    // false.
    bool flush() override { return db_.flush().ok() && db_.waitForBackgroundWork(-1); }
    bool compact() override { return db_.flush().ok() && db_.waitForBackgroundWork(-1); }
    void close() override { db_.close(); }
    std::string statisticsJson() const override
    {
        const RyEmbeddedDbStatistics s = db_.statistics();
        // Builds one JSON member: field("walSyncs", 3) gives "walSyncs":3. Names are not escaped,
        // so they must stay plain identifiers, and the commas between members are added by the
        // caller.
        const auto field = [](const char* name, std::uint64_t value) {
            return "\"" + std::string(name) + "\":" + std::to_string(value);
        };
        return "{" + field("writesCompleted", s.writesCompleted) + "," + field("writeGroups", s.writeGroups) + "," +
               field("walSyncs", s.walSyncs) + "," + field("memtablesFrozen", s.memtablesFrozen) + "," +
               field("memtableStalls", s.memtableStalls) + "," + field("level0Stalls", s.level0Stalls) + "," +
               field("stallMicros", s.stallMicros) + "," + field("flushesCompleted", s.flushesCompleted) + "," +
               field("compactionsCompleted", s.compactionsCompleted) + "," +
               field("levelOneMergesCompleted", s.levelOneMergesCompleted) + "," +
               field("blobCollectionsCompleted", s.blobCollectionsCompleted) + "," +
               field("getsCompleted", s.getsCompleted) + "," + field("getsFound", s.getsFound) + "," +
               field("bloomSkips", s.bloomSkips) + "," + field("blocksSearched", s.blocksSearched) + "," +
               field("readContextHits", s.readContextHits) + "," + field("readContextMisses", s.readContextMisses) +
               "}";
    }

private:
    // Read only by settingsJson once open has passed the values on to the store.
    KvSettings settings_;
    RyEmbeddedDb db_;
};

}  // namespace

std::unique_ptr<KvStoreAdapter> makeEmbeddedDbAdapter()
{
    return std::make_unique<EmbeddedDbAdapter>();
}

}  // namespace kvcompare
