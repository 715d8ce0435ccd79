// The bridge program's steps: the application from the command line, the
// options (McpBridgeOptions), the bridge configured and started, the start
// line, the optional stop after duration_ms, the loop.
//
// Output, each line flushed (the start line is read through a pipe):
//   standard output  "[McpBridge] listening on <bind as read>:<port> path <mcp_path as read>"
//   standard error   "[McpBridge] Unable to start on <bind as read>:<port>" after the
//                    failure's own line(s)
// Returns 2 when the bridge cannot start, else exec's code (0 after the
// duration, SIGINT or SIGTERM). The bridge is destroyed before the
// application. Call once, from main.
#pragma once

int runMcpBridge(int argc, char** argv);
