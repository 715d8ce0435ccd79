/*
 * Joins and leaves a VPN by rewriting the saved connection settings and then steering the control
 * channel, and drives the refresh of the data the console shows. Joining looks the VPN up, checks
 * its address, saves the settings, rebuilds the control URL and publishes, and only then asks for
 * the workspace assignment or restarts the channel. Leaving empties the same settings and closes
 * tunnel and channel. Inspecting a VPN changes the member view alone and leaves the connection
 * settings as they are.
 */
#include "client/agent/VpnSelection.h"

#include "client/agent/AgentPlaneHooks.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/DeviceRecord.h"
#include "client/agent/DeviceRegistration.h"
#include "client/agent/UserSession.h"
#include "client/agent/VpnCatalog.h"
#include "client/common/WsState.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <algorithm>
#include <cctype>
#include <string>

using halvo::api::WsState;

namespace {

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    const std::string p = prefix;
    if (text.size() < p.size())
        return false;
    // Only `text` is lowered, so the prefix must be given in lower case. The cast is needed
    // because std::tolower is undefined for negative char values.
    for (std::size_t i = 0; i < p.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != p[i])
            return false;
    return true;
}

// A normalised runtime URL the channel can use: a bare host, or a URL of a
// WebSocket scheme.
bool usableRuntimeUrl(const RyString& url)
{
    const std::string text = url.toStdString();
    if (text.empty())
        return false;
    if (text.find("://") == std::string::npos)
        return true;
    return startsWithNoCase(text, "ws://") || startsWithNoCase(text, "wss://");
}

}  // namespace

VpnSelection::VpnSelection(ControlPlaneContext& context, UserSession& session, VpnCatalog& catalog,
                           DeviceRegistration& registration)
    : context_(context), session_(session), catalog_(catalog), registration_(registration)
{
}

RyString VpnSelection::normalizeRuntimeUrl(const RyString& url)
{
    std::string text = url.trimmed().toStdString();
    if (startsWithNoCase(text, "http://"))
        text = "ws://" + text.substr(7);
    else if (startsWithNoCase(text, "https://"))
        text = "wss://" + text.substr(8);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return RyString(text);
}

bool VpnSelection::runtimeUrlHasHotspotPath(const RyString& url, const RyString& id)
{
    const RyString trimmed = id.trimmed();
    if (trimmed.isEmpty())
        return true;
    // The slash makes the id match a whole path segment: ".../vpn1" ends with "vpn1" as a segment,
    // ".../myvpn1" does not.
    return url.endsWith("/" + trimmed);
}

bool VpnSelection::hasUserSession_() const
{
    return !session_.sessionToken.trimmed().isEmpty() && !session_.workspaceId.trimmed().isEmpty();
}

bool VpnSelection::connectHotspot(const RyString& vpnId)
{
    if (session_.sessionToken.trimmed().isEmpty() && context_.currentDeviceToken().trimmed().isEmpty()) {
        session_.authStatus = "logged_out";
        session_.authError = "Authentication required";
        context_.publishAuthState();
        return false;
    }
    const RyJsonObject entry = context_.findCatalogEntry(vpnId);
    if (entry.isEmpty()) {
        catalog_.catalogError = "Selected VPN not found in this workspace";
        context_.publishVpnCatalogState();
        return false;
    }
    RyString id = jsonTextField(entry, "id");
    if (id.isEmpty())
        id = jsonTextField(entry, "name");
    const RyString runtimeUrl = normalizeRuntimeUrl(jsonTextField(entry, "wsUrl"));
    if (id.isEmpty() || !usableRuntimeUrl(runtimeUrl)) {
        catalog_.catalogError = "Selected VPN is missing its runtime connection URL";
        context_.publishVpnCatalogState();
        return false;
    }
    // From here on the join is settled; the failures above return before a setting is touched.
    // "ws/url" is emptied so that the previous address does not linger, and the control URL is
    // rebuilt after all four writes because it depends on them.
    context_.setConfigSaved("ws/url", RyJsonValue(RyString()));
    context_.setConfigSaved("ws/host", RyJsonValue(runtimeUrl));
    context_.setConfigSaved("ws/hotspot", RyJsonValue(id));
    context_.setConfigSaved("startup/connect_ws", RyJsonValue(true));
    context_.buildControlUrl();
    catalog_.catalogError = RyString();
    context_.publishAuthState();
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();

    // Marks left by an earlier connection, such as a failed authentication or a suppressed
    // reconnect, must not hold back this one.
    ControlChannelState& state = context_.channelState();
    state.controlAuthFailed = false;
    context_.hooks().refreshPeerDirectory();
    state.reconnectSuppressed = false;
    registration_.missingTokenHotspotId = RyString();
    state.connectQueued.exchange(false);
    state.reconnectScheduled.exchange(false);
    context_.appendLog("Activating local hotspot: " + id);
    if (!runtimeUrlHasHotspotPath(context_.settings().wsUrl, id))
        context_.appendLog("WARNING: Runtime URL does not include the selected hotspot path");

    // With a user session the workspace assignment is requested first, and the method returns
    // without restarting the channel. A device token alone, an empty client id or an action that
    // could not be sent leads to the direct restart below.
    if (hasUserSession_()) {
        context_.ensureClientId();
        const RyString clientId = context_.settings().clientId.trimmed();
        if (!clientId.isEmpty() && context_.sendEndpointAction(id, clientId, true, true)) {
            state.pendingTunActivation = true;
            context_.emitWsState(WsState::Working, "Updating workspace assignment");
            return true;
        }
    }
    context_.restartControlChannel(true);
    return true;
}

