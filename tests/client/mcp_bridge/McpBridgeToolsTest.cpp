// The bridge's tools: their definitions, the refusals and how a forwarded
// call's outcome becomes a tool result.
#include "client/mcp_bridge/McpBridgeTools.h"

#include "McpBridgeProcess.h"
#include "McpBridgeUpstreamPeer.h"
#include "client/mcp_bridge/McpBridge.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/types/RyJsonDocument.h"
#include "support/http/RawHttpAnswer.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <atomic>
#include <sys/stat.h>
#include <vector>

namespace mcpbridgetoolstest {
namespace {

using mcpbridgepeer::peerScript;
using mcpbridgepeer::sendUrl;
using ry::test::PeerProcess;

RyJsonObject argumentsOf(const std::string& text)
{
    RyJsonDocument document;
    RyString error;
    EXPECT_TRUE(document.parse(RyString(text), error, RyJsonQuotedText::Kept)) << error.toStdString();
    return document.object();
}

std::string compact(const RyJsonObject& object)
{
    return RyJsonDocument(object).toJson(0).toStdString();
}

// A bridge, not listening, with the services of `servicesJson` loaded.
struct LoadedBridge {
    explicit LoadedBridge(const std::string& servicesJson)
    {
        char pattern[] = "/tmp/ry-mcp-tools-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        folder = made != nullptr ? made : "/tmp";
        std::ofstream(folder + "/s.json") << servicesJson;
        ::chmod((folder + "/s.json").c_str(), 0600);
        bridge.setServicesFile(RyString(folder + "/s.json"));
        EXPECT_TRUE(bridge.loadServicesFile());
    }
    ~LoadedBridge()
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    McpBridge bridge;
    std::string folder;
};

TEST(McpBridgeToolsTest, ToolsListGolden)
{
    McpBridge bridge;
    EXPECT_EQ(
        compact(bridge.toolsList()),
        R"({"tools": [{"description": "List MCP services explicitly configured in this local bridge allowlist.",)"
        R"("inputSchema": {"properties": {},"type": "object"},"name": "bridge.list_services",)"
        R"("title": "List private MCP services"},)"
        R"({"description": "Return one configured MCP service without leaking its bearer token.",)"
        R"("inputSchema": {"properties": {"serviceId": {"description": "Configured service id.","type": "string"}},)"
        R"("required": ["serviceId"],"type": "object"},"name": "bridge.get_service",)"
        R"("title": "Get private MCP service"},)"
        R"({"description": "Forward one JSON-RPC request to a configured private Streamable HTTP MCP service.",)"
        R"("inputSchema": {"properties": {"protocolVersion": {"description": "Optional MCP protocol version header.",)"
        R"("type": "string"},"request": {"additionalProperties": true,)"
        R"("description": "Single JSON-RPC MCP request to forward.","type": "object"},)"
        R"("serviceId": {"description": "Configured service id.","type": "string"},)"
        R"("sessionId": {"description": "Optional upstream MCP session id.","type": "string"}},)"
        R"("required": ["serviceId","request"],"type": "object"},"name": "bridge.rpc",)"
        R"("title": "Call private MCP service"}]})");
}

struct RefusalCase {
    const char* name;
    const char* tool;
    const char* arguments;
    const char* error;
    int statusCode;
};

TEST(McpBridgeToolsTest, RefusalsAreErrorResults)
{
    const std::string dead = "http://127.0.0.1:" + std::to_string(ry::test::freeLoopbackPort()) + "/mcp";
    LoadedBridge loaded(R"({"services": [)"
                        R"({"id": "7", "endpoint": ")" + dead + R"("},)"
                        R"({"id": "up", "endpoint": ")" + dead + R"("},)"
                        R"({"id": "off", "endpoint": ")" + dead + R"(", "enabled": false},)"
                        R"({"id": "ftp", "endpoint": ")" + dead + R"(", "transport": "FTP"}]})");
    const std::vector<RefusalCase> cases = {
        {"no serviceId", "bridge.get_service", "{}", "Field 'serviceId' is required", 400},
        {"blank serviceId", "bridge.rpc", R"({"serviceId": " \t", "request": {}})", "Field 'serviceId' is required",
         400},
        {"null serviceId", "bridge.rpc", R"({"serviceId": null, "request": {}})", "Field 'serviceId' is required",
         400},
        {"object serviceId", "bridge.get_service", R"({"serviceId": {"id": "up"}})", "Field 'serviceId' is required",
         400},
        {"request an array", "bridge.rpc", R"({"serviceId": "up", "request": []})",
         "Field 'request' must be a JSON-RPC object", 400},
        {"request a string", "bridge.rpc", R"({"serviceId": "up", "request": "{}"})",
         "Field 'request' must be a JSON-RPC object", 400},
        {"unknown service", "bridge.rpc", R"({"serviceId": "Up", "request": {}})", "Service not found", 404},
        {"unknown for get", "bridge.get_service", R"({"serviceId": "nope"})", "Service not found", 404},
        {"disabled", "bridge.rpc", R"({"serviceId": "off", "request": {}})", "Service is disabled", 403},
        {"other transport", "bridge.rpc", R"({"serviceId": "ftp", "request": {}})",
         "Only streamable-http MCP services are supported by this bridge", 400},
        {"CR in sessionId", "bridge.rpc", R"({"serviceId": "up", "request": {}, "sessionId": "a\rb"})",
         "Field 'sessionId' must not contain control characters", 400},
        {"LF in protocolVersion", "bridge.rpc", R"({"serviceId": "up", "request": {}, "protocolVersion": "a\nb"})",
         "Field 'protocolVersion' must not contain control characters", 400},
        {"tool name in other case", "Bridge.RPC", R"({"serviceId": "up", "request": {}})",
         "Unknown tool: Bridge.RPC", 404},
    };
    for (const RefusalCase& row : cases) {
        SCOPED_TRACE(row.name);
        const RyJsonObject result = loaded.bridge.callBridgeTool(row.tool, argumentsOf(row.arguments));
        EXPECT_TRUE(result.at("isError").toBool());
        EXPECT_EQ(compact(result.at("structuredContent").toObject()),
                  std::string(R"({"error": ")") + row.error + R"(","statusCode": )" +
                      std::to_string(row.statusCode) + "}");
    }
    // The number 7 looks up the service "7"; a disabled one is shown too.
    const RyJsonObject seven = loaded.bridge.callBridgeTool("bridge.get_service", argumentsOf(R"({"serviceId": 7})"));
    EXPECT_FALSE(seven.contains("isError"));
    EXPECT_EQ(seven.at("structuredContent").toObject().at("id").toString().toStdString(), "7");
    const RyJsonObject off = loaded.bridge.callBridgeTool("bridge.get_service", argumentsOf(R"({"serviceId": " off "})"));
    EXPECT_FALSE(off.at("structuredContent").toObject().at("enabled").toBool(true));
    const RyJsonObject list = loaded.bridge.callBridgeTool("bridge.list_services", RyJsonObject());
    EXPECT_FALSE(list.contains("isError"));
    EXPECT_EQ(list.at("structuredContent").toObject().at("services").toArray().size(), 4u);
}

TEST(McpBridgeToolsTest, CapRefusesTheCallBeyondIt)
{
    PeerProcess peer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(peer.port(), 0);
    LoadedBridge loaded(R"({"services": [{"id": "up", "endpoint": ")" +
                        sendUrl(peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}") + R"("}]})");
    for (int i = 0; i < McpBridgeUpstream::kMaxWaiting; ++i)
        ASSERT_TRUE(loaded.bridge.upstream.tryEnter());
    const RyJsonObject arguments = argumentsOf(R"({"serviceId": "up", "request": {}})");
    const RyJsonObject refused = loaded.bridge.callBridgeTool("bridge.rpc", arguments);
    EXPECT_EQ(compact(refused.at("structuredContent").toObject()),
              R"({"error": "Too many concurrent upstream calls","statusCode": 503})");
    loaded.bridge.upstream.leave();
    RyJsonObject answered;
    ry::test::runInLoop([&] { answered = loaded.bridge.callBridgeTool("bridge.rpc", arguments); });
    EXPECT_FALSE(answered.contains("isError")) << compact(answered);
    // The place taken by the call was given back.
    EXPECT_EQ(loaded.bridge.upstream.waiting(), McpBridgeUpstream::kMaxWaiting - 1);
    for (int i = 1; i < McpBridgeUpstream::kMaxWaiting; ++i)
        loaded.bridge.upstream.leave();
}

struct OutcomeCase {
    const char* name;
    std::string response;  // the peer's answer; empty: the refused port
    const char* structured;
    bool isError;
};

TEST(McpBridgeToolsTest, UpstreamOutcomesBecomeResults)
{
    PeerProcess peer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(peer.port(), 0);
    const std::uint16_t closed = ry::test::freeLoopbackPort();
    const std::vector<OutcomeCase> cases = {
        {"202 empty", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n",
         R"({"errorCode": 0,"mcpSessionId": "","rawBody": "","reason": "Accepted","statusCode": 202,"transportOk": true})",
         false},
        {"500 with JSON", "HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\n{\"e\": 42}",
         R"({"body": {"e": 42},"errorCode": 0,"mcpSessionId": "","reason": "Oops","statusCode": 500,"transportOk": true})",
         true},
        {"JSON-RPC error inside 200",
         "HTTP/1.1 200 OK\r\nContent-Length: 22\r\n\r\n{\"error\": {\"code\": 1}}",
         R"({"body": {"error": {"code": 1}},"errorCode": 0,"mcpSessionId": "","reason": "OK","statusCode": 200,"transportOk": true})",
         false},
        {"200 not JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         R"({"errorCode": 0,"mcpSessionId": "","rawBody": "hello","reason": "OK","statusCode": 200,"transportOk": true})",
         false},
        {"200 null", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnull",
         R"({"errorCode": 0,"mcpSessionId": "","rawBody": "null","reason": "OK","statusCode": 200,"transportOk": true})",
         false},
        {"refused port", "",
         R"({"errorCode": 10061,"mcpSessionId": "","rawBody": "","reason": "connection refused","statusCode": 0,"transportOk": false})",
         true},
    };
    for (const OutcomeCase& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string endpoint = row.response.empty()
                                         ? "http://127.0.0.1:" + std::to_string(closed) + "/mcp"
                                         : sendUrl(peer.port(), row.response);
        // The transport in capitals with a trailing blank is still accepted.
        LoadedBridge loaded(R"({"services": [{"id": "up", "transport": "STREAMABLE-HTTP ", "endpoint": ")" +
                            endpoint + R"("}]})");
        RyJsonObject result;
        ry::test::runInLoop([&] {
            result = loaded.bridge.callBridgeTool("bridge.rpc", argumentsOf(R"({"serviceId": "up", "request": {}})"));
        });
        EXPECT_EQ(compact(result.at("structuredContent").toObject()), row.structured);
        EXPECT_EQ(result.contains("isError"), row.isError);
        EXPECT_EQ(loaded.bridge.upstream.waiting(), 0);
    }
}

