// The MCP endpoint over the wire: an in-process bridge on a free loopback
// port, raw requests, exact status lines, headers and bodies.
#include "client/mcp_bridge/McpBridge.h"

#include "McpBridgeProcess.h"
#include "core/io/http/RyHttpContext.h"
#include "core/platform/crypto/RandomBytes.h"
#include "core/types/RyJsonDocument.h"
#include "support/http/RawHttpAnswer.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mcpbridgeendpointtest {
namespace {

using ry::test::RawHttpAnswer;
using ry::test::RawHttpPeer;
using ry::test::readAnswer;

// A started bridge with the services text in a folder of its own.
class EndpointBridge {
public:
    // Writes the services file, hands it and the token to the bridge, and then starts listening.
    // The file and the token have to be set before start, so that the first request already meets
    // them.
    explicit EndpointBridge(const std::string& services = "{\"services\": []}", const std::string& token = "")
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/ry-mcp-endpoint-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        folder_ = made != nullptr ? made : "/tmp";
        const std::string file = folder_ + "/services.json";
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the bridge is told about the file.
        std::ofstream(file) << services;
        bridge.setServicesFile(RyString(file));
        bridge.setMcpToken(RyString(token));
        // A port that was free when asked for can be taken before the bridge binds it, so a failed
        // start gets one more try with a new candidate. A port of 0 means not started and keeps
        // the loop going.
        for (int attempt = 0; attempt < 2 && port == 0; ++attempt) {
            const std::uint16_t candidate = ry::test::freeLoopbackPort();
            // Keeps what a start prints to stderr out of the test log. Google Test allows one
            // stderr capture at a time, so each one must be ended before the loop comes round
            // again.
            testing::internal::CaptureStderr();
            const bool started = bridge.start("127.0.0.1", candidate, "", "");
            testing::internal::GetCapturedStderr();
            if (started)
                port = candidate;
        }
        // The ASSERT macros return from the function and cannot be used in a constructor, so a
        // failed start is recorded here and the test body still runs.
        EXPECT_NE(port, 0) << "the bridge did not start";
    }
    ~EndpointBridge()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // One request on a connection of its own.
    RawHttpAnswer send(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& headers = "")
    {
        // With a new connection each time, nothing carries over between requests except what the
        // headers say, such as the session id.
        RawHttpPeer peer(port);
        // The extra headers are pasted in as they are, so each one must end with its own CRLF;
        // otherwise it would run into the next header or the blank line.
        std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              headers;
        // A POST states its length even when the body is empty, so the server sees a complete
        // request of 0 bytes. The other methods send the header only when they have a body.
        if (!body.empty() || method == "POST")
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        EXPECT_TRUE(peer.send(request));
        return readAnswer(peer);
    }
    RawHttpAnswer post(const std::string& body, const std::string& headers = "")
    {
        return send("POST", "/mcp", body, headers);
    }
    // A new session's id.
    std::string initialize()
    {
        // This request needs no session header; the new id comes back in a response header and not
        // in the body. Later requests must repeat it as Mcp-Session-Id.
        const RawHttpAnswer answer = post(
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": "
            "\"2025-06-18\", \"clientInfo\": {\"name\": \"test\", \"version\": \"1\"}}}");
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("mcp-session-id").size(), 48u);
        return answer.header("mcp-session-id");
    }

    // Public, so that tests can compare what went over the wire with the sessions and the guard's
    // records inside the bridge.
    McpBridge bridge;
    std::uint16_t port = 0;

private:
    std::string folder_;
};

// Takes the phrase from reasonPhrase, so a table row needs only the number while the whole status
// line is still compared.
std::string statusLine(int status)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status);
}

// The session id is known only at run time, so the tables write {S} and this fills it in. Each
// search starts again from the beginning, so the id itself must not contain {S}, or the loop would
// not end.
std::string replaced(std::string text, const std::string& session)
{
    for (std::size_t at = text.find("{S}"); at != std::string::npos; at = text.find("{S}"))
        text.replace(at, 3, session);
    return text;
}

