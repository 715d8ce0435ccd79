// The MCP endpoint's handlers of McpBridge.
#include "client/mcp_bridge/McpBridge.h"

#include "client/mcp_bridge/McpBridgeJsonRpc.h"
#include "core/io/http/RyHttpContext.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

namespace {

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr const char* kJsonContentType = "application/json; charset=utf-8";
// JSON-RPC 2.0's reserved error codes. They travel inside an envelope sent with HTTP status 200,
// while replyError reports a failure through the HTTP status itself.
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr const char* kInstructions =
    "Bridge to explicitly configured private MCP services reachable from this HALVO client. Use "
    "bridge.list_services first. bridge.rpc only calls services listed in the local allowlist.";

void replyError(RyHttpContext& context, int status, const RyString& message)
{
    RyHttpResponse::setJsonBody(context, makeErrorBody(message), status);
}

// Serialised in place: an envelope may carry a large tool result.
void replyEnvelope(RyHttpContext& context, RyJsonObject&& envelope)
{
    context.setJsonBody(RyJsonDocument(RyJsonValue(std::move(envelope))), 200);
}

// The same, written on a worker: a tool call's envelope may be megabytes.
// The worker also turns the text into the response's bytes and lets the
// text go, so the loop copies nothing and at most two copies are alive.
void replyEnvelopeOffLoop(McpBridgeOffLoop& offLoop, RyHttpContext& context, RyJsonObject&& envelope)
{
    // The lambda borrows both locals by reference, and bytes is sent right after, so this relies
    // on run returning only once the work is done.
    RyByteArray bytes;
    offLoop.run([&bytes, &envelope] {
        RyString text = RyJsonDocument(RyJsonValue(std::move(envelope))).toJson(0);
        bytes = RyByteArray(text);
    });
    context.send(std::move(bytes), kJsonContentType, 200);
}

// The refusal of a body that is not one JSON object. A number the parser
// cannot hold (an id of 2^63, 1e400 inside a forwarded request) is valid
// JSON, so the client is told that and where, not that the shape is wrong.
RyString notAnObjectMessage(const RyString& parseError)
{
    const std::string error = RyJsonDocument::withoutExcerpt(parseError).toStdString();
    for (const char* rangeError : {"Invalid integer number", "Invalid floating-point number"}) {
        if (error.rfind(rangeError, 0) != 0)
            continue;
        // For "Invalid integer number (index 17)" the rest is " (index 17)", 11 characters; taking
        // 8 from position 2 leaves "index 17". Text of another shape is passed on unchanged.
        std::string where = error.substr(std::string(rangeError).size());
        // " (index N)" becomes "index N".
        if (where.size() > 3 && where.rfind(" (", 0) == 0 && where.back() == ')')
            where = where.substr(2, where.size() - 3);
        return RyString("Expected a single JSON-RPC object: number out of range at " + where);
    }
    return RyString("Expected a single JSON-RPC object");
}

// A header holding only blanks becomes empty, which the handlers treat like a missing one.
RyString trimmedHeader(const RyHttpContext& context, const char* name)
{
    return context.header(name).trimmed();
}

}  // namespace

std::shared_ptr<McpBridgeSession> McpBridge::createSession(const RyString& protocolVersion,
                                                          const RyString& clientName,
                                                          const RyString& clientVersion)
{
    return sessions.create(protocolVersion, clientName, clientVersion);
}

