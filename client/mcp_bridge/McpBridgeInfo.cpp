// The information routes of McpBridge: "/help", "/services" and
// "/services/:serviceId".
#include "client/mcp_bridge/McpBridge.h"

#include "client/mcp_bridge/McpBridgeJsonRpc.h"
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonArray.h"

// Builds the plain text of "/help" around the configured MCP path, so the help names the route as
// set for this bridge.
RyString mcpBridgeHelpText(const RyString& mcpPath)
{
    // Scripts read these lines: the columns stay as they are, with 17 blanks
    // after the MCP path whatever its length.
    const std::string path = mcpPath.toStdString();
    // "/mcp" and its gap fill 21 columns; a longer path moves the description to the right, since
    // the gap does not shrink.
    const std::string gap(17, ' ');
    std::string text;
    text += "HalvoMcpBridgeAgent API\n";
    text += "=======================\n";
    text += "Local allowlisted bridge to private MCP services reachable from this HALVO client.\n";
    text += "\n";
    text += "  GET    /services             List configured services\n";
    text += "  GET    /services/:serviceId  Read one configured service without token material\n";
    text += "  POST   " + path + gap + "Streamable HTTP MCP endpoint\n";
    text += "  GET    " + path + gap + "Returns 405 (SSE not implemented)\n";
    text += "  DELETE " + path + gap + "Ends an MCP session\n";
    return RyString(text);
}

void McpBridge::handleHelp(RyHttpContext& context)
{
    // On false the refusal is already in the context, so returning is enough; sending here would
    // overwrite it. The other handlers follow the same rule.
    if (!authorizeRequest(context))
        return;
    context.sendText(mcpBridgeHelpText(mcpPath), 200);
}

void McpBridge::handleListServices(RyHttpContext& context)
{
    if (!authorizeRequest(context))
        return;
    RyJsonArray list;
    // Each entry passes through servicePublicJson, so the reply holds the public form and not the
    // record itself. With no services the reply is an empty array.
    for (const auto& record : services.list())
        list.append(RyJsonValue(servicePublicJson(*record)));
    RyHttpResponse::setJsonBody(context, list, 200);
}

void McpBridge::handleGetService(RyHttpContext& context)
{
    if (!authorizeRequest(context))
        return;
    // The shared pointer keeps the record alive until the reply is built, even if the service list
    // lets go of it meanwhile.
    const std::shared_ptr<const McpBridgeServiceRecord> record = findService(context.pathParam("serviceId").trimmed());
    if (!record) {
        RyHttpResponse::setJsonBody(context, makeErrorBody("Service not found"), 404);
        return;
    }
    RyHttpResponse::setJsonBody(context, servicePublicJson(*record), 200);
}
