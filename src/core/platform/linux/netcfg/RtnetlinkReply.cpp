/*
 * Builds rtnetlink dump requests, runs them over a caller's transport and decodes the replies into
 * link, address, route and neighbour rows. runDump sends a request and hands each received
 * datagram to readDatagram, which walks the messages and passes matching payloads to a callback.
 * The row readers are meant for that callback: they copy out the fixed family header, then let
 * forEachAttribute walk the rest, and a false answer from the callback ends the dump with EPROTO.
 * chooseDefaultRoute works afterwards on the collected route rows. No state is kept between calls,
 * so rows gathered before a failure or restart are the caller's to drop.
 */
#include "core/platform/linux/netcfg/RtnetlinkReply.h"

#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <string>

namespace ry::plat::netcfg::rtnl {

namespace {

// The kernel never sends a hardware address longer than this.
constexpr std::size_t kMaxHardwareAddress = 32;
// Counts the first try too, so a dump is repeated at most three times.
constexpr int kDumpAttempts = 4;

// The caller must have checked that `bytes` holds at least sizeof(T); no check is made here.
template <typename T>
T readStruct(Bytes bytes)
{
    T value{};
    // Copying instead of casting the pointer avoids any alignment demand on the buffer.
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Calls `visit(type, payload)` for every attribute of `area`; false when an
// attribute header is cut short or its length leaves the area, or when
// `visit` refuses a payload.
template <typename Visit>
bool forEachAttribute(Bytes area, Visit&& visit)
{
    std::size_t offset = 0;
    while (offset < area.size()) {
        // The loop condition keeps offset below the size, so this subtraction cannot wrap around.
        if (area.size() - offset < sizeof(rtattr))
            return false;
        const rtattr header = readStruct<rtattr>(area.subspan(offset));
        // A length under the header size would wrap the payload size below, and a zero length
        // would never advance the loop.
        if (header.rta_len < sizeof(rtattr) || header.rta_len > area.size() - offset)
            return false;
        const Bytes payload = area.subspan(offset + RTA_LENGTH(0), header.rta_len - RTA_LENGTH(0));
        // The mask strips the nested and byte-order flag bits, so visitors can compare the type
        // with plain constants.
        if (!visit(static_cast<std::uint16_t>(header.rta_type & NLA_TYPE_MASK), payload))
            return false;
        // Attributes start on four-byte boundaries: a length of 5 moves on by 8. If the last
        // attribute comes without its padding, offset lands past the end and the loop simply
        // stops.
        offset += RTA_ALIGN(header.rta_len);
    }
    return true;
}

// The attributes after a family header of `headerSize` bytes; false when the
// payload is shorter than that header.
bool attributeArea(Bytes payload, std::size_t headerSize, Bytes& area)
{
    const std::size_t start = NLMSG_ALIGN(headerSize);
    if (payload.size() < headerSize)
        return false;
    // A payload that ends with its header is valid and yields an empty area, for which
    // forEachAttribute answers true.
    area = payload.size() > start ? payload.subspan(start) : Bytes();
    return true;
}

// Stops at the first NUL or at the end of the payload, so a string without a terminator is still
// bounded.
std::string readString(Bytes payload)
{
    const auto* chars = reinterpret_cast<const char*>(payload.data());
    std::size_t length = 0;
    while (length < payload.size() && chars[length] != '\0')
        ++length;
    return std::string(chars, length);
}

// Takes the first four bytes in host byte order and ignores longer payloads; `value` is untouched
// on failure.
bool readU32(Bytes payload, std::uint32_t& value)
{
    if (payload.size() < sizeof value)
        return false;
    std::memcpy(&value, payload.data(), sizeof value);
    return true;
}

// A network-order IPv4 address; false unless exactly four bytes.
bool readIpv4(Bytes payload, std::uint32_t& address)
{
    if (payload.size() != 4)
        return false;
    address = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16)
        | (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
    return true;
}

// Accepts any length from 0 to the maximum, so `mac` is not always six bytes long.
bool readHardwareAddress(Bytes payload, std::vector<std::uint8_t>& mac)
{
    if (payload.size() > kMaxHardwareAddress)
        return false;
    mac.assign(payload.begin(), payload.end());
    return true;
}

// Works in two passes, because the meaning of the IFLA_INFO_DATA attributes depends on the link
// kind, and the kind need not have been seen when the data turns up.
bool readLinkInfo(Bytes area, LinkRow& row)
{
    Bytes data;
    bool hasData = false;
    const bool ok = forEachAttribute(area, [&](std::uint16_t type, Bytes payload) {
        if (type == IFLA_INFO_KIND)
            row.kind = readString(payload);
        else if (type == IFLA_INFO_DATA) {
            data = payload;
            hasData = true;
        }
        return true;
    });
    // Other kinds number their data attributes differently, so their data is left unread and only
    // the outcome of the first pass counts.
    if (!ok || !hasData || row.kind != "tun")
        return ok;
    return forEachAttribute(data, [&](std::uint16_t type, Bytes payload) {
        if (type != IFLA_TUN_TYPE)
            return true;
        if (payload.empty())
            return false;
        row.tunMode = payload[0] == IFF_TAP ? TunMode::Tap : payload[0] == IFF_TUN ? TunMode::Tun : TunMode::None;
        return true;
    });
}

// The first hop of an RTA_MULTIPATH list: its interface and gateway.
bool readFirstHop(Bytes payload, RouteRow& row)
{
    if (payload.size() < sizeof(rtnexthop))
        return false;
    const rtnexthop hop = readStruct<rtnexthop>(payload);
    // hop.rtnh_len covers the hop header and its own attributes; bytes beyond it belong to later
    // hops and are not read.
    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > payload.size())
        return false;
    // An interface already set from RTA_OIF takes precedence over the hop's.
    if (row.outputIndex == 0)
        row.outputIndex = hop.rtnh_ifindex;
    // With an 8-byte hop header, rtnh_len 16 leaves 8 bytes: one gateway attribute of 4 header and
    // 4 address bytes.
    const Bytes area = payload.subspan(RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0));
    return forEachAttribute(area, [&](std::uint16_t type, Bytes attribute) {
        if (type == RTA_GATEWAY && !row.hasGateway) {
            if (!readIpv4(attribute, row.gateway))
                return false;
            row.hasGateway = true;
        }
        return true;
    });
}

}  // namespace

