/*
 * Converts negotiate messages to and from JSON; reading checks nothing, so callers use isValid
 * before acting on the result.
 */
#include "client/agent/mesh/OfflineNegotiate.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

OfflineNegotiate OfflineNegotiate::fromJson(const RyJsonObject& object)
{
    OfflineNegotiate negotiate;
    negotiate.groupHash = offlineTextMember(object, "groupHash");
    const RyJsonValue& control = object.at("control");
    // Accepts both layouts: a nested "control" object wins, and a missing or non-object one makes
    // the outer object the source. toJson writes the nested form.
    negotiate.control = MeshV2SignalMessage::fromJson(control.isObject() ? control.toObject() : object);
    return negotiate;
}

RyJsonObject OfflineNegotiate::toJson() const
{
    RyJsonObject object;
    object.insert("type", RyJsonValue(kOfflineNegotiateType));
    object.insert("protocolVersion", RyJsonValue(kOfflineProtocolVersion));
    object.insert("groupHash", RyJsonValue(groupHash));
    object.insert("control", RyJsonValue(control.toJson()));
    return object;
}

bool OfflineNegotiate::isValid() const
{
    return !groupHash.trimmed().isEmpty() && control.isValid();
}
