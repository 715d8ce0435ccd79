// The bridge's command-line options, read from the application's argument
// map ("--key=value"; a key present with an empty value keeps the empty
// value, an absent key takes its default).
//
//   bind                "127.0.0.1"   as read; McpBridge::start trims it
//   port                "9010"        trimmed, RyString::toInt; outside
//                                     1..65535 (and empty) 9010
//   mcp_path            "/mcp"        as read (the start line shows it);
//                                     McpBridge normalises it
//   mcp_token           ""            trimmed (blanked in argv at start;
//                                     McpBridgeToken)
//   mcp_token_file      ""            trimmed; a file of the owner only
//   mcp_allowed_origin  ""            trimmed
//   services_file       "mcp-bridge-services.json"  trimmed; empty: none
//   tls_cert_path       ""            used only with tls_key_path
//   tls_key_path        ""
//   duration_ms         "0"           RyString::toInt; above 0 stops the
//                                     program after that many ms
// RyString::toInt reads the way the framework reads integers everywhere:
// trailing characters are ignored ("9010x" is 9010), a leading 0 is octal
// ("010" is 8), and text that is no number gives 0 with the framework's
// "Invalid int conversion in RyString: " line.
#pragma once

#include "core/runtime/RyOptionTable.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <map>

struct McpBridgeOptions {
    RyString bind = "127.0.0.1";
    std::uint16_t port = 9010;
    RyString mcpPath = "/mcp";
    RyString mcpToken;
    bool mcpTokenGiven = false;  // "mcp_token" was on the command line
    RyString mcpTokenFile;
    RyString allowedOrigin;
    RyString servicesFile = "mcp-bridge-services.json";
    RyString tlsCertPath;
    RyString tlsKeyPath;
    std::int32_t durationMs = 0;

    // Reads the options in the order of the table above.
    static McpBridgeOptions fromArguments(const std::map<RyString, RyString>& arguments);
    // The port rule on an option text.
    static std::uint16_t portFromText(const RyString& text);
    // The keys of the table above; "port" a whole number from 1 to 65535 and
    // "duration_ms" one from 0 up, so the start refuses what fromArguments
    // would quietly read as a default.
    static const RyOptionTable& table();
};
