/*
 * Feeds the agent's small signals into the shared session state and derives the monitor line, the
 * status light and the "Clear Log" button from it. A signal handler stores its values first and
 * then calls updateMonitorStatus, which reads the state alone, so the order in which signals
 * arrive does not matter to it. The notice for a connection started elsewhere takes its own path
 * through announceConnection, which uses the request and announcement ids to tell a new connection
 * from a known one.
 */
#include "client/console/ConsoleMonitor.h"

#include "client/common/HalvoAgentApi.h"
#include "client/common/HalvoVpnAgentProxy.h"
#include "client/common/WsState.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleTexts.h"
#include "client/console/ConsoleUi.h"
#include "client/console/DesktopNotifier.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RyStatusLight.h"

#include <memory>
#include <utility>

namespace api = halvo::api;

namespace {

// Calling an empty std::function throws std::bad_function_call, so a handler or hook that has not
// been set is skipped here.
template <typename F>
void runMonitorHandler(const F& handler)
{
    if (handler)
        handler();
}

}  // namespace

// The scope is kept by reference and the notifier as a plain pointer, so both must outlive this
// object; the notifier may be null.
ConsoleMonitor::ConsoleMonitor(ConsoleScope& scope, DesktopNotifier* notifier, Hooks hooks)
    : scope_(scope), notifier_(notifier), hooks_(std::move(hooks))
{
}

void ConsoleMonitor::onStats(std::int32_t rx, std::int32_t tx, std::int32_t drop)
{
    ConsoleSessionState& state = *scope_.state;
    state.rxCount = rx;
    state.txCount = tx;
    state.dropCount = drop;
    updateMonitorStatus();
}

void ConsoleMonitor::onTunState(bool open, const RyString&)
{
    scope_.state->tunOpen = open;
    updateMonitorStatus();
}

void ConsoleMonitor::onWsState(std::int32_t code, const RyString& text)
{
    scope_.state->wsStateCode = code;
    scope_.state->wsStateText = text;
    // The code and text are stored before these calls, so whatever the handlers read from the
    // state is already the new value.
    runMonitorHandler(scope_.handlers.refreshCatalogView);
    runMonitorHandler(scope_.handlers.refreshSelectedVpnPanel);
    runMonitorHandler(scope_.handlers.refreshHeaderStatus);
    updateMonitorStatus();
}

void ConsoleMonitor::onClientConfigState(const RyString& clientId, bool)
{
    scope_.state->localDeviceId = clientId.trimmed();
    updateMonitorStatus();
}

void ConsoleMonitor::onAssignedNetworkState(const RyString&, const RyString&, const RyString&)
{
    updateMonitorStatus();
}

void ConsoleMonitor::updateMonitorStatus()
{
    const ConsoleSessionState& state = *scope_.state;
    ConsoleUi& ui = scope_.ui;
    if (ui.clearLogButton != nullptr && ui.clearLogButton->isEnabled() != state.backendConnected)
        ui.clearLogButton->setEnabled(state.backendConnected);
    if (ui.monitorStatusLabel != nullptr) {
        const RyString line = formatStatusLine(state.backendConnected, state.tunOpen, state.wsStateCode,
                                               state.wsStateText, state.activeHotspotId, RyString::number(state.rxCount),
                                               RyString::number(state.txCount), RyString::number(state.dropCount));
        // Compared before setting, so repeated signals with unchanged values do not touch the
        // label; the button and the light follow the same rule.
        if (ui.monitorStatusLabel->getText() != line)
            ui.monitorStatusLabel->setText(line);
    }
    if (ui.statusLight != nullptr) {
        const int light = statusLightState(state.backendConnected, state.tunOpen, state.wsStateCode, state.wsStateText,
                                           state.activeHotspotId);
        if (ui.statusLight->state() != light)
            ui.statusLight->setState(light);
    }
}

void ConsoleMonitor::clearLogAndCounters()
{
    ConsoleSessionState& state = *scope_.state;
    if (scope_.ui.logView != nullptr)
        scope_.ui.logView->clear();
    state.rxCount = 0;
    state.txCount = 0;
    state.dropCount = 0;
    updateMonitorStatus();
    if (state.agentProxy && state.backendConnected) {
        // The local copy keeps the proxy alive for the length of the call, even if the state's
        // pointer is replaced meanwhile. The view and counters are cleared before it, so that does
        // not depend on the agent's answer.
        const std::shared_ptr<halvo::HalvoVpnAgentProxy> proxy = state.agentProxy;
        (void)proxy->clearLog(api::kAgentCallTimeoutMs);
    }
}

bool ConsoleMonitor::shouldAnnounceConnection() const
{
    const ConsoleSessionState& state = *scope_.state;
    const RyString active = state.activeHotspotId.trimmed();
    // A request equal to the active id means that the connection was started here: requested "a"
    // with active "a" gives false, while an empty request or "b" passes.
    return !active.isEmpty() && isSignedIn(state.backendConnected, state.authState) && state.tunOpen &&
           state.wsStateCode == halvo::api::wsStateCode(halvo::api::WsState::Working) &&
           (state.requestedHotspotId.isEmpty() || state.requestedHotspotId != active);
}

void ConsoleMonitor::announceConnection()
{
    ConsoleSessionState& state = *scope_.state;
    const RyString id = state.activeHotspotId.trimmed();
    if (id.isEmpty()) {
        state.requestedHotspotId.clear();
        return;
    }
    // A request for another VPN is dropped for good: with "a" requested and "b" active, a later
    // switch to "a" counts as not started here unless it is requested again.
    if (!state.requestedHotspotId.isEmpty() && state.requestedHotspotId != id)
        state.requestedHotspotId.clear();
    if (!shouldAnnounceConnection() || state.announcedHotspotId == id)
        return;
    const RyString name = hooks_.hotspotTitle ? hooks_.hotspotTitle(state.activeHotspotId) : id;
    ConsoleUi& ui = scope_.ui;
    if (ui.connectingOverlay != nullptr && ui.connectingOverlay->active())
        ui.connectingOverlay->setActive(false);
    if (ui.emailCompleter != nullptr && ui.emailCompleter->isPopupVisible())
        ui.emailCompleter->hidePopup();
    const bool tray = hooks_.trayAvailable && hooks_.trayAvailable();
    if (tray)
        runMonitorHandler(hooks_.hideAllWindows);
    else
        runMonitorHandler(hooks_.showMainWindow);
    if (notifier_ != nullptr)
        notifier_->announceConnected(name);
    // Recorded last, so a return above leaves the id open for a later call, while repeated calls
    // for the same id stop at the check.
    state.announcedHotspotId = id;
}
