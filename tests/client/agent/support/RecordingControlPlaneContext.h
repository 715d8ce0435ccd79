// RecordingControlPlaneContext: a ControlPlaneContext for the control-plane
// tests. It owns the real control-plane classes (AgentPlanes), records every
// publish, saved key, armed timer, log line and cross-part call as an ordered
// line, and hands out ScriptedApiHttpClients (or real RyApiHttpClients under
// a parent object when asked).
//
// Lines: "log <text>", "saved <key>=<json>", "authState <json>",
// "vpnCatalogState <json>", "vpnEndpointsState <json>", "timer <ms>", and the
// operation names ("resetVpnState", "requestWorkspaces <id> <force>", ...).
#pragma once

#include "client/agent/AgentPlanes.h"
#include "client/agent/AgentSettings.h"
#include "client/agent/ControlChannelState.h"
#include "client/agent/ControlPlaneContext.h"
#include "client/agent/RyApiHttpClient.h"
#include "core/io/RyTun.h"
#include "core/types/RyJsonDocument.h"
#include "tests/client/agent/support/FakeControlSocket.h"
#include "tests/client/agent/support/ManualClock.h"
#include "tests/client/agent/support/RecordingMeshHooks.h"
#include "tests/client/agent/support/ScriptedApiHttpClient.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cplanetest {

// The production planes with the peer-directory and identity hooks recorded
// ("storeHotspotPeers <vpn> <count>", "refreshPeerDirectory") and the
// identity's metadata scripted.
class RecordingPlanes : public AgentPlanes {
public:
    // Keeps a reference to the caller's list, not a copy, so these lines interleave with the
    // context's own in call order. The list must outlive this object.
    RecordingPlanes(ControlPlaneContext& context, std::vector<std::string>& lines) : AgentPlanes(context), lines_(lines) {}

    // Set: meshIdentityE2eeJson answers true with it.
    std::optional<RyJsonObject> e2ee;
    // The last list handed to storeHotspotPeers.
    RyJsonArray storedPeers;

    void storeHotspotPeers(const RyString& hotspotId, const RyJsonArray& peers) override
    {
        // The line carries just the number of peers, for example "storeHotspotPeers hs-1 2" for a
        // list of two. A test that cares about their contents reads storedPeers, which each call
        // replaces.
        lines_.push_back("storeHotspotPeers " + hotspotId.toStdString() + " " + std::to_string(peers.size()));
        storedPeers = peers;
    }
    void refreshPeerDirectory() override { lines_.push_back("refreshPeerDirectory"); }
    bool meshIdentityE2eeJson(RyJsonObject& out) override
    {
        // With no metadata scripted the answer is false and `out` stays untouched. Otherwise `out`
        // gets a copy, so repeated calls hand out the same object until the test changes e2ee.
        if (!e2ee)
            return false;
        out = *e2ee;
        return true;
    }

private:
    std::vector<std::string>& lines_;
};

// The planes call back into this context for whatever crosses from one part to another. Most
// overrides first add a line and then either stop there or forward to the real class in planes_,
// so a forwarded call's line stands before the lines its work produces. `lines` has no lock: the
// context and the code under test have to run on one thread.
class RecordingControlPlaneContext : public ControlPlaneContext {
public:
    // Hands out *this during construction, which works because planes_ is the last member: the
    // list, the settings and the socket already exist. A subclass's overrides are not active yet,
    // so a virtual call made at this point lands in this class.
    RecordingControlPlaneContext() : planes_(std::make_unique<RecordingPlanes>(*this, lines)) {}
    // Destroys the planes while the members they refer to, such as the lines, the clients and the
    // socket, are still alive.
    ~RecordingControlPlaneContext() override { planes_.reset(); }

