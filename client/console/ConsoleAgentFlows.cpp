/*
 * Joins the agent link and the catalogue, monitor, header and sign-in flows over one ConsoleScope.
 * Agent signals enter through signalHandlers, which passes each value to the flow that keeps it;
 * user actions enter through the scope's handler record, which installHandlers fills with calls
 * into the same flows. Flows that need one another are mostly joined by lambdas that look up their
 * target when they run, not when they are made. The link and the filter pusher are made last, in
 * the constructor's body, so a handler that uses them must not run before that.
 */
#include "client/console/ConsoleAgentFlows.h"

#include "client/console/ConsoleUi.h"
#include "client/console/FilterPusher.h"
#include "client/console/VpnEndpointListModel.h"
#include "client/console/VpnHotspotListModel.h"
#include "client/console/VpnHotspotListView.h"
#include "client/console/VpnRangeRulesEditor.h"
#include "client/console/ConsoleSessionState.h"
#include "core/gui/RySystemTrayIcon.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RySpinBox.h"

#include "core/runtime/RyTimer.h"

#include <utility>

namespace {

// The catalogue and users lists of the scope's widget record, read at each
// call (absent ones skipped); members the caller gave are kept.
ConsoleCatalogFlow::Views listViewsOf(ConsoleScope& scope, ConsoleCatalogFlow::Views given)
{
    // The lambdas keep a pointer to the scope's widget record, not to the models in it, so a model
    // set or replaced after this call is still found. The record must outlive the views.
    ConsoleUi* ui = &scope.ui;
    if (!given.fillHotspots)
        given.fillHotspots = [ui](const RyJsonArray& items, const RyString& selected, const RyString& active) {
            if (ui->vpnModel != nullptr)
                ui->vpnModel->fillHotspotModel(items, selected, active);
        };
    if (!given.fillEndpoints)
        given.fillEndpoints = [ui](const RyJsonArray& items) {
            if (ui->endpointModel != nullptr)
                ui->endpointModel->fillEndpointModel(items);
        };
    if (!given.setPendingHotspot)
        given.setPendingHotspot = [ui](const RyString& id) {
            if (ui->vpnModel == nullptr)
                return;
            // Stored before the view is looked at, so the model knows the pending VPN even when
            // there is no view or timer to animate it.
            ui->vpnModel->pendingHotspotId = id;
            VpnHotspotListView* view = ui->vpnView;
            RyTimer* timer = view != nullptr ? view->animationTimer : nullptr;
            if (timer == nullptr)
                return;
            // An id starts the animation from phase 0 only if the timer stands still; going from
            // one pending id to another lets it run on without a jump.
            if (!id.isEmpty() && !timer->isActive()) {
                view->animationPhase = 0;
                timer->start();
            } else if (id.isEmpty() && timer->isActive()) {
                timer->stop();
                // The stopped timer brings no further tick, so the view is repainted here;
                // otherwise the last animation frame could stay on the screen.
                view->update();
            }
        };
    if (!given.pendingHotspot)
        given.pendingHotspot = [ui] { return ui->vpnModel != nullptr ? ui->vpnModel->pendingHotspotId : RyString(); };
    return given;
}

}  // namespace


// Members are initialised in the order the class declares them, whatever the order of this list:
// monitor takes the notifier's address and header takes monitor, so moving a declaration changes
// what exists when the next one is built.
ConsoleAgentFlows::ConsoleAgentFlows(ConsoleScope& scope_, std::string busAddress, ConsoleCatalogFlow::Views views)
    : scope(scope_),
      notifier(std::move(busAddress)),
      catalog(scope_, listViewsOf(scope_, std::move(views))),
      monitor(scope_, &notifier, monitorHooks_()),
      header(scope_, monitor),
      login(scope_)
{
    login.focusSignInField = [this](bool preferPassword) { header.focusSignInField(preferPassword); };
    ConsoleUi& ui = scope.ui;
    ConsoleAgentLink::Widgets widgets;
    widgets.clientParent = ui.centralWidget;
    widgets.filteringActiveCheck = ui.filteringActiveCheck;
    widgets.filterWidgets = {ui.protocolCombo,    ui.forwardModeCombo, ui.sourceIpEdit,  ui.destinationIpEdit,
                             ui.portMinSpin,      ui.portMaxSpin,      ui.routeAllCheck, ui.rangeModeCombo,
                             ui.allowRangesEdit,  ui.blockRangesEdit};
    widgets.meshTransportCombo = ui.meshTransportCombo;
    widgets.relayStateLabel = ui.relayStateLabel;
    ConsoleAgentLink::Hooks hooks;
    // The log and filter hooks go through the handler record and test the entry at each call,
    // because install fills the record only after this constructor has returned.
    ConsoleHandlers* handlers = &scope.handlers;
    hooks.appendLogLine = [handlers](const RyString& line) {
        if (handlers->appendLogLine)
            handlers->appendLogLine(line);
    };
    hooks.pushFilterSettings = [handlers] {
        if (handlers->pushFilterSettings)
            handlers->pushFilterSettings();
    };
    hooks.refreshHeaderStatus = [this] { header.refreshHeaderStatus(); };
    hooks.updateMonitorStatus = [this] { monitor.updateMonitorStatus(); };
    // `ui` is itself a reference to scope.ui, so the lambda refers to the scope's record and not
    // to a local that ends with the constructor.
    hooks.setRangeEditingEnabled = [&ui](bool enabled) {
        if (ui.rangeRulesEditor != nullptr)
            ui.rangeRulesEditor->setEditingEnabled(enabled);
    };
    // The link asks for handlers at each binding it tries and wraps them with that binding's
    // generation.
    hooks.makeHandlers = [this] { return signalHandlers(); };
    link = std::make_unique<ConsoleAgentLink>(*scope.state, subscriptions, widgets, std::move(hooks));
    filterPusher = std::make_unique<FilterPusher>(*scope.state, scope.ui);
}

