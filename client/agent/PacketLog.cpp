/*
 * Turns raw IP packets into short log lines and limits how many are written. writePacketLine is
 * the path through it: it asks the limiter, formats the summary, adds the number of lines held
 * back, passes the text to the sink and, at high verbosity, adds a payload preview. The limiter's
 * state is one time stamp and one counter per kind, so the two directions never hold each other
 * back. The formatting functions keep no state and check the buffer's length before they read
 * header fields, because the byte helpers do not.
 */
#include "client/agent/PacketLog.h"

#include "core/platform/clock/Clock.h"

#include <algorithm>
#include <string>

namespace {

constexpr int kProtocolTcp = 6;
constexpr int kProtocolUdp = 17;
constexpr int kDiscoveryPort = 15000;
constexpr int kRtspPort = 554;
// Both limits count payload bytes read, not characters shown, so a preview may come out shorter.
constexpr std::int64_t kDiscoveryPreviewLimit = 220;
constexpr std::int64_t kRtspPreviewLimit = 320;

std::int64_t steadyMilliseconds()
{
    return ry::plat::steadyNanoseconds() / 1000000;
}

// The cast keeps bytes from 0x80 up positive; as a signed char they would spoil the shifts and ORs
// built on this. The index is not checked, so callers must have compared it with the packet's
// size.
unsigned byteAt(const RyByteArray& packet, std::int64_t index)
{
    return static_cast<unsigned char>(packet.data()[index]);
}

// Reads two bytes in network order: 0x3A 0x98 gives 58 * 256 + 152 = 15000. Also used for the IPv4
// total length, which has the same layout.
int port(const RyByteArray& packet, std::int64_t at)
{
    return static_cast<int>((byteAt(packet, at) << 8) | byteAt(packet, at + 1));
}

// printf's "%-Ns": left-aligned, padded with blanks, never cut.
void appendPadded(std::string& out, const RyString& text, std::size_t width)
{
    // Padding is added only when the text is shorter than the column, because the unsigned
    // subtraction would wrap around otherwise.
    out += text.toStdString();
    if (text.size() < width)
        out.append(width - text.size(), ' ');
}

// Cuts `text` after an authorization header's name ("Authorization:" also
// ends "Proxy-Authorization:"), so a camera's or proxy's credentials never
// reach the log; the header's value may follow on the same line or, folded,
// on the next, so everything after the name goes.
void redactAuthorization(std::string& text)
{
    static const std::string kName = "authorization:";
    if (text.size() < kName.size())
        return;
    // The search runs on a lower-case copy because header names ignore case. The copy has the same
    // length, so a position found in it is valid in the original text.
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const std::size_t at = lower.find(kName);
    if (at == std::string::npos)
        return;
    // The name stays as a hint that a header was there: "Authorization: Basic abc" becomes
    // "Authorization:[redacted]". Cutting at the first match also removes any later one.
    text.resize(at + kName.size());
    text += "[redacted]";
}

RyString endpoints(const PacketLog::Transport& t)
{
    return t.source + ":" + RyString::number(t.sourcePort) + " -> " + t.destination + ":"
        + RyString::number(t.destinationPort);
}

}  // namespace

PacketLog::PacketLog(Clock clock) : clock_(clock ? std::move(clock) : Clock(&steadyMilliseconds)) {}

bool PacketLog::shouldLogPacket(int kind, int verbosity)
{
    if (!validKind_(kind))
        return false;
    // Passing here leaves stamp and counter alone, so a count gathered at verbosity 3 is still
    // there for the next line written.
    if (verbosity >= 4)
        return true;
    if (verbosity < 3)
        return false;
    const std::int64_t now = clock_();
    // A stamp of 0 means no line has been recorded yet, so the first one passes at once. With a
    // stamp of 5000, a packet at 5999 is counted and held back, and one at 6000 passes.
    if (lastPacketLogMs_[kind] != 0 && now - lastPacketLogMs_[kind] < 1000) {
        ++suppressed_[kind];
        return false;
    }
    // Only a line that passes moves the stamp. If held-back packets moved it too, a steady stream
    // would stay silent for good.
    lastPacketLogMs_[kind] = now;
    return true;
}

