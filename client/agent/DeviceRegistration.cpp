/*
 * Keeps the device record of this machine in step with the agent through two requests, a POST that
 * registers and a GET that fetches, both on the path from devicePath_. Either reply ends in
 * applyDeviceRecord, which hands a complete assignment to DeviceAssignment, registers once more
 * for a token, or raises the missing-token state. The token refresh is a registration whose
 * callback then looks at the token the agent holds. The request ids in the request layer tell a
 * current reply from a stale one, and missingTokenHotspotId, shared with DeviceAssignment, holds
 * back repeated registrations.
 */
#include "client/agent/DeviceRegistration.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/ClientIdentity.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/DeviceRecord.h"
#include "client/agent/VpnCatalog.h"
#include "client/common/WsState.h"
#include "core/io/http/RyHttpClient.h"
#include "core/remote/ProcessNaming.h"
#include "mesh/wire/MeshV2Transport.h"

#include <utility>

using halvo::api::WsState;

DeviceRegistration::DeviceRegistration(ControlPlaneContext& context, ApiRequestLayer& layer, VpnCatalog& catalog)
    : context_(context), layer_(layer), catalog_(catalog), assignment_(context, missingTokenHotspotId)
{
}

RyString DeviceRegistration::devicePath_()
{
    const RyString workspace = context_.selectedWorkspaceId().trimmed();
    if (context_.sessionAccessToken().trimmed().isEmpty() || workspace.isEmpty())
        return RyString();
    context_.ensureClientId();
    const RyString clientId = context_.settings().clientId.trimmed();
    if (clientId.isEmpty())
        return RyString();
    return "/api/workspaces/" + apitext::encodePathSegment(workspace) + "/devices/" +
           apitext::encodePathSegment(clientId);
}

// The hotspot is sent only together with desiredVpnEnabled, so a plain registration states no wish
// about the VPN. The current token goes along only when a workspace transfer is allowed.
RyJsonObject DeviceRegistration::registrationBody(bool reassertAssignment, bool allowWorkspaceTransfer,
                                                  const RyString& hotspot) const
{
    RyJsonObject body;
    body["machineName"] = ry::ipc::localMachineName();
    body["agentVersion"] = ClientIdentity::agentVersion();
    body["platform"] = ClientIdentity::platformName();
    if (allowWorkspaceTransfer) {
        body["allowWorkspaceTransfer"] = true;
        const RyString token = context_.currentDeviceToken().trimmed();
        if (!token.isEmpty())
            body["currentVpnDeviceToken"] = token;
    }
    if (reassertAssignment && !hotspot.isEmpty()) {
        body["hotspotId"] = hotspot;
        body["desiredVpnEnabled"] = true;
    }
    RyJsonObject e2ee;
    // Without a mesh identity no end-to-end member is sent at all, the transport preferences
    // included.
    if (context_.hooks().meshIdentityE2eeJson(e2ee)) {
        for (const char* key :
             {"e2eeCapable", "e2eeIdentityPubKey", "e2eeStaticEncPubKey", "e2eeFingerprint", "e2eeKeyVersion"}) {
            if (e2ee.contains(key))
                body[key] = e2ee.at(key);
        }
        body["e2eeDataTransportPreference"] = normalizeDataTransport(context_.settings().meshDataTransport);
        body["e2eeSupportedTransports"] = normalizeSupportedTransports(context_.settings().meshSupportedTransports);
    }
    return body;
}

// True means a registration is out, either this one or an earlier one the callback has joined;
// false means none could be built. In that case the callback has already been called with false
// before the return, so callers must have their state in place first.
bool DeviceRegistration::registerLocalDevice(Callback callback, bool reassertAssignment, bool allowWorkspaceTransfer,
                                             const RyString& reassertHotspot)
{
    const RyString path = devicePath_();
    if (path.isEmpty()) {
        if (callback)
            callback(false);
        return false;
    }
    if (callback)
        pendingRegistrationCallbacks.push_back(std::move(callback));
    // A joined call adds only its callback: the flags and hotspot it passed are not used, as the
    // body of the request already out stands.
    if (registrationInFlight)
        return true;
    RyString hotspot = reassertHotspot.trimmed();
    if (hotspot.isEmpty())
        hotspot = context_.settings().wsHotspot.trimmed();
    const RyJsonObject body = registrationBody(reassertAssignment, allowWorkspaceTransfer, hotspot);
    if (reassertAssignment && !hotspot.isEmpty())
        context_.appendLog("Reasserting configured VPN assignment while refreshing device token: " + hotspot);
    const std::uint64_t id = context_.nextRequestId();
    layer_.deviceRegistrationRequestId = id;
    // The id and the mark are set before sending, so that a reply finds both in place however soon
    // it comes.
    registrationInFlight = true;
    context_.sendApiRequest(RyHttpClient::Post, path, apitext::toJsonBody(body), "application/json",
                            [this, id](const UserHttpResult_& result) { onRegistrationReply(id, result); });
    return true;
}

