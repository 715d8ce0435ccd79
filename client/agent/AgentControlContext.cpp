/*
 * Passes the calls of the control plane's classes on to whoever does the work: the agent itself,
 * its hooks, or one of the classes grouped behind `planes_`. Those classes therefore reach each
 * other through this object and need no direct links. `planes_` may be null, and then a call does
 * nothing or returns an empty, zero or false value, with a few getters falling back to a default
 * or a setting. Apart from that check and a few small conversions, state and decisions stay with
 * the object called.
 */
#include "client/agent/AgentControlContext.h"

#include "client/agent/AgentPlanes.h"
#include "client/agent/HalvoVpnAgent.h"
#include "client/agent/RyApiHttpClient.h"
#include "client/agent/RyControlSocket.h"
#include "core/io/RyTun.h"
#include "core/platform/clock/Clock.h"
#include "core/runtime/RyTimer.h"

namespace api = halvo::api;

// ---- the agent's own parts ----------------------------------------------------------

void AgentControlContext::appendLog(const RyString& text) { agent_.appendLog(text); }
void AgentControlContext::postLogToThread(const RyString& text) { agent_.postLogToThread(text); }
void AgentControlContext::invokeInObjectThread(std::function<void()> work)
{
    agent_.invokeInObjectThread(std::move(work));
}
bool AgentControlContext::runAsync(const RyString& name, std::function<void()> task)
{
    return agent_.runAsync(name, std::move(task));
}
const AgentSettings& AgentControlContext::settings() const { return agent_.settings(); }
RyTun& AgentControlContext::adapter() { return agent_.adapter(); }
INetworkConfigurator* AgentControlContext::configurator() { return agent_.configurator(); }
AgentPlaneHooks& AgentControlContext::hooks() { return agent_.hooks(); }
void AgentControlContext::publishTunState(bool open, const RyString& text) { agent_.publishTunState(open, text); }
bool AgentControlContext::adapterOffloadWanted() const { return agent_.adapterOffloadWanted(); }
void AgentControlContext::updateSleepBlock() { agent_.updateSleepBlock(); }
AgentContext::AssignedNetwork AgentControlContext::assignedNetwork() const { return agent_.assignedNetwork(); }
void AgentControlContext::teardownNetwork() { agent_.teardownNetwork(); }
bool AgentControlContext::applySiteRoutes() { return agent_.applySiteRoutes(); }
bool AgentControlContext::reapplySiteRoutes() { return agent_.reapplySiteRoutes(); }

bool AgentControlContext::createTun() { return agent_.createTun(); }
bool AgentControlContext::closeTun() { return agent_.closeTun(); }
bool AgentControlContext::tunIsOpen() { return agent_.tunIsOpen(); }
// Reports the address and prefix of the open adapter. On false both output arguments are left as
// they were, so callers must look at the result first.
bool AgentControlContext::openTunNetwork(RyString& address, int& prefix)
{
    if (!agent_.tunIsOpen())
        return false;
    address = agent_.adapter().address();
    prefix = agent_.adapter().prefixLength();
    return true;
}
bool AgentControlContext::tunTransitionInProgress() const { return agent_.tunTransitionInProgress(); }
bool AgentControlContext::installFullTunnel() { return agent_.installFullTunnel(); }
void AgentControlContext::resetSiteRoutes() { agent_.resetSiteRoutes(); }
// Only stores the list in the agent. Bringing the system's routes in line is a separate call,
// applySiteRoutes.
void AgentControlContext::setGatewaySiteRoutes(const std::vector<SiteRoute>& routes)
{
    agent_.gatewaySiteRoutes_ = routes;
}
void AgentControlContext::setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway,
                                             int prefix, int mtu)
{
    agent_.setAssignedNetwork(ip, subnet, gateway, prefix, mtu);
}
// This call and the next two go through the agent's hooks and not through `planes_`, so the null
// check used further down does not apply to them.
bool AgentControlContext::refreshVpnCatalog() { return agent_.hooks().refreshVpnCatalog(); }
bool AgentControlContext::refreshVpnEndpoints(const RyString& vpnId) { return agent_.hooks().refreshVpnEndpoints(vpnId); }
bool AgentControlContext::disconnectHotspot() { return agent_.hooks().disconnectHotspot(); }
void AgentControlContext::ensureClientId() { agent_.ensureClientId(); }
bool AgentControlContext::hasControlServer() const { return agent_.hasControlServer(); }
// Handed out by reference, so changes made through it land in the agent's own state.
ControlChannelState& AgentControlContext::channelState() { return agent_.channelState(); }
// Writes the setting directly and does not go through setConfigValue, unlike setConfigSaved and
// setConfigPublished.
void AgentControlContext::setControlUrl(const RyString& url) { agent_.settings_.wsUrl = url; }
void AgentControlContext::startPingTimer() { agent_.startPingTimer(); }
RyString AgentControlContext::agentMachineName() const { return agent_.machineName_; }
RyString AgentControlContext::agentVersionText() const { return agent_.agentVersion_; }
RyJsonValue AgentControlContext::currentConfigValue(const RyString& key) { return agent_.configValue(key); }