// The link goes before the subscriptions because it holds a reference to them. They are cleared
// here because, left to the member order, they would go after the monitor, catalogue and login
// flows that their handlers call.
ConsoleAgentFlows::~ConsoleAgentFlows()
{
    filterPusher.reset();
    link.reset();
    subscriptions.clear();
}

// Run only once the flows are built (the header comes after the monitor).
ConsoleMonitor::Hooks ConsoleAgentFlows::monitorHooks_()
{
    ConsoleMonitor::Hooks hooks;
    hooks.hotspotTitle = [this](const RyString& id) { return catalog.hotspotTitle(id); };
    hooks.showMainWindow = [this] { header.showMainWindow(); };
    hooks.hideAllWindows = [this] { header.hideAllWindows(); };
    hooks.trayAvailable = [this] { return scope.trayIcon != nullptr && scope.trayIcon->trayAvailable(); };
    return hooks;
}

// The handlers hold a bare `this`, so they must not be called once the flows are gone. `link` is
// read at the call, which lets this be used although the link itself asks for the handlers.
AgentSignalHandlers ConsoleAgentFlows::signalHandlers()
{
    AgentSignalHandlers h;
    ConsoleHandlers* handlers = &scope.handlers;
    h.onLogLine = [handlers](const RyString& line) {
        if (handlers->appendLogLine)
            handlers->appendLogLine(line);
    };
    h.onStats = [this](std::int32_t rx, std::int32_t tx, std::int32_t drop) { monitor.onStats(rx, tx, drop); };
    h.onTunState = [this](bool open, const RyString& text) { monitor.onTunState(open, text); };
    h.onWsState = [this](std::int32_t code, const RyString& text) { monitor.onWsState(code, text); };
    h.onClientConfigState = [this](const RyString& id, bool flag) { monitor.onClientConfigState(id, flag); };
    h.onMeshTransportState = [this](const RyString& mode, bool ready) { link->onMeshTransportState(mode, ready); };
    h.onAssignedNetworkState = [this](const RyString& a, const RyString& s, const RyString& g) {
        monitor.onAssignedNetworkState(a, s, g);
    };
    h.onAuthState = [this](const RyString& payload) { login.applyLoginReply(payload); };
    h.onVpnCatalogState = [this](const RyString& payload) { catalog.applyCatalogReply(payload); };
    h.onVpnEndpointsState = [this](const RyString& payload) { catalog.applyEndpointsReply(payload); };
    return h;
}

// Each handler holds a share of the flows, so they last until the last of these entries is
// replaced or cleared. `self` must own this same object: the record written is that of `this`,
// while the lambdas act on `self`.
void ConsoleAgentFlows::installHandlers(const std::shared_ptr<ConsoleAgentFlows>& self)
{
    ConsoleHandlers& h = scope.handlers;
    std::shared_ptr<ConsoleAgentFlows> flows = self;
    h.inspectHotspot = [flows](const RyString& id) { flows->catalog.inspectHotspot(id); };
    h.setLocalVpnEnabled = [flows](const RyString& id, bool on) { flows->catalog.setLocalVpnEnabled(id, on); };
    h.setEndpointVpnEnabled = [flows](const RyString& id, bool on) { flows->catalog.setEndpointVpnEnabled(id, on); };
    h.refreshHeaderStatus = [flows] { flows->header.refreshHeaderStatus(); };
    h.signIn = [flows] { flows->login.signIn(); };
    h.signOut = [flows] { flows->login.signOut(); };
    h.updateFilteringControls = [flows] { flows->link->updateFilteringControls(); };
    h.pushFilterSettings = [flows] { flows->filterPusher->pushFilterSettings(); };
    // The index is dropped; the link reads the choice from the combo box itself.
    h.onMeshTransportChanged = [flows](int) { flows->link->onMeshTransportChanged(); };
    h.updateTransportStatus = [flows] { flows->link->updateTransportStatus(); };
    h.clearLogAndCounters = [flows] { flows->monitor.clearLogAndCounters(); };
    h.connectBackend = [flows](const RyString& target) { flows->link->connectBackend(target); };
    h.onBackendLost = [flows] { flows->link->onBackendLost(); };
    h.advanceProgressTick = [flows] { flows->header.advanceProgressTick(); };
    h.probeBackend = [flows] { flows->link->probeBackend(); };
    h.settleWindowChoice = [flows] { flows->header.settleWindowChoice(); };
    h.refreshCatalogView = [flows] { flows->catalog.refreshCatalogView(); };
    h.refreshSelectedVpnPanel = [flows] { flows->catalog.refreshSelectedVpnPanel(); };
    h.updateMonitorStatus = [flows] { flows->monitor.updateMonitorStatus(); };
    h.showConnectingWindow = [flows] { flows->header.showConnectingWindow(); };
    h.showWindowForState = [flows] { flows->header.showWindowForState(); };
    h.requestBackendShutdown = [flows] { flows->link->requestBackendShutdown(); };
}

std::shared_ptr<ConsoleAgentFlows> ConsoleAgentFlows::install(ConsoleScope& scope)
{
    auto flows = std::make_shared<ConsoleAgentFlows>(scope);
    flows->installHandlers(flows);
    return flows;
}
