// RyTunCoalescer: merges the TCP segments of one batch of packets bound for
// an offload-mode TUN into super-packets, as the kernel's own TCP receive
// offload would, so the stack above takes one packet where it would take
// dozens.
//
// A segment joins the run of its flow (same addresses and ports) only when
// the kernel would merge it too: IPv4 without options or fragmentation,
// equal TOS, TTL and DF, an IP id one above the previous one, identical TCP
// options, window and acknowledgement, ACK set and none of SYN, FIN, RST,
// URG, CWR or ECE, PSH only on the last, a sequence number that continues
// the run, the run's payload size (a smaller segment, or one with PSH,
// ends the run), and a valid TCP checksum (the kernel trusts a merged run's
// bytes, so a segment failing its own goes singly, for the kernel to check
// and drop as it would). A run stays within kMaxSuperPacket bytes. Every other
// packet, and a run of one, is written as it came, with a header of type
// none; each flow's packets keep their order (flows may interleave
// differently than they arrived).
//
// A merged run is written with a TCP IPv4 segmentation header whose
// transport checksum is left to the kernel (kNeedsChecksum, the field
// holding the pseudo-header's sum); its IPv4 header checksum is valid.
//
// One thread at a time; the buffers are kept between batches.
#pragma once

#include "core/platform/tun/TunDevice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class RyTunCoalescer {
public:
    static constexpr std::size_t kMaxSuperPacket = 65535;

    using Writer = std::function<void(const ry::plat::tun::TunVnetHeader& header, const std::uint8_t* packet,
                                      std::size_t size)>;

    RyTunCoalescer() = default;

    // Takes a copy of one whole IPv4 packet of the batch.
    void add(const std::uint8_t* packet, std::size_t size);
    // Hands every packet and run of the batch to `write`, then starts a new
    // batch.
    void flush(const Writer& write);
    // Packets added since the last flush.
    std::size_t pending() const noexcept { return added_; }

private:
    struct Run {
        std::vector<std::uint8_t> bytes;  // headers of the first, then every payload
        std::array<std::uint8_t, 12> flow{};
        bool open = false;     // may still take segments
        bool mergeable = false;
        std::size_t ipLength = 0;
        std::size_t tcpLength = 0;
        std::size_t segmentSize = 0;  // payload of the first segment
        std::size_t segments = 0;
        std::uint16_t lastId = 0;
        std::uint32_t nextSeq = 0;
    };

    Run& startRun_(const std::uint8_t* packet, std::size_t size, bool mergeable);
    bool tryAppend_(Run& run, const std::uint8_t* packet, std::size_t size) const;
    void writeRun_(Run& run, const Writer& write) const;

    std::vector<Run> runs_;  // in order of their first packet; reused
    std::size_t used_ = 0;   // runs_ in use this batch
    std::size_t added_ = 0;
};