std::int32_t PacketLog::takeSuppressedPacketLogCount(int kind)
{
    if (!validKind_(kind))
        return 0;
    const std::int32_t count = suppressed_[kind];
    suppressed_[kind] = 0;
    return count;
}

void PacketLog::reset()
{
    // Clearing the stamps as well as the counts lets the next packet of each kind through without
    // waiting out the second.
    for (int kind = 0; kind < 2; ++kind) {
        lastPacketLogMs_[kind] = 0;
        suppressed_[kind] = 0;
    }
}

void PacketLog::writePacketLine(int kind, const RyString& prefix, const RyByteArray& packet, const RyString& label,
                                int verbosity, const Sink& sink)
{
    // The limiter changes its state when asked, so it is asked once per packet and before any
    // formatting; a packet held back costs no text building.
    if (verbosity <= 2 || !shouldLogPacket(kind, verbosity))
        return;
    RyString line = describePacket(prefix, packet);
    // Taken only once a line is sure to be written, since reading the count also clears it.
    const std::int32_t skipped = takeSuppressedPacketLogCount(kind);
    if (skipped > 0)
        line += "  [+" + RyString::number(skipped) + " skipped]";
    const RyString transport = label.trimmed();
    if (!transport.isEmpty())
        line += " via " + transport;
    sink(line);
    if (verbosity > 3) {
        const RyString payload = describePayload(prefix, packet);
        if (!payload.isEmpty())
            sink(payload);
    }
}

RyString PacketLog::describePacket(const RyString& prefix, const RyByteArray& packet)
{
    const std::int64_t length = static_cast<std::int64_t>(packet.size());
    // 20 bytes is the shortest IPv4 header, so past this point the protocol and both addresses lie
    // inside the buffer.
    if (length < 20)
        return prefix + "  ???  (" + RyString::number(length) + " bytes)";
    const unsigned first = byteAt(packet, 0);
    if ((first >> 4) == 4) {
        const int protocol = static_cast<int>(byteAt(packet, 9));
        const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
        // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes.
        const std::int64_t header = static_cast<std::int64_t>(first & 0x0F) * 4;
        const int total = port(packet, 2);
        std::string ports;
        // Options can stretch the header to 60 bytes, so the second length test is what keeps the
        // port reads inside the buffer. When it fails the line is still written, with the ports
        // left blank.
        if ((protocol == kProtocolTcp || protocol == kProtocolUdp) && length >= 24 && length >= header + 4) {
            ports = ":" + std::to_string(port(packet, header)) + " -> :" + std::to_string(port(packet, header + 2));
        }
        std::string out = prefix.toStdString() + "  ";
        appendPadded(out, protocolName(protocol), 6);
        out += "  ";
        appendPadded(out, formatIPv4Bytes(bytes + 12), 15);
        out += " -> ";
        appendPadded(out, formatIPv4Bytes(bytes + 16), 15);
        out += "  " + ports + "  " + std::to_string(total) + " bytes";
        return RyString(std::move(out));
    }
    // A version 6 packet shorter than its fixed 40-byte header falls through and is reported as
    // unknown(v6).
    if ((first >> 4) == 6 && length >= 40)
        return prefix + "  IPv6  (" + RyString::number(length) + " bytes)";
    return prefix + "  unknown(v" + RyString::number(first / 16) + ")  " + RyString::number(length) + " bytes";
}

RyString PacketLog::describePayload(const RyString& prefix, const RyByteArray& packet)
{
    Transport t;
    if (!parseIpv4Transport(packet, t))
        return RyString();
    // The offset means something only when there is payload; the null pointer makes the preview
    // empty.
    const char* payload = t.payloadLength > 0 ? packet.data() + t.payloadOffset : nullptr;
    if (t.protocol == kProtocolUdp && (t.sourcePort == kDiscoveryPort || t.destinationPort == kDiscoveryPort)) {
        // A discovery packet gets a line even when nothing in it is readable or it carries no
        // payload. RTSP below differs: a segment without payload, such as a bare acknowledgement,
        // gives no line.
        const RyString preview = printablePreview(payload, t.payloadLength, kDiscoveryPreviewLimit);
        return prefix + "  DISCOVERY  " + endpoints(t) + "  "
            + (preview.isEmpty() ? RyString("[binary payload]") : preview);
    }
    if (t.protocol == kProtocolTcp && (t.sourcePort == kRtspPort || t.destinationPort == kRtspPort)) {
        const RyString preview = printablePreview(payload, t.payloadLength, kRtspPreviewLimit);
        if (!preview.isEmpty())
            return prefix + "  RTSP      " + endpoints(t) + "  " + preview;
        if (t.payloadLength > 0)
            return prefix + "  RTSP      " + endpoints(t) + "  [binary payload]";
    }
    return RyString();
}

