/*
 * Checks how AddressAllocator turns text into IPv4 subnets and addresses and how it picks the next
 * free /24 in a pool and the next free host in a subnet. The helpers parse short literals into the
 * numeric types the allocator takes. Each test then walks a table of named rows, and a null
 * expectation stands for "no result". The allocator is called through static functions with the
 * taken values passed in, so rows share no state and their order does not matter.
 */
#include "server/coord/store/AddressAllocator.h"

#include <gtest/gtest.h>

namespace {

// The prefix limits here are wider than the 16 to 30 used in SubnetTexts. A bad literal is
// recorded as a test failure and a default subnet comes back, because ASSERT cannot be used in a
// function that returns a value.
Ipv4Subnet subnet(const char* text)
{
    Ipv4Subnet out;
    std::string error;
    EXPECT_TRUE(AddressAllocator::parseSubnet(text, 8, 30, out, &error)) << error;
    return out;
}

std::uint32_t address(const char* text)
{
    std::uint32_t out = 0;
    EXPECT_TRUE(AddressAllocator::parseAddress(text, out)) << text;
    return out;
}

}  // namespace

TEST(AddressAllocatorTest, NextFreeSubnet)
{
    const Ipv4Subnet pool = subnet("10.77.0.0/16");
    struct Row {
        const char* name;
        std::vector<Ipv4Subnet> taken;
        const char* next;  // null: none
    };
    const Row rows[] = {
        {"empty pool", {}, "10.77.0.0/24"},
        {"a gap", {subnet("10.77.0.0/24"), subnet("10.77.2.0/24")}, "10.77.1.0/24"},
        {"a wider taken subnet", {subnet("10.77.0.0/23")}, "10.77.2.0/24"},
        {"a narrower taken subnet", {subnet("10.77.0.128/25")}, "10.77.1.0/24"},
        {"outside the pool", {subnet("10.78.0.0/24")}, "10.77.0.0/24"},
        {"full pool", {subnet("10.77.0.0/16")}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<Ipv4Subnet> next = AddressAllocator::nextFreeSubnet(pool, row.taken);
        EXPECT_EQ(next ? next->text() : std::string("none"), row.next ? row.next : "none");
    }
    // A /25 holds 128 addresses, so a /24 cannot fit even when nothing is taken.
    EXPECT_FALSE(AddressAllocator::nextFreeSubnet(subnet("10.77.0.0/25"), {}).has_value());
    EXPECT_STREQ(AddressAllocator::kNoFreeSubnet, "No free subnet in the address pool");
}

TEST(AddressAllocatorTest, LowestFreeHost)
{
    struct Row {
        const char* name;
        const char* subnet;
        std::vector<const char*> unavailable;
        const char* next;  // null: none
    };
    // The unavailable list may come unsorted, as in the gap row. A /30 has four addresses, and
    // without the network, .1 and the broadcast only .2 is left.
    const Row rows[] = {
        {"first lease", "10.77.0.0/24", {}, "10.77.0.2"},
        {".2 in quarantine", "10.77.0.0/24", {"10.77.0.2"}, "10.77.0.3"},
        {"a gap", "10.77.0.0/24", {"10.77.0.2", "10.77.0.4", "10.77.0.3", "10.77.0.6"}, "10.77.0.5"},
        {"a /30 offers one", "10.77.0.0/30", {}, "10.77.0.2"},
        {"a full /30", "10.77.0.0/30", {"10.77.0.2"}, nullptr},
        {"a /16 past the first /24", "10.70.0.0/16", {}, "10.70.0.2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint32_t> unavailable;
        for (const char* text : row.unavailable)
            unavailable.push_back(address(text));
        const std::optional<std::uint32_t> next = AddressAllocator::lowestFreeHost(subnet(row.subnet), unavailable);
        EXPECT_EQ(next ? AddressAllocator::formatAddress(*next) : std::string("none"), row.next ? row.next : "none");
    }
    // A full /24 leaves out exactly the network, .1 and the broadcast.
    std::vector<std::uint32_t> all;
    // The loop collects 253 addresses, .2 to .254.
    for (std::uint32_t a = address("10.77.0.2"); a <= address("10.77.0.254"); ++a)
        all.push_back(a);
    EXPECT_FALSE(AddressAllocator::lowestFreeHost(subnet("10.77.0.0/24"), all).has_value());
    // Dropping the last entry frees .254 alone, which shows that the highest host can be leased.
    all.pop_back();
    EXPECT_EQ(AddressAllocator::formatAddress(*AddressAllocator::lowestFreeHost(subnet("10.77.0.0/24"), all)),
        "10.77.0.254");
    EXPECT_STREQ(AddressAllocator::kNoFreeAddress, "No free address in this VPN");
}

TEST(AddressAllocatorTest, SubnetTexts)
{
    struct Row {
        const char* text;
        const char* error;  // null: accepted
    };
    const Row rows[] = {
        {"10.77.0.0/24", nullptr},
        {"10.77.0.0/16", nullptr},
        {"10.77.0.4/30", nullptr},
        {"10.77.0.1/24", "Subnet has host bits set: 10.77.0.1/24"},
        {"10.0.0.0/8", "Subnet prefix must be from 16 to 30: 10.0.0.0/8"},
        {"10.77.0.0/31", "Subnet prefix must be from 16 to 30: 10.77.0.0/31"},
        {"10.77.0.0", "Invalid subnet: 10.77.0.0"},
        {"10.77.0.256/24", "Invalid subnet: 10.77.0.256/24"},
        {"10.77.00.0/24", "Invalid subnet: 10.77.00.0/24"},
        {"10.77.0.0/024", "Invalid subnet: 10.77.0.0/024"},
        {"10.77.0.0/24 ", "Invalid subnet: 10.77.0.0/24 "},
        {"", "Invalid subnet: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Ipv4Subnet out;
        std::string error;
        // The limits passed here are the ones quoted in the prefix errors. Leading zeros and a
        // trailing space count as invalid text, and the error repeats the input unchanged.
        const bool ok = AddressAllocator::parseSubnet(row.text, 16, 30, out, &error);
        EXPECT_EQ(ok, row.error == nullptr);
        if (!ok) {
            EXPECT_EQ(error, row.error);
        }
    }
}
