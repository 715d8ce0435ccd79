// TunPacketPath: the agent's handler of the adapter's receive queue. Each
// notification drains the queue; a packet read while the adapter is in
// transition, or refused by the filters, is dropped silently; in log-only
// forward mode, or with neither the control channel nor an offline mesh to
// carry it, the packet is logged ("VPN TX" line without a transport) and
// dropped; otherwise the mesh gets it (AgentPlaneHooks::sendTunPacketToPeer).
// A packet the mesh could not attribute to a verified peer is reported, at
// verbosity 3 and within the transmit line budget, only when its
// destination is a unicast host of the server-assigned subnet:
// "Dropped TUN packet for <address>: no verified Mesh V2 peer is available".
//
// Threads: the agent's thread only (the adapter's "packetReceived" is
// delivered there). The context, the packet log and the rules outlive it.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <atomic>
#include <functional>

class AgentContext;
class PacketLog;
class RangeRules;

class TunPacketPath {
public:
    struct Inputs {
        // The adapter lifecycle's mark: packets read meanwhile are dropped.
        const std::atomic<bool>& transitionInProgress;
        // Whether the control channel is connected.
        std::function<bool()> controlConnected;
    };

    TunPacketPath(AgentContext& context, PacketLog& log, const RangeRules& rules, Inputs inputs);
    TunPacketPath(const TunPacketPath&) = delete;
    TunPacketPath& operator=(const TunPacketPath&) = delete;

    // Drains the adapter's queue.
    void onTunPacket();

    // The destination as "a.b.c.d" when it is a unicast host of the assigned
    // subnet (neither its network nor its broadcast address, no group
    // address), else empty; empty too without an assigned address, with a
    // prefix outside 1..32, or for anything but a whole IPv4 header.
    static RyString dropLogAddress(const RyByteArray& packet, const RyString& assignedAddress, int assignedPrefix);

private:
    void writeTxLine_(const RyByteArray& packet, const RyString& label);

    AgentContext& context_;
    PacketLog& log_;
    const RangeRules& rules_;
    Inputs inputs_;
};
