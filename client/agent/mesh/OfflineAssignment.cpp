/*
 * Turns one VPN's assignment into JSON and back, and judges whether its signed bundle fits it.
 * Reading accepts whatever it finds and fills the rest with empty texts and zeros, so a record
 * fresh from fromJson proves nothing until hasValidOfflineBundle has accepted it.
 */
#include "client/agent/mesh/OfflineAssignment.h"

#include "client/agent/mesh/MeshSignatureMemo.h"
#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshOfflineBundle.h"

namespace {

constexpr std::int32_t kMinimumMtu = 576;

}  // namespace

OfflineAssignment OfflineAssignment::fromJson(const RyJsonObject& object)
{
    OfflineAssignment assignment;
    assignment.ip = offlineTextMember(object, "ip");
    assignment.subnet = offlineTextMember(object, "subnet");
    assignment.gateway = offlineTextMember(object, "gateway");
    assignment.prefix = offlineIntMember(object, "prefix", 0);
    assignment.mtu = offlineIntMember(object, "mtu", 0);
    const RyJsonValue& bundle = object.at("offlineBundle");
    if (bundle.isObject())
        assignment.offlineBundle = bundle.toObject();
    return assignment;
}

RyJsonObject OfflineAssignment::toJson() const
{
    RyJsonObject object;
    object.insert("ip", RyJsonValue(ip));
    object.insert("subnet", RyJsonValue(subnet));
    object.insert("gateway", RyJsonValue(gateway));
    object.insert("prefix", RyJsonValue(static_cast<int>(prefix)));
    object.insert("mtu", RyJsonValue(static_cast<int>(mtu)));
    object.insert("offlineBundle", RyJsonValue(offlineBundle));
    return object;
}

bool OfflineAssignment::hasValidOfflineBundle(MeshSignatureMemo* memo) const
{
    // The cheap field tests come before the bundle is parsed and its signature checked. A missing
    // "prefix" or "mtu" was read as 0 and so fails here; an MTU of 576 passes, 575 does not.
    if (ip.trimmed().isEmpty() || subnet.trimmed().isEmpty() || prefix <= 0 || mtu < kMinimumMtu)
        return false;
    const MeshOfflineBundle bundle = MeshOfflineBundle::fromJson(offlineBundle);
    if (!bundle.isValid() || bundle.clientId.trimmed().isEmpty() || bundle.reservedIp != ip)
        return false;
    return verifyOfflineBundleSignature(bundle, bundle.signerPublicKey, memo);
}
