// Segmentation, checksum completion and coalescing for offload-mode TUNs,
// checked against packets built and checksummed by the test's own routines.
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunOffload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using ry::plat::tun::TunVnetHeader;
using OffloadBytes = std::vector<std::uint8_t>;

// Payload of a full segment on a 1500-byte link: 1500 less 20 for IPv4, 20 for TCP and 12 for the
// timestamp option.
constexpr std::size_t kOffloadTestMss = 1448;

// Written apart from the code under test: folds after every word.
std::uint16_t referenceChecksum(const OffloadBytes& prefix, const std::uint8_t* data, std::size_t size)
{
    std::uint32_t sum = 0;
    // One fold per word is enough: the largest case, 0xFFFF + 0xFFFF = 0x1FFFE, folds to 0xFFFE +
    // 1 = 0xFFFF, so the sum is back within 16 bits before the next word.
    const auto addWord = [&sum](std::uint32_t word) {
        sum += word;
        sum = (sum & 0xFFFF) + (sum >> 16);
    };
    // Reads bytes in pairs without a bounds check, so the prefix must have an even length; the
    // pseudo-header has 12 bytes.
    for (std::size_t i = 0; i < prefix.size(); i += 2)
        addWord((static_cast<std::uint32_t>(prefix[i]) << 8) | prefix[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    for (std::size_t i = 0; i < size; i += 2)
        addWord((static_cast<std::uint32_t>(data[i]) << 8) | (i + 1 < size ? data[i + 1] : 0));
    // Over data that already holds its correct checksum the sum is 0xFFFF, so the result is 0. The
    // two validity helpers below rely on that.
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// The 12 bytes that TCP and UDP checksums cover besides the segment itself: both addresses, copied
// from offsets 12 to 19, a zero, the protocol and the transport length. That length counts header
// and payload but not the IPv4 header.
OffloadBytes pseudoHeader(const OffloadBytes& packet, std::uint8_t protocol, std::size_t length)
{
    OffloadBytes p(packet.begin() + 12, packet.begin() + 20);
    p.push_back(0);
    p.push_back(protocol);
    p.push_back(static_cast<std::uint8_t>(length >> 8));
    p.push_back(static_cast<std::uint8_t>(length & 0xFF));
    return p;
}

// Network byte order. The casts come before the shifts, since a byte promoted to int and shifted
// by 24 could reach the sign bit.
std::uint32_t read32(const OffloadBytes& b, std::size_t at)
{
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16)
        | (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

std::uint16_t read16(const OffloadBytes& b, std::size_t at)
{
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Stores the low 16 bits in network order and drops the rest, so callers may pass a wider value
// such as a packet size.
void write16(OffloadBytes& b, std::size_t at, std::uint32_t v)
{
    b[at] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

void write32(OffloadBytes& b, std::size_t at, std::uint32_t v)
{
    write16(b, at, v >> 16);
    write16(b, at + 2, v & 0xFFFF);
}

// The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 * 4 =
// 20 bytes.
bool ipChecksumValid(const OffloadBytes& p)
{
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    return referenceChecksum({}, p.data(), ihl) == 0;
}

// The transport length comes from the vector's size, not from the total length field, so stray
// bytes after the packet would make the checksum fail.
bool tcpChecksumValid(const OffloadBytes& p)
{
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
    return referenceChecksum(pseudoHeader(p, 6, p.size() - ihl), p.data() + ihl, p.size() - ihl) == 0;
}

// Recipe for one test packet. The defaults give a plain ACK segment of 152 bytes: 20 of IPv4, 32
// of TCP with its options, 100 of payload. Tests change only the fields their case is about.
struct TcpSpec {
    std::uint32_t source = 0x0A000001;
    std::uint32_t destination = 0x0A000002;
    std::uint16_t sourcePort = 40000;
    std::uint16_t destinationPort = 5201;
    std::uint16_t id = 0x1234;
    std::uint32_t seq = 1000;
    std::uint8_t flags = 0x10;  // ACK
    std::uint32_t timestamp = 77;  // in the option block's first 12 bytes
    std::size_t optionBytes = 12;  // 0, or 12 and more (a multiple of 4, at most 40)
    std::size_t payload = 100;
    // Added to each payload byte, so equal positions in different flows hold different data.
    std::uint8_t fill = 0;
};

// An IPv4 TCP packet with a timestamp option (when it has options: the
// rest are SACK-like bytes) and both checksums valid.
OffloadBytes tcpPacket(const TcpSpec& s)
{
    // With 12 option bytes the TCP header is 32 long and the payload starts at offset 52; without
    // options it starts at 40.
    const std::size_t tcpLength = 20 + s.optionBytes;
    const std::size_t data = 20 + tcpLength;
    OffloadBytes p(data + s.payload, 0);
    p[0] = 0x45;
    write16(p, 2, static_cast<std::uint32_t>(p.size()));
    write16(p, 4, s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    write32(p, 12, s.source);
    write32(p, 16, s.destination);
    write16(p, 20, s.sourcePort);
    write16(p, 22, s.destinationPort);
    write32(p, 24, s.seq);
    write32(p, 28, 5555);
    // The data offset sits in the upper four bits, in 32-bit words: 32 bytes give 8, stored as
    // 0x80.
    p[32] = static_cast<std::uint8_t>((tcpLength / 4) << 4);
    p[33] = s.flags;
    write16(p, 34, 502);
    // Two one-byte no-operation options pad the ten-byte timestamp option (kind 8) to 12 bytes.
    // Its own value lands at 44 and the echoed one at 48.
    if (s.optionBytes >= 12) {
        p[40] = 1;
        p[41] = 1;
        p[42] = 8;
        p[43] = 10;
        write32(p, 44, s.timestamp);
        write32(p, 48, 9);
        for (std::size_t i = 52; i < data; ++i)
            p[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    // The pattern depends on the sequence number as well as the position, so a segment that is
    // swapped, repeated or cut at the wrong byte does not compare equal.
    for (std::size_t i = 0; i < s.payload; ++i)
        p[data + i] = static_cast<std::uint8_t>(s.fill + i * 3 + (s.seq + i) / 7);
    // Checksums come last, when the bytes they cover are final. Both fields are still zero from
    // the vector's construction, as the calculation requires.
    write16(p, 10, referenceChecksum({}, p.data(), 20));
    write16(p, 36, referenceChecksum(pseudoHeader(p, 6, p.size() - 20), p.data() + 20, p.size() - 20));
    return p;
}

// Copies each segment inside the callback, so the result does not depend on how long the emitted
// pointer stays valid. A caller that passes no ok sees a refusal only as missing segments.
std::vector<OffloadBytes> segmentAll(const OffloadBytes& packet, const TunVnetHeader& header, bool* ok = nullptr)
{
    std::vector<OffloadBytes> out;
    const bool done = ry::io::segmentTunSuperPacket(packet.data(), packet.size(), header,
                                                    [&out](const std::uint8_t* d, std::size_t n) { out.emplace_back(d, d + n); });
    if (ok != nullptr)
        *ok = done;
    return out;
}

}  // namespace

// Sends one super-packet per row through forEachWholeTunPacket and compares each segment with the
// original, field by field. Length, identifier, sequence number, flags and checksums must be
// rewritten, and everything else must be carried over unchanged.
TEST(RyTunOffloadTest, SuperPacketSegmentsAsTheKernelWouldSendThem)
{
    constexpr std::uint8_t kFin = 0x01;
    constexpr std::uint8_t kPsh = 0x08;
    constexpr std::uint8_t kAck = 0x10;
    constexpr std::uint8_t kCwr = 0x80;
    struct Row {
        const char* name;
        std::uint16_t mss;
        std::size_t payload;
        std::size_t optionBytes;
        std::uint8_t flags;
        // Sets only the bit in the segmentation type. The CWR flag comes from flags, and the check
        // below expects it on the first segment alone, with or without this bit.
        bool ecn;  // the segmentation type carries the ECN bit
    };
    const Row rows[] = {
        {"ten segments, the last short", 1448, 9 * 1448 + 600, 12, kAck | kPsh | kFin | kCwr, false},
        {"an exact multiple of the segment size", 1448, 4 * 1448, 12, kAck | kPsh, false},
        {"odd segment size, odd payload", 1001, 5 * 1001 + 333, 12, kAck | kFin, false},
        {"no options, one byte over", 1460, 3 * 1460 + 1, 0, kAck | kPsh, false},
        {"forty bytes of options", 1408, 2 * 1408 + 7, 40, kAck | kPsh | kFin, false},
        {"one byte: one segment keeps every flag", 1448, 1, 12, kAck | kPsh | kFin | kCwr, false},
        {"shorter than a segment", 1448, 700, 12, kAck | kPsh, false},
        {"ECN congestion window reduced", 536, 7 * 536 + 99, 12, kAck | kPsh | kCwr, true},
        {"the most a read carries", 1448, 65535 - 20 - 32, 12, kAck | kPsh, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TcpSpec spec;
        spec.flags = row.flags;
        spec.payload = row.payload;
        spec.optionBytes = row.optionBytes;
        spec.id = 0xFFFE;  // the identifiers wrap within the run
        spec.seq = 0xFFFFF000u;  // and so do the sequence numbers
        OffloadBytes super = tcpPacket(spec);
        const std::size_t headers = 40 + row.optionBytes;
        // What the kernel hands over: checksum left partial, total length set.
        TunVnetHeader header;
        header.flags = TunVnetHeader::kNeedsChecksum;
        header.gsoType = static_cast<std::uint8_t>(TunVnetHeader::kGsoTcpV4 | (row.ecn ? TunVnetHeader::kGsoEcn : 0));
        header.gsoSize = row.mss;
        // 40 fixed header bytes plus the options, which is also where the payload starts in the
        // super-packet and in every segment.
        header.headerLength = static_cast<std::uint16_t>(headers);
        header.checksumStart = 20;
        // Counted from checksumStart, so the field lies at 20 + 16 = 36.
        header.checksumOffset = 16;
        // Replaces the valid checksum with a value that fits nothing, so segments can only come
        // out valid if theirs is calculated afresh.
        write16(super, 36, 0x1111);

        std::vector<OffloadBytes> segments;
        // The dispatcher takes a writable buffer, so it works on a copy and super stays intact as
        // the reference.
        OffloadBytes copy = super;
        ASSERT_TRUE(ry::io::forEachWholeTunPacket(copy.data(), copy.size(), header,
                                                  [&segments](const std::uint8_t* d, std::size_t n) {
                                                      segments.emplace_back(d, d + n);
                                                  }));
        // Rounds up. In the first row 9 * 1448 + 600 = 13632 bytes, and (13632 + 1447) / 1448
        // gives 10 segments.
        const std::size_t count = (row.payload + row.mss - 1) / row.mss;
        ASSERT_EQ(segments.size(), count);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            const OffloadBytes& s = segments[i];
            const bool last = i + 1 == count;
            // The last segment takes what is left: 13632 - 9 * 1448 = 600 in the first row, or a
            // full mss when the payload divides evenly.
            const std::size_t payload = last ? row.payload - i * row.mss : row.mss;
            ASSERT_EQ(s.size(), headers + payload);
            EXPECT_EQ(read16(s, 2), s.size());
            // The cast makes the expected value wrap as the 16-bit field does: 0xFFFE, 0xFFFF, 0,
            // 1.
            EXPECT_EQ(read16(s, 4), static_cast<std::uint16_t>(0xFFFE + i));
            // Wraps at 32 bits. With an mss of 1448, segment 3 starts at 0xFFFFF000 + 4344, which
            // becomes 248.
            EXPECT_EQ(read32(s, 24), static_cast<std::uint32_t>(0xFFFFF000u + i * row.mss));
            const std::uint8_t flags = s[33];
            EXPECT_NE(flags & kAck, 0) << "ACK";
            // PSH and FIN belong to the end of the data, so only the last segment may carry them;
            // a FIN any earlier would end the stream before the remaining bytes. CWR announces a
            // single event and goes out once, on the first.
            EXPECT_EQ((flags & kPsh) != 0, last && (row.flags & kPsh) != 0) << "PSH";
            EXPECT_EQ((flags & kFin) != 0, last && (row.flags & kFin) != 0) << "FIN";
            EXPECT_EQ((flags & kCwr) != 0, i == 0 && (row.flags & kCwr) != 0) << "CWR";
            // Every other header byte as the super-packet's: addresses,
            // ports, acknowledgement, window, options.
            for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 2}, {6, 10}, {12, 24}, {28, 33},
                                           {34, 36}, {38, headers}}) {
                // The ranges skip just the rewritten fields: total length and identifier (2 to 5),
                // IPv4 checksum (10, 11), sequence number (24 to 27), flags (33) and TCP checksum
                // (36, 37).
                EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(from),
                                       s.begin() + static_cast<std::ptrdiff_t>(to),
                                       super.begin() + static_cast<std::ptrdiff_t>(from)))
                    << "header bytes " << from << ".." << to;
            }
            EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(headers), s.end(),
                                   super.begin() + static_cast<std::ptrdiff_t>(headers + i * row.mss)));
            EXPECT_TRUE(ipChecksumValid(s));
            EXPECT_TRUE(tcpChecksumValid(s));
        }
    }
}

// Each row spoils one thing segmentation depends on. A refusal has to return false and emit
// nothing, so a caller never forwards part of a packet that turns out to be unusable.
TEST(RyTunOffloadTest, MalformedSuperPacketsAreRefused)
{
    TunVnetHeader header;
    header.gsoType = TunVnetHeader::kGsoTcpV4;
    header.gsoSize = 500;
    const OffloadBytes good = tcpPacket(TcpSpec{});
    struct Row {
        const char* name;
        OffloadBytes packet;
        std::uint16_t gsoSize;
    };
    OffloadBytes udp = good;
    udp[9] = 17;
    OffloadBytes fragment = good;
    fragment[6] = 0x20;  // more fragments
    // Keeps the IPv4 header and only 10 of the 20 bytes a TCP header needs.
    OffloadBytes cutTcp(good.begin(), good.begin() + 30);
    OffloadBytes longOffset = good;
    // A data offset of 15 words puts the end of the TCP header at 20 + 60 = 80, beyond the 70
    // bytes kept.
    longOffset[32] = 0xF0;  // 60-byte TCP header past the end of a short packet
    longOffset.resize(70);
    const Row rows[] = {
        {"not TCP", udp, 500},
        {"a fragment", fragment, 500},
        {"TCP header cut", cutTcp, 500},
        {"data offset past the end", longOffset, 500},
        {"segment size 0", good, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TunVnetHeader h = header;
        h.gsoSize = row.gsoSize;
        // Starts as true, the opposite of the expected outcome.
        bool ok = true;
        EXPECT_TRUE(segmentAll(row.packet, h, &ok).empty());
        EXPECT_FALSE(ok);
    }
    // Another segmentation type is refused by the read-side dispatcher.
    TunVnetHeader udpGso;
    udpGso.gsoType = TunVnetHeader::kGsoUdpL4;
    OffloadBytes copy = good;
    EXPECT_FALSE(ry::io::forEachWholeTunPacket(copy.data(), copy.size(), udpGso, [](const std::uint8_t*, std::size_t) {
        ADD_FAILURE() << "emitted";
    }));
}

// Packets that need no segmentation but arrive with the checksum left to the receiver must come
// out as one packet with that field completed.
TEST(RyTunOffloadTest, PartialChecksumsAreCompleted)
{
    struct Row {
        const char* name;
        std::uint8_t protocol;
        std::size_t payload;  // odd sizes pad the last byte
        std::uint16_t offset;
    };
    const Row rows[] = {
        {"UDP, odd length", 17, 33, 6},
        {"UDP, even length", 17, 64, 6},
        {"TCP, odd length", 6, 1001, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OffloadBytes p;
        if (row.protocol == 6) {
            TcpSpec spec;
            spec.payload = row.payload;
            p = tcpPacket(spec);
        } else {
            // 28 is the 20-byte IPv4 header plus the 8-byte UDP header.
            p.assign(28 + row.payload, 0);
            p[0] = 0x45;
            write16(p, 2, static_cast<std::uint32_t>(p.size()));
            p[8] = 64;
            p[9] = 17;
            write32(p, 12, 0x0A000001);
            write32(p, 16, 0x0A000002);
            write16(p, 10, referenceChecksum({}, p.data(), 20));
            write16(p, 20, 5353);
            write16(p, 22, 9999);
            // The UDP length counts its own header: 8 + 33 = 41 in the first row.
            write16(p, 24, static_cast<std::uint32_t>(8 + row.payload));
            for (std::size_t i = 0; i < row.payload; ++i)
                p[28 + i] = static_cast<std::uint8_t>(0xF0 + i);
        }
        // The sender leaves the pseudo-header's sum, not inverted, in the field.
        const std::size_t transport = p.size() - 20;
        // referenceChecksum returns the inverted sum, so the outer ~ turns it back into the plain
        // one. With size 0 the null data pointer is never read.
        const std::uint16_t pseudo = static_cast<std::uint16_t>(~referenceChecksum(pseudoHeader(p, row.protocol, transport), nullptr, 0));
        write16(p, 20 + row.offset, pseudo);
        TunVnetHeader header;
        header.flags = TunVnetHeader::kNeedsChecksum;
        header.checksumStart = 20;
        header.checksumOffset = row.offset;
        std::vector<OffloadBytes> got;
        ASSERT_TRUE(ry::io::forEachWholeTunPacket(p.data(), p.size(), header, [&got](const std::uint8_t* d, std::size_t n) {
            got.emplace_back(d, d + n);
        }));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(referenceChecksum(pseudoHeader(got[0], row.protocol, transport), got[0].data() + 20, transport), 0)
            << "transport checksum invalid";
        // In UDP over IPv4 a checksum field of 0 means that none was sent, so a calculated 0 is
        // sent as its equivalent 0xFFFF.
        EXPECT_NE(read16(got[0], 20 + row.offset), 0) << "a computed 0 must go out as 0xFFFF";
    }
    // The two-byte field would occupy offsets 36 and 37, but the buffer ends at 30.
    OffloadBytes small(30, 0);
    TunVnetHeader outside;
    outside.flags = TunVnetHeader::kNeedsChecksum;
    outside.checksumStart = 20;
    outside.checksumOffset = 16;
    EXPECT_FALSE(ry::io::completeTunChecksum(small.data(), small.size(), outside)) << "field past the end";
}

// Feeds each row's packets to the coalescer, then checks how many segments went into each write.
// Every merged write is split again with the segmentation code, and the result must equal the
// packets added, byte for byte, so a merge may lose or alter nothing.
TEST(RyTunOffloadTest, CoalescerMergesOnlyWhatKernelReceiveOffloadWould)
{
    constexpr std::size_t kMss = kOffloadTestMss;
    // Segment n of flow f: consecutive ids and sequence numbers.
    const auto seg = [](int flow, std::uint32_t n, std::size_t payload = kOffloadTestMss, std::uint8_t flags = 0x10) {
        TcpSpec s;
        s.sourcePort = static_cast<std::uint16_t>(40000 + flow);
        s.id = static_cast<std::uint16_t>(100 * flow + n);
        s.seq = 5000 + n * static_cast<std::uint32_t>(kOffloadTestMss);
        s.payload = payload;
        s.flags = flags;
        s.fill = static_cast<std::uint8_t>(flow);
        return tcpPacket(s);
    };
    OffloadBytes otherStamp = seg(0, 1);
    // Only the timestamp changes, from 77 to 78. The checksum is zeroed and calculated again, so
    // it stays valid and cannot be the reason the two packets are kept apart.
    write32(otherStamp, 44, 78);
    write16(otherStamp, 36, 0);
    write16(otherStamp, 36, referenceChecksum(pseudoHeader(otherStamp, 6, otherStamp.size() - 20), otherStamp.data() + 20,
                                              otherStamp.size() - 20));
    OffloadBytes badChecksum = seg(0, 1);
    // Offset 60 lies in the payload, which starts at 52, so the headers still match and only the
    // checksum tells that the packet is damaged.
    badChecksum[60] ^= 0xFF;
    std::vector<OffloadBytes> long50;
    for (std::uint32_t n = 0; n < 50; ++n)
        long50.push_back(seg(0, n));

    struct Row {
        const char* name;
        std::vector<OffloadBytes> packets;
        // One entry per write, giving the number of segments it holds; 1 is a packet written on
        // its own.
        std::vector<std::size_t> segmentsPerWrite;  // in write order
    };
    // A PSH segment joins the run and closes it, hence 2 and 2, while a FIN segment stays out,
    // hence 2 and 1. In the 64 KiB row 45 segments make 52 + 45 * 1448 = 65212 bytes; a 46th would
    // give 66660, more than the IPv4 length field can express.
    const std::vector<Row> rows = {
        {"in order", {seg(0, 0), seg(0, 1), seg(0, 2), seg(0, 3, 700)}, {4}},
        {"reordered segment", {seg(0, 0), seg(0, 2), seg(0, 1)}, {1, 1, 1}},
        {"differing timestamps", {seg(0, 0), otherStamp}, {1, 1}},
        {"PSH in the middle", {seg(0, 0), seg(0, 1, kMss, 0x18), seg(0, 2), seg(0, 3)}, {2, 2}},
        {"a FIN", {seg(0, 0), seg(0, 1), seg(0, 2, kMss, 0x11)}, {2, 1}},
        {"bad checksum", {seg(0, 0), badChecksum}, {1, 1}},
        {"64 KiB limit", long50, {45, 5}},
        {"two interleaved flows", {seg(1, 0), seg(2, 0), seg(1, 1), seg(2, 1), seg(1, 2), seg(2, 2)}, {3, 3}},
        {"a pure ACK ends the run", {seg(0, 0), seg(0, 1, 0), seg(0, 1), seg(0, 2)}, {1, 1, 2}},
    };
    // One coalescer serves all the rows, so state left over from one flush would spoil the next
    // row.
    RyTunCoalescer coalescer;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const OffloadBytes& p : row.packets)
            coalescer.add(p.data(), p.size());
        // Nothing is written before flush, and packets that cannot be merged are counted as
        // pending too.
        EXPECT_EQ(coalescer.pending(), row.packets.size());
        std::vector<std::size_t> counts;
        std::map<std::uint16_t, std::vector<OffloadBytes>> byFlow;
        coalescer.flush([&](const TunVnetHeader& header, const std::uint8_t* d, std::size_t n) {
            const OffloadBytes written(d, d + n);
            EXPECT_LE(n, RyTunCoalescer::kMaxSuperPacket);
            EXPECT_TRUE(ipChecksumValid(written));
            std::vector<OffloadBytes> parts;
            if (header.gsoType == TunVnetHeader::kGsoNone) {
                // A packet written alone carries a default header, which asks for no checksum
                // work, so its own checksum has to go out as it is.
                EXPECT_EQ(header, TunVnetHeader{});
                parts.push_back(written);
            } else {
                EXPECT_EQ(header.gsoType, TunVnetHeader::kGsoTcpV4);
                EXPECT_EQ(header.flags, TunVnetHeader::kNeedsChecksum);
                EXPECT_EQ(header.checksumStart, 20);
                EXPECT_EQ(header.checksumOffset, 16);
                // 20 of IPv4, 20 of TCP and 12 of options.
                EXPECT_EQ(header.headerLength, 52);
                parts = segmentAll(written, header);
            }
            counts.push_back(parts.size());
            // Groups by source port, at offset 20, which differs per flow. Order is compared
            // within a flow only, since merging may move one flow's packets past another's.
            for (OffloadBytes& part : parts)
                byFlow[read16(part, 20)].push_back(std::move(part));
        });
        EXPECT_EQ(counts, row.segmentsPerWrite);
        // Split again, every flow's packets are the ones added, in order
        // (a bad checksum stays as it came).
        std::map<std::uint16_t, std::vector<OffloadBytes>> expected;
        for (const OffloadBytes& p : row.packets)
            expected[read16(p, 20)].push_back(p);
        EXPECT_TRUE(byFlow == expected);
        EXPECT_EQ(coalescer.pending(), 0u);
    }
}

// The running sum against the word-by-word definition: every length up to
// a few words and the sizes a packet takes, from every alignment, on top of
// starting sums up to the largest, and chained over even-length pieces.
TEST(RyTunOffloadTest, ChecksumSumsMatchTheWordByWordDefinition)
{
    // Adds in 64 bits, where even 65535 bytes on top of the largest start cannot overflow, and
    // folds only at the end.
    const auto reference = [](std::uint32_t sum, const std::uint8_t* data, std::size_t size) {
        std::uint64_t total = sum;
        for (std::size_t i = 0; i < size; i += 2)
            total += (static_cast<std::uint32_t>(data[i]) << 8) | (i + 1 < size ? data[i + 1] : 0);
        // A single fold may carry again: 0x1FFFF becomes 0x10000, and only a second pass brings it
        // to 1.
        while ((total >> 16) != 0)
            total = (total & 0xFFFF) + (total >> 16);
        return static_cast<std::uint16_t>(total);
    };
    // The 8 spare bytes leave room for the largest size at each of the offsets 0 to 7.
    OffloadBytes bytes(65535 + 8);
    // i * 151 alone would repeat every 256 bytes; the i / 255 term shifts the pattern, so reading
    // from the wrong block changes the sum.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 151 + i / 255) ^ 0xA5);
    // All ones: the sum that wraps most.
    OffloadBytes ones(1500 + 8, 0xFF);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 40; ++n)
        sizes.push_back(n);
    for (const std::size_t n : {1447u, 1448u, 1449u, 9001u, 65535u})
        sizes.push_back(n);
    for (const OffloadBytes* source : {&bytes, &ones}) {
        for (const std::size_t size : sizes) {
            // Skips sizes the source cannot hold at every offset; for the 1508-byte buffer of ones
            // those are 9001 and 65535.
            if (size + 8 > source->size())
                continue;
            for (std::size_t offset = 0; offset < 8; ++offset) {
                // 0xFFFFFFFF is the start at which adding any nonzero word overflows 32 bits, so a
                // lost carry shows up here.
                for (const std::uint32_t start : {0u, 0xFFFFu, 0x1FFFEu, 0xFFFFFFFFu}) {
                    const std::uint8_t* data = source->data() + offset;
                    // Compares folded values, because the running sum may stand for the same
                    // result in several unfolded forms.
                    ASSERT_EQ(ry::io::internetChecksumFold(ry::io::internetChecksumAdd(start, data, size)),
                              reference(start, data, size))
                        << "size " << size << ", offset " << offset << ", start " << start;
                }
            }
        }
    }
    // A sum taken in pieces (each of even length but the last) is the sum of
    // the whole.
    const std::uint8_t* data = bytes.data() + 3;
    std::uint32_t pieces = 0;
    std::size_t at = 0;
    // 1417 bytes in all. Only the last piece is odd: an odd one earlier would move the following
    // bytes into the other half of their words. The empty piece must leave the sum as it was.
    for (const std::size_t piece : {20u, 12u, 1376u, 2u, 0u, 7u}) {
        pieces = ry::io::internetChecksumAdd(pieces, data + at, piece);
        at += piece;
    }
    EXPECT_EQ(ry::io::internetChecksumFold(pieces), reference(0, data, at));
}
