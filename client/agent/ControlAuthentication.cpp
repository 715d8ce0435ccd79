/*
 * Writes the message that identifies the agent on the control channel and applies the service's
 * answer. sendAuthentication sends the JSON text; the answer then goes to handleRefused or
 * handleAccepted. A refusal is published, may start a device token refresh, and closes the socket.
 * An acceptance first stores the assigned network through applyAuthReply, then marks the channel
 * authenticated, brings the mesh and offline hooks up to date, reports the state and, where
 * needed, creates or reopens the adapter. The shared flags live in the context's
 * ControlChannelState.
 */
#include "client/agent/ControlAuthentication.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ApiText.h"
#include "client/agent/ClientIdentity.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlMessages.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/ControlSocket.h"
#include "client/agent/TransportPreferences.h"
#include "client/common/WsState.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"

#include <array>
#include <string>

using halvo::api::WsState;

namespace {

// The text form of a member; empty when absent.
RyString replyText(const RyJsonObject& reply, const char* key)
{
    return reply.contains(key) ? reply.at(key).toString() : RyString();
}

// The decimal digits that lead `text`; -1 without any.
int leadingNumber(const RyString& text)
{
    const std::string raw = text.toStdString();
    std::size_t end = 0;
    // At most nine digits are taken, which keeps the value within int, so std::stoi cannot throw
    // for range: "24abc" gives 24, "abc" gives -1.
    while (end < raw.size() && end < 9 && raw[end] >= '0' && raw[end] <= '9')
        ++end;
    return end == 0 ? -1 : std::stoi(raw.substr(0, end));
}

bool validPrefix(int prefix) { return prefix >= 1 && prefix <= 32; }

}  // namespace

ControlAuthentication::ControlAuthentication(ControlPlaneContext& context, ControlMessages& messages)
    : context_(context), messages_(messages)
{
}

RyString ControlAuthentication::authenticationMessage() const
{
    const AgentSettings& s = context_.settings();
    RyJsonObject message;
    const RyString token = context_.currentDeviceToken().trimmed();
    if (!token.isEmpty())
        message["deviceToken"] = token;
    if (!s.wsHotspot.isEmpty())
        message["hotspot"] = s.wsHotspot;
    if (!s.clientId.isEmpty())
        message["clientId"] = s.clientId;
    message["machineName"] = context_.agentMachineName();
    message["agentVersion"] = context_.agentVersionText();
    message["platform"] = ClientIdentity::platformName();
    // Read once so that both members report the same state.
    const bool open = context_.tunIsOpen();
    message["vpnEnabled"] = open;
    message["tunOpen"] = open;

    RyJsonObject meshV2;
    context_.hooks().meshIdentityE2eeJson(meshV2);
    const RyJsonObject transport =
        TransportPreferences::transportPreferenceJson(s.meshDataTransport, s.meshSupportedTransports);
    // Transport members replace identity members of the same name, and protocolVersion is set last
    // so that neither source can override it.
    for (auto it = transport.begin(); it != transport.end(); ++it)
        meshV2[it.key()] = it.value();
    meshV2["protocolVersion"] = 2;
    message["meshV2"] = meshV2;
    return RyJsonDocument(message).toJson(0);
}

void ControlAuthentication::sendAuthentication()
{
    context_.controlSocket().sendTextMessage(authenticationMessage());
}

bool ControlAuthentication::isDeviceTokenRejection(const RyString& error)
{
    static constexpr std::array<const char*, 4> kTexts = {
        "Missing deviceToken or runtimeToken", "Invalid device token",
        "clientId does not match the issued device token", "Device is not assigned to this hotspot"};
    const RyString trimmed = error.trimmed();
    for (const char* text : kTexts)
        if (trimmed == text)
            return true;
    return false;
}

void ControlAuthentication::handleRefused(const RyJsonObject& reply)
{
    const RyString error = replyText(reply, "error");
    const RyString shown = apitext::capServiceText(error);
    context_.appendLog("Server auth error: " + shown);
    context_.emitWsState(WsState::Failed, "AUTH FAILED: " + shown);
    ControlChannelState& state = context_.channelState();
    state.controlAuthFailed = true;
    context_.hooks().cancelOfflineFallback();
    context_.hooks().leaveOfflineMode(false);
    // The untouched error is compared, since capping alters control bytes and length. The refresh
    // is asked for before the close, because canAutoReconnect looks at deviceTokenRefreshInFlight
    // when a loss is handled.
    if (isDeviceTokenRejection(error))
        context_.refreshDeviceToken(error);
    context_.controlSocket().close(1000, RyString());
}

