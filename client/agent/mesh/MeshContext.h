// MeshContext: what the agent's mesh half may ask of the agent. The agent
// implements it over its own context; tests fake it. Agent thread only.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class RyTimer;
class RyTun;
struct MeshOfflineSettings;
struct MeshTunFilterSettings;
struct MeshV2SignalMessage;
struct OfflineAssignment;
struct SiteRoute;
template <typename T>
class RyList;

class MeshContext {
public:
    virtual ~MeshContext() = default;

    // One line of the agent's log.
    virtual void meshLog(const RyString& text) = 0;
    // The trimmed "client/id".
    virtual RyString localClientId() const = 0;
    // "mesh_v2/require_verified_peers".
    virtual bool requireVerifiedPeers() const = 0;
    // Whole seconds of the monotonic clock; never 0, so 0 can mean "never".
    virtual std::int64_t steadySeconds() const = 0;
    // Seconds since the epoch.
    virtual std::int64_t wallSeconds() const = 0;

    // ---- Noise sessions: signalling transports ----------------------------
    // The control channel and the offline transport. Until the agent provides
    // them they answer false and do nothing.
    // The control channel's sign-in was accepted.
    virtual bool controlAuthenticated() const { return false; }
    // Its WebSocket is open.
    virtual bool controlConnected() const { return false; }
    // The UDP relay became ready, or stopped being ready; the agent tells
    // the console.
    virtual void meshRelayStateChanged() {}
    // One WebSocket text message (compact JSON); false when not connected.
    virtual bool sendControlText(const RyString& compactJson)
    {
        (void)compactJson;
        return false;
    }
    // Offline mode is running.
    virtual bool offlineModeRunning() const { return false; }
    // Offline mode is eligible and running, or an offline session has keys.
    virtual bool isOfflineMeshActive() const { return false; }
    // The peer was heard directly on the local network: its endpoint.
    virtual bool offlineDirectEndpoint(const RyString& peer, RyString& host, std::uint16_t& port) const
    {
        (void)peer;
        (void)host;
        (void)port;
        return false;
    }
    // Hands a message to the offline transport, flooded through the relay or
    // not; true when it was sent.
    virtual bool sendMeshSignalOffline(const MeshV2SignalMessage& message, bool flood)
    {
        (void)message;
        (void)flood;
        return false;
    }
    // The offline gossip message (with the known peers) to one endpoint.
    virtual void sendOfflineGossipTo(const RyString& host, std::uint16_t port)
    {
        (void)host;
        (void)port;
    }

