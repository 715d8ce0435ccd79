// AgentPlanes: the production AgentPlaneHooks. It owns the control-plane
// classes and forwards the hooks of their work to them; the mesh hooks go to
// the agent's MeshPlane once attached (peer lists, data path, UDP relay).
//
// Built with the agent's ControlPlaneContext (AgentControlContext), whose
// control-plane operations reach the classes through the accessors. Agent
// thread only.
#pragma once

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/ControlAuthentication.h"
#include "client/agent/ControlChannel.h"
#include "client/agent/ControlMessages.h"
#include "client/agent/CredentialStore.h"
#include "client/agent/DeviceActions.h"
#include "client/agent/DeviceRegistration.h"
#include "client/agent/GatewayReporter.h"
#include "client/agent/SignInFlow.h"
#include "client/agent/TransportPreferences.h"
#include "client/agent/UserSession.h"
#include "client/agent/VpnCatalog.h"
#include "client/agent/VpnSelection.h"

class ControlPlaneContext;
class MeshPlane;
struct ControlChannelState;

class AgentPlanes : public AgentPlaneHooks {
public:
    explicit AgentPlanes(ControlPlaneContext& context);
    ~AgentPlanes() override;

    bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password) override;
    bool logoutUser() override;
    void storeDeviceToken(const RyString& token) override;
    void migrateStoredDeviceToken() override;
    void restoreUserSession() override;
    bool refreshVpnCatalog() override;
    bool refreshVpnEndpoints(const RyString& vpnId) override;
    bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled) override;

    // ---- control channel, its messages and the remote configuration ----------
    bool connectWs() override;
    bool disconnectWs() override;
    bool setRemoteConfig(const RyString& key, const RyString& value) override;
    void rebuildControlAddresses() override;
    void restartControlChannel(bool requestTunActivation) override;
    void onPingTimer() override;
    void onWsConnected() override;
    void onWsDisconnected() override;
    void onWsBinaryMessage(const RyByteArray& bytes) override;
    void onWsTextMessage(const RyString& text) override;
    void onWsError(int code) override;
    bool controlAuthenticated() const override;
    // On the agent's worker.
    RyString controlServerHost() override;
    void sendStateReport() override;
    // Straight to the attached mesh's session machine.
    void handleMeshSignal(const RyJsonObject& message) override;

    // ---- mesh transport: the attached plane answers (nothing before) -------
    // The plane must outlive these planes' use of it.
    void attachMesh(MeshPlane& plane) noexcept { mesh_ = &plane; }
    void refreshPeerDirectory() override;
    void storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers) override;
    void pruneMeshEndpoints(bool keepLiveOfflineSessions) override;
    bool meshIdentityE2eeJson(RyJsonObject& out) override;
    bool configureMeshUdpRelay(const RyJsonObject& reply) override;
    void sendMeshUdpBind() override;
    void resetMeshRelay() override;
    void onMeshUdpReadyRead() override;
    bool meshRelayReady() const override;
    bool meshRelayConfigured() const override;
    // On the agent's worker (the relay publishes it under its lock).
    RyString meshRelayAddress() override;
    bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& transportLabel) override;
    bool isOfflineMeshActive() const override;
    // Offline mode: the plane's driver and handler.
    void applyOfflineSettings() override;
    void sendOfflineAnnounce() override;
    void startOfflineMode() override;
    void onOfflineUdpReadyRead() override;
    void stopOfflineDiscovery() override;
    bool offlineActive() const override;
    void armOfflineFallback(std::int64_t lostForMs = 0) override;
    void cancelOfflineFallback() override;
    void persistOfflineAssignment(const RyString& hotspot, const RyJsonObject& bundle) override;
    void leaveOfflineMode(bool keepLiveOfflineSessions) override;
    bool sendTunPacketToPeer(const RyByteArray& packet, RyString& transportLabel) override;

    ControlChannel& channel() noexcept { return channel_; }
    ControlMessages& messages() noexcept { return messages_; }
    TransportPreferences& transportPreferences() noexcept { return preferences_; }
    ControlAuthentication& authentication() noexcept { return authentication_; }

    // ---- VPN selection ----------------------------------------------------------
    bool connectHotspot(const RyString& vpnId) override;
    bool disconnectHotspot() override;
    bool setInspectedHotspot(const RyString& vpnId) override;
    // The refresh timer's tick.
    void onPeriodicRefresh() override;
    VpnSelection& selection() noexcept { return selection_; }

    ApiRequestLayer& requestLayer() noexcept { return layer_; }
    const ApiRequestLayer& requestLayer() const noexcept { return layer_; }
    CredentialStore& credentials() noexcept { return credentials_; }
    const CredentialStore& credentials() const noexcept { return credentials_; }
    UserSession& session() noexcept { return session_; }
    const UserSession& session() const noexcept { return session_; }
    SignInFlow& signIn() noexcept { return signIn_; }
    VpnCatalog& catalog() noexcept { return catalog_; }
    const VpnCatalog& catalog() const noexcept { return catalog_; }
    DeviceRegistration& registration() noexcept { return registration_; }
    const DeviceRegistration& registration() const noexcept { return registration_; }
    DeviceAssignment& assignment() noexcept { return registration_.assignment(); }
    DeviceActions& actions() noexcept { return actions_; }
    GatewayReporter& gateway() noexcept { return gateway_; }
    const GatewayReporter& gateway() const noexcept { return gateway_; }

private:
    ControlPlaneContext& context_;
    // The agent's mesh once attached; it outlives these planes' use of it.
    MeshPlane* mesh_ = nullptr;
    ApiRequestLayer layer_;
    CredentialStore credentials_;
    UserSession session_;
    SignInFlow signIn_;
    VpnCatalog catalog_;
    DeviceRegistration registration_;
    DeviceActions actions_;
    ControlChannel channel_;
    TransportPreferences preferences_;
    ControlMessages messages_;
    ControlAuthentication authentication_;
    VpnSelection selection_;
    GatewayReporter gateway_;
};
