/*
 * Wraps a JSON object as an MCP tool result that carries it twice, as text and as structured
 * content; the other two functions end in the moving overload.
 */
#include "client/mcp_bridge/McpBridgeToolResult.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

RyJsonObject toolResult(const RyJsonObject& structured, bool isError)
{
    // The copy leaves the caller's object intact.
    RyJsonObject copy = structured;
    return toolResult(std::move(copy), isError);
}

RyJsonObject toolResult(RyJsonObject&& structured, bool isError)
{
    RyJsonValue structuredValue(std::move(structured));
    RyJsonObject text;
    text["type"] = "text";
    {
        // Written from the value in place; the document lends it back.
        RyJsonDocument document(std::move(structuredValue));
        text["text"] = document.toJson(0);
        // Must follow toJson, which needs the root still inside the document.
        structuredValue = document.takeRoot();
    }
    RyJsonArray content;
    content.append(RyJsonValue(std::move(text)));
    RyJsonObject result;
    result["content"] = RyJsonValue(std::move(content));
    result["structuredContent"] = std::move(structuredValue);
    if (isError)
        result["isError"] = true;
    return result;
}

RyJsonObject toolErrorResult(const RyString& message, int statusCode)
{
    RyJsonObject structured;
    structured["error"] = message;
    structured["statusCode"] = statusCode;
    // The status code is data for the client; isError marks the failure.
    return toolResult(structured, true);
}
