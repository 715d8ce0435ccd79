#include "server/coord/api/CoordReplies.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshE2eeInfo.h"

namespace {

RyJsonValue text(const std::string& value)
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
    record["id"] = text(device.id);
    record["clientId"] = text(device.id);
    record["machineName"] = text(device.machineName);
    record["platform"] = text(device.platform);
    record["agentVersion"] = text(device.agentVersion);
    record["assignedHotspotId"] = text(device.hotspotId);
    record["assignedHotspotName"] = text(assigned ? hotspotName : std::string());
    record["assignedHotspotWsUrl"] = text(assigned ? reply.wsUrl : std::string());
    record["desiredVpnEnabled"] = RyJsonValue(assigned && device.desiredVpn);
    record["reservedIp"] = text(assigned ? device.leaseIp : std::string());
    record["assignedHotspotDeviceTokenMasked"] = text(reply.deviceTokenMasked);
    record["assignedHotspotDeviceTokenIssuedAt"] = text(device.tokenIssuedAt);
    record["transferPending"] = RyJsonValue(false);
    if (!reply.deviceToken.empty())
        record["assignedHotspotDeviceToken"] = text(reply.deviceToken);
    return record;
}

RyJsonObject CoordReplies::catalogueEntry(const HotspotRecord& hotspot, const std::string& wsUrl,
    const std::string& ownerLabel)
{
    RyJsonObject entry;
    entry["id"] = text(hotspot.id);
    entry["name"] = text(hotspot.name);
    entry["wsUrl"] = text(wsUrl);
    entry["subnet"] = text(hotspot.subnet);
    entry["ownerLabel"] = text(ownerLabel);
    return entry;
}

RyJsonObject CoordReplies::memberEntry(const DeviceRecord& device, const std::string& hotspotId,
    const std::string& ownerName, std::int64_t nowMs, const std::string& offlineBundleJson)
{
    const bool here = device.hotspotId == hotspotId;
    const bool online = device.controlOnline && nowMs - device.lastSeenAtMs <= kOnlineWindowMs;
    const std::string reserved = here ? device.leaseIp : std::string();
    RyJsonObject entry;
    entry["id"] = text(device.id);
    entry["clientId"] = text(device.id);
    entry["machineName"] = text(device.machineName);
    entry["platform"] = text(device.platform);
    entry["username"] = text(ownerName);
    entry["sessionKind"] = text("agent");
    entry["vpnEnabled"] = RyJsonValue(here && device.desiredVpn);
    entry["controlOnline"] = RyJsonValue(online);
    // The mesh address only: the underlay address is never published.
    entry["currentIp"] = text(online ? reserved : std::string());
    entry["reservedIp"] = text(reserved);
    entry["gatewayEnabled"] = RyJsonValue(device.gatewayEnabled);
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
    if (!offlineBundleJson.empty()) {
        const RyJsonDocument bundle = RyJsonDocument::fromJson(RyString(offlineBundleJson));
        if (bundle.isObject())
            entry["offlineBundle"] = RyJsonValue(bundle.object());
    }
    return entry;
}
