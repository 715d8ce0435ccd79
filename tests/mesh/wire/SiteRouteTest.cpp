/*
 * Checks the parsing of IPv4 site routes from text and JSON, the prefix-to-mask conversion, and
 * the test whether an address lies in a route. A route is accepted whole or reset to its defaults,
 * so no half-filled one remains after a refusal. The containment test checks the route again by
 * itself, because a caller can also fill the members by hand.
 */
#include "mesh/wire/SiteRoute.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

RyJsonObject parse(const char* text)
{
    return RyJsonDocument::fromJson(text).object();
}

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

}  // namespace

TEST(SiteRouteTest, RouteTextTable)
{
    struct Row {
        const char* name;
        const char* text;
        bool valid;
        const char* cidr;
        std::uint32_t network;
        std::int32_t prefixLength;
    };
    const Row rows[] = {
        {"plain /24", "10.0.0.0/24", true, "10.0.0.0/24", ip(10, 0, 0, 0), 24},
        {"shortest accepted", "10.0.0.0/8", true, "10.0.0.0/8", ip(10, 0, 0, 0), 8},
        {"longest accepted", "192.168.1.4/30", true, "192.168.1.4/30", ip(192, 168, 1, 4), 30},
        {"too wide", "10.0.0.0/7", false, "", 0, 0},
        {"point-to-point", "10.0.0.0/31", false, "", 0, 0},
        {"single host", "10.0.0.0/32", false, "", 0, 0},
        {"host bits set", "10.0.0.1/24", false, "", 0, 0},
        {"no slash", "10.0.0.0", false, "", 0, 0},
        {"no address", "/24", false, "", 0, 0},
        {"empty", "   ", false, "", 0, 0},
        {"prefix not a number", "10.0.0.0/abc", false, "", 0, 0},
        {"bad address", "10.0.0/24", false, "", 0, 0},
        {"blanks around the slash", " 10.0.0.0 / 24 ", true, "10.0.0.0/24", ip(10, 0, 0, 0), 24},
        {"hex prefix is rewritten in decimal", "10.0.0.0/0x18", true, "10.0.0.0/24", ip(10, 0, 0, 0), 24},
        {"octal prefix is rewritten in decimal", "10.0.0.0/030", true, "10.0.0.0/24", ip(10, 0, 0, 0), 24},
        {"address keeps its written form", "010.0.0.0/8", true, "010.0.0.0/8", ip(10, 0, 0, 0), 8},
        {"signed address part", "10.+1.0.0/16", false, "", 0, 0},
        {"blank inside the address", "10. 1.0.0/16", false, "", 0, 0},
        {"second slash makes the prefix text end early", "10.0.0.0/24/8", true, "10.0.0.0/24", ip(10, 0, 0, 0), 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SiteRoute route;
        // The stale id shows that parsing resets the whole route, on success as well as on
        // refusal.
        route.id = "left over";
        EXPECT_EQ(SiteRoute::parseCidr(row.text, route), row.valid);
        EXPECT_EQ(route.isValid(), row.valid);
        EXPECT_EQ(route.cidr, row.cidr);
        EXPECT_EQ(route.network, row.network);
        EXPECT_EQ(route.prefixLength, row.prefixLength);
        EXPECT_EQ(route.mask, row.valid ? prefixToMask(row.prefixLength) : 0u);
        EXPECT_EQ(route.id, "");

        // The text goes into the JSON without escaping, which works because no row contains a
        // quote or a backslash.
        const std::string json = R"({"id":"r1","cidr":")" + std::string(row.text) + "\"}";
        const SiteRoute read = SiteRoute::fromJson(parse(json.c_str()));
        EXPECT_EQ(read.isValid(), row.valid);
        EXPECT_EQ(read.cidr, row.cidr);
        // The id is valid in every row, yet it is dropped together with a refused cidr.
        EXPECT_EQ(read.id, row.valid ? "r1" : "");
    }
}