    // settings() returns this very object, so a change by a test, setConfigSaved, setControlUrl or
    // ensureClientId shows at the next read.
    AgentSettings agentSettings;
    // Independent of the armed timers: advancing the clock changes what wallClockMs answers but
    // runs no callable. A test of an expiry moves the clock and then calls fire() itself.
    ManualClock clock;
    // Shared by reference with the socket, the planes and the recorded mesh hooks. It has to stay
    // declared before `socket` and `planes_`, whose initialisers take it.
    std::vector<std::string> lines;
    // Timers armed through singleShot, in order; fire() runs one.
    std::vector<std::pair<int, std::function<void()>>> timers;
    // Clients handed out, in order.
    std::vector<std::unique_ptr<ScriptedApiHttpClient>> clients;
    // The script of the next clients (inside request()).
    ScriptedApiHttpClient::Script script;
    // Set: real clients under this parent instead of scripted ones.
    RyObject* realHttpParent = nullptr;
    std::string defaultUrl = "https://127.0.0.1:9800";
    // Set: the catalogue's reset, publishers and workspace call run for real
    // (after their line); unset they are only recorded.
    bool liveVpn = false;
    // The channel's marks and the adapter's flags as the tests script them.
    ControlChannelState channel;
    // A plain flag that createTun and closeTun do not change. A test that needs an open adapter
    // after a "createTun" line sets it by hand.
    bool tunOpen = false;
    // The assigned network as setAssignedNetwork left it, and the open
    // adapter's address and prefix.
    AssignedNetwork assigned;
    // Held apart from `assigned`, which setAssignedNetwork fills with the address, gateway, prefix
    // and MTU but not the subnet.
    RyString assignedSubnet;
    RyString tunAddress;
    int tunPrefix = 0;
    bool tunTransition = false;
    // Set: ensureClientId finds no id to give.
    bool withoutClientId = false;
    // The control channel's scripted socket.
    FakeControlSocket socket{lines};
    // The configuration the remote-configuration calls read and write.
    std::map<std::string, RyJsonValue> config;
    // Present: "runAsync <name>" lines run their tasks at once.
    INetworkConfigurator* fakeConfigurator = nullptr;
    // Set: hooks() answers these instead of the planes.
    std::unique_ptr<RecordingMeshHooks> meshHooks;
    // From this call on hooks() answers the recorder and no longer the planes. Calling it again
    // destroys the earlier recorder, so a reference taken from hooks() before must not be used
    // afterwards.
    void recordMeshHooks() { meshHooks = std::make_unique<RecordingMeshHooks>(lines); }

    AgentPlanes& planes() { return *planes_; }
    ApiRequestLayer& layer() { return planes_->requestLayer(); }
    UserSession& session() { return planes_->session(); }
    CredentialStore& credentials() { return planes_->credentials(); }
    VpnCatalog& catalog() { return planes_->catalog(); }
    DeviceRegistration& registration() { return planes_->registration(); }
    DeviceActions& actions() { return planes_->actions(); }
    // The cast is unchecked; it holds because the constructor is the one place that fills planes_,
    // and it stores a RecordingPlanes.
    RecordingPlanes& recordingPlanes() { return static_cast<RecordingPlanes&>(*planes_); }
    SignInFlow& signIn() { return planes_->signIn(); }
    // Needs at least one scripted client, since back() on an empty vector is undefined. Clients
    // made under realHttpParent are not in the list and do not count.
    ScriptedApiHttpClient& lastClient() { return *clients.back(); }

