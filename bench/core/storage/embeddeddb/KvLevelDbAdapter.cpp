// LevelDB behind the comparison program's adapter: every setting not named
// in KvSettings keeps the library's default (2 MiB table files among them).
#include "KvStoreAdapter.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

namespace kvcompare {

namespace {

// Runs LevelDB under the common adapter interface, passing keys and values as slices over the
// caller's memory. Open builds a block cache and a bloom filter that LevelDB uses through raw
// pointers, so the adapter owns them and must keep them alive for as long as the database. The
// data calls use the database pointer without a check and therefore need a successful open first;
// close releases the three objects in dependency order.
class LevelDbAdapter : public KvStoreAdapter {
public:
    ~LevelDbAdapter() override { close(); }
    std::string name() const override { return "leveldb"; }
    std::string settingsJson() const override
    {
        // The compression, max_file_size and blob_files entries are fixed text, not read from the
        // options, so a change to those options in open must be repeated here.
        return "{\"compression\":\"none\",\"write_buffer_size\":" + std::to_string(settings_.memtableBytes) +
               ",\"bloom_bits_per_key\":" + std::to_string(settings_.bloomBitsPerKey) +
               ",\"block_cache\":" + std::to_string(settings_.readCacheBytes) +
               ",\"max_file_size\":2097152,\"blob_files\":false}";
    }
    bool open(const std::string& folder, const KvSettings& settings, std::string& error) override
    {
        settings_ = settings;
        cache_.reset(leveldb::NewLRUCache(settings.readCacheBytes));
        filter_.reset(leveldb::NewBloomFilterPolicy(settings.bloomBitsPerKey));
        leveldb::Options options;
        options.create_if_missing = true;
        options.compression = leveldb::kNoCompression;
        options.write_buffer_size = settings.memtableBytes;
        // Options holds plain pointers here and takes no ownership, which is why cache_ and
        // filter_ are members.
        options.block_cache = cache_.get();
        options.filter_policy = filter_.get();
        leveldb::DB* db = nullptr;
        const leveldb::Status status = leveldb::DB::Open(options, folder, &db);
        if (!status.ok()) {
            error = status.ToString();
            return false;
        }
        // DB::Open hands the caller a heap object to delete; the unique_ptr takes it over only on
        // success.
        db_.reset(db);
        return true;
    }
    bool put(std::string_view key, std::string_view value, bool sync) override
    {
        leveldb::WriteOptions options;
        options.sync = sync;
        return db_->Put(options, leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size())).ok();
    }
    bool get(std::string_view key, std::string& value, bool& found) override
    {
        const leveldb::Status status = db_->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
        // Not found is a normal answer: it gives found false and a true return. Other errors also
        // clear found but return false.
        found = status.ok();
        return status.ok() || status.IsNotFound();
    }
    bool remove(std::string_view key) override
    {
        return db_->Delete(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size())).ok();
    }
    bool scan(const std::function<void(std::string_view, std::string_view)>& visit) override
    {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            const leveldb::Slice key = it->key();
            const leveldb::Slice value = it->value();
            visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
        }
        // Valid() turns false both at the end and on a read error, so only the status tells a
        // complete scan from a broken one.
        return it->status().ok();
    }
    bool scanPrefix(std::string_view prefix,
                    const std::function<bool(std::string_view, std::string_view)>& visit) override
    {
        std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
        // Seek lands on the first key at or after the prefix, and in the default bytewise order
        // the matching keys are adjacent. With prefix "ab" and keys "aa", "ab1", "ab2", "ac", the
        // loop starts at "ab1" and ends at "ac".
        for (it->Seek(leveldb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
            const leveldb::Slice key = it->key();
            if (!key.starts_with(leveldb::Slice(prefix.data(), prefix.size())))
                break;
            const leveldb::Slice value = it->value();
            if (!visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size())))
                break;
        }
        return it->status().ok();
    }
    // LevelDB has no public flush: a full compaction writes the memtable.
    bool flush() override
    {
        // Two null bounds mean the whole key range. CompactRange returns no status, so there is no
        // result to pass on.
        db_->CompactRange(nullptr, nullptr);
        return true;
    }
    bool compact() override
    {
        db_->CompactRange(nullptr, nullptr);
        return true;
    }
    void close() override
    {
        // The database goes first because it still uses the filter and the cache while it shuts
        // down. Resetting an empty pointer does nothing, so the destructor may call this again
        // after an explicit close.
        db_.reset();
        filter_.reset();
        cache_.reset();
    }

private:
    KvSettings settings_;
    std::unique_ptr<leveldb::Cache> cache_;
    std::unique_ptr<const leveldb::FilterPolicy> filter_;
    // Declared last, so it is also destroyed first, ahead of the cache and filter it points to.
    std::unique_ptr<leveldb::DB> db_;
};

}  // namespace

std::unique_ptr<KvStoreAdapter> makeLevelDbAdapter()
{
    return std::make_unique<LevelDbAdapter>();
}

std::string levelDbVersion()
{
    // Comes from the constants in the LevelDB header, so it names the version compiled against.
    return std::to_string(leveldb::kMajorVersion) + "." + std::to_string(leveldb::kMinorVersion);
}

}  // namespace kvcompare
