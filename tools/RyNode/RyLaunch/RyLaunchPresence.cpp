/*
 * Caches registry listings per domain and reduces their rows to the newest config stamp of one
 * object. A call to listing() refreshes the domain's map entry if needed, then returns the stored
 * rows with the status of that same listing. The stamp scan is static and touches no cache, so it
 * works on whatever rows it is given.
 */
#include "tools/RyNode/RyLaunch/RyLaunchPresence.h"

#include "core/platform/clock/Clock.h"
#include "core/types/RyJsonObject.h"

#include <cmath>
#include <limits>

namespace {

std::uint64_t stampOf(const RyJsonValue& value)
{
    if (value.isInteger())
        return static_cast<std::uint64_t>(value.toLongLong());
    if (value.isBool())
        return value.toBool() ? 1 : 0;
    if (!value.isDouble())
        return 0;
    // Converted only inside the target's range: outside it the conversion
    // is undefined, and no real stamp lies there.
    const double d = value.toDouble();
    // Written as a negated test so that NaN, which fails every comparison, also gives 0.
    if (!(d > 0.0))
        return 0;
    // As a double this literal rounds to 2^64, the first value that no longer fits, so >= is
    // needed.
    if (d >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
}

}  // namespace

std::uint64_t RyLaunchPresence::newestConfigStamp(const RyList<RyJsonValue>& rows, const RyString& objectPath)
{
    static const RyString prefix("__config__|");
    std::uint64_t newest = 0;
    for (const RyJsonValue& row : rows) {
        if (!row.isObject())
            continue;
        const RyJsonObject entry = row.toObject();
        if (entry.at("object").toString() != objectPath)
            continue;
        const std::string signal = entry.at("signal").toString().toStdString();
        // 11 is the length of the prefix; the two must change together. A shorter signal compares
        // unequal.
        if (signal.compare(0, 11, prefix.toStdString()) != 0)
            continue;
        const std::uint64_t stamp = stampOf(entry.at("lastSeenMs"));
        if (stamp > newest)
            newest = stamp;
    }
    return newest;
}

const RyList<RyJsonValue>& RyLaunchPresence::listing(const RyString& domain, ry::ipc::RegistryListStatus& status)
{
    Listing& entry = listings_[domain];
    const std::uint64_t now = ry::plat::tickMilliseconds();
    // A new entry has count 0. The now < takenAtMs test keeps the unsigned subtraction from
    // wrapping. Taken at 1000, a listing is shared at 1249 and replaced at 1250.
    if (entry.count == 0 || now < entry.takenAtMs || now - entry.takenAtMs >= kShareMs) {
        entry.rows = ry::ipc::listRegistryEntries(domain, entry.status);
        // Stamped after the listing: a listing that waited for the mutex is
        // as fresh as its end.
        entry.takenAtMs = ry::plat::tickMilliseconds();
        ++entry.count;
    }
    status = entry.status;
    return entry.rows;
}

std::uint64_t RyLaunchPresence::TEST_listingCount(const RyString& domain) const
{
    const auto found = listings_.find(domain);
    return found == listings_.end() ? 0 : found->second.count;
}