// Ends at the first DONE, error or refused payload and ignores what follows it in the datagram.
// Running out of bytes leaves the step at More, which is also the answer for an empty datagram.
// Messages delivered before a failure have already reached `onMessage`.
DatagramResult readDatagram(Bytes datagram, std::uint32_t sequence, std::uint16_t replyType,
                            const std::function<bool(Bytes)>& onMessage)
{
    DatagramResult result;
    std::size_t offset = 0;
    while (offset < datagram.size()) {
        const std::size_t left = datagram.size() - offset;
        if (left < sizeof(nlmsghdr)) {
            result.step = DatagramStep::Failed;
            result.error = EPROTO;
            return result;
        }
        const nlmsghdr header = readStruct<nlmsghdr>(datagram.subspan(offset));
        // Checked before the sequence number, since even a skipped message needs a valid length to
        // find the next one.
        if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > left) {
            result.step = DatagramStep::Failed;
            result.error = EPROTO;
            return result;
        }
        const Bytes payload = datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        if (header.nlmsg_seq == sequence) {
            // Looked at before the type, so the flag also counts when only the DONE message
            // carries it.
            if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                result.interrupted = true;
            if (header.nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way reports its errno in DONE.
                std::uint32_t raw = 0;
                // The kernel sends errors negated: raw 0xFFFFFFF0 reads as -16 and is reported as
                // 16. A DONE with zero, or with fewer than four bytes, is a normal end.
                if (readU32(payload, raw) && static_cast<std::int32_t>(raw) < 0) {
                    result.step = DatagramStep::Failed;
                    result.error = -static_cast<std::int32_t>(raw);
                    return result;
                }
                result.step = DatagramStep::Done;
                return result;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                std::uint32_t raw = 0;
                result.step = DatagramStep::Failed;
                // Only a negative code is taken as an errno; a zero code or a payload too short to
                // hold one becomes EPROTO, so Failed never comes with error 0.
                result.error = readU32(payload, raw) && static_cast<std::int32_t>(raw) < 0
                    ? -static_cast<std::int32_t>(raw)
                    : EPROTO;
                return result;
            }
            if (header.nlmsg_type == replyType && !onMessage(payload)) {
                result.step = DatagramStep::Failed;
                result.error = EPROTO;
                return result;
            }
        }
        // May step past the end when the last message lacks its padding; the loop condition then
        // ends the walk.
        offset += NLMSG_ALIGN(header.nlmsg_len);
    }
    return result;
}

