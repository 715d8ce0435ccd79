// CoordReplies: the JSON shapes agents and the console read from the
// coordination service: the device record, a catalogue entry and a member
// entry (the member builder is shared with the control channel's pushes).
//
// Stateless; any thread. Every text comes from stored records; nothing
// here reads the store.
#pragma once

#include "server/coord/DeviceRegistry.h"
#include "server/coord/store/CoordRecords.h"

#include <cstdint>
#include <string>

class RyJsonObject;

class CoordReplies {
public:
    // A member counts as online this long after it was last seen.
    static constexpr std::int64_t kOnlineWindowMs = 90 * 1000;

    // Never empty: a device without assignment has "desiredVpnEnabled"
    // false and empty assignment texts (an empty record would switch the
    // agent's VPN off). The device token only when `reply` issued one.
    static RyJsonObject deviceRecord(const DeviceRegistry::Reply& reply, const std::string& hotspotName);

    // Exactly "id", "name", "wsUrl", "subnet", "ownerLabel".
    static RyJsonObject catalogueEntry(const HotspotRecord& hotspot, const std::string& wsUrl,
        const std::string& ownerLabel);

    // One member of `hotspotId`. `ownerName` is the owner's display name and
    // `ownerActive` false when the owner is disabled or gone (the device is then
    // off the VPN and its bundle is not handed on); `offlineBundleJson` the
    // latest unexpired signed bundle (empty: none).
    static RyJsonObject memberEntry(const DeviceRecord& device, const std::string& hotspotId,
        const std::string& ownerName, bool ownerActive, std::int64_t nowMs, const std::string& offlineBundleJson = {});
};