TEST(McpBridgeEndpointTest, ReplyTable)
{
    // The lambda is the test body, so a failed ASSERT inside it leaves the lambda only.
    ry::test::runInLoop(
        [] {
            // One bridge without a token serves the whole table, so no row needs an authorization
            // header and the refusals come from the protocol checks.
            EndpointBridge endpoint;
            const std::string session = endpoint.initialize();
            ASSERT_FALSE(session.empty());
            const std::string withSession = "Mcp-Session-Id: {S}\r\n";
            // A request to /mcp and its complete expected answer. The header and value fields are
            // for the few rows where one more response header matters.
            struct Row {
                const char* name;
                const char* method;
                std::string body;
                std::string headers;
                // A JSON-RPC error can travel under HTTP 200. Version 1.0 with id 7 gets 200 and
                // code -32600 addressed to id 7; the same message without an id gives no request
                // to answer and gets a plain 400.
                int status;
                std::string reply;  // exact body
                const char* header; // one header that must hold `value`, or null
                const char* value;
            };
            // Replies are compared byte for byte, so the expected texts follow the serializer:
            // keys in alphabetical order, a blank after each colon and none after a comma.
            const std::string expectedObject = "{\"error\": \"Expected a single JSON-RPC object\"}";
            // A missing session header and an unknown id are told apart: the first gets 400 with
            // this text, the second 404 with an empty body.
            const std::string missingSession = "{\"error\": \"Missing Mcp-Session-Id header\"}";
            // The expected tool list comes from a second bridge that is never started. The row
            // therefore checks that the list passes through the endpoint unchanged, and it need
            // not be edited when a tool changes.
            const std::string toolsListText = RyJsonDocument(McpBridge().toolsList()).toJson(0).toStdString();
            // The number 9223372036854775808 is one more than the largest signed 64-bit value. The
            // index in the message is the offset of the number's first digit, 25 in that body and
            // 18 in the one with 1e400. Ids keep their type: 2.0 comes back as 2, "7" stays a
            // string, and 1.5 is refused with a null id. Rows without a session header that still
            // get 200, 202 or a parse error show which checks come before the session lookup.
            const Row rows[] = {
                {"an empty body", "POST", "", "", 400, expectedObject, nullptr, nullptr},
                {"an empty array", "POST", "[]", "", 400, expectedObject, nullptr, nullptr},
                {"an id beyond 64 bits", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 9223372036854775808}", "", 400,
                 "{\"error\": \"Expected a single JSON-RPC object: number out of range at index 25\"}", nullptr,
                 nullptr},
                {"a double beyond range", "POST", "{\"request\": {\"x\": 1e400}}", "", 400,
                 "{\"error\": \"Expected a single JSON-RPC object: number out of range at index 18\"}", nullptr,
                 nullptr},
                {"broken JSON keeps the plain text", "POST", "{\"id\": ", "", 400, expectedObject, nullptr, nullptr},
                {"a batch", "POST", "[{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}]", "", 400,
                 expectedObject, nullptr, nullptr},
                {"jsonrpc 2", "POST", "{\"jsonrpc\": 2, \"id\": 1, \"method\": \"ping\"}", withSession, 200,
                 "{\"id\": 1,\"jsonrpc\": \"2.0\",\"result\": {}}", nullptr, nullptr},
                {"jsonrpc with blanks", "POST", "{\"jsonrpc\": \" 2.0 \", \"id\": 1, \"method\": \"ping\"}",
                 withSession, 200, "{\"id\": 1,\"jsonrpc\": \"2.0\",\"result\": {}}", nullptr, nullptr},
                {"jsonrpc 1.0 with an id", "POST", "{\"jsonrpc\": \"1.0\", \"id\": 7, \"method\": \"ping\"}", "", 200,
                 "{\"error\": {\"code\": -32600,\"message\": \"Invalid Request\"},\"id\": 7,\"jsonrpc\": \"2.0\"}",
                 nullptr, nullptr},
                {"jsonrpc 1.0 without id", "POST", "{\"jsonrpc\": \"1.0\", \"method\": \"ping\"}", "", 400,
                 "{\"error\": \"Invalid JSON-RPC version\"}", nullptr, nullptr},
                {"a result message", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 3, \"result\": {}}", "", 202, "",
                 "content-length", "0"},
                {"a fractional id", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1.5, \"method\": \"ping\"}", withSession,
                 200, "{\"error\": {\"code\": -32600,\"message\": \"Invalid Request\"},\"id\": null,\"jsonrpc\": \"2.0\"}",
                 nullptr, nullptr},
                {"an integral double id", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 2.0, \"method\": \"ping\"}",
                 withSession, 200, "{\"id\": 2,\"jsonrpc\": \"2.0\",\"result\": {}}", nullptr, nullptr},
                {"a string id keeps its type", "POST", "{\"jsonrpc\": \"2.0\", \"id\": \"7\", \"method\": \"ping\"}",
                 withSession, 200, "{\"id\": \"7\",\"jsonrpc\": \"2.0\",\"result\": {}}", nullptr, nullptr},
                {"initialize without params", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\"}", "",
                 200,
                 "{\"error\": {\"code\": -32602,\"message\": \"Missing params.protocolVersion\"},\"id\": 1,\"jsonrpc\": "
                 "\"2.0\"}",
                 nullptr, nullptr},
                {"initialize under another header version", "POST",
                 "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": "
                 "\"2025-06-18\"}}",
                 "MCP-Protocol-Version: 2024-11-05\r\n", 400, "{\"error\": \"Unsupported MCP protocol version\"}",
                 nullptr, nullptr},
                {"tools/list without a session", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/list\"}",
                 "", 400, missingSession, nullptr, nullptr},
                {"tools/list with an unknown session", "POST",
                 "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/list\"}", "Mcp-Session-Id: nope\r\n", 404, "",
                 nullptr, nullptr},
                {"tools/list with the header in capitals", "POST",
                 "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/list\"}", "MCP-SESSION-ID: {S}\r\n", 200,
                 "{\"id\": 1,\"jsonrpc\": \"2.0\",\"result\": " + toolsListText + "}", nullptr, nullptr},
                {"an unknown method", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"resources/list\"}",
                 withSession, 200,
                 "{\"error\": {\"code\": -32601,\"message\": \"Method not found\"},\"id\": 1,\"jsonrpc\": \"2.0\"}",
                 nullptr, nullptr},
                {"a session's version mismatch", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"ping\"}",
                 withSession + "mcp-protocol-version: 2025-11-25\r\n", 400,
                 "{\"error\": \"Unsupported MCP protocol version\"}", nullptr, nullptr},
                {"initialized for an unknown session", "POST",
                 "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}", "Mcp-Session-Id: nope\r\n", 404,
                 "", nullptr, nullptr},
                {"initialized without a session", "POST",
                 "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}", "", 400, missingSession, nullptr,
                 nullptr},
                {"initialized", "POST", "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/initialized\"}",
                 withSession, 202, "", nullptr, nullptr},
                {"another notification", "POST", "{\"jsonrpc\": \"2.0\", \"method\": \"notifications/cancelled\"}", "",
                 202, "", nullptr, nullptr},
                {"tools/call without params", "POST", "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\"}",
                 withSession, 200,
                 "{\"error\": {\"code\": -32602,\"message\": \"tools/call requires an object params payload\"},\"id\": "
                 "1,\"jsonrpc\": \"2.0\"}",
                 nullptr, nullptr},
                {"tools/call without a name", "POST",
                 "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": {\"arguments\": {}}}",
                 withSession, 200,
                 "{\"error\": {\"code\": -32602,\"message\": \"tools/call requires params.name\"},\"id\": 1,\"jsonrpc\": "
                 "\"2.0\"}",
                 nullptr, nullptr},
                {"tools/call with array arguments", "POST",
                 "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"tools/call\", \"params\": {\"name\": "
                 "\"bridge.list_services\", \"arguments\": []}}",
                 withSession, 200,
                 "{\"error\": {\"code\": -32602,\"message\": \"tools/call params.arguments must be an object\"},\"id\": "
                 "1,\"jsonrpc\": \"2.0\"}",
                 nullptr, nullptr},
                {"GET", "GET", "", "", 405, "{\"error\": \"SSE stream is not implemented on this endpoint\"}", "allow",
                 "POST, DELETE, OPTIONS"},
                {"DELETE without a session", "DELETE", "", "", 400, missingSession, nullptr, nullptr},
                {"OPTIONS without an Origin", "OPTIONS", "", "", 204, "", "access-control-allow-headers",
                 "authorization, content-type, accept, mcp-protocol-version, mcp-session-id"},
                {"OPTIONS with an Origin", "OPTIONS", "", "Origin: http://page.test\r\n", 403,
                 "{\"error\": \"Origin not allowed\"}", nullptr, nullptr},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                // The session is filled in here. The DELETE row of the table sends no session
                // header, so the session survives until the end of the loop.
                const RawHttpAnswer answer =
                    endpoint.send(row.method, "/mcp", row.body, replaced(row.headers, session));
                EXPECT_EQ(answer.statusLine, statusLine(row.status));
                // An empty reply in the table is a requirement too: the 202, 204 and 404 answers
                // must carry no body.
                EXPECT_EQ(answer.body, row.reply);
                // Holds for errors and for answers without a body as well, so no row is exempt.
                EXPECT_EQ(answer.header("cache-control"), "no-store");
                // A content type is expected only where there is content to describe.
                if (!row.reply.empty()) {
                    EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
                }
                if (row.header != nullptr) {
                    EXPECT_EQ(answer.header(row.header), row.value);
                }
            }
            // Set by the notifications/initialized row, so this has to come after the loop and
            // before the DELETE below, which removes the session.
            EXPECT_TRUE(endpoint.bridge.findSession(RyString(session))->initialized);
            // That includes the 403 for the Origin header and the 404 answers for unknown
            // sessions.
            EXPECT_EQ(endpoint.bridge.guard.recordCount(), 0u) << "nothing here counts as a failure";

            // DELETE twice: 204, then 404.
            const std::string header = "Mcp-Session-Id: " + session + "\r\n";
            EXPECT_EQ(endpoint.send("DELETE", "/mcp", "", header).statusLine, statusLine(204));
            // The second 404 shows that the first DELETE really removed the session, and it has
            // the same empty body as any unknown id.
            const RawHttpAnswer again = endpoint.send("DELETE", "/mcp", "", header);
            EXPECT_EQ(again.statusLine, statusLine(404));
            EXPECT_EQ(again.body, "");
        },
        std::chrono::milliseconds(60000));
}