// One POST to the bridge's endpoint on 127.0.0.1:port from a pooled fiber.
ry::test::RawHttpAnswer postToBridge(std::uint16_t port, const std::string& body, const std::string& headers)
{
    ry::test::RawHttpPeer client(port);
    EXPECT_TRUE(client.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return ry::test::readAnswer(client);
}

std::string toolSessionId(const RyJsonObject& result)
{
    return result.at("structuredContent").toObject().at("mcpSessionId").toString().toStdString();
}

// 64 calls really waiting on the service take every place: the next call is
// refused at once, socket work is still served (a ping over HTTP to the
// listening bridge included, with a pool of 100), and once they end calls
// work again. The upstream holds the calls until it reads "RELEASE".
TEST(McpBridgeToolsTest, SixtyFourWaitingCallsThenRefusal)
{
    if (!mcpbridgepeer::nodePeersReady()) {
        if (mcpbridgepeer::strictTests())
            FAIL() << "node or the npm packages are missing (npm ci)";
        GTEST_SKIP() << "node or the npm packages are missing (npm ci)";
    }
    PeerProcess upstream(mcpbridgepeer::nodePeersDir() + "/mcp_upstream.mjs", {"--mode", "json"}, "/usr/bin/node");
    PeerProcess raw(peerScript(), {"--mode", "raw"});
    ASSERT_NE(upstream.port(), 0);
    ASSERT_NE(raw.port(), 0);
    LoadedBridge loaded(R"({"services": [{"id": "up", "timeoutMs": 30000, "endpoint": "http://127.0.0.1:)" +
                        std::to_string(upstream.port()) + R"(/mcp"}]})");
    std::atomic<int> slowCalls{0};
    std::thread counter([&] {
        for (std::string line = upstream.readLine(30000); !line.empty() && slowCalls.load() < 64;
             line = upstream.readLine(30000)) {
            if (line == "CALL slow")
                slowCalls.fetch_add(1);
        }
    });
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    RyJsonObject refused;
    RyJsonObject later;
    bool rawServed = false;
    ry::test::RawHttpAnswer ping;
    ry::test::runInLoopAsync(
        [&](std::function<void()> done) {
            McpBridge& bridge = loaded.bridge;
            const std::uint16_t port = ry::test::freeLoopbackPort();
            ASSERT_TRUE(bridge.start("127.0.0.1", port, "", ""));
            const ry::test::RawHttpAnswer initialized = postToBridge(
                port, R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})",
                "");
            const std::string bridgeSession = initialized.header("mcp-session-id");
            ASSERT_FALSE(bridgeSession.empty()) << initialized.body;
            const RyJsonObject opened = bridge.callBridgeTool(
                "bridge.rpc", argumentsOf(R"({"serviceId": "up", "request": {"jsonrpc": "2.0", "id": 1, )"
                                          R"("method": "initialize", "params": {"protocolVersion": "2025-06-18", )"
                                          R"("capabilities": {}, "clientInfo": {"name": "ry", "version": "1"}}}})"));
            const std::string session = toolSessionId(opened);
            ASSERT_FALSE(session.empty()) << compact(opened);
            // Each call its own JSON-RPC id: the service pairs answers by id.
            auto withMs = [session](const std::string& ms, int id) {
                return R"({"serviceId": "up", "protocolVersion": "2025-06-18", "sessionId": ")" + session +
                       R"(", "request": {"jsonrpc": "2.0", "id": )" + std::to_string(id) +
                       R"(, "method": "tools/call", "params": {"name": "slow", "arguments": {"ms": )" + ms + "}}}}";
            };
            auto held = [session](int id) {
                return R"({"serviceId": "up", "protocolVersion": "2025-06-18", "sessionId": ")" + session +
                       R"(", "request": {"jsonrpc": "2.0", "id": )" + std::to_string(id) +
                       R"(, "method": "tools/call", "params": {"name": "slow", "arguments": {"hold": true}}}})";
            };
            for (int i = 0; i < McpBridgeUpstream::kMaxWaiting; ++i) {
                const std::string slowText = held(10 + i);
                ASSERT_TRUE(RyCoreApplication::instance()->tryPostOnLane(
                    [&, withMs, slowText, done] {
                        const RyJsonObject result = bridge.callBridgeTool("bridge.rpc", argumentsOf(slowText));
                        if (result.contains("isError") && failed.fetch_add(1) == 0)
                            ADD_FAILURE() << compact(result);
                        if (finished.fetch_add(1) + 1 == McpBridgeUpstream::kMaxWaiting) {
                            later = bridge.callBridgeTool("bridge.rpc", argumentsOf(withMs("0", 3)));
                            done();
                        }
                    },
                    2, false));
            }
            while (slowCalls.load() < McpBridgeUpstream::kMaxWaiting) {
                RyEventLoop yieldLoop;
                yieldLoop.exec(10);
            }
            refused = bridge.callBridgeTool("bridge.rpc", argumentsOf(withMs("0", 4)));
            const McpBridgeUpstreamResult direct = McpBridgeUpstream::forwardRpc(
                mcpbridgepeer::serviceAt(sendUrl(raw.port(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")),
                RyJsonObject(), "", "");
            rawServed = direct.transportOk;
            ping = postToBridge(port, R"({"jsonrpc": "2.0", "id": 2, "method": "ping"})",
                                "Mcp-Session-Id: " + bridgeSession + "\r\nMcp-Protocol-Version: 2025-06-18\r\n");
            EXPECT_TRUE(upstream.writeLine("RELEASE"));
        },
        std::chrono::milliseconds(40000), RyFiberPool::Config{100, 100, 16, 256 * 1024});
    counter.join();
    EXPECT_EQ(compact(refused.at("structuredContent").toObject()),
              R"({"error": "Too many concurrent upstream calls","statusCode": 503})");
    EXPECT_TRUE(rawServed);
    EXPECT_EQ(ping.status, 200) << ping.body;
    EXPECT_EQ(ping.body, R"({"id": 2,"jsonrpc": "2.0","result": {}})");
    EXPECT_EQ(failed.load(), 0);
    EXPECT_FALSE(later.contains("isError")) << compact(later);
    EXPECT_EQ(loaded.bridge.upstream.waiting(), 0);
}

