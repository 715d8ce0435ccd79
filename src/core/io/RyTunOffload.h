// RyTunOffload: turning what an offload-mode TUN hands over into the whole
// IPv4 packets the interface would have given without offloads.
//
// completeTunChecksum fills in the transport checksum a packet marked
// kNeedsChecksum leaves to its reader; segmentTunSuperPacket cuts an IPv4
// TCP super-packet into the MTU-sized segments the kernel would have sent
// one by one; forEachWholeTunPacket picks between them for one read. The
// reverse direction, merging segments for the write side, is RyTunCoalescer.
// The internet-checksum helpers are shared with it.
//
// Pure functions over caller-owned buffers, safe on any thread; nothing is
// logged. A packet they cannot make sense of (not IPv4, headers past its end,
// a segmentation type other than IPv4 TCP) is refused with false and nothing
// emitted: the caller drops and counts it, never frames it.
#pragma once

#include "core/platform/tun/TunDevice.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ry::io {

// Receives one whole packet; the bytes are valid only during the call.
using RyTunPacketSink = std::function<void(const std::uint8_t* packet, std::size_t size)>;

// The 32-bit one's-complement running sum of `size` bytes taken as
// big-endian 16-bit words (an odd last byte padded with zero), added to `sum`.
std::uint32_t internetChecksumAdd(std::uint32_t sum, const std::uint8_t* data, std::size_t size) noexcept;
// Folds a running sum into 16 bits (not inverted).
std::uint16_t internetChecksumFold(std::uint32_t sum) noexcept;
// The running sum of the IPv4 pseudo-header for a transport segment of
// `length` bytes of `protocol` between the addresses at `ipv4Header` + 12.
std::uint32_t ipv4PseudoHeaderSum(const std::uint8_t* ipv4Header, std::uint8_t protocol, std::size_t length) noexcept;
// Writes the IPv4 header checksum of the header at `ipv4Header` (its IHL).
void setIpv4HeaderChecksum(std::uint8_t* ipv4Header) noexcept;

// For a packet whose header has kNeedsChecksum: sums from checksumStart to
// the end (the field already holds the pseudo-header's sum) and stores the
// inverted result at checksumStart + checksumOffset (0 becomes 0xFFFF, as
// the kernel does, since 0 means "no checksum" to UDP). Without the flag:
// true, untouched. False when the field lies outside the packet.
bool completeTunChecksum(std::uint8_t* packet, std::size_t size, const ry::plat::tun::TunVnetHeader& header) noexcept;

// Cuts an IPv4 TCP super-packet into segments of header.gsoSize payload
// bytes (the last may be shorter), each given to `sink` in order with a
// valid IPv4 header (total length, checksum, IP id of the first plus the
// segment's index) and TCP header (sequence number advanced by the payload
// before it, FIN and PSH only on the last segment, CWR only on the first,
// the checksum computed whole). A packet not longer than one segment comes
// as one. False, nothing emitted, when the packet is not IPv4 TCP without
// fragmentation, its headers do not fit, or gsoSize is 0.
bool segmentTunSuperPacket(const std::uint8_t* packet, std::size_t size, const ry::plat::tun::TunVnetHeader& header,
                           const RyTunPacketSink& sink);

// One read of an offload-mode TUN as whole packets: a segmentation type of
// IPv4 TCP is segmented (segmentTunSuperPacket), a packet of type none has
// its checksum completed when flagged and is given as it is; other types are
// refused. `packet` may be changed in place.
bool forEachWholeTunPacket(std::uint8_t* packet, std::size_t size, const ry::plat::tun::TunVnetHeader& header,
                           const RyTunPacketSink& sink);

}  // namespace ry::io