// Types not listed in the switch get the one-byte generic header, which holds just the family.
std::vector<std::uint8_t> dumpRequest(std::uint16_t requestType, std::uint8_t family, std::uint32_t sequence)
{
    std::size_t familyHeader = sizeof(rtgenmsg);
    switch (requestType) {
    case RTM_GETLINK: familyHeader = sizeof(ifinfomsg); break;
    case RTM_GETADDR: familyHeader = sizeof(ifaddrmsg); break;
    case RTM_GETROUTE: familyHeader = sizeof(rtmsg); break;
    case RTM_GETNEIGH: familyHeader = sizeof(ndmsg); break;
    default: break;
    }
    // Zero filling leaves every family header field except the family at 0.
    std::vector<std::uint8_t> request(NLMSG_SPACE(familyHeader), 0);
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(familyHeader));
    header.nlmsg_type = requestType;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    header.nlmsg_seq = sequence;
    std::memcpy(request.data(), &header, sizeof header);
    // Every family header starts with its family byte.
    request[NLMSG_HDRLEN] = family;
    // Drops the tail padding so the buffer matches nlmsg_len. The one-byte generic header
    // allocates 20 bytes but sends 17; a route request is 28 both ways.
    request.resize(header.nlmsg_len);
    return request;
}

// Only interruption leads to a repeat; a send, receive or datagram failure returns at once. After
// EBUSY the rows of the last attempt are still with the caller, because `onRestart` runs only
// before another attempt.
int runDump(DumpTransport& transport, std::uint16_t requestType, std::uint8_t family, std::uint16_t replyType,
            std::uint32_t firstSequence, const std::function<bool(Bytes)>& onMessage,
            const std::function<void()>& onRestart, bool* failedAtRequest)
{
    if (failedAtRequest != nullptr)
        *failedAtRequest = false;
    for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
        if (attempt > 0)
            onRestart();
        // Each attempt has its own number, so readDatagram skips replies to an earlier one: a
        // first sequence of 7 uses 7 to 10. Callers numbering several dumps should leave room for
        // these.
        const std::uint32_t sequence = firstSequence + static_cast<std::uint32_t>(attempt);
        const std::vector<std::uint8_t> request = dumpRequest(requestType, family, sequence);
        if (const int error = transport.send(request); error != 0) {
            if (failedAtRequest != nullptr)
                *failedAtRequest = true;
            return error;
        }
        bool interrupted = false;
        std::vector<std::uint8_t> datagram;
        for (;;) {
            if (const int error = transport.receive(datagram); error != 0)
                return error;
            const DatagramResult chunk = readDatagram(datagram, sequence, replyType, onMessage);
            // An interrupted dump is still read to its DONE, so its remaining datagrams are not
            // left queued ahead of the next attempt's reply.
            interrupted = interrupted || chunk.interrupted;
            if (chunk.step == DatagramStep::Failed)
                return chunk.error;
            if (chunk.step == DatagramStep::Done)
                break;
        }
        if (!interrupted)
            return 0;
    }
    return EBUSY;
}

// Clears the row first, so a reused one keeps nothing from the previous message. After a false
// answer it may be partly filled.
bool readLink(Bytes payload, LinkRow& row)
{
    row = LinkRow();
    Bytes area;
    if (!attributeArea(payload, sizeof(ifinfomsg), area))
        return false;
    const ifinfomsg header = readStruct<ifinfomsg>(payload);
    row.index = header.ifi_index;
    row.type = header.ifi_type;
    row.flags = header.ifi_flags;
    return forEachAttribute(area, [&](std::uint16_t type, Bytes attribute) {
        switch (type) {
        case IFLA_IFNAME: row.name = readString(attribute); return true;
        case IFLA_IFALIAS: row.alias = readString(attribute); return true;
        case IFLA_ADDRESS: return readHardwareAddress(attribute, row.mac);
        case IFLA_OPERSTATE:
            if (attribute.empty())
                return false;
            row.operState = attribute[0];
            return true;
        case IFLA_LINKINFO: return readLinkInfo(attribute, row);
        // Unknown attributes are accepted, so a kernel that sends more of them does not break the
        // dump.
        default: return true;
        }
    });
}

// On success, `family` tells the caller whether to keep the row: AF_UNSPEC marks an IPv4 message
// without a local address. It is not written when the payload is shorter than the header.
bool readAddress(Bytes payload, AddressRow& row, std::uint8_t& family)
{
    row = AddressRow();
    Bytes area;
    if (!attributeArea(payload, sizeof(ifaddrmsg), area))
        return false;
    const ifaddrmsg header = readStruct<ifaddrmsg>(payload);
    family = header.ifa_family;
    row.index = static_cast<int>(header.ifa_index);
    row.prefixLength = header.ifa_prefixlen;
    bool hasLocal = false;
    const bool ok = forEachAttribute(area, [&](std::uint16_t type, Bytes attribute) {
        // IFA_LOCAL is used because on a point-to-point link IFA_ADDRESS holds the peer's address.
        // Other families are passed over, as their addresses would fail the four-byte check.
        if (type == IFA_LOCAL && family == AF_INET) {
            if (!readIpv4(attribute, row.local))
                return false;
            hasLocal = true;
        }
        return true;
    });
    if (ok && hasLocal)
        row.localText = ipv4Text(row.local);
    // An IPv4 address without IFA_LOCAL is not one this system reads.
    if (ok && family == AF_INET && !hasLocal)
        family = AF_UNSPEC;
    return ok;
}

