// HalvoVpnConsoleClient: the console's own remote object ("gui" in the
// namespace "tunvpn"), present in the registry while the agent is bound.
// It adds nothing to RyRemoteObject; the console never calls into it.
//
// AgentSignalHandlers: one callable per agent signal, in the agent's
// declaration order. bindAgentProxySignals subscribes to all ten and hands
// each value, copied, to the main thread's loop (lane 2), where the member
// runs; "logLine" is subscribed without its current value, the nine state
// signals deliver theirs at once.
//
// Main thread only: the client is built and destroyed there, and the
// subscriptions are made there (their poll runs on that thread's loop).
#pragma once

#include "core/remote/RyRemoteObject.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class AgentSignalSubscriptions;

class HalvoVpnConsoleClient : public RyRemoteObject {
public:
    HalvoVpnConsoleClient(const RyString& domain, const RyString& nameSpace, const RyString& name,
                          RyObject* parent);
    ~HalvoVpnConsoleClient() override;

    RY_OBJECT_CLASS(HalvoVpnConsoleClient, RyRemoteObject)
};

struct AgentSignalHandlers {
    std::function<void(const RyString& line)> onLogLine;
    std::function<void(std::int32_t rx, std::int32_t tx, std::int32_t drop)> onStats;
    std::function<void(bool open, const RyString& text)> onTunState;
    std::function<void(std::int32_t code, const RyString& text)> onWsState;
    std::function<void(const RyString& clientId, bool useServerNetwork)> onClientConfigState;
    std::function<void(const RyString& mode, bool relayReady)> onMeshTransportState;
    std::function<void(const RyString& address, const RyString& subnet, const RyString& gateway)>
        onAssignedNetworkState;
    std::function<void(const RyString& payload)> onAuthState;
    std::function<void(const RyString& payload)> onVpnCatalogState;
    std::function<void(const RyString& payload)> onVpnEndpointsState;
};

// Subscribes to the ten signals of `object` in `domain` and stores the
// subscriptions in `slots`, replacing the previous ones only once all ten
// stand. Throws the remote-object layer's texts ("SHM type mismatch
// (subscriber/publisher types differ)", "SHM layout mismatch (magic/version)"
// and the handle errors); `slots` then still holds the previous binding.
void bindAgentProxySignals(AgentSignalSubscriptions& slots, const RyString& domain, const RyString& object,
                           const AgentSignalHandlers& handlers);
