// AgentPlaneHooks: the agent's one seam into its control plane (control
// channel, sign-in, catalog, device actions, VPN selection) and its mesh
// transport (peer directory, sessions, relay, offline mode).
//
// Every operation is virtual and its default does nothing: methods answer
// false, queries answer empty or false. The agent calls them on its own
// thread only (except the two address queries of the adapter lifecycle,
// asked on its worker), after the configuration member a reaction belongs to was
// updated; an implementation may use the agent's context from there. The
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
    virtual ~AgentPlaneHooks();

    // ---- remote methods of the control plane (answers go to the caller) -----
    virtual bool connectWs();
    virtual bool disconnectWs();
    virtual bool setRemoteConfig(const RyString& key, const RyString& value);
    virtual bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password);
    virtual bool logoutUser();
    virtual bool refreshVpnCatalog();
    virtual bool refreshVpnEndpoints(const RyString& vpnId);
    virtual bool setInspectedHotspot(const RyString& vpnId);
    virtual bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled);
    virtual bool connectHotspot(const RyString& vpnId);
    virtual bool disconnectHotspot();

    // ---- configuration reactions -------------------------------------------
    // One of "ws/host", "ws/port", "ws/secure", "ws/hotspot", "ws/url" changed.
    virtual void rebuildControlAddresses();
    // "ws/device_token" changed to a value that is not blank; the value comes
    // untrimmed. Never log it.
    virtual void storeDeviceToken(const RyString& token);
    // "mesh_v2/data_transport" changed while authenticated: disconnect and
    // connect again, then reopen the adapter when requestTunActivation.
    virtual void restartControlChannel(bool requestTunActivation);
    // One of the five offline keys changed.
    virtual void applyOfflineSettings();

    // ---- start-up steps, in the order the constructor calls them ------------
    virtual void migrateStoredDeviceToken();
    virtual void restoreUserSession();
    virtual void refreshPeerDirectory();

    // ---- timer ticks --------------------------------------------------------
    virtual void onPingTimer();
    virtual void onPeriodicRefresh();
    virtual void sendOfflineAnnounce();
    // The grace after a lost control channel ran out while neither
    // authenticated nor offline.
    virtual void startOfflineMode();

    // ---- device notifications -----------------------------------------------
    virtual void onWsConnected();
    virtual void onWsDisconnected();
    virtual void onWsBinaryMessage(const RyByteArray& bytes);
    virtual void onWsTextMessage(const RyString& text);
    virtual void onWsError(int code);
    virtual void onMeshUdpReadyRead();
    virtual void onOfflineUdpReadyRead();

    // ---- shutdown -----------------------------------------------------------
    virtual void resetMeshRelay();
    virtual void stopOfflineDiscovery();

    // ---- queries ------------------------------------------------------------
    virtual bool controlAuthenticated() const;
    virtual bool offlineActive() const;
    virtual bool meshRelayReady() const;

    // ---- adapter lifecycle ----------------------------------------------------
    // The control server's IPv4 address in dotted form (a name is resolved),
    // empty when unknown. Called on the agent's worker, never on its thread,
    // so a slow resolution cannot freeze the agent.
    virtual RyString controlServerHost();
    // The UDP relay's IPv4 address, empty without one; also on the worker.
    virtual RyString meshRelayAddress();
    // A UDP relay is configured (its port is set): caps the adapter's MTU.
    virtual bool meshRelayConfigured() const;
    // Tells the control service the adapter's new state.
    virtual void sendStateReport();

    // ---- mesh side of the control channel -----------------------------------
    // Drops the peer sessions the channel's change makes stale.
    virtual void pruneMeshEndpoints(bool keepLiveOfflineSessions);
    // The grace before offline mode, armed when the channel is lost;
    // `lostForMs`: how long the service had already been silent when the
    // loss was noticed, which the grace has then already spent.
    virtual void armOfflineFallback(std::int64_t lostForMs = 0);
    virtual void cancelOfflineFallback();
    // Sends the UDP relay's bind request again (nothing without a token).
    virtual void sendMeshUdpBind();
    // A "mesh-v2" signalling message, whole.
    virtual void handleMeshSignal(const RyJsonObject& message);
    // A binary message; false when it is not a Mesh V2 data frame.
    virtual bool handleMeshDataFrame(const RyByteArray& bytes, const RyString& transportLabel);

    // ---- peer directory and device identity, for the control plane ----------
    // The members list the service returned for a VPN, whole.
    virtual void storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers);
    // True when the device identity is at hand and complete; `out` then holds
    // its end-to-end metadata (the members "e2ee...").
    virtual bool meshIdentityE2eeJson(RyJsonObject& out);

    // ---- mesh side of an accepted authentication -----------------------------
    // Sets the UDP relay up from the reply; false when it configured none.
    virtual bool configureMeshUdpRelay(const RyJsonObject& reply);
    // Keeps the VPN's assignment and signed bundle for offline use.
    virtual void persistOfflineAssignment(const RyString& hotspot, const RyJsonObject& bundle);
    virtual void leaveOfflineMode(bool keepLiveOfflineSessions);

    // ---- packet path ------------------------------------------------------------
    // Offline mode runs a mesh that carries packets without the control
    // channel.
    virtual bool isOfflineMeshActive() const;
    // Hands one packet read from the adapter to the mesh: true when it was
    // sent, with `transportLabel` naming the carrier ("WSS Mesh", "UDP Mesh",
    // "Offline UDP Mesh"); false when no verified peer owns its destination.
    virtual bool sendTunPacketToPeer(const RyByteArray& packet, RyString& transportLabel);
};
