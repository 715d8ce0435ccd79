/*
 * Answers the mesh half's questions and carries out its requests by passing them to the agent,
 * keeping no state here beyond a reference to that agent. Settings, channel state, adapter state
 * and addresses are read at the moment of the call, so two calls in a row may differ if the agent
 * changed in between. Offline calls go through the agent to its mesh plane, whose driver, peer
 * maps, socket and handler do the work. Work from other threads comes in through
 * postToAgentThread, which queues it for the agent's thread.
 */
#include "client/agent/AgentMeshContext.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ControlSocket.h"
#include "client/agent/HalvoVpnAgent.h"
#include "client/agent/PacketLog.h"
#include "client/agent/mesh/MeshOfflineSettings.h"
#include "client/agent/mesh/MeshPlane.h"
#include "client/agent/mesh/MeshTunFilterSettings.h"
#include "client/agent/mesh/OfflineAssignment.h"
#include "core/base/AtomicThread.h"
#include "core/io/RyTun.h"
#include "core/remote/ObjectThread.h"
#include "mesh/wire/SiteRoute.h"

#include <algorithm>
#include <chrono>

void AgentMeshContext::meshLog(const RyString& text)
{
    agent_.appendLog(text);
}

RyString AgentMeshContext::localClientId() const
{
    // Blanks around the configured id are dropped, so " a1 " and "a1" name the same client.
    return agent_.settings().clientId.trimmed();
}

bool AgentMeshContext::requireVerifiedPeers() const
{
    return agent_.settings().meshRequireVerifiedPeers;
}

