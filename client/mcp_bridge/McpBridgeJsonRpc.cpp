/*
 * Checks the fixed parts of incoming JSON-RPC requests and builds the objects and status replies
 * sent back. The envelope makers return plain values and leave sending to the caller, while
 * setStatusOnly and setResponseHeader write into the context they are given. No state is kept
 * between calls.
 */
#include "client/mcp_bridge/McpBridgeJsonRpc.h"

#include "core/io/http/RyHttpContext.h"

#include <cmath>

bool isValidJsonRpcVersion(const RyJsonObject& request)
{
    if (!request.contains("jsonrpc"))
        return false;
    const RyJsonValue& version = request.at("jsonrpc");
    // Accepts the number 2 as well as the text. The tolerance lets 2.00005 pass and refuses 2.1.
    if (version.isNumber())
        return std::fabs(version.toDouble() - 2.0) < 0.0001;
    if (version.isString())
        return version.toString().trimmed() == RyString("2.0");
    return false;
}

bool isValidRequestId(const RyJsonValue& id)
{
    if (id.isInteger() || id.isString())
        return true;
    if (!id.isDouble())
        return false;
    const double number = id.toDouble();
    // Infinity equals its own truncation, so it needs the separate isfinite test. 3.0 passes,
    // while 3.5 truncates to 3 and is refused.
    return std::isfinite(number) && std::trunc(number) == number;
}

RyJsonObject makeJsonRpcResult(const RyJsonValue& id, const RyJsonObject& result)
{
    RyJsonObject envelope;
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    envelope["result"] = result;
    return envelope;
}

RyJsonObject makeJsonRpcResult(const RyJsonValue& id, RyJsonObject&& result)
{
    RyJsonObject envelope;
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    // The explicit move matters: a named rvalue reference is an lvalue, so passing result directly
    // would copy it.
    envelope["result"] = RyJsonValue(std::move(result));
    return envelope;
}

RyJsonObject makeJsonRpcError(const RyJsonValue& id, int code, const RyString& message, const RyJsonValue* data)
{
    RyJsonObject error;
    error["code"] = code;
    error["message"] = message;
    if (data != nullptr)
        error["data"] = *data;
    RyJsonObject envelope;
    envelope["error"] = error;
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    return envelope;
}

RyJsonObject makeErrorBody(const RyString& message)
{
    RyJsonObject body;
    body["error"] = message;
    return body;
}

void setStatusOnly(RyHttpContext& context, int status)
{
    context.send(RyByteArray(), RyString(), status);
    // Written after send, so this value stands whatever send stored there.
    context.response.headers["content-length"] = "0";
}

void setResponseHeader(RyHttpContext& context, const RyString& name, const RyString& value)
{
    context.setResponseHeader(name, value);
}

RyString jsonMemberText(const RyJsonObject& object, const RyString& key)
{
    const RyJsonValue& value = object.at(key);
    // Objects and arrays are filtered out first, so the caller never gets a container where it
    // expects simple text.
    if (value.isNull() || value.isObject() || value.isArray())
        return RyString();
    return value.toString(RyString());
}
