// PacketLog: the one-line summaries of IP packets that cross the tunnel, the
// readable previews of two plain-text local protocols (discovery on UDP port
// 15000, RTSP on TCP port 554), and the limiter that bounds how many such
// lines reach the agent log.
//
// Kinds: 0 transmit (packets read from the adapter, and that path's drop
// lines), 1 receive (packets the mesh delivers to the adapter).
//
// The limiter: at verbosity 4 or more every line passes, below 3 none does
// and the clock is not read, at 3 one line per kind and second passes and
// the lines held back are counted for the next one. Previews never show an
// authorization header's value: the text is cut after the header's name and
// "[redacted]" follows.
//
// Threads: the limiter keeps plain members and belongs to the agent's thread
// (both packet paths run there). The static functions are pure and safe
// anywhere. The clock is a seam: tests hand in their own.
#pragma once

#include "core/types/RyByteArray.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class PacketLog {
public:
    static constexpr int kTransmit = 0;
    static constexpr int kReceive = 1;

    // Steady milliseconds; the default reads CLOCK_MONOTONIC.
    using Clock = std::function<std::int64_t()>;
    using Sink = std::function<void(const RyString& line)>;

    explicit PacketLog(Clock clock = {});

    // Whether a line of `kind` (0 or 1; other values answer false) may be
    // written now at `verbosity`.
    bool shouldLogPacket(int kind, int verbosity);
    // The kind's held-back count, which then starts again at 0.
    std::int32_t takeSuppressedPacketLogCount(int kind);
    // Both stamps and both counts back to 0 (clearLog).
    void reset();

    // The packet line of one path: nothing unless the verbosity is above 2
    // and the limiter lets `kind` through; then describePacket, the
    // held-back note "  [+n skipped]", " via " and the trimmed label when it
    // is not blank, and above verbosity 3 the payload line when there is one.
    void writePacketLine(int kind, const RyString& prefix, const RyByteArray& packet, const RyString& label,
                         int verbosity, const Sink& sink);

    // The limiter's state, for tests.
    std::int64_t lastPacketLogMs(int kind) const { return validKind_(kind) ? lastPacketLogMs_[kind] : 0; }
    std::int32_t suppressedPacketLogs(int kind) const { return validKind_(kind) ? suppressed_[kind] : 0; }

    // ---- the classifier (pure) ----------------------------------------------
    struct Transport {
        int protocol = 0;
        RyString source;
        RyString destination;
        int sourcePort = 0;
        int destinationPort = 0;
        std::int64_t payloadOffset = 0;  // meaningful while payloadLength > 0
        std::int64_t payloadLength = 0;
    };

    // "<prefix>  ???  (<n> bytes)" below 20 bytes; for IPv4
    // "<prefix>  <proto:-6>  <src:-15> -> <dst:-15>  <ports>  <total> bytes"
    // with the header's total length and ":p -> :q" for TCP and UDP when the
    // buffer holds the ports; "<prefix>  IPv6  (<n> bytes)" from 40 bytes;
    // else "<prefix>  unknown(v<version>)  <n> bytes".
    static RyString describePacket(const RyString& prefix, const RyByteArray& packet);
    // The discovery or RTSP line, or empty (see the class comment).
    static RyString describePayload(const RyString& prefix, const RyByteArray& packet);
    // Printable ASCII of the first min(limit, length) bytes, CR, LF and TAB
    // folded into single blanks, trailing blanks removed, an authorization
    // header cut after its name. Empty for no bytes or a limit of 0 or less.
    static RyString printablePreview(const char* bytes, std::int64_t length, std::int64_t limit);
    // "ICMP", "IGMP", "TCP", "UDP", "ICMPv6", else "proto(<n>)".
    static RyString protocolName(int protocol);
    static RyString formatIPv4Bytes(const unsigned char* bytes);
    // The IPv4 header walk to a TCP or UDP payload; every out is reset first.
    // False for anything else, a header that does not fit or a TCP header
    // shorter than 20 bytes or past the buffer.
    static bool parseIpv4Transport(const RyByteArray& packet, Transport& out);

private:
    static bool validKind_(int kind) { return kind == kTransmit || kind == kReceive; }

    Clock clock_;
    std::int64_t lastPacketLogMs_[2] = {0, 0};
    std::int32_t suppressed_[2] = {0, 0};
};