// The checks run from cheap and general to specific: guard, byte budget, JSON shape, JSON-RPC
// version, method, protocol header. Then the message splits into notification, initialize, or a
// request that needs a live session. Each refusal writes its reply and returns, so exactly one
// answer is set on each path here.
void McpBridge::handleMcpPost(RyHttpContext& context)
{
    if (!authorizeRequest(context))
        return;
    // Lives until the handler returns, so the body's bytes stay counted while a tool call is
    // parked and are given back on every early return.
    McpBridgeByteBudget::Held held(byteBudget);
    // The connection key ends the reservation made for this request's head, so the body does not
    // compete with its own announcement.
    if (!held.take(context.request->body.size(), connectionKey(*context.request))) {
        refuseBytesInFlight(context);
        return;
    }
    RyJsonValue body;
    RyString parseError;
    bool parsed = false;
    const auto parse = [&] { parsed = context.jsonBody(body, parseError, RyJsonQuotedText::Kept); };
    // Large bodies are parsed away from the loop thread so that other requests are not held up;
    // small ones skip the handover.
    if (context.request->body.size() >= McpBridgeOffLoop::kThresholdBytes)
        offLoop.run(parse);
    else
        parse();
    if (!parsed || !body.isObject()) {
        replyError(context, 400, notAnObjectMessage(parseError));
        return;
    }
    // Read in place: a deep copy of a large body would be one more.
    const RyJsonObject& request = *body.objectPointer();
    // Presence alone separates a request from a notification: an explicit null id counts as
    // present and goes on to the id check below.
    const bool hasId = request.contains("id");
    const RyJsonValue& id = request.at("id");
    if (!isValidJsonRpcVersion(request)) {
        // An error envelope needs an id the client can match to its request; without a usable one
        // the refusal is a plain HTTP 400.
        if (hasId && isValidRequestId(id))
            replyEnvelope(context, makeJsonRpcError(id, kInvalidRequest, "Invalid Request"));
        else
            replyError(context, 400, "Invalid JSON-RPC version");
        return;
    }
    const RyJsonValue& method = request.at("method");
    // Nothing can be dispatched without a textual method. A JSON-RPC response sent by the client
    // has this shape, and is acknowledged without a reply body.
    if (!method.isString()) {
        setStatusOnly(context, 202);
        return;
    }
    const RyString headerVersion = trimmedHeader(context, "mcp-protocol-version");
    // A missing header passes here; for requests that need a session, the session's own version is
    // used further down.
    if (!headerVersion.isEmpty() && headerVersion != RyString(kProtocolVersion)) {
        replyError(context, 400, "Unsupported MCP protocol version");
        return;
    }
    const RyString name = method.toString();
    // Notifications never get a JSON-RPC envelope. Only "notifications/initialized" needs a
    // session; other names are accepted with 202 and have no effect.
    if (!hasId) {
        if (name == RyString("notifications/initialized")) {
            const RyString sessionId = trimmedHeader(context, "mcp-session-id");
            if (sessionId.isEmpty()) {
                replyError(context, 400, "Missing Mcp-Session-Id header");
                return;
            }
            const std::shared_ptr<McpBridgeSession> session = findSession(sessionId);
            if (!session) {
                setStatusOnly(context, 404);
                return;
            }
            session->initialized = true;
        }
        setStatusOnly(context, 202);
        return;
    }
    // The received id cannot be echoed, so the error carries a null id, as JSON-RPC prescribes for
    // an id that could not be determined.
    if (!isValidRequestId(id)) {
        replyEnvelope(context, makeJsonRpcError(RyJsonValue(), kInvalidRequest, "Invalid Request"));
        return;
    }
    // Handled before the session lookup because it is the call that creates the session; a session
    // id sent along with it is not read.
    if (name == RyString("initialize")) {
        RyString sessionId;
        RyJsonObject envelope = handleInitialize(request, sessionId);
        // Empty when handleInitialize returned an error, so the header goes out only with a
        // session that exists.
        if (!sessionId.isEmpty())
            setResponseHeader(context, "mcp-session-id", sessionId);
        replyEnvelope(context, std::move(envelope));
        return;
    }
    const RyString sessionId = trimmedHeader(context, "mcp-session-id");
    if (sessionId.isEmpty()) {
        replyError(context, 400, "Missing Mcp-Session-Id header");
        return;
    }
    // The shared pointer keeps the session object alive while a tool call is parked, even if a
    // DELETE removes that session meanwhile.
    const std::shared_ptr<McpBridgeSession> session = findSession(sessionId);
    // In MCP's HTTP transport, 404 for a session id tells the client to start over with a new
    // initialize.
    if (!session) {
        setStatusOnly(context, 404);
        return;
    }
    // Without the header the session's version stands in, so the first comparison below then tests
    // the session itself. With the header, the second comparison requires it to equal what the
    // session was created with.
    const RyString checked = headerVersion.isEmpty() ? session->protocolVersion : headerVersion;
    if (checked != RyString(kProtocolVersion) || checked != session->protocolVersion) {
        replyError(context, 400, "MCP protocol version mismatch");
        return;
    }
    // Only tool calls are written out on a worker; the answers to the other methods are small
    // enough to serialise here.
    if (name == RyString("tools/call")) {
        RyJsonObject envelope = dispatchMethod(request, session);
        // The call's tree (a forwarded request may be megabytes) is not
        // needed once its answer is built: it goes before the answer is
        // written out. `request` is not read after this.
        body = RyJsonValue();
        replyEnvelopeOffLoop(offLoop, context, std::move(envelope));
    } else
        replyEnvelope(context, dispatchMethod(request, session));
}

