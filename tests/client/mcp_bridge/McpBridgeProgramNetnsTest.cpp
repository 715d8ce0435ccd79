// The bridge's default port and non-loopback binds, inside the network
// namespace ry_netns_run makes (interfaces lo, ry0, ry1), so nothing binds
// on the host.
#include "McpBridgeProcess.h"

#include "support/netns/NetnsTestGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace mcpbridgenetnstest {
namespace {

using ry::test::McpBridgeProcess;

// Returns the bare status code: the body goes to /dev/null and -w prints only the number, "000"
// when no HTTP answer came. `extra` is pasted into a shell command as it stands, so callers quote
// their own header values.
std::string curlCode(const std::string& url, const std::string& extra = "")
{
    const std::string command =
        "/usr/bin/curl -s -o /dev/null --max-time 10 -w '%{http_code}' " + extra + " '" + url + "' 2>/dev/null";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

// Bad ports end the program before it listens (McpBridgeProgramTest).
TEST(McpBridgeProgramNetnsTest, DefaultsListenOn9010)
{
    // The skip has to come first, because the rows below bind the fixed port 9010, which on the
    // host could belong to another program.
    RY_SKIP_UNLESS_TEST_NETNS();
    struct Row {
        const char* name;
        std::vector<std::string> options;
        std::string line;
    };
    const Row rows[] = {
        {"no options", {}, "[McpBridge] listening on 127.0.0.1:9010 path /mcp\n"},
        {"port 9010 given", {"--port=9010"}, "[McpBridge] listening on 127.0.0.1:9010 path /mcp\n"},
        {"empty bind", {"--bind="}, "[McpBridge] listening on :9010 path /mcp\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        McpBridgeProcess bridge;
        // No --services_file is given, so this name must match the program's default.
        bridge.writeFile("mcp-bridge-services.json", "{\"services\": []}");
        ASSERT_TRUE(bridge.startListening(row.options));
        EXPECT_EQ(bridge.out(), row.line);
        EXPECT_EQ(curlCode("http://127.0.0.1:9010/nowhere"), "404");
        bridge.terminate();
        // Waiting for the exit frees port 9010 for the next row.
        EXPECT_EQ(bridge.waitExit(), 0);
    }
}

TEST(McpBridgeProgramNetnsTest, ANonLoopbackBindNeedsAToken)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    const std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    // "replace" also succeeds when the address is already on ry0, so the test can run again in the
    // same namespace.
    ASSERT_EQ(std::system((ip + " addr replace 10.99.0.1/24 dev ry0").c_str()), 0);
    {
        McpBridgeProcess bridge;
        bridge.writeFile("mcp-bridge-services.json", "{\"services\": []}");
        // start() rather than startListening(), since the expected error contains "Unable to start
        // on" and would only set off a retry.
        ASSERT_TRUE(bridge.start({"--bind=10.99.0.1", "--port=9011"}));
        EXPECT_EQ(bridge.waitExit(), 2);
        EXPECT_EQ(bridge.err(), "[McpBridge] Refusing to listen on 10.99.0.1 without mcp_token\n"
                                "[McpBridge] Unable to start on 10.99.0.1:9011\n");
    }
    // The refused bridge above is already destroyed with its folder, so this one starts afresh on
    // the same address and port; the token is the only option that differs.
    McpBridgeProcess bridge;
    bridge.writeFile("mcp-bridge-services.json", "{\"services\": []}");
    ASSERT_TRUE(bridge.startListening({"--bind=10.99.0.1", "--port=9011", "--mcp_token=T"}));
    EXPECT_EQ(bridge.out(), "[McpBridge] listening on 10.99.0.1:9011 path /mcp\n");
    // With the token accepted, an unknown path gets 404; the same URL without it gets 401 below,
    // so the token is checked before the path.
    EXPECT_EQ(curlCode("http://10.99.0.1:9011/nowhere", "-H 'Authorization: Bearer T'"), "404");
    EXPECT_EQ(curlCode("http://10.99.0.1:9011/services", "-H 'Authorization: Bearer T' -H 'Host: any.example'"), "200")
        << "no Host check away from loopback";
    // Last: the refusal blocks this client for a while.
    EXPECT_EQ(curlCode("http://10.99.0.1:9011/nowhere"), "401") << "the guard answers every head first";
    bridge.terminate();
    EXPECT_EQ(bridge.waitExit(), 0);
}

}  // namespace
}  // namespace mcpbridgenetnstest
