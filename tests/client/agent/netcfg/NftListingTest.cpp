#include "client/agent/NftListing.h"

#include <gtest/gtest.h>

namespace {

// Captured from nft 1.0.6: "nft -j -a list chain ip halvo forward" with two
// of the four rules of one route and a rule without comment.
const char* const kChainListing =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},)"
    R"( {"chain": {"family": "ip", "table": "halvo", "name": "forward", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "accept"}},)"
    R"( {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": 2,)"
    R"( "comment": "Halvo Mesh Gateway 198.18.2.0/24 mesh-in", "expr": [{"accept": null}]}},)"
    R"( {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": 3,)"
    R"( "comment": "Halvo Mesh Gateway 198.18.2.0/24 mesh-out", "expr": [{"accept": null}]}},)"
    R"( {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": 7,)"
    R"( "comment": "Halvo Mesh Gateway 198.18.2.0/24 mesh-in", "expr": [{"accept": null}]}},)"
    R"( {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": 9, "expr": [{"accept": null}]}}]})";

// Captured "nft -j list ruleset" with our table, a drop-policy forward chain,
// a forward chain holding a reject, a non-base chain with a drop, an input
// chain with a drop policy and a bridge forward chain.
const char* const kRuleset =
    R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
    R"( {"table": {"family": "ip", "name": "halvo", "handle": 1}},)"
    R"( {"chain": {"family": "ip", "table": "halvo", "name": "forward", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "accept"}},)"
    R"( {"rule": {"family": "ip", "table": "halvo", "chain": "forward", "handle": 2, "expr": [{"drop": null}]}},)"
    R"( {"chain": {"family": "inet", "table": "other", "name": "fw", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "drop"}},)"
    R"( {"chain": {"family": "ip", "table": "filter", "name": "FORWARD", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "accept"}},)"
    R"( {"chain": {"family": "ip", "table": "filter", "name": "plain", "handle": 4}},)"
    R"( {"chain": {"family": "ip", "table": "filter", "name": "INPUT", "handle": 5, "type": "filter",)"
    R"( "hook": "input", "prio": 0, "policy": "drop"}},)"
    R"( {"chain": {"family": "bridge", "table": "br", "name": "fw", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "drop"}},)"
    R"( {"chain": {"family": "ip", "table": "quiet", "name": "fw", "handle": 1, "type": "filter",)"
    R"( "hook": "forward", "prio": 0, "policy": "accept"}},)"
    R"( {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 2, "expr": [{"match": {"op": "==",)"
    R"( "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "1.2.3.4"}},)"
    R"( {"reject": {"type": "icmp", "expr": "port-unreachable"}}]}},)"
    R"( {"rule": {"family": "ip", "table": "filter", "chain": "plain", "handle": 6, "expr": [{"drop": null}]}},)"
    R"( {"rule": {"family": "ip", "table": "quiet", "chain": "fw", "handle": 2, "expr": [{"accept": null}]}}]})";

}  // namespace

TEST(NftListingTest, HandlesByComment)
{
    std::vector<long long> handles;
    ASSERT_TRUE(NftListing::ruleHandles(kChainListing, "Halvo Mesh Gateway 198.18.2.0/24 mesh-in", handles));
    EXPECT_EQ(handles, (std::vector<long long>{2, 7}));
    ASSERT_TRUE(NftListing::ruleHandles(kChainListing, "Halvo Mesh Gateway 198.18.2.0/24 lan-in", handles));
    EXPECT_TRUE(handles.empty());
    // Comparison is exact: a prefix of a name is another name.
    ASSERT_TRUE(NftListing::ruleHandles(kChainListing, "Halvo Mesh Gateway 198.18.2.0/24", handles));
    EXPECT_TRUE(handles.empty());
    EXPECT_EQ(NftListing::ruleCount(kChainListing), 4);
    EXPECT_EQ(NftListing::ruleCount(R"({"nftables": [{"metainfo": {}}, {"chain": {"name": "forward"}}]})"), 0);
}

TEST(NftListingTest, NotAListing)
{
    const char* const texts[] = {"", "Error: No such file or directory", "[]", R"({"nftables": {}})", "{broken"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::vector<long long> handles{5};
        EXPECT_FALSE(NftListing::ruleHandles(text, "x", handles));
        EXPECT_TRUE(handles.empty());
        EXPECT_EQ(NftListing::ruleCount(text), -1);
        EXPECT_TRUE(NftListing::blockingForwardChains(text, "halvo").empty());
    }
}

TEST(NftListingTest, BlockingForwardChains)
{
    // Our own table is never reported, even with a drop in it; bridge
    // chains, input chains, non-base chains and accepting chains are not.
    EXPECT_EQ(NftListing::blockingForwardChains(kRuleset, "halvo"),
              (std::vector<RyString>{"inet other fw", "ip filter FORWARD"}));
}
