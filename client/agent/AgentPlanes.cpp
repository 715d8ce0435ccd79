/*
 * Passes the agent's hook calls on to the class that does the work, adding little logic of its
 * own. Sign-in, catalog, device actions, channel, messages and VPN selection go to members that
 * exist from construction on. The mesh and offline hooks go through mesh_, which is null until
 * attachMesh() is called; until then their actions do nothing and their queries answer false or an
 * empty string. The authentication state is not kept here but read from the channel state in the
 * shared context.
 */
#include "client/agent/AgentPlanes.h"

#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/mesh/MeshPlane.h"
#include "core/fs/RyVolt.h"

// Members are initialised in the order the header declares them, and this list follows it because
// later ones are handed earlier ones: actions_, for example, needs session_, catalog_ and
// registration_. Declaring a member above one it is handed would pass on an object not yet
// constructed. Destruction runs in reverse, so the users go before what they use.
AgentPlanes::AgentPlanes(ControlPlaneContext& context)
    : context_(context), layer_(context), credentials_(context), session_(context, layer_, credentials_),
      signIn_(context, layer_, session_), catalog_(context, layer_, session_),
      registration_(context, layer_, catalog_), actions_(context, layer_, session_, catalog_, registration_),
      channel_(context), preferences_(context), messages_(context, channel_, preferences_),
      authentication_(context, messages_),
      selection_(context, session_, catalog_, registration_), gateway_(context, layer_)
{
}

AgentPlanes::~AgentPlanes()
{
    // The destructor body runs before the members are destroyed, so session_ is still alive here
    // and its token is wiped before its memory is released.
    secureClear(session_.sessionToken);
}

bool AgentPlanes::loginUser(const RyString& baseUrl, const RyString& email, const RyString& password)
{
    // The remote-call layer hands the password in as a value of its own;
    // this copy is wiped by the sign-in.
    RyString copy = password;
    // The sign-in needs a string it can modify in order to wipe it, which the const parameter does
    // not allow.
    return signIn_.loginUser(baseUrl, email, copy);
}

bool AgentPlanes::logoutUser()
{
    return signIn_.logoutUser();
}

void AgentPlanes::storeDeviceToken(const RyString& token)
{
    credentials_.persistDeviceToken(token);
}

void AgentPlanes::migrateStoredDeviceToken()
{
    credentials_.migrateDeviceToken();
}

void AgentPlanes::restoreUserSession()
{
    session_.restoreUserSession();
}

// ---- mesh transport ------------------------------------------------------------------

void AgentPlanes::refreshPeerDirectory()
{
    // The start-up steps may run with no mesh attached; the refresh is then skipped, not queued
    // for later.
    if (mesh_)
        mesh_->peerMaps().refreshPeerDirectory();
}

void AgentPlanes::storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers)
{
    if (mesh_)
        mesh_->peerMaps().storeHotspotPeers(hotspotId, peers);
}

void AgentPlanes::pruneMeshEndpoints(bool keepLiveOfflineSessions)
{
    if (mesh_)
        mesh_->peerMaps().pruneMeshEndpoints(keepLiveOfflineSessions);
}

bool AgentPlanes::meshIdentityE2eeJson(RyJsonObject& out)
{
    // The null test must come first, as the identity is asked of the mesh. When there is no mesh
    // or the identity cannot be ensured, `out` stays untouched.
    if (!mesh_ || !mesh_->ensureMeshIdentity())
        return false;
    mesh_->meshIdentity().e2eeJson(out);
    return true;
}

bool AgentPlanes::configureMeshUdpRelay(const RyJsonObject& reply)
{
    // False covers two cases the caller cannot tell apart: no mesh attached, or a reply that
    // configured no relay.
    return mesh_ && mesh_->udpRelay().configureMeshUdpRelay(reply);
}

void AgentPlanes::sendMeshUdpBind()
{
    if (mesh_)
        mesh_->udpRelay().sendMeshUdpBind();
}

void AgentPlanes::resetMeshRelay()
{
    if (mesh_)
        mesh_->udpRelay().resetMeshUdpRelay();
}

void AgentPlanes::onMeshUdpReadyRead()
{
    if (mesh_)
        mesh_->udpRelay().onMeshUdpReadyRead();
}

bool AgentPlanes::meshRelayReady() const
{
    return mesh_ && mesh_->udpRelay().meshRelayReady();
}

bool AgentPlanes::meshRelayConfigured() const
{
    return mesh_ && mesh_->udpRelay().meshRelayConfigured();
}

RyString AgentPlanes::meshRelayAddress()
{
    // Runs on the agent's worker, and mesh_ is a plain pointer without a lock, so the mesh has to
    // be attached before the worker first asks.
    return mesh_ ? mesh_->udpRelay().meshRelayAddress() : RyString();
}

bool AgentPlanes::handleMeshDataFrame(const RyByteArray& bytes, const RyString& transportLabel)
{
    // Without a mesh a frame is reported as not a mesh frame, the same answer as for foreign
    // bytes.
    return mesh_ && mesh_->dataPath().handleMeshDataFrame(bytes, transportLabel);
}

bool AgentPlanes::isOfflineMeshActive() const
{
    // Asks the peer maps, whereas offlineActive() asks the offline driver; the two are separate
    // questions and one cannot stand in for the other.
    return mesh_ && mesh_->peerMaps().isOfflineMeshActive();
}

