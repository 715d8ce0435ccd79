// Wildcard binds and multicast memberships, run by ry_netns_run in a
// network namespace of their own.
#include "core/platform/sock/Socket.h"

#include "support/netns/NetnsTestGuard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>

using namespace ry::plat::sock;

namespace {

// Creates a UDP socket and binds it, with port 0 for a free one. The options come before the bind
// because the kernel checks them there, and IPV6_V6ONLY cannot be changed afterwards. For IPv4,
// v6Only is ignored.
Socket boundUdp(Family family, const char* host, bool v6Only, std::uint16_t port = 0)
{
    int error = 0;
    Socket s = Socket::create(family, SocketType::Datagram, error);
    EXPECT_TRUE(s.valid()) << error;
    if (family == Family::IPv6) {
        EXPECT_EQ(s.setV6Only(v6Only), 0);
    }
    EXPECT_EQ(s.setReuseAddress(true), 0);
    EXPECT_EQ(s.bind(*SocketAddress::fromText(host, port)), 0);
    return s;
}

std::uint16_t portOf(const Socket& s)
{
    SocketAddress a;
    EXPECT_EQ(s.localAddress(a), 0);
    return a.port();
}

// Receives one datagram within 5 s; "" when none came.
std::string receiveOne(Socket& s, SocketAddress* from, int timeoutMs = 5000)
{
    pollfd p{s.nativeHandle(), POLLIN, 0};
    // The sockets do not block, so the wait happens here. A timeout, a failed receive and an empty
    // datagram all come back as the same empty string.
    if (::poll(&p, 1, timeoutMs) != 1)
        return {};
    char buffer[256];
    const IoResult r = s.recvFrom(buffer, sizeof buffer, from);
    return r.bytes > 0 ? std::string(buffer, static_cast<std::size_t>(r.bytes)) : std::string();
}

}  // namespace

TEST(SocketNetnsTest, IPv4GroupReachesIPv4AndDualStackMembers)
{
    // The skip comes before any socket is made, so no wildcard bind or group join happens outside
    // the test namespace.
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Row {
        const char* name;
        Family family;
        const char* wildcard;
    };
    const Row rows[] = {
        {"IPv4 socket", Family::IPv4, "0.0.0.0"},
        {"dual-stack IPv6 socket", Family::IPv6, "::"},
    };
    const auto group = *SocketAddress::fromText("239.1.2.3", 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With v6Only false, a socket bound to "::" also receives IPv4 traffic, which the second
        // row depends on.
        Socket member = boundUdp(row.family, row.wildcard, false);
        ASSERT_EQ(member.setIPv4Membership(true, group, nullptr), 0);
        SocketAddress to = group;
        // The group was built with port 0; the datagram has to carry the port the kernel gave the
        // member.
        to.setPort(portOf(member));
        Socket sender = boundUdp(Family::IPv4, "127.0.0.1", false);
        ASSERT_EQ(sender.sendTo("hello", 5, to).bytes, 5);
        SocketAddress from;
        EXPECT_EQ(receiveOne(member, &from), "hello");
        // Also holds for the dual-stack row, where the kernel reports an IPv4 sender as an
        // IPv4-mapped IPv6 address: the caller gets the plain IPv4 text.
        EXPECT_EQ(from.text(), "127.0.0.1");

        ASSERT_EQ(member.setIPv4Membership(false, group, nullptr), 0);
        ASSERT_EQ(sender.sendTo("after", 5, to).bytes, 5);
        // Silence is the expected result, so the whole timeout is spent; 300 ms keeps that short.
        EXPECT_EQ(receiveOne(member, nullptr, 300), "") << "a datagram arrived after the leave";
    }
}

TEST(SocketNetnsTest, IPv6GroupOnTheVethIndex)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const unsigned index = ry::test::testNamespaceVethIndex();
    // Interface indexes start at 1, so 0 means that no interface was found.
    ASSERT_NE(index, 0u);
    Socket member = boundUdp(Family::IPv6, "::", true);
    const auto group = *SocketAddress::fromText("ff15::1234", 0);
    ASSERT_EQ(member.setIPv6Membership(true, group, index), 0);
    SocketAddress to = group;
    to.setPort(portOf(member));
    Socket sender = boundUdp(Family::IPv6, "::", true);
    ASSERT_EQ(sender.sendTo("six", 3, to).bytes, 3);
    EXPECT_EQ(receiveOne(member, nullptr), "six");
    ASSERT_EQ(member.setIPv6Membership(false, group, index), 0);
}

TEST(SocketNetnsTest, WildcardBindConflictAndReuse)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    int error = 0;
    Socket first = boundUdp(Family::IPv4, "0.0.0.0", false);
    const std::uint16_t port = portOf(first);
    Socket plain = Socket::create(Family::IPv4, SocketType::Datagram, error);
    EXPECT_EQ(plain.bind(*SocketAddress::fromText("0.0.0.0", port)), kAddressInUse);
    Socket reusing = Socket::create(Family::IPv4, SocketType::Datagram, error);
    // For UDP both sockets need the option. The first got it in boundUdp, so this bind succeeds
    // where the plain one was refused.
    ASSERT_EQ(reusing.setReuseAddress(true), 0);
    EXPECT_EQ(reusing.bind(*SocketAddress::fromText("0.0.0.0", port)), 0);
}
