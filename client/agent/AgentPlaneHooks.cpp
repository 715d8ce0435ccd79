/*
 * Gives the interface's hooks neutral default bodies: an action or query that returns bool answers
 * false, an address query returns an empty string, and a void hook does nothing. The hooks stay
 * pure virtual in the class, so a body here does not make the class instantiable, and a concrete
 * implementation must still override them. Virtual dispatch reaches the override; a body here runs
 * only when an implementation names it with the class qualifier, as in
 * AgentPlaneHooks::connectWs().
 */
#include "client/agent/AgentPlaneHooks.h"

AgentPlaneHooks::~AgentPlaneHooks() = default;

// For the remote methods false means the request was not carried out, so a caller never takes a
// default for success.
bool AgentPlaneHooks::connectWs() { return false; }
bool AgentPlaneHooks::disconnectWs() { return false; }
bool AgentPlaneHooks::setRemoteConfig(const RyString&, const RyString&) { return false; }
bool AgentPlaneHooks::loginUser(const RyString&, const RyString&, const RyString&) { return false; }
bool AgentPlaneHooks::logoutUser() { return false; }
bool AgentPlaneHooks::refreshVpnCatalog() { return false; }
bool AgentPlaneHooks::refreshVpnEndpoints(const RyString&) { return false; }
bool AgentPlaneHooks::setInspectedHotspot(const RyString&) { return false; }
bool AgentPlaneHooks::setEndpointVpnState(const RyString&, const RyString&, bool) { return false; }
bool AgentPlaneHooks::connectHotspot(const RyString&) { return false; }
bool AgentPlaneHooks::disconnectHotspot() { return false; }

void AgentPlaneHooks::rebuildControlAddresses() {}
void AgentPlaneHooks::storeDeviceToken(const RyString&) {}
void AgentPlaneHooks::restartControlChannel(bool) {}
void AgentPlaneHooks::applyOfflineSettings() {}

void AgentPlaneHooks::migrateStoredDeviceToken() {}
void AgentPlaneHooks::restoreUserSession() {}
void AgentPlaneHooks::refreshPeerDirectory() {}

void AgentPlaneHooks::onPingTimer() {}
void AgentPlaneHooks::onPeriodicRefresh() {}
void AgentPlaneHooks::sendOfflineAnnounce() {}
void AgentPlaneHooks::startOfflineMode() {}

void AgentPlaneHooks::onWsConnected() {}
void AgentPlaneHooks::onWsDisconnected() {}
void AgentPlaneHooks::onWsBinaryMessage(const RyByteArray&) {}
void AgentPlaneHooks::onWsTextMessage(const RyString&) {}
void AgentPlaneHooks::onWsError(int) {}
void AgentPlaneHooks::onMeshUdpReadyRead() {}
void AgentPlaneHooks::onOfflineUdpReadyRead() {}

void AgentPlaneHooks::resetMeshRelay() {}
void AgentPlaneHooks::stopOfflineDiscovery() {}

// The state queries agree with each other: not authenticated, not offline and no relay ready, the
// state of an agent without any plane.
bool AgentPlaneHooks::controlAuthenticated() const { return false; }
bool AgentPlaneHooks::offlineActive() const { return false; }
bool AgentPlaneHooks::meshRelayReady() const { return false; }

RyString AgentPlaneHooks::controlServerHost() { return RyString(); }
RyString AgentPlaneHooks::meshRelayAddress() { return RyString(); }
bool AgentPlaneHooks::meshRelayConfigured() const { return false; }
void AgentPlaneHooks::sendStateReport() {}

void AgentPlaneHooks::pruneMeshEndpoints(bool) {}
void AgentPlaneHooks::armOfflineFallback(std::int64_t) {}
void AgentPlaneHooks::cancelOfflineFallback() {}
void AgentPlaneHooks::sendMeshUdpBind() {}
void AgentPlaneHooks::handleMeshSignal(const RyJsonObject&) {}
// False reports the bytes as no mesh data frame, so the caller does not count them as consumed.
bool AgentPlaneHooks::handleMeshDataFrame(const RyByteArray&, const RyString&) { return false; }
void AgentPlaneHooks::storeHotspotPeers(const RyString&, const RyJsonArray&) {}
// `out` is left as the caller passed it; only a true result promises identity members in it.
bool AgentPlaneHooks::meshIdentityE2eeJson(RyJsonObject&) { return false; }
bool AgentPlaneHooks::configureMeshUdpRelay(const RyJsonObject&) { return false; }
void AgentPlaneHooks::persistOfflineAssignment(const RyString&, const RyJsonObject&) {}
void AgentPlaneHooks::leaveOfflineMode(bool) {}
bool AgentPlaneHooks::isOfflineMeshActive() const { return false; }
// Nothing was sent, so `transportLabel` is not written and must not be read after false.
bool AgentPlaneHooks::sendTunPacketToPeer(const RyByteArray&, RyString&) { return false; }
