#include "core/remote/TableMapping.h"

#include "core/remote/ProcessState.h"
#include "core/remote/RegistryLayouts.h"
#include "core/remote/RuntimeCriticalHooks.h"
#include "core/base/RyLogStream.h"

#include <atomic>
#include <cstring>

namespace ry::ipc::detail {

namespace {

constexpr const char* kCategory = "ry.core.remote.tablemapping";

void logFailedLockOnce(const TableMappingBase& mapping)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
        RY_LOG_ERROR(kCategory) << "[TableMapping] locking the mutex of " << mapping.name().toStdString()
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
    const ry::plat::MutexLockOutcome outcome = mutex_.lock();
    if (!ry::plat::lockHeld(outcome)) {
        logFailedLockOnce(*this);
        mutex_.close();
        mapping_.close();
        return false;
    }
    auto* bytes = static_cast<std::uint8_t*>(mapping_.view());
    std::uint32_t words[4];
    std::memcpy(words, bytes, sizeof words);
    if (words[0] != header.magic || words[1] != header.version) {
        std::memset(bytes + 12, 0, header.size - 12);
        words[0] = header.magic;
        words[1] = header.version;
        words[2] = 0;
        words[3] = 0;
        std::memcpy(bytes, words, 12);
    }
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
    logFailedLockOnce(*mapping);
    return false;
}

bool tryLockTable(const std::shared_ptr<TableMappingBase>& mapping) noexcept
{
    if (!mapping) {
        return false;
    }
    const ry::plat::MutexLockOutcome outcome = mapping->mutex().tryLock();
    if (outcome == ry::plat::MutexLockOutcome::Failed) {
        logFailedLockOnce(*mapping);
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
    const bool isGone = processState(pid) == 1;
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
    if (tagged && nowMs >= lastSeenMs && nowMs - lastSeenMs > kTableStaleAfterMs) {
        return true;
    }
    return liveness.gone(pid);
}

}  // namespace ry::ipc::detail
