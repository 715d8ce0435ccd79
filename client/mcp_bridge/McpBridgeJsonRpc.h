// The JSON-RPC 2.0 forms of the MCP endpoint: the checks of a request's
// version and id, the envelopes and bodies it answers with, and the reply
// helpers over a request context.
//
// Pure functions over values; the reply helpers fill only the context they
// are given. Any thread.
#pragma once

#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

class RyHttpContext;

// A number within 0.0001 of 2, or a string whose trimmed text is "2.0";
// false without a "jsonrpc" member and for every other kind.
bool isValidJsonRpcVersion(const RyJsonObject& request);
// An integer, a string, or a double without fraction (not NaN).
bool isValidRequestId(const RyJsonValue& id);

// {"id": id, "jsonrpc": "2.0", "result": result}.
RyJsonObject makeJsonRpcResult(const RyJsonValue& id, const RyJsonObject& result);
// The same, taking `result` over without a copy.
RyJsonObject makeJsonRpcResult(const RyJsonValue& id, RyJsonObject&& result);
// {"error": {"code", "message"[, "data"]}, "id": id, "jsonrpc": "2.0"}; "data"
// only when `data` is given.
RyJsonObject makeJsonRpcError(const RyJsonValue& id, int code, const RyString& message,
                              const RyJsonValue* data = nullptr);
// {"error": message}.
RyJsonObject makeErrorBody(const RyString& message);

// The status with an empty body and "content-length" "0"; headers set
// earlier stay; marks responded.
void setStatusOnly(RyHttpContext& context, int status);
// RyHttpContext::setResponseHeader (lower-cased name, replaces, marks
// responded; an empty name changes nothing).
void setResponseHeader(RyHttpContext& context, const RyString& name, const RyString& value);

// The text form of a member: a string itself, an integer its digits, a
// double its "%f" text, a bool "true"/"false"; absent, null, objects and
// arrays give empty text.
RyString jsonMemberText(const RyJsonObject& object, const RyString& key);