TEST(McpBridgeEndpointTest, OtherVersionsGetTheOneSpokenHere)
{
    ry::test::runInLoop([] {
        EndpointBridge endpoint;
        // One version later and one earlier than 2025-06-18. Neither is refused at initialize; the
        // bridge answers with its own version and leaves the decision to the client.
        for (const char* requested : {"2025-11-25", "2024-11-05"}) {
            SCOPED_TRACE(requested);
            const RawHttpAnswer answer =
                endpoint.post(std::string("{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": "
                                          "{\"protocolVersion\": \"") +
                              requested + "\"}}");
            EXPECT_EQ(answer.status, 200);
            // Searches for the version alone, so the rest of the result can change without
            // breaking this test.
            EXPECT_NE(answer.body.find("\"protocolVersion\": \"2025-06-18\""), std::string::npos) << answer.body;
            const std::string session = answer.header("mcp-session-id");
            ASSERT_EQ(session.size(), 48u);
            // The session stores the version that was answered, not the one that was asked for,
            // and later headers are checked against it.
            EXPECT_EQ(endpoint.bridge.findSession(RyString(session))->protocolVersion.toStdString(), "2025-06-18");
            const std::string ping = "{\"jsonrpc\": \"2.0\", \"id\": 2, \"method\": \"ping\"}";
            EXPECT_EQ(endpoint.post(ping, "Mcp-Session-Id: " + session + "\r\nMcp-Protocol-Version: 2025-06-18\r\n")
                          .status,
                      200);
            // In the first round this is the very version the client asked for, and it is still
            // refused, because only the answered version counts from then on.
            const RawHttpAnswer refused =
                endpoint.post(ping, "Mcp-Session-Id: " + session + "\r\nMcp-Protocol-Version: 2025-11-25\r\n");
            EXPECT_EQ(refused.status, 400);
            EXPECT_EQ(refused.body, "{\"error\": \"Unsupported MCP protocol version\"}");
        }
    });
}

