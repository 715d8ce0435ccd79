// The bridge's three MCP tools: their definitions for "tools/list" and the
// pieces "tools/call" is built from (McpBridge::toolsList and
// McpBridge::callBridgeTool are defined in McpBridgeTools.cpp).
//
// Tools: "bridge.list_services", "bridge.get_service", "bridge.rpc". Names
// match exactly (letter case counts). Every call gives a tool result; a
// refusal is toolErrorResult with one of:
//   "Field 'serviceId' is required"                      400
//   "Field 'request' must be a JSON-RPC object"          400
//   "Service not found"                                  404
//   "Service is disabled"                                403
//   "Only streamable-http MCP services are supported by this bridge"  400
//   "Field 'protocolVersion' must not contain control characters"     400
//   "Field 'sessionId' must not contain control characters"           400
//   "Too many concurrent upstream calls"                 503
//   "Unknown tool: <name>"                               404
// A forwarded call gives the upstream result object, an error result unless
// the exchange completed with a status in 200..299. A control byte in the
// session id or version would be dropped by the HTTP client and the service
// would answer a puzzling 400, hence the refusals.
//
// Pure functions; any thread.
#pragma once

#include "client/mcp_bridge/McpBridgeUpstream.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

#include <vector>

// {"name", "title", "description", "inputSchema": {"type": "object",
// "properties", "required" (only when non-empty, in the given order)}}.
RyJsonObject makeToolDefinition(const RyString& name, const RyString& title, const RyString& description,
                                const RyJsonObject& properties, const std::vector<RyString>& required);
// {"type": "string", "description"}; the description left out when empty.
RyJsonObject stringProperty(const RyString& description);
// {"type": "object", "description", "additionalProperties": true}.
RyJsonObject objectProperty(const RyString& description);
// transportOk, errorCode, statusCode, reason, mcpSessionId, then "body"
// when the parsed body is not Null, else "rawBody".
RyJsonObject upstreamResultJson(const McpBridgeUpstreamResult& result);
// The same, taking the parsed body over without a copy.
RyJsonObject upstreamResultJson(McpBridgeUpstreamResult&& result);
// The text form of "serviceId" (absent, null, objects and arrays give empty
// text; the number 7 gives "7"), trimmed.
RyString serviceIdArgument(const RyJsonObject& arguments);
