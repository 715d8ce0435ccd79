// Where the bridge's bearer token comes from. Any local user reads a
// process's command line, so the token is meant to come from a file only
// its owner can read ("mcp_token_file") or from RY_MCP_BRIDGE_TOKEN, which
// the program reads and removes from its environment before anything else
// starts. An "mcp_token" option still works, but its value is blanked in the
// argument vector at start and a warning says so.
//
// Precedence: "mcp_token" given on the command line, then "mcp_token_file",
// then the variable. Every text is trimmed. The file's refusals (the start
// then fails):
//   "[McpBridge] mcp_token_file is readable or writable by other users: <path> (chmod 600)"
//   "[McpBridge] Cannot read mcp_token_file: <path>"   (missing, a link, not
//       a regular file, or over kMaxFileBytes)
//   "[McpBridge] mcp_token_file is empty: <path>"
// The warning, to standard error:
//   "[McpBridge] --mcp_token on the command line is visible to other local
//    users; use RY_MCP_BRIDGE_TOKEN or mcp_token_file"
//
// Threads: the main thread at start-up.
#pragma once

#include "core/types/RyString.h"

#include <cstddef>
#include <string>

class McpBridgeToken {
public:
    static constexpr const char* kVariable = "RY_MCP_BRIDGE_TOKEN";
    static constexpr std::size_t kMaxFileBytes = 4096;
    static constexpr const char* kCommandLineWarning =
        "[McpBridge] --mcp_token on the command line is visible to other local users; use RY_MCP_BRIDGE_TOKEN or "
        "mcp_token_file";

    // The token by the precedence above: true with `token` set (empty when
    // none is configured), false with the refusal in `error`.
    static bool resolve(bool onCommandLine, const RyString& commandLineToken, const RyString& tokenFile,
                        const std::string& environmentToken, RyString& token, std::string& error);
    // The trimmed content of a file only its owner may read or write.
    static bool readFile(const std::string& path, RyString& token, std::string& error);
};