// A call that waits longer than the server's body time-out still gets its
// tool result: the bridge raises the handler's limit to cover the service.
// The service's own time-out is far above the peer's pause, so a loaded
// machine cannot turn the slow answer into a missed one.
TEST(McpBridgeToolsTest, SlowServiceOutlastsTheBodyTimeout)
{
    RyHttpServerTimeouts base;
    EXPECT_EQ(McpBridge::serverTimeouts(base, McpBridgeServices()).handlerTimeoutMs, 30000);

    PeerProcess peer(peerScript(), {"--mode", "raw"});
    ASSERT_NE(peer.port(), 0);
    char pattern[] = "/tmp/ry-mcp-tools-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    const std::string folder = made;
    std::ofstream(folder + "/s.json") << R"({"services": [{"id": "slow", "timeoutMs": 30000, "endpoint": ")" +
                                             sendUrl(peer.port(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                                                     "pause=700&split=0") +
                                             R"("}]})";
    ry::test::runInLoop(
        [&] {
            McpBridge bridge;
            bridge.setServicesFile(RyString(folder + "/s.json"));
            bridge.TEST_bodyTimeoutMs = 300;
            const std::uint16_t port = ry::test::freeLoopbackPort();
            ASSERT_TRUE(bridge.start("127.0.0.1", port, "", ""));
            EXPECT_EQ(bridge.application()->timeouts().handlerTimeoutMs, 35000);
            auto post = [port](const std::string& body, const std::string& headers) {
                return postToBridge(port, body, headers);
            };
            const ry::test::RawHttpAnswer initialized = post(
                R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})",
                "");
            const std::string session = initialized.header("mcp-session-id");
            ASSERT_FALSE(session.empty()) << initialized.body;
            const ry::test::RawHttpAnswer answer =
                post(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "bridge.rpc", )"
                     R"("arguments": {"serviceId": "slow", "request": {}}}})",
                     "Mcp-Session-Id: " + session + "\r\nMcp-Protocol-Version: 2025-06-18\r\n");
            EXPECT_EQ(answer.status, 200) << answer.body;
            EXPECT_NE(answer.body.find(R"("statusCode": 200,"transportOk": true)"), std::string::npos) << answer.body;
        },
        std::chrono::milliseconds(20000));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace mcpbridgetoolstest
