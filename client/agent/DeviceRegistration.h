// DeviceRegistration: registers this machine as a device of the session's
// workspace and fetches its device record, which carries the device-scoped
// VPN token the control channel authenticates with and the device's VPN
// assignment (applied by DeviceAssignment); the token refresh that
// re-registers; the missing-token state.
//
// One registration and one fetch are in flight at a time: registrations
// asked meanwhile wait for the reply of the one out, and every waiting
// callback is called once with its outcome. A reply that arrives after the
// session ended (sign-out, expiry) only clears its in-flight mark and drops
// the waiting callbacks uncalled: it would otherwise bring the VPN keys and
// the channel back for a user who is gone. The token is kept only in memory
// and its secret file; no log line carries it. Agent thread only.
#pragma once

#include "client/agent/ApiText.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/DeviceAssignment.h"
#include "core/types/RyJsonObject.h"

#include <cstdint>
#include <functional>
#include <vector>

class ApiRequestLayer;
class VpnCatalog;

class DeviceRegistration {
public:
    using Callback = std::function<void(bool ok)>;

    DeviceRegistration(ControlPlaneContext& context, ApiRequestLayer& layer, VpnCatalog& catalog);

    bool registrationInFlight = false;
    std::vector<Callback> pendingRegistrationCallbacks;
    bool fetchInFlight = false;
    // The hotspot the service assigned without returning a token; empty when none.
    RyString missingTokenHotspotId;

    // `reassertHotspot` is the VPN to re-assert when `reassertAssignment`
    // (blank: the configured "ws/hotspot").
    bool registerLocalDevice(Callback callback, bool reassertAssignment, bool allowWorkspaceTransfer,
                             const RyString& reassertHotspot = RyString());
    void onRegistrationReply(std::uint64_t requestId, const UserHttpResult_& result);
    bool fetchDeviceRecord(bool registerIfMissing);
    void onDeviceRecordReply(std::uint64_t requestId, bool registerIfMissing, const UserHttpResult_& result);
    void applyDeviceRecord(const RyJsonObject& record, bool refreshAllowed);
    bool refreshDeviceToken(const RyString& reason);
    void onDeviceTokenRefreshDone(bool ok);
    // The periodic refresh stopped: in-flight marks cleared, waiting
    // callbacks dropped uncalled.
    void dropInFlight();

    // The registration body (without logging).
    RyJsonObject registrationBody(bool reassertAssignment, bool allowWorkspaceTransfer,
                                  const RyString& hotspot) const;

    DeviceAssignment& assignment() noexcept { return assignment_; }

private:
    // The workspace's device path of the trimmed client id; empty (and the
    // client id made sure of) when the session, workspace or id is missing.
    RyString devicePath_();
    void raiseMissingToken_();

    ControlPlaneContext& context_;
    ApiRequestLayer& layer_;
    VpnCatalog& catalog_;
    DeviceAssignment assignment_;
};
