// NullPlaneHooks: AgentPlaneHooks that do nothing: methods answer false,
// queries answer empty or false. The fakes derive from it and override only
// the hooks their tests watch.
#pragma once

#include "client/agent/AgentPlaneHooks.h"

#include <cstdint>

// Gives each hook an empty body or a fixed negative answer, so a derived fake compiles with just
// the overrides its tests need. It holds no state, so its answers depend neither on the order of
// calls nor on their arguments. Control arrives through a context's hooks(): PacketPathContext
// hands out ScriptedPacketHooks this way, which replaces four of these methods and inherits the
// rest. A call that reaches a default leaves no trace, so a test that must prove a call happened,
// or did not, has to override that hook.
class NullPlaneHooks : public AgentPlaneHooks {
public:
    bool connectWs() override { return false; }
    bool disconnectWs() override { return false; }
    bool setRemoteConfig(const RyString&, const RyString&) override { return false; }
    bool loginUser(const RyString&, const RyString&, const RyString&) override { return false; }
    bool logoutUser() override { return false; }
    bool refreshVpnCatalog() override { return false; }
    bool refreshVpnEndpoints(const RyString&) override { return false; }
    bool setInspectedHotspot(const RyString&) override { return false; }
    bool setEndpointVpnState(const RyString&, const RyString&, bool) override { return false; }
    bool connectHotspot(const RyString&) override { return false; }
    bool disconnectHotspot() override { return false; }
    void rebuildControlAddresses() override {}
    void storeDeviceToken(const RyString&) override {}
    void restartControlChannel(bool) override {}
    void applyOfflineSettings() override {}
    void migrateStoredDeviceToken() override {}
    void restoreUserSession() override {}
    void refreshPeerDirectory() override {}
    void onPingTimer() override {}
    void onPeriodicRefresh() override {}
    void sendOfflineAnnounce() override {}
    void startOfflineMode() override {}
    void onWsConnected() override {}
    void onWsDisconnected() override {}
    void onWsBinaryMessage(const RyByteArray&) override {}
    void onWsTextMessage(const RyString&) override {}
    void onWsError(int) override {}
    void onMeshUdpReadyRead() override {}
    void onOfflineUdpReadyRead() override {}
    void resetMeshRelay() override {}
    void stopOfflineDiscovery() override {}
    bool controlAuthenticated() const override { return false; }
    bool offlineActive() const override { return false; }
    bool meshRelayReady() const override { return false; }
    RyString controlServerHost() override { return RyString(); }
    RyString meshRelayAddress() override { return RyString(); }
    bool meshRelayConfigured() const override { return false; }
    void sendStateReport() override {}
    void pruneMeshEndpoints(bool) override {}
    void armOfflineFallback(std::int64_t) override {}
    void cancelOfflineFallback() override {}
    void sendMeshUdpBind() override {}
    void handleMeshSignal(const RyJsonObject&) override {}
    bool handleMeshDataFrame(const RyByteArray&, const RyString&) override { return false; }
    void storeHotspotPeers(const RyString&, const RyJsonArray&) override {}
    // Answers false and leaves the object as the caller passed it. An override that answers true
    // has to fill it as well, as RecordingPlanes does in its own version.
    bool meshIdentityE2eeJson(RyJsonObject&) override { return false; }
    bool configureMeshUdpRelay(const RyJsonObject&) override { return false; }
    void persistOfflineAssignment(const RyString&, const RyJsonObject&) override {}
    void leaveOfflineMode(bool) override {}
    bool isOfflineMeshActive() const override { return false; }
    // The label is not written on this path, so a caller sees its old text. ScriptedPacketHooks
    // sets it even when its scripted result is false.
    bool sendTunPacketToPeer(const RyByteArray&, RyString&) override { return false; }
};
