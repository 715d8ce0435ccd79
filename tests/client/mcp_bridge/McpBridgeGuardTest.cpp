// The access guard on hand-made requests with its clock stepped, so no test
// waits 5 s or 60 s.
#include "client/mcp_bridge/McpBridgeGuard.h"

#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace mcpbridgeguardtest {
namespace {

// Drives McpBridgeGuard with requests built in memory and checks the verdict, status, body,
// headers and number of records. requestWith builds the request, authorize runs it through a guard
// and copies the outcome, and header reads one value from that copy. The timed tests install a
// clock that reads a local nanosecond variable, so waiting is just an addition. Where several
// requests share one guard their order matters, because a failed token leaves a record that later
// requests from the same client key run into.
constexpr std::int64_t kSecond = 1000000000LL;

// Rows fill this by position: origin, authorization, host, forwarded. {"", "Bearer T"} therefore
// sets only the authorization header.
struct Headers {
    Headers(std::string o = {}, std::string a = {}, std::string h = {}, std::string f = {})
        : origin(std::move(o)), authorization(std::move(a)), host(std::move(h)), forwarded(std::move(f))
    {
    }
    std::string origin;
    std::string authorization;
    std::string host;
    std::string forwarded;
};

// Requests that leave the peer at its default share the client key 127.0.0.1. Passing an empty
// peer makes the guard take the key from x-forwarded-for instead.
RyHttpRequest requestWith(const Headers& h, const std::string& peer = "127.0.0.1",
                          const std::string& method = "POST")
{
    RyHttpRequest request;
    request.method = RyString(method);
    request.path = "/mcp";
    request.peerAddress = RyString(peer);
    // An empty text adds no header at all, so the empty row in HostRows tests a missing Host, not
    // a blank one.
    if (!h.origin.empty())
        request.headers["origin"] = RyString(h.origin);
    if (!h.authorization.empty())
        request.headers["authorization"] = RyString(h.authorization);
    if (!h.host.empty())
        request.headers["host"] = RyString(h.host);
    if (!h.forwarded.empty())
        request.headers["x-forwarded-for"] = RyString(h.forwarded);
    return request;
}

struct Outcome {
    bool passed;
    int status;
    std::string body;
    RyHttpHeaderMap headers;
};

Outcome authorize(McpBridgeGuard& guard, const RyHttpRequest& request)
{
    RyHttpContext context(&request);
    const bool passed = guard.authorizeRequest(context);
    const RyByteArray& body = context.response.body;
    // The body and headers are copied because the context, which owns the response, ends with this
    // call.
    return {passed, context.response.status, std::string(body.data(), body.size()), context.response.headers};
}

std::string header(const Outcome& o, const char* name)
{
    const auto found = o.headers.find(name);
    // A missing header reads as an empty string, so comparing with "" is how the tests check that
    // a header was not set.
    return found == o.headers.end() ? std::string() : found->second.toStdString();
}

TEST(McpBridgeGuardTest, OriginAndTokenRows)
{
    struct Row {
        const char* name;
        const char* token;
        const char* allowed;
        Headers headers;
        int status;  // 0: passes
        const char* body;
    };
    const Row rows[] = {
        {"nothing configured, no Origin", "", "", {}, 0, ""},
        {"any Origin without an allowed one", "", "", {"http://a.test"}, 403, "{\"error\": \"Origin not allowed\"}"},
        {"the allowed Origin", "", "http://a.test", {"http://a.test"}, 0, ""},
        {"the allowed Origin in other case", "", "http://a.test", {"http://A.test"}, 403,
         "{\"error\": \"Origin not allowed\"}"},
        {"lower-case scheme with blanks", "T", "", {"", "bearer   T  "}, 0, ""},
        {"the scheme word alone", "T", "", {"", "Bearer"}, 401, "{\"error\": \"Authentication required\"}"},
        {"another scheme", "T", "", {"", "Basic x"}, 401, "{\"error\": \"Authentication required\"}"},
        {"no header", "T", "", {}, 401, "{\"error\": \"Authentication required\"}"},
        {"a longer token", "T", "", {"", "Bearer TT"}, 401, "{\"error\": \"Authentication required\"}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        McpBridgeGuard guard;
        guard.configure(row.token, row.allowed, true);
        const Outcome o = authorize(guard, requestWith(row.headers));
        EXPECT_EQ(o.passed, row.status == 0);
        // Checked before the split on status, because passed and refused requests alike must carry
        // it.
        EXPECT_EQ(header(o, "cache-control"), "no-store");
        if (row.status != 0) {
            EXPECT_EQ(o.status, row.status);
            EXPECT_EQ(o.body, row.body);
            EXPECT_EQ(header(o, "www-authenticate"), row.status == 401 ? "Bearer realm=\"halvo-mcp-bridge\"" : "");
            EXPECT_EQ(guard.recordCount(), row.status == 401 ? 1u : 0u) << "only token failures count";
        }
        // The CORS headers are expected only when the request passed and an allowed Origin is
        // configured. The row with the lower-case scheme passes too, but has no allowed Origin and
        // so gets none.
        const bool cors = row.status == 0 && row.allowed[0] != '\0';
        EXPECT_EQ(header(o, "access-control-allow-origin"), cors ? row.allowed : "");
        EXPECT_EQ(header(o, "access-control-allow-credentials"), cors ? "true" : "");
        EXPECT_EQ(header(o, "vary"), cors ? "origin" : "");
        EXPECT_EQ(header(o, "access-control-expose-headers"),
                  cors ? "mcp-session-id, mcp-protocol-version, www-authenticate, retry-after" : "");
    }
    EXPECT_EQ(extractBearerToken(" Bearer  abc ").toStdString(), "abc");
    // The scheme word must be followed by a blank; otherwise no token is extracted.
    EXPECT_EQ(extractBearerToken("Bearerabc").toStdString(), "");
}

// Traced on the stepped clock: a failure at 100 s blocks until 105 s, a second one at 105 s blocks
// until 165 s, and the right token passes at 164.9995 s because the remaining 0.5 ms is treated as
// no block.
TEST(McpBridgeGuardTest, ThrottleSteps)
{
    McpBridgeGuard guard;
    guard.configure("T", "", true);
    std::int64_t now = 100 * kSecond;
    // Captures now by reference, so every later addition to it is seen by the guard.
    guard.TEST_setClock([&] { return now; });
    const RyHttpRequest wrong = requestWith({"", "Bearer W"});
    const RyHttpRequest right = requestWith({"", "Bearer T"});

    EXPECT_EQ(authorize(guard, wrong).status, 401);
    // The right token is refused as well while the block lasts, so a 429 says nothing about
    // whether the token was correct.
    Outcome blocked = authorize(guard, right);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(header(blocked, "retry-after"), "5");
    EXPECT_EQ(blocked.body, "{\"error\": \"Too many failed MCP bridge attempts\",\"retryAfterSeconds\": 5}");
    EXPECT_EQ(header(blocked, "cache-control"), "no-store");

    now += 5 * kSecond;
    EXPECT_EQ(authorize(guard, wrong).status, 401) << "the block ran out";
    blocked = authorize(guard, right);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(header(blocked, "retry-after"), "60");

    now += 60 * kSecond - 500000;  // 0.5 ms of block left counts as none
    EXPECT_TRUE(authorize(guard, right).passed);
    EXPECT_EQ(guard.recordCount(), 0u) << "a success clears the record";
    EXPECT_EQ(authorize(guard, wrong).status, 401);
    EXPECT_EQ(header(authorize(guard, right), "retry-after"), "5") << "after a success, 5 s again";
}

TEST(McpBridgeGuardTest, ClientKeys)
{
    McpBridgeGuard guard;
    guard.configure("T", "", true);
    // No peer and no x-forwarded-for: never throttled.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(authorize(guard, requestWith({"", "Bearer W"}, "")).status, 401);
    EXPECT_EQ(guard.recordCount(), 0u);
    // With no peer address the key is the first x-forwarded-for entry, stripped of blanks.
    EXPECT_EQ(McpBridgeGuard::clientKey(requestWith({"", "", "", " 10.0.0.1 , 10.0.0.2"}, "")).toStdString(),
              "10.0.0.1");
    EXPECT_EQ(McpBridgeGuard::clientKey(requestWith({"", "", "", "10.0.0.9"}, " 127.0.0.1 ")).toStdString(),
              "127.0.0.1")
        << "the peer address wins";
    EXPECT_EQ(authorize(guard, requestWith({"", "Bearer W", "", "10.0.0.1, 10.0.0.2"}, "")).status, 401);
    EXPECT_EQ(authorize(guard, requestWith({"", "Bearer T", "", "10.0.0.1"}, "")).status, 429);
    EXPECT_TRUE(authorize(guard, requestWith({"", "Bearer T", "", "10.0.0.2"}, "")).passed);
}

TEST(McpBridgeGuardTest, OriginRefusalsLockNobodyOut)
{
    McpBridgeGuard guard;
    guard.configure("", "", true);
    // Twenty refusals from one peer must leave no record; otherwise the request without an Origin
    // below would be throttled.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(authorize(guard, requestWith({"http://attacker.example"})).status, 403);
    EXPECT_EQ(guard.recordCount(), 0u);
    EXPECT_TRUE(authorize(guard, requestWith({})).passed);
}

TEST(McpBridgeGuardTest, HostRows)
{
    struct Row {
        const char* host;
        bool passes;
    };
    // A port is optional but must be numeric, an IPv6 address stands in brackets with nothing but
    // a port after it, and letter case is ignored. The whole 127.x.x.x range passes, as does the
    // IPv4-mapped form, while "localhost." with its final dot does not.
    const Row rows[] = {
        {"attacker.example", false}, {"attacker.example:9010", false}, {"localhost:9010", true},
        {"LOCALHOST", true},         {"127.0.0.1:9010", true},          {"127.1.2.3", true},
        {"[::1]:9010", true},        {"[::1]", true},                   {"[::ffff:127.0.0.1]:1", true},
        {"10.0.0.1", false},         {"localhost:x", false},            {"[::1]x", false},
        {"localhost.", false},       {"", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        McpBridgeGuard guard;
        // The third argument switches the Host check on. The guard at the end of this test passes
        // false, and a foreign Host then gets through with the right token.
        guard.configure("", "", true);
        const Outcome o = authorize(guard, requestWith({"", "", row.host}));
        EXPECT_EQ(o.passed, row.passes);
        if (!row.passes) {
            EXPECT_EQ(o.status, 403);
            EXPECT_EQ(o.body, "{\"error\": \"Host not allowed\"}");
        }
        EXPECT_EQ(guard.recordCount(), 0u);
    }
    McpBridgeGuard open;
    open.configure("T", "", false);
    EXPECT_TRUE(authorize(open, requestWith({"", "Bearer T", "attacker.example"})).passed)
        << "no Host check away from loopback";
}

TEST(McpBridgeGuardTest, AcceptedPreflightHeadsKeepTheRecord)
{
    McpBridgeGuard guard;
    guard.configure("T", "http://a.test", true);
    std::int64_t now = kSecond;
    guard.TEST_setClock([&] { return now; });
    EXPECT_EQ(authorize(guard, requestWith({"", "Bearer W"})).status, 401);
    // The failure at 1 s blocks until 6 s, so at 7 s the block is over while its record still
    // exists.
    now += 6 * kSecond;
    RyHttpResponse refusal;
    EXPECT_TRUE(guard.admitHead(requestWith({"http://a.test"}, "127.0.0.1", "OPTIONS"), refusal))
        << "OPTIONS carries no token";
    // A passed preflight proves no token, so it must not clear the record the way a successful
    // token does.
    EXPECT_EQ(guard.recordCount(), 1u);
    EXPECT_FALSE(guard.admitHead(requestWith({"http://b.test"}, "127.0.0.1", "OPTIONS"), refusal));
    EXPECT_EQ(refusal.status, 403);
    EXPECT_TRUE(refusal.closeConnection);
    EXPECT_EQ(guard.recordCount(), 1u);
    // A POST without a token, sent after the block ran out, so the answer is 401 and not 429.
    EXPECT_FALSE(guard.admitHead(requestWith({}), refusal));
    EXPECT_EQ(refusal.status, 401);
    EXPECT_TRUE(refusal.closeConnection);
    EXPECT_EQ(refusal.headers.at("www-authenticate").toStdString(), "Bearer realm=\"halvo-mcp-bridge\"");
}

TEST(McpBridgeGuardTest, AtMost4096RecordsAndABlockedOneStays)
{
    McpBridgeGuard guard;
    guard.configure("T", "", true);
    std::int64_t now = kSecond;
    guard.TEST_setClock([&] { return now; });
    const RyHttpRequest recent = requestWith({"", "Bearer W", "", "192.0.2.1"}, "");
    for (int i = 0; i < 5000; ++i) {
        now += 1000;
        if (i == 4990) {
            authorize(guard, recent);
            continue;
        }
        authorize(guard, requestWith({"", "Bearer W", "", "key-" + std::to_string(i)}, ""));
    }
    EXPECT_LE(guard.recordCount(), McpBridgeGuard::kMaxRecords);
    EXPECT_EQ(authorize(guard, requestWith({"", "Bearer T", "", "192.0.2.1"}, "")).status, 429)
        << "the recently blocked key was kept";
}

}  // namespace
}  // namespace mcpbridgeguardtest
