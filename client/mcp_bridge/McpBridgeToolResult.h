// The result object of an MCP tool call. A failed call is a normal result
// with "isError" true and a "statusCode" in its structured content, never a
// JSON-RPC error. Pure functions; any thread.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyString.h"

// {"content": [{"text": <compact JSON of structured>, "type": "text"}],
//  "structuredContent": structured}, plus "isError": true when isError.
RyJsonObject toolResult(const RyJsonObject& structured, bool isError);
// The same, taking `structured` over as structuredContent without a copy.
RyJsonObject toolResult(RyJsonObject&& structured, bool isError);
// toolResult({"error": message, "statusCode": statusCode}, true).
RyJsonObject toolErrorResult(const RyString& message, int statusCode);
