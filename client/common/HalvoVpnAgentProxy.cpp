/*
 * Turns each typed operation into one remote call. The constructor makes a client for every method
 * from the shared identity, and each operation hands its client, arguments and time-out to call_,
 * which waits for the answer and records the error text. lastError_ is shared by all operations,
 * so the next call overwrites it. The JSON readers at the end are independent of the proxy and
 * keep no state.
 */
#include "client/common/HalvoVpnAgentProxy.h"

#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonValue.h"

namespace halvo {

namespace {

// Client fixes the argument types of the request, so it must agree with the shape kMethods gives
// the method: setEndpointVpnState is TextsFlag in both places.
template <typename Client>
std::shared_ptr<Client> clientFor(const ry::ipc::RemoteIdentity& identity, std::string_view method)
{
    return Client::create(identity.domain, identity.objectPath, RyString(method), identity.client);
}

}  // namespace

// identity_ must stay the first member declared, since every clientFor call reads it. Members are
// initialised in the order the class declares them, whatever the order of this list, so a new
// method goes in the same place in both.
HalvoVpnAgentProxy::HalvoVpnAgentProxy(const RyString& domain, const RyString& objectPath, const RyString& client)
    : identity_{domain, objectPath, client},
      createTun_(clientFor<NoArgs>(identity_, api::kCreateTun)),
      closeTun_(clientFor<NoArgs>(identity_, api::kCloseTun)),
      connectWs_(clientFor<NoArgs>(identity_, api::kConnectWs)),
      disconnectWs_(clientFor<NoArgs>(identity_, api::kDisconnectWs)),
      clearLog_(clientFor<NoArgs>(identity_, api::kClearLog)),
      tunIsOpen_(clientFor<NoArgs>(identity_, api::kTunIsOpen)),
      wsIsConnected_(clientFor<NoArgs>(identity_, api::kWsIsConnected)),
      setRemoteConfig_(clientFor<TwoTexts>(identity_, api::kSetRemoteConfig)),
      loginUser_(clientFor<ThreeTexts>(identity_, api::kLoginUser)),
      logoutUser_(clientFor<NoArgs>(identity_, api::kLogoutUser)),
      refreshVpnCatalog_(clientFor<NoArgs>(identity_, api::kRefreshVpnCatalog)),
      refreshVpnEndpoints_(clientFor<OneText>(identity_, api::kRefreshVpnEndpoints)),
      setInspectedHotspot_(clientFor<OneText>(identity_, api::kSetInspectedHotspot)),
      setEndpointVpnState_(clientFor<TextsFlag>(identity_, api::kSetEndpointVpnState)),
      connectHotspot_(clientFor<OneText>(identity_, api::kConnectHotspot)),
      disconnectHotspot_(clientFor<NoArgs>(identity_, api::kDisconnectHotspot)),
      requestShutdown_(clientFor<NoArgs>(identity_, api::kRequestShutdown))
{
}

// The arguments come in wire order with the time-out last: loginUser(url, e-mail, password, 1500)
// becomes callRemote(url, e-mail, password, 1500). The template can be defined in this source file
// because it is private and its uses are all below.
template <typename Client, typename... A>
bool HalvoVpnAgentProxy::call_(const std::shared_ptr<Client>& client, const A&... args)
{
    // A local copy: the proxy may be dropped while this call waits.
    const std::shared_ptr<Client> held = client;
    const bool result = held->callRemote(args...);
    lastError_ = held->lastError();
    return result;
}

bool HalvoVpnAgentProxy::createTun(int t) { return call_(createTun_, t); }
bool HalvoVpnAgentProxy::closeTun(int t) { return call_(closeTun_, t); }
bool HalvoVpnAgentProxy::connectWs(int t) { return call_(connectWs_, t); }
bool HalvoVpnAgentProxy::disconnectWs(int t) { return call_(disconnectWs_, t); }
bool HalvoVpnAgentProxy::clearLog(int t) { return call_(clearLog_, t); }
// A query that times out is false as well, so false alone does not prove that the agent answered;
// lastError is then "rpc: timeout".
bool HalvoVpnAgentProxy::tunIsOpen(int t) { return call_(tunIsOpen_, t); }
bool HalvoVpnAgentProxy::wsIsConnected(int t) { return call_(wsIsConnected_, t); }
bool HalvoVpnAgentProxy::setRemoteConfig(const RyString& key, const RyString& value, int t)
{
    return call_(setRemoteConfig_, key, value, t);
}
bool HalvoVpnAgentProxy::loginUser(const RyString& baseUrl, const RyString& email, const RyString& password, int t)
{
    return call_(loginUser_, baseUrl, email, password, t);
}
bool HalvoVpnAgentProxy::logoutUser(int t) { return call_(logoutUser_, t); }
bool HalvoVpnAgentProxy::refreshVpnCatalog(int t) { return call_(refreshVpnCatalog_, t); }
bool HalvoVpnAgentProxy::refreshVpnEndpoints(const RyString& vpnId, int t)
{
    return call_(refreshVpnEndpoints_, vpnId, t);
}
bool HalvoVpnAgentProxy::setInspectedHotspot(const RyString& vpnId, int t)
{
    return call_(setInspectedHotspot_, vpnId, t);
}
bool HalvoVpnAgentProxy::setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled, int t)
{
    return call_(setEndpointVpnState_, vpnId, deviceId, enabled, t);
}
bool HalvoVpnAgentProxy::connectHotspot(const RyString& vpnId, int t) { return call_(connectHotspot_, vpnId, t); }
bool HalvoVpnAgentProxy::disconnectHotspot(int t) { return call_(disconnectHotspot_, t); }
bool HalvoVpnAgentProxy::requestShutdown(int t) { return call_(requestShutdown_, t); }

RyString HalvoVpnAgentProxy::lastError() const
{
    return lastError_;
}

RyList<RyString> HalvoVpnAgentProxy::matchingObjects(const RyString& domain, bool strict)
{
    return ry::ipc::matchProxyInterface(domain, interfaceTable(), strict);
}

RyJsonObject parseJsonObject(const RyString& text)
{
    const RyJsonDocument document = RyJsonDocument::fromJson(text);
    // An array root such as "[1]" gives the same empty object as "{}", so a caller can go straight
    // to the readers below but cannot tell the two apart.
    return document.isObject() ? document.object() : RyJsonObject();
}

RyString jsonText(const RyJsonObject& object, const RyString& key)
{
    if (!object.contains(key))
        return RyString();
    // Trimming makes a text of blanks equal to an absent key; both come back empty.
    return object.at(key).toString(RyString()).trimmed();
}

RyJsonArray jsonArray(const RyJsonObject& object, const RyString& key)
{
    if (!object.contains(key))
        return RyJsonArray();
    const RyJsonValue& value = object.at(key);
    // A value of another type looks like an absent one, so callers can loop over the result
    // without checking it.
    return value.isArray() ? value.toArray() : RyJsonArray();
}

bool jsonBool(const RyJsonObject& object, const RyString& key, bool defaultValue)
{
    if (!object.contains(key))
        return defaultValue;
    const RyJsonValue& value = object.at(key);
    // The type is tested first so that texts, nulls, arrays and objects never reach toBool. With
    // defaultValue true, the text "false" therefore still gives true.
    switch (value.type()) {
    case RyJsonValue::Bool:
    case RyJsonValue::Integer:
    case RyJsonValue::Double:
        return value.toBool(defaultValue);
    default:
        return defaultValue;
    }
}

}  // namespace halvo