// ---- the control plane's classes ------------------------------------------------------

void AgentControlContext::sendAuthentication()
{
    // Without the planes nothing is sent, and the caller is not told.
    if (planes_)
        planes_->authentication().sendAuthentication();
}
void AgentControlContext::handleAuthenticationRefused(const RyJsonObject& reply)
{
    if (planes_)
        planes_->authentication().handleRefused(reply);
}
void AgentControlContext::handleAuthenticationAccepted(const RyJsonObject& reply)
{
    if (planes_)
        planes_->authentication().handleAccepted(reply);
}

#ifndef HALVO_COORD_DEFAULT_BASE_URL
// Used only when the build does not define its own address; the fallback points at this machine.
#define HALVO_COORD_DEFAULT_BASE_URL "https://127.0.0.1:9800"
#endif

// Differs from setConfigPublished only in the last flag, which is false here.
void AgentControlContext::setConfigSaved(const RyString& key, const RyJsonValue& value)
{
    agent_.setConfigValue(key, value, true, false);
}

// The result is whatever the agent's signal object returns from publish; the payload is passed on
// unchanged. The other emit methods work the same way.
bool AgentControlContext::emitAuthState(const RyString& payload)
{
    return agent_.authState_.publish(payload);
}

bool AgentControlContext::emitVpnCatalogState(const RyString& payload)
{
    return agent_.vpnCatalogState_.publish(payload);
}

bool AgentControlContext::emitVpnEndpointsState(const RyString& payload)
{
    return agent_.vpnEndpointsState_.publish(payload);
}

// The signal carries the numeric code of the state, so the enum is converted here, in one place.
bool AgentControlContext::emitWsState(api::WsState state, const RyString& text)
{
    return agent_.wsState_.publish(api::wsStateCode(state), text);
}

bool AgentControlContext::emitAssignedNetworkState(const RyString& ip, const RyString& subnet, const RyString& gateway)
{
    return agent_.assignedNetworkState_.publish(ip, subnet, gateway);
}

// Makes a new client on each call and returns it as a raw pointer, so a caller should keep the one
// it gets instead of asking again.
ApiHttpClient* AgentControlContext::makeApiHttpClient()
{
    return new RyApiHttpClient(&agent_);
}

// Runs `callable` once after the delay, unless the agent has gone by then.
void AgentControlContext::singleShot(int milliseconds, std::function<void()> callable)
{
    // The token is taken now and checked when the timer fires. The lambda captures the token and
    // the callable but not `this`, so the check touches no member of an object that may already be
    // destroyed.
    const ry::ipc::AliveToken token = agent_.aliveToken();
    RyTimer::singleShot(milliseconds, [token, callable = std::move(callable)] {
        if (ry::ipc::isAlive(token))
            callable();
    });
}

// Wall-clock time in milliseconds, but cut to whole seconds.
std::int64_t AgentControlContext::wallClockMs() const
{
    // The clock counts steps of 100 ns, so dividing by 10000000 gives seconds and drops the rest:
    // 25999999 steps become 2 and then 2000 ms. Two calls within the same second return the same
    // value.
    return ry::plat::wallClock100ns() / 10000000 * 1000;
}

RyString AgentControlContext::defaultBaseUrl() const
{
    return apitext::normalizeBaseUrl(HALVO_COORD_DEFAULT_BASE_URL, "https://127.0.0.1:9800");
}

// Without the planes the request is dropped and `callback` is destroyed without being called, so a
// caller must not count on a reply.
void AgentControlContext::sendApiRequest(int method, const RyString& path, const RyByteArray& body,
                                   const RyString& contentType, ApiCallback callback)
{
    if (planes_)
        planes_->requestLayer().sendApiRequest(method, path, body, contentType, std::move(callback));
}

// Returns 0 when there is no request layer to number the request.
std::uint64_t AgentControlContext::nextRequestId()
{
    return planes_ ? planes_->requestLayer().nextRequestId() : 0;
}

