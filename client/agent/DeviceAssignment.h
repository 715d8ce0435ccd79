// DeviceAssignment: applies the VPN assignment the coordination service
// keeps for this device (VPN, control URL, device-scoped token, wanted or
// not) to the agent: a fresh token asked for, the VPN switched off, the
// control keys rewritten and the channel restarted, or the running channel
// kept and only the adapter opened or the state reported. The service's
// choice wins over a local one.
//
// A control URL must be a WebSocket URL or a bare host: one of another
// scheme ("ftp://", "file://") counts as no URL, since the channel would
// make an unusable address of it and reconnect for ever. Key writes are the
// agent's own (saved, not published). Agent thread only.
#pragma once

#include "client/agent/ControlPlaneContext.h"

// Trimmed; a leading "http://" or "https://" (any case) becomes "ws://" or
// "wss://"; trailing "/" removed. Other schemes stay.
RyString normalizeControlUrl(const RyString& text);
// normalizeControlUrl, or empty for a text with "://" whose scheme is then
// neither "ws" nor "wss" (any case).
RyString usableControlUrl(const RyString& text);

class DeviceAssignment {
public:
    // The record of what the service sent.
    struct Assignment {
        RyString hotspotId;
        RyString controlUrl;
        RyString deviceToken;
        RyString maskedToken;
        RyString issuedAt;
        bool vpnWanted = false;
    };

    // `missingTokenHotspotId` belongs to the registration.
    DeviceAssignment(ControlPlaneContext& context, RyString& missingTokenHotspotId);

    void applyDeviceAssignment(const Assignment& assignment);

private:
    ControlPlaneContext& context_;
    RyString& missingTokenHotspotId_;
};
