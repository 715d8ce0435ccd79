/*
 * Opens named shared tables, brings their header to the expected layout, and supplies the locking
 * and staleness tests used on them. An open maps the memory, opens and takes the mutex, repairs
 * the header, unlocks, and only then sets the name and view, so a failed open leaves the view
 * null. The set of wedged names and the flag for failed locks are shared by the whole process.
 */
#include "core/remote/TableMapping.h"

#include "core/remote/ProcessState.h"
#include "core/remote/RegistryLayouts.h"
#include "core/remote/RuntimeCriticalHooks.h"
#include "core/base/RyLogStream.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

namespace ry::ipc::detail {

namespace {

constexpr const char* kCategory = "ry.core.remote.tablemapping";
// The first open of a table repairs its header under the mutex. A publisher
// that hangs while holding it must not freeze the opening process for good;
// the bound matches the registry listing's.
constexpr std::uint32_t kOpenLockWaitMs = 2000;

// Names whose last open ran out of time: later opens only try the mutex, so
// a wedged holder costs one wait per name, not one per call.
struct WedgedNames {
    std::mutex mutex;
    std::set<RyString> names;
};

// Never freed, so an open during static destruction still finds the set.
WedgedNames& wedgedNames()
{
    static WedgedNames* const state = new WedgedNames;
    return *state;
}

// One flag serves all names: after a failure on one table, a later failure on another writes
// nothing.
void logFailedLockOnce(const RyString& name)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        RY_LOG_ERROR(kCategory) << "[TableMapping] locking the mutex of " << name.toStdString()
                                << " failed; the table is left alone";
    }
}

}  // namespace

TableMappingBase::~TableMappingBase()
{
    view_ = nullptr;
    mapping_.close();
    mutex_.close();
}

bool TableMappingBase::open_(const RyString& name, const Header& header)
{
    ensureRuntimeCriticalHooks();
    if (!mapping_.open(name.view(), header.size).ok()) {
        return false;
    }
    if (!mutex_.open((name + "_mtx").view()).ok()) {
        mapping_.close();
        return false;
    }
    // The flag is copied out so the process-wide lock is not held during the wait below, which
    // would stall opens of other tables.
    bool wedged = false;
    {
        WedgedNames& state = wedgedNames();
        std::lock_guard<std::mutex> hold(state.mutex);
        wedged = state.names.count(name) != 0;
    }
    const ry::plat::MutexLockOutcome outcome = wedged ? mutex_.tryLock() : mutex_.lockWithin(kOpenLockWaitMs);
    if (!ry::plat::lockHeld(outcome)) {
        // Busy covers both a timed-out wait and a failed try. The insert reports true only for a
        // new name, which keeps the warning to one per wedge.
        if (outcome == ry::plat::MutexLockOutcome::Busy) {
            bool first = false;
            {
                WedgedNames& state = wedgedNames();
                std::lock_guard<std::mutex> hold(state.mutex);
                first = state.names.insert(name).second;
            }
            if (first) {
                RY_LOG_WARNING(kCategory) << "[TableMapping] mutex of " << name.toStdString() << " not acquired within "
                                          << kOpenLockWaitMs << " ms; the table is not opened";
            }
        } else {
            logFailedLockOnce(name);
        }
        mutex_.close();
        mapping_.close();
        return false;
    }
    // Forgetting the name gives the next open its full wait again and lets a new time-out be
    // logged.
    if (wedged) {
        WedgedNames& state = wedgedNames();
        std::lock_guard<std::mutex> hold(state.mutex);
        state.names.erase(name);
    }
    auto* bytes = static_cast<std::uint8_t*>(mapping_.view());
    std::uint32_t words[4];
    std::memcpy(words, bytes, sizeof words);
    // Words 0 to 3 sit at bytes 0, 4, 8 and 12. Clearing from byte 12 wipes the tag too, so
    // words[3] is 0 and the next block always runs after this one. The size must be at least 16,
    // or the unsigned subtractions wrap.
    if (words[0] != header.magic || words[1] != header.version) {
        std::memset(bytes + 12, 0, header.size - 12);
        words[0] = header.magic;
        words[1] = header.version;
        words[2] = 0;
        words[3] = 0;
        std::memcpy(bytes, words, 12);
    }
    // With magic and version already right, bytes 0 to 7 stay as they are; the 8 bytes written at
    // offset 8 are word 2 and the tag.
    if (words[3] != kTableStampTag) {
        std::memset(bytes + 16, 0, header.size - 16);
        words[2] = 0;
        words[3] = kTableStampTag;
        std::memcpy(bytes + 8, &words[2], 8);
    }
    mutex_.unlock();
    name_ = name;
    view_ = bytes;
    return true;
}

bool lockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept
{
    if (!mapping) {
        return false;
    }
    if (ry::plat::lockHeld(mapping->mutex().lock())) {
        return true;
    }
    logFailedLockOnce(mapping->name());
    return false;
}

// Busy is an ordinary answer here and is not logged; only a failed call is.
bool tryLockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept
{
    if (!mapping) {
        return false;
    }
    const ry::plat::MutexLockOutcome outcome = mapping->mutex().tryLock();
    if (outcome == ry::plat::MutexLockOutcome::Failed) {
        logFailedLockOnce(mapping->name());
    }
    return ry::plat::lockHeld(outcome);
}

void unlockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept
{
    if (mapping) {
        mapping->mutex().unlock();
    }
}

bool LivenessMemo::gone(std::uint32_t pid) noexcept
{
    for (const Seen& seen : seen_) {
        if (seen.pid == pid) {
            return seen.gone;
        }
    }
    // Only the answer 1 counts as gone; any other result keeps the entry.
    const bool isGone = processState(pid) == 1;
    // push_back can throw, and an exception leaving this noexcept function would end the process.
    try {
        seen_.push_back(Seen{pid, isGone});
    } catch (...) {
        // Without room the next entry of this pid is simply probed again.
    }
    return isGone;
}

bool entryStale(std::uint64_t lastSeenMs, std::uint64_t nowMs, bool tagged, std::uint32_t pid,
                LivenessMemo& liveness) noexcept
{
    if (pid == 0 || lastSeenMs == 0) {
        return true;
    }
    // Testing nowMs first keeps the unsigned difference from wrapping when the stamp is ahead.
    // With a limit of 15000, a stamp of 1000 is still fresh at 16000 and stale at 16001. Untagged
    // entries skip the age test and depend on their process alone.
    if (tagged && nowMs >= lastSeenMs && nowMs - lastSeenMs > kTableStaleAfterMs) {
        return true;
    }
    return liveness.gone(pid);
}

}  // namespace ry::ipc::detail