// Multipath and RTA_VIA are only noted during the walk and settled after it, so the result does
// not depend on attribute order.
bool readRoute(Bytes payload, RouteRow& row)
{
    row = RouteRow();
    Bytes area;
    if (!attributeArea(payload, sizeof(rtmsg), area))
        return false;
    const rtmsg header = readStruct<rtmsg>(payload);
    row.family = header.rtm_family;
    row.dstLength = header.rtm_dst_len;
    row.type = header.rtm_type;
    // The header field is one byte wide, so a table such as 1000 can only arrive in RTA_TABLE,
    // which overrides this value.
    row.table = header.rtm_table;
    Bytes multipath;
    bool hasMultipath = false;
    bool hasVia = false;
    const bool ok = forEachAttribute(area, [&](std::uint16_t type, Bytes attribute) {
        std::uint32_t value = 0;
        switch (type) {
        case RTA_TABLE:
            if (!readU32(attribute, value))
                return false;
            row.table = value;
            return true;
        case RTA_PRIORITY:
            return readU32(attribute, row.priority);
        case RTA_OIF:
            if (!readU32(attribute, value))
                return false;
            row.outputIndex = static_cast<int>(value);
            return true;
        case RTA_GATEWAY:
            // A 16-byte IPv6 gateway would fail readIpv4 and, through the callback, the whole
            // dump.
            if (header.rtm_family != AF_INET)
                return true;
            if (!readIpv4(attribute, row.gateway))
                return false;
            row.hasGateway = true;
            return true;
        case RTA_VIA:
            hasVia = true;
            return true;
        case RTA_MULTIPATH:
            multipath = attribute;
            hasMultipath = true;
            return true;
        default:
            return true;
        }
    });
    if (!ok)
        return false;
    // Runs after the walk so that RTA_OIF and RTA_GATEWAY, wherever they stood, win over the hop's
    // values.
    if (hasMultipath && !readFirstHop(multipath, row))
        return false;
    // An IPv6 next hop for IPv4 traffic gives no gateway this system can name.
    if (hasVia && !hasMultipath) {
        row.hasGateway = false;
        row.gateway = 0;
    }
    return true;
}

// Sets `family` to AF_UNSPEC for an IPv4 entry without NDA_DST, as readAddress does for a missing
// local address. An entry without a hardware address is still accepted.
bool readNeighbour(Bytes payload, NeighbourRow& row, std::uint8_t& family)
{
    row = NeighbourRow();
    Bytes area;
    if (!attributeArea(payload, sizeof(ndmsg), area))
        return false;
    const ndmsg header = readStruct<ndmsg>(payload);
    family = header.ndm_family;
    row.index = header.ndm_ifindex;
    row.state = header.ndm_state;
    bool hasAddress = false;
    const bool ok = forEachAttribute(area, [&](std::uint16_t type, Bytes attribute) {
        if (type == NDA_DST && family == AF_INET) {
            if (!readIpv4(attribute, row.address))
                return false;
            hasAddress = true;
        } else if (type == NDA_LLADDR) {
            return readHardwareAddress(attribute, row.mac);
        }
        return true;
    });
    if (ok && hasAddress)
        row.addressText = ipv4Text(row.address);
    if (ok && family == AF_INET && !hasAddress)
        family = AF_UNSPEC;
    return ok;
}

// Takes the lowest priority value among IPv4 unicast routes of the main table with a zero-length
// destination. A route sent without RTA_PRIORITY has 0 and so beats any positive value.
DefaultRoute chooseDefaultRoute(const std::vector<RouteRow>& rows, int excludedIndex)
{
    DefaultRoute best;
    std::uint32_t bestPriority = 0;
    for (const RouteRow& row : rows) {
        if (row.family != AF_INET || row.table != RT_TABLE_MAIN || row.type != RTN_UNICAST || row.dstLength != 0)
            continue;
        // An excluded index of 0 excludes nothing.
        if (excludedIndex != 0 && row.outputIndex == excludedIndex)
            continue;
        // On a tie the earlier row stays: priorities 600, 100, 100 choose the second row.
        if (best.found && row.priority >= bestPriority)
            continue;
        best.found = true;
        bestPriority = row.priority;
        best.index = row.outputIndex;
        // An empty gateway text means the route goes straight out of its interface or has no IPv4
        // gateway that could be read.
        best.gateway = row.hasGateway ? ipv4Text(row.gateway) : std::string();
    }
    return best;
}

}  // namespace ry::plat::netcfg::rtnl
