// One forwarded call against the scripted HTTP peer: the request on the
// wire and every way the call can end.
#include "client/mcp_bridge/McpBridgeUpstream.h"

#include "McpBridgeProcess.h"
#include "McpBridgeUpstreamPeer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/RyJsonDocument.h"
#include "support/loop/LoopFixture.h"
#include "support/tls/TlsTestSupport.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace mcpbridgeupstreamtest {
namespace {

using mcpbridgepeer::peerScript;
using mcpbridgepeer::sendUrl;
using mcpbridgepeer::serviceAt;
using ry::test::PeerProcess;
using ry::test::runInLoop;

// A parse failure is recorded but not fatal, so the object is returned either way. The Kept mode
// remembers that a value was quoted: "42" in the text stays a string, which the wire test and the
// SDK session both depend on.
RyJsonObject parsedObject(const std::string& text)
{
    RyJsonDocument document;
    RyString error;
    EXPECT_TRUE(document.parse(RyString(text), error, RyJsonQuotedText::Kept)) << error.toStdString();
    return document.object();
}

// The request lines the echo peer reported back, "H name: value" lines and
// the "BODY <hex>" line.
std::string echoedRequest(const McpBridgeUpstreamResult& result)
{
    // A failed call is recorded with its error code, and the caller's searches still run on
    // whatever rawBody holds.
    EXPECT_TRUE(result.transportOk) << result.errorCode;
    return result.rawBody.toStdString();
}

// The token, version and session id are given to the call untrimmed. Entries in present must be
// found as text in the echo; entries in absent are bare header names, to which the loop adds the
// "H " and the colon.
struct WireCase {
    const char* name;
    const char* token;
    const char* protocolVersion;
    const char* sessionId;
    const char* request;
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

// The echo peer returns the request as the body of its answer, so headers and body can both be
// checked as plain text after the call.
TEST(McpBridgeUpstreamTest, RequestOnTheWire)
{
    // Bodies are compared in hex: "{}" is the bytes 7b and 7d, hence "BODY 7b7d" and a
    // Content-Length of 2. The last row expects the serialized object and not the source text, so
    // "flag" comes before "text" and the blank after each comma is gone.
    const std::vector<WireCase> cases = {
        {"nothing optional", "", "", "", "{}",
         {"H Accept: application/json, text/event-stream\n", "H Content-Type: application/json\n",
          "H Content-Length: 2\n", "BODY 7b7d\n"},
         {"Authorization", "Mcp-Protocol-Version", "Mcp-Session-Id"}},
        {"blanks only", "  ", " \t", "  ", "{}", {"BODY 7b7d\n"},
         {"Authorization", "Mcp-Protocol-Version", "Mcp-Session-Id"}},
        {"all headers, trimmed", " T ", " 2025-06-18 ", " s-1 ", "{}",
         {"H Authorization: Bearer T\n", "H Mcp-Protocol-Version: 2025-06-18\n", "H Mcp-Session-Id: s-1\n"},
         {}},
        // A quoted "42" must leave as a string, not as the number 42.
        {"strings stay strings", "", "", "", R"({"id": "1", "params": {"text": "42", "flag": "true"}})",
         {"BODY " + mcpbridgepeer::hexOf(R"({"id": "1","params": {"flag": "true","text": "42"}})") + "\n"},
         {}},
    };
    PeerProcess peer(peerScript(), {"--mode", "echo"});
    ASSERT_NE(peer.port(), 0);
    for (const WireCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto record = serviceAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/mcp");
        // The token travels in the service record, while the protocol version and session id are
        // arguments of the single call.
        record->bearerToken = row.token;
        McpBridgeUpstreamResult result;
        runInLoop([&] {
            result = McpBridgeUpstream::forwardRpc(record, parsedObject(row.request), row.protocolVersion,
                                                   row.sessionId);
        });
        const std::string seen = echoedRequest(result);
        // The line break at the end of an expected line pins the end of the value. Had " T " been
        // sent untrimmed, "H Authorization: Bearer T\n" would not be found.
        for (const std::string& line : row.present)
            EXPECT_NE(seen.find(line), std::string::npos) << line << " in\n" << seen;
        // With the prefix and the colon only a header line can match, not the same word elsewhere
        // in the echo. The search is case-sensitive and uses the spelling that the row with all
        // headers expects.
        for (const std::string& name : row.absent)
            EXPECT_EQ(seen.find("H " + name + ":"), std::string::npos) << name << " in\n" << seen;
    }
}

// The inputs are the URL and the time-out; the rest is what the result must hold. For an answer,
// reason is the status phrase and errorCode is 0; for a failed call, reason describes the failure
// and statusCode is 0.
struct EndingCase {
    const char* name;
    std::string url;  // filled per peer
    std::int32_t timeoutMs;
    bool transportOk;
    std::int32_t errorCode;
    std::int32_t statusCode;
    const char* reason;
    const char* rawBody;
    const char* mcpSessionId;
    const char* body;  // compact JSON of the parsed body, "" for Null
};

// A raw peer answers with the bytes encoded in the URL, so a row can script a malformed or late
// answer without any code of its own in the peer.
TEST(McpBridgeUpstreamTest, EndingsFillTheRecord)
{
    PeerProcess peer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(peer.port(), 0);
    const std::uint16_t port = peer.port();
    // The refused row needs a port on which nothing listens while the test runs.
    const std::uint16_t closed = ry::test::freeLoopbackPort();
    // The numbers select the ending. "cut short" announces 10 bytes and sends 3, with a limit of
    // 60000 ms so that the time-out cannot come first; the time-out row pauses 3000 ms against a
    // limit of 250. The event stream keeps its raw text in rawBody while body holds only the JSON
    // of its data line. A missing status phrase is filled in from the code, so 202 reads
    // "Accepted".
    const std::vector<EndingCase> cases = {
        {"202 without a body", sendUrl(port, "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n"), 5000, true, 0,
         202, "Accepted", "", "", ""},
        {"blank body kept", sendUrl(port, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n \n "), 5000, true, 0, 200,
         "OK", " \n ", "", ""},
        {"session id in capitals",
         sendUrl(port, "HTTP/1.1 200 OK\r\nMCP-SESSION-ID: abc\r\nContent-Length: 11\r\n\r\n{\"id\": \"7\"}"), 5000,
         true, 0, 200, "OK", "{\"id\": \"7\"}", "abc", "{\"id\": \"7\"}"},
        {"event stream answer",
         sendUrl(port, "HTTP/1.1 200 OK\r\nContent-Type: Text/Event-Stream; charset=utf-8\r\n\r\n"
                       "event: message\r\ndata: {\"id\": 1, \"result\": {}}\r\n\r\n"),
         5000, true, 0, 200, "OK", "event: message\r\ndata: {\"id\": 1, \"result\": {}}\r\n\r\n", "",
         "{\"id\": 1,\"result\": {}}"},
        {"a status line without its phrase", sendUrl(port, "HTTP/1.1 202 \r\nContent-Length: 0\r\n\r\n"), 5000,
         true, 0, 202, "Accepted", "", "", ""},
        {"ftp endpoint", "ftp://127.0.0.1/x", 5000, false, -1, 0, "request not started (URL not usable)", "", "",
         ""},
        {"refused port", "http://127.0.0.1:" + std::to_string(closed) + "/mcp", 5000, false, 10061, 0,
         "connection refused", "", "", ""},
        {"cut short", sendUrl(port, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), 60000, false, -9, 0,
         "answer cut short", "", "", ""},
        {"half an answer past the time-out",
         sendUrl(port, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "pause=3000"), 250, false,
         upstreamTimeoutErrorCode, 0, "no complete answer in time", "", "", ""},
        {"over 16 MiB", "http://127.0.0.1:" + std::to_string(port) + "/gen/body-endless", 60000, false, -8, 0,
         "answer larger than 16 MiB", "", "", ""},
    };
    for (const EndingCase& row : cases) {
        SCOPED_TRACE(row.name);
        McpBridgeUpstreamResult result;
        runInLoop(
            [&] {
                // The same request goes out for each row, so differences come from the answer
                // alone. The capitals row answers with id "7" to a request with id 1 and still
                // expects that body, so a plain JSON answer is passed on without comparing ids.
                result = McpBridgeUpstream::forwardRpc(serviceAt(row.url, row.timeoutMs), parsedObject("{\"id\": 1}"),
                                                       "", "");
            },
            std::chrono::milliseconds(30000));
        EXPECT_EQ(result.transportOk, row.transportOk);
        EXPECT_EQ(result.errorCode, row.errorCode);
        EXPECT_EQ(result.statusCode, row.statusCode);
        EXPECT_EQ(result.reason.toStdString(), row.reason);
        EXPECT_EQ(result.rawBody.toStdString(), row.rawBody);
        EXPECT_EQ(result.mcpSessionId.toStdString(), row.mcpSessionId);
        // A Null body is turned into an empty string to match the table. This is how the blank row
        // can have " \n " as its raw body and yet no parsed one.
        EXPECT_EQ(result.body.isNull() ? std::string() : RyJsonDocument(result.body).toJson(0).toStdString(),
                  row.body);
        // The cut-short peer has already sent a complete header block, yet a failed call must not
        // hand over any of it.
        if (!row.transportOk) {
            EXPECT_TRUE(result.responseHeaders.empty());
        }
    }
}

// The limit is worked out from the record alone, without a call: 0 and -5 both become 15000 ms,
// while a positive 250 is kept as it is.
TEST(McpBridgeUpstreamTest, DefaultTimeoutForZeroOrLess)
{
    for (const std::int32_t given : {0, -5}) {
        McpBridgeServiceRecord record;
        record.timeoutMs = given;
        EXPECT_EQ(McpBridgeUpstream::TEST_effectiveTimeoutMs(record), 15000);
    }
    McpBridgeServiceRecord record;
    record.timeoutMs = 250;
    EXPECT_EQ(McpBridgeUpstream::TEST_effectiveTimeoutMs(record), 250);
}

// A time-out longer than one park is not cut short at the park's end.
TEST(McpBridgeUpstreamTest, TimeoutSpansSeveralParks)
{
    PeerProcess peer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(peer.port(), 0);
    // With slices of 50 ms and an answer held back for 400 ms, the wait covers about eight slices
    // and still ends well inside the limit of 5000 ms. A call that took the end of a slice for its
    // time-out would fail here.
    McpBridgeUpstream::TEST_setParkSliceMs(50);
    McpBridgeUpstreamResult result;
    runInLoop([&] {
        result = McpBridgeUpstream::forwardRpc(
            serviceAt(sendUrl(peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", "pause=400&split=0"),
                      5000),
            parsedObject("{}"), "", "");
    });
    // The slice is set through a static function and not on the call, so it is reset before the
    // checks and does not carry over into later tests.
    McpBridgeUpstream::TEST_setParkSliceMs(0);
    EXPECT_TRUE(result.transportOk) << result.errorCode;
    EXPECT_EQ(result.statusCode, 200);
}

// The host goes into the URL and caFile into the service record; both can decide whether the
// peer's certificate is accepted.
struct HttpsCase {
    const char* name;
    const char* host;
    std::string caFile;
    bool transportOk;
};

// An https service is reached through its own CA file, by name or address;
// a CA that did not sign the service's certificate, or none (the system's
// trust), ends the call as a transport failure, never as an answer.
TEST(McpBridgeUpstreamTest, HttpsUpstreamTrustsItsCaFile)
{
    const ry::test::TlsCertificates& certificates = ry::test::TlsCertificates::get();
    ry::test::ScopedTlsEnvironment environment;
    // One certificate serves all rows. The first two expect it to be accepted both for the name
    // localhost and for the address 127.0.0.1.
    PeerProcess peer(peerScript(), {"--mode", "echo", "--cert", certificates.localhostA.cert, "--key",
                                    certificates.localhostA.key});
    ASSERT_NE(peer.port(), 0);
    const std::vector<HttpsCase> cases = {
        {"the service's CA, by name", "localhost", certificates.caA, true},
        {"the service's CA, by address", "127.0.0.1", certificates.caA, true},
        {"another CA", "localhost", certificates.caB, false},
        {"no CA file", "localhost", "", false},
    };
    for (const HttpsCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto record = serviceAt("https://" + std::string(row.host) + ":" + std::to_string(peer.port()) + "/mcp");
        record->tlsCaFile = RyString(row.caFile);
        McpBridgeUpstreamResult result;
        runInLoop([&] { result = McpBridgeUpstream::forwardRpc(record, parsedObject("{}"), "", ""); },
                  std::chrono::milliseconds(20000));
        EXPECT_EQ(result.transportOk, row.transportOk) << result.errorCode;
        // An accepted row also has to show that the request arrived: the echoed "BODY 7b7d" is the
        // "{}" that was sent.
        if (row.transportOk) {
            EXPECT_EQ(result.statusCode, 200);
            EXPECT_NE(result.rawBody.toStdString().find("BODY 7b7d\n"), std::string::npos) << result.rawBody.toStdString();
        } else {
            // Which code a refused certificate gives is left open; it only must not be 0. Status
            // and body stay empty, so the caller cannot take the failure for an answer.
            EXPECT_NE(result.errorCode, 0);
            EXPECT_EQ(result.statusCode, 0);
            EXPECT_TRUE(result.rawBody.isEmpty());
        }
    }
}

// A fast call started while a slow one waits comes back first; the slow one
// completes later on its own.
TEST(McpBridgeUpstreamTest, FastCallOvertakesSlowOne)
{
    // Two peers keep the result independent of whether a single peer could serve two requests at
    // once.
    PeerProcess slowPeer(peerScript(), {"--mode", "raw"});
    PeerProcess fastPeer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(slowPeer.port(), 0);
    ASSERT_NE(fastPeer.port(), 0);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<std::string> order;
    std::atomic<int> running{0};
    std::atomic<bool> slowStarted{false};
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            // The callback is copied into the lambda because the lambda itself is copied into the
            // posted work. The counters and the order list are captured by reference and live in
            // the test body, outside the loop run.
            auto call = [&order, &running, done](const std::string& name, const std::string& url) {
                const McpBridgeUpstreamResult result =
                    McpBridgeUpstream::forwardRpc(serviceAt(url), parsedObject("{}"), "", "");
                EXPECT_TRUE(result.transportOk) << name << " " << result.errorCode;
                order.push_back(name);
                // fetch_sub returns the value before the subtraction: the first call to finish
                // sees 2 and goes on, the last sees 1 and ends the loop run.
                if (running.fetch_sub(1) == 1)
                    done();
            };
            // The count is set before either call starts, so a call that finishes early cannot
            // bring it to zero while the other is still to come.
            running.store(2);
            const std::string slowUrl = sendUrl(slowPeer.port(), answer, "pause=1500");
            // forwardRpc returns only when its call has ended, so the slow call is posted as
            // separate work. Called directly here, it would finish before the fast one began.
            ASSERT_TRUE(RyCoreApplication::instance()->tryPostOnLane(
                [&slowStarted, call, slowUrl] {
                    slowStarted.store(true);
                    call("slow", slowUrl);
                },
                2, false));
            // Let the slow call start and park before the fast one begins.
            while (!slowStarted.load()) {
                // Each pass gives control back to the loop, where the posted call can start.
                // Spinning on the flag alone could keep that call from running.
                RyEventLoop yieldLoop;
                yieldLoop.exec(5);
            }
            call("fast", sendUrl(fastPeer.port(), answer));
        },
        std::chrono::milliseconds(20000));
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

// The SDK's own server transport, in both of its answer modes: it refuses a
// client whose Accept lacks event streams, and by default answers with one.
TEST(McpBridgeUpstreamTest, SdkUpstreamSession)
{
    const std::string nodeDir = mcpbridgepeer::nodePeersDir();
    if (!mcpbridgepeer::nodePeersReady()) {
        // Both macros return from the test, so nothing below runs without the node peer.
        if (mcpbridgepeer::strictTests())
            FAIL() << "node or the npm packages of " << nodeDir << " are missing (npm ci)";
        GTEST_SKIP() << "node or the npm packages of " << nodeDir << " are missing (npm ci)";
    }
    // A new peer is started for each mode, so the second session does not build on the first.
    for (const char* mode : {"json", "sse"}) {
        SCOPED_TRACE(mode);
        PeerProcess peer(nodeDir + "/mcp_upstream.mjs", {"--mode", mode, "--token", "T"}, "/usr/bin/node");
        ASSERT_NE(peer.port(), 0);
        auto record = serviceAt("http://127.0.0.1:" + std::to_string(peer.port()) + "/mcp");
        // The peer is started with the token "T"; the blanks here make the session depend on the
        // token being trimmed before it is sent.
        record->bearerToken = " T ";
        runInLoop(
            [&] {
                // The opening call carries neither version nor session id, because the session id
                // is only learned from its answer. The two later calls pass on both.
                const McpBridgeUpstreamResult opened = McpBridgeUpstream::forwardRpc(
                    record,
                    parsedObject(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {)"
                                 R"("protocolVersion": "2025-06-18", "capabilities": {},)"
                                 R"("clientInfo": {"name": "ry", "version": "1"}}})"),
                    "", "");
                // These checks are fatal because the lookups below need a "result" member and the
                // later calls need the session id. They leave only this lambda, not the test.
                ASSERT_TRUE(opened.transportOk) << opened.errorCode;
                ASSERT_EQ(opened.statusCode, 200) << opened.rawBody.toStdString();
                ASSERT_FALSE(opened.mcpSessionId.isEmpty());
                // The same lookup serves both modes, since forwardRpc also fills body from the
                // JSON inside an event stream.
                EXPECT_EQ(opened.body.toObject().at("result").toObject().at("protocolVersion").toString().toStdString(),
                          "2025-06-18")
                    << opened.rawBody.toStdString();
                const RyString session = opened.mcpSessionId;

                // A notification has no id and gets no JSON answer: 202 with a Null body counts as
                // success.
                const McpBridgeUpstreamResult initialized = McpBridgeUpstream::forwardRpc(
                    record, parsedObject(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})"),
                    "2025-06-18", session);
                EXPECT_TRUE(initialized.transportOk);
                EXPECT_EQ(initialized.statusCode, 202);
                EXPECT_TRUE(initialized.body.isNull());

                const McpBridgeUpstreamResult echoed = McpBridgeUpstream::forwardRpc(
                    record,
                    parsedObject(R"({"jsonrpc": "2.0", "id": "e", "method": "tools/call", "params": {)"
                                 R"("name": "echo", "arguments": {"text": "42"}}})"),
                    "2025-06-18", session);
                // The status is checked first, so an error answer is printed instead of being
                // searched for a "result".
                ASSERT_EQ(echoed.statusCode, 200) << echoed.rawBody.toStdString();
                const RyJsonObject result = echoed.body.toObject().at("result").toObject();
                const RyJsonValue text = result.at("structuredContent").toObject().at("text");
                // The type is checked before the text because a 42 that had turned into a number
                // on either way could still print as "42".
                EXPECT_TRUE(text.isString()) << echoed.rawBody.toStdString();
                EXPECT_EQ(text.toString().toStdString(), "42");
                EXPECT_EQ(echoed.body.toObject().at("id").toString().toStdString(), "e");
            },
            std::chrono::milliseconds(30000));
    }
}

}  // namespace
}  // namespace mcpbridgeupstreamtest
