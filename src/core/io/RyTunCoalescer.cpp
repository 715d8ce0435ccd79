/*
 * Collects a batch's packets into runs as they are added and builds the super-packets when the
 * batch is flushed. add() classifies a packet with inspect(), then extends its flow's open run
 * through tryAppend_() or closes that run and begins another with startRun_(). A merged run keeps
 * its first packet's length and checksum fields until writeRun_() patches them, so its bytes are
 * not a valid packet before flush(). used_ divides runs_ into this batch's runs and spare ones
 * kept for their buffers.
 */
#include "core/io/RyTunCoalescer.h"

#include "core/io/RyTunOffload.h"

#include <algorithm>
#include <cstring>

using ry::plat::tun::TunVnetHeader;

namespace {

constexpr std::uint8_t kCoalesceProtocolTcp = 6;
constexpr std::uint8_t kFlagFin = 0x01;
constexpr std::uint8_t kFlagSyn = 0x02;
constexpr std::uint8_t kFlagRst = 0x04;
constexpr std::uint8_t kFlagPsh = 0x08;
constexpr std::uint8_t kFlagAck = 0x10;
constexpr std::uint8_t kFlagUrg = 0x20;
constexpr std::uint8_t kFlagEce = 0x40;
constexpr std::uint8_t kFlagCwr = 0x80;

std::uint16_t be16(const std::uint8_t* at) noexcept
{
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

std::uint32_t be32(const std::uint8_t* at) noexcept
{
    return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16)
        | (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

void putBe16(std::uint8_t* at, std::uint16_t value) noexcept
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

// The shape of one packet as far as merging cares; tcp null when the
// packet is not a TCP segment the kernel would merge at all.
struct Segment {
    std::size_t ipLength = 0;
    std::size_t tcpLength = 0;
    std::size_t payload = 0;
    const std::uint8_t* tcp = nullptr;
};

// A refusal leaves tcp null, which add() tests before merging. An accepted Segment points into
// packet and lives no longer than those bytes.
Segment inspect(const std::uint8_t* packet, std::size_t size) noexcept
{
    Segment s;
    // Two minimal headers make 40 bytes, and testing the size first keeps the reads after it in
    // bounds. A low nibble of 5 means a 20-byte IPv4 header, hence the fixed offset of 20 from
    // here on.
    if (size < 40 || (packet[0] >> 4) != 4 || (packet[0] & 0x0F) != 5 || packet[9] != kCoalesceProtocolTcp)
        return s;
    // The total length must be the packet (no padding) and nothing fragmented.
    if (be16(packet + 2) != size || (be16(packet + 6) & 0x3FFF) != 0)
        return s;
    const std::uint8_t* tcp = packet + 20;
    const std::size_t tcpLength = static_cast<std::size_t>(tcp[12] >> 4) * 4;
    // Passing this leaves at least one payload byte and all TCP options inside the packet, which
    // the option compare in tryAppend_() relies on.
    if (tcpLength < 20 || 20 + tcpLength >= size)
        return s;  // headers only: nothing to merge
    const std::uint8_t flags = tcp[13];
    if ((flags & kFlagAck) == 0 || (flags & (kFlagSyn | kFlagFin | kFlagRst | kFlagUrg | kFlagCwr | kFlagEce)) != 0)
        return s;
    // The merged packet's checksum is left to the kernel, which then trusts
    // every byte in it: a segment whose own checksum is wrong (a peer may
    // send one) goes singly, for the kernel to check and drop as it would.
    if (ry::io::internetChecksumFold(ry::io::internetChecksumAdd(
            ry::io::ipv4PseudoHeaderSum(packet, kCoalesceProtocolTcp, size - 20), tcp, size - 20))
        != 0xFFFF)
        return s;
    s.ipLength = 20;
    s.tcpLength = tcpLength;
    s.payload = size - 20 - tcpLength;
    s.tcp = tcp;
    return s;
}

}  // namespace

void RyTunCoalescer::add(const std::uint8_t* packet, std::size_t size)
{
    ++added_;
    const Segment s = inspect(packet, size);
    std::array<std::uint8_t, 12> flow{};
    // Looser than inspect(): a bare ACK cannot be merged but still has a flow, so it closes the
    // flow's open run and later data cannot be written ahead of it.
    const bool hasFlow = size >= 24 && (packet[0] >> 4) == 4 && packet[9] == kCoalesceProtocolTcp
        && static_cast<std::size_t>(packet[0] & 0x0F) * 4 + 4 <= size;
    if (hasFlow) {
        std::memcpy(flow.data(), packet + 12, 8);
        std::memcpy(flow.data() + 8, packet + static_cast<std::size_t>(packet[0] & 0x0F) * 4, 4);
    }
    if (hasFlow) {
        // At most one run per flow is open, because a refused append closes the old run before
        // startRun_() adds the next.
        for (std::size_t i = used_; i-- > 0;) {
            Run& run = runs_[i];
            if (!run.open || run.flow != flow)
                continue;
            if (s.tcp != nullptr && tryAppend_(run, packet, size))
                return;
            // The flow's run ends here, so its later packets follow it.
            run.open = false;
            break;
        }
    }
    Run& run = startRun_(packet, size, s.tcp != nullptr);
    run.flow = flow;
    run.open = hasFlow && s.tcp != nullptr && (s.tcp[13] & kFlagPsh) == 0;
}

RyTunCoalescer::Run& RyTunCoalescer::startRun_(const std::uint8_t* packet, std::size_t size, bool mergeable)
{
    if (used_ == runs_.size())
        runs_.emplace_back();
    Run& run = runs_[used_++];
    // assign() reuses capacity from an earlier batch. A reused Run that is not mergeable keeps old
    // lengths, lastId and nextSeq, so test mergeable before reading those.
    run.bytes.assign(packet, packet + size);
    run.mergeable = mergeable;
    run.segments = 1;
    if (mergeable) {
        const Segment s = inspect(packet, size);
        run.ipLength = s.ipLength;
        run.tcpLength = s.tcpLength;
        run.segmentSize = s.payload;
        run.lastId = be16(packet + 4);
        // Wraps modulo 2^32 as TCP sequence numbers do: 0xFFFFFF00 plus 512 bytes expects 0x100
        // next.
        run.nextSeq = be32(s.tcp + 4) + static_cast<std::uint32_t>(s.payload);
    }
    return run;
}

// Needs a packet inspect() accepts, since s.tcp is dereferenced untested. Every check precedes the
// first change, so a refusal leaves the run's contents as they were.
bool RyTunCoalescer::tryAppend_(Run& run, const std::uint8_t* packet, std::size_t size) const
{
    if (!run.mergeable)
        return false;
    const Segment s = inspect(packet, size);
    const std::uint8_t* first = run.bytes.data();
    const std::uint8_t* firstTcp = first + run.ipLength;
    if (s.tcpLength != run.tcpLength || s.payload > run.segmentSize)
        return false;
    // Keeps the total within the 16-bit length field that writeRun_() fills. With 40 header bytes
    // and 1460-byte payloads, 44 segments give 64280, and a 45th would make 65740 and is refused.
    if (run.bytes.size() + s.payload > kMaxSuperPacket)
        return false;
    // TOS, TTL, DF (the flags byte with MF clear and offset 0 already), the
    // next IP id.
    if (packet[1] != first[1] || packet[8] != first[8] || (packet[6] & 0x40) != (first[6] & 0x40))
        return false;
    // The cast makes the id wrap: after 65535 the sum is the int 65536, which no 16-bit id equals,
    // while the cast yields 0.
    if (be16(packet + 4) != static_cast<std::uint16_t>(run.lastId + 1))
        return false;
    if (be32(s.tcp + 4) != run.nextSeq)
        return false;
    // Acknowledgement, data offset with flags except PSH, window: equal.
    if (std::memcmp(s.tcp + 8, firstTcp + 8, 4) != 0 || s.tcp[12] != firstTcp[12]
        || (s.tcp[13] & ~kFlagPsh) != (firstTcp[13] & ~kFlagPsh) || std::memcmp(s.tcp + 14, firstTcp + 14, 2) != 0)
        return false;
    if (std::memcmp(s.tcp + 20, firstTcp + 20, s.tcpLength - 20) != 0)
        return false;
    // Growing bytes may reallocate it, so first and firstTcp are dead from here; the PSH update
    // below indexes run.bytes instead.
    run.bytes.insert(run.bytes.end(), packet + s.ipLength + s.tcpLength, packet + size);
    ++run.segments;
    run.lastId = be16(packet + 4);
    run.nextSeq += static_cast<std::uint32_t>(s.payload);
    if ((s.tcp[13] & kFlagPsh) != 0) {
        run.bytes[run.ipLength + 13] |= kFlagPsh;
        run.open = false;
    }
    // One gsoSize describes the whole run, so only the last payload may be shorter: after 1400,
    // 1400 and 600 nothing more can join.
    if (s.payload < run.segmentSize)
        run.open = false;
    return true;
}

void RyTunCoalescer::writeRun_(Run& run, const Writer& write) const
{
    if (run.segments == 1) {
        write(TunVnetHeader{}, run.bytes.data(), run.bytes.size());
        return;
    }
    std::uint8_t* ip = run.bytes.data();
    const std::size_t total = run.bytes.size();
    putBe16(ip + 2, static_cast<std::uint16_t>(total));
    ry::io::setIpv4HeaderChecksum(ip);
    std::uint8_t* tcp = ip + run.ipLength;
    const std::size_t tcpTotal = total - run.ipLength;
    // Stored without inversion: the kernel adds the TCP bytes to this partial sum and inverts the
    // result itself. The length covers the TCP header and the merged payload.
    putBe16(tcp + 16, ry::io::internetChecksumFold(ry::io::ipv4PseudoHeaderSum(ip, kCoalesceProtocolTcp, tcpTotal)));
    TunVnetHeader header;
    header.flags = TunVnetHeader::kNeedsChecksum;
    header.gsoType = TunVnetHeader::kGsoTcpV4;
    header.headerLength = static_cast<std::uint16_t>(run.ipLength + run.tcpLength);
    header.gsoSize = static_cast<std::uint16_t>(run.segmentSize);
    header.checksumStart = static_cast<std::uint16_t>(run.ipLength);
    header.checksumOffset = 16;
    write(header, ip, total);
}

void RyTunCoalescer::flush(const Writer& write)
{
    for (std::size_t i = 0; i < used_; ++i)
        writeRun_(runs_[i], write);
    used_ = 0;
    added_ = 0;
}
