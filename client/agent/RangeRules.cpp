/*
 * Decides whether an IPv4 packet passes the user's filters: protocol, addresses, ports and lists
 * of address ranges. applyRangeRules parses the two range texts into network and mask pairs and
 * has to run again whenever they change, because packetPassesFilters uses the parsed lists and not
 * the texts. The other filters are read from the settings passed with each packet. Addresses are
 * compared as 32-bit numbers with the first octet in the top byte. The address filters remember
 * their last parsed text even though the check is const, so calls on one object must not overlap.
 */
#include "client/agent/RangeRules.h"

#include "client/agent/AgentSettings.h"

#include <cstdio>

namespace {

constexpr int kProtocolIcmp = 1;
constexpr int kProtocolTcp = 6;
constexpr int kProtocolUdp = 17;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The prefix after "/": leading blanks, an optional sign, the leading
// digits; 0 without digits. The value saturates just past 32, so a text of
// any length stays out of range instead of overflowing.
int readPrefix(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && isBlank(text[at]))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        if (value > 32)
            value = 33;
    }
    // A negative result is left for parseRangeList to refuse with its range test.
    return negative ? -value : value;
}

// Expects 0 to 32. Zero is handled apart because shifting a 32-bit value by 32 is undefined; 24
// gives 0xFFFFFF00.
std::uint32_t maskFor(int prefix)
{
    return prefix == 0 ? 0u : ~std::uint32_t(0) << (32 - prefix);
}

bool matchesAny(const std::vector<RangeRules::Entry>& list, std::uint32_t address)
{
    for (const RangeRules::Entry& entry : list) {
        // Works only because parseRangeList stores networks with their host bits cleared; an entry
        // with host bits left in could never be equal.
        if ((address & entry.mask) == entry.network)
            return true;
    }
    return false;
}

std::uint32_t addressAt(const unsigned char* bytes)
{
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8)
        | std::uint32_t(bytes[3]);
}

RyString dottedText(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                  address & 0xFF);
    return RyString(text);
}

}  // namespace

bool RangeRules::parseRangeAddress(std::string_view text, std::uint32_t& address)
{
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t start = at;
        unsigned number = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            number = number * 10 + unsigned(text[at] - '0');
            // Tested after each digit, so a long run of digits is refused before the number can
            // overflow.
            if (number > 255)
                return false;
        }
        // A part needs at least one digit, which refuses "10..0.1".
        if (at == start)
            return false;
        value = (value << 8) | number;
    }
    // Written only on success. Text after the fourth number is not looked at, and leading zeros
    // are accepted, so a caller that needs the exact spelling has to compare it itself, as
    // AddressFilter::matches does.
    address = value;
    return true;
}

void RangeRules::parseRangeList(const RyString& text, std::vector<Entry>& list)
{
    list.clear();
    std::string_view rest = text.view();
    // `more` records whether a comma followed the current item, so the last item is handled before
    // the loop ends. Empty items, as in "a,,b", are skipped.
    for (bool more = !rest.empty(); more;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trimBlanks(rest.substr(0, comma));
        more = comma != std::string_view::npos;
        rest = more ? rest.substr(comma + 1) : std::string_view();
        if (item.empty())
            continue;
        const std::size_t slash = item.find('/');
        std::uint32_t address = 0;
        if (slash == std::string_view::npos) {
            // 0.0.0.0 stands for "does not parse" in a single address.
            if (parseRangeAddress(item, address) && address != 0)
                list.push_back({address, 0xFFFFFFFFu});
            continue;
        }
        const int prefix = readPrefix(item.substr(slash + 1));
        // An entry that cannot be read is dropped by itself; the rest of the list still counts.
        if (prefix < 0 || prefix > 32 || !parseRangeAddress(item.substr(0, slash), address))
            continue;
        const std::uint32_t mask = maskFor(prefix);
        list.push_back({address & mask, mask});
    }
}

void RangeRules::applyRangeRules(const AgentSettings& settings, const std::function<void(const RyString&)>& log)
{
    parseRangeList(settings.vpnAllowedRanges, allowed_);
    parseRangeList(settings.vpnBlockedRanges, blocked_);
    // An empty list is not logged, whether its text was empty or held no usable entry.
    if (!allowed_.empty())
        log("Allowed ranges updated (" + RyString::number(static_cast<unsigned long>(allowed_.size())) + " entries)");
    if (!blocked_.empty())
        log("Blocked ranges updated (" + RyString::number(static_cast<unsigned long>(blocked_.size())) + " entries)");
}

bool RangeRules::AddressFilter::matches(const RyString& wanted, std::uint32_t address) const
{
    // The text must equal the address written "%u.%u.%u.%u": only the
    // canonical form of one address can, so the text is read once per
    // change and each packet compares numbers.
    if (wanted != text) {
        // Remembered before parsing, so a text that does not parse is also read just once.
        text = wanted;
        std::uint32_t parsed = 0;
        canonical = parseRangeAddress(wanted.view(), parsed) && dottedText(parsed) == wanted;
        value = parsed;
    }
    return canonical && value == address;
}

bool RangeRules::packetPassesFilters(const RyByteArray& packet, const AgentSettings& s) const
{
    const std::size_t length = static_cast<std::size_t>(packet.size());
    const auto* b = reinterpret_cast<const unsigned char*>(packet.data());
    // The filters below apply to IPv4 only. Other versions and packets too short for an IPv4
    // header pass unfiltered.
    if (length < 20 || (b[0] >> 4) != 4)
        return true;
    const int protocol = static_cast<int>(b[9]);
    const std::uint32_t destination = addressAt(b + 16);
    const bool groupOrBroadcast = (destination >> 28) == 0xE || destination == 0xFFFFFFFFu;

    switch (s.filterProtocol) {
    case 1:
        if (protocol != kProtocolTcp)
            return false;
        break;
    case 2:
        if (protocol != kProtocolUdp)
            return false;
        break;
    case 3:
        if (protocol != kProtocolIcmp)
            return false;
        break;
    default:
        break;
    }
    if (!s.filterSrcIp.isEmpty() && !sourceFilter_.matches(s.filterSrcIp, addressAt(b + 12)))
        return false;
    if (!s.filterDstIp.isEmpty() && !destinationFilter_.matches(s.filterDstIp, destination))
        return false;

    const std::size_t header = std::size_t(b[0] & 0x0F) * 4;
    // The port filter applies only when both ports lie inside the buffer; ICMP and cut-off packets
    // go on to the range check.
    if ((protocol == kProtocolTcp || protocol == kProtocolUdp) && length >= 24 && length >= header + 4) {
        const int sourcePort = int((b[header] << 8) | b[header + 1]);
        const int destinationPort = int((b[header + 2] << 8) | b[header + 3]);
        const auto inRange = [&](int port) { return port >= s.filterPortMin && port <= s.filterPortMax; };
        // One port in range is enough, so both directions of a connection pass: with a range of
        // 554 to 554, a reply from 554 to 50000 is let through.
        if (!inRange(sourcePort) && !inRange(destinationPort))
            return false;
    }

    if (s.vpnRangeMode == 0 || groupOrBroadcast)
        return true;
    // An empty allowed list lets every destination through instead of blocking them all.
    if (s.vpnRangeMode == 1)
        return allowed_.empty() || matchesAny(allowed_, destination);
    if (s.vpnRangeMode == 2)
        return blocked_.empty() || !matchesAny(blocked_, destination);
    // An unknown mode behaves like mode 0.
    return true;
}