bool VpnSelection::disconnectHotspot()
{
    // Pending restarts, activations and reconnects are withdrawn, and the disconnect is marked as
    // manual, before anything is closed, so that the closing is not taken for a lost connection.
    // The raised generation sets later work apart from work begun before this call.
    ControlChannelState& state = context_.channelState();
    state.controlRestartPending = false;
    state.pendingTunActivation = false;
    state.manualDisconnect = true;
    state.connectQueued.exchange(false);
    state.reconnectScheduled.exchange(false);
    ++state.controlGeneration;
    context_.setConfigSaved("startup/connect_ws", RyJsonValue(false));
    context_.setConfigSaved("ws/host", RyJsonValue(RyString()));
    context_.setConfigSaved("ws/hotspot", RyJsonValue(RyString()));
    context_.setConfigSaved("ws/url", RyJsonValue(RyString()));
    context_.buildControlUrl();
    context_.setAssignedNetwork(RyString(), RyString(), RyString(), 0, 0);
    context_.emitAssignedNetworkState(RyString(), RyString(), RyString());
    catalog_.catalogError = RyString();
    context_.publishAuthState();
    context_.publishVpnCatalogState();
    context_.publishVpnEndpointsState();
    context_.appendLog("Disconnecting local hotspot");
    context_.hooks().leaveOfflineMode(false);
    context_.closeTun();
    if (state.webSocketState != ControlChannelState::kUnconnected)
        context_.hooks().disconnectWs();
    return true;
}

bool VpnSelection::setInspectedHotspot(const RyString& vpnId)
{
    const RyString id = vpnId.trimmed();
    // Selecting the same VPN again still counts as a change when its list is not "ready", belongs
    // to another VPN or is empty, so a repeated selection retries after an error.
    bool change = id != catalog_.inspectedHotspotId;
    if (!change && !id.isEmpty())
        change = catalog_.endpointsStatus != "ready" || catalog_.endpointsHotspotId.trimmed() != id ||
                 catalog_.endpointsList.isEmpty();
    if (!change)
        return true;
    context_.setInspectedHotspotId(id);
    catalog_.endpointsHotspotId = id;
    catalog_.endpointsError = RyString();
    const auto cached = catalog_.endpointsCache.find(id);
    // Without a cached list the view is emptied, or the previous VPN's members would appear under
    // the new id. Cached members are shown as "refreshing", a status refreshVpnEndpoints does not
    // turn into "loading".
    catalog_.endpointsList = cached != catalog_.endpointsCache.end() ? cached->second : RyJsonArray();
    if (!id.isEmpty()) {
        catalog_.endpointsStatus = catalog_.endpointsList.isEmpty() ? "loading" : "refreshing";
        context_.publishVpnEndpointsState();
        context_.onPeriodicRefresh(true);
    } else {
        catalog_.endpointsStatus = "idle";
        context_.publishVpnEndpointsState();
    }
    return true;
}

void VpnSelection::onPeriodicRefresh(bool force)
{
    if (!hasUserSession_())
        return;
    if (force || !registration_.fetchInFlight)
        context_.fetchDeviceRecord(true);
    if (force || !catalog_.catalogInFlight)
        context_.refreshVpnCatalog();
    context_.reportGatewayInterfaces(force);
    context_.fetchGatewayConfig(force);
    const RyString inspected = catalog_.inspectedHotspotId.trimmed();
    // A request in flight for a different VPN does not hold this one back, so a tick after a
    // switch still fetches the inspected VPN.
    if (!inspected.isEmpty() &&
        (force || !catalog_.endpointsInFlight || catalog_.endpointsInFlightHotspotId != inspected))
        context_.refreshVpnEndpoints(inspected);
}

// Marks left set would make later ticks skip their requests, waiting for replies that are no
// longer expected.
void VpnSelection::stopPeriodicRefresh()
{
    catalog_.catalogInFlight = false;
    catalog_.endpointsInFlight = false;
    catalog_.endpointsInFlightHotspotId = RyString();
    registration_.dropInFlight();
}