RyString PacketLog::printablePreview(const char* bytes, std::int64_t length, std::int64_t limit)
{
    if (bytes == nullptr || length <= 0 || limit <= 0)
        return RyString();
    const std::int64_t count = std::min(length, limit);
    std::string out;
    out.reserve(static_cast<std::size_t>(count));
    bool lastBlank = false;
    for (std::int64_t i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // A run of line breaks and tabs becomes one blank, and none at the start: "a\r\n\r\nb"
        // gives "a b". Ordinary spaces are copied as they are, and other unprintable bytes are
        // dropped.
        if (c == '\r' || c == '\t' || c == '\n') {
            if (!out.empty() && !lastBlank) {
                out += ' ';
                lastBlank = true;
            }
        } else if (c >= 0x20 && c <= 0x7E) {
            out += static_cast<char>(c);
            lastBlank = c == ' ';
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // Works on the finished text, after unprintable bytes are gone, so such bytes inside the
    // header's name cannot hide it. If the limit cut the name itself short, its value was not
    // copied either.
    redactAuthorization(out);
    return RyString(std::move(out));
}

RyString PacketLog::protocolName(int protocol)
{
    switch (protocol) {
    case 1:
        return "ICMP";
    case 2:
        return "IGMP";
    case 6:
        return "TCP";
    case 17:
        return "UDP";
    case 58:
        return "ICMPv6";
    default:
        return "proto(" + RyString::number(protocol) + ")";
    }
}

RyString PacketLog::formatIPv4Bytes(const unsigned char* bytes)
{
    return RyString::number(unsigned(bytes[0])) + "." + RyString::number(unsigned(bytes[1])) + "."
        + RyString::number(unsigned(bytes[2])) + "." + RyString::number(unsigned(bytes[3]));
}

bool PacketLog::parseIpv4Transport(const RyByteArray& packet, Transport& out)
{
    out = Transport();
    const std::int64_t length = static_cast<std::int64_t>(packet.size());
    if (length < 20)
        return false;
    const unsigned first = byteAt(packet, 0);
    if (first < 0x40 || first > 0x4F)
        return false;
    const std::int64_t header = static_cast<std::int64_t>(first & 0x0F) * 4;
    if (header < 20 || header > length)
        return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(packet.data());
    out.protocol = static_cast<int>(bytes[9]);
    out.source = formatIPv4Bytes(bytes + 12);
    out.destination = formatIPv4Bytes(bytes + 16);
    // Protocol and addresses are already filled in at this point, so a false answer does not mean
    // that `out` is empty.
    if ((out.protocol != kProtocolTcp && out.protocol != kProtocolUdp) || length < header + 4)
        return false;
    out.sourcePort = port(packet, header);
    out.destinationPort = port(packet, header + 2);
    // The UDP header is always 8 bytes. A datagram cut off inside it still answers true, with a
    // payload length of 0.
    std::int64_t offset = header + 8;
    if (out.protocol == kProtocolTcp) {
        // Has to come before the next read, which takes byte 12 of the TCP header.
        if (length < header + 20)
            return false;
        // The upper four bits count 32-bit words, options included: 0x80 means 8 * 4 = 32 bytes
        // before the payload.
        const std::int64_t dataOffset = static_cast<std::int64_t>(bytes[header + 12] >> 4) * 4;
        if (dataOffset < 20 || length < header + dataOffset)
            return false;
        offset = header + dataOffset;
    }
    // The payload runs to the end of the buffer; the total length in the IP header is not
    // consulted.
    if (offset < length) {
        out.payloadOffset = offset;
        out.payloadLength = length - offset;
    }
    return true;
}
