// The mapping record of a shared table: the mapped view, the mapping handle
// and the table's named mutex, always held through a shared pointer. Opening
// creates or opens the mapping and the mutex, and under the mutex repairs a
// table of another layout (zeroed and re-headed) or one without the stamp tag
// (emptied and tagged). Each table kind caches one record per domain for the
// life of the process (see RegistryTable, SubscribersRegistryTable,
// AppsRegistryTable).
//
// A table is never used without its cross-process lock: when the mutex cannot
// be opened or taken the open answers empty and nothing is cached, so the next
// call tries again. The open waits for the mutex at most 2000 ms, so a holder
// that hangs cannot block the opening process for good; after such a time-out
// later opens of that name only try the mutex, without waiting, until one
// succeeds, and the WARNING in category "ry.core.remote.tablemapping"
//   "[TableMapping] mutex of <name> not acquired within 2000 ms; the table is not opened"
// is written once per name until then. An abandoned mutex counts as taken.
// lockTable waits without limit, tryLockTable never waits; both
// count an abandoned mutex as held and answer whether the lock is held. A
// failed lock (the lock call itself failed) is logged once per process in
// category "ry.core.remote.tablemapping", and the caller then does nothing.
//
// Everything here is safe on any thread; the record's view may be used from
// any thread while the table's mutex is held. Opening never throws.
#pragma once

#include "core/platform/ipc/NamedMapping.h"
#include "core/platform/ipc/NamedMutex.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace ry::ipc::detail {

class TableMappingBase {
public:
    struct Header {
        std::uint64_t size;
        std::uint32_t magic;
        std::uint32_t version;
    };

    TableMappingBase(const TableMappingBase&) = delete;
    TableMappingBase& operator=(const TableMappingBase&) = delete;
    // Unmaps the view, then closes the mapping and the mutex; the last holder
    // of a name in the scope removes its files.
    virtual ~TableMappingBase();

    void* view() const noexcept { return view_; }
    const RyString& name() const noexcept { return name_; }
    ry::plat::NamedMutex& mutex() noexcept { return mutex_; }

protected:
    TableMappingBase() = default;
    // The open steps above; false (everything closed) on any failure.
    bool open_(const RyString& name, const Header& header);

private:
    RyString name_;
    void* view_ = nullptr;          // start of the mapped table
    ry::plat::NamedMapping mapping_;
    ry::plat::NamedMutex mutex_;    // name + "_mtx"
};

template <typename Layout>
class TableMapping : public TableMappingBase {
public:
    // The record, or null when the table cannot be mapped or locked.
    static std::shared_ptr<TableMapping> open(const RyString& name)
    {
        std::shared_ptr<TableMapping> record(new TableMapping());
        if (!record->open_(name, Header{sizeof(Layout), Layout::kMagic, Layout::kVersion})) {
            return nullptr;
        }
        return record;
    }
    Layout* table() const noexcept { return static_cast<Layout*>(view()); }

private:
    TableMapping() = default;
};

// One cache per table kind: key (the domain text) to its record, under one
// process lock. Allocated once and never freed, so exit handlers running
// during static destruction still find it.
template <typename Layout>
class TableCache {
public:
    static std::shared_ptr<TableMapping<Layout>> open(const RyString& key, const RyString& mappingName)
    {
        State& state = instance();
        {
            std::lock_guard<std::mutex> hold(state.mutex);
            const auto found = state.records.find(key);
            if (found != state.records.end()) {
                return found->second;
            }
        }
        std::shared_ptr<TableMapping<Layout>> record = TableMapping<Layout>::open(mappingName);
        if (!record) {
            return nullptr;
        }
        std::lock_guard<std::mutex> hold(state.mutex);
        state.records[key] = record;
        return record;
    }

private:
    struct State {
        std::mutex mutex;
        std::map<RyString, std::shared_ptr<TableMapping<Layout>>> records;
    };
    static State& instance()
    {
        static State* state = new State();
        return *state;
    }
};

// Waits without limit; true when the lock is held (also when abandoned).
bool lockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept;
// Never waits; true when the lock is held.
bool tryLockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept;
// Releases a lock that lockTable or tryLockTable reported held.
void unlockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept;

// Releases a held table lock when it goes out of scope.
class HeldTableLock {
public:
    explicit HeldTableLock(std::shared_ptr<TableMappingBase> mapping) noexcept : mapping_(std::move(mapping)) {}
    HeldTableLock(const HeldTableLock&) = delete;
    HeldTableLock& operator=(const HeldTableLock&) = delete;
    ~HeldTableLock() { unlockTable(mapping_); }

private:
    std::shared_ptr<TableMappingBase> mapping_;
};

// Clamps a table's count to its capacity, writing the clamped value back
// (the table's mutex is held). Answers the clamped count.
template <typename Layout>
std::uint32_t clampedCount(Layout& table) noexcept
{
    if (table.count > Layout::kCapacity) {
        table.count = Layout::kCapacity;
    }
    return table.count;
}

// Removes entry `index` with the table's mutex held: the last entry takes its
// place and the count drops by one. An index at or past the count does
// nothing.
template <typename Layout>
void removeEntryAt(Layout& table, std::uint32_t index) noexcept
{
    const std::uint32_t count = table.count;
    if (index >= count) {
        return;
    }
    const std::uint32_t last = count - 1;
    if (index != last && last < Layout::kCapacity && index < Layout::kCapacity) {
        std::memcpy(&table.entries[index], &table.entries[last], sizeof table.entries[0]);
    }
    table.count = last;
}

// With the table's mutex held: clamps the count, then removes (as
// removeEntryAt) every entry for which `drop(entry)` answers true.
template <typename Layout, typename Drop>
void removeEntriesIf(Layout& table, Drop drop)
{
    clampedCount(table);
    std::uint32_t i = 0;
    while (i < table.count && i < Layout::kCapacity) {
        if (drop(table.entries[i])) {
            removeEntryAt(table, i);
        } else {
            ++i;
        }
    }
}

// processState memoised for one prune pass: each pid is probed once.
class LivenessMemo {
public:
    bool gone(std::uint32_t pid) noexcept;

private:
    struct Seen {
        std::uint32_t pid;
        bool gone;
    };
    std::vector<Seen> seen_;
};

// Stale: never stamped, or tagged and older than 15000 ms, or the owner is
// gone. A stamp in the future is fresh.
bool entryStale(std::uint64_t lastSeenMs, std::uint64_t nowMs, bool tagged, std::uint32_t pid,
                LivenessMemo& liveness) noexcept;

}  // namespace ry::ipc::detail
