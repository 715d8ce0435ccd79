/*
 * Describes the bridge's three tools and carries out calls to them. callBridgeTool picks the
 * handler by name, and each handler checks its own arguments and answers with a tool result, also
 * when it refuses. The two lookup tools only read the configured services. bridge.rpc goes
 * further: it takes a place among the concurrent calls, limits the reply by the free byte budget,
 * forwards the request and wraps the answer, using a worker when the reply is large.
 */
#include "client/mcp_bridge/McpBridgeTools.h"

#include "client/mcp_bridge/McpBridge.h"
#include "client/mcp_bridge/McpBridgeToolResult.h"
#include "core/io/http/RyHttpText.h"
#include "core/types/RyJsonArray.h"

#include <algorithm>

namespace {

// The member when it is a JSON string, trimmed; any other type counts as
// absent.
RyString optionalText(const RyJsonObject& arguments, const char* key)
{
    const RyJsonValue& value = arguments.at(key);
    // Unlike serviceId, a number is not turned into text here: a sessionId of 7 is handled as if
    // none had been sent.
    return value.isString() ? value.toString().trimmed() : RyString();
}

RyJsonObject listServices(const McpBridge& bridge)
{
    RyJsonArray array;
    // list returns its own vector of shared pointers, so the services lock is not held while the
    // JSON is built. Disabled services are listed too.
    for (const auto& record : bridge.services.list())
        array.append(RyJsonValue(McpBridge::servicePublicJson(*record)));
    RyJsonObject structured;
    structured["services"] = array;
    return toolResult(structured, false);
}

RyJsonObject getService(const McpBridge& bridge, const RyJsonObject& arguments)
{
    const RyString id = serviceIdArgument(arguments);
    if (id.isEmpty())
        return toolErrorResult("Field 'serviceId' is required", 400);
    // The shared pointer keeps the record alive even if a reload replaces the map before the view
    // is built.
    const auto record = bridge.findService(id);
    if (!record)
        return toolErrorResult("Service not found", 404);
    return toolResult(McpBridge::servicePublicJson(*record), false);
}

// Gives back the place taken in the forwarding cap, however the call ends.
class UpstreamPlace {
public:
    // held_ remembers whether tryEnter succeeded, because only then may the destructor call leave;
    // otherwise it would give back a place that belongs to another call.
    explicit UpstreamPlace(McpBridgeUpstream& upstream) : upstream_(upstream), held_(upstream.tryEnter()) {}
    ~UpstreamPlace()
    {
        if (held_)
            upstream_.leave();
    }
    // A copy would call leave a second time for the same place.
    UpstreamPlace(const UpstreamPlace&) = delete;
    UpstreamPlace& operator=(const UpstreamPlace&) = delete;
    bool held() const noexcept { return held_; }

private:
    McpBridgeUpstream& upstream_;
    bool held_;
};

// Runs the cheap checks first and takes shared resources last, so a refused call uses neither a
// place nor budget. The order also decides which error a client sees: for an unknown service with
// a malformed request it is the 400, not the 404.
RyJsonObject rpc(McpBridge& bridge, const RyJsonObject& arguments)
{
    const RyString id = serviceIdArgument(arguments);
    if (id.isEmpty())
        return toolErrorResult("Field 'serviceId' is required", 400);
    if (!arguments.at("request").isObject())
        return toolErrorResult("Field 'request' must be a JSON-RPC object", 400);
    const auto record = bridge.findService(id);
    if (!record)
        return toolErrorResult("Service not found", 404);
    if (!record->enabled)
        return toolErrorResult("Service is disabled", 403);
    // load accepts any transport text, so a service with another one can be listed but is refused
    // here. Letter case is ignored: "Streamable-HTTP" passes.
    if (toLowerCopy(record->transport.trimmed().toStdString()) != "streamable-http")
        return toolErrorResult("Only streamable-http MCP services are supported by this bridge", 400);
    const RyString protocolVersion = optionalText(arguments, "protocolVersion");
    const RyString sessionId = optionalText(arguments, "sessionId");
    if (!isCleanFieldValue(protocolVersion.toStdString()))
        return toolErrorResult("Field 'protocolVersion' must not contain control characters", 400);
    if (!isCleanFieldValue(sessionId.toStdString()))
        return toolErrorResult("Field 'sessionId' must not contain control characters", 400);
    // A named local, so the place stays taken until rpc returns, which includes building the
    // result. An unnamed temporary would give it back at the end of this line.
    const UpstreamPlace place(bridge.upstream);
    if (!place.held())
        return toolErrorResult("Too many concurrent upstream calls", 503);
    // The reply may be as large as the budget's room when the call starts
    // (a larger one ends the call with -8); nothing is held meanwhile, so
    // waiting calls do not keep each other out. Once in, the reply counts
    // until its tool result is built, and later bodies wait for it.
    const std::uint64_t room = bridge.byteBudget.room();
    if (room == 0)
        return toolErrorResult("Too many bytes in flight", 503);
    // The size limit is the smaller of the free room and kMaxBodySize, so the budget can lower the
    // fixed maximum but not raise it. Dereferencing the request relies on the isObject check
    // above.
    McpBridgeUpstreamResult result = McpBridgeUpstream::forwardRpc(
        record, *arguments.at("request").objectPointer(), protocolVersion, sessionId,
        static_cast<std::int64_t>(std::min<std::uint64_t>(room, McpBridgeUpstream::kMaxBodySize)), &bridge.offLoop);
    McpBridgeByteBudget::Held reply(bridge.byteBudget);
    // Has to come before rawBody is emptied below, or the reply would be counted as 0 bytes.
    reply.takeAlways(result.rawBody.size());
    // The parsed body is what the result carries: the text is one copy less.
    if (!result.body.isNull())
        result.rawBody = RyString();
    // Both conditions are needed: a completed exchange with status 204 is a success, while 302 or
    // 500 gives an error result that still carries the upstream answer.
    const bool success = result.transportOk && result.statusCode >= 200 && result.statusCode <= 299;
    if (reply.bytes() < McpBridgeOffLoop::kThresholdBytes)
        return toolResult(upstreamResultJson(std::move(result)), !success);
    // Its text is the structured result written out: megabytes, on a worker.
    RyJsonObject built;
    // The lambda works on locals by reference and built is returned right after, so run must not
    // return before the lambda has finished.
    bridge.offLoop.run([&] { built = toolResult(upstreamResultJson(std::move(result)), !success); });
    return built;
}

}  // namespace