void DeviceRegistration::onRegistrationReply(std::uint64_t requestId, const UserHttpResult_& result)
{
    // A reply counts only for the latest request. If 8 was sent after 7, the reply to 7 is dropped
    // here and leaves the mark and the callbacks of 8 untouched.
    if (requestId != layer_.deviceRegistrationRequestId)
        return;
    registrationInFlight = false;
    // The mark is cleared and the list moved out before any callback runs. A callback may register
    // again, which then starts a new request and fills the member list, not the one being walked.
    std::vector<Callback> callbacks = std::move(pendingRegistrationCallbacks);
    pendingRegistrationCallbacks.clear();
    if (context_.sessionAccessToken().trimmed().isEmpty())
        return;  // signed out meanwhile: nothing of the reply is used
    const auto finish = [&callbacks](bool ok) {
        for (Callback& callback : callbacks)
            callback(ok);
    };
    if (!result.completed) {
        context_.appendLog("Unable to register local device: " +
                           context_.apiErrorText(result, "Device registration failed"));
        finish(false);
        return;
    }
    if (result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
        finish(false);
        return;
    }
    if (result.statusCode < 200 || result.statusCode > 299) {
        context_.appendLog("Unable to register local device: " +
                           context_.apiErrorText(result, "Device registration failed"));
        finish(false);
        return;
    }
    const RyJsonValue reply = apitext::parseReplyJson(result.body);
    if (reply.isObject()) {
        const RyJsonObject object = reply.toObject();
        // A pending transfer is shown as an endpoints error and not applied as a record, where
        // absent members would read as a VPN that is not wanted.
        if (object.contains("transferPending") && object.at("transferPending").toBool()) {
            context_.appendLog("Device workspace transfer request is pending source workspace approval");
            catalog_.endpointsStatus = "error";
            catalog_.endpointsError = "Device transfer pending source workspace approval";
            catalog_.publishVpnEndpointsState();
        } else {
            // Refresh is not allowed here: this is the registration reply already, and a record
            // without a token must not start the next registration.
            applyDeviceRecord(object, false);
        }
    } else {
        context_.appendLog("Device registration response was not valid JSON");
    }
    if (result.statusCode == 202)
        context_.appendLog("Device workspace transfer request submitted");
    else if (result.statusCode == 201)
        context_.appendLog("Registered local device in workspace");
    else
        context_.appendLog("Local device already registered in workspace");
    // Called last, since the callbacks depend on the record applied above:
    // onDeviceTokenRefreshDone reads the token. True stands for any 2xx status, also for a pending
    // transfer or a body that is not JSON, so it does not promise a token.
    finish(true);
}

// True means a fetch is under way, also when it is an earlier one, whose registerIfMissing then
// stands.
bool DeviceRegistration::fetchDeviceRecord(bool registerIfMissing)
{
    const RyString path = devicePath_();
    if (path.isEmpty())
        return false;
    if (fetchInFlight)
        return true;
    const std::uint64_t id = context_.nextRequestId();
    layer_.deviceFetchRequestId = id;
    fetchInFlight = true;
    context_.sendApiRequest(RyHttpClient::Get, path, RyByteArray(), RyString(),
                            [this, id, registerIfMissing](const UserHttpResult_& result) {
                                onDeviceRecordReply(id, registerIfMissing, result);
                            });
    return true;
}

void DeviceRegistration::onDeviceRecordReply(std::uint64_t requestId, bool registerIfMissing,
                                             const UserHttpResult_& result)
{
    if (requestId != layer_.deviceFetchRequestId)
        return;
    fetchInFlight = false;
    if (context_.sessionAccessToken().trimmed().isEmpty())
        return;  // signed out meanwhile
    // A fetch that did not complete leaves the assignment as it was, and so does any status not
    // handled below.
    if (!result.completed)
        return;
    if (result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
    } else if (result.statusCode == 404) {
        // The fetch after the registration passes false, so a second 404 ends the chain: GET,
        // POST, GET and no further.
        if (registerIfMissing) {
            registerLocalDevice(
                [this](bool ok) {
                    if (ok)
                        fetchDeviceRecord(false);
                },
                false, false);
        }
    } else if (result.statusCode >= 200 && result.statusCode <= 299) {
        const RyJsonValue reply = apitext::parseReplyJson(result.body);
        if (reply.isObject())
            applyDeviceRecord(reply.toObject(), true);
    }
}

// Reconnects are suppressed and pending work dropped before the state goes out, since the channel
// authenticates with the very token that is missing.
void DeviceRegistration::raiseMissingToken_()
{
    ControlChannelState& channel = context_.channelState();
    channel.reconnectSuppressed = true;
    channel.controlRestartPending = false;
    channel.pendingTunActivation = false;
    context_.emitWsState(WsState::Failed, "Missing device token");
}

