// The bridge program's steps: RY_MCP_BRIDGE_TOKEN read and removed from the
// environment, the application from the command line, the options
// (McpBridgeOptions), an "mcp_token" value blanked in argv (with the
// warning of McpBridgeToken), the token resolved, the bridge configured and
// started, the start line, the optional stop after duration_ms, the loop.
//
// Output, each line flushed (the start line is read through a pipe):
//   standard output  "[McpBridge] listening on <bind as read>:<port> path <mcp_path as read>"
//   standard error   "[McpBridge] Unable to start on <bind as read>:<port>" after the
//                    failure's own line(s)
// Returns 2 when the token file is refused or the bridge cannot start, else exec's code (0 after the
// duration, SIGINT or SIGTERM). The bridge is destroyed before the
// application. Call once, from main.
#pragma once

int runMcpBridge(int argc, char** argv);
