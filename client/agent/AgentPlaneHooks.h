// AgentPlaneHooks: the agent's one seam into its control plane (control
// channel, sign-in, catalog, device actions, VPN selection) and its mesh
// transport (peer directory, sessions, relay, offline mode).
//
// A pure interface; AgentPlanes is the production one. The agent calls the
// hooks on its own thread only (except the two address queries of the adapter
// lifecycle, asked on its worker), after the configuration member a reaction
// belongs to was updated; an implementation may use the agent's context from there. The
// agent owns the installed hooks (handed in at construction, or its own
// AgentPlanes) and drops them after its destructor's teardown, so a hook
// never outlives the agent.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <cstdint>

class AgentPlaneHooks {
public:
    virtual ~AgentPlaneHooks() = default;

    // ---- remote methods of the control plane (answers go to the caller) -----
    virtual bool connectWs() = 0;
    virtual bool disconnectWs() = 0;
    virtual bool setRemoteConfig(const RyString& key, const RyString& value) = 0;
    virtual bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password) = 0;
    virtual bool logoutUser() = 0;
    virtual bool refreshVpnCatalog() = 0;
    virtual bool refreshVpnEndpoints(const RyString& vpnId) = 0;
    virtual bool setInspectedHotspot(const RyString& vpnId) = 0;
    virtual bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled) = 0;
    virtual bool connectHotspot(const RyString& vpnId) = 0;
    virtual bool disconnectHotspot() = 0;

    // ---- configuration reactions -------------------------------------------
    // One of "ws/host", "ws/port", "ws/secure", "ws/hotspot", "ws/url" changed.
    virtual void rebuildControlAddresses() = 0;
    // "ws/device_token" changed to a value that is not blank; the value comes
    // untrimmed. Never log it.
    virtual void storeDeviceToken(const RyString& token) = 0;
    // "mesh_v2/data_transport" changed while authenticated: disconnect and
    // connect again, then reopen the adapter when requestTunActivation.
    virtual void restartControlChannel(bool requestTunActivation) = 0;
    // One of the five offline keys changed.
    virtual void applyOfflineSettings() = 0;

    // ---- start-up steps, in the order the constructor calls them ------------
    virtual void migrateStoredDeviceToken() = 0;
    virtual void restoreUserSession() = 0;
    virtual void refreshPeerDirectory() = 0;

    // ---- timer ticks --------------------------------------------------------
    virtual void onPingTimer() = 0;
    virtual void onPeriodicRefresh() = 0;
    virtual void sendOfflineAnnounce() = 0;
    // The grace after a lost control channel ran out while neither
    // authenticated nor offline.
    virtual void startOfflineMode() = 0;

    // ---- device notifications -----------------------------------------------
    virtual void onWsConnected() = 0;
    virtual void onWsDisconnected() = 0;
    virtual void onWsBinaryMessage(const RyByteArray& bytes) = 0;
    virtual void onWsTextMessage(const RyString& text) = 0;
    virtual void onWsError(int code) = 0;
    virtual void onMeshUdpReadyRead() = 0;
    virtual void onOfflineUdpReadyRead() = 0;

    // ---- shutdown -----------------------------------------------------------
    virtual void resetMeshRelay() = 0;
    virtual void stopOfflineDiscovery() = 0;

    // ---- queries ------------------------------------------------------------
    virtual bool controlAuthenticated() const = 0;
    virtual bool offlineActive() const = 0;
    virtual bool meshRelayReady() const = 0;

    // ---- adapter lifecycle ----------------------------------------------------
    // The control server's IPv4 address in dotted form (a name is resolved),
    // empty when unknown. Called on the agent's worker, never on its thread,
    // so a slow resolution cannot freeze the agent.
    virtual RyString controlServerHost() = 0;
    // The UDP relay's IPv4 address, empty without one; also on the worker.
    virtual RyString meshRelayAddress() = 0;
    // A UDP relay is configured (its port is set): caps the adapter's MTU.
    virtual bool meshRelayConfigured() const = 0;
    // Tells the control service the adapter's new state.
    virtual void sendStateReport() = 0;

    // ---- mesh side of the control channel -----------------------------------
    // Drops the peer sessions the channel's change makes stale.
    virtual void pruneMeshEndpoints(bool keepLiveOfflineSessions) = 0;
    // The grace before offline mode, armed when the channel is lost;
    // `lostForMs`: how long the service had already been silent when the
    // loss was noticed, which the grace has then already spent.
    virtual void armOfflineFallback(std::int64_t lostForMs = 0) = 0;
    virtual void cancelOfflineFallback() = 0;
    // Sends the UDP relay's bind request again (nothing without a token).
    virtual void sendMeshUdpBind() = 0;
    // A "mesh-v2" signalling message, whole.
    virtual void handleMeshSignal(const RyJsonObject& message) = 0;
    // A binary message; false when it is not a Mesh V2 data frame.
    virtual bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& transportLabel) = 0;

    // ---- peer directory and device identity, for the control plane ----------
    // The members list the service returned for a VPN, whole.
    virtual void storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers) = 0;
    // True when the device identity is at hand and complete; `out` then holds
    // its end-to-end metadata (the members "e2ee...").
    virtual bool meshIdentityE2eeJson(RyJsonObject& out) = 0;

    // ---- mesh side of an accepted authentication -----------------------------
    // Sets the UDP relay up from the reply; false when it configured none.
    virtual bool configureMeshUdpRelay(const RyJsonObject& reply) = 0;
    // Keeps the VPN's assignment and signed bundle for offline use.
    virtual void persistOfflineAssignment(const RyString& hotspot, const RyJsonObject& bundle) = 0;
    virtual void leaveOfflineMode(bool keepLiveOfflineSessions) = 0;

    // ---- packet path ------------------------------------------------------------
    // Offline mode runs a mesh that carries packets without the control
    // channel.
    virtual bool isOfflineMeshActive() const = 0;
    // Hands one packet read from the adapter to the mesh: true when it was
    // sent, with `transportLabel` naming the carrier ("WSS Mesh", "UDP Mesh",
    // "Offline UDP Mesh"); false when no verified peer owns its destination.
    virtual bool sendTunPacketToPeer(const RyByteArray& packet, RyString& transportLabel) = 0;
};
