// The rtnetlink reply reader over hand-built messages: what it reads, and
// that malformed lengths are refused without a read past the buffer (the
// sanitizer build checks the latter: every message is built in a buffer of
// exactly its size).
#include "core/platform/linux/netcfg/RtnetlinkReply.h"

#include "core/platform/fake/netcfg/FakeHostNetwork.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
// The C library's interface header first: the kernel headers below then leave
// out what it defines, so this file also shares a batch with files using it.
#include <net/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

using namespace ry::plat::netcfg;
using namespace ry::plat::netcfg::rtnl;

namespace {

using ByteVector = std::vector<std::uint8_t>;

// The old size is taken before the resize, as that is where the new bytes go. The data must not
// lie inside out, since the resize may move the buffer.
void appendRaw(ByteVector& out, const void* data, std::size_t size)
{
    const std::size_t at = out.size();
    out.resize(at + size);
    std::memcpy(out.data() + at, data, size);
}

// Netlink aligns messages and attributes to 4 bytes. The padding is counted from the start of the
// buffer, so each builder fills a buffer of its own and pads it before it is joined to others.
void pad(ByteVector& out)
{
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// rta_len covers the 4-byte header and the payload but not the padding. With text("lan0"), 5 bytes
// including the terminator, it is 9 while the attribute takes up 12 bytes.
ByteVector attribute(std::uint16_t type, const ByteVector& payload)
{
    ByteVector out;
    rtattr header{};
    header.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
    header.rta_type = type;
    appendRaw(out, &header, sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
    pad(out);
    return out;
}

// Includes the terminating zero, as the kernel sends its string attributes.
ByteVector text(const char* value)
{
    return ByteVector(value, value + std::strlen(value) + 1);
}

// Host byte order, which netlink uses for its plain integers.
ByteVector u32(std::uint32_t value)
{
    ByteVector out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The octets in the order they are written, which is network byte order, unlike u32.
ByteVector ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return ByteVector{a, b, c, d};
}

// Joins the parts without adding padding, so each must already end on a 4-byte boundary if another
// one follows.
ByteVector concat(std::initializer_list<ByteVector> parts)
{
    ByteVector out;
    for (const ByteVector& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Puts the family's fixed header in front of the attributes. Header must be a plain kernel struct,
// since its bytes are copied as they are.
template <typename Header>
ByteVector payloadOf(const Header& header, const ByteVector& attributes)
{
    ByteVector out;
    appendRaw(out, &header, sizeof header);
    pad(out);
    out.insert(out.end(), attributes.begin(), attributes.end());
    return out;
}

// nlmsg_len counts the 16-byte header and the payload but not the padding added at the end. Every
// message carries NLM_F_MULTI, as the parts of a dump do, and flags come on top of it.
ByteVector message(std::uint16_t type, std::uint32_t sequence, const ByteVector& payload, std::uint16_t flags = 0)
{
    ByteVector out;
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
    header.nlmsg_type = type;
    header.nlmsg_flags = flags | NLM_F_MULTI;
    header.nlmsg_seq = sequence;
    appendRaw(out, &header, sizeof header);
    out.insert(out.end(), payload.begin(), payload.end());
    pad(out);
    return out;
}

// The 4-byte payload is the dump's final status, 0 for success. The flags let a test mark the dump
// as interrupted.
ByteVector done(std::uint32_t sequence, std::uint16_t flags = 0)
{
    return message(NLMSG_DONE, sequence, u32(0), flags);
}

ByteVector errorMessage(std::uint32_t sequence, int error)
{
    nlmsgerr body{};
    // Callers pass a positive errno; on the wire it is negative, so EPERM travels as -EPERM.
    body.error = -error;
    ByteVector payload;
    appendRaw(payload, &body, sizeof body);
    return message(NLMSG_ERROR, sequence, payload);
}

ByteVector linkPayload(int index, std::uint16_t type, const ByteVector& attributes)
{
    ifinfomsg header{};
    header.ifi_family = AF_UNSPEC;
    header.ifi_index = index;
    header.ifi_type = type;
    header.ifi_flags = 0x1043;
    return payloadOf(header, attributes);
}

// The defaults describe a unicast route in the main table, so a dstLength of 0 alone makes it a
// default route. The other arguments serve to build routes that must not be chosen.
ByteVector routePayload(std::uint8_t dstLength, const ByteVector& attributes, std::uint8_t table = RT_TABLE_MAIN,
                        std::uint8_t type = RTN_UNICAST)
{
    rtmsg header{};
    header.rtm_family = AF_INET;
    header.rtm_dst_len = dstLength;
    header.rtm_table = table;
    header.rtm_type = type;
    return payloadOf(header, attributes);
}

// Reads every link message of a datagram.
DatagramResult readLinks(const ByteVector& datagram, std::vector<LinkRow>& rows)
{
    // The reader accepts sequence 7 here, so messages built with another number are skipped. A
    // payload that readLink refuses makes the callback return false, which the malformed cases
    // below expect to end in Failed with EPROTO.
    return readDatagram(datagram, 7, RTM_NEWLINK, [&](Bytes payload) {
        LinkRow row;
        if (!readLink(payload, row))
            return false;
        rows.push_back(row);
        return true;
    });
}

}  // namespace

TEST(HostNetworkTest, ReadsLinksWithAliasKindAndTunMode)
{
    // The kind is not a direct attribute of the link but sits inside IFLA_LINKINFO, so reading it
    // takes a second pass over a nested list.
    const ByteVector veth = linkPayload(
        3, ARPHRD_ETHER,
        concat({attribute(IFLA_IFNAME, text("lan0")), attribute(IFLA_IFALIAS, text("Office LAN")),
                attribute(IFLA_ADDRESS, ByteVector{2, 0, 0, 0, 0, 7}), attribute(IFLA_OPERSTATE, ByteVector{6}),
                attribute(IFLA_LINKINFO, attribute(IFLA_INFO_KIND, text("veth")))}));
    // The tun mode is one level deeper still: IFLA_TUN_TYPE inside IFLA_INFO_DATA inside
    // IFLA_LINKINFO. This link has no IFLA_ADDRESS, hence the empty mac below.
    const ByteVector tun = linkPayload(
        4, ARPHRD_NONE,
        concat({attribute(IFLA_IFNAME, text("RyVPN")),
                attribute(IFLA_LINKINFO, concat({attribute(IFLA_INFO_KIND, text("tun")),
                                                 attribute(IFLA_INFO_DATA,
                                                           attribute(IFLA_TUN_TYPE, ByteVector{IFF_TUN}))}))}));
    // The veth message with sequence 99 sits between two valid ones, so the reader must step over
    // it and go on, not stop there.
    const ByteVector datagram = concat({message(RTM_NEWLINK, 7, veth), message(RTM_NEWLINK, 99, veth),
                                        message(RTM_NEWLINK, 7, tun), done(7)});
    std::vector<LinkRow> rows;
    const DatagramResult result = readLinks(datagram, rows);
    EXPECT_EQ(result.step, DatagramStep::Done);
    ASSERT_EQ(rows.size(), 2u);  // the message of another sequence is not ours
    EXPECT_EQ(rows[0].index, 3);
    EXPECT_EQ(rows[0].name, "lan0");
    EXPECT_EQ(rows[0].alias, "Office LAN");
    EXPECT_EQ(rows[0].type, ARPHRD_ETHER);
    EXPECT_EQ(rows[0].operState, 6);
    EXPECT_EQ(rows[0].mac, (ByteVector{2, 0, 0, 0, 0, 7}));
    EXPECT_EQ(rows[0].kind, "veth");
    EXPECT_EQ(rows[0].tunMode, TunMode::None);
    EXPECT_EQ(rows[1].name, "RyVPN");
    EXPECT_EQ(rows[1].kind, "tun");
    EXPECT_EQ(rows[1].tunMode, TunMode::Tun);
    EXPECT_TRUE(rows[1].mac.empty());
}

TEST(HostNetworkTest, MalformedRepliesAreRefused)
{
    // The 16-byte link header plus one attribute of 8 bytes, 7 of them counted in rta_len: 24
    // bytes in all. The variants below damage one thing each.
    const ByteVector good = linkPayload(1, ARPHRD_LOOPBACK, attribute(IFLA_IFNAME, text("lo")));

    // An attribute whose length runs past its message.
    ByteVector longAttribute = linkPayload(1, ARPHRD_LOOPBACK, attribute(IFLA_IFNAME, text("lo")));
    // Copied out, changed and copied back, because a byte buffer must not be accessed as an rtattr
    // directly.
    rtattr stretched{};
    std::memcpy(&stretched, longAttribute.data() + sizeof(ifinfomsg), sizeof stretched);
    // Only 8 bytes are left from this attribute to the end of its message.
    stretched.rta_len = 200;
    std::memcpy(longAttribute.data() + sizeof(ifinfomsg), &stretched, sizeof stretched);

    // An attribute header cut short: two bytes where four are needed.
    ByteVector truncatedAttribute = good;
    // The payload grows to 26 bytes, so nlmsg_len is 42 while the padded message takes 44. The
    // reader has to go by the 42: the padding would make the remainder look like a complete 4-byte
    // header.
    truncatedAttribute.push_back(8);
    truncatedAttribute.push_back(0);

    // A length below an attribute header's own size.
    ByteVector shortAttribute = linkPayload(1, ARPHRD_LOOPBACK, ByteVector{2, 0, 3, 0});

    // A nested kind list that overruns its container.
    ByteVector nested = attribute(IFLA_INFO_KIND, text("veth"));
    // Overwrites the low byte of rta_len on a little-endian machine: 40 instead of 9, in a list of
    // only 12 bytes.
    nested[0] = 40;
    // The outer attribute is built around the damaged list with a correct length, so only a check
    // inside the nested list can find the error.
    const ByteVector badNested = linkPayload(1, ARPHRD_ETHER, attribute(IFLA_LINKINFO, nested));

    // A message whose length leaves the datagram.
    ByteVector longMessage = message(RTM_NEWLINK, 7, good);
    // The message has 40 bytes (16 of header, 24 of payload) and now claims 44, again through the
    // low byte of a little-endian length.
    longMessage[0] = static_cast<std::uint8_t>(longMessage.size() + 4);

    // A netlink header cut short at the end of the datagram.
    ByteVector cutHeader = message(RTM_NEWLINK, 7, good);
    // Six bytes follow where a netlink header needs 16. The message before them is valid, so this
    // also shows that a good start does not save the datagram.
    cutHeader.insert(cutHeader.end(), {20, 0, 0, 0, 3, 0});

    // A payload shorter than the link header.
    const ByteVector shortPayload = message(RTM_NEWLINK, 7, ByteVector{0, 0, 0, 0});

    struct Row {
        const char* name;
        ByteVector datagram;
        int error;
    };
    // Damage to the format is always EPROTO. The last two rows are well formed and carry an error
    // of the kernel, which must come through unchanged as a positive errno, whether sent in an
    // error message or in DONE.
    const Row rows[] = {
        {"attribute past its message", message(RTM_NEWLINK, 7, longAttribute), EPROTO},
        {"truncated attribute", message(RTM_NEWLINK, 7, truncatedAttribute), EPROTO},
        {"attribute length below its header", message(RTM_NEWLINK, 7, shortAttribute), EPROTO},
        {"nested attribute past its container", message(RTM_NEWLINK, 7, badNested), EPROTO},
        {"message past the datagram", longMessage, EPROTO},
        {"netlink header cut short", cutHeader, EPROTO},
        {"payload shorter than its header", shortPayload, EPROTO},
        {"kernel error", concat({message(RTM_NEWLINK, 7, good), errorMessage(7, EPERM)}), EPERM},
        {"error reported in DONE", message(NLMSG_DONE, 7, u32(static_cast<std::uint32_t>(-ENOBUFS))), ENOBUFS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Exactly the message bytes, so a read past them is a sanitizer fault.
        const std::vector<std::uint8_t> exact(row.datagram.begin(), row.datagram.end());
        std::vector<LinkRow> links;
        const DatagramResult result = readLinks(exact, links);
        EXPECT_EQ(result.step, DatagramStep::Failed);
        EXPECT_EQ(result.error, row.error);
    }
}

TEST(HostNetworkTest, DefaultRouteChoiceTable)
{
    // Builds the attributes of an ordinary route. RTA_TABLE is always present, so a table number
    // above 255 can be given.
    auto route = [](const ByteVector& gateway, std::uint32_t oif, std::uint32_t priority,
                    std::uint32_t table = RT_TABLE_MAIN) {
        return concat({attribute(RTA_TABLE, u32(table)), attribute(RTA_GATEWAY, gateway),
                       attribute(RTA_OIF, u32(oif)), attribute(RTA_PRIORITY, u32(priority))});
    };
    rtnexthop hop{};
    hop.rtnh_ifindex = 6;
    const ByteVector hopAttributes = attribute(RTA_GATEWAY, ipv4(198, 18, 5, 1));
    // A hop's length includes its own attributes: 8 bytes of rtnexthop plus 8 for the gateway give
    // 16.
    hop.rtnh_len = static_cast<unsigned short>(sizeof hop + hopAttributes.size());
    ByteVector multipath;
    appendRaw(multipath, &hop, sizeof hop);
    multipath.insert(multipath.end(), hopAttributes.begin(), hopAttributes.end());

    // The order matters: the cases below pick single routes by position, from rows[0] to rows[6].
    const ByteVector payloads[] = {
        routePayload(0, route(ipv4(198, 18, 1, 1), 2, 20)),
        routePayload(0, route(ipv4(198, 18, 3, 1), 3, 10)),
        // Not candidates: a prefix route, another table, a blackhole.
        routePayload(24, route(ipv4(198, 18, 9, 1), 4, 1)),
        // RTA_TABLE decides over the header's byte, which cannot hold tables above 255.
        routePayload(0, route(ipv4(198, 18, 9, 2), 4, 1, 1000)),
        routePayload(0, concat({attribute(RTA_PRIORITY, u32(0))}), RT_TABLE_MAIN, RTN_BLACKHOLE),
        routePayload(0, concat({attribute(RTA_MULTIPATH, multipath), attribute(RTA_PRIORITY, u32(30))})),
        routePayload(0, concat({attribute(RTA_VIA, ByteVector{10, 0, 0xfe, 0x80, 0, 0}), attribute(RTA_OIF, u32(7)),
                                attribute(RTA_PRIORITY, u32(40))})),
    };
    std::vector<RouteRow> rows;
    for (const ByteVector& payload : payloads) {
        RouteRow row;
        // Reading succeeds for the non-candidates too; ruling them out is left to
        // chooseDefaultRoute.
        ASSERT_TRUE(readRoute(payload, row));
        rows.push_back(row);
    }
    struct Case {
        const char* name;
        std::vector<RouteRow> rows;
        int excluded;
        bool found;
        const char* gateway;
        int index;
    };
    // In the first case priority 10 on device 3 beats 20, 30 and 40. The prefix route and the one
    // in table 1000 have priority 1 and the blackhole 0, so any of them would win if it were not
    // ruled out. The multipath route has no RTA_OIF; its index 6 comes from the hop.
    const Case cases[] = {
        {"lowest priority wins", rows, 0, true, "198.18.3.1", 3},
        {"excluding its device gives the next", rows, 3, true, "198.18.1.1", 2},
        {"first multipath hop", {rows[5]}, 0, true, "198.18.5.1", 6},
        {"an IPv6 next hop counts as no gateway", {rows[6]}, 0, true, "", 7},
        {"only non-candidates", {rows[2], rows[3], rows[4]}, 0, false, "", 0},
        {"the only route excluded", {rows[0]}, 2, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DefaultRoute chosen = chooseDefaultRoute(c.rows, c.excluded);
        EXPECT_EQ(chosen.found, c.found);
        EXPECT_EQ(chosen.gateway, c.gateway);
        EXPECT_EQ(chosen.index, c.index);
    }
}

TEST(HostNetworkTest, AddressesAndNeighbours)
{
    ifaddrmsg address{};
    address.ifa_family = AF_INET;
    address.ifa_prefixlen = 30;
    address.ifa_index = 5;
    // On a point-to-point link IFA_ADDRESS is the peer: IFA_LOCAL is ours.
    const ByteVector pointToPoint = payloadOf(
        address, concat({attribute(IFA_ADDRESS, ipv4(198, 18, 0, 2)), attribute(IFA_LOCAL, ipv4(198, 18, 0, 1))}));
    AddressRow row;
    // The family is returned apart from the row, so a caller can tell IPv4 entries from others.
    std::uint8_t family = 0;
    ASSERT_TRUE(readAddress(pointToPoint, row, family));
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(row.index, 5);
    EXPECT_EQ(row.prefixLength, 30);
    EXPECT_EQ(row.localText, "198.18.0.1");
    // Three bytes are too few for an IPv4 address, so the whole entry is refused, not just the
    // attribute.
    const ByteVector badLocal = payloadOf(address, attribute(IFA_LOCAL, ByteVector{198, 18, 0}));
    EXPECT_FALSE(readAddress(badLocal, row, family));

    ndmsg neighbour{};
    neighbour.ndm_family = AF_INET;
    neighbour.ndm_ifindex = 3;
    // Unlike the link and address tests, the state here is compared by its kernel constant; the
    // row keeps the raw value.
    neighbour.ndm_state = NUD_STALE;
    const ByteVector entry = payloadOf(
        neighbour,
        concat({attribute(NDA_DST, ipv4(198, 18, 2, 7)), attribute(NDA_LLADDR, ByteVector{2, 0, 0, 0, 0, 7})}));
    NeighbourRow read;
    ASSERT_TRUE(readNeighbour(entry, read, family));
    EXPECT_EQ(family, AF_INET);
    EXPECT_EQ(read.index, 3);
    EXPECT_EQ(read.addressText, "198.18.2.7");
    EXPECT_EQ(read.state, NUD_STALE);
    EXPECT_EQ(read.mac, (ByteVector{2, 0, 0, 0, 0, 7}));
    // A link-layer address of 40 bytes is refused outright and not cut to a shorter one.
    const ByteVector hugeAddress = payloadOf(neighbour, attribute(NDA_LLADDR, ByteVector(40, 1)));
    EXPECT_FALSE(readNeighbour(hugeAddress, read, family));
}

namespace {

// Answers scripted datagrams, one list per request.
class ScriptedTransport : public DumpTransport {
public:
    // The outer list has one entry per send(), the inner one a datagram per receive().
    std::deque<std::vector<ByteVector>> replies;
    // The sequence number of each request in order, including one whose send fails.
    std::vector<std::uint32_t> sequences;

    int send(Bytes request) override
    {
        nlmsghdr header{};
        // Copied out, since the request is only a run of bytes with no promised alignment for an
        // nlmsghdr.
        std::memcpy(&header, request.data(), sizeof header);
        EXPECT_EQ(header.nlmsg_len, request.size());
        EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST | NLM_F_DUMP);
        sequences.push_back(header.nlmsg_seq);
        // With no script left the send itself fails, which is how a test provokes an error at the
        // request.
        if (replies.empty())
            return EIO;
        // Replaces whatever an earlier request left unread, so a retry starts with its own reply.
        pending_ = replies.front();
        replies.pop_front();
        return 0;
    }

    int receive(std::vector<std::uint8_t>& datagram) override
    {
        // A script that ends without DONE looks like a socket with nothing more to read.
        if (pending_.empty())
            return EAGAIN;
        datagram = pending_.front();
        pending_.erase(pending_.begin());
        return 0;
    }

private:
    std::vector<ByteVector> pending_;
};

}  // namespace

TEST(HostNetworkTest, InterruptedDumpsAreRetriedUpToThreeTimes)
{
    const ByteVector lo = linkPayload(1, ARPHRD_LOOPBACK, attribute(IFLA_IFNAME, text("lo")));
    // A complete dump apart from the flag: the link arrives and DONE follows, but NLM_F_DUMP_INTR
    // says the data changed meanwhile and may be inconsistent.
    auto interrupted = [&](std::uint32_t sequence) {
        return std::vector<ByteVector>{message(RTM_NEWLINK, sequence, lo),
                                       done(sequence, NLM_F_DUMP_INTR)};
    };
    auto clean = [&](std::uint32_t sequence) {
        return std::vector<ByteVector>{message(RTM_NEWLINK, sequence, lo), done(sequence)};
    };

    std::vector<LinkRow> rows;
    int restarts = 0;
    auto collect = [&](Bytes payload) {
        LinkRow row;
        if (!readLink(payload, row))
            return false;
        rows.push_back(row);
        return true;
    };
    // Dropping the collected rows is the caller's part of a retry. Without it the first dump below
    // would end with three copies of lo instead of one.
    auto restart = [&] {
        ++restarts;
        rows.clear();
    };

    ScriptedTransport third;
    // Each attempt takes the next sequence number, so the scripted replies have to count up from
    // the 10 passed to runDump. Two interrupted attempts mean two restarts, and the third
    // succeeds.
    third.replies = {interrupted(10), interrupted(11), clean(12)};
    EXPECT_EQ(runDump(third, RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, 10, collect, restart), 0);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(third.sequences, (std::vector<std::uint32_t>{10, 11, 12}));

    rows.clear();
    restarts = 0;
    ScriptedTransport never;
    // One attempt and three retries use up the sequences 20 to 23. The clean reply for 24 is there
    // to show that it is not asked for: the result is EBUSY after four sends.
    never.replies = {interrupted(20), interrupted(21), interrupted(22), interrupted(23), clean(24)};
    EXPECT_EQ(runDump(never, RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, 20, collect, restart), EBUSY);
    EXPECT_EQ(never.sequences.size(), 4u);
    EXPECT_EQ(restarts, 3);

    // An error in the middle of a dump ends it at once.
    ScriptedTransport failing;
    failing.replies = {{message(RTM_NEWLINK, 30, lo), errorMessage(30, EACCES)}};
    EXPECT_EQ(runDump(failing, RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, 30, collect, restart), EACCES);
}

// The inventory reports a request that never went out apart from a reply
// that failed.
TEST(HostNetworkTest, DumpFailuresTellTheRequestFromTheReply)
{
    const ByteVector lo = linkPayload(1, ARPHRD_LOOPBACK, attribute(IFLA_IFNAME, text("lo")));
    // What the messages contain does not matter here, so every payload is accepted and nothing
    // needs clearing.
    auto collect = [](Bytes) { return true; };
    auto restart = [] {};
    struct Row {
        const char* what;
        std::vector<ByteVector> reply;  // none: the send fails
        bool sendFails;
        int error;
        bool atRequest;
    };
    // In "reply cut short" the link arrives but no DONE does, so the next receive gives EAGAIN.
    // That is a failure of the reply, as the request had gone out.
    const std::vector<Row> rows = {
        {"send refused", {}, true, EIO, true},
        {"error message", {errorMessage(40, EPERM)}, false, EPERM, false},
        {"reply cut short", {message(RTM_NEWLINK, 40, lo)}, false, EAGAIN, false},
        {"clean", {message(RTM_NEWLINK, 40, lo), done(40)}, false, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedTransport transport;
        // Leaving the replies empty makes the transport's send return EIO.
        if (!row.sendFails)
            transport.replies = {row.reply};
        // Starts with the opposite of the expected value, so the check fails if runDump leaves the
        // flag untouched, on success as well.
        bool atRequest = !row.atRequest;
        EXPECT_EQ(runDump(transport, RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, 40, collect, restart, &atRequest), row.error);
        EXPECT_EQ(atRequest, row.atRequest);
    }
}

TEST(HostNetworkTest, FakeChoosesTheDefaultRouteLikeTheHost)
{
    FakeHostNetwork fake;
    const int lan = fake.addLink("lan0", "", "198.18.1.2");
    const int wan = fake.addLink("wan0");
    // Gateway, link index and metric. As in the namespace test, the better route comes second, so
    // list order cannot give the right answer.
    fake.defaultRoutes = {{"198.18.1.1", lan, 20}, {"198.18.3.1", wan, 10}};
    DefaultRoute route;
    ASSERT_TRUE(fake.defaultRoute(0, route).ok());
    EXPECT_EQ(route.gateway, "198.18.3.1");
    EXPECT_EQ(route.name, "wan0");
    ASSERT_TRUE(fake.defaultRoute(wan, route).ok());
    EXPECT_EQ(route.name, "lan0");
    EXPECT_EQ(fake.addressRows[0].local, 0xC6120102u);
    {
        // While this object lives, current() must answer with it; after the block the real host is
        // back in place, so later tests are not left with a fake.
        ScopedFakeHostNetwork scoped;
        EXPECT_EQ(&HostNetwork::current(), &scoped);
    }
    EXPECT_EQ(&HostNetwork::current(), &HostNetwork::host());
}
