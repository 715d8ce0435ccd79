/*
 * Converts one device read into whole IPv4 packets with finished checksums.
 * forEachWholeTunPacket() chooses by segmentation type: a plain packet is completed in place and
 * passed on, while a TCP super-packet is cut up in a separate buffer. Both paths rest on the same
 * running-sum helpers, where a sum is gathered in 32 bits, folded to 16 and inverted by the caller
 * that stores it. Checks come before the first sink call, so a false result means nothing was
 * emitted.
 */
#include "core/io/RyTunOffload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace ry::io {

namespace {

using ry::plat::tun::TunVnetHeader;

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kTcpMinHeader = 20;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpCwr = 0x80;

std::uint16_t loadBe16(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t loadBe32(const std::uint8_t* at) noexcept
{
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16)
        | (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

void storeBe16(std::uint8_t* at, std::uint16_t value) noexcept
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

void storeBe32(std::uint8_t* at, std::uint32_t value) noexcept
{
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
    at[2] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    at[3] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

// When sums are chained, every piece but the last needs an even size, because each call starts on
// a word boundary and pads its own odd byte.
std::uint32_t internetChecksumAdd(std::uint32_t sum, const std::uint8_t* data, std::size_t size) noexcept
{
    // The one's-complement sum does not depend on the byte order it is
    // taken in (RFC 1071): the bytes are summed as native 64-bit words, each
    // added as its two 32-bit halves so a 64-bit accumulator cannot
    // overflow for any size below 2^34, and the folded sum is swapped to
    // the big-endian order once at the end. Eight bytes a step, against
    // four with byte-wise big-endian loads: the split of a super-packet is
    // mostly this loop.
    std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        acc += (word & 0xFFFFFFFFu) + (word >> 32);
    }
    for (; i + 2 <= size; i += 2) {
        std::uint16_t half = 0;
        std::memcpy(&half, data + i, sizeof half);
        acc += half;
    }
    // An odd last byte is the high half of a big-endian word: in the
    // native order of this sum, the byte at the lower address.
    if (i < size) {
        std::uint16_t half = 0;
        std::memcpy(&half, data + i, 1);
        acc += half;
    }
    // The byte swap below holds only for a 16-bit value, so the accumulator is folded first. On a
    // little-endian machine bytes 12 34 load as 0x3412 and swap back to 0x1234.
    while ((acc >> 16) != 0)
        acc = (acc & 0xFFFF) + (acc >> 16);
    std::uint16_t native = static_cast<std::uint16_t>(acc);
    if constexpr (std::endian::native == std::endian::little)
        native = static_cast<std::uint16_t>((native >> 8) | (native << 8));
    std::uint64_t total = static_cast<std::uint64_t>(sum) + native;
    // A carry out of bit 31 is added back at the bottom, which keeps the value unchanged in
    // one's-complement terms.
    while ((total >> 32) != 0)
        total = (total & 0xFFFFFFFFu) + (total >> 32);
    return static_cast<std::uint32_t>(total);
}

std::uint16_t internetChecksumFold(std::uint32_t sum) noexcept
{
    // One pass may not be enough: 0x1FFFF becomes 0x10000, then 1.
    while ((sum >> 16) != 0)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

std::uint32_t ipv4PseudoHeaderSum(const std::uint8_t* ipv4Header, std::uint8_t protocol, std::size_t length) noexcept
{
    std::uint32_t sum = internetChecksumAdd(0, ipv4Header + 12, 8);
    // The protocol counts as the low byte of a zero-padded word. These plain additions cannot
    // overflow, since the address sum is already folded to 16 bits.
    sum += protocol;
    sum += static_cast<std::uint32_t>(length & 0xFFFF);
    return sum;
}

void setIpv4HeaderChecksum(std::uint8_t* ipv4Header) noexcept
{
    const std::size_t length = static_cast<std::size_t>(ipv4Header[0] & 0x0F) * 4;
    // The field lies inside the summed header, so an old checksum would spoil the new one.
    storeBe16(ipv4Header + 10, 0);
    storeBe16(ipv4Header + 10, static_cast<std::uint16_t>(~internetChecksumFold(internetChecksumAdd(0, ipv4Header, length))));
}

bool completeTunChecksum(std::uint8_t* packet, std::size_t size, const TunVnetHeader& header) noexcept
{
    if ((header.flags & TunVnetHeader::kNeedsChecksum) == 0)
        return true;
    // Widened to size_t so that start plus offset cannot wrap at 16 bits and slip past the bounds
    // test.
    const std::size_t start = header.checksumStart;
    const std::size_t field = start + header.checksumOffset;
    if (start >= size || field + 2 > size)
        return false;
    std::uint16_t folded = static_cast<std::uint16_t>(~internetChecksumFold(internetChecksumAdd(0, packet + start, size - start)));
    // Zero and 0xFFFF are the same value in one's complement, so the substitution does not upset a
    // receiver's check.
    if (folded == 0)
        folded = 0xFFFF;
    storeBe16(packet + field, folded);
    return true;
}

bool segmentTunSuperPacket(const std::uint8_t* packet, std::size_t size, const TunVnetHeader& header,
                           const RyTunPacketSink& sink)
{
    if (size < kIpv4MinHeader || (packet[0] >> 4) != 4 || packet[9] != kProtocolTcp || header.gsoSize == 0)
        return false;
    const std::size_t ipLength = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
    // A fragment (more-fragments or an offset) cannot be a TCP super-packet.
    if (ipLength < kIpv4MinHeader || (loadBe16(packet + 6) & 0x3FFF) != 0 || ipLength + kTcpMinHeader > size)
        return false;
    const std::uint8_t* tcp = packet + ipLength;
    const std::size_t tcpLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    if (tcpLength < kTcpMinHeader || ipLength + tcpLength > size)
        return false;
    const std::size_t headers = ipLength + tcpLength;
    const std::size_t payload = size - headers;
    const std::size_t mss = header.gsoSize;
    // Rounds up: 3000 payload bytes at an mss of 1460 give 3 segments of 1460, 1460 and 80. An
    // empty payload still yields one headers-only packet.
    const std::size_t segments = payload == 0 ? 1 : (payload + mss - 1) / mss;
    const std::uint16_t firstId = loadBe16(packet + 4);
    const std::uint32_t firstSeq = loadBe32(tcp + 4);
    const std::uint8_t flags = tcp[13];

    // On the heap: the drain may run on a fiber whose stack is small.
    std::vector<std::uint8_t> buffer(headers + std::min(mss, std::max<std::size_t>(payload, 1)));
    std::uint8_t* segment = buffer.data();
    // Copied once, options included; the loop rewrites just the fields that differ between
    // segments, so acknowledgement, window and options carry over.
    std::memcpy(segment, packet, headers);
    for (std::size_t i = 0; i < segments; ++i) {
        const std::size_t offset = i * mss;
        const std::size_t chunk = std::min(mss, payload - std::min(payload, offset));
        const std::size_t total = headers + chunk;
        std::memcpy(segment + headers, packet + headers + offset, chunk);
        storeBe16(segment + 2, static_cast<std::uint16_t>(total));
        storeBe16(segment + 4, static_cast<std::uint16_t>(firstId + i));
        // Must follow the length and id writes, which its sum covers.
        setIpv4HeaderChecksum(segment);
        std::uint8_t* segmentTcp = segment + ipLength;
        storeBe32(segmentTcp + 4, firstSeq + static_cast<std::uint32_t>(offset));
        // Starts from the original flags each time, since the buffer still holds the previous
        // segment's, with FIN and PSH already cleared.
        std::uint8_t segmentFlags = flags;
        if (i + 1 < segments)
            segmentFlags &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
        if (i > 0)
            segmentFlags &= static_cast<std::uint8_t>(~kTcpCwr);
        segmentTcp[13] = segmentFlags;
        // The copied field belongs to the super-packet, so it is zeroed and the sum is taken
        // afresh over pseudo-header, TCP header and this chunk.
        storeBe16(segmentTcp + 16, 0);
        const std::uint32_t sum =
            internetChecksumAdd(ipv4PseudoHeaderSum(segment, kProtocolTcp, tcpLength + chunk), segmentTcp, tcpLength + chunk);
        storeBe16(segmentTcp + 16, static_cast<std::uint16_t>(~internetChecksumFold(sum)));
        // Every segment shares this one buffer, and the next round overwrites it.
        sink(segment, total);
    }
    return true;
}

bool forEachWholeTunPacket(std::uint8_t* packet, std::size_t size, const TunVnetHeader& header,
                           const RyTunPacketSink& sink)
{
    // The ECN bit is a modifier on the type, so IPv4 TCP with it set is segmented like IPv4 TCP
    // without it.
    const std::uint8_t type = header.gsoType & static_cast<std::uint8_t>(~TunVnetHeader::kGsoEcn);
    if (type == TunVnetHeader::kGsoTcpV4)
        return segmentTunSuperPacket(packet, size, header, sink);
    if (type != TunVnetHeader::kGsoNone)
        return false;
    if (!completeTunChecksum(packet, size, header))
        return false;
    sink(packet, size);
    return true;
}

}  // namespace ry::io
