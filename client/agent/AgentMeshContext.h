// AgentMeshContext: the mesh half's view of the agent (MeshContext): its log,
// its client id, its verification setting and the two clocks; the control
// channel the signalling and "WSS Mesh" frames travel on; the VPN sources of
// the current hotspot; the adapter, the packet log, the settings and the
// counters the data path uses; the worker and the agent's thread the relay
// resolves names on; offline mode's settings, timers, socket (the plane's),
// the assigned network and the adapter, and the offline transport of the
// session machine and the data path (the plane's offline handler).
//
// Agent thread only (postToAgentThread: any thread).
#pragma once

#include "client/agent/mesh/MeshContext.h"

class HalvoVpnAgent;

class AgentMeshContext : public MeshContext {
public:
    explicit AgentMeshContext(HalvoVpnAgent& agent) : agent_(agent) {}

    void meshLog(const RyString& text) override;
    RyString localClientId() const override;
    bool requireVerifiedPeers() const override;
    std::int64_t steadySeconds() const override;
    std::int64_t wallSeconds() const override;

    // The control channel.
    bool controlAuthenticated() const override;
    bool controlConnected() const override;
    void meshRelayStateChanged() override;
    bool sendControlText(const RyString& compactJson) override;
    bool sendControlBinary(const RyByteArray& frame) override;

    // Peer maps, data path and relay: what the agent's context offers.
    RyString configuredHotspotId() const override;
    RyString endpointsHotspotId() const override;
    RyString inspectedHotspotId() const override;
    void scheduleSiteRouteApply() override;
    bool tunWritable() const override;
    RyTun* dataPlaneTun() override;
    MeshTunFilterSettings tunFilterSettings() const override;
    bool writeTunPacket(const RyByteArray& packet) override;
    int tunMtu() const override;
    RyString assignedIp() const override;
    RyList<SiteRoute> localSiteRoutes() const override;
    int logVerbosity() const override;
    bool shouldLogPacket(int kind) override;
    int takeSuppressedPacketLogCount(int kind) override;
    RyString describePacket(const RyByteArray& packet, const RyString& tag) const override;
    RyString describePayload(const RyByteArray& packet, const RyString& tag) const override;
    RyString dataTransportSetting() const override;
    RyString supportedTransportsSetting() const override;
    std::uint64_t effectiveRekeyPacketLimit() const override;
    std::int64_t rekeyIntervalSeconds() const override;
    void countTxFrame() override;
    void countRxFrame() override;
    RyString controlServerHostName() const override;
    bool runOnWorker(const RyString& name, std::function<void()> task) override;
    void postToAgentThread(std::function<void()> step) override;

    // Offline mode.
    bool controlAuthFailed() const override;
    MeshOfflineSettings offlineSettings() const override;
    RyTimer* offlineGraceTimer() override;
    RyTimer* offlineAnnounceTimer() override;
    OfflineAssignment assignedNetwork() const override;
    // Publishes "assignedNetworkState".
    void setAssignedNetwork(const OfflineAssignment& network) override;
    bool tunIsOpen() const override;
    bool createTun() override;
    int effectiveTunMtu() const override;
    bool offlineModeRunning() const override;
    bool offlineModeEligible() const override;
    bool isOfflineMeshActive() const override;
    bool offlineSocketOpen() const override;
    bool sendOfflineDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port) override;
    RyString offlineSocketError() const override;
    int offlineSocketSystemError() const override;
    bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const override;
    bool sendMeshSignalOffline(const MeshV2SignalMessage& message, bool flood) override;
    void sendOfflineGossipTo(const RyString& host, std::uint16_t port) override;
    bool relayMeshFrameOffline(const RyString& peer, const RyByteArray& frame) override;

private:
    HalvoVpnAgent& agent_;
};
