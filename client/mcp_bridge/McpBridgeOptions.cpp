/*
 * Holds the accepted keys with their ranges and turns the argument map into a filled options
 * struct. table serves the strict check at the start, and fromArguments then reads the values
 * leniently, overwriting a member's default only when its key is present. It reports no errors
 * itself, so callers that want bad values refused must consult the table first.
 */
#include "client/mcp_bridge/McpBridgeOptions.h"

namespace {

constexpr std::uint16_t kDefaultPort = 9010;

// Returns a pointer so that an absent key (null) differs from a key with empty text. It points
// into the map and is valid only as long as the entry is.
const RyString* optionText(const std::map<RyString, RyString>& arguments, const char* key)
{
    const auto found = arguments.find(RyString(key));
    return found == arguments.end() ? nullptr : &found->second;
}

}  // namespace

const RyOptionTable& McpBridgeOptions::table()
{
    // Built once, on the first call, and shared by later ones. The upper limit of duration_ms is
    // the largest value its 32-bit signed member can hold.
    static const RyOptionTable options = {
        RyOptionTable::text("bind"),
        RyOptionTable::number("port", 1, 65535),
        RyOptionTable::text("mcp_path"),
        RyOptionTable::text("mcp_token"),
        RyOptionTable::text("mcp_token_file"),
        RyOptionTable::text("mcp_allowed_origin"),
        RyOptionTable::text("services_file"),
        RyOptionTable::text("tls_cert_path"),
        RyOptionTable::text("tls_key_path"),
        RyOptionTable::number("duration_ms", 0, 2147483647),
    };
    return options;
}

std::uint16_t McpBridgeOptions::portFromText(const RyString& text)
{
    const RyString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return kDefaultPort;
    // Subtracting 1 as unsigned wraps 0 to 4294967295, which fails the test below. 65535 becomes
    // 65534 and passes; 65536 becomes 65535 and falls back to the default.
    const int value = trimmed.toInt();
    // One unsigned comparison covers 0, negatives and values above 65535.
    if (static_cast<unsigned int>(value) - 1u < 65535u)
        return static_cast<std::uint16_t>(value);
    return kDefaultPort;
}

McpBridgeOptions McpBridgeOptions::fromArguments(const std::map<RyString, RyString>& arguments)
{
    McpBridgeOptions options;
    if (const RyString* text = optionText(arguments, "bind"))
        options.bind = *text;
    if (const RyString* text = optionText(arguments, "port"))
        options.port = portFromText(*text);
    if (const RyString* text = optionText(arguments, "mcp_path"))
        options.mcpPath = *text;
    if (const RyString* text = optionText(arguments, "mcp_token")) {
        options.mcpToken = text->trimmed();
        // Set even when the trimmed token is empty, so that McpBridgeToken::resolve can tell an
        // empty option from an absent one.
        options.mcpTokenGiven = true;
    }
    if (const RyString* text = optionText(arguments, "mcp_token_file"))
        options.mcpTokenFile = text->trimmed();
    if (const RyString* text = optionText(arguments, "mcp_allowed_origin"))
        options.allowedOrigin = text->trimmed();
    if (const RyString* text = optionText(arguments, "services_file"))
        options.servicesFile = text->trimmed();
    if (const RyString* text = optionText(arguments, "tls_cert_path"))
        options.tlsCertPath = *text;
    if (const RyString* text = optionText(arguments, "tls_key_path"))
        options.tlsKeyPath = *text;
    if (const RyString* text = optionText(arguments, "duration_ms"))
        options.durationMs = text->toInt();
    return options;
}
