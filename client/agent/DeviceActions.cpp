/*
 * Asks the service to start or stop the VPN on one device and follows the request until the
 * members list is refreshed or shows an error. Each send puts a new id into
 * layer_.endpointActionRequestId; the reply handler and both registration callbacks compare their
 * own id with it first and return when it has moved on. A reply leads to an error, a registration
 * with one more attempt, a registration after a start, or directly to the refresh. Progress goes
 * through the catalog's fields, which are set before they are published.
 */
#include "client/agent/DeviceActions.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ApiRequestLayer.h"
#include "client/agent/DeviceRegistration.h"
#include "client/agent/UserSession.h"
#include "client/agent/VpnCatalog.h"
#include "core/io/http/RyHttpClient.h"

DeviceActions::DeviceActions(ControlPlaneContext& context, ApiRequestLayer& layer, UserSession& session,
                             VpnCatalog& catalog, DeviceRegistration& registration)
    : context_(context), layer_(layer), session_(session), catalog_(catalog), registration_(registration)
{
}

bool DeviceActions::setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled)
{
    // The first attempt may register the device and try again; the second one passes false, which
    // bounds the sequence to two sends.
    return sendEndpointAction(vpnId, deviceId, enabled, true);
}

void DeviceActions::failEndpoints_(const RyString& text)
{
    catalog_.endpointsStatus = "error";
    catalog_.endpointsError = text;
    catalog_.publishVpnEndpointsState();
}

void DeviceActions::clearEndpointsInFlight_()
{
    // The flag and the hotspot it refers to are dropped together, ahead of each members refresh
    // requested in this class.
    catalog_.endpointsInFlight = false;
    catalog_.endpointsInFlightHotspotId.clear();
}

bool DeviceActions::sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled,
                                       bool allowRegistrationRetry)
{
    // Without a session only the authentication state changes: the request id stays, so an action
    // already under way remains the current one.
    if (session_.sessionToken.trimmed().isEmpty()) {
        session_.authStatus = "logged_out";
        session_.authError = "Authentication required";
        context_.publishAuthState();
        return false;
    }
    catalog_.endpointsHotspotId = vpnId.trimmed();
    const RyString device = deviceId.trimmed();
    const RyString workspace = session_.workspaceId.trimmed();
    if (workspace.isEmpty()) {
        catalog_.endpointsList.clear();
        failEndpoints_("Workspace context unavailable");
        return false;
    }
    ActionRecord record;
    record.requestId = context_.nextRequestId();
    // From here on, replies and registrations of earlier actions no longer match and are ignored.
    layer_.endpointActionRequestId = record.requestId;
    catalog_.endpointsStatus = "loading";
    catalog_.endpointsError.clear();
    catalog_.publishVpnEndpointsState();

    RyJsonObject body;
    body["action"] = enabled ? "vpn-start" : "vpn-stop";
    const RyString hotspot = catalog_.endpointsHotspotId.trimmed();
    // A blank VPN id leaves "hotspotId" out of the body instead of sending it empty.
    if (!hotspot.isEmpty())
        body["hotspotId"] = hotspot;

    // This has to run before clientId is read below, because that value later decides whether the
    // target is this machine.
    context_.ensureClientId();
    record.vpnId = vpnId;
    record.deviceId = device;
    record.localDeviceId = context_.settings().clientId.trimmed();
    record.enabled = enabled;
    record.allowRegistrationRetry = allowRegistrationRetry;
    // The record is captured by value, so the reply is judged by the ids of the time of sending.
    // The callback holds a plain this pointer, so the object must outlive its requests.
    context_.sendApiRequest(RyHttpClient::Post,
                            "/api/workspaces/" + apitext::encodePathSegment(workspace) + "/devices/" +
                                apitext::encodePathSegment(device) + "/actions",
                            apitext::toJsonBody(body), "application/json",
                            [this, record](const UserHttpResult_& result) { onEndpointActionReply(record, result); });
    return true;
}

void DeviceActions::onEndpointActionReply(const ActionRecord& record, const UserHttpResult_& result)
{
    if (layer_.endpointActionRequestId != record.requestId)
        return;
    if (!result.completed) {
        failEndpoints_(context_.apiErrorText(result, "Unable to update endpoint"));
        return;
    }
    // An expired session is handed to the context before the other codes are looked at; the
    // members list gets no error of its own.
    if (result.statusCode == 401) {
        context_.handleAuthenticationRequired("Session expired");
        return;
    }
    const RyString message = context_.apiErrorText(result, "Unable to update endpoint");
    // A 409 counts as a foreign workspace only when the message carries this text; any other 409
    // ends as an ordinary failure below.
    const bool otherWorkspace = result.statusCode == 409 && message.contains(kOtherWorkspaceText);
    // Without the empty check, a blank device id would equal a blank client id and pass for the
    // local device.
    const bool local = !record.localDeviceId.isEmpty() && record.deviceId == record.localDeviceId;
    const std::uint64_t id = record.requestId;
    // A remote device, or a second attempt, skips this branch, so its 404 reaches the range check
    // and is shown as an error.
    if ((result.statusCode == 404 || otherWorkspace) && record.allowRegistrationRetry && local) {
        registration_.registerLocalDevice(
            [this, id, vpn = record.vpnId, device = record.deviceId, enabled = record.enabled,
             otherWorkspace](bool ok) { onRetryRegistrationDone(id, vpn, device, enabled, otherWorkspace, ok); },
            true, otherWorkspace);
        return;
    }
    if (result.statusCode < 200 || result.statusCode > 299) {
        failEndpoints_(message);
        return;
    }
    // The in-flight marks stay set until the registration reports back. Stops, and starts of other
    // devices, go straight to the refresh.
    if (record.enabled && local) {
        registration_.registerLocalDevice(
            [this, id, vpn = record.vpnId](bool ok) { onStartRegistrationDone(id, vpn, ok); }, true, false,
            record.vpnId.trimmed());
        return;
    }
    clearEndpointsInFlight_();
    context_.fetchDeviceRecord(true);
    context_.refreshVpnEndpoints(record.vpnId.trimmed());
}

void DeviceActions::onRetryRegistrationDone(std::uint64_t requestId, const RyString& vpnId, const RyString& deviceId,
                                            bool enabled, bool movedFromOtherWorkspace, bool ok)
{
    if (layer_.endpointActionRequestId != requestId)
        return;
    if (!ok) {
        failEndpoints_("Unable to register local device");
        return;
    }
    // After a transfer the action is not sent again; only the in-flight marks are dropped.
    if (movedFromOtherWorkspace) {
        clearEndpointsInFlight_();
        return;
    }
    // This send takes a new request id and forbids another registration: 404, register, send, 404
    // again ends in failEndpoints_.
    sendEndpointAction(vpnId.trimmed(), deviceId, enabled, false);
}

void DeviceActions::onStartRegistrationDone(std::uint64_t requestId, const RyString& vpnId, bool ok)
{
    if (layer_.endpointActionRequestId != requestId)
        return;
    // The marks go before the result is checked, so a failed registration releases them as well.
    clearEndpointsInFlight_();
    if (!ok) {
        failEndpoints_("Unable to register local device");
        return;
    }
    context_.refreshVpnEndpoints(vpnId.trimmed());
}
