#include "client/agent/ControlMessages.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ApiText.h"
#include "client/agent/ClientIdentity.h"
#include "client/agent/ControlChannel.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/ControlSocket.h"
#include "client/agent/TransportPreferences.h"
#include "client/common/WsState.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"
#include "core/types/RyStringFunctions.h"

using halvo::api::WsState;

namespace {

constexpr int kMessagesConnected = 3;

// A member read as text: strings, numbers and bools in their text form;
// missing, null and containers empty.
RyString memberText(const RyJsonObject& object, const char* key)
{
    if (!object.contains(key))
        return RyString();
    const RyJsonValue& value = object.at(key);
    if (value.isNull())
        return RyString();
    return value.toString().trimmed();
}

}  // namespace

ControlMessages::ControlMessages(ControlPlaneContext& context, ControlChannel& channel,
                                 TransportPreferences& preferences)
    : context_(context), channel_(channel), preferences_(preferences)
{
}

void ControlMessages::send_(const RyJsonObject& message)
{
    context_.controlSocket().sendTextMessage(RyJsonDocument(message).toJson(0));
}

bool ControlMessages::isRefusedRemoteKey(const RyString& key)
{
    // The configuration takes "/ws//ca_file" or "ws\\ca_file" for
    // "ws/ca_file": compare the path it would store.
    const std::string path = normalizeConfigPath(key.view());
    for (const char* refused : kRefusedRemoteKeys) {
        if (path == refused)
            return true;
    }
    return false;
}

RyString ControlMessages::configValueText(const RyJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? RyString("true") : RyString("false");
    if (isIntegralJsonNumber(value))
        return RyString::number(value.toLongLong());
    return value.toString();
}

void ControlMessages::onControlMessage(const RyString& text)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(text);
    const RyJsonObject message = document.isObject() ? document.object() : RyJsonObject();
    const RyString type = memberText(message, "type");
    ControlChannelState& state = context_.channelState();
    if (type == "replaced") {
        context_.appendLog("Session replaced by a newer connection from the same device \xE2\x80\x94 not reconnecting");
        context_.emitWsState(WsState::Failed, "Replaced");
        state.reconnectSuppressed = true;
        context_.controlSocket().close(1000, RyString());
        return;
    }
    if (type == "mesh-v2-peers") {
        if (message.contains("peers") && message.at("peers").isArray())
            acceptPeerDirectory(memberText(message, "hotspot"), message.at("peers").toArray());
        return;
    }
    if (type == "mesh-v2") {
        context_.hooks().handleMeshSignal(message);
        return;
    }
    if (message.contains("error")) {
        context_.handleAuthenticationRefused(message);
        return;
    }
    if (message.contains("ok") && message.contains("ip")) {
        context_.handleAuthenticationAccepted(message);
        return;
    }
    if (type == "control") {
        runControlAction_(message);
        return;
    }
    // The service's text goes to the log file and to "logLine": bounded and
    // without control bytes.
    context_.appendLog("Server: " + apitext::capServiceText(text));
}

void ControlMessages::runControlAction_(const RyJsonObject& message)
{
    ControlChannelState& state = context_.channelState();
    const RyString action = memberText(message, "action");
    const RyString requestId = memberText(message, "requestId");
    if (action == "vpn-stop") {
        sendControlAck(requestId, true, RyString());
        context_.disconnectHotspot();
        return;
    }
    if (action == "vpn-start") {
        sendControlAck(requestId, true, RyString());
        const bool ready = channel_.wsIsConnected() && state.controlAuthenticated
                           && !context_.settings().wsHotspot.trimmed().isEmpty();
        if (!ready) {
            state.pendingTunActivation = true;
            channel_.restartControlChannel(true);
        } else if (context_.tunIsOpen() || context_.tunTransitionInProgress()) {
            state.pendingTunActivation = false;
            sendStateReport();
        } else {
            state.pendingTunActivation = true;
            context_.createTun();
        }
        return;
    }
    if (action == "apply-config") {
        applyConfig_(message, requestId);
        return;
    }
    sendControlAck(requestId, false, "unsupported action");
}