bool AgentPlanes::sendTunPacketToPeer(const RyByteArray& packet, RyString& transportLabel)
{
    // `transportLabel` is written only by the data path, so without a mesh it keeps the caller's
    // value.
    return mesh_ && mesh_->dataPath().sendTunPacketToPeer(packet, transportLabel);
}

void AgentPlanes::applyOfflineSettings()
{
    if (mesh_)
        mesh_->offlineDriver().applyOfflineConfig();
}

void AgentPlanes::sendOfflineAnnounce()
{
    // The announcement goes to the offline handler, while the other offline hooks here use the
    // driver.
    if (mesh_)
        mesh_->offlineHandler().sendOfflineAnnounce();
}

void AgentPlanes::startOfflineMode()
{
    // The hook is the expiry of the grace that armOfflineFallback() starts, so the driver's
    // time-out handler takes it.
    if (mesh_)
        mesh_->offlineDriver().onGraceTimeout();
}

void AgentPlanes::onOfflineUdpReadyRead()
{
    if (mesh_)
        mesh_->offlineDriver().onOfflineUdpReadyRead();
}

void AgentPlanes::stopOfflineDiscovery()
{
    if (mesh_)
        mesh_->offlineDriver().stopOfflineDiscovery();
}

bool AgentPlanes::offlineActive() const
{
    return mesh_ && mesh_->offlineDriver().offlineActive();
}

// The default of 0 for `lostForMs` is declared in both the interface and this class. Defaults
// follow the static type of the call, so the two values must stay equal.
void AgentPlanes::armOfflineFallback(std::int64_t lostForMs)
{
    if (mesh_)
        mesh_->offlineDriver().armOfflineFallback(lostForMs);
}

void AgentPlanes::cancelOfflineFallback()
{
    if (mesh_)
        mesh_->offlineDriver().cancelOfflineFallback();
}

void AgentPlanes::persistOfflineAssignment(const RyString& hotspot, const RyJsonObject& bundle)
{
    if (mesh_)
        mesh_->offlineDriver().persistOfflineAssignment(hotspot, bundle);
}

void AgentPlanes::leaveOfflineMode(bool keepLiveOfflineSessions)
{
    if (mesh_)
        mesh_->offlineDriver().leaveOfflineMode(keepLiveOfflineSessions);
}

// ---- control channel ---------------------------------------------------------------

bool AgentPlanes::connectWs()
{
    return channel_.connectWs();
}

bool AgentPlanes::disconnectWs()
{
    return channel_.disconnectWs();
}

bool AgentPlanes::setRemoteConfig(const RyString& key, const RyString& value)
{
    return preferences_.setRemoteConfig(key, value);
}

void AgentPlanes::rebuildControlAddresses()
{
    channel_.buildControlUrl();
}

void AgentPlanes::restartControlChannel(bool requestTunActivation)
{
    channel_.restartControlChannel(requestTunActivation);
}

void AgentPlanes::onPingTimer()
{
    messages_.onPingTimer();
}

void AgentPlanes::onWsConnected()
{
    // The channel handles connect, disconnect and error events; received messages and the ping
    // tick go to messages_ instead.
    channel_.onWebSocketConnected();
}

void AgentPlanes::onWsDisconnected()
{
    channel_.onWebSocketDisconnected();
}

void AgentPlanes::onWsBinaryMessage(const RyByteArray& bytes)
{
    messages_.onWebSocketBinaryMessage(bytes);
}

void AgentPlanes::onWsTextMessage(const RyString& text)
{
    messages_.onControlMessage(text);
}

void AgentPlanes::onWsError(int code)
{
    channel_.onWebSocketError(code);
}

bool AgentPlanes::controlAuthenticated() const
{
    // Reads the flag afresh from the context on each call, so no copy here can go stale.
    return context_.channelState().controlAuthenticated;
}

RyString AgentPlanes::controlServerHost()
{
    // Called on the worker while the agent's thread may be using the same channel, so the
    // channel's method must not rely on running on the agent's thread.
    return channel_.controlServerHost();
}

void AgentPlanes::sendStateReport()
{
    messages_.sendStateReport();
}

bool AgentPlanes::refreshVpnCatalog()
{
    return catalog_.refreshVpnCatalog();
}

bool AgentPlanes::refreshVpnEndpoints(const RyString& vpnId)
{
    return catalog_.refreshVpnEndpoints(vpnId);
}

bool AgentPlanes::setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled)
{
    return actions_.setEndpointVpnState(vpnId, deviceId, enabled);
}

void AgentPlanes::handleMeshSignal(const RyJsonObject& message)
{
    if (mesh_)
        mesh_->sessionMachine().handleMeshSignal(message);
}

bool AgentPlanes::connectHotspot(const RyString& vpnId) { return selection_.connectHotspot(vpnId); }
bool AgentPlanes::disconnectHotspot() { return selection_.disconnectHotspot(); }
bool AgentPlanes::setInspectedHotspot(const RyString& vpnId) { return selection_.setInspectedHotspot(vpnId); }
// The hook takes no argument, so a timer tick passes a fixed false; code that needs the other
// value has to go through selection().
void AgentPlanes::onPeriodicRefresh() { selection_.onPeriodicRefresh(false); }
