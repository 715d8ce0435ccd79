// RyTunFlowHash: the queue of a multi-queue TUN that an IPv4 packet's flow
// is written through (RyTun::leaseQueues).
//
// The kernel sends a flow's outbound packets to the queue its inbound
// packets were last written on, so a writer that keeps every flow on one
// queue keeps it there in both directions and no reader takes over part of
// another's flow. The hash is symmetric: the two ends (address and port) are
// put in order before they are mixed with the protocol, so a packet and its
// reply hash alike. Ports count for TCP and UDP only, and not in fragments
// (a datagram's later fragments carry none), so every fragment of one
// datagram hashes as its first. Anything that is not IPv4, or too short to
// hold the fields read, hashes to 0.
//
// Fixed mixing, the same in every process and run. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class RyTunFlowHash {
public:
    // The flow's hash; equal for both directions of one flow.
    static std::uint32_t of(const std::uint8_t* packet, std::size_t size) noexcept;
    // of() modulo `queueCount`; 0 when there are fewer than two queues.
    static std::size_t queueFor(const std::uint8_t* packet, std::size_t size, std::size_t queueCount) noexcept;
};