bool ControlAuthentication::applyAuthReply(const RyJsonObject& reply)
{
    const AgentSettings& s = context_.settings();
    Assignment a;
    a.ip = replyText(reply, "ip");
    a.subnet = replyText(reply, "subnet");
    a.gateway = replyText(reply, "gateway");

    int prefix = reply.contains("prefix") ? reply.at("prefix").toInt() : 0;
    // A missing or out-of-range prefix is replaced by the number after the slash in subnet, then
    // by tunMask, then by 24. With no prefix and a subnet ending in "/20" the result is 20; with
    // "/40" and a tunMask of 16 it is 16.
    if (!validPrefix(prefix)) {
        const std::string subnet = a.subnet.trimmed().toStdString();
        const std::size_t slash = subnet.find('/');
        prefix = slash != std::string::npos ? leadingNumber(RyString(subnet.substr(slash + 1))) : -1;
        if (!validPrefix(prefix))
            prefix = validPrefix(s.tunMask) ? s.tunMask : 24;
    }
    a.prefix = prefix;
    const int mtu = reply.contains("mtu") ? reply.at("mtu").toInt() : 0;
    // 576 and 9000 are both accepted; a missing value reads as 0 and so takes the local tunMtu, as
    // 9001 does.
    a.mtu = mtu >= 576 && mtu <= 9000 ? mtu : s.tunMtu;
    context_.setAssignedNetwork(a.ip, a.subnet, a.gateway, a.prefix, a.mtu);

    context_.appendLog("Authenticated! Assigned IP: " + a.ip);
    if (!a.subnet.isEmpty())
        context_.appendLog("Subnet: " + a.subnet);
    if (!a.gateway.isEmpty())
        context_.appendLog("Gateway: " + a.gateway);
    else
        context_.appendLog("Gateway: not advertised by this Mesh V2-only runtime");
    if (reply.contains("clientId"))
        context_.appendLog("Server confirmed clientId: " + apitext::capServiceText(replyText(reply, "clientId")));
    context_.emitAssignedNetworkState(a.ip, a.subnet, a.gateway);
    return true;
}

void ControlAuthentication::handleAccepted(const RyJsonObject& reply)
{
    const AgentSettings& s = context_.settings();
    // Whether the open adapter carries the previous assignment, read before
    // the reply replaces it.
    RyString tunAddress;
    int tunPrefix = 0;
    // True only if the open adapter uses the address the service gave before; an adapter on
    // another address is not reopened when the assignment changes.
    const bool openOnServerValues = context_.openTunNetwork(tunAddress, tunPrefix) &&
                                    s.tunUseServerAssignedNetwork &&
                                    !context_.assignedNetwork().address.isEmpty() &&
                                    tunAddress == context_.assignedNetwork().address;

    // From here on assignedNetwork gives the new values, which the status text and the reopen
    // check below read back.
    applyAuthReply(reply);
    ControlChannelState& state = context_.channelState();
    state.controlAuthenticated = true;
    state.controlAuthFailed = false;
    AgentPlaneHooks& hooks = context_.hooks();
    hooks.cancelOfflineFallback();
    hooks.configureMeshUdpRelay(reply);
    messages_.requestMeshPeers();
    // A meshV2 that is absent or not an object is treated as empty, so no peers are taken and an
    // empty bundle is passed on.
    const RyJsonObject meshV2 =
        reply.contains("meshV2") && reply.at("meshV2").isObject() ? reply.at("meshV2").toObject() : RyJsonObject();
    if (meshV2.contains("peers") && meshV2.at("peers").isArray())
        messages_.acceptPeerDirectory(context_.currentHotspotId(), meshV2.at("peers").toArray());
    const RyJsonObject bundle = meshV2.contains("offlineBundle") && meshV2.at("offlineBundle").isObject()
                                    ? meshV2.at("offlineBundle").toObject()
                                    : RyJsonObject();
    hooks.persistOfflineAssignment(context_.currentHotspotId(), bundle);
    hooks.leaveOfflineMode(true);
    hooks.refreshPeerDirectory();
    const bool open = context_.tunIsOpen();
    // Losing the connection removes the full-tunnel routes, so an adapter that stayed open needs
    // them installed again.
    if (open && s.vpnFullMode && context_.configurator() != nullptr) {
        context_.appendLog("Restoring full tunnel routes after WebSocket re-authentication");
        context_.installFullTunnel();
    }
    context_.sendStateReport();
    const RyString ip = context_.assignedNetwork().address;
    context_.emitWsState(WsState::Working, (open ? "VPN " : "CONTROL ") + ip);
    if (state.pendingTunActivation) {
        // Cleared before createTun so that the request is served once; the return keeps the reopen
        // check below from creating the adapter a second time.
        state.pendingTunActivation = false;
        context_.createTun();
        return;
    }
    // The route authority follows the new assignment at once; an adapter
    // left on the old address would drop every inbound packet. The open
    // task tears down and reopens; a close then create would lose the
    // create to the closing state.
    const AgentContext::AssignedNetwork now = context_.assignedNetwork();
    // A changed prefix counts as well: the same address going from /24 to /20 reopens the adapter.
    if (openOnServerValues && (now.address != tunAddress || now.prefix != tunPrefix)) {
        context_.appendLog("Assigned network changed; reopening TUN");
        context_.createTun();
    }
}
