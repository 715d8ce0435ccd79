// VpnSelection: joining a VPN of the catalogue and leaving it again.
//
// A VPN's runtime URL must name a WebSocket scheme once "http(s)://" is
// mapped: a URL of any other scheme ("ftp://", "file://") counts as missing,
// since the channel would otherwise be derived from it and reconnect to an
// unusable address for ever. Keys are written only after the lookup
// succeeded. Agent thread only.
#pragma once

#include "core/types/RyString.h"

class ControlPlaneContext;
class DeviceRegistration;
class UserSession;
class VpnCatalog;

class VpnSelection {
public:
    VpnSelection(ControlPlaneContext& context, UserSession& session, VpnCatalog& catalog,
                 DeviceRegistration& registration);

    bool connectHotspot(const RyString& vpnId);
    bool disconnectHotspot();
    bool setInspectedHotspot(const RyString& vpnId);
    // Only with a user session. A tick (force false) skips the kinds whose
    // request is in flight; a forced run sends them all.
    void onPeriodicRefresh(bool force);
    // The in-flight marks cleared and queued registration callbacks dropped
    // uncalled; the agent stops its timer.
    void stopPeriodicRefresh();
    bool hasUserSession() const { return hasUserSession_(); }

    // Trimmed, "http://" and "https://" (any case) mapped to "ws://" and
    // "wss://", trailing "/" removed.
    static RyString normalizeRuntimeUrl(const RyString& url);
    // An empty id, or the URL ends with "/" and the trimmed id.
    static bool runtimeUrlHasHotspotPath(const RyString& url, const RyString& id);

private:
    bool hasUserSession_() const;

    ControlPlaneContext& context_;
    UserSession& session_;
    VpnCatalog& catalog_;
    DeviceRegistration& registration_;
};