void DeviceRegistration::applyDeviceRecord(const RyJsonObject& record, bool refreshAllowed)
{
    // An empty record means no assignment: the default Assignment has blank texts and vpnWanted
    // false.
    if (record.isEmpty()) {
        missingTokenHotspotId.clear();
        assignment_.applyDeviceAssignment(DeviceAssignment::Assignment{});
        return;
    }
    DeviceAssignment::Assignment a;
    a.vpnWanted = readDesiredVpnEnabled(record);
    a.hotspotId = assignedHotspotFromRecord(record);
    a.controlUrl = usableControlUrl(assignedWsUrlFromRecord(record));
    a.deviceToken = jsonTextField(record, "assignedHotspotDeviceToken");
    a.maskedToken = jsonTextField(record, "assignedHotspotDeviceTokenMasked");
    a.issuedAt = jsonTextField(record, "assignedHotspotDeviceTokenIssuedAt");
    if (a.controlUrl.isEmpty() && !a.hotspotId.isEmpty())
        a.controlUrl = usableControlUrl(jsonTextField(catalog_.findCatalogEntry(a.hotspotId), "wsUrl"));
    // All four conditions are needed: a token the agent already holds is enough when the record
    // carries none, and an unwanted or unnamed VPN needs no token.
    const bool missing = a.deviceToken.isEmpty() && context_.currentDeviceToken().trimmed().isEmpty() &&
                         a.vpnWanted && !a.hotspotId.isEmpty();
    if (!missing) {
        assignment_.applyDeviceAssignment(a);
        return;
    }
    // One registration is tried per hotspot. If its reply again assigns the hotspot without a
    // token, the branch below stores the id, and the fetch that follows finds it equal and goes
    // straight to the failed state.
    if (refreshAllowed && missingTokenHotspotId.trimmed() != a.hotspotId) {
        registerLocalDevice(
            [this](bool ok) {
                if (ok)
                    fetchDeviceRecord(false);
            },
            false, false);
        return;
    }
    // The id is stored and the log line written once per hotspot, while the failed state is raised
    // on each pass.
    if (missingTokenHotspotId.trimmed() != a.hotspotId) {
        missingTokenHotspotId = a.hotspotId;
        context_.appendLog("Device assignment is enabled but no device-scoped VPN token was returned");
    }
    raiseMissingToken_();
}

bool DeviceRegistration::refreshDeviceToken(const RyString& reason)
{
    ControlChannelState& channel = context_.channelState();
    if (channel.deviceTokenRefreshInFlight)
        return true;
    if (context_.sessionAccessToken().trimmed().isEmpty() || context_.selectedWorkspaceId().trimmed().isEmpty())
        return false;
    // Set before registering: without a client id registerLocalDevice calls back at once, and
    // onDeviceTokenRefreshDone must find the mark to clear it. Set afterwards, it would stay on
    // and each later refresh would return early.
    channel.deviceTokenRefreshInFlight = true;
    ++channel.controlGeneration;
    channel.controlRestartPending = false;
    channel.pendingTunActivation = true;
    context_.appendLog("Refreshing device-scoped VPN token: " + reason);
    // Re-asserts the configured hotspot, as no other is passed.
    registerLocalDevice([this](bool ok) { onDeviceTokenRefreshDone(ok); }, true, false);
    return true;
}

void DeviceRegistration::onDeviceTokenRefreshDone(bool ok)
{
    ControlChannelState& channel = context_.channelState();
    channel.deviceTokenRefreshInFlight = false;
    if (!ok) {
        context_.appendLog("Device token refresh failed");
        context_.scheduleReconnect();
        return;
    }
    // The registration reply was applied before this callback, so a token it brought is already
    // the current one.
    if (!context_.currentDeviceToken().trimmed().isEmpty()) {
        missingTokenHotspotId.clear();
        context_.appendLog("Device token refresh completed");
        // Only an unconnected channel is restarted; one that is connecting or open is left alone.
        if (context_.hasControlServer() && channel.webSocketState == ControlChannelState::kUnconnected)
            context_.restartControlChannel(true);
        return;
    }
    // With a control server set but no token the VPN cannot go on, so the hotspot is remembered as
    // missing one; without a server there is simply nothing to connect.
    if (context_.hasControlServer()) {
        missingTokenHotspotId = context_.settings().wsHotspot.trimmed();
        channel.reconnectSuppressed = true;
        channel.controlRestartPending = false;
        channel.pendingTunActivation = false;
        context_.appendLog("Device token refresh completed but no device-scoped VPN token was returned");
        context_.emitWsState(WsState::Failed, "Missing device token");
        return;
    }
    context_.appendLog("Device token refresh completed with no active VPN assignment");
    context_.emitWsState(WsState::Idle, "No VPN selected");
}

// The request ids stay, so a reply still on its way is matched and its record applied, with no
// callback left to call.
void DeviceRegistration::dropInFlight()
{
    registrationInFlight = false;
    fetchInFlight = false;
    pendingRegistrationCallbacks.clear();
}
