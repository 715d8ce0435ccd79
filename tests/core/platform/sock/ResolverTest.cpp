/*
 * Checks name resolution at three levels: the real system resolver, a scripted fake, and a wrapper
 * that forwards to another resolver. The system cases look up names answered locally and compare
 * error codes, families and ports. The fake cases first script answers or failures, then resolve,
 * so the script has to be in place before the lookup. Which resolver `current()` returns is
 * process-wide state, and a scoped object swaps it for one block.
 */
#include "core/platform/sock/Resolver.h"

#include "core/platform/fake/sock/FakeResolver.h"

#include <algorithm>
#include <gtest/gtest.h>

using namespace ry::plat::sock;

namespace {

// Keeps the order of the result, so comparing the returned vector with a literal list checks order
// as well as content.
std::vector<std::string> texts(const ResolveResult& r)
{
    std::vector<std::string> out;
    for (const SocketAddress& a : r.addresses)
        out.push_back(a.text());
    return out;
}

}  // namespace

// Only names the machine answers itself: literals, "localhost", and a name
// under .invalid, which the C library refuses before any query.
TEST(ResolverTest, SystemAnswers)
{
    Resolver& system = Resolver::system();
    {
        SCOPED_TRACE("IPv4 literal, stream");
        const ResolveResult r = system.resolve("127.0.0.1", 8080, {Family::Unspecified, SocketType::Stream, false});
        ASSERT_EQ(r.error, 0);
        // Exactly one entry is required: a resolver that listed the literal once per socket type
        // would fail here.
        ASSERT_EQ(r.addresses.size(), 1u);
        EXPECT_EQ(r.addresses[0].text(), "127.0.0.1");
        EXPECT_EQ(r.addresses[0].port(), 8080);
    }
    {
        SCOPED_TRACE("IPv6 literal, datagram");
        const ResolveResult r = system.resolve("::1", 53, {Family::Unspecified, SocketType::Datagram, false});
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(r.addresses.size(), 1u);
        EXPECT_EQ(r.addresses[0].family(), Family::IPv6);
    }
    {
        SCOPED_TRACE("localhost gives loopback addresses");
        const ResolveResult r = system.resolve("localhost", 1, {Family::Unspecified, SocketType::Stream, false});
        ASSERT_EQ(r.error, 0);
        ASSERT_FALSE(r.addresses.empty());
        // Either loopback form is accepted, in whatever order and number the machine's own
        // configuration gives them.
        for (const std::string& t : texts(r))
            EXPECT_TRUE(t == "127.0.0.1" || t == "::1") << t;
    }
    {
        SCOPED_TRACE("unknown name maps to 11001");
        const ResolveResult r = system.resolve("no such host.invalid", 80, {});
        EXPECT_EQ(r.error, 11001);
        EXPECT_TRUE(r.addresses.empty());
    }
    {
        SCOPED_TRACE("family hint excludes the other family");
        const ResolveResult r = system.resolve("::1", 80, {Family::IPv4, SocketType::Stream, false});
        // Only failure is required here; the particular code is left open.
        EXPECT_NE(r.error, 0);
    }
    {
        SCOPED_TRACE("passive wildcard lists IPv4 and IPv6 wildcards");
        // A null host with the passive flag set asks for addresses to bind to rather than a peer
        // to reach.
        const ResolveResult r = system.resolve(nullptr, 5000, {Family::Unspecified, SocketType::Datagram, true});
        ASSERT_EQ(r.error, 0);
        const auto all = texts(r);
        // The IPv4 wildcard may stand anywhere in the list, as the order is not fixed.
        EXPECT_NE(std::find(all.begin(), all.end(), "0.0.0.0"), all.end());
        for (const SocketAddress& a : r.addresses)
            EXPECT_EQ(a.port(), 5000);
    }
}

TEST(ResolverTest, FakeKeepsScriptedOrderAndFailures)
{
    FakeResolver fake;
    fake.script("twin", {"::1", "127.0.0.1", "10.0.0.9"});
    fake.fail("down", 11002);

    const ResolveResult both = fake.resolve("twin", 77, {});
    ASSERT_EQ(both.error, 0);
    EXPECT_EQ(texts(both), (std::vector<std::string>{"::1", "127.0.0.1", "10.0.0.9"}));
    for (const SocketAddress& a : both.addresses)
        EXPECT_EQ(a.port(), 77);

    // The family hint filters the script: of three entries "::1" drops out, and the other two keep
    // their relative order.
    const ResolveResult v4 = fake.resolve("twin", 77, {Family::IPv4, SocketType::Stream, false});
    EXPECT_EQ(texts(v4), (std::vector<std::string>{"127.0.0.1", "10.0.0.9"}));

    EXPECT_EQ(fake.resolve("down", 1, {}).error, 11002);
    EXPECT_EQ(fake.resolve("unscripted", 1, {}).error, 11001);
    // Failed lookups count too: "twin" twice, "down" once and "unscripted" once make 4.
    EXPECT_EQ(fake.calls(), 4);

    // An entry that is no literal stands for an address creation refuses.
    fake.script("odd", {"not an address", "127.0.0.1"});
    // The unusable entry keeps its place in front of the good one, so a caller walking the list
    // meets it first.
    const ResolveResult odd = fake.resolve("odd", 5, {});
    ASSERT_EQ(odd.addresses.size(), 2u);
    EXPECT_EQ(odd.addresses[0].family(), Family::Unspecified);
}

TEST(ResolverTest, InstalledFakeIsCurrentUntilRestored)
{
    // This holds only if no earlier test has left a fake installed.
    EXPECT_EQ(&Resolver::current(), &Resolver::system());
    {
        ScopedFakeResolver fake;
        EXPECT_EQ(&Resolver::current(), &fake);
        // The system resolver knows "localhost", so getting 11001 shows that the call went to the
        // fake, which has no script for it.
        EXPECT_EQ(Resolver::current().resolve("localhost", 1, {}).error, 11001);
    }
    EXPECT_EQ(&Resolver::current(), &Resolver::system());
}

TEST(ResolverTest, ForwardingResolverPassesThrough)
{
    FakeResolver fake;
    fake.script("a", {"127.0.0.2"});
    struct Counting : ForwardingResolver {
        using ForwardingResolver::ForwardingResolver;
        int seen = 0;
        ResolveResult resolve(const char* host, std::uint16_t port, const ResolveHints& hints) override
        {
            ++seen;
            // The qualified name calls the base version directly; an unqualified call would come
            // back to this override and recurse without end.
            return ForwardingResolver::resolve(host, port, hints);
        }
    } counting(fake);
    EXPECT_EQ(texts(counting.resolve("a", 1, {})), std::vector<std::string>{"127.0.0.2"});
    EXPECT_EQ(counting.seen, 1);
}