void ControlMessages::applyConfig_(const RyJsonObject& message, const RyString& requestId)
{
    bool restart = false;
    bool refused = false;
    if (message.contains("config") && message.at("config").isObject()) {
        const RyJsonObject config = message.at("config").toObject();
        for (auto it = config.begin(); it != config.end(); ++it) {
            const RyString key = it.key();
            if (isRefusedRemoteKey(key)) {
                context_.appendLog("WARNING: Refusing remote config key " + apitext::capServiceText(key));
                refused = true;
                continue;
            }
            preferences_.setRemoteConfig(key, configValueText(it.value()));
            const std::string path = normalizeConfigPath(key.view());
            if (path == "ws/hotspot" || path == "ws/host" || path == "ws/port" || path == "ws/secure"
                || path == "ws/ca_file" || path == "ws/url")
                restart = true;
        }
    }
    if (refused)
        sendControlAck(requestId, false, "unsupported config key");
    else
        sendControlAck(requestId, true, RyString());
    if (restart)
        channel_.restartControlChannel(false);
    else
        sendStateReport();
}

void ControlMessages::sendControlAck(const RyString& requestId, bool ok, const RyString& error)
{
    if (context_.controlSocket().state() != kMessagesConnected)
        return;
    RyJsonObject ack;
    ack.insert("type", RyJsonValue(RyString("control-ack")));
    ack.insert("requestId", RyJsonValue(requestId));
    ack.insert("ok", RyJsonValue(ok));
    if (!error.isEmpty())
        ack.insert("error", RyJsonValue(error));
    send_(ack);
}

void ControlMessages::sendStateReport()
{
    if (!context_.channelState().controlAuthenticated || context_.controlSocket().state() != kMessagesConnected)
        return;
    const AgentSettings& s = context_.settings();
    const bool open = context_.tunIsOpen();
    RyJsonObject mesh = TransportPreferences::transportPreferenceJson(s.meshDataTransport, s.meshSupportedTransports);
    mesh.insert("protocolVersion", RyJsonValue(2));
    RyJsonObject report;
    report.insert("type", RyJsonValue(RyString("state")));
    report.insert("clientId", RyJsonValue(s.clientId));
    report.insert("machineName", RyJsonValue(context_.agentMachineName()));
    report.insert("agentVersion", RyJsonValue(context_.agentVersionText()));
    report.insert("platform", RyJsonValue(ClientIdentity::platformName()));
    report.insert("vpnEnabled", RyJsonValue(open));
    report.insert("tunOpen", RyJsonValue(open));
    report.insert("meshV2", RyJsonValue(mesh));
    send_(report);
}

void ControlMessages::acceptPeerDirectory(const RyString& hotspotText, const RyJsonArray& peers)
{
    RyString hotspot = hotspotText.trimmed();
    if (hotspot.isEmpty())
        hotspot = context_.currentHotspotId();
    if (hotspot.isEmpty())
        return;
    context_.replaceEndpointsCache(hotspot, peers);
    context_.hooks().storeHotspotPeers(hotspot, peers);
    context_.hooks().refreshPeerDirectory();
    context_.appendLog("Mesh V2 peer directory received for " + hotspot + ": "
                       + RyString::number(static_cast<unsigned long long>(peers.size())) + " devices");
}

void ControlMessages::requestMeshPeers()
{
    RyJsonObject request;
    request.insert("type", RyJsonValue(RyString("mesh-v2-peers-request")));
    request.insert("hotspot", RyJsonValue(context_.currentHotspotId()));
    send_(request);
}

void ControlMessages::onPingTimer()
{
    if (context_.controlSocket().state() != kMessagesConnected)
        return;
    // A path that went silent leaves the connection "connected" until TCP
    // gives up, for many minutes; missing pongs give it away sooner.
    if (channel_.checkPongs())
        return;
    context_.controlSocket().ping();
    channel_.expectPong();
    if (!context_.channelState().controlAuthenticated)
        return;
    sendStateReport();
    context_.hooks().sendMeshUdpBind();
    requestMeshPeers();
}

void ControlMessages::onWebSocketBinaryMessage(const RyByteArray& bytes)
{
    if (!context_.hooks().handleMeshDataFrame(bytes, "WSS Mesh"))
        context_.appendLog("Dropped non-Mesh V2 WebSocket VPN packet because Mesh V2 is mandatory");
}