// A random source that always reports failure and writes nothing to the buffer.
bool refusingSource(void*, std::size_t)
{
    return false;
}

TEST(McpBridgeEndpointTest, NoRandomIdNoSession)
{
    ry::test::runInLoop([] {
        EndpointBridge endpoint;
        // A first session is made while random bytes still work, which shows that the later
        // failure comes from the source and not from the bridge or the request.
        endpoint.initialize();
        const std::size_t before = endpoint.bridge.sessions.size();
        // Installed only after the session above, since initialize() needs random bytes for its
        // id.
        ry::plat::ScopedRandomSource failing(&refusingSource);
        const RawHttpAnswer answer = endpoint.post(
            "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": {\"protocolVersion\": "
            "\"2025-06-18\"}}");
        // The failure is reported inside JSON-RPC with code -32603, so the HTTP status stays 200.
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body,
                  "{\"error\": {\"code\": -32603,\"message\": \"Unable to create session\"},\"id\": 1,\"jsonrpc\": "
                  "\"2.0\"}");
        // Without random bytes there must be neither an id in the answer nor a new entry in the
        // session table; a predictable or empty id would be worse than none.
        EXPECT_FALSE(answer.has("mcp-session-id"));
        EXPECT_EQ(endpoint.bridge.sessions.size(), before);
    });
}