std::int64_t AgentMeshContext::steadySeconds() const
{
    // Setting the system time does not move this clock, so it suits intervals; its values cannot
    // be compared with those of wallSeconds. Fractions are cut off: 0.9 s counts as 0 and is
    // raised to 1.
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    // 0 stands for "never" in the stamps kept from this clock.
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t AgentMeshContext::wallSeconds() const
{
    // Follows the system time and may jump forwards or back when that is set, so it does not suit
    // measuring intervals.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

bool AgentMeshContext::controlAuthenticated() const
{
    return agent_.channelState().controlAuthenticated;
}

bool AgentMeshContext::controlConnected() const
{
    return agent_.wsIsConnected();
}

void AgentMeshContext::meshRelayStateChanged()
{
    agent_.publishMeshTransportState();
}

bool AgentMeshContext::sendControlText(const RyString& compactJson)
{
    // The connection is tested first, so a closed channel gives false without touching the socket.
    // A negative result from the send means failure, and 0 counts as success. Authentication is
    // not tested here; a caller that depends on it must ask controlAuthenticated.
    return agent_.wsIsConnected() && agent_.controlContext().controlSocket().sendTextMessage(compactJson) >= 0;
}

bool AgentMeshContext::sendControlBinary(const RyByteArray& frame)
{
    return agent_.wsIsConnected() && agent_.controlContext().controlSocket().sendBinaryMessage(frame) >= 0;
}

RyString AgentMeshContext::configuredHotspotId() const
{
    return agent_.settings().wsHotspot;
}

RyString AgentMeshContext::endpointsHotspotId() const
{
    return agent_.controlContext().endpointsHotspotId();
}

RyString AgentMeshContext::inspectedHotspotId() const
{
    return agent_.controlContext().inspectedHotspotId();
}

void AgentMeshContext::scheduleSiteRouteApply()
{
    // The routes are applied within this call, not queued, so the caller's own route state must be
    // complete before it calls. The outcome is not handed back.
    agent_.applySiteRoutes();
}

bool AgentMeshContext::tunWritable() const
{
    // An open adapter is not enough: while it is in transition the answer is still false.
    return agent_.adapter().isOpen() && !agent_.tunTransitionInProgress();
}

RyTun* AgentMeshContext::dataPlaneTun()
{
    // Never null, even while the adapter is closed, so a null test says nothing about its state.
    // The agent keeps ownership.
    return &agent_.adapter();
}

MeshTunFilterSettings AgentMeshContext::tunFilterSettings() const
{
    // The result is a copy: later changes to the settings, the ranges or the adapter do not reach
    // it, and the caller has to fetch a new one to see them.
    const AgentSettings& s = agent_.settings();
    MeshTunFilterSettings filter;
    filter.protocol = s.filterProtocol;
    filter.forwardMode = s.filterForwardMode;
    filter.sourceIp = s.filterSrcIp;
    filter.destinationIp = s.filterDstIp;
    filter.portMin = s.filterPortMin;
    filter.portMax = s.filterPortMax;
    filter.rangeMode = s.vpnRangeMode;
    for (const RangeRules::Entry& entry : agent_.rangeRules().allowedRanges())
        filter.allowedRanges.push_back({entry.network, entry.mask});
    for (const RangeRules::Entry& entry : agent_.rangeRules().blockedRanges())
        filter.blockedRanges.push_back({entry.network, entry.mask});
    filter.adapterOpen = agent_.adapter().isOpen();
    filter.transitionInProgress = agent_.tunTransitionInProgress();
    return filter;
}

bool AgentMeshContext::writeTunPacket(const RyByteArray& packet)
{
    // tunWritable is not consulted here; a caller that must not write during a transition asks it
    // first.
    return agent_.adapter().writePacket(packet);
}

int AgentMeshContext::tunMtu() const
{
    // A closed adapter reads as 0, so callers must not take the result as a usable packet size
    // without checking. effectiveTunMtu does not have this rule here.
    return agent_.adapter().isOpen() ? agent_.adapter().mtu() : 0;
}

RyString AgentMeshContext::assignedIp() const
{
    return agent_.assignedNetwork().address.trimmed();
}

RyList<SiteRoute> AgentMeshContext::localSiteRoutes() const
{
    return RyList<SiteRoute>(agent_.gatewaySiteRoutes());
}

int AgentMeshContext::logVerbosity() const
{
    return agent_.settings().logVerbosity;
}

bool AgentMeshContext::shouldLogPacket(int kind)
{
    return agent_.shouldLogPacket(kind);
}

int AgentMeshContext::takeSuppressedPacketLogCount(int kind)
{
    return agent_.takeSuppressedPacketLogCount(kind);
}

RyString AgentMeshContext::describePacket(const RyByteArray& packet, const RyString& tag) const
{
    // The helper takes the tag first, the reverse of this method's order.
    return PacketLog::describePacket(tag, packet);
}

RyString AgentMeshContext::describePayload(const RyByteArray& packet, const RyString& tag) const
{
    return PacketLog::describePayload(tag, packet);
}

RyString AgentMeshContext::dataTransportSetting() const
{
    return agent_.settings().meshDataTransport;
}

RyString AgentMeshContext::supportedTransportsSetting() const
{
    return agent_.settings().meshSupportedTransports;
}

std::uint64_t AgentMeshContext::effectiveRekeyPacketLimit() const
{
    const int limit = agent_.settings().meshRekeyPacketLimit;
    // This test must come before the cast below: -1 turned into an unsigned 64-bit number would be
    // huge and pass as a real limit. Zero and negative settings all give 0.
    if (limit <= 0)
        return 0;
    // Small positive limits are raised to the floor: 1000 gives 1048576, while 2000000 stays as it
    // is.
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(limit), 1048576);
}

std::int64_t AgentMeshContext::rekeyIntervalSeconds() const
{
    // Passed on as configured, without the floor that the packet limit gets.
    return agent_.settings().meshRekeyIntervalSec;
}

void AgentMeshContext::countTxFrame()
{
    agent_.countMeshTxFrame();
}

void AgentMeshContext::countRxFrame()
{
    agent_.countMeshRxFrame();
}

RyString AgentMeshContext::controlServerHostName() const
{
    return agent_.controlContext().controlServerHostName();
}

bool AgentMeshContext::runOnWorker(const RyString& name, std::function<void()> task)
{
    return agent_.runAsync(name, std::move(task));
}

void AgentMeshContext::postToAgentThread(std::function<void()> step)
{
    if (!step)
        return;
    ry::atomic::Thread* agentThread = agent_.thread();
    // The null test is needed on its own: if currentThread() gave null as well, the two would
    // compare equal and a null thread would be posted to below.
    if (agentThread == nullptr || agentThread != ry::atomic::Thread::currentThread()) {
        agent_.invokeInObjectThread(std::move(step));
        return;
    }
    // From the agent's own thread the step still waits for the operation in
    // progress to end: the mesh asks for a snapshot before it changes what
    // the snapshot holds, so a step run at once would publish the state as
    // it was. Posted as the other threads' steps are, in order behind them.
    (void)ry::ipc::postToObjectThread(agentThread, agent_.aliveToken(), std::move(step));
}

bool AgentMeshContext::controlAuthFailed() const
{
    return agent_.channelState().controlAuthFailed;
}

MeshOfflineSettings AgentMeshContext::offlineSettings() const
{
    // Values are copied as configured, with no range check on port, interval or grace time.
    const AgentSettings& s = agent_.settings();
    MeshOfflineSettings settings;
    settings.enabled = s.meshOfflineEnabled;
    settings.trigger = s.meshOfflineTrigger;
    settings.group = s.meshOfflineMulticastGroup;
    settings.port = s.meshOfflineMulticastPort;
    settings.announceIntervalMs = s.meshOfflineAnnounceIntervalMs;
    settings.graceMs = s.meshOfflineServerLossGraceMs;
    return settings;
}

RyTimer* AgentMeshContext::offlineGraceTimer()
{
    // The timer belongs to the agent; callers may use it but must not delete it.
    return &agent_.offlineGraceTimer();
}

RyTimer* AgentMeshContext::offlineAnnounceTimer()
{
    return &agent_.offlineAnnounceTimer();
}

OfflineAssignment AgentMeshContext::assignedNetwork() const
{
    // The subnet is read by a separate call, the other fields from this one value. The address is
    // left untrimmed, unlike in assignedIp.
    const AgentContext::AssignedNetwork assigned = agent_.assignedNetwork();
    OfflineAssignment network;
    network.ip = assigned.address;
    network.subnet = agent_.assignedSubnet();
    network.gateway = assigned.gateway;
    network.prefix = assigned.prefix;
    network.mtu = assigned.mtu;
    return network;
}

void AgentMeshContext::setAssignedNetwork(const OfflineAssignment& network)
{
    // Stored before publishing: the publish call takes no arguments, so in the reverse order it
    // could only announce the previous network.
    agent_.setAssignedNetwork(network.ip, network.subnet, network.gateway, network.prefix, network.mtu);
    agent_.publishAssignedNetworkState();
}

bool AgentMeshContext::tunIsOpen() const
{
    return agent_.tunIsOpen();
}

bool AgentMeshContext::createTun()
{
    return agent_.createTun();
}

int AgentMeshContext::effectiveTunMtu() const
{
    return agent_.effectiveTunMtu();
}

bool AgentMeshContext::offlineModeRunning() const
{
    // Asks the offline driver, whereas isOfflineMeshActive asks the peer maps; the two answers
    // come from different objects and should not be swapped for each other.
    return agent_.meshPlane().offlineDriver().offlineActive();
}

bool AgentMeshContext::offlineModeEligible() const
{
    return agent_.meshPlane().offlineDriver().offlineModeEligible();
}

bool AgentMeshContext::isOfflineMeshActive() const
{
    return agent_.meshPlane().peerMaps().isOfflineMeshActive();
}

bool AgentMeshContext::offlineSocketOpen() const
{
    return agent_.meshPlane().offlineSocket().isOpen();
}

bool AgentMeshContext::sendOfflineDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port)
{
    // The leading "::" picks the free function. Without it the name would find this three-argument
    // member and the call would not compile.
    return ::sendOfflineDatagram(agent_.meshPlane().offlineSocket(), datagram, host, port);
}

RyString AgentMeshContext::offlineSocketError() const
{
    return agent_.meshPlane().offlineSocket().errorString();
}

int AgentMeshContext::offlineSocketSystemError() const
{
    return agent_.meshPlane().offlineSocket().lastSystemError();
}

bool AgentMeshContext::offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const
{
    return agent_.meshPlane().offlineHandler().offlineDirectEndpoint(peer, host, port);
}

bool AgentMeshContext::sendMeshSignalOffline(const MeshV2SignalMessage& message, bool flood)
{
    return agent_.meshPlane().offlineHandler().sendOfflineNegotiate(message, flood);
}

// The handler's result is dropped, so the caller does not learn whether the gossip went out.
void AgentMeshContext::sendOfflineGossipTo(const RyString& host, std::uint16_t port)
{
    (void)agent_.meshPlane().offlineHandler().sendOfflineGossip(host, port, true);
}

bool AgentMeshContext::relayMeshFrameOffline(const RyString& peer, const RyByteArray& frame)
{
    return agent_.meshPlane().offlineHandler().sendOfflineRelayData(peer, frame);
}
