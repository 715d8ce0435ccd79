#include "server/coord/SignInLimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

SignInLimiter::Settings small(int maxFailures, std::int64_t windowMs, std::size_t maxKeys,
    std::size_t aggregateAfter = 1000000)
{
    SignInLimiter::Settings settings;
    settings.maxFailures = maxFailures;
    settings.windowMs = windowMs;
    settings.maxEmails = maxKeys;
    settings.maxSources = maxKeys;
    settings.aggregateSourcesAfter = aggregateAfter;
    return settings;
}

std::string ipv6Source(int i)
{
    char text[64];
    std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", (i >> 16) & 0xffff, i & 0xffff, i + 1);
    return text;
}

}  // namespace

TEST(SignInLimiterTest, SlidingWindow)
{
    SignInLimiter limiter(small(3, 1000, 100));
    for (int t : {0, 100, 200})
        limiter.recordFailure("k", "", t);
    EXPECT_TRUE(limiter.isBlocked("k", "", 300));
    EXPECT_TRUE(limiter.isBlocked("k", "", 999));
    EXPECT_FALSE(limiter.isBlocked("k", "", 1000)) << "the first failure left the window";
    EXPECT_FALSE(limiter.isBlocked("other", "", 300));
    limiter.recordFailure("k", "", 1000);
    EXPECT_TRUE(limiter.isBlocked("k", "", 1050));
    limiter.clear("k");
    EXPECT_FALSE(limiter.isBlocked("k", "", 1050));
}

// An e-mail and a source are separate records: a source that failed against
// many e-mails is refused for any e-mail; clearing an e-mail keeps its
// source's failures; the same text as e-mail and source are two records.
TEST(SignInLimiterTest, EmailsAndSourcesAreCountedApart)
{
    SignInLimiter limiter(small(3, 1000, 100));
    for (const char* email : {"a@x", "b@x", "c@x"})
        limiter.recordFailure(email, "192.0.2.7", 0);
    EXPECT_EQ(limiter.emailCount(), 3u);
    EXPECT_EQ(limiter.sourceCount(), 1u);
    EXPECT_TRUE(limiter.isBlocked("fresh@x", "192.0.2.7", 1));
    EXPECT_FALSE(limiter.isBlocked("a@x", "192.0.2.8", 1));
    limiter.clear("a@x");
    EXPECT_TRUE(limiter.isBlocked("a@x", "192.0.2.7", 1));
    for (int i = 0; i < 3; ++i)
        limiter.recordFailure("192.0.2.9", "", i);
    EXPECT_FALSE(limiter.isBlocked("d@x", "192.0.2.9", 5));
}

// The attack: a target e-mail locked, then a flood of failed sign-ins from
// fresh IPv6 addresses against fresh e-mails, far past the tables' size.
// The target stays locked until its own window ends, and memory stays
// bounded.
TEST(SignInLimiterTest, FloodFromFreshSourcesCannotUnlockAnEmail)
{
    SignInLimiter limiter(small(5, 15 * 60 * 1000, 1000, 100));
    for (int i = 0; i < 5; ++i)
        limiter.recordFailure("target@x", "198.51.100.1", i);
    ASSERT_TRUE(limiter.isBlocked("target@x", "203.0.113.5", 10));
    for (int i = 0; i < 20000; ++i)
        limiter.recordFailure("fresh" + std::to_string(i) + "@x", ipv6Source(i), 100 + i);
    EXPECT_LE(limiter.emailCount(), 1000u);
    EXPECT_LE(limiter.sourceCount(), 1000u);
    EXPECT_TRUE(limiter.isBlocked("target@x", "203.0.113.5", 30000));
    EXPECT_TRUE(limiter.isBlocked("target@x", "203.0.113.5", 15 * 60 * 1000 - 1));
    EXPECT_FALSE(limiter.isBlocked("target@x", "203.0.113.5", 15 * 60 * 1000 + 5));
}

