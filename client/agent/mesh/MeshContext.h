// MeshContext: what the agent's mesh half may ask of the agent. The agent
// implements it over its own context; tests fake it. Agent thread only.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>

struct MeshV2SignalMessage;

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
    // Offline mode could run now (settings, signed bundle, cached lists).
    virtual bool offlineModeEligible() const { return false; }
    // The offline UDP socket is open.
    virtual bool offlineSocketOpen() const { return false; }
    // The peers' site routes are to be installed again (on the worker).
    virtual void scheduleSiteRouteApply() {}
};
