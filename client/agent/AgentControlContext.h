// AgentControlContext: the control plane's view of the agent
// (ControlPlaneContext). The agent's own parts (its log, worker, adapter,
// timers, signals, settings and configuration keys) it takes from the agent;
// the operations of the control-plane classes it hands straight to the
// classes of the attached AgentPlanes, and with other hooks (tests) those do
// nothing and read empty.
//
// Agent thread only (postLogToThread and invokeInObjectThread: any thread).
#pragma once

#include "client/agent/ControlPlaneContext.h"

class AgentPlanes;
class HalvoVpnAgent;

class AgentControlContext final : public ControlPlaneContext {
public:
    explicit AgentControlContext(HalvoVpnAgent& agent) : agent_(agent) {}

    // The production planes, whose classes answer the operations below; they
    // must outlive this context's use of them.
    void attachPlanes(AgentPlanes& planes) noexcept { planes_ = &planes; }

    // ---- AgentContext: the agent's ---------------------------------------------
    void appendLog(const RyString& text) override;
    void postLogToThread(const RyString& text) override;
    void invokeInObjectThread(std::function<void()> work) override;
    bool runAsync(const RyString& name, std::function<void()> task) override;
    const AgentSettings& settings() const override;
    RyTun& adapter() override;
    INetworkConfigurator* configurator() override;
    AgentPlaneHooks& hooks() override;
    void publishTunState(bool open, const RyString& text) override;
    bool adapterOffloadWanted() const override;
    void updateSleepBlock() override;
    AssignedNetwork assignedNetwork() const override;
    void teardownNetwork() override;
    bool applySiteRoutes() override;
    bool reapplySiteRoutes() override;

    // ---- the agent's means -------------------------------------------------------
    void setConfigSaved(const RyString& key, const RyJsonValue& value) override;
    bool emitAuthState(const RyString& payload) override;
    bool emitVpnCatalogState(const RyString& payload) override;
    bool emitVpnEndpointsState(const RyString& payload) override;
    bool emitWsState(halvo::api::WsState state, const RyString& text) override;
    bool emitAssignedNetworkState(const RyString& ip, const RyString& subnet, const RyString& gateway) override;
    ApiHttpClient* makeApiHttpClient() override;
    void singleShot(int milliseconds, std::function<void()> callable) override;
    std::int64_t wallClockMs() const override;
    RyString defaultBaseUrl() const override;

    // ---- request layer, user session, credential storage -------------------------
    void sendApiRequest(int method, const RyString& path, const RyByteArray& body, const RyString& contentType,
                        ApiCallback callback) override;
    std::uint64_t nextRequestId() override;
    RyString apiErrorText(const UserHttpResult_& result, const RyString& fallback) const override;
    RyString apiBaseUrl() const override;
    RyString sessionAccessToken() const override;
    std::int64_t sessionExpiresAtMs() const override;
    RyString sessionEmail() const override;
    RyString sessionDisplayName() const override;
    RyString selectedWorkspaceId() const override;
    RyString sessionRole() const override;
    void publishAuthState() override;
    void handleAuthenticationRequired(const RyString& text) override;
    void persistUserSession() override;
    void clearUserSession(bool removeStored) override;
    bool persistDeviceToken(const RyString& token) override;
    void clearDeviceToken() override;
    RyString currentDeviceToken() const override;

    // ---- catalogue, device actions, registration, selection ----------------------
    void resetVpnState() override;
    void publishVpnCatalogState() override;
    void publishVpnEndpointsState() override;
    void requestWorkspaces(std::uint64_t requestId, bool forceRefresh) override;
    bool refreshVpnCatalog() override;
    bool refreshVpnEndpoints(const RyString& vpnId) override;
    RyJsonObject findCatalogEntry(const RyString& key) const override;
    RyString currentHotspotId() const override;
    RyString inspectedHotspotId() const override;
    void setInspectedHotspotId(const RyString& vpnId) override;
    bool sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled,
                            bool allowRegistrationRetry) override;
    bool refreshDeviceToken(const RyString& reason) override;
    bool fetchDeviceRecord(bool registerIfMissing) override;
    RyString missingTokenHotspotId() const override;
    bool disconnectHotspot() override;
    void stopPeriodicRefresh() override;
    void updatePeriodicRefresh() override;
    void onPeriodicRefresh(bool force) override;

    // ---- control channel and adapter ----------------------------------------------
    ControlChannelState& channelState() override;
    void restartControlChannel(bool requestTunActivation) override;
    void buildControlUrl() override;
    void scheduleReconnect() override;
    void sendStateReport() override;
    bool createTun() override;
    bool tunIsOpen() override;
    bool tunTransitionInProgress() const override;
    void resetSiteRoutes() override;
    void resetGatewayState() override;
    bool hasControlServer() const override;
    void ensureClientId() override;
    ControlSocket& controlSocket() override;
    void setControlUrl(const RyString& url) override;
    void startPingTimer() override;
    void stopPingTimer() override;
    RyString agentMachineName() const override;
    RyString agentVersionText() const override;
    RyJsonValue currentConfigValue(const RyString& key) override;
    void setConfigPublished(const RyString& key, const RyJsonValue& value) override;
    void replaceEndpointsCache(const RyString& hotspot, const RyJsonArray& peers) override;

    // ---- authentication, adapter and gateway ----------------------------------------
    void sendAuthentication() override;
    void handleAuthenticationRefused(const RyJsonObject& reply) override;
    void handleAuthenticationAccepted(const RyJsonObject& reply) override;
    void setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway, int prefix,
                            int mtu) override;
    bool openTunNetwork(RyString& address, int& prefix) override;
    bool installFullTunnel() override;
    bool closeTun() override;
    bool reportGatewayInterfaces(bool force) override;
    bool fetchGatewayConfig(bool force) override;
    void setGatewaySiteRoutes(const std::vector<SiteRoute>& routes) override;

    // ---- the channel's and the catalogue's operations under their own names;
    // they do nothing (and read empty) without the production planes --------------
    RyString controlServerHost();
    RyString controlServerHostName() const;
    void acceptPeerDirectory(const RyString& hotspot, const RyJsonArray& peers);
    // The VPN whose members list the catalogue holds.
    RyString endpointsHotspotId() const;

private:
    HalvoVpnAgent& agent_;
    AgentPlanes* planes_ = nullptr;
};
