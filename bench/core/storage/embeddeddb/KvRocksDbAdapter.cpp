// RocksDB behind the comparison program's adapter: leveled compaction and
// every other setting not named in KvSettings at the library's default; blob
// files for values from 262145 bytes on, collected by a full compaction.
#include "KvStoreAdapter.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>
#include <rocksdb/version.h>

namespace kvcompare {

namespace {

// Runs RocksDB under the common adapter interface, with keys and values passed as slices over the
// caller's memory. Open turns the shared settings into table options and database options; the
// cache and filter are held by shared pointers inside those options, so the adapter owns nothing
// but the database. The data calls need a successful open first, since they use the pointer
// unchecked. Scans walk an iterator and take their result from its final status.
class RocksDbAdapter : public KvStoreAdapter {
public:
    ~RocksDbAdapter() override { close(); }
    std::string name() const override { return "rocksdb"; }
    std::string settingsJson() const override
    {
        // The compression, compaction style and blob switches are fixed text, so a change to them
        // in open must be repeated here.
        return "{\"compression\":\"none\",\"write_buffer_size\":" + std::to_string(settings_.memtableBytes) +
               ",\"bloom_bits_per_key\":" + std::to_string(settings_.bloomBitsPerKey) +
               ",\"block_cache\":" + std::to_string(settings_.readCacheBytes) +
               ",\"compaction_style\":\"level\",\"enable_blob_files\":true,\"min_blob_size\":" +
               std::to_string(settings_.blobThreshold + 1) +
               ",\"enable_blob_garbage_collection\":true,\"blob_garbage_collection_age_cutoff\":1.0}";
    }
    bool open(const std::string& folder, const KvSettings& settings, std::string& error) override
    {
        settings_ = settings;
        rocksdb::BlockBasedTableOptions table;
        // The policy is a shared_ptr that takes over the new filter, so no member has to keep it
        // alive.
        table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(settings.bloomBitsPerKey));
        table.block_cache = rocksdb::NewLRUCache(settings.readCacheBytes);
        rocksdb::Options options;
        options.create_if_missing = true;
        options.compression = rocksdb::kNoCompression;
        options.write_buffer_size = settings.memtableBytes;
        // The factory copies the table options, so the filter and cache must be set before this
        // line; later changes to table would have no effect.
        options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
        options.enable_blob_files = true;
        // RocksDB's limit is inclusive, and the added one keeps a value of exactly blobThreshold
        // bytes in the table: with a threshold of 262144, blob files start at 262145.
        options.min_blob_size = settings.blobThreshold + 1;
        options.enable_blob_garbage_collection = true;
        // The cutoff is the oldest fraction of blob files open to collection; 1.0 admits them all,
        // so a full compaction can reclaim space from new files too.
        options.blob_garbage_collection_age_cutoff = 1.0;
        rocksdb::DB* db = nullptr;
        const rocksdb::Status status = rocksdb::DB::Open(options, folder, &db);
        if (!status.ok()) {
            error = status.ToString();
            return false;
        }
        db_.reset(db);
        return true;
    }
    bool put(std::string_view key, std::string_view value, bool sync) override
    {
        rocksdb::WriteOptions options;
        options.sync = sync;
        return db_->Put(options, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size())).ok();
    }
    bool get(std::string_view key, std::string& value, bool& found) override
    {
        const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
        // A missing key is reported through found with a true return; other errors return false.
        found = status.ok();
        return status.ok() || status.IsNotFound();
    }
    bool remove(std::string_view key) override
    {
        return db_->Delete(rocksdb::WriteOptions(), rocksdb::Slice(key.data(), key.size())).ok();
    }
    bool scan(const std::function<void(std::string_view, std::string_view)>& visit) override
    {
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            const rocksdb::Slice key = it->key();
            const rocksdb::Slice value = it->value();
            visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size()));
        }
        // The loop also ends when a read fails, and only the status shows that the scan was cut
        // short.
        return it->status().ok();
    }
    bool scanPrefix(std::string_view prefix,
                    const std::function<bool(std::string_view, std::string_view)>& visit) override
    {
        std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
        // Starts at the first key not below the prefix; under the default bytewise order the first
        // key without the prefix ends the range.
        for (it->Seek(rocksdb::Slice(prefix.data(), prefix.size())); it->Valid(); it->Next()) {
            const rocksdb::Slice key = it->key();
            if (!key.starts_with(rocksdb::Slice(prefix.data(), prefix.size())))
                break;
            const rocksdb::Slice value = it->value();
            if (!visit(std::string_view(key.data(), key.size()), std::string_view(value.data(), value.size())))
                break;
        }
        return it->status().ok();
    }
    bool flush() override { return db_->Flush(rocksdb::FlushOptions()).ok(); }
    bool compact() override
    {
        // Writes the memtable out first, and a failed flush ends the call before any compaction
        // starts.
        if (!flush())
            return false;
        rocksdb::CompactRangeOptions options;
        // Forces the bottommost level to be rewritten as well, even where RocksDB could skip it,
        // so that blob collection reaches the values referenced from there.
        options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
        return db_->CompactRange(options, nullptr, nullptr).ok();
    }
    void close() override
    {
        // Close is called through the pointer, so the check covers a failed open and a second
        // close from the destructor. Its status is dropped on purpose, and PermitUncheckedError
        // marks that for RocksDB builds that assert on unread statuses.
        if (db_)
            db_->Close().PermitUncheckedError();
        db_.reset();
    }

private:
    KvSettings settings_;
    std::unique_ptr<rocksdb::DB> db_;
};

}  // namespace

std::unique_ptr<KvStoreAdapter> makeRocksDbAdapter()
{
    return std::make_unique<RocksDbAdapter>();
}

std::string rocksDbVersion()
{
    // Built from header macros, so it names the version compiled against, patch number included.
    return std::to_string(ROCKSDB_MAJOR) + "." + std::to_string(ROCKSDB_MINOR) + "." + std::to_string(ROCKSDB_PATCH);
}

}  // namespace kvcompare