// Needs only the result and the fallback, so it works without the planes.
RyString AgentControlContext::apiErrorText(const UserHttpResult_& result, const RyString& fallback) const
{
    return apitext::apiErrorText(result, fallback);
}

// Falls back to the built-in address instead of empty text, so a URL can be formed before the
// planes exist.
RyString AgentControlContext::apiBaseUrl() const
{
    return planes_ ? planes_->session().baseUrl : defaultBaseUrl();
}

// Empty text covers both a session without a token and missing planes; callers cannot tell the two
// apart.
RyString AgentControlContext::sessionAccessToken() const
{
    return planes_ ? planes_->session().sessionToken : RyString();
}

// 0 when there are no planes to ask.
std::int64_t AgentControlContext::sessionExpiresAtMs() const
{
    return planes_ ? planes_->session().expiresAtMs : 0;
}

RyString AgentControlContext::sessionEmail() const
{
    return planes_ ? planes_->session().email : RyString();
}

RyString AgentControlContext::sessionDisplayName() const
{
    return planes_ ? planes_->session().displayName : RyString();
}

RyString AgentControlContext::selectedWorkspaceId() const
{
    return planes_ ? planes_->session().workspaceId : RyString();
}

RyString AgentControlContext::sessionRole() const
{
    return planes_ ? planes_->session().role : RyString();
}

void AgentControlContext::publishAuthState()
{
    if (planes_)
        planes_->session().publishAuthState();
}

void AgentControlContext::handleAuthenticationRequired(const RyString& text)
{
    if (planes_)
        planes_->session().handleAuthenticationRequired(text);
}

// Saving goes to the credentials class, while the values read by the getters above come from the
// session class.
void AgentControlContext::persistUserSession()
{
    if (planes_)
        planes_->credentials().persistUserSession();
}

// `removeStored` is passed through; the session class decides what it means for the saved copy.
void AgentControlContext::clearUserSession(bool removeStored)
{
    if (planes_)
        planes_->session().clearUserSession(removeStored);
}

// False also when there are no planes, so a caller can treat it as a token that was not saved.
bool AgentControlContext::persistDeviceToken(const RyString& token)
{
    return planes_ ? planes_->credentials().persistDeviceToken(token) : false;
}

void AgentControlContext::clearDeviceToken()
{
    if (planes_)
        planes_->credentials().clearDeviceToken();
}

RyString AgentControlContext::currentDeviceToken() const
{
    return planes_ ? planes_->credentials().currentDeviceToken() : RyString();
}

void AgentControlContext::resetVpnState()
{
    if (planes_)
        planes_->catalog().resetVpnState();
}

void AgentControlContext::publishVpnCatalogState()
{
    if (planes_)
        planes_->catalog().publishVpnCatalogState();
}

void AgentControlContext::publishVpnEndpointsState()
{
    if (planes_)
        planes_->catalog().publishVpnEndpointsState();
}

void AgentControlContext::requestWorkspaces(std::uint64_t requestId, bool)
{
    // The workspace reply always runs the refresh with force.
    if (planes_)
        planes_->catalog().requestWorkspaces(requestId);
}

// Stops the agent's timer first, even without planes, so that no further tick starts work. The
// selection class then stops its own part, and the gateway class drops what it has in flight.
void AgentControlContext::stopPeriodicRefresh()
{
    agent_.refreshTimer_->stop();
    if (planes_) {
        planes_->selection().stopPeriodicRefresh();
        planes_->gateway().dropInFlight();
    }
}
// Brings the timer in line with the session and can be called repeatedly. Without planes or a user
// session it does the full stop, gateway requests included; otherwise it makes sure that the timer
// runs.
void AgentControlContext::updatePeriodicRefresh()
{
    if (!planes_ || !planes_->selection().hasUserSession()) {
        stopPeriodicRefresh();
        return;
    }
    // An active timer keeps its phase.
    if (!agent_.refreshTimer_->isActive())
        agent_.refreshTimer_->start();
}
// `force` is handed on unchanged; the selection class decides what a tick refreshes.
void AgentControlContext::onPeriodicRefresh(bool force)
{
    if (planes_)
        planes_->selection().onPeriodicRefresh(force);
}

// ---- control channel ----------------------------------------------------------------------

ControlSocket& AgentControlContext::controlSocket()
{
    // Dereferenced without a check, so the agent must have its socket before a control plane class
    // asks for it.
    return *agent_.controlSocket_;
}


void AgentControlContext::stopPingTimer()
{
    agent_.pingTimer_->stop();
}

// The same as setConfigSaved, but with the last flag true.
void AgentControlContext::setConfigPublished(const RyString& key, const RyJsonValue& value)
{
    agent_.setConfigValue(key, value, true, true);
}