    // Lines starting with `prefix`.
    std::vector<std::string> linesStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        // rfind with position 0 can match at the start alone, so the prefix "timer " does not pick
        // up "log timer 5". An empty prefix matches each line.
        for (const std::string& line : lines)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line);
        return out;
    }
    // The members of the last "authState" payload.
    RyJsonObject lastAuthState() const
    {
        const std::vector<std::string> states = linesStarting("authState ");
        // No publish yet gives an empty object, so a test that looks for an absent member should
        // also check that a publish took place.
        if (states.empty())
            return RyJsonObject();
        // Skips the ten characters of "authState ", nine letters and the space, which leaves the
        // JSON text. Renaming that line means changing this number here and in authStatuses.
        return RyJsonDocument::fromJson(RyString(states.back().substr(10))).object();
    }
    std::vector<std::string> authStatuses() const
    {
        // One entry for each publish, oldest first and with repeats kept, so two publishes of the
        // same status give two equal entries.
        std::vector<std::string> out;
        for (const std::string& line : linesStarting("authState "))
            out.push_back(RyJsonDocument::fromJson(RyString(line.substr(10))).object().at("status").toString().toStdString());
        return out;
    }
    // Runs the armed timer `index` (its callable is kept: timers fire once).
    void fire(std::size_t index)
    {
        // Moved into a local before it runs: the callable may arm another timer through
        // singleShot, and the growth of `timers` could relocate the very function being executed.
        // at() throws for an index that was never armed.
        std::function<void()> callable = std::move(timers.at(index).second);
        // A moved-from std::function has no specified content, so this explicit null is what makes
        // a second fire() of the same index do nothing. The entry itself stays, which keeps later
        // indexes steady.
        timers.at(index).second = nullptr;
        if (callable)
            callable();
    }

    // ---- AgentContext ------------------------------------------------------------
    void appendLog(const RyString& text) override { lines.push_back("log " + text.toStdString()); }
    void postLogToThread(const RyString& text) override { appendLog(text); }
    // Runs the work before returning, with no event loop in between, so its effects are visible to
    // the caller's next statement.
    void invokeInObjectThread(std::function<void()> work) override { work(); }
    bool runAsync(const RyString& name, std::function<void()> task) override
    {
        // Recorded even when the task is then refused, so this line proves the request and not the
        // run. Without a fakeConfigurator the task is dropped and the caller gets false.
        lines.push_back("runAsync " + name.toStdString());
        if (!fakeConfigurator)
            return false;
        // Runs inside the call: lines the task adds follow the "runAsync" line directly, and its
        // results are there when runAsync returns.
        task();
        return true;
    }
    const AgentSettings& settings() const override { return agentSettings; }
    // A real adapter object that this class itself does not open. tunIsOpen and openTunNetwork go
    // by the scripted flag and do not look at it.
    RyTun& adapter() override { return tun_; }
    INetworkConfigurator* configurator() override { return fakeConfigurator; }
    // The mesh side's calls are recorded; everything else goes to the planes
    // through them only when a test reaches the planes directly.
    AgentPlaneHooks& hooks() override { return meshHooks ? static_cast<AgentPlaneHooks&>(*meshHooks) : *planes_; }
    void publishTunState(bool, const RyString&) override {}
    void updateSleepBlock() override {}
    AssignedNetwork assignedNetwork() const override { return assigned; }
    void teardownNetwork() override {}
    bool applySiteRoutes() override { return false; }

    // ---- means -------------------------------------------------------------------
    void setConfigSaved(const RyString& key, const RyJsonValue& value) override
    {
        lines.push_back("saved " + key.toStdString() + "=" + RyJsonDocument(value).toJson(0).toStdString());
        // The keys compared here are mirrored into agentSettings, so code that saves one and reads
        // settings() sees the new value at once. Another key leaves just its line. `config` is not
        // touched, so currentConfigValue does not see a value saved this way.
        if (key == "ws/device_token")
            agentSettings.wsDeviceToken = value.toString();
        else if (key == "ws/host")
            agentSettings.wsHost = value.toString();
        else if (key == "ws/hotspot")
            agentSettings.wsHotspot = value.toString();
        else if (key == "ws/url")
            agentSettings.wsUrl = value.toString();
        else if (key == "ws/device_token_masked")
            agentSettings.wsDeviceTokenMasked = value.toString();
        else if (key == "ws/device_token_issued_at")
            agentSettings.wsDeviceTokenIssuedAt = value.toString();
        else if (key == "startup/connect_ws")
            agentSettings.startupConnectWs = value.toBool();
    }
    bool emitAuthState(const RyString& payload) override { return emit_("authState", payload); }
    bool emitVpnCatalogState(const RyString& payload) override { return emit_("vpnCatalogState", payload); }
    bool emitVpnEndpointsState(const RyString& payload) override { return emit_("vpnEndpointsState", payload); }
    bool emitWsState(halvo::api::WsState state, const RyString& text) override
    {
        // The state appears as the number wsStateCode gives. With an empty text the line ends in a
        // space, which an exact comparison has to include.
        lines.push_back("wsState " + std::to_string(halvo::api::wsStateCode(state)) + " " + text.toStdString());
        return true;
    }
    bool emitAssignedNetworkState(const RyString& ip, const RyString& subnet, const RyString& gateway) override
    {
        // The separators stay when values are empty: three empty strings give the name followed by
        // three spaces.
        lines.push_back("assignedNetworkState " + ip.toStdString() + " " + subnet.toStdString() + " " +
                        gateway.toStdString());
        return true;
    }
    ApiHttpClient* makeApiHttpClient() override
    {
        if (realHttpParent)
            return new RyApiHttpClient(realHttpParent);
        // The context owns the scripted client and the caller gets a borrowed pointer. Because the
        // vector holds unique_ptrs, later requests do not move earlier clients, and a test can
        // still inspect one after its request has ended.
        clients.push_back(std::make_unique<ScriptedApiHttpClient>(script));
        return clients.back().get();
    }
    void singleShot(int ms, std::function<void()> callable) override
    {
        // Nothing runs here, not even for 0 ms: the callable waits in `timers` until a test calls
        // fire() with its index.
        lines.push_back("timer " + std::to_string(ms));
        timers.emplace_back(ms, std::move(callable));
    }
    std::int64_t wallClockMs() const override { return clock.nowMs(); }
    RyString defaultBaseUrl() const override { return RyString(defaultUrl); }

    // ---- this operations: recorded, then the real ones -----------------
    void sendApiRequest(int method, const RyString& path, const RyByteArray& body, const RyString& contentType,
                        ApiCallback callback) override
    {
        // Shows the method and path but not the body or content type. A test that calls
        // layer().sendApiRequest directly skips this override and gets no such line.
        lines.push_back("sendApiRequest " + std::string(RyHttpClient::methodText(method)) + " " + path.toStdString());
        planes_->requestLayer().sendApiRequest(method, path, body, contentType, std::move(callback));
    }
    std::uint64_t nextRequestId() override { return planes_->requestLayer().nextRequestId(); }
    RyString apiErrorText(const UserHttpResult_& result, const RyString& fallback) const override
    {
        return apitext::apiErrorText(result, fallback);
    }
    // This and the session getters below read the live UserSession and add no line, so they follow
    // a sign-in or a clear at once.
    RyString apiBaseUrl() const override { return planes_->session().baseUrl; }
    RyString sessionAccessToken() const override { return planes_->session().sessionToken; }
    std::int64_t sessionExpiresAtMs() const override { return planes_->session().expiresAtMs; }
    RyString sessionEmail() const override { return planes_->session().email; }
    RyString sessionDisplayName() const override { return planes_->session().displayName; }
    RyString selectedWorkspaceId() const override { return planes_->session().workspaceId; }
    RyString sessionRole() const override { return planes_->session().role; }
    // Adds no line of its own, unlike the operations after it; the trace is the "authState" line
    // that emitAuthState writes when the session publishes.
    void publishAuthState() override { planes_->session().publishAuthState(); }
    void handleAuthenticationRequired(const RyString& text) override
    {
        lines.push_back("handleAuthenticationRequired " + text.toStdString());
        planes_->session().handleAuthenticationRequired(text);
    }
    void persistUserSession() override
    {
        lines.push_back("persistUserSession");
        planes_->credentials().persistUserSession();
    }
    void clearUserSession(bool removeStored) override
    {
        lines.push_back(std::string("clearUserSession ") + (removeStored ? "1" : "0"));
        planes_->session().clearUserSession(removeStored);
    }
    bool persistDeviceToken(const RyString& token) override
    {
        // The token is left out of this line. The answer is the real CredentialStore's, so it can
        // be false.
        lines.push_back("persistDeviceToken");
        return planes_->credentials().persistDeviceToken(token);
    }
    void clearDeviceToken() override
    {
        lines.push_back("clearDeviceToken");
        planes_->credentials().clearDeviceToken();
    }
    RyString currentDeviceToken() const override { return planes_->credentials().currentDeviceToken(); }

    // ---- catalogue, selection and channel operations: recorded only ---------------
    void resetVpnState() override
    {
        // With liveVpn unset the real catalogue keeps its state, so this line shows that a reset
        // was asked for and not that it took effect.
        lines.push_back("resetVpnState");
        if (liveVpn)
            planes_->catalog().resetVpnState();
    }
    void publishVpnCatalogState() override
    {
        lines.push_back("publishVpnCatalogState");
        if (liveVpn)
            planes_->catalog().publishVpnCatalogState();
    }
    void publishVpnEndpointsState() override
    {
        lines.push_back("publishVpnEndpointsState");
        if (liveVpn)
            planes_->catalog().publishVpnEndpointsState();
    }
    void requestWorkspaces(std::uint64_t requestId, bool forceRefresh) override
    {
        // The force flag survives in this line alone: "requestWorkspaces 7 1" is a forced call
        // with id 7, while the real catalogue receives just the id.
        lines.push_back("requestWorkspaces " + std::to_string(requestId) + (forceRefresh ? " 1" : " 0"));
        if (liveVpn)
            planes_->catalog().requestWorkspaces(requestId);
    }
    bool refreshVpnCatalog() override
    {
        // Forwarded whatever liveVpn says, as is refreshVpnEndpoints, so a test that reaches
        // either one exercises the real catalogue.
        lines.push_back("refreshVpnCatalog");
        return planes_->catalog().refreshVpnCatalog();
    }
    bool refreshVpnEndpoints(const RyString& vpnId) override
    {
        lines.push_back("refreshVpnEndpoints " + vpnId.toStdString());
        return planes_->catalog().refreshVpnEndpoints(vpnId);
    }
    RyJsonObject findCatalogEntry(const RyString& key) const override { return planes_->catalog().findCatalogEntry(key); }
    RyString currentHotspotId() const override { return planes_->catalog().currentHotspotId(); }
    RyString inspectedHotspotId() const override { return planes_->catalog().inspectedHotspotId; }
    // Trims before storing, so " vpn-1 " becomes "vpn-1" and a blank id becomes empty, the same as
    // no inspection.
    void setInspectedHotspotId(const RyString& vpnId) override { planes_->catalog().inspectedHotspotId = vpnId.trimmed(); }
    bool sendEndpointAction(const RyString& vpnId, const RyString& deviceId, bool enabled, bool allowRetry) override
    {
        // Names the VPN and the device but neither flag, so enabling and disabling give the same
        // line. The scripted client's request is the place to tell them apart.
        lines.push_back("sendEndpointAction " + vpnId.toStdString() + " " + deviceId.toStdString());
        return planes_->actions().sendEndpointAction(vpnId, deviceId, enabled, allowRetry);
    }
    bool refreshDeviceToken(const RyString& reason) override
    {
        lines.push_back("refreshDeviceToken " + reason.toStdString());
        return planes_->registration().refreshDeviceToken(reason);
    }
    bool fetchDeviceRecord(bool registerIfMissing) override
    {
        lines.push_back(std::string("fetchDeviceRecord ") + (registerIfMissing ? "1" : "0"));
        return planes_->registration().fetchDeviceRecord(registerIfMissing);
    }
    RyString missingTokenHotspotId() const override { return planes_->registration().missingTokenHotspotId; }

    // ---- the channel and the adapter: scripted flags, recorded calls ---------------
    ControlChannelState& channelState() override { return channel; }
    void restartControlChannel(bool requestTunActivation) override
    {
        // The channel is not restarted and its marks in `channel` stay as they were; the digit
        // tells whether activation of the adapter was requested.
        lines.push_back(std::string("restartControlChannel ") + (requestTunActivation ? "1" : "0"));
    }
    void buildControlUrl() override { lines.push_back("buildControlUrl"); }
    // Arms nothing, so no "timer" line and no entry in `timers` follow from it.
    void scheduleReconnect() override { lines.push_back("scheduleReconnect"); }
    void sendStateReport() override { lines.push_back("sendStateReport"); }
    bool createTun() override
    {
        lines.push_back("createTun");
        return true;
    }
    bool tunIsOpen() override { return tunOpen; }
    bool tunTransitionInProgress() const override { return tunTransition; }
    void resetSiteRoutes() override { lines.push_back("resetSiteRoutes"); }
    void resetGatewayState() override { lines.push_back("resetGatewayState"); }
    bool hasControlServer() const override
    {
        // Either value is enough, and blanks count as unset: a host of spaces with the hotspot
        // "hs-1" answers true, two blank values answer false.
        return !agentSettings.wsHost.trimmed().isEmpty() || !agentSettings.wsHotspot.trimmed().isEmpty();
    }
    void ensureClientId() override
    {
        // Fills in a fixed id just when there is none, so an id the test has set survives. With
        // withoutClientId set a blank id stays blank, which is how a test reaches the caller's
        // path for no id.
        if (agentSettings.clientId.trimmed().isEmpty() && !withoutClientId)
            agentSettings.clientId = "node-test-000000000001";
    }
    bool disconnectHotspot() override
    {
        lines.push_back("disconnectHotspot");
        return true;
    }
    void stopPeriodicRefresh() override
    {
        lines.push_back("stopPeriodicRefresh");
        // liveVpn governs the device registration here too: without it, requests in flight are not
        // dropped.
        if (liveVpn)
            planes_->registration().dropInFlight();
    }
    void updatePeriodicRefresh() override { lines.push_back("updatePeriodicRefresh"); }
    void onPeriodicRefresh(bool force) override { lines.push_back(std::string("onPeriodicRefresh ") + (force ? "1" : "0")); }

    // ---- control channel -------------------------------------------------------------
    ControlSocket& controlSocket() override { return socket; }
    // Changes the setting without a "saved" line, unlike setConfigSaved with the key "ws/url".
    void setControlUrl(const RyString& url) override { agentSettings.wsUrl = url; }
    void startPingTimer() override { lines.push_back("startPingTimer"); }
    void stopPingTimer() override { lines.push_back("stopPingTimer"); }
    RyString agentMachineName() const override { return "host-a"; }
    RyString agentVersionText() const override { return "1.2.3"; }
    RyJsonValue currentConfigValue(const RyString& key) override
    {
        const auto found = config.find(key.toStdString());
        // An absent key gives a default-constructed value. Since agentSettings is not consulted, a
        // test puts what it wants read into `config` first.
        return found == config.end() ? RyJsonValue() : found->second;
    }
    void setConfigPublished(const RyString& key, const RyJsonValue& value) override
    {
        lines.push_back("setConfig " + key.toStdString() + "=" + RyJsonDocument(value).toJson(0).toStdString());
        // Kept in `config` alone: a later currentConfigValue returns it, while settings() does not
        // change.
        config[key.toStdString()] = value;
    }
    void replaceEndpointsCache(const RyString& hotspot, const RyJsonArray& peers) override
    {
        lines.push_back("endpointsCache " + hotspot.toStdString() + " " + std::to_string(peers.size()));
    }
    // Recorded only, as are the two handlers below, so none of them sets
    // channel.controlAuthenticated. ChannelTestContext::openConnection sets that mark itself.
    void sendAuthentication() override { lines.push_back("sendAuthentication"); }
    void handleAuthenticationRefused(const RyJsonObject&) override { lines.push_back("authenticationRefused"); }
    void handleAuthenticationAccepted(const RyJsonObject&) override { lines.push_back("authenticationAccepted"); }
    void setAssignedNetwork(const RyString& ip, const RyString& subnet, const RyString& gateway, int prefix,
                            int mtu) override
    {
        // Filled by position in the order address, gateway, prefix, MTU, which is not the
        // parameter order. Reordering the members of AssignedNetwork could swap the two strings
        // without a compile error.
        assigned = AssignedNetwork{ip, gateway, prefix, mtu};
        assignedSubnet = subnet;
    }
    bool openTunNetwork(RyString& address, int& prefix) override
    {
        // On false both output arguments keep the caller's values, so they mean something only
        // after a true answer.
        if (!tunOpen)
            return false;
        address = tunAddress;
        prefix = tunPrefix;
        return true;
    }
    bool closeTun() override
    {
        lines.push_back("closeTun");
        return true;
    }
    bool installFullTunnel() override
    {
        lines.push_back("installFullTunnel");
        return true;
    }
    // The gateway's report and fetch send nothing here; its tests drive the
    // planes' GatewayReporter themselves.
    bool reportGatewayInterfaces(bool) override { return false; }
    bool fetchGatewayConfig(bool) override { return false; }
    void setGatewaySiteRoutes(const std::vector<SiteRoute>&) override {}

private:
    bool emit_(const char* name, const RyString& payload)
    {
        // The line goes in before the size is judged, so a payload of 4093 is recorded in full and
        // still answers false, while one of 4092 answers true. A test can therefore check both the
        // text and how the caller handles the refusal.
        lines.push_back(std::string(name) + " " + payload.toStdString());
        // The signal's own limit: a message of 4096 bytes, the text's
        // length taking four.
        return payload.size() <= 4092;
    }

    RyTun tun_;
    // Last: built over the members above.
    std::unique_ptr<AgentPlanes> planes_;
};

}  // namespace cplanetest
