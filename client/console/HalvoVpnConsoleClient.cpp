/*
 * Subscribes to the agent's signals and carries their values over to plain callables on the
 * application's loop. bindAgentProxySignals has addSlot build one TypedSlot per signal into a
 * local list, then hands the whole list to the target in one step. When a signal arrives, the
 * slot's callback calls postMember, which copies the handlers and the values into a posted call.
 * The remote object class only forwards its constructor arguments and shares no state with the
 * subscriptions.
 */
#include "client/console/HalvoVpnConsoleClient.h"

#include "client/common/HalvoAgentApi.h"
#include "client/console/AgentSignalSubscriptions.h"
#include "core/remote/Registry.h"
#include "core/runtime/RyCoreApplication.h"

#include <tuple>
#include <utility>

HalvoVpnConsoleClient::HalvoVpnConsoleClient(const RyString& domain, const RyString& nameSpace,
                                             const RyString& name, RyObject* parent)
    : RyRemoteObject(domain, nameSpace, name, parent)
{
}

HalvoVpnConsoleClient::~HalvoVpnConsoleClient() = default;

namespace {

namespace api = halvo::api;

// The registry outlives the endpoint, the endpoint its subscription.
template <typename SignalType>
class TypedSlot final : public AgentSignalSubscriptions::Slot {
public:
    TypedSlot(const RyString& domain, const RyString& object, std::string_view name)
        : registry_(domain, object), endpoint_(registry_, RyString(name))
    {
    }
    // Stops delivery while all members still exist. They are then destroyed in reverse order of
    // declaration, subscription first and registry last, so that order must stay.
    ~TypedSlot() override { subscription_.stop(); }

    template <typename Callback>
    void connect(Callback callback, bool initial)
    {
        subscription_ = endpoint_.connect(std::move(callback), initial, 0);
    }

private:
    ry::ipc::Registry registry_;
    SignalType endpoint_;
    typename SignalType::Subscription subscription_;
};

// Posts the member call with copies of the values to the main loop, lane 2.
// One drain delivers every changed signal at once (ten on binding), which can
// fill a small pool: the calls wait in the posted-event stream, in order,
// instead of being refused and lost.
template <typename Member, typename... Values>
void postMember(const AgentSignalHandlers& handlers, Member member, const Values&... values)
{
    // Without an application there is no loop to post to, and the value is dropped.
    RyCoreApplication* application = RyCoreApplication::instance(true);
    if (application == nullptr)
        return;
    (void)application->postInOrderOnLane(
        [handlers, member, copies = std::make_tuple(values...)] {
            // The posted call owns its copy of the handlers, so it does not need the slot that
            // posted it. Whatever the callables refer to must therefore outlive the calls still
            // waiting. A member left empty means its signal is ignored.
            const auto& callable = handlers.*member;
            if (callable)
                std::apply(callable, copies);
        },
        2, RyCoreApplication::kPostedEventStream, true);
}

// Values cannot be deduced from the arguments, so callers spell it out, and Member too because it
// comes first. The list must fit both the signal's callback and the handler: StatsSignal with
// three std::int32_t ends in onStats(rx, tx, drop).
template <typename SignalType, typename Member, typename... Values>
void addSlot(AgentSignalSubscriptions::Slots& slots, const RyString& domain, const RyString& object,
             std::string_view name, bool initial, const AgentSignalHandlers& handlers, Member member)
{
    auto slot = std::make_unique<TypedSlot<SignalType>>(domain, object, name);
    slot->connect([handlers, member](const Values&... values) { postMember(handlers, member, values...); },
                  initial);
    // Stored only once connected; if connecting throws, the unique_ptr destroys this slot alone.
    slots.push_back(std::move(slot));
}

}  // namespace

void bindAgentProxySignals(AgentSignalSubscriptions& target, const RyString& domain, const RyString& object,
                           const AgentSignalHandlers& handlers)
{
    using H = AgentSignalHandlers;
    // Collected locally so that a failure leaves the target untouched. If the seventh subscription
    // throws, unwinding destroys the six finished slots, and each stops its own subscription.
    AgentSignalSubscriptions::Slots slots;
    // A log line is an event, so an old one is not delivered as if new. The signals below pass
    // true because their handlers need the present state at once.
    addSlot<api::LogLineSignal, decltype(&H::onLogLine), RyString>(slots, domain, object, api::kLogLineSignal,
                                                                   false, handlers, &H::onLogLine);
    addSlot<api::StatsSignal, decltype(&H::onStats), std::int32_t, std::int32_t, std::int32_t>(
        slots, domain, object, api::kStatsSignal, true, handlers, &H::onStats);
    addSlot<api::TunStateSignal, decltype(&H::onTunState), bool, RyString>(slots, domain, object,
                                                                           api::kTunStateSignal, true, handlers,
                                                                           &H::onTunState);
    addSlot<api::WsStateSignal, decltype(&H::onWsState), std::int32_t, RyString>(
        slots, domain, object, api::kWsStateSignal, true, handlers, &H::onWsState);
    addSlot<api::ClientConfigStateSignal, decltype(&H::onClientConfigState), RyString, bool>(
        slots, domain, object, api::kClientConfigStateSignal, true, handlers, &H::onClientConfigState);
    addSlot<api::MeshTransportStateSignal, decltype(&H::onMeshTransportState), RyString, bool>(
        slots, domain, object, api::kMeshTransportStateSignal, true, handlers, &H::onMeshTransportState);
    addSlot<api::AssignedNetworkStateSignal, decltype(&H::onAssignedNetworkState), RyString, RyString, RyString>(
        slots, domain, object, api::kAssignedNetworkStateSignal, true, handlers, &H::onAssignedNetworkState);
    addSlot<api::AuthStateSignal, decltype(&H::onAuthState), RyString>(slots, domain, object, api::kAuthStateSignal,
                                                                       true, handlers, &H::onAuthState);
    addSlot<api::VpnCatalogStateSignal, decltype(&H::onVpnCatalogState), RyString>(
        slots, domain, object, api::kVpnCatalogStateSignal, true, handlers, &H::onVpnCatalogState);
    addSlot<api::VpnEndpointsStateSignal, decltype(&H::onVpnEndpointsState), RyString>(
        slots, domain, object, api::kVpnEndpointsStateSignal, true, handlers, &H::onVpnEndpointsState);
    target.replace(std::move(slots));
}
