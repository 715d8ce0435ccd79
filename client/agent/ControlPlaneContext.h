// ControlPlaneContext: what the control-plane classes (request layer,
// credential storage, user session, sign-in) reach of the agent and of each
// other.
//
// AgentControlContext implements it for the agent and hands the operations
// of each class to the class (AgentPlanes owns them); tests implement it with
// a recording context. Everything here is for the agent's thread.
#pragma once

#include "client/agent/AgentContext.h"
#include "client/agent/ApiText.h"
#include "client/common/WsState.h"
#include "core/types/RyByteArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ApiHttpClient;
class ControlSocket;
class RyJsonArray;
struct ControlChannelState;
struct SiteRoute;

class ControlPlaneContext : public AgentContext {
public:
    using ApiCallback = std::function<void(const UserHttpResult_&)>;

    ~ControlPlaneContext() override = default;

    // ---- the agent's means ----------------------------------------------------
    // The agent's own write of a configuration key: saved, not published; the
    // key's reaction runs when the value changed.
    virtual void setConfigSaved(const RyString& key, const RyJsonValue& value) = 0;
    // The publishers of the control plane's signals; false when the payload
    // did not fit and nothing was published.
    virtual bool emitAuthState(const RyString& payload) = 0;
    virtual bool emitVpnCatalogState(const RyString& payload) = 0;
    virtual bool emitVpnEndpointsState(const RyString& payload) = 0;
    virtual bool emitWsState(halvo::api::WsState state, const RyString& text) = 0;
    virtual bool emitAssignedNetworkState(const RyString& ip, const RyString& subnet, const RyString& gateway) = 0;
    // One call's HTTP exchange; the caller releases it once done.
    virtual ApiHttpClient* makeApiHttpClient() = 0;
    // Runs `callable` once after `milliseconds` on the agent's thread; cannot
    // be cancelled (callers check their ids when it fires).
    virtual void singleShot(int milliseconds, std::function<void()> callable) = 0;
    // Calendar time: whole seconds since 1970 times 1000.
    virtual std::int64_t wallClockMs() const = 0;
    // The default coordination-service base URL (normalised, no "/" at the end).
    virtual RyString defaultBaseUrl() const = 0;

    // ---- request layer ----------------------------------------------------------
    virtual void sendApiRequest(int method, const RyString& path, const RyByteArray& body,
                                const RyString& contentType, ApiCallback callback) = 0;
    virtual std::uint64_t nextRequestId() = 0;
    virtual RyString apiErrorText(const UserHttpResult_& result, const RyString& fallback) const = 0;

    // ---- user session -----------------------------------------------------------
    virtual RyString apiBaseUrl() const = 0;
    virtual RyString sessionAccessToken() const = 0;
    virtual std::int64_t sessionExpiresAtMs() const = 0;
    virtual RyString sessionEmail() const = 0;
    virtual RyString sessionDisplayName() const = 0;
    virtual RyString selectedWorkspaceId() const = 0;
    virtual RyString sessionRole() const = 0;
    virtual void publishAuthState() = 0;
    virtual void handleAuthenticationRequired(const RyString& text) = 0;
    virtual void persistUserSession() = 0;
    virtual void clearUserSession(bool removeStored) = 0;

    // ---- credential storage -----------------------------------------------------
    virtual bool persistDeviceToken(const RyString& token) = 0;
    virtual void clearDeviceToken() = 0;
    virtual RyString currentDeviceToken() const = 0;