    // ---- Peer maps ----------------------------------------------------------
    // The three sources of the current hotspot id, untrimmed: "ws/hotspot",
    // the VPN whose members list is held, the VPN last inspected.
    virtual RyString configuredHotspotId() const { return {}; }
    virtual RyString endpointsHotspotId() const { return {}; }
    virtual RyString inspectedHotspotId() const { return {}; }
    // The offline settings allow offline mode (enabled, the trigger, a group
    // and a port).
    virtual bool offlineModeEligible() const { return false; }
    // The offline UDP socket is open.
    virtual bool offlineSocketOpen() const { return false; }
    // The peers' site routes are to be installed again (on the worker).
    virtual void scheduleSiteRouteApply() {}
    // ---- Data path ----------------------------------------------------------
    // One binary WebSocket message on the control channel; false when it is
    // not connected.
    virtual bool sendControlBinary(const RyByteArray& frame)
    {
        (void)frame;
        return false;
    }
    // The adapter is open and not in a transition.
    virtual bool tunWritable() const { return false; }
    // One packet to the adapter; false when it was not written.
    virtual bool writeTunPacket(const RyByteArray& packet)
    {
        (void)packet;
        return false;
    }
    // The adapter packet path's filter keys, range lists and the adapter's
    // state, for the packet threads' snapshot. By default no filter, the
    // adapter open as tunWritable says and never in transition.
    virtual MeshTunFilterSettings tunFilterSettings() const;
    // The adapter itself, for the packet threads to borrow its reads; null
    // where there is none (or it is not to be lent).
    virtual RyTun* dataPlaneTun() { return nullptr; }
    // The adapter's MTU; 0 when closed.
    virtual int tunMtu() const { return 0; }
    // This device's trimmed VPN address and its own site routes.
    virtual RyString assignedIp() const { return {}; }
    virtual RyList<SiteRoute> localSiteRoutes() const;
    // "log/verbosity" and the packet log limiter of kind (0 sent, 1 received).
    virtual int logVerbosity() const { return 0; }
    virtual bool shouldLogPacket(int kind)
    {
        (void)kind;
        return false;
    }
    virtual int takeSuppressedPacketLogCount(int kind)
    {
        (void)kind;
        return 0;
    }
    virtual RyString describePacket(const RyByteArray& packet, const RyString& tag) const
    {
        (void)packet;
        return tag;
    }
    virtual RyString describePayload(const RyByteArray& packet, const RyString& tag) const
    {
        (void)packet;
        (void)tag;
        return {};
    }
    // "mesh_v2/data_transport" and "mesh_v2/supported_transports" as stored.
    virtual RyString dataTransportSetting() const { return "auto"; }
    virtual RyString supportedTransportsSetting() const { return "udp"; }
    // "mesh_v2/rekey_packet_limit" raised to the floor (0: off) and
    // "mesh_v2/rekey_interval_sec".
    virtual std::uint64_t effectiveRekeyPacketLimit() const { return 1048576; }
    virtual std::int64_t rekeyIntervalSeconds() const { return 300; }
    // The agent's meshTxFrames and meshRxFrames.
    virtual void countTxFrame() {}
    virtual void countRxFrame() {}
    // Offline mode's socket: one datagram to a local-network endpoint, and
    // its last error text and number (the framework's; see
    // isTransientSendError).
    virtual bool sendOfflineDatagram(const RyByteArray& datagram, const RyString& host, std::uint16_t port)
    {
        (void)datagram;
        (void)host;
        (void)port;
        return false;
    }
    virtual RyString offlineSocketError() const { return {}; }
    virtual int offlineSocketSystemError() const { return 0; }
    // Hands a data frame to the offline relay towards the peer; true when
    // it took the frame.
    virtual bool relayMeshFrameOffline(const RyString& peer, const RyByteArray& frame)
    {
        (void)peer;
        (void)frame;
        return false;
    }

    // ---- UDP relay ----------------------------------------------------------
    // The host of the configured control-channel URL.
    virtual RyString controlServerHostName() const { return {}; }
    // Queues a task on the agent's worker; false when it was refused.
    virtual bool runOnWorker(const RyString& name, std::function<void()> task)
    {
        (void)name;
        (void)task;
        return false;
    }
    // Runs `step` on the agent's thread later; callable from any thread.
    virtual void postToAgentThread(std::function<void()> step) { (void)step; }

    // ---- Offline mode driver ------------------------------------------------
    // The control channel's sign-in was refused.
    virtual bool controlAuthFailed() const { return false; }
    // The six "mesh_v2/offline_*" keys as they are now.
    virtual MeshOfflineSettings offlineSettings() const;
    // The agent's two offline timers (grace, single-shot; announce,
    // repeating); null where the agent has none, and the driver then keeps
    // its own.
    virtual RyTimer* offlineGraceTimer() { return nullptr; }
    virtual RyTimer* offlineAnnounceTimer() { return nullptr; }
    // The device's assigned network (address, subnet, gateway, prefix, MTU;
    // the bundle is not used), and its replacement, which the agent publishes
    // as "assignedNetworkState".
    virtual OfflineAssignment assignedNetwork() const;
    virtual void setAssignedNetwork(const OfflineAssignment& network) { (void)network; }
    // The adapter is open; opens it (false when that failed); the MTU the
    // adapter uses or would use.
    virtual bool tunIsOpen() const { return false; }
    virtual bool createTun() { return false; }
    virtual int effectiveTunMtu() const { return 0; }
};
