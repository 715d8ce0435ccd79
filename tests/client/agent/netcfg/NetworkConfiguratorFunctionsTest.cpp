/*
 * Checks the pure text helpers behind the network configurator: IPv4 parsing and canonical form,
 * network and mask calculation, interface name screening, and the strings that identify site
 * routes and firewall rules. No host state is read or changed.
 */
#include "client/agent/NetworkConfiguratorFunctions.h"

#include "mesh/wire/SiteRoute.h"

#include <gtest/gtest.h>

TEST(NetworkConfiguratorFunctionsTest, TextRules)
{
    struct Row {
        const char* text;
        bool valid;
        const char* canonical;
    };
    // Leading zeros are decimal, so 010 becomes 10 and not octal 8. White space is accepted around
    // the address but not inside it, and an invalid text has an empty canonical form.
    const Row rows[] = {
        {"198.18.0.1", true, "198.18.0.1"},   {" 198.18.0.1\t", true, "198.18.0.1"},
        {"010.001.002.003", true, "10.1.2.3"}, {"0.0.0.0", true, "0.0.0.0"},
        {"256.0.0.1", false, ""},             {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},             {"1..2.3", false, ""},
        {"1.2.3.4x", false, ""},              {"+1.2.3.4", false, ""},
        {"1.2.3. 4", false, ""},              {"", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(isValidIPv4(row.text), row.valid);
        EXPECT_EQ(canonicalIPv4(row.text), row.canonical);
    }
    // parseIPv4 does not trim.
    EXPECT_EQ(parseIPv4(" 1.2.3.4"), 0u);
    // The first octet lands in the highest byte.
    EXPECT_EQ(parseIPv4("1.2.3.4"), 0x01020304u);

    RyString network;
    RyString mask;
    // For prefix 24 the last octet is masked away, so .77 becomes .0. Prefixes from 1 to 32 are
    // accepted; 0 and 33 are refused.
    EXPECT_TRUE(ipv4NetworkAndMask("198.18.0.77", 24, network, mask));
    EXPECT_EQ(network, "198.18.0.0");
    EXPECT_EQ(mask, "255.255.255.0");
    EXPECT_TRUE(ipv4NetworkAndMask("198.18.0.77", 32, network, mask));
    EXPECT_EQ(mask, "255.255.255.255");
    EXPECT_TRUE(ipv4NetworkAndMask("0.0.0.0", 1, network, mask));
    EXPECT_FALSE(ipv4NetworkAndMask("198.18.0.77", 0, network, mask));
    EXPECT_FALSE(ipv4NetworkAndMask("198.18.0.77", 33, network, mask));
    EXPECT_FALSE(ipv4NetworkAndMask("x", 24, network, mask));

    for (const char* unsafe : {"", "a\"b", "a%b", "a&b", "a<b", "a>b", "a^b", "a|b", "a\tb"})
        EXPECT_FALSE(isSafeInterfaceName(unsafe)) << unsafe;
    // Spaces and non-ASCII bytes are allowed in a name.
    EXPECT_TRUE(isSafeInterfaceName("Ethernet 2"));
    EXPECT_TRUE(isSafeInterfaceName("\xc3\xa9"));

    SiteRoute a;
    ASSERT_TRUE(SiteRoute::parseCidr("010.20.0.0/16", a));
    a.interfaceName = " lan0 ";
    SiteRoute b;
    ASSERT_TRUE(SiteRoute::parseCidr("10.30.0.0/24", b));
    b.natEnabled = true;
    b.firewallManaged = false;
    SiteRoute invalid;
    // The route's text goes in as written, so 010 keeps its zero. The invalid route is skipped
    // without leaving an empty place between the bars. With the flag set, the trimmed interface
    // name, the NAT mode and the firewall mode are added.
    EXPECT_EQ(siteRoutesSignature({a, invalid, b}, false), "010.20.0.0/16|10.30.0.0/24");
    EXPECT_EQ(siteRoutesSignature({a, invalid, b}, true), "010.20.0.0/16@lan0:routed:fw|10.30.0.0/24@:nat:nofw");
    EXPECT_EQ(siteRoutesSignature({invalid}, true), "");
    // The rule name uses the parsed network, never the text as written.
    EXPECT_EQ(gatewayFirewallRuleName(a, "mesh-in"), "Halvo Mesh Gateway 10.20.0.0/16 mesh-in");
}