TEST(SiteRouteTest, JsonReaderDefaultsAndFlags)
{
    const SiteRoute plain = SiteRoute::fromJson(parse(R"({"cidr":"172.16.0.0/16"})"));
    EXPECT_TRUE(plain.isValid());
    // "routed" and the managed firewall are the values for absent keys.
    EXPECT_EQ(plain.mode, "routed");
    EXPECT_EQ(plain.id, "");
    EXPECT_EQ(plain.interfaceName, "");
    EXPECT_FALSE(plain.natEnabled);
    EXPECT_TRUE(plain.firewallManaged);

    const SiteRoute full = SiteRoute::fromJson(parse(R"({"cidr":"172.16.0.0/16","id":" r7 ","mode":" nat ",)"
                                                     R"("interfaceName":" eth1 ","natEnabled":1,"firewallManaged":false})"));
    EXPECT_EQ(full.id, "r7");
    EXPECT_EQ(full.mode, "nat");
    EXPECT_EQ(full.interfaceName, "eth1");
    // The number 1 counts as true here.
    EXPECT_TRUE(full.natEnabled);
    EXPECT_FALSE(full.firewallManaged);

    // Flags are only booleans or numbers; a text is no flag, and a present
    // "firewallManaged" that is no flag reads as false.
    const SiteRoute texts =
        SiteRoute::fromJson(parse(R"({"cidr":"172.16.0.0/16","natEnabled":"yes","firewallManaged":"on","mode":null})"));
    EXPECT_FALSE(texts.natEnabled);
    EXPECT_FALSE(texts.firewallManaged);
    // A null mode becomes the text "null"; the default "routed" applies only when the key is
    // missing.
    EXPECT_EQ(texts.mode, "null");

    const SiteRoute numberId = SiteRoute::fromJson(parse(R"({"cidr":"172.16.0.0/16","id":12})"));
    EXPECT_EQ(numberId.id, "12");

    // A refused cidr gives the default route, whatever else the object says.
    const SiteRoute refused =
        SiteRoute::fromJson(parse(R"({"cidr":"172.16.0.1/16","id":"r","natEnabled":true,"firewallManaged":false})"));
    EXPECT_FALSE(refused.isValid());
    EXPECT_EQ(refused.id, "");
    // The mode is empty here and not "routed", because that default is filled in only for an
    // accepted cidr.
    EXPECT_EQ(refused.mode, "");
    EXPECT_FALSE(refused.natEnabled);
    EXPECT_TRUE(refused.firewallManaged);

    // A bare number has neither an address nor a slash, so it is refused like a missing cidr.
    EXPECT_FALSE(SiteRoute::fromJson(parse(R"({"cidr":24})")).isValid());
    EXPECT_FALSE(SiteRoute::fromJson(parse("{}")).isValid());
}

TEST(SiteRouteTest, PrefixToMaskTable)
{
    // Lengths outside 1 to 32 are clamped to an empty or a full mask. Zero needs its own case,
    // since shifting a 32-bit value by 32 is undefined in C++.
    EXPECT_EQ(prefixToMask(0), 0u);
    EXPECT_EQ(prefixToMask(-3), 0u);
    EXPECT_EQ(prefixToMask(1), 0x80000000u);
    EXPECT_EQ(prefixToMask(24), 0xFFFFFF00u);
    EXPECT_EQ(prefixToMask(31), 0xFFFFFFFEu);
    EXPECT_EQ(prefixToMask(32), 0xFFFFFFFFu);
    EXPECT_EQ(prefixToMask(40), 0xFFFFFFFFu);
}

TEST(SiteRouteTest, ContainsAndAnyContains)
{
    SiteRoute wide;
    ASSERT_TRUE(SiteRoute::parseCidr("10.20.0.0/16", wide));
    SiteRoute narrow;
    ASSERT_TRUE(SiteRoute::parseCidr("192.168.5.0/24", narrow));

    EXPECT_TRUE(wide.contains(ip(10, 20, 0, 0)));
    EXPECT_TRUE(wide.contains(ip(10, 20, 255, 255)));
    EXPECT_FALSE(wide.contains(ip(10, 21, 0, 0)));

    // A hand-filled route with a /31 or a zero mask contains nothing, even
    // where its numbers would match.
    SiteRoute pointToPoint = narrow;
    // Only the prefix length changes and the /24 mask stays, so a comparison by mask alone would
    // still match 192.168.5.1.
    pointToPoint.prefixLength = 31;
    EXPECT_FALSE(pointToPoint.contains(ip(192, 168, 5, 1)));
    SiteRoute noMask = narrow;
    // With mask and network both zero, any address would match by numbers alone, which would send
    // all traffic to this route.
    noMask.mask = 0;
    noMask.network = 0;
    EXPECT_FALSE(noMask.contains(0));
    SiteRoute blankCidr = narrow;
    // The numbers stay usable, but a route whose text is blank counts as unset.
    blankCidr.cidr = "  ";
    EXPECT_FALSE(blankCidr.contains(ip(192, 168, 5, 1)));

    const RyList<SiteRoute> routes{wide, narrow};
    EXPECT_TRUE(anySiteRouteContains(routes, ip(192, 168, 5, 9)));
    EXPECT_TRUE(anySiteRouteContains(routes, ip(10, 20, 7, 1)));
    EXPECT_FALSE(anySiteRouteContains(routes, ip(192, 168, 6, 9)));
    EXPECT_FALSE(anySiteRouteContains(RyList<SiteRoute>(), 0));
    // Address 0 matches the numbers of the route without a mask, so the false result shows that
    // the list search applies the same validity check.
    EXPECT_FALSE(anySiteRouteContains(RyList<SiteRoute>{pointToPoint, noMask}, 0));
}
