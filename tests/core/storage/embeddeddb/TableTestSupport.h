// Shared set-up of the table tests: a store whose folders lie in a fresh
// temporary folder, entries made from texts, and the files left behind.
#pragma once

#include "RyEmbeddedDbTestAccess.h"

#include "core/platform/TempFolder.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tabletest {

// Copies by length, so zero bytes inside the text are kept.
inline RyByteArray bytesOf(const std::string& text)
{
    return RyByteArray(text.data(), text.size());
}

inline ryEmbeddedDbDetail::TableEntry_ entry(const std::string& key, std::uint64_t sequence, std::uint32_t type,
                                             const std::string& value)
{
    return ryEmbeddedDbDetail::TableEntry_{bytesOf(key), sequence, type, bytesOf(value)};
}

// A record for `entries`: kind, name and the sequence range and count they
// hold.
inline ryEmbeddedDbDetail::TableMeta_ metaFor(const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries,
                                              std::uint64_t fileId = 1, const std::string& indexName = "")
{
    ryEmbeddedDbDetail::TableMeta_ meta;
    // Kind 1 is a table of records, kind 2 an index table; giving an index name is what selects
    // the second.
    meta.kind = indexName.empty() ? 1 : 2;
    meta.level = 0;
    meta.fileId = fileId;
    meta.fileName = ryEmbeddedDbDetail::TableMeta_::tableFileName(0, fileId);
    meta.indexName = RyString(indexName);
    meta.recordCount = entries.size();
    // Starts from a real sequence, because a start at 0 would win each comparison below. For the
    // sequences 7, 3 and 5 the minimum goes from 7 to 3 and the maximum ends at 7. Without entries
    // both stay 0.
    meta.minSequence = entries.empty() ? 0 : entries.front().sequence;
    meta.maxSequence = 0;
    for (const auto& e : entries) {
        meta.minSequence = std::min(meta.minSequence, e.sequence);
        meta.maxSequence = std::max(meta.maxSequence, e.sequence);
    }
    return meta;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole file, so a shorter text leaves no tail of the old one. The stream is a
// temporary that closes at the end of the statement, so the bytes can be read back right after the
// call.
inline void writeAll(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returned as a set, so tests can compare contents whatever order the folder was listed in.
inline std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const RyString& path : ryEmbeddedDbDetail::listFilesWithAffixes(RyString(folder), "", ""))
        names.insert(ryEmbeddedDbDetail::fileNameOfPath(path).toStdString());
    return names;
}

// The four bytes from `at` on must lie inside `bytes`: the load gets a bare pointer and cannot
// check.
inline std::uint32_t u32At(const std::string& bytes, std::size_t at)
{
    return ryEmbeddedDbDetail::loadU32(bytes.data() + at);
}

// As above, with eight bytes that must be there.
inline std::uint64_t u64At(const std::string& bytes, std::size_t at)
{
    return ryEmbeddedDbDetail::loadU64(bytes.data() + at);
}

// Gives the database its directories without opening it, so single tables can be written and
// examined on their own.
class Store {
public:
    Store() { RyEmbeddedDbTestAccess::setDirectories(db_, RyString(folder_.path())); }

    RyEmbeddedDbStatus write(const ryEmbeddedDbDetail::TableMeta_& meta,
                             const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries) const
    {
        return RyEmbeddedDbTestAccess::writeTable(db_, meta, entries);
    }
    RyEmbeddedDbStatus write(const std::vector<ryEmbeddedDbDetail::TableEntry_>& entries) const
    {
        // Uses the default record, so it is always file id 1 at level 0; tests that need several
        // tables pass their own record.
        return write(metaFor(entries), entries);
    }

    std::string tablePath(const std::string& name) const { return folder_ / ("tables/" + name); }
    std::string tables() const { return folder_ / "tables"; }
    std::string temp() const { return folder_ / "tmp"; }
    const std::string& root() const { return folder_.path(); }
    RyEmbeddedDb& db() { return db_; }

private:
    // Declared before the database, so it is created first and destroyed last: the folder still
    // exists while the database shuts down.
    TempFolder folder_;
    RyEmbeddedDb db_;
};

// A put and a removal of `key` at `sequence`, as the writer leaves them in
// a memtable.
inline void putInto(ryEmbeddedDbDetail::Memtable_& memtable, const std::string& key, const std::string& text,
                    std::uint64_t sequence)
{
    ryEmbeddedDbDetail::Record_ record;
    record.sequence = sequence;
    record.value = bytesOf(text);
    memtable.records[bytesOf(key)] = record;
    // Keeps the highest sequence even when calls come out of order: 5 followed by 3 stays 5.
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
    // The records have just changed, so a sorted key list built earlier no longer matches them.
    memtable.sortedKeysStale = true;
}

inline void removeFrom(ryEmbeddedDbDetail::Memtable_& memtable, const std::string& key, std::uint64_t sequence)
{
    ryEmbeddedDbDetail::Record_ record;
    // A removal is a record of its own and not an erased key, because it has to hide older values
    // of the key in the tables.
    record.deleted = true;
    record.sequence = sequence;
    memtable.records[bytesOf(key)] = record;
    memtable.maxSequence = std::max(memtable.maxSequence, sequence);
    memtable.sortedKeysStale = true;
}

// The listed tables as "L<level>-<kind>[index]" in manifest order.
inline std::vector<std::string> tableShapes(RyEmbeddedDb& db)
{
    std::lock_guard<RyMutex> lock(RyEmbeddedDbTestAccess::storeMutex(db));
    std::vector<std::string> shapes;
    // An index table for byName at level 0 comes out as "L0-2byName", a record table there as
    // "L0-1".
    for (const ryEmbeddedDbDetail::TableMeta_& meta : RyEmbeddedDbTestAccess::manifestState(db).tables)
        shapes.push_back("L" + std::to_string(meta.level) + "-" + std::to_string(meta.kind) +
                         meta.indexName.toStdString());
    return shapes;
}

// A status as "<code> <message>", for assertion messages.
inline std::string describe(const RyEmbeddedDbStatus& status)
{
    // Success has no message, so it reads "0 " with a trailing space, which is what the tests
    // compare with.
    return std::to_string(status.code) + " " + status.message.toStdString();
}

// The value stored under `key`, "<none>" when there is none, or the error.
inline std::string value(RyEmbeddedDb& db, const std::string& key)
{
    RyByteArray bytes;
    bool found = false;
    const RyEmbeddedDbStatus status = db.get(bytesOf(key), bytes, found);
    if (!status.ok())
        return "error " + describe(status);
    return found ? std::string(bytes.data(), bytes.size()) : "<none>";
}

}  // namespace tabletest
