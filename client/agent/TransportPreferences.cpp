/*
 * Converts transport settings between text, typed config values and JSON. The setter asks the
 * context for a key's present value to learn its type, shapes the text to match and hands the
 * result back to the context to publish. The two JSON builders are static and keep no state; one
 * extends the object the other returns.
 */
#include "client/agent/TransportPreferences.h"

#include "client/agent/ControlPlaneContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonValue.h"
#include "mesh/wire/MeshV2Transport.h"

TransportPreferences::TransportPreferences(ControlPlaneContext& context) : context_(context) {}

bool TransportPreferences::setRemoteConfig(const RyString& key, const RyString& valueText)
{
    RyString value = valueText;
    if (key == "mesh_v2/data_transport" || key == "mesh_v2/supported_transports")
        value = RyString("udp");
    const RyJsonValue current = context_.currentConfigValue(key);
    RyJsonValue next;
    // The same text can store different values: "yes" under a bool key becomes false, while "1"
    // becomes true there and the number 1 under an integer key.
    if (current.isBool())
        next = RyJsonValue(value == "true" || value == "1");
    else if (isIntegralJsonNumber(current))
        next = RyJsonValue(value.toInt());
    else
        next = RyJsonValue(value);
    context_.setConfigPublished(key, next);
    return true;
}

RyJsonObject TransportPreferences::meshTransportCapabilityJson(const RyString& preference, const RyString& list)
{
    const RyString preferred = normalizeDataTransport(preference);
    bool wss = false;
    bool udp = false;
    transportSupportFlags(normalizeSupportedTransports(list), wss, udp);
    RyJsonArray supported;
    // The array is rebuilt from the two flags, not copied from the list, so the order and repeats
    // of the given text cannot reach "supported".
    if (wss)
        supported.append(RyJsonValue(RyString("wss")));
    if (udp)
        supported.append(RyJsonValue(RyString("udp")));
    RyJsonObject object;
    object.insert("preferred", RyJsonValue(preferred.isEmpty() ? RyString("auto") : preferred));
    object.insert("supported", RyJsonValue(supported));
    object.insert("supportsWss", RyJsonValue(wss));
    object.insert("supportsUdp", RyJsonValue(udp));
    return object;
}

RyJsonObject TransportPreferences::transportPreferenceJson(const RyString& preference, const RyString& list)
{
    RyJsonObject object = meshTransportCapabilityJson(preference, list);
    object.insert("e2eeDataTransportPreference", RyJsonValue(normalizeDataTransport(preference)));
    object.insert("e2eeSupportedTransports", RyJsonValue(normalizeSupportedTransports(list)));
    return object;
}
