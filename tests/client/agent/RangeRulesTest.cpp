// The range-list reader, its address rule and the filters every packet read
// from the adapter passes.
#include "client/agent/RangeRules.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/mesh/MeshPacketFilter.h"
#include "tests/client/agent/support/Ipv4Packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using agenttest::Ipv4Packet;
using agenttest::bytesOf;
using Entry = RangeRules::Entry;

namespace {

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// The packet threads' copy of the same filters, as the agent hands it over.
bool rangeRulesMeshFilterPasses(const AgentSettings& s, const RangeRules& rules, const RyByteArray& packet)
{
    // Protocol, addresses, ports and mode are copied from the settings as they stand. A field
    // missed here would leave the packet threads' filter at its default and make the two filters
    // disagree.
    MeshTunFilterSettings filter;
    filter.protocol = s.filterProtocol;
    filter.sourceIp = s.filterSrcIp;
    filter.destinationIp = s.filterDstIp;
    filter.portMin = s.filterPortMin;
    filter.portMax = s.filterPortMax;
    filter.rangeMode = s.vpnRangeMode;
    // The ranges come from the entries `rules` has already parsed and not from the settings' text,
    // so both filters work on the same networks and masks. applyRangeRules has to run first for a
    // list to have any effect.
    for (const Entry& entry : rules.allowedRanges())
        filter.allowedRanges.push_back({entry.network, entry.mask});
    for (const Entry& entry : rules.blockedRanges())
        filter.blockedRanges.push_back({entry.network, entry.mask});
    // The filter is built anew for each call, so nothing it might remember carries over from one
    // packet or filter text to the next.
    return MeshPacketFilter(filter).passes(reinterpret_cast<const std::uint8_t*>(packet.data()),
                                           static_cast<std::size_t>(packet.size()));
}

}  // namespace

