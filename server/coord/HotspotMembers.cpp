/*
 * Builds a hotspot's member list: it reads the members, then joins each device with its owner and
 * its signed bundle and passes the result to CoordReplies::memberEntry. Only a failed member list
 * fails the call. A failed owner lookup gives an empty name and "not in", and a missing or expired
 * bundle an empty body.
 */
#include "server/coord/HotspotMembers.h"

#include "core/types/RyJsonValue.h"
#include "server/coord/api/CoordReplies.h"

#include <map>
#include <utility>
#include <vector>

CoordResult<RyJsonArray> HotspotMembers::entries(CoordStore& store, const std::string& hotspotId, std::int64_t nowMs)
{
    const CoordResult<std::vector<DeviceRecord>> members = store.listMembers(hotspotId);
    if (!members.ok())
        return CoordResult<RyJsonArray>::from(members);
    // Each owner is looked up once, however many devices they have here.
    std::map<std::string, std::pair<std::string, bool>> owners;
    RyJsonArray list;
    for (const DeviceRecord& device : members.value) {
        auto owner = owners.find(device.ownerUserId);
        if (owner == owners.end()) {
            const CoordResult<UserRecord> user = store.findUser(device.ownerUserId);
            const std::string name = user.ok() ? user.value.displayName : std::string();
            owner = owners.emplace(device.ownerUserId, std::make_pair(name, user.ok() && !user.value.disabled)).first;
        }
        const CoordResult<BundleRecord> bundle = store.findBundle(hotspotId, device.id);
        // expiresAt is in seconds and nowMs in milliseconds: a bundle with expiresAt 1000 counts
        // at nowMs 999999 and no longer at 1000000.
        const bool live = bundle.ok() && bundle.value.expiresAt > nowMs / 1000;
        const auto& [ownerName, ownerIn] = owner->second;
        list.append(RyJsonValue(CoordReplies::memberEntry(device, hotspotId, ownerName, ownerIn, nowMs,
            live ? bundle.value.bodyJson : std::string())));
    }
    return CoordResult<RyJsonArray>::success(std::move(list));
}