// The catalogue receives the pushed list and decides what becomes of its cache; nothing is
// replaced here.
void AgentControlContext::replaceEndpointsCache(const RyString& hotspot, const RyJsonArray& peers)
{
    if (planes_)
        planes_->catalog().acceptPushedMembers(hotspot, peers);
}

// ---- catalogue, device actions, registration ---------------------------------------

RyJsonObject AgentControlContext::findCatalogEntry(const RyString& key) const
{
    // An empty object stands for missing planes, so callers should test for emptiness before
    // reading fields.
    return planes_ ? planes_->catalog().findCatalogEntry(key) : RyJsonObject();
}

RyString AgentControlContext::currentHotspotId() const
{
    // Without the catalogue the hotspot from the settings is used, trimmed so that stray spaces do
    // not become part of the id.
    return planes_ ? planes_->catalog().currentHotspotId() : agent_.settings_.wsHotspot.trimmed();
}

RyString AgentControlContext::inspectedHotspotId() const
{
    return planes_ ? planes_->catalog().inspectedHotspotId : RyString();
}

void AgentControlContext::setInspectedHotspotId(const RyString& vpnId)
{
    // Trimmed on the way in, so " hs-1 " is stored as "hs-1" and the getter above returns it
    // without the spaces.
    if (planes_)
        planes_->catalog().inspectedHotspotId = vpnId.trimmed();
}

bool AgentControlContext::sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled,
                                       bool allowRegistrationRetry)
{
    // The null check comes first and short-circuits, so false means either that there are no
    // planes or that the actions class itself returned false.
    return planes_ && planes_->actions().sendEndpointAction(vpnId, deviceId, enabled, allowRegistrationRetry);
}

bool AgentControlContext::refreshDeviceToken(const RyString& reason)
{
    // False also covers missing planes, as in fetchDeviceRecord below.
    return planes_ && planes_->registration().refreshDeviceToken(reason);
}

bool AgentControlContext::fetchDeviceRecord(bool registerIfMissing)
{
    return planes_ && planes_->registration().fetchDeviceRecord(registerIfMissing);
}

RyString AgentControlContext::missingTokenHotspotId() const
{
    return planes_ ? planes_->registration().missingTokenHotspotId : RyString();
}

void AgentControlContext::restartControlChannel(bool requestTunActivation)
{
    // Goes through the agent's hooks, which must be set: there is no null check here, unlike in
    // the calls through `planes_`.
    agent_.hooks_->restartControlChannel(requestTunActivation);
}

// Has the hooks rebuild the control addresses. Nothing is returned; setControlUrl is the call that
// writes the URL into the settings.
void AgentControlContext::buildControlUrl()
{
    agent_.hooks_->rebuildControlAddresses();
}

void AgentControlContext::scheduleReconnect()
{
    if (planes_)
        planes_->channel().scheduleReconnect();
}

void AgentControlContext::sendStateReport()
{
    agent_.hooks_->sendStateReport();
}

// Asks the hooks, while controlServerHostName asks the channel class and is empty without planes.
// The two have different sources and should not be swapped for one another.
RyString AgentControlContext::controlServerHost()
{
    return agent_.hooks_->controlServerHost();
}

RyString AgentControlContext::endpointsHotspotId() const
{
    // A field of its own in the catalogue, apart from the inspected hotspot and the current one,
    // so the three ids can differ.
    return planes_ ? planes_->catalog().endpointsHotspotId : RyString();
}

RyString AgentControlContext::controlServerHostName() const
{
    return planes_ ? planes_->channel().controlServerHostName() : RyString();
}

// Goes to the message class, whereas replaceEndpointsCache hands a list with the same arguments to
// the catalogue.
void AgentControlContext::acceptPeerDirectory(const RyString& hotspot, const RyJsonArray& peers)
{
    if (planes_)
        planes_->messages().acceptPeerDirectory(hotspot, peers);
}

void AgentControlContext::resetGatewayState()
{
    if (planes_)
        planes_->gateway().resetGatewayState();
}

bool AgentControlContext::reportGatewayInterfaces(bool force)
{
    // Without planes nothing is reported and the result is false; `force` is left for the gateway
    // class to interpret.
    return planes_ ? planes_->gateway().reportGatewayInterfaces(force) : false;
}

bool AgentControlContext::fetchGatewayConfig(bool force)
{
    // False also when there is no gateway class to ask, so it does not by itself mean that a
    // request failed.
    return planes_ ? planes_->gateway().fetchGatewayConfig(force) : false;
}

