/*
 * Maps a packet to a number that stays the same for both directions of its flow, and reduces that
 * to a queue index. of() validates the IPv4 header, packs each end into one integer, orders the
 * two, and feeds addresses, ports and protocol through mix() in turn. queueFor() takes the
 * remainder, so packets of() cannot read go to queue 0.
 */
#include "core/io/RyTunFlowHash.h"

#include <utility>

// Named: the area builds as unity batches.
namespace ry_flowhash {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint32_t load32(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16
        | static_cast<std::uint32_t>(at[2]) << 8 | static_cast<std::uint32_t>(at[3]);
}

std::uint16_t load16(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint16_t>(at[0] << 8 | at[1]);
}

// The 32-bit finaliser of a well-known avalanche mix: every input bit moves
// about half of the output bits, so the low bits a modulo keeps are spread.
std::uint32_t mix(std::uint32_t h) noexcept
{
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

}  // namespace ry_flowhash

std::uint32_t RyTunFlowHash::of(const std::uint8_t* packet, std::size_t size) noexcept
{
    if (packet == nullptr || size < 20 || (packet[0] >> 4) != 4)
        return 0;
    const std::size_t headerLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    if (headerLength < 20 || headerLength > size)
        return 0;
    const std::uint8_t protocol = packet[9];
    // Each end becomes 48 bits, address above port. The port bits stay zero when there are no
    // ports to read.
    std::uint64_t a = static_cast<std::uint64_t>(ry_flowhash::load32(packet + 12)) << 16;
    std::uint64_t b = static_cast<std::uint64_t>(ry_flowhash::load32(packet + 16)) << 16;
    const bool fragment = (ry_flowhash::load16(packet + 6) & 0x3FFF) != 0;  // more fragments, or an offset
    if ((protocol == ry_flowhash::kTcp || protocol == ry_flowhash::kUdp) && !fragment && size >= headerLength + 4) {
        a |= ry_flowhash::load16(packet + headerLength);
        b |= ry_flowhash::load16(packet + headerLength + 2);
    }
    if (b < a)
        std::swap(a, b);
    const auto ports = static_cast<std::uint32_t>((a & 0xFFFF) << 16 | (b & 0xFFFF));
    std::uint32_t h = ry_flowhash::mix(static_cast<std::uint32_t>(a >> 16) ^ 0x9E3779B9u);
    h = ry_flowhash::mix(h ^ static_cast<std::uint32_t>(b >> 16));
    h = ry_flowhash::mix(h ^ ports);
    h = ry_flowhash::mix(h ^ protocol);
    return h;
}

std::size_t RyTunFlowHash::queueFor(const std::uint8_t* packet, std::size_t size, std::size_t queueCount) noexcept
{
    // Also keeps a count of zero away from the modulo.
    if (queueCount < 2)
        return 0;
    return static_cast<std::size_t>(of(packet, size) % queueCount);
}
