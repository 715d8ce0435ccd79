/*
 * Brings the token, the configuration and the control channel in line with one assignment from the
 * service. applyDeviceAssignment first gathers trimmed new and current values, then passes a fixed
 * order of exits: ask for a token, shut down, ignore an unusable URL, move to a new target, or
 * adjust the channel that exists. Until a token is settled nothing is written, and token and
 * metadata are saved before any restart. The tunnel is requested through pendingTunActivation, or
 * created at once when the channel is already authenticated.
 */
#include "client/agent/DeviceAssignment.h"

#include "client/agent/AgentSettings.h"
#include "client/agent/ControlChannelState.h"

#include <cctype>
#include <string>

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    // std::tolower is undefined for negative values, which a plain char can hold; hence the cast.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

RyString normalizeControlUrl(const RyString& text)
{
    std::string url(text.trimmed().view());
    const std::string lower = lowered(url);
    if (lower.rfind("http://", 0) == 0)
        url = "ws://" + url.substr(7);
    else if (lower.rfind("https://", 0) == 0)
        url = "wss://" + url.substr(8);
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return RyString(std::move(url));
}

RyString usableControlUrl(const RyString& text)
{
    RyString url = normalizeControlUrl(text);
    const std::size_t mark = url.view().find("://");
    if (mark == std::string_view::npos)
        return url;
    const std::string scheme = lowered(url.view().substr(0, mark));
    return scheme == "ws" || scheme == "wss" ? url : RyString();
}

DeviceAssignment::DeviceAssignment(ControlPlaneContext& context, RyString& missingTokenHotspotId)
    : context_(context), missingTokenHotspotId_(missingTokenHotspotId)
{
}

void DeviceAssignment::applyDeviceAssignment(const Assignment& assignment)
{
    const AgentSettings& settings = context_.settings();
    ControlChannelState& channel = context_.channelState();
    // h, u, t, m and i hold the assignment's values; the same letters followed by c hold the
    // current ones, and te, me and ie further down the ones to apply.
    const RyString h = assignment.hotspotId.trimmed();
    const RyString u = usableControlUrl(assignment.controlUrl);
    const RyString t = assignment.deviceToken.trimmed();
    const RyString m = assignment.maskedToken.trimmed();
    const RyString i = assignment.issuedAt.trimmed();
    const RyString hc = settings.wsHotspot.trimmed();
    const RyString uc = normalizeControlUrl(settings.wsHost);
    const RyString tc = context_.currentDeviceToken().trimmed();
    const RyString mc = settings.wsDeviceTokenMasked.trimmed();
    const RyString ic = settings.wsDeviceTokenIssuedAt.trimmed();
    const bool wanted = assignment.vpnWanted;
    const bool sameTarget = uc == u && hc == h;
    // A matching target is still rewritten when connecting at startup is off, since that setting
    // has to be switched on.
    const bool rewrite = !(sameTarget && settings.startupConnectWs);
    const bool tunIdle = !context_.tunIsOpen() && !context_.tunTransitionInProgress();

    // A held token is reused only for the same URL and hotspot; for any other target a missing
    // token must be fetched first.
    if (wanted && !h.isEmpty() && t.isEmpty() && !(sameTarget && !tc.isEmpty())) {
        context_.refreshDeviceToken("Workspace assignment requires a fresh device token");
        return;
    }
    // The issue stamps are compared for difference, not order, and only when both exist: held "5"
    // and incoming "7" refreshes, incoming blank keeps the token.
    if (wanted && sameTarget && t.isEmpty() && !tc.isEmpty() && !i.isEmpty() && !ic.isEmpty() && i != ic) {
        context_.refreshDeviceToken("Workspace rotated the VPN device token");
        return;
    }
    // For an unchanged target, an assignment without a token means the held one still applies.
    const bool keep = wanted && sameTarget && t.isEmpty() && !tc.isEmpty();
    const RyString te = keep ? tc : t;
    // The metadata falls back field by field: with t and i blank but m "ab**", the result is tc,
    // "ab**" and ic.
    const RyString me = keep && m.isEmpty() ? mc : m;
    const RyString ie = keep && i.isEmpty() ? ic : i;
    const bool tokenSame = tc == te;
    const bool metaChanged = mc != me || ic != ie;

    if (!wanted || h.isEmpty()) {
        missingTokenHotspotId_.clear();
        // With nothing running and no token held, a repeated "off" assignment ends here without
        // another log line or disconnect.
        const bool idle = !context_.hasControlServer() && !context_.tunIsOpen() &&
                          channel.webSocketState == ControlChannelState::kUnconnected;
        if (idle && tc.isEmpty())
            return;
        if (!tc.isEmpty())
            context_.clearDeviceToken();
        if (!mc.isEmpty())
            context_.setConfigSaved("ws/device_token_masked", RyString());
        if (!ic.isEmpty())
            context_.setConfigSaved("ws/device_token_issued_at", RyString());
        context_.appendLog("Remote policy disabled local VPN session");
        context_.disconnectHotspot();
        return;
    }

    // This check follows the shutdown branch, so a policy that turns the VPN off works without a
    // usable URL.
    if (u.isEmpty())
        return;
    if (!tokenSame) {
        context_.persistDeviceToken(te);
        if (!te.isEmpty())
            missingTokenHotspotId_.clear();
    }
    if (metaChanged) {
        context_.setConfigSaved("ws/device_token_masked", me);
        context_.setConfigSaved("ws/device_token_issued_at", ie);
    }
    channel.reconnectSuppressed = false;
    if (rewrite) {
        context_.setConfigSaved("ws/url", RyString());
        context_.setConfigSaved("ws/host", u);
        context_.setConfigSaved("ws/hotspot", h);
        context_.setConfigSaved("startup/connect_ws", true);
        // The URL is derived from the host and hotspot keys, so both must be saved before this
        // call.
        context_.buildControlUrl();
        context_.publishAuthState();
        context_.publishVpnCatalogState();
        context_.publishVpnEndpointsState();
        context_.appendLog("Remote policy selected hotspot: " + h);
        // The flag is set ahead of the restart; a tunnel already open or in transition is not
        // requested again.
        channel.pendingTunActivation = tunIdle;
        context_.restartControlChannel(tunIdle);
        return;
    }
    const int state = channel.webSocketState;
    const bool authenticated = state == ControlChannelState::kConnected && channel.controlAuthenticated;
    // An authenticated channel survives a token change, whereas one still connecting may have
    // begun with the old token and is restarted.
    if (!tokenSame && !authenticated) {
        channel.pendingTunActivation = tunIdle;
        context_.restartControlChannel(tunIdle);
    } else if (state == ControlChannelState::kConnecting ||
               (state == ControlChannelState::kConnected && !channel.controlAuthenticated)) {
        // The handshake is left to finish, and an activation requested earlier is kept even if the
        // tunnel is no longer idle.
        channel.pendingTunActivation = channel.pendingTunActivation || tunIdle;
    } else if (authenticated) {
        if (tunIdle) {
            channel.pendingTunActivation = true;
            context_.createTun();
        } else {
            channel.pendingTunActivation = false;
            context_.sendStateReport();
        }
    } else {
        // What remains is an unconnected or closing socket, which needs a new connection.
        channel.pendingTunActivation = tunIdle;
        context_.restartControlChannel(tunIdle);
    }
}
