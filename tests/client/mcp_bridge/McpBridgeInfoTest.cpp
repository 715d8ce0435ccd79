// "/help", "/services" and "/services/:serviceId".
#include "client/mcp_bridge/McpBridge.h"

#include "McpBridgeProcess.h"
#include "core/platform/clock/Clock.h"
#include "support/http/RawHttpAnswer.h"
#include "support/loop/LoopFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace mcpbridgeinfotest {
namespace {

using ry::test::RawHttpAnswer;
using ry::test::RawHttpPeer;
using ry::test::readAnswer;

// Compares the bridge's help text byte for byte and reads /help, /services and
// /services/:serviceId over real loopback HTTP. InfoBridge writes a services file into a temporary
// folder, starts an McpBridge on a free port, and its get sends one raw request and returns the
// parsed answer. The tests that use it run inside runInLoop; the help text test calls the function
// directly and needs no bridge.
TEST(McpBridgeInfoTest, HelpBytes)
{
    const std::string head = "HalvoMcpBridgeAgent API\n"
                             "=======================\n"
                             "Local allowlisted bridge to private MCP services reachable from this HALVO client.\n"
                             "\n"
                             "  GET    /services             List configured services\n"
                             "  GET    /services/:serviceId  Read one configured service without token material\n";
    EXPECT_EQ(mcpBridgeHelpText("/mcp").toStdString(),
              head + "  POST   /mcp                 Streamable HTTP MCP endpoint\n"
                     "  GET    /mcp                 Returns 405 (SSE not implemented)\n"
                     "  DELETE /mcp                 Ends an MCP session\n");
    // This path has four characters like "/mcp", so the padding before the descriptions is the
    // same and only the path differs.
    EXPECT_EQ(mcpBridgeHelpText("/a/b").toStdString(),
              head + "  POST   /a/b                 Streamable HTTP MCP endpoint\n"
                     "  GET    /a/b                 Returns 405 (SSE not implemented)\n"
                     "  DELETE /a/b                 Ends an MCP session\n");
}

// A bridge on a free loopback port with `services`.
struct InfoBridge {
    // The services file, its mode and the token are all in place before start is called, so the
    // bridge never runs with a half-prepared setup.
    explicit InfoBridge(const std::string& services, const std::string& token = "")
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/ry-mcp-info-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        folder = made != nullptr ? made : "/tmp";
        // The unnamed stream closes at the end of this statement, so the text is flushed before
        // the bridge reads the file.
        std::ofstream(folder + "/s.json") << services;
        ::chmod((folder + "/s.json").c_str(), 0600);
        bridge.setServicesFile(RyString(folder + "/s.json"));
        bridge.setMcpToken(RyString(token));
        // Another process can take the free port before start binds it, so a second round asks for
        // a new one. If both fail, port stays 0 and the check below reports it.
        for (int attempt = 0; attempt < 2 && port == 0; ++attempt) {
            const std::uint16_t candidate = ry::test::freeLoopbackPort();
            if (bridge.start("127.0.0.1", candidate, "", ""))
                port = candidate;
        }
        EXPECT_NE(port, 0);
    }
    ~InfoBridge()
    {
        // With an error code a failed removal is reported here instead of being thrown out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    // Each call opens its own connection. Extra headers must each end in CRLF, because the blank
    // line that closes the head is appended directly after them.
    RawHttpAnswer get(const std::string& path, const std::string& headers = "")
    {
        RawHttpPeer peer(port);
        EXPECT_TRUE(peer.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n"));
        return readAnswer(peer);
    }
    McpBridge bridge;
    std::string folder;
    std::uint16_t port = 0;
};

TEST(McpBridgeInfoTest, ServicesInByteOrderAndExactLookups)
{
    ry::test::runInLoop([] {
        {
            InfoBridge empty("{}");
            const RawHttpAnswer list = empty.get("/services");
            EXPECT_EQ(list.status, 200);
            EXPECT_EQ(list.body, "[]");
            EXPECT_EQ(list.header("content-type"), "application/json; charset=utf-8");
        }
        // The file lists "b" before "C", but in byte order "C" (0x43) comes before "b" (0x62), so
        // the list has to come back sorted and not in file order.
        InfoBridge two("{\"services\": [{\"id\": \"b\", \"url\": \"http://b\"}, {\"id\": \"C\", \"url\": \"http://c\", "
                       "\"bearerToken\": \"secret-token\"}]}");
        const RawHttpAnswer list = two.get("/services");
        EXPECT_EQ(list.status, 200);
        EXPECT_LT(list.body.find("\"id\": \"C\""), list.body.find("\"id\": \"b\"")) << list.body;
        EXPECT_EQ(list.body.find("secret-token"), std::string::npos);
        const RawHttpAnswer one = two.get("/services/C");
        EXPECT_EQ(one.status, 200);
        // Only the presence of a token is reported; its text must appear neither in the list nor
        // in the single entry.
        EXPECT_NE(one.body.find("\"hasBearerToken\": true"), std::string::npos);
        EXPECT_EQ(one.body.find("secret-token"), std::string::npos);
        // Differs from the id "b" only in case and must not match.
        const RawHttpAnswer missing = two.get("/services/B");
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "{\"error\": \"Service not found\"}");
        const RawHttpAnswer help = two.get("/help");
        EXPECT_EQ(help.body, mcpBridgeHelpText("/mcp").toStdString());
        EXPECT_EQ(help.header("content-type"), "text/plain; charset=utf-8");
    });
}

TEST(McpBridgeInfoTest, TheGuardCoversAllThree)
{
    ry::test::runInLoop([] {
        InfoBridge guarded("{\"services\": [{\"id\": \"a\", \"url\": \"http://a\"}]}", "T");
        for (const char* path : {"/help", "/services", "/services/a"}) {
            SCOPED_TRACE(path);
            const RawHttpAnswer refused = guarded.get(path);
            EXPECT_EQ(refused.status, 401);
            EXPECT_EQ(refused.body, "{\"error\": \"Authentication required\"}");
            // The refusal blocked the loopback key; let it run out.
            guarded.bridge.guard.TEST_setClock([] { return ry::plat::steadyNanoseconds() + 61000000000LL; });
            // The clock runs 61 s ahead, past both the 5 s and the 60 s block, so the right token
            // gets through.
            EXPECT_EQ(guarded.get(path, "Authorization: Bearer T\r\n").status, 200);
            // The success above cleared the failure record, so the next path starts again with a
            // 401 and not a 429.
            guarded.bridge.guard.TEST_setClock({});
        }
    });
}

}  // namespace
}  // namespace mcpbridgeinfotest