TEST(RangeRulesTest, ParseRangeListTable)
{
    struct Row {
        const char* name;
        const char* text;
        std::vector<Entry> expected;
    };
    const std::vector<Row> rows = {
        {"the mixed list", "10.0.0.0/8, \t192.168.1.5 \t,, bad, 10.1.2.3/33, 1.2.3.4/-1",
         {{ip(10, 0, 0, 0), 0xFF000000u}, {ip(192, 168, 1, 5), 0xFFFFFFFFu}}},
        {"host bits masked off", "10.1.2.3/8", {{ip(10, 0, 0, 0), 0xFF000000u}}},
        {"everything", "0.0.0.0/0", {{0, 0}}},
        {"a lone 0.0.0.0", "0.0.0.0", {}},
        {"nothing after the slash is prefix 0", "10.0.0.0/", {{0, 0}}},
        {"a blank and a sign before the prefix", "10.9.0.0/ +16", {{ip(10, 9, 0, 0), 0xFFFF0000u}}},
        {"an octet above 255", "300.1.1.1, 300.1.1.1/24", {}},
        {"prefix 33", "10.0.0.0/33", {}},
        {"a prefix past any integer", "10.0.0.0/99999999999, 10.0.0.0/-99999999999", {}},
        {"a prefix that wraps to 8 in 32 bits", "10.0.0.0/4294967304", {}},
        {"no address before the slash", "/33, /8", {}},
        {"text after the address", "10.0.0.1abc", {{ip(10, 0, 0, 1), 0xFFFFFFFFu}}},
        {"duplicates stay, in order", "10.0.0.1,10.0.0.1",
         {{ip(10, 0, 0, 1), 0xFFFFFFFFu}, {ip(10, 0, 0, 1), 0xFFFFFFFFu}}},
        {"empty", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The list starts with an entry no row expects, so a reader that appended instead of
        // replacing would fail every row, including those that expect an empty list.
        std::vector<Entry> list = {{1, 1}};
        RangeRules::parseRangeList(row.text, list);
        EXPECT_EQ(list, row.expected);
    }
}

TEST(RangeRulesTest, TheAddressRuleReadsFourNumbersFromTheStart)
{
    struct Row {
        const char* text;
        bool parses;
        std::uint32_t value;
    };
    const std::vector<Row> rows = {
        {"10.0.0.1abc", true, ip(10, 0, 0, 1)}, {"0.0.0.0", true, 0},   {"255.255.255.255", true, 0xFFFFFFFFu},
        {"1.2.3", false, 0},                    {"1.2.3.256", false, 0}, {" 1.2.3.4", false, 0},
        {"1..2.3", false, 0},                   {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        std::uint32_t value = 7;
        EXPECT_EQ(RangeRules::parseRangeAddress(row.text, value), row.parses);
        // The value counts only after a successful parse; what a failed one leaves in it is not
        // part of the rule.
        if (row.parses) {
            EXPECT_EQ(value, row.value);
        }
    }
}

TEST(RangeRulesTest, ApplyLogsTheCountOfEachListThatIsNotEmpty)
{
    AgentSettings s;
    s.vpnAllowedRanges = "10.0.0.0/8, \t192.168.1.5 \t,, bad, 10.1.2.3/33, 1.2.3.4/-1";
    s.vpnBlockedRanges = "bad";
    RangeRules rules;
    std::vector<std::string> lines;
    rules.applyRangeRules(s, [&](const RyString& line) { lines.push_back(line.toStdString()); });
    // The blocked text holds only "bad", which leaves that list empty, and so it gets no line of
    // its own. The 2 counts the entries kept and not the items in the text.
    EXPECT_EQ(lines, (std::vector<std::string>{"Allowed ranges updated (2 entries)"}));
    EXPECT_EQ(rules.allowedRanges().size(), 2u);
    EXPECT_TRUE(rules.blockedRanges().empty());
}

TEST(RangeRulesTest, PacketPassesFiltersTable)
{
    auto packet = [](int protocol, const char* destination, int sourcePort = 40000, int destinationPort = 5000) {
        Ipv4Packet p;
        p.protocol = protocol;
        p.destination = destination;
        p.sourcePort = sourcePort;
        p.destinationPort = destinationPort;
        if (protocol == 1)
            p.payload = std::string(8, '\0');
        return p.array();
    };
    Ipv4Packet tcp;
    tcp.protocol = 6;
    // 20 bytes of IPv4 header and 3 of TCP: the two ports take 4 bytes, so the second one is cut
    // in half.
    const std::string shortTcp = tcp.bytes().substr(0, 23);
    std::string v6(40, '\0');
    v6[0] = 0x60;

    struct Row {
        const char* name;
        std::function<void(AgentSettings&)> set;
        RyByteArray packet;
        bool passes;
    };
    // The protocol setting has numbers of its own, 1 for TCP, 2 for UDP and 3 for ICMP, which are
    // not the protocol numbers in the packet. A number outside these, like 9, filters nothing.
    const std::vector<Row> rows = {
        {"protocol 1 takes TCP", [](AgentSettings& s) { s.filterProtocol = 1; }, packet(6, "10.6.7.2"), true},
        {"protocol 1 refuses UDP", [](AgentSettings& s) { s.filterProtocol = 1; }, packet(17, "10.6.7.2"), false},
        {"protocol 2 takes UDP", [](AgentSettings& s) { s.filterProtocol = 2; }, packet(17, "10.6.7.2"), true},
        {"protocol 2 refuses ICMP", [](AgentSettings& s) { s.filterProtocol = 2; }, packet(1, "10.6.7.2"), false},
        {"protocol 3 takes ICMP", [](AgentSettings& s) { s.filterProtocol = 3; }, packet(1, "10.6.7.2"), true},
        {"protocol 3 refuses TCP", [](AgentSettings& s) { s.filterProtocol = 3; }, packet(6, "10.6.7.2"), false},
        {"protocol 9 takes all", [](AgentSettings& s) { s.filterProtocol = 9; }, packet(1, "10.6.7.2"), true},
        {"the exact source text", [](AgentSettings& s) { s.filterSrcIp = "10.6.7.1"; }, packet(17, "10.6.7.2"), true},
        {"a source text with a blank", [](AgentSettings& s) { s.filterSrcIp = "10.6.7.1 "; }, packet(17, "10.6.7.2"),
         false},
        {"another destination", [](AgentSettings& s) { s.filterDstIp = "10.6.7.3"; }, packet(17, "10.6.7.2"), false},
        {"port 80 to 5000 in 80..80",
         [](AgentSettings& s) {
             // One port inside the range is enough: the source port 80 lets the packet through
             // although 5000 lies outside 80..80.
             s.filterPortMin = 80;
             s.filterPortMax = 80;
         },
         packet(6, "10.6.7.2", 80, 5000), true},
        {"port 5000 to 5001 outside 80..80",
         [](AgentSettings& s) {
             s.filterPortMin = 80;
             s.filterPortMax = 80;
         },
         packet(6, "10.6.7.2", 5000, 5001), false},
        {"a TCP buffer too short for ports skips the test",
         [](AgentSettings& s) {
             // The same range as in the rows above, but the ports can't be read from 23 bytes, so
             // the port test is left out instead of counting as a miss.
             s.filterPortMin = 80;
             s.filterPortMax = 80;
         },
         bytesOf(shortTcp), true},
        {"mode 1 with an empty list", [](AgentSettings& s) { s.vpnRangeMode = 1; }, packet(17, "8.8.8.8"), true},
        {"mode 1 outside the list",
         [](AgentSettings& s) {
             s.vpnRangeMode = 1;
             s.vpnAllowedRanges = "10.0.0.0/8";
         },
         packet(17, "8.8.8.8"), false},
        {"mode 1 inside the list",
         [](AgentSettings& s) {
             s.vpnRangeMode = 1;
             s.vpnAllowedRanges = "10.0.0.0/8";
         },
         packet(17, "10.200.0.1"), true},
        {"mode 2 blocks a listed host",
         [](AgentSettings& s) {
             // An address without a slash is a range of one host, so only this exact destination
             // is blocked.
             s.vpnRangeMode = 2;
             s.vpnBlockedRanges = "10.6.7.2";
         },
         packet(17, "10.6.7.2"), false},
        {"mode 2 never blocks a group",
         [](AgentSettings& s) {
             s.vpnRangeMode = 2;
             s.vpnBlockedRanges = "0.0.0.0/0";
         },
         packet(17, "224.0.0.251"), true},
        {"mode 2 never blocks the broadcast",
         [](AgentSettings& s) {
             s.vpnRangeMode = 2;
             s.vpnBlockedRanges = "0.0.0.0/0";
         },
         packet(17, "255.255.255.255"), true},
        {"mode 7 restricts nothing",
         [](AgentSettings& s) {
             // The list would block this destination in mode 2. An unknown mode has to ignore it.
             s.vpnRangeMode = 7;
             s.vpnBlockedRanges = "0.0.0.0/0";
         },
         packet(17, "10.6.7.2"), true},
        {"IPv6 passes everything",
         [](AgentSettings& s) {
             s.filterProtocol = 1;
             s.vpnRangeMode = 1;
             s.vpnAllowedRanges = "10.0.0.0/8";
         },
         bytesOf(v6), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AgentSettings s;
        row.set(s);
        RangeRules rules;
        // The list texts take effect only once they are parsed here, so this comes after `row.set`
        // and before either filter is asked. The other settings are read from `s` at the time of
        // the check.
        rules.applyRangeRules(s, [](const RyString&) {});
        EXPECT_EQ(rules.packetPassesFilters(row.packet, s), row.passes);
        // Both filters must give the same answer for each row. A rule changed in one and not in
        // the other shows up here.
        EXPECT_EQ(rangeRulesMeshFilterPasses(s, rules, row.packet), row.passes) << "the packet threads' filter";
    }
}

TEST(RangeRulesTest, AnAddressFilterFollowsItsTextAndMatchesOnlyTheExactDottedForm)
{
    AgentSettings s;
    RangeRules rules;
    const RyByteArray packet = Ipv4Packet{}.array();  // 10.6.7.1 -> 10.6.7.2
    struct Step {
        const char* source;
        bool passes;
    };
    const std::vector<Step> steps = {
        {"10.6.7.1", true}, {"10.6.7.9", false}, {"010.6.7.1", false}, {"10.6.7.1abc", false},
        {"10.6.7.1", true},  {"10.6.7.01", false}, {"10.6.7.1 ", false}, {"10.6.7.1.", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.source);
        s.filterSrcIp = step.source;
        // No applyRangeRules is called between the steps: a new address text has to count on the
        // very next packet.
        EXPECT_EQ(rules.packetPassesFilters(packet, s), step.passes);
        EXPECT_EQ(rangeRulesMeshFilterPasses(s, rules, packet), step.passes) << "the packet threads' filter";
    }
}

TEST(RangeRulesTest, TheUnspecifiedAddressIsAnExactFilterText)
{
    // 0.0.0.0 is "does not parse" only for a range entry; as a filter text it
    // is the formatted source of a packet sent before an address is known.
    AgentSettings s;
    s.filterSrcIp = "0.0.0.0";
    Ipv4Packet p;
    p.source = "0.0.0.0";
    const RyByteArray packet = p.array();
    RangeRules rules;
    EXPECT_TRUE(rules.packetPassesFilters(packet, s));
    EXPECT_TRUE(rangeRulesMeshFilterPasses(s, rules, packet));
    s.filterSrcIp = "0.0.0.00";
    EXPECT_FALSE(rules.packetPassesFilters(packet, s));
    EXPECT_FALSE(rangeRulesMeshFilterPasses(s, rules, packet));
}
