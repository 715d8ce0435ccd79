/*
 * Converts relay messages to and from JSON and checks them. A relay carries either a signalling
 * message or a data frame, and payloadKind says which one counts. Reading takes whatever is
 * present without judging it, so isValid has to run before a relay is acted on.
 */
#include "client/agent/mesh/OfflineRelay.h"

#include "client/agent/mesh/OfflineDatagram.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

namespace {

// Used both when the ttl is read and as the upper bound in isValid.
constexpr std::int32_t kMaximumTtl = 4;

bool blank(const RyString& text)
{
    return text.trimmed().isEmpty();
}

}  // namespace

OfflineRelay OfflineRelay::fromJson(const RyJsonObject& object)
{
    OfflineRelay relay;
    relay.groupHash = offlineTextMember(object, "groupHash");
    relay.relayId = offlineTextMember(object, "relayId");
    relay.sourceClientId = offlineTextMember(object, "sourceClientId");
    relay.targetClientId = offlineTextMember(object, "targetClientId");
    relay.previousHopClientId = offlineTextMember(object, "previousHopClientId");
    relay.ttl = offlineIntMember(object, "ttl", kMaximumTtl);
    relay.payloadKind = offlineTextMember(object, "payloadKind");
    const RyJsonValue& control = object.at("control");
    // Unlike a negotiate message, there is no fallback to the outer object: without a "control"
    // object the member keeps its default.
    if (control.isObject())
        relay.control = MeshV2SignalMessage::fromJson(control.toObject());
    relay.dataFrameBase64 = offlineTextMember(object, "dataFrameBase64");
    return relay;
}

RyJsonObject OfflineRelay::toJson() const
{
    RyJsonObject object;
    object.insert("type", RyJsonValue(kOfflineRelayType));
    object.insert("protocolVersion", RyJsonValue(kOfflineProtocolVersion));
    object.insert("groupHash", RyJsonValue(groupHash));
    object.insert("relayId", RyJsonValue(relayId));
    object.insert("sourceClientId", RyJsonValue(sourceClientId));
    object.insert("targetClientId", RyJsonValue(targetClientId));
    object.insert("previousHopClientId", RyJsonValue(previousHopClientId));
    object.insert("ttl", RyJsonValue(static_cast<int>(ttl)));
    object.insert("payloadKind", RyJsonValue(payloadKind));
    // Writes only the payload that matches the kind, so an unknown kind yields neither.
    if (payloadKind.trimmed() == kOfflineRelayControl)
        object.insert("control", RyJsonValue(control.toJson()));
    else if (payloadKind.trimmed() == kOfflineRelayData)
        object.insert("dataFrameBase64", RyJsonValue(dataFrameBase64));
    return object;
}

bool OfflineRelay::isValid() const
{
    if (blank(groupHash) || blank(relayId) || blank(sourceClientId) || blank(targetClientId))
        return false;
    // Compared trimmed, so "a" and " a " count as the same device and the relay is refused.
    if (sourceClientId.trimmed() == targetClientId.trimmed())
        return false;
    // 1 to 4 pass; 0 and 5 do not.
    if (ttl < 1 || ttl > kMaximumTtl)
        return false;
    const RyString kind = payloadKind.trimmed();
    if (kind == kOfflineRelayControl)
        return control.isValid();
    if (kind == kOfflineRelayData)
        return !blank(dataFrameBase64);
    return false;
}