    // ---- VPN catalogue ------------------------------------------------------------
    virtual void resetVpnState() = 0;
    virtual void publishVpnCatalogState() = 0;
    virtual void publishVpnEndpointsState() = 0;
    virtual void requestWorkspaces(std::uint64_t requestId, bool forceRefresh) = 0;
    // Offered to the channel and the selection: the catalogue, the device
    // actions and the registration, under their own names.
    virtual bool refreshVpnCatalog() = 0;
    virtual bool refreshVpnEndpoints(const RyString& vpnId) = 0;
    virtual RyJsonObject findCatalogEntry(const RyString& key) const = 0;
    virtual RyString currentHotspotId() const = 0;
    virtual RyString inspectedHotspotId() const = 0;
    virtual void setInspectedHotspotId(const RyString& vpnId) = 0;
    virtual bool sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled,
                                    bool allowRegistrationRetry) = 0;
    virtual bool refreshDeviceToken(const RyString& reason) = 0;
    virtual bool fetchDeviceRecord(bool registerIfMissing) = 0;
    virtual RyString missingTokenHotspotId() const = 0;

    // ---- control channel and adapter, as the catalogue and registration see
    // them -----------------------------------------------------------------------
    virtual ControlChannelState& channelState() = 0;
    virtual void restartControlChannel(bool requestTunActivation) = 0;
    virtual void buildControlUrl() = 0;
    virtual void scheduleReconnect() = 0;
    virtual void sendStateReport() = 0;
    virtual bool createTun() = 0;
    virtual bool tunIsOpen() = 0;
    virtual bool tunTransitionInProgress() const = 0;
    virtual void resetSiteRoutes() = 0;
    // The gateway report's in-flight marks, last times and fetched configuration.
    virtual void resetGatewayState() = 0;
    // "ws/host" or "ws/hotspot" holds something besides blanks.
    virtual bool hasControlServer() const = 0;
    // The stored client id trimmed (saved when that changed it), or a new one.
    virtual void ensureClientId() = 0;

    // ---- VPN selection ------------------------------------------------------------
    virtual bool disconnectHotspot() = 0;
    virtual void stopPeriodicRefresh() = 0;
    virtual void updatePeriodicRefresh() = 0;
    virtual void onPeriodicRefresh(bool force) = 0;

    // ---- control channel --------------------------------------------------------
    virtual ControlSocket& controlSocket() = 0;
    // Sets the agent's in-memory control URL (the member "ws/url" is bound
    // to); nothing is saved or published.
    virtual void setControlUrl(const RyString& url) = 0;
    // The repeating ping timer at "ws/ping_interval_s".
    virtual void startPingTimer() = 0;
    virtual void stopPingTimer() = 0;
    virtual RyString agentMachineName() const = 0;
    virtual RyString agentVersionText() const = 0;
    // A copy of the key's effective value (its default when unset, Null for
    // an unknown key).
    virtual RyJsonValue currentConfigValue(const RyString& key) = 0;
    // A write from outside the agent: saved and published to the other
    // processes; the key's reaction runs when the value changed.
    virtual void setConfigPublished(const RyString& key, const RyJsonValue& value) = 0;
    // Replaces the cached member list of a VPN (and the one shown, when it
    // is that VPN's).
    virtual void replaceEndpointsCache(const RyString& hotspot, const RyJsonArray& peers) = 0;

    // ---- authentication, adapter and gateway -----------------------------------
    // Sends the authentication message on the freshly connected channel.
    virtual void sendAuthentication() = 0;
    // The service's answer to the authentication message.
    virtual void handleAuthenticationRefused(const RyJsonObject& reply) = 0;
    virtual void handleAuthenticationAccepted(const RyJsonObject& reply) = 0;
    // Replaces the agent's assigned network (read by the adapter's open).
    virtual void setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway, int prefix,
                                    int mtu) = 0;
    // The open adapter's address and prefix; false when it is closed.
    virtual bool openTunNetwork(RyString& address, int& prefix) = 0;
    // Queues the full-tunnel install; false when it could not be queued.
    virtual bool installFullTunnel() = 0;
    // Closes the adapter (its "close-tun" task); false when nothing was queued.
    virtual bool closeTun() = 0;
    // The gateway report and configuration fetch of the periodic refresh;
    // true when signed in with a workspace and a device id.
    virtual bool reportGatewayInterfaces(bool force) = 0;
    virtual bool fetchGatewayConfig(bool force) = 0;
    // The device's own gateway site routes after a configuration reply or a
    // reset, for the agent's site-route task and receive path.
    virtual void setGatewaySiteRoutes(const std::vector<SiteRoute>& routes) = 0;
};
