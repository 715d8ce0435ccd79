// The bridge's options from an argument map, the MCP path rule and the
// loopback test of a bind text, without a process.
#include "client/mcp_bridge/McpBridge.h"
#include "client/mcp_bridge/McpBridgeOptions.h"

#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

namespace mcpbridgeoptionstest {
namespace {

using Arguments = std::map<RyString, RyString>;

// Checks how fromArguments turns an argument map into McpBridgeOptions, and how McpBridge
// normalizes its MCP path and recognizes a loopback bind text. The options keep the path as it was
// read; normalizeMcpPath gives it its final form, and setMcpPath stores that form in the bridge.
// Nothing here starts a bridge, so no port is opened.
TEST(McpBridgeOptionsTest, DefaultsWithoutOptions)
{
    const McpBridgeOptions options = McpBridgeOptions::fromArguments({});
    EXPECT_EQ(options.bind.toStdString(), "127.0.0.1");
    EXPECT_EQ(options.port, 9010);
    EXPECT_EQ(options.mcpPath.toStdString(), "/mcp");
    EXPECT_EQ(options.servicesFile.toStdString(), "mcp-bridge-services.json");
    EXPECT_TRUE(options.mcpToken.isEmpty());
    EXPECT_TRUE(options.allowedOrigin.isEmpty());
    EXPECT_TRUE(options.tlsCertPath.isEmpty());
    EXPECT_TRUE(options.tlsKeyPath.isEmpty());
    EXPECT_EQ(options.durationMs, 0);
}

TEST(McpBridgeOptionsTest, PortRule)
{
    struct Row {
        const char* text;
        std::uint16_t port;
        bool warns;
    };
    // Values outside 1 to 65535 fall back to 9010. The range has to be checked before narrowing to
    // 16 bits, where 65536 would turn into 0 and -1 into 65535. Only text that is not a number
    // logs a warning; an empty value falls back silently.
    const Row rows[] = {
        {"0", 9010, false},     {"65536", 9010, false}, {"-1", 9010, false}, {"abc", 9010, true},
        {"", 9010, false},      {"65535", 65535, false}, {" 8080 ", 8080, false}, {"1", 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Must exist before fromArguments runs to catch its warning. A new one per row starts the
        // count at zero.
        CapturedLogLines log("Invalid int conversion in RyString: ");
        const McpBridgeOptions options = McpBridgeOptions::fromArguments(Arguments{{"port", row.text}});
        EXPECT_EQ(options.port, row.port);
        EXPECT_EQ(log.count(), row.warns ? 1u : 0u);
        if (row.warns) {
            // Stops the test here when nothing was logged, because front on an empty list is
            // undefined.
            ASSERT_FALSE(log.lines().empty());
            EXPECT_NE(log.lines().front().find("Invalid int conversion in RyString: abc"), std::string::npos);
        }
    }
}

TEST(McpBridgeOptionsTest, PresentKeysKeepTheirTextAsRead)
{
    // The token, the token file name and the allowed Origin lose the blanks around them, while the
    // certificate path keeps its leading one. Keys with empty values override the defaults instead
    // of falling back to them.
    const McpBridgeOptions options = McpBridgeOptions::fromArguments(Arguments{
        {"bind", ""},
        {"mcp_path", "mcp/"},
        {"services_file", ""},
        {"mcp_token", "  secret \t"},
        {"mcp_token_file", " token.txt "},
        {"mcp_allowed_origin", " http://app.test "},
        {"tls_cert_path", " c.pem"},
        {"duration_ms", "1500"},
    });
    EXPECT_EQ(options.bind.toStdString(), "") << "an empty value is kept";
    EXPECT_EQ(options.mcpPath.toStdString(), "mcp/") << "the start line shows it as read";
    EXPECT_EQ(McpBridge::normalizeMcpPath(options.mcpPath).toStdString(), "/mcp");
    EXPECT_EQ(options.servicesFile.toStdString(), "") << "no services";
    EXPECT_EQ(options.mcpToken.toStdString(), "secret");
    // Records that the key was present in the map; with an empty map, checked below, it stays
    // false.
    EXPECT_TRUE(options.mcpTokenGiven);
    EXPECT_EQ(options.mcpTokenFile.toStdString(), "token.txt");
    EXPECT_FALSE(McpBridgeOptions::fromArguments(Arguments{}).mcpTokenGiven);
    EXPECT_EQ(options.allowedOrigin.toStdString(), "http://app.test");
    EXPECT_EQ(options.tlsCertPath.toStdString(), " c.pem") << "paths go to start as passed";
    EXPECT_EQ(options.durationMs, 1500);
}

TEST(McpBridgeOptionsTest, McpPathRule)
{
    struct Row {
        const char* in;
        const char* out;
    };
    // Empty or blank text gives the default "/mcp", but slashes alone give the root "/". Other
    // texts gain a leading slash and lose trailing ones, so " /a/b/ " becomes "/a/b".
    const Row rows[] = {{"", "/mcp"}, {"/", "/"}, {"///", "/"}, {"mcp/", "/mcp"}, {" /a/b/ ", "/a/b"},
                        {"\t\r\n", "/mcp"}, {"x", "/x"}};
    for (const Row& row : rows)
        EXPECT_EQ(McpBridge::normalizeMcpPath(row.in).toStdString(), row.out) << '"' << row.in << '"';
    McpBridge bridge;
    EXPECT_EQ(bridge.mcpPath.toStdString(), "/mcp");
    // The setter normalizes by itself, so callers may pass the text as read: "tools//" is stored
    // as "/tools".
    bridge.setMcpPath("tools//");
    EXPECT_EQ(bridge.mcpPath.toStdString(), "/tools");
}

TEST(McpBridgeOptionsTest, LoopbackBindTexts)
{
    struct Row {
        const char* bind;
        bool loopback;
    };
    const Row rows[] = {{"127.0.0.1", true},  {"127.3.4.5", true},   {"::1", true},       {"::ffff:127.0.0.1", true},
                        {"localhost", true},  {"LocalHost", true},   {"0.0.0.0", false},  {"::", false},
                        {"10.99.0.1", false}, {"localhost.", false}, {"example.test", false}};
    for (const Row& row : rows)
        EXPECT_EQ(McpBridge::isLoopbackText(row.bind), row.loopback) << row.bind;
}

}  // namespace
}  // namespace mcpbridgeoptionstest