RyJsonObject makeToolDefinition(const RyString& name, const RyString& title, const RyString& description,
                                const RyJsonObject& properties, const std::vector<RyString>& required)
{
    RyJsonObject schema;
    schema["type"] = "object";
    schema["properties"] = properties;
    if (!required.empty()) {
        RyJsonArray names;
        for (const RyString& entry : required)
            names.append(RyJsonValue(entry));
        schema["required"] = names;
    }
    RyJsonObject definition;
    definition["name"] = name;
    definition["title"] = title;
    definition["description"] = description;
    definition["inputSchema"] = schema;
    return definition;
}

RyJsonObject stringProperty(const RyString& description)
{
    RyJsonObject property;
    property["type"] = "string";
    if (!description.isEmpty())
        property["description"] = description;
    return property;
}

RyJsonObject objectProperty(const RyString& description)
{
    RyJsonObject property;
    property["type"] = "object";
    if (!description.isEmpty())
        property["description"] = description;
    // Lets the request carry any members, since its shape depends on the method being forwarded.
    property["additionalProperties"] = true;
    return property;
}

RyJsonObject upstreamResultJson(McpBridgeUpstreamResult&& result)
{
    RyJsonObject object;
    object["transportOk"] = result.transportOk;
    object["errorCode"] = result.errorCode;
    object["statusCode"] = result.statusCode;
    object["reason"] = result.reason;
    object["mcpSessionId"] = result.mcpSessionId;
    // The same test as in rpc, which empties rawBody only when body is not null; the two must stay
    // in step, or a reply could be shown as empty text. A body that is JSON null is shown through
    // rawBody.
    if (!result.body.isNull())
        object["body"] = std::move(result.body);
    else
        object["rawBody"] = result.rawBody;
    return object;
}

RyJsonObject upstreamResultJson(const McpBridgeUpstreamResult& result)
{
    // The moving overload empties the body it is given, so it gets a copy and the caller's result
    // stays whole.
    McpBridgeUpstreamResult copy = result;
    return upstreamResultJson(std::move(copy));
}

RyString serviceIdArgument(const RyJsonObject& arguments)
{
    return serviceTextMember(arguments, "serviceId");
}

// The names must match the comparisons in callBridgeTool letter for letter. The schemas only
// inform the client: callBridgeTool passes arguments on unchecked, so the handlers test the
// required fields themselves.
RyJsonObject McpBridge::toolsList() const
{
    const RyString serviceIdText = "Configured service id.";
    RyJsonObject getProperties;
    getProperties["serviceId"] = stringProperty(serviceIdText);
    RyJsonObject rpcProperties;
    rpcProperties["serviceId"] = stringProperty(serviceIdText);
    rpcProperties["request"] = objectProperty("Single JSON-RPC MCP request to forward.");
    rpcProperties["protocolVersion"] = stringProperty("Optional MCP protocol version header.");
    rpcProperties["sessionId"] = stringProperty("Optional upstream MCP session id.");
    RyJsonArray tools;
    tools.append(RyJsonValue(makeToolDefinition(
        "bridge.list_services", "List private MCP services",
        "List MCP services explicitly configured in this local bridge allowlist.", RyJsonObject(), {})));
    tools.append(RyJsonValue(makeToolDefinition("bridge.get_service", "Get private MCP service",
                                                "Return one configured MCP service without leaking its bearer token.",
                                                getProperties, {"serviceId"})));
    tools.append(RyJsonValue(
        makeToolDefinition("bridge.rpc", "Call private MCP service",
                           "Forward one JSON-RPC request to a configured private Streamable HTTP MCP service.",
                           rpcProperties, {"serviceId", "request"})));
    RyJsonObject list;
    list["tools"] = tools;
    return list;
}

RyJsonObject McpBridge::callBridgeTool(const RyString& name, const RyJsonObject& arguments)
{
    if (name == RyString("bridge.list_services"))
        return listServices(*this);
    if (name == RyString("bridge.get_service"))
        return getService(*this, arguments);
    if (name == RyString("bridge.rpc"))
        return rpc(*this, arguments);
    // An unknown name is also answered with a tool result, so the client gets the same shape as
    // for any other refusal.
    return toolErrorResult("Unknown tool: " + name, 404);
}