// Validates the parameters, creates the session and builds the server's description. The new id
// leaves through sessionId, which is cleared first, so every error return leaves it empty and the
// caller sends no session header.
RyJsonObject McpBridge::handleInitialize(const RyJsonObject& request, RyString& sessionId)
{
    sessionId.clear();
    const RyJsonValue& id = request.at("id");
    // Params that are missing or not an object become an empty object, and so end in the missing
    // protocolVersion error below.
    const RyJsonObject params = request.at("params").isObject() ? request.at("params").toObject() : RyJsonObject();
    const RyString requested = jsonMemberText(params, "protocolVersion").trimmed();
    if (requested.isEmpty())
        return makeJsonRpcError(id, kInvalidParams, "Missing params.protocolVersion");
    // Any other requested version gets the one spoken here; the client
    // decides whether it can go on with it.
    RyString clientName;
    RyString clientVersion;
    // clientInfo is optional here: without it the session is created with an empty client name and
    // version.
    if (params.at("clientInfo").isObject()) {
        const RyJsonObject clientInfo = params.at("clientInfo").toObject();
        clientName = jsonMemberText(clientInfo, "name").trimmed();
        clientVersion = jsonMemberText(clientInfo, "version").trimmed();
    }
    const std::shared_ptr<McpBridgeSession> session = createSession(kProtocolVersion, clientName, clientVersion);
    // A null session becomes an internal error inside the envelope; the HTTP status stays 200.
    if (!session)
        return makeJsonRpcError(id, kInternalError, "Unable to create session");
    sessionId = session->id;

    RyJsonObject tools;
    // Tells clients not to expect notices of a changed tool list, in keeping with GET offering no
    // event stream.
    tools["listChanged"] = false;
    RyJsonObject capabilities;
    capabilities["tools"] = tools;
    RyJsonObject serverInfo;
    serverInfo["name"] = "halvo-mcp-bridge-agent";
    serverInfo["title"] = "Halvo MCP Bridge Agent";
    serverInfo["version"] = "0.1.0";
    RyJsonObject result;
    result["protocolVersion"] = kProtocolVersion;
    result["capabilities"] = capabilities;
    result["serverInfo"] = serverInfo;
    result["instructions"] = kInstructions;
    return makeJsonRpcResult(id, result);
}

// Expects a message handleMcpPost has already checked: valid version, textual method, usable id,
// live session. The session is not needed to choose or build the answer, hence the unnamed
// parameter. An unknown method is answered with an error envelope, not an HTTP error.
RyJsonObject McpBridge::dispatchMethod(const RyJsonObject& request, const std::shared_ptr<McpBridgeSession>&)
{
    const RyJsonValue& id = request.at("id");
    const RyString method = request.at("method").toString();
    if (method == RyString("ping"))
        return makeJsonRpcResult(id, RyJsonObject());
    if (method == RyString("tools/list"))
        return makeJsonRpcResult(id, toolsList());
    if (method == RyString("tools/call"))
        return handleToolsCall(request);
    return makeJsonRpcError(id, kMethodNotFound, "Method not found");
}

// Checks the call's shape, then leaves the tool name and the meaning of its arguments to
// callBridgeTool. Params and arguments are read in place, so request must stay alive and unchanged
// until this returns, even while the fiber is parked.
RyJsonObject McpBridge::handleToolsCall(const RyJsonObject& request)
{
    const RyJsonValue& id = request.at("id");
    if (!request.at("params").isObject())
        return makeJsonRpcError(id, kInvalidParams, "tools/call requires an object params payload");
    const RyJsonObject& params = *request.at("params").objectPointer();
    const RyString name = jsonMemberText(params, "name").trimmed();
    if (name.isEmpty())
        return makeJsonRpcError(id, kInvalidParams, "tools/call requires params.name");
    // An explicit null is treated like absent arguments; an array, string or number is refused.
    const RyJsonValue& arguments = params.at("arguments");
    if (!arguments.isNull() && !arguments.isObject())
        return makeJsonRpcError(id, kInvalidParams, "tools/call params.arguments must be an object");
    // The empty object stands in for absent arguments.
    return makeJsonRpcResult(id, callBridgeTool(name, *arguments.objectPointer()));
}

// The guard comes first, so a caller it turns away does not get the 405. HTTP requires a 405 to
// name the permitted methods in "allow".
void McpBridge::handleMcpGet(RyHttpContext& context)
{
    if (!authorizeRequest(context))
        return;
    setResponseHeader(context, "allow", "POST, DELETE, OPTIONS");
    replyError(context, 405, "SSE stream is not implemented on this endpoint");
}

void McpBridge::handleMcpDelete(RyHttpContext& context)
{
    if (!authorizeRequest(context))
        return;
    const RyString sessionId = trimmedHeader(context, "mcp-session-id");
    if (sessionId.isEmpty()) {
        replyError(context, 400, "Missing Mcp-Session-Id header");
        return;
    }
    // Deleting the same id twice gives 204 and then 404, since the second call finds nothing to
    // remove.
    setStatusOnly(context, deleteSession(sessionId) ? 204 : 404);
}

// Browsers send pre-flights without the authorization header, so authorizeRequest would turn them
// away; the rate, host and origin checks are called one by one instead. The guard's headers are
// applied first, so refusals carry them too.
void McpBridge::handleMcpOptions(RyHttpContext& context)
{
    guard.applyResponseHeaders(context);
    // An Origin refusal is not counted: no secret is being guessed, and a
    // count would let any web page block every local client.
    if (guard.checkRateLimit(context) || !guard.checkHost(context) || !guard.checkOrigin(context))
        return;
    setResponseHeader(context, "allow", "POST, GET, DELETE, OPTIONS");
    setResponseHeader(context, "access-control-allow-methods", "POST, GET, DELETE, OPTIONS");
    // A browser sends these headers across origins only if the pre-flight reply lists them, so a
    // new request header read by the endpoint has to be added here as well.
    setResponseHeader(context, "access-control-allow-headers",
                      "authorization, content-type, accept, mcp-protocol-version, mcp-session-id");
    setStatusOnly(context, 204);
}
