// DeviceActions: the "vpn-start" and "vpn-stop" actions the console (or the
// VPN selection) asks the coordination service for, on any member of a VPN,
// with their progress on the members list. An unknown local device (404) is
// registered and the action sent once more; a local device of another
// workspace (409) is registered with the transfer allowed instead. A start
// of the local device registers it again before the members refresh,
// re-asserting the VPN of the action (not the configured one: the console
// switches VPNs with an action alone, and the old VPN re-asserted would move
// the device straight back).
//
// One action is current: a newer one retires the replies, and the
// registrations, of those before it. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"

#include <cstdint>

class ApiRequestLayer;
class DeviceRegistration;
class UserSession;
class VpnCatalog;

class DeviceActions {
public:
    static constexpr const char* kOtherWorkspaceText = "Device already belongs to another workspace";

    // What one action's completion is bound to.
    struct ActionRecord {
        std::uint64_t requestId = 0;
        RyString vpnId;  // as given
        RyString deviceId;
        RyString localDeviceId;
        bool enabled = false;
        bool allowRegistrationRetry = false;
    };

    DeviceActions(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session, VpnCatalog& catalog,
                  DeviceRegistration& registration);

    bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled);
    bool sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled,
                            bool allowRegistrationRetry);
    void onEndpointActionReply(const ActionRecord& record, const UserHttpResult_& result);
    void onRetryRegistrationDone(std::uint64_t requestId, const RyString& vpnId, const RyString& deviceId,
                                 bool enabled, bool movedFromOtherWorkspace, bool ok);
    void onStartRegistrationDone(std::uint64_t requestId, const RyString& vpnId, bool ok);

private:
    void failEndpoints_(const RyString& text);
    void clearEndpointsInFlight_();

    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    UserSession& session_;
    VpnCatalog& catalog_;
    DeviceRegistration& registration_;
};
