/*
 * Turns the settings into integers once, in the constructor, so that judging a packet parses no
 * text and allocates nothing. A packet then runs through protocol, address, port and range checks
 * in that order, and the first refusal ends the chain. No member changes after construction, which
 * is what allows several threads to share one filter.
 */
#include "client/agent/mesh/MeshPacketFilter.h"

#include <string_view>

namespace {

constexpr int kFilterProtocolIcmp = 1;
constexpr int kFilterProtocolTcp = 6;
constexpr int kFilterProtocolUdp = 17;

std::uint32_t filterAddressAt(const std::uint8_t* bytes) noexcept
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
        | std::uint32_t(bytes[3]);
}

}  // namespace

MeshPacketFilter::MeshPacketFilter(const MeshTunFilterSettings& settings)
    : protocol_(settings.protocol), source_(addressFilter(settings.sourceIp)),
      destination_(addressFilter(settings.destinationIp)), portMin_(settings.portMin), portMax_(settings.portMax),
      rangeMode_(settings.rangeMode), allowed_(settings.allowedRanges), blocked_(settings.blockedRanges)
{
}

bool MeshPacketFilter::exactDotted(const RyString& text, std::uint32_t& address)
{
    // The canonical text: four decimal numbers up to 255 without leading
    // zeros, three dots, nothing else; only that text equals the formatted
    // address (0.0.0.0 included).
    const std::string_view view = text.view();
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= view.size() || view[at] != '.')
                return false;
            ++at;
        }
        const std::size_t start = at;
        unsigned number = 0;
        // Stopping after three digits keeps `number` at 999 or less. In "1.2.3.1234" the loop ends
        // at 123, and the leftover 4 fails the end check.
        for (; at < view.size() && view[at] >= '0' && view[at] <= '9' && at - start < 3; ++at)
            number = number * 10 + unsigned(view[at] - '0');
        const std::size_t digits = at - start;
        if (digits == 0 || number > 255 || (digits > 1 && view[start] == '0'))
            return false;
        value = (value << 8) | number;
    }
    if (at != view.size())
        return false;
    address = value;
    return true;
}

MeshPacketFilter::AddressFilter MeshPacketFilter::addressFilter(const RyString& text)
{
    AddressFilter filter;
    filter.set = !text.isEmpty();
    filter.canonical = filter.set && exactDotted(text, filter.address);
    return filter;
}

bool MeshPacketFilter::matchesAny(const std::vector<MeshRangeEntry>& list, std::uint32_t address) noexcept
{
    for (const MeshRangeEntry& entry : list) {
        if ((address & entry.mask) == entry.network)
            return true;
    }
    return false;
}

bool MeshPacketFilter::passes(const std::uint8_t* b, std::size_t length) const noexcept
{
    // Twenty bytes hold the IPv4 header without options, so the fixed offsets read below stay
    // inside the packet.
    if (length < 20 || (b[0] >> 4) != 4)
        return true;
    const int protocol = static_cast<int>(b[9]);
    const std::uint32_t destination = filterAddressAt(b + 16);
    const bool groupOrBroadcast = (destination >> 28) == 0xE || destination == 0xFFFFFFFFu;

    // The setting has its own numbering: 1 is TCP, 2 UDP, 3 ICMP, and other values let all
    // protocols through.
    if ((protocol_ == 1 && protocol != kFilterProtocolTcp) || (protocol_ == 2 && protocol != kFilterProtocolUdp)
        || (protocol_ == 3 && protocol != kFilterProtocolIcmp))
        return false;
    if (!source_.matches(filterAddressAt(b + 12)) || !destination_.matches(destination))
        return false;

    // The low nibble counts 32-bit words, so 6 puts the ports at byte 24. Packets too short for
    // ports skip this test but still meet the range rules.
    const std::size_t header = std::size_t(b[0] & 0x0F) * 4;
    if ((protocol == kFilterProtocolTcp || protocol == kFilterProtocolUdp) && length >= 24 && length >= header + 4) {
        const int sourcePort = int((b[header] << 8) | b[header + 1]);
        const int destinationPort = int((b[header + 2] << 8) | b[header + 3]);
        const auto inRange = [this](int port) { return port >= portMin_ && port <= portMax_; };
        if (!inRange(sourcePort) && !inRange(destinationPort))
            return false;
    }

    if (rangeMode_ == 0 || groupOrBroadcast)
        return true;
    // An empty list restricts nothing in either mode.
    if (rangeMode_ == 1)
        return allowed_.empty() || matchesAny(allowed_, destination);
    if (rangeMode_ == 2)
        return blocked_.empty() || !matchesAny(blocked_, destination);
    return true;
}
