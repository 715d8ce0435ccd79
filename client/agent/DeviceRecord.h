// DeviceRecord: the readers of the device record the coordination service
// keeps for this machine (its VPN assignment and device-scoped token), as
// the registration reply and the device fetch carry it.
//
// Every member is optional; texts are read trimmed, an absent member as the
// empty text. Pure functions, any thread.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

// The trimmed text form of object.<name>; empty when absent.
RyString jsonTextField(const RyJsonObject& object, const RyString& name);
// "desiredVpnEnabled", else "vpnEnabled": a boolean as it is, a number when
// not zero; anything else, or neither member, is not wanted. The JSON
// reader types quoted scalars, so a quoted "true" arrives as a boolean.
bool readDesiredVpnEnabled(const RyJsonObject& record);
// The first non-empty of "assignedHotspotId", "assignedHotspotName",
// "hotspotId", "hotspotName".
RyString assignedHotspotFromRecord(const RyJsonObject& record);
// "assignedHotspotWsUrl", else "wsUrl".
RyString assignedWsUrlFromRecord(const RyJsonObject& record);
