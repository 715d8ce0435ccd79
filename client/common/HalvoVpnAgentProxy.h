// HalvoVpnAgentProxy: the callers' typed view of the agent's remote object,
// with one remote-method client per agent method (in table order) and one
// call operation of the same name each. A false result's reason is lastError
// ("rpc: timeout", "rpc: request queue full (or payload too large)" or the
// agent's own text).
//
// Built, used and dropped on one thread, the one whose loop delivers its
// replies (see RyRpcMethodClient). Its clients open 34 queue endpoints in the
// domain for its whole life; building one is not cheap. A client that cannot
// be built throws out of the constructor, the ones built before it released.
// Dropping the proxy while a call waits is safe: the waiting call keeps its
// client until it returns.
//
// Also here: the small JSON readers the callers apply to the agent's JSON
// texts. They never fail: bad or missing input gives an empty or default
// value.
#pragma once

#include "client/common/HalvoAgentApi.h"
#include "core/remote/RemoteDiscovery.h"
#include "core/remote/RyRpcMethodClient.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

#include <memory>

namespace halvo {

class HalvoVpnAgentProxy {
public:
    HalvoVpnAgentProxy(const RyString& domain, const RyString& objectPath, const RyString& client);

    bool createTun(int timeoutMs);
    bool closeTun(int timeoutMs);
    bool connectWs(int timeoutMs);
    bool disconnectWs(int timeoutMs);
    bool clearLog(int timeoutMs);
    bool tunIsOpen(int timeoutMs);
    bool wsIsConnected(int timeoutMs);
    bool setRemoteConfig(const RyString& key, const RyString& value, int timeoutMs);
    bool loginUser(const RyString& baseUrl, const RyString& email, const RyString& password, int timeoutMs);
    bool logoutUser(int timeoutMs);
    bool refreshVpnCatalog(int timeoutMs);
    bool refreshVpnEndpoints(const RyString& vpnId, int timeoutMs);
    bool setInspectedHotspot(const RyString& vpnId, int timeoutMs);
    bool setEndpointVpnState(const RyString& vpnId, const RyString& deviceId, bool enabled, int timeoutMs);
    bool connectHotspot(const RyString& vpnId, int timeoutMs);
    bool disconnectHotspot(int timeoutMs);
    bool requestShutdown(int timeoutMs);

    // The error of the call that finished last ("" before any call and after
    // a call that succeeded), read right after that call returns.
    RyString lastError() const;

    const ry::ipc::RemoteIdentity& identity() const noexcept { return identity_; }

    // The objects of `domain` offering the agent's interface (see
    // ry::ipc::matchProxyInterface: with the agent's plain method names this
    // matches nothing; callers find the agent by resolveRemoteTarget).
    static RyList<RyString> matchingObjects(const RyString& domain, bool strict);
    static ry::ipc::RemoteInterfaceTable interfaceTable() { return api::interfaceTable(); }

private:
    template <typename Client, typename... A>
    bool call_(const std::shared_ptr<Client>& client, const A&... args);

    using NoArgs = ry::ipc::RyRpcMethodClient<>;
    using OneText = ry::ipc::RyRpcMethodClient<RyString>;
    using TwoTexts = ry::ipc::RyRpcMethodClient<RyString, RyString>;
    using ThreeTexts = ry::ipc::RyRpcMethodClient<RyString, RyString, RyString>;
    using TextsFlag = ry::ipc::RyRpcMethodClient<RyString, RyString, bool>;

    const ry::ipc::RemoteIdentity identity_;
    // In table order, so construction and destruction follow it.
    std::shared_ptr<NoArgs> createTun_;
    std::shared_ptr<NoArgs> closeTun_;
    std::shared_ptr<NoArgs> connectWs_;
    std::shared_ptr<NoArgs> disconnectWs_;
    std::shared_ptr<NoArgs> clearLog_;
    std::shared_ptr<NoArgs> tunIsOpen_;
    std::shared_ptr<NoArgs> wsIsConnected_;
    std::shared_ptr<TwoTexts> setRemoteConfig_;
    std::shared_ptr<ThreeTexts> loginUser_;
    std::shared_ptr<NoArgs> logoutUser_;
    std::shared_ptr<NoArgs> refreshVpnCatalog_;
    std::shared_ptr<OneText> refreshVpnEndpoints_;
    std::shared_ptr<OneText> setInspectedHotspot_;
    std::shared_ptr<TextsFlag> setEndpointVpnState_;
    std::shared_ptr<OneText> connectHotspot_;
    std::shared_ptr<NoArgs> disconnectHotspot_;
    std::shared_ptr<NoArgs> requestShutdown_;
    RyString lastError_;
};

// The root of `text` when it is a JSON object, else an empty object.
RyJsonObject parseJsonObject(const RyString& text);
// The member `key` as text, trimmed ("12" for 12, "null" for null, "" for an
// object or an array); "" when absent. The one reader of every key the
// callers read, so a list and a later call agree on a numeric id's text.
RyString jsonText(const RyJsonObject& object, const RyString& key);
// The member `key` when it is an array, else an empty array.
RyJsonArray jsonArray(const RyJsonObject& object, const RyString& key);
// The member `key` as a flag: a bool as it is, a number true unless 0 (NaN is
// true), anything else (a text "true" included) `defaultValue`, as is absence.
bool jsonBool(const RyJsonObject& object, const RyString& key, bool defaultValue);
// Other names of the same readers.
inline RyJsonObject parseJsonObjectText(const RyString& text) { return parseJsonObject(text); }
inline RyString jsonStringAt(const RyJsonObject& object, const RyString& key) { return jsonText(object, key); }

}  // namespace halvo
