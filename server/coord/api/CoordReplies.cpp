/*
 * Builds reply objects field by field from records the caller has already fetched, so the same
 * input gives the same JSON. The device and member builders first work out what an assignment or
 * an online state allows to be shown, then write the fields. Stored JSON texts are parsed again
 * before they are nested, and one of the wrong kind becomes an empty list or is left out, so the
 * rest of the reply keeps its shape.
 */
#include "server/coord/api/CoordReplies.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshE2eeInfo.h"

namespace {

RyJsonValue replyText(const std::string& value)
{
    return RyJsonValue(RyString(value));
}

// The stored routes text, an array by the store's rule; anything else as none.
RyJsonArray routesOf(const std::string& json)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(RyString(json));
    return document.isArray() ? document.array() : RyJsonArray();
}

}  // namespace

RyJsonObject CoordReplies::deviceRecord(const DeviceRegistry::Reply& reply, const std::string& hotspotName)
{
    const DeviceRecord& device = reply.device;
    const bool assigned = !device.hotspotId.empty();
    RyJsonObject record;
    record["id"] = replyText(device.id);
    record["clientId"] = replyText(device.id);
    record["machineName"] = replyText(device.machineName);
    record["platform"] = replyText(device.platform);
    record["agentVersion"] = replyText(device.agentVersion);
    record["assignedHotspotId"] = replyText(device.hotspotId);
    record["assignedHotspotName"] = replyText(assigned ? hotspotName : std::string());
    record["assignedHotspotWsUrl"] = replyText(assigned ? reply.wsUrl : std::string());
    record["desiredVpnEnabled"] = RyJsonValue(assigned && device.desiredVpn);
    record["reservedIp"] = replyText(assigned ? device.leaseIp : std::string());
    record["assignedHotspotDeviceTokenMasked"] = replyText(reply.deviceTokenMasked);
    record["assignedHotspotDeviceTokenIssuedAt"] = replyText(device.tokenIssuedAt);
    record["transferPending"] = RyJsonValue(false);
    // Without a newly issued token the key is absent rather than empty; the masked form above is
    // written either way.
    if (!reply.deviceToken.empty())
        record["assignedHotspotDeviceToken"] = replyText(reply.deviceToken);
    return record;
}

RyJsonObject CoordReplies::catalogueEntry(const HotspotRecord& hotspot, const std::string& wsUrl,
    const std::string& ownerLabel)
{
    RyJsonObject entry;
    entry["id"] = replyText(hotspot.id);
    entry["name"] = replyText(hotspot.name);
    entry["wsUrl"] = replyText(wsUrl);
    entry["subnet"] = replyText(hotspot.subnet);
    entry["ownerLabel"] = replyText(ownerLabel);
    return entry;
}

RyJsonObject CoordReplies::memberEntry(const DeviceRecord& device, const std::string& hotspotId,
    const std::string& ownerName, bool ownerActive, std::int64_t nowMs, const std::string& offlineBundleJson)
{
    const bool here = device.hotspotId == hotspotId;
    // The stored flag alone is not enough, since it can outlive the channel. At nowMs 1000000 a
    // device last seen at 910000 is exactly 90000 ms old and still online; one last seen at 909999
    // is offline although its flag is set.
    const bool online = device.controlOnline && nowMs - device.lastSeenAtMs <= kOnlineWindowMs;
    // A device now assigned to another hotspot holds its lease there, so in this hotspot's list
    // both address fields stay empty.
    const std::string reserved = here ? device.leaseIp : std::string();
    RyJsonObject entry;
    entry["id"] = replyText(device.id);
    entry["clientId"] = replyText(device.id);
    entry["machineName"] = replyText(device.machineName);
    entry["platform"] = replyText(device.platform);
    entry["username"] = replyText(ownerName);
    entry["sessionKind"] = replyText("agent");
    // A revoked device, or one whose owner is disabled, is off the VPN
    // whatever its owner last wanted.
    entry["vpnEnabled"] = RyJsonValue(here && device.desiredVpn && device.revokedAt.empty() && ownerActive);
    entry["controlOnline"] = RyJsonValue(online);
    // The mesh address only: the underlay address is never published.
    entry["currentIp"] = replyText(online ? reserved : std::string());
    entry["reservedIp"] = replyText(reserved);
    entry["gatewayEnabled"] = RyJsonValue(device.gatewayEnabled);
    // Only a gateway carries this key: one without usable routes shows an empty list, any other
    // member shows no list at all.
    if (device.gatewayEnabled)
        entry["siteRoutes"] = RyJsonValue(routesOf(device.siteRoutesJson));
    MeshE2eeInfo info;
    info.capable = device.identity.capable;
    info.identityPublicKey = RyString(device.identity.identityPublicKey);
    info.staticEncryptionPublicKey = RyString(device.identity.staticEncryptionPublicKey);
    info.fingerprint = RyString(device.identity.fingerprint);
    info.verifiedAt = RyString(device.verifiedAt);
    info.revokedAt = RyString(device.revokedAt);
    info.dataTransportPreference = RyString(device.identity.dataTransportPreference);
    info.supportedTransports = RyString(device.identity.supportedTransports);
    info.keyVersion = device.identity.keyVersion;
    entry["meshV2"] = RyJsonValue(info.toJson());
    // An owner who is out, an empty text and a text that is not a JSON object all end the same
    // way: the entry has no bundle key.
    if (ownerActive && !offlineBundleJson.empty()) {
        const RyJsonDocument bundle = RyJsonDocument::fromJson(RyString(offlineBundleJson));
        if (bundle.isObject())
            entry["offlineBundle"] = RyJsonValue(bundle.object());
    }
    return entry;
}
