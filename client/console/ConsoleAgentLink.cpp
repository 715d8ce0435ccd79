/*
 * Finds, binds and loses the agent, and keeps the session state in step with it. The probe and the
 * posted browser events lead to connectBackend, which sets backendConnected only once proxy,
 * client and subscriptions stand, or to onBackendLost, which clears them and resets the agent's
 * values. Signals reach the other flows through the wrappers of guardedHandlers_, which compare
 * their own generation with the state's. Posted events and wrappers share the cell self_, by which
 * they notice that the link is gone.
 */
#include "client/console/ConsoleAgentLink.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/common/WsState.h"
#include "client/console/ConsoleTexts.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/base/RyWidget.h"
#include "core/remote/ProcessState.h"
#include "core/remote/RemoteDiscovery.h"
#include "core/runtime/RyCoreApplication.h"

#include <atomic>
#include <exception>
#include <utility>

namespace api = halvo::api;

namespace {

// Nothing here sets it back to false: quitting is final for the process.
std::atomic<bool> quittingFlag{false};

void setEnabledIfChanged(RyWidget* widget, bool enabled)
{
    if (widget != nullptr && widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

template <typename F>
void runHook(const F& hook)
{
    if (hook)
        hook();
}

}  // namespace

bool consoleQuitting()
{
    return quittingFlag.load();
}

void setConsoleQuitting()
{
    quittingFlag.store(true);
}

// self_ is a shared cell that holds this pointer. Posted events and signal wrappers keep copies of
// the shared_ptr, so all of them see the null that the destructor writes.
ConsoleAgentLink::ConsoleAgentLink(ConsoleSessionState& state, AgentSignalSubscriptions& subscriptions,
                                   Widgets widgets, Hooks hooks)
    : state_(state),
      subscriptions_(subscriptions),
      widgets_(widgets),
      hooks_(std::move(hooks)),
      self_(std::make_shared<ConsoleAgentLink*>(this))
{
}

// The cell is nulled first, so whatever runs while the client is being deleted already finds no
// link.
ConsoleAgentLink::~ConsoleAgentLink()
{
    *self_ = nullptr;
    if (HalvoVpnConsoleClient* client = state_.agentClient.data())
        delete client;
    state_.agentClient = nullptr;
}

void ConsoleAgentLink::appendLog_(const RyString& line)
{
    if (hooks_.appendLogLine)
        hooks_.appendLogLine(line);
}

bool ConsoleAgentLink::processRunning_(std::uint32_t pid) const
{
    // Another user's process (not permitted to look) counts as gone.
    return ry::ipc::isProcessRunning(pid);
}

// A bound link only looks for a loss, an unbound one only for an agent to bind to. After a loss
// found here, the next probe is the first that can bind again.
void ConsoleAgentLink::probeBackend()
{
    if (state_.backendConnected && state_.agentProxy) {
        const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state_.agentProxy;
        ry::ipc::RegistryListStatus status = ry::ipc::RegistryListStatus::Listed;
        const std::uint32_t pid = ry::ipc::resolveRemoteTarget(proxy->identity(), status);
        // A registry held by somebody else tells nothing this time.
        if (status == ry::ipc::RegistryListStatus::Unavailable)
            return;
        if (!processRunning_(pid))
            onBackendLost();
        return;
    }
    const ry::ipc::RemoteIdentity identity{RyString(api::kDomain), RyString(api::kAgentObjectPath),
                                           RyString(api::kProbeClient)};
    if (processRunning_(ry::ipc::resolveRemoteTarget(identity)))
        connectBackend(RyString(api::kAgentObjectPath));
}

// Ties the handlers to one binding. Starting from generation 0, the first binding carries 1, its
// loss raises the state to 2 and the next binding carries 3; a value still under way from the
// first compares 1 with 3 and is dropped.
AgentSignalHandlers ConsoleAgentLink::guardedHandlers_(std::uint64_t generation)
{
    AgentSignalHandlers given = hooks_.makeHandlers ? hooks_.makeHandlers() : AgentSignalHandlers{};
    AgentSignalHandlers guarded;
    std::shared_ptr<ConsoleAgentLink*> self = self_;
    // The cell is tested before it is followed, so a late value does not touch a destroyed link.
    auto current = [self, generation] { return *self != nullptr && (*self)->bindingCurrent(generation); };
    // Log lines are the agent's record: appended whatever the binding.
    guarded.onLogLine = [self, log = given.onLogLine](const RyString& line) {
        if (*self != nullptr && log)
            log(line);
    };
    // `guard` refers to the local `current`, but the lambda it returns copies both `current` and
    // the handler and so may outlive this function. An empty handler fails the first test and the
    // value is dropped.
    auto guard = [&current](auto handler) {
        return [current, handler](const auto&... values) {
            if (handler && current())
                handler(values...);
        };
    };
    guarded.onStats = guard(given.onStats);
    guarded.onTunState = guard(given.onTunState);
    guarded.onWsState = guard(given.onWsState);
    guarded.onClientConfigState = guard(given.onClientConfigState);
    guarded.onMeshTransportState = guard(given.onMeshTransportState);
    guarded.onAssignedNetworkState = guard(given.onAssignedNetworkState);
    guarded.onAuthState = guard(given.onAuthState);
    guarded.onVpnCatalogState = guard(given.onVpnCatalogState);
    guarded.onVpnEndpointsState = guard(given.onVpnEndpointsState);
    return guarded;
}

void ConsoleAgentLink::connectBackend(const RyString& target)
{
    if (state_.backendConnected)
        return;
    const RyString domain(api::kDomain);
    std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy;
    // Declared outside the try block so that the catch can still reach and delete a client made
    // before the throw.
    RyPointer<HalvoVpnConsoleClient> client;
    try {
        proxy = std::make_shared<halvo::HalvoVpnAgentProxy>(domain, target, RyString(api::kConsoleClient));
        state_.agentProxy = proxy;
        if (!processRunning_(ry::ipc::resolveRemoteTarget(proxy->identity()))) {
            state_.agentProxy.reset();
            return;
        }
        client = new HalvoVpnConsoleClient(domain, RyString(api::kConsoleNamespace), RyString(api::kConsoleName),
                                           widgets_.clientParent);
        state_.agentClient = client;
        // The wrappers get the next number before the state does. It is stored only after
        // subscribing has succeeded: from 4, a throw leaves 4 and the next attempt carries 5
        // again.
        const std::uint64_t generation = state_.bindingGeneration + 1;
        bindAgentProxySignals(subscriptions_, domain, target, guardedHandlers_(generation));
        state_.bindingGeneration = generation;
    } catch (const std::exception& error) {
        // An agent of another build (types or layouts differ): stay unbound
        // and try again at the next probe; each distinct text once.
        if (HalvoVpnConsoleClient* made = client.data())
            delete made;
        state_.agentClient = nullptr;
        state_.agentProxy.reset();
        const RyString text(error.what());
        if (bindingFailuresLogged_.insert(text).second)
            appendLog_("WARNING: Backend binding failed: " + text);
        return;
    }
    // Set before the steps below: updateFilteringControls reads it and would otherwise leave the
    // controls disabled, and bindingCurrent would go on dropping the new binding's values.
    state_.backendConnected = true;
    runHook(hooks_.pushFilterSettings);
    updateFilteringControls();
    updateTransportStatus();
    runHook(hooks_.refreshHeaderStatus);
    updateFilteringControls();
    appendLog_("Backend auto-connected: " + target);
}

void ConsoleAgentLink::onBackendLost()
{
    if (HalvoVpnConsoleClient* client = state_.agentClient.data())
        delete client;
    state_.agentClient = nullptr;
    // Only the state's copy: a call waiting on the proxy keeps it.
    state_.agentProxy.reset();
    // The flag stops values of the old binding at once; the raised number keeps them out after a
    // new binding has set the flag again.
    state_.backendConnected = false;
    ++state_.bindingGeneration;
    state_.wsStateCode = halvo::api::wsStateCode(halvo::api::WsState::Idle);
    state_.tunOpen = false;
    state_.wsStateText = "Disconnected";
    state_.rxCount = 0;
    state_.txCount = 0;
    state_.dropCount = 0;
    state_.meshRelayReady = false;
    // The next agent knows nothing of the VPN inspected here: its members
    // are asked for again with its first catalogue.
    if (state_.endpointState == "ready" || state_.endpointState == "loading")
        state_.endpointState = "idle";
    runHook(hooks_.refreshHeaderStatus);
    updateFilteringControls();
    updateFilteringControls();
    updateTransportStatus();
    runHook(hooks_.updateMonitorStatus);
    appendLog_("Backend lost");
}

// The filter widgets need a binding and a check box at state 2, and a missing check box counts as
// off. The transport combo needs the binding alone. The range hook is told at each call, changed
// or not.
void ConsoleAgentLink::updateFilteringControls()
{
    const bool filteringOn = state_.backendConnected && widgets_.filteringActiveCheck != nullptr &&
                             widgets_.filteringActiveCheck->checkState() == 2;
    for (RyWidget* widget : widgets_.filterWidgets)
        setEnabledIfChanged(widget, filteringOn);
    setEnabledIfChanged(widgets_.meshTransportCombo, state_.backendConnected);
    if (hooks_.setRangeEditingEnabled)
        hooks_.setRangeEditingEnabled(filteringOn);
}

void ConsoleAgentLink::onRemoteAppeared(const RyString& objectPath)
{
    RyCoreApplication* application = RyCoreApplication::instance(true);
    if (application == nullptr)
        return;
    // The event holds the cell because it may run after the link is destroyed. If a probe has
    // bound the agent in the meantime, connectBackend returns at once.
    application->postEvent([self = self_, objectPath] {
        if (*self != nullptr)
            (*self)->connectBackend(objectPath);
    });
}

void ConsoleAgentLink::onRemoteDisappeared()
{
    RyCoreApplication* application = RyCoreApplication::instance(true);
    if (application == nullptr)
        return;
    application->postEvent([self = self_] {
        if (*self != nullptr)
            (*self)->onBackendLost();
    });
}

void ConsoleAgentLink::onFilteringActiveToggled(bool checked)
{
    // The flag stands only while the form is being reset. The push follows once it is cleared, so
    // it comes after the whole reset.
    if (!checked && hooks_.resetFilterForm) {
        state_.filterResetInProgress = true;
        hooks_.resetFilterForm();
        state_.filterResetInProgress = false;
    }
    updateFilteringControls();
    runHook(hooks_.pushFilterSettings);
}

RyString ConsoleAgentLink::transportModeText() const
{
    if (widgets_.meshTransportCombo == nullptr)
        return "auto";
    return transportModeForIndex(widgets_.meshTransportCombo->currentIndex());
}

void ConsoleAgentLink::updateTransportStatus()
{
    if (widgets_.relayStateLabel == nullptr)
        return;
    widgets_.relayStateLabel->setText(transportStatusText(transportModeText(), state_.meshRelayReady));
}

// Skips the changes that onMeshTransportState makes to the combo; without that test the agent's
// own value would be sent back to it. The call's result is not used: the label shows the combo's
// choice with the last known relay state.
void ConsoleAgentLink::onMeshTransportChanged()
{
    if (!state_.agentProxy || !state_.backendConnected || state_.syncingTransportCombo)
        return;
    const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state_.agentProxy;
    (void)proxy->setRemoteConfig(RyString(kTransportKey), transportModeText(), api::kAgentCallTimeoutMs);
    updateTransportStatus();
}

void ConsoleAgentLink::onMeshTransportState(const RyString& mode, bool relayReady)
{
    // Raised around setCurrentIndex only, as the change of index may run onMeshTransportChanged
    // before it returns. Left raised, it would keep later choices of the user from being sent.
    state_.syncingTransportCombo = true;
    if (widgets_.meshTransportCombo != nullptr)
        widgets_.meshTransportCombo->setCurrentIndex(parseTransportMode(mode));
    state_.syncingTransportCombo = false;
    state_.meshRelayReady = relayReady;
    updateTransportStatus();
}

// The quitting flag is set before the remote call, because the loop can run while that call waits
// and a window closed then must already see it. The loop is ended whether the agent took the
// request, refused it or was not running.
void ConsoleAgentLink::requestBackendShutdown()
{
    if (shutdownRequested_)
        return;
    shutdownRequested_ = true;
    setConsoleQuitting();
    if (state_.backendConnected && state_.agentProxy) {
        const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state_.agentProxy;
        if (processRunning_(ry::ipc::resolveRemoteTarget(proxy->identity()))) {
            appendLog_("Requesting backend shutdown...");
            if (!proxy->requestShutdown(api::kShutdownCallTimeoutMs))
                appendLog_("WARNING: Backend shutdown request failed: " + proxy->lastError());
        }
    }
    if (hooks_.quit) {
        hooks_.quit();
    } else if (RyCoreApplication* application = RyCoreApplication::instance()) {
        application->quit();
    }
}
