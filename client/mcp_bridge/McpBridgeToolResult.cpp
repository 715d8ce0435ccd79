#include "client/mcp_bridge/McpBridgeToolResult.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

RyJsonObject toolResult(const RyJsonObject& structured, bool isError)
{
    RyJsonObject text;
    text["type"] = "text";
    text["text"] = RyJsonDocument(structured).toJson(0);
    RyJsonArray content;
    content.append(RyJsonValue(text));
    RyJsonObject result;
    result["content"] = content;
    result["structuredContent"] = structured;
    if (isError)
        result["isError"] = true;
    return result;
}

RyJsonObject toolErrorResult(const RyString& message, int statusCode)
{
    RyJsonObject structured;
    structured["error"] = message;
    structured["statusCode"] = statusCode;
    return toolResult(structured, true);
}
