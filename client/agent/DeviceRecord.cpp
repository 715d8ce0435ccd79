/*
 * Picks the VPN assignment out of a device record by trying member names in a fixed order; the
 * text readers all go through jsonTextField, so an empty member counts like an absent one.
 */
#include "client/agent/DeviceRecord.h"

#include "client/agent/ApiText.h"

RyString jsonTextField(const RyJsonObject& object, const RyString& name)
{
    return apitext::memberText(object, name);
}

bool readDesiredVpnEnabled(const RyJsonObject& record)
{
    // Presence alone picks the name: {"desiredVpnEnabled": null, "vpnEnabled": true} gives false,
    // since the second member is not read.
    const char* name = record.contains("desiredVpnEnabled") ? "desiredVpnEnabled" : "vpnEnabled";
    if (!record.contains(name))
        return false;
    const RyJsonValue& value = record.at(name);
    if (value.isBool())
        return value.toBool();
    if (value.isNumber())
        return value.toDouble() != 0.0;
    return false;
}

RyString assignedHotspotFromRecord(const RyJsonObject& record)
{
    for (const char* name : {"assignedHotspotId", "assignedHotspotName", "hotspotId", "hotspotName"}) {
        const RyString text = jsonTextField(record, name);
        if (!text.isEmpty())
            return text;
    }
    return RyString();
}

RyString assignedWsUrlFromRecord(const RyJsonObject& record)
{
    const RyString url = jsonTextField(record, "assignedHotspotWsUrl");
    return url.isEmpty() ? jsonTextField(record, "wsUrl") : url;
}