// A partly guessed e-mail is not the first to make room either: records
// with fewer failures go before it.
TEST(SignInLimiterTest, RecordsWithFewestFailuresMakeRoomFirst)
{
    SignInLimiter limiter(small(5, 1000000, 3));
    for (int i = 0; i < 4; ++i)
        limiter.recordFailure("target@x", "", i);
    limiter.recordFailure("b@x", "", 10);
    limiter.recordFailure("b@x", "", 11);
    for (int i = 0; i < 50; ++i)
        limiter.recordFailure("fresh" + std::to_string(i) + "@x", "", 20 + i);
    EXPECT_EQ(limiter.emailCount(), 3u);
    limiter.recordFailure("target@x", "", 100);
    EXPECT_TRUE(limiter.isBlocked("target@x", "", 101));
    // Only locked e-mails and no room: a new e-mail is not counted by
    // e-mail, and none of the locked ones is dropped.
    SignInLimiter full(small(1, 1000000, 2));
    full.recordFailure("a@x", "", 0);
    full.recordFailure("b@x", "", 0);
    full.recordFailure("c@x", "", 1);
    EXPECT_TRUE(full.isBlocked("a@x", "", 2));
    EXPECT_TRUE(full.isBlocked("b@x", "", 2));
    EXPECT_FALSE(full.isBlocked("c@x", "", 2));
    // Once a lock's window ended, its record makes room.
    SignInLimiter expiring(small(1, 100, 2));
    expiring.recordFailure("a@x", "", 0);
    expiring.recordFailure("b@x", "", 50);
    expiring.recordFailure("c@x", "", 120);
    EXPECT_TRUE(expiring.isBlocked("c@x", "", 121));
    EXPECT_TRUE(expiring.isBlocked("b@x", "", 121));
}

// Past the threshold a new source is counted under its network: fresh
// addresses of one /64 (or /24) are refused together, while sources known
// before keep their own record and other networks stay free.
TEST(SignInLimiterTest, SourcesPastTheThresholdAreCountedByNetwork)
{
    SignInLimiter limiter(small(3, 1000000, 100, 2));
    limiter.recordFailure("a@x", "192.0.2.1", 0);
    limiter.recordFailure("a@x", "2001:db8::1", 0);
    for (int i = 0; i < 3; ++i)
        limiter.recordFailure("e" + std::to_string(i) + "@x", "2001:db8:0:0:" + std::to_string(i + 2) + "::9", 1);
    EXPECT_TRUE(limiter.isBlocked("z@x", "2001:db8::abcd", 2)) << "another address of the locked /64";
    EXPECT_FALSE(limiter.isBlocked("z@x", "2001:db8:0:1::1", 2)) << "the next /64";
    for (int i = 0; i < 3; ++i)
        limiter.recordFailure("f" + std::to_string(i) + "@x", "198.51.100." + std::to_string(10 + i), 3);
    EXPECT_TRUE(limiter.isBlocked("z@x", "198.51.100.200", 4));
    EXPECT_TRUE(limiter.isBlocked("z@x", "::ffff:198.51.100.7", 4)) << "the same /24 through a dual-stack socket";
    EXPECT_FALSE(limiter.isBlocked("z@x", "198.51.101.1", 4));
    EXPECT_FALSE(limiter.isBlocked("z@x", "192.0.2.1", 4)) << "a known source keeps its own count";
    EXPECT_EQ(limiter.sourceCount(), 4u);
}

TEST(SignInLimiterTest, SourceNetworks)
{
    struct Case {
        const char* address;
        const char* network;
    };
    const Case cases[] = {
        {"192.0.2.77", "192.0.2.0/24"},
        {"::ffff:192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::6", "2001:db8:1:2::/64"},
        {"2001:db8::1", "2001:db8:0:0::/64"},
        {"::1", "0:0:0:0::/64"},
        {"fe80::1%eth0", "fe80:0:0:0::/64"},
        {"::", "0:0:0:0::/64"},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1::2::3", ""},
        {"2001:db8:::1", ""},
        {"192.0.2", ""},
        {"192.0.2.256", ""},
        {"host.example", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignInLimiter::sourceNetwork(c.address), c.network) << c.address;
}