TEST(McpBridgeEndpointTest, HostOverTheWire)
{
    ry::test::runInLoop([] {
        EndpointBridge endpoint;
        const std::string port = std::to_string(endpoint.port);
        struct Row {
            std::string host;
            int status;
        };
        // The loopback names pass with or without a port and in any case, and the IPv6 address is
        // written in brackets so that its colons are not mistaken for the one before the port.
        const Row rows[] = {{"attacker.example", 403}, {"localhost:" + port, 200}, {"LOCALHOST", 200},
                            {"127.0.0.1:" + port, 200}, {"[::1]:" + port, 200}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.host);
            // The fixture's send() writes a Host header of its own, so these requests are written
            // by hand.
            RawHttpPeer peer(endpoint.port);
            ASSERT_TRUE(peer.send("GET /services HTTP/1.1\r\nHost: " + row.host + "\r\n\r\n"));
            const RawHttpAnswer answer = readAnswer(peer);
            EXPECT_EQ(answer.status, row.status);
            if (row.status == 403) {
                EXPECT_EQ(answer.body, "{\"error\": \"Host not allowed\"}");
            }
        }
        // HTTP/1.0 allows a request without a Host header, whereas HTTP/1.1 requires one.
        RawHttpPeer old(endpoint.port);
        ASSERT_TRUE(old.send("GET /services HTTP/1.0\r\n\r\n"));
        EXPECT_EQ(readAnswer(old).status, 200) << "no Host, no name to rebind";
        // A refused Host is not recorded as a failure, so it cannot count against later requests
        // from the same address.
        EXPECT_EQ(endpoint.bridge.guard.recordCount(), 0u);
    });
}

TEST(McpBridgeEndpointTest, TheHeadCheckAnswersBeforeTheBody)
{
    ry::test::runInLoop([] {
        // This bridge has a token, and the requests below leave it out.
        EndpointBridge endpoint("{\"services\": []}", "T");
        RawHttpPeer peer(endpoint.port);
        // The head announces 16777216 bytes, which is 16 MiB, and none of them is sent. A bridge
        // that waited for the body before checking the token would not answer here.
        ASSERT_TRUE(peer.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n"));
        const RawHttpAnswer answer = readAnswer(peer);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.header("www-authenticate"), "Bearer realm=\"halvo-mcp-bridge\"");
        EXPECT_EQ(answer.body, "{\"error\": \"Authentication required\"}");
        // The connection has to close after the refusal, because the announced body was never read
        // and later bytes could not be told from a new request.
        peer.readToClose();
        EXPECT_TRUE(peer.sawClose());
        // The head check and the handler must not both record the same refusal.
        EXPECT_EQ(endpoint.bridge.guard.recordCount(), 1u) << "counted once";

        // A refused head to a path the bridge does not serve gets the guard's answer.
        RawHttpPeer elsewhere(endpoint.port);
        ASSERT_TRUE(elsewhere.send("GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The one failure recorded above is enough for the next request without a token to get 429
        // instead of 401.
        EXPECT_EQ(readAnswer(elsewhere).status, 429);
    });
}

TEST(McpBridgeEndpointTest, TwentyForeignOriginsThenALocalClient)
{
    ry::test::runInLoop([] {
        EndpointBridge endpoint;
        // Despite its name this holds an initialize request, which needs no session, so the same
        // text works for every call below.
        const std::string ping = "{\"jsonrpc\": \"2.0\", \"id\": 1, \"method\": \"initialize\", \"params\": "
                                 "{\"protocolVersion\": \"2025-06-18\"}}";
        // All requests come from the same loopback address. If a refused Origin were recorded like
        // a missing token, the local client after the loop would get 429 as well.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(endpoint.post(ping, "Origin: http://attacker.example\r\n").status, 403);
        // The same body without the Origin header succeeds at once, so the twenty refusals left
        // nothing behind that affects this client.
        EXPECT_EQ(endpoint.post(ping).status, 200);
    });
}

}  // namespace
}  // namespace mcpbridgeendpointtest
