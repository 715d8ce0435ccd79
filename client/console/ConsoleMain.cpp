/*
 * Builds the console around one scope object and runs it until the application quits.
 * assembleConsole creates the application, the windows, the widgets and the state, installs
 * default handlers, lets the caller replace them, and only then connects the widgets, the proxy
 * browser, the timers and the tray. The connections look a handler up in the scope when their
 * event fires, so one that is filled or replaced later takes effect and an empty one is skipped.
 * They hold references into the scope, which therefore has to outlive them.
 */
#include "client/console/ConsoleMain.h"

#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleAgentFlows.h"
#include "client/console/ConsoleAgentLink.h"
#include "client/console/ConsoleCrashReports.h"
#include "client/console/ConsoleIcons.h"
#include "client/console/ConsoleLoginFlow.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/ConsoleTexts.h"
#include "client/console/ConsoleWindows.h"
#include "client/console/HalvoVpnLogView.h"
#include "client/console/TrayWindow.h"
#include "client/console/VpnEndpointListView.h"
#include "client/console/VpnHotspotListView.h"
#include "core/base/RyLogger.h"
#include "core/gui/RySystemTrayIcon.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyComboBox.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyMenu.h"
#include "core/gui/widgets/RyPushButton.h"
#include "core/gui/widgets/RySpinBox.h"
#include "core/remote/RyProxyObjectBrowser.h"
#include "core/runtime/RyTimer.h"

#include <algorithm>
#include <utility>

#ifndef HALVO_COORD_DEFAULT_BASE_URL
#define HALVO_COORD_DEFAULT_BASE_URL "https://127.0.0.1:9800"
#endif

namespace {

using ConsoleProxyBrowser = RyProxyObjectBrowser<halvo::HalvoVpnAgentProxy>;

// Adds a row to the table that consoleConnectionTable returns. It connects nothing itself, so each
// call stands beside the connection it describes, and the two have to be changed together.
void mainRecord(ConsoleScope& scope, const char* sender, const char* signal, const char* handler)
{
    scope.connections.push_back({RyString(sender), RyString(signal), RyString(handler)});
}

// Runs a handler of the scope when it is set; a handler another part of the
// console has not filled yet is skipped.
template <typename Handler, typename... Args>
void mainRun(const Handler& handler, Args&&... args)
{
    if (handler) {
        handler(std::forward<Args>(args)...);
    }
}

// A page that is none of the three gives nullptr, with which mainShowOnly hides all the windows.
TrayWindow* mainWindowForPage(ConsoleScope& scope, int page)
{
    switch (page) {
    case kConsolePageSignIn: return scope.signInWindow.get();
    case kConsolePageConnecting: return scope.connectingWindow.get();
    case kConsolePageMain: return scope.mainWindow.get();
    default: return nullptr;
    }
}

// Shows one window of the three and hides the others; the connecting ring
// turns while its window is the one shown.
void mainShowOnly(ConsoleScope& scope, TrayWindow* shown)
{
    // The other windows are hidden before the chosen one is shown, so two of them are not up at
    // the same time during a switch.
    for (TrayWindow* window : {scope.mainWindow.get(), scope.signInWindow.get(), scope.connectingWindow.get()}) {
        if (window != nullptr && window != shown) {
            window->hide();
        }
    }
    if (shown != nullptr) {
        shown->show();
    }
    if (scope.ui.connectingOverlay != nullptr) {
        // The active flag also gates the progress text: the default advanceProgressTick writes to
        // the overlay only while it is set.
        scope.ui.connectingOverlay->setActive(shown != nullptr && shown == scope.connectingWindow.get());
    }
}

// What runs until the flows of the session, the agent link and the views
// take their handlers over: the console stays usable without an agent
// (the log view, the page rule, the connecting window and "Quit").
void installDefaultHandlers(ConsoleScope& scope)
{
    ConsoleHandlers& h = scope.handlers;
    // Each line also goes to the process logger (standard output and the
    // runtime log file), so a console started from a script leaves its log
    // where the script can read it.
    h.appendLogLine = [&scope](const RyString& line) {
        appendLogLine(scope.ui.logView, line);
        RyLogger::instance().write(RyLogContext{__FILE__, __LINE__, __func__, RyLogLevel::Debug, nullptr}, line.view());
    };
    // Acts only when the page changes, so repeated refreshes do not bring back a window the user
    // has closed. While startingHidden is set, the new page is recorded but no window is shown;
    // showWindowForState can open it later from currentPage.
    h.refreshHeaderStatus = [&scope] {
        ConsoleSessionState& state = *scope.state;
        const int page = pageForState(state);
        if (page == state.currentPage) {
            return;
        }
        state.currentPage = page;
        if (!state.startingHidden) {
            mainShowOnly(scope, mainWindowForPage(scope, page));
        }
    };
    h.showConnectingWindow = [&scope] { mainShowOnly(scope, scope.connectingWindow.get()); };
    // While no page is chosen the connecting window stands in, so that "Show" in the tray menu has
    // something to open.
    h.showWindowForState = [&scope] {
        const int page = scope.state->currentPage;
        mainShowOnly(scope, page == kConsolePageNone ? scope.connectingWindow.get() : mainWindowForPage(scope, page));
    };
    h.advanceProgressTick = [&scope] {
        ConsoleSessionState& state = *scope.state;
        // Counts 0, 1, 2, 3 and then 0 again. The count goes on while the overlay is inactive;
        // only the text update is skipped.
        state.progressTick = (state.progressTick + 1) % 4;
        RyLoadingOverlay* overlay = scope.ui.connectingOverlay;
        if (overlay != nullptr && overlay->active()) {
            overlay->setText(progressText(state.backendConnected, state.authState, state.progressTick));
        }
    };
    h.settleWindowChoice = [&scope] {
        // Set before the refresh, because the refresh works out the page from the state.
        scope.state->windowChoiceSettled = true;
        mainRun(scope.handlers.refreshHeaderStatus);
    };
    h.requestBackendShutdown = [&scope] {
        // The quitting mark comes before quit(), so it is already in place when the application
        // starts to shut down.
        setConsoleQuitting();
        scope.application->quit();
    };
    h.updateFilteringControls = [&scope] {
        // No agent, no filter form to edit.
        const bool editable = scope.state->backendConnected;
        // The casts give the braced list a single element type; with the different widget classes
        // left as they are, the loop would not compile. A widget whose enabled state already
        // matches is not touched.
        for (RyWidget* widget :
             {static_cast<RyWidget*>(scope.ui.filteringActiveCheck), static_cast<RyWidget*>(scope.ui.protocolCombo),
              static_cast<RyWidget*>(scope.ui.forwardModeCombo), static_cast<RyWidget*>(scope.ui.sourceIpEdit),
              static_cast<RyWidget*>(scope.ui.destinationIpEdit), static_cast<RyWidget*>(scope.ui.portMinSpin),
              static_cast<RyWidget*>(scope.ui.portMaxSpin), static_cast<RyWidget*>(scope.ui.routeAllCheck),
              static_cast<RyWidget*>(scope.ui.rangeModeCombo)}) {
            if (widget != nullptr && widget->isEnabled() != editable) {
                widget->setEnabled(editable);
            }
        }
    };
}

// The stored sign-in settings, read and normalised by the sign-in flow's
// own loaders ("login" group of "HALVO"/"HalvoVpnConsole").
void mainReadLoginSettings(ConsoleScope& scope)
{
    // Fills the scope's copy and the session state's copy of the settings, the same pair that
    // syncLoginSettings keeps in step later. The state object has to exist by now.
    scope.storedBaseUrl = ConsoleLoginFlow::loadBaseUrl();
    scope.lastEmail = ConsoleLoginFlow::loadLastEmail();
    const RyList<RyString> history = ConsoleLoginFlow::loadEmailHistory();
    scope.emailHistory.assign(history.begin(), history.end());
    ConsoleSessionState& state = *scope.state;
    state.storedBaseUrl = scope.storedBaseUrl;
    state.lastEmail = scope.lastEmail;
    state.emailHistory = history;
    state.baseUrl = scope.storedBaseUrl.isEmpty() ? defaultControlServerBaseUrl() : scope.storedBaseUrl;
}

// Tests the widget pointers group by group, so a form built without some of them still gets the
// others connected. Runs before mainAlignWidgets, which means that changes made there already
// reach the handlers.
void mainConnectWidgets(ConsoleScope& scope)
{
    ConsoleUi& ui = scope.ui;
    ConsoleHandlers& h = scope.handlers;
    // The list views' callbacks are members of the views, not connections.
    if (ui.vpnView != nullptr) {
        ui.vpnView->hotspotActivatedHandler = [&h](const RyString& id) { mainRun(h.inspectHotspot, id); };
        mainRecord(scope, "vpnView", "hotspotActivatedHandler", "inspectHotspot");
        ui.vpnView->hotspotToggleHandler = [&h](const RyString& id, bool on) { mainRun(h.setLocalVpnEnabled, id, on); };
        mainRecord(scope, "vpnView", "hotspotToggleHandler", "setLocalVpnEnabled");
    }
    if (ui.endpointView != nullptr) {
        ui.endpointView->endpointToggleHandler = [&h](const RyString& id, bool on) {
            mainRun(h.setEndpointVpnEnabled, id, on);
        };
        mainRecord(scope, "endpointView", "endpointToggleHandler", "setEndpointVpnEnabled");
    }

    if (ui.customBaseUrlCheck != nullptr) {
        RyObject::connectLambda(ui.customBaseUrlCheck, &RyCheckBox::toggled,
                                [&h](bool) { mainRun(h.refreshHeaderStatus); });
        mainRecord(scope, "customBaseUrlCheck", "toggled", "refreshHeaderStatus");
    }
    if (ui.emailCompleter != nullptr && ui.emailEdit != nullptr) {
        // Setting the text fires TextChanged, and taking the focus fires FocusChanged; both
        // refresh the completer and may open its popup again. Hiding the popup therefore comes
        // last.
        RyObject::connectLambda(ui.emailCompleter, &RyCompleter::activated, [&ui](const RyString& text) {
            ui.emailEdit->setText(text);
            ui.emailEdit->setFocus(true);
            ui.emailCompleter->hidePopup();
        });
        mainRecord(scope, "emailCompleter", "activated", "acceptEmailCompletion");
        RyObject::connectLambda(ui.emailEdit, &RyWidget::FocusChanged, [&scope](bool focused) {
            ConsoleUi& u = scope.ui;
            if (focused) {
                u.emailCompleter->refreshForWidget(u.emailEdit, scope.state->emailHistory);
                return;
            }
            // The popup is hidden after a delay because a click on a suggestion can take the focus
            // from the field first; hiding at once could close the popup before the click arrives.
            // The guarded pointer covers a completer that is destroyed before the timer fires.
            const RyPointer<RyCompleter> completer(u.emailCompleter);
            RyTimer::singleShot(scope.timings.completerHideMs, [completer] {
                if (!completer.isNull()) {
                    completer.data()->hidePopup();
                }
            });
        });
        mainRecord(scope, "emailEdit", "FocusChanged", "refreshOrHideEmailCompleter");
        RyObject::connectLambda(ui.emailEdit, &RyLineEdit::TextChanged, [&scope](const RyString&) {
            scope.ui.emailCompleter->refreshForWidget(scope.ui.emailEdit, scope.state->emailHistory);
        });
        mainRecord(scope, "emailEdit", "TextChanged", "RyCompleter::refreshForWidget");
    }
    if (ui.signInButton != nullptr) {
        RyObject::connectLambda(ui.signInButton, &RyPushButton::clicked, [&h] { mainRun(h.signIn); });
        mainRecord(scope, "signInButton", "clicked", "signIn");
    }
    if (ui.filteringActiveCheck != nullptr) {
        // Switching the filter off resets the form first, and only then are the controls updated
        // and the settings pushed, so both handlers see the finished values. The flag is up during
        // the reset because the setters fire the change signals connected below; a push handler
        // can read it to tell these changes from the user's.
        RyObject::connectLambda(ui.filteringActiveCheck, &RyCheckBox::toggled, [&scope](bool checked) {
            if (!checked) {
                scope.state->filterResetInProgress = true;
                resetFilterForm(scope.ui);
                scope.state->filterResetInProgress = false;
            }
            mainRun(scope.handlers.updateFilteringControls);
            mainRun(scope.handlers.pushFilterSettings);
        });
        mainRecord(scope, "filteringActiveCheck", "toggled", "onFilteringActiveToggled");
    }
    // The connected lambdas copy push, since this local is gone when their signals fire. What it
    // holds is a reference to the scope's handlers, which remain.
    const auto push = [&h] { mainRun(h.pushFilterSettings); };
    // Only the first entry spells out std::pair; the bare braces after it take on that type. Both
    // widgets in such a list must therefore be of the same class, which is why combo boxes, edits
    // and spin boxes have separate loops.
    for (auto [combo, name] : {std::pair{ui.protocolCombo, "protocolCombo"}, {ui.forwardModeCombo, "forwardModeCombo"}}) {
        if (combo != nullptr) {
            RyObject::connectLambda(combo, &RyComboBox::currentIndexChanged, [push](int) { push(); });
            mainRecord(scope, name, "currentIndexChanged", "pushFilterSettings");
        }
    }
    for (auto [edit, name] : {std::pair{ui.sourceIpEdit, "sourceIpEdit"}, {ui.destinationIpEdit, "destinationIpEdit"}}) {
        if (edit != nullptr) {
            RyObject::connectLambda(edit, &RyLineEdit::TextChanged, [push](const RyString&) { push(); });
            mainRecord(scope, name, "TextChanged", "pushFilterSettings");
        }
    }
    for (auto [spin, name] : {std::pair{ui.portMinSpin, "portMinSpin"}, {ui.portMaxSpin, "portMaxSpin"}}) {
        if (spin != nullptr) {
            RyObject::connectLambda(spin, &RySpinBox::valueChanged, [push](int) { push(); });
            mainRecord(scope, name, "valueChanged", "pushFilterSettings");
        }
    }
    if (ui.routeAllCheck != nullptr) {
        RyObject::connectLambda(ui.routeAllCheck, &RyCheckBox::toggled, [push](bool) { push(); });
        mainRecord(scope, "routeAllCheck", "toggled", "pushFilterSettings");
    }
    // The mesh transport has a handler of its own instead of the filter push, and neither
    // updateFilteringControls nor resetFilterForm touches this combo box.
    if (ui.meshTransportCombo != nullptr) {
        RyObject::connectLambda(ui.meshTransportCombo, &RyComboBox::currentIndexChanged,
                                [&h](int index) { mainRun(h.onMeshTransportChanged, index); });
        mainRecord(scope, "meshTransportCombo", "currentIndexChanged", "onMeshTransportChanged");
    }
    if (ui.rangeModeCombo != nullptr) {
        RyObject::connectLambda(ui.rangeModeCombo, &RyComboBox::currentIndexChanged, [push](int) { push(); });
        mainRecord(scope, "rangeModeCombo", "currentIndexChanged", "pushFilterSettings");
    }
    for (auto [edit, name] : {std::pair{ui.allowRangesEdit, "allowRangesEdit"}, {ui.blockRangesEdit, "blockRangesEdit"}}) {
        if (edit != nullptr) {
            RyObject::connectLambda(edit, &RyLineEdit::TextChanged, [push](const RyString&) { push(); });
            mainRecord(scope, name, "TextChanged", "pushFilterSettings");
        }
    }
    if (ui.clearLogButton != nullptr) {
        RyObject::connectLambda(ui.clearLogButton, &RyPushButton::clicked, [&h] { mainRun(h.clearLogAndCounters); });
        mainRecord(scope, "clearLogButton", "clicked", "clearLogAndCounters");
    }
}

// Hands the browser scope.ui.centralWidget, as mainStartTimers does with its timers, so both have
// to run after the window contents are built.
void mainConnectBrowser(ConsoleScope& scope)
{
    RyCoreApplication* application = scope.application.get();
    auto* browser = new ConsoleProxyBrowser("tunvpn", "*", "HalvoVpnConsole", scope.ui.centralWidget);
    scope.proxyBrowser = browser;
    // Registry events may come from another thread: only a copy of the name
    // goes to the main thread's loop.
    RyObject::connectLambda(browser, &ConsoleProxyBrowser::remoteAppeared,
                            [application, &scope](RyPointer<ConsoleProxyBrowser::Instance> instance) {
                                // The name is read here, while the signal is being delivered,
                                // because the instance may be gone by the time the posted event
                                // runs on the main thread.
                                const RyString name = instance.isNull() ? RyString() : instance.data()->objectName();
                                application->postEvent(
                                    [&scope, name] { mainRun(scope.handlers.connectBackend, name); });
                            });
    mainRecord(scope, "proxy browser", "remoteAppeared", "connectBackend");
    RyObject::connectLambda(browser, &ConsoleProxyBrowser::remoteDisappeared,
                            [application, &scope](RyPointer<ConsoleProxyBrowser::Instance>) {
                                // The instance is not passed on: onBackendLost learns that one has
                                // gone, but not which.
                                application->postEvent([&scope] { mainRun(scope.handlers.onBackendLost); });
                            });
    mainRecord(scope, "proxy browser", "remoteDisappeared", "onBackendLost");
}

void mainStartTimers(ConsoleScope& scope)
{
    ConsoleHandlers& h = scope.handlers;
    scope.progressTimer = new RyTimer(scope.timings.progressMs, scope.ui.centralWidget);
    RyObject::connectLambda(scope.progressTimer, &RyTimer::timeout, [&h] { mainRun(h.advanceProgressTick); });
    mainRecord(scope, "progress timer", "timeout", "advanceProgressTick");
    scope.progressTimer->start();
    if (!scope.startHidden) {
        // Until this shot fires windowChoiceSettled stays false, unless the user signs in earlier,
        // since signIn sets it too.
        RyTimer::singleShot(scope.timings.settleMs, [&h] { mainRun(h.settleWindowChoice); });
    }
    scope.probeTimer = new RyTimer(scope.timings.probeMs, scope.ui.centralWidget);
    RyObject::connectLambda(scope.probeTimer, &RyTimer::timeout, [&h] { mainRun(h.probeBackend); });
    mainRecord(scope, "probe timer", "timeout", "probeBackend");
    scope.probeTimer->start();
}

// Brings the newly built widgets in line with the state, then runs the refresh handlers once for
// the first picture. It relies on the saved login settings being read and the handlers being
// installed.
void mainAlignWidgets(ConsoleScope& scope)
{
    ConsoleUi& ui = scope.ui;
    ConsoleHandlers& h = scope.handlers;
    ConsoleSessionState& state = *scope.state;
    state.filterResetInProgress = true;
    resetFilterForm(ui);
    state.filterResetInProgress = false;
    // resetFilterForm leaves this box alone, so it is cleared separately. If it was ticked,
    // clearing it runs the connected toggle handler, which resets the form once more and pushes
    // the settings.
    if (ui.filteringActiveCheck != nullptr && ui.filteringActiveCheck->isChecked()) {
        ui.filteringActiveCheck->setChecked(false);
    }
    if (ui.emailCompleter != nullptr) {
        ui.emailCompleter->setCandidates(state.emailHistory);
    }
    if (ui.customBaseUrlCheck != nullptr) {
        // The box shows whether the saved address is the user's own: an empty one or one equal to
        // the default leaves it clear, and a different one ticks it.
        const bool custom = !scope.storedBaseUrl.isEmpty() && scope.storedBaseUrl != defaultControlServerBaseUrl();
        if (ui.customBaseUrlCheck->isChecked() != custom) {
            ui.customBaseUrlCheck->setChecked(custom);
        }
    }
    if (ui.emailEdit != nullptr && !scope.lastEmail.isEmpty()) {
        ui.emailEdit->setText(scope.lastEmail);
    }
    mainRun(h.updateFilteringControls);
    mainRun(h.updateTransportStatus);
    mainRun(h.refreshHeaderStatus);
    mainRun(h.refreshCatalogView);
    mainRun(h.refreshSelectedVpnPanel);
    // The header is refreshed again so that it reflects whatever the catalogue and panel handlers
    // changed in the state. With the default handler alone the second call returns early, as the
    // page is the same.
    mainRun(h.refreshHeaderStatus);
    mainRun(h.updateFilteringControls);
    mainRun(h.updateMonitorStatus);
}

// Without a notification area a hidden console could not be reached and
// "Quit" would be gone: show the current page's window, and let closing
// the main window end the program while no tray exists.
void mainWatchTray(ConsoleScope& scope)
{
    RySystemTrayIcon* tray = scope.trayIcon.get();
    RyObject::connectLambda(tray, &RySystemTrayIcon::trayAvailableChanged, [&scope](bool available) {
        scope.mainWindow->setHideOnClose(available);
        // A tray that went, or shows the icon too small to click, leaves a
        // hidden console with nothing to click: its window comes back.
        if (!available) {
            // The default refreshHeaderStatus shows nothing while this flag is set. Clearing it
            // lets later page changes bring up their windows as well.
            scope.state->startingHidden = false;
            mainRun(scope.handlers.showWindowForState);
        }
    });
    mainRecord(scope, "tray icon", "trayAvailableChanged", "followTrayAvailability");
}

// Covers a notification area that was absent from the start, for which trayAvailableChanged may
// have no change to report. Closing the main window is switched from hiding to ending the program
// before the window is shown.
void mainCheckTray(ConsoleScope& scope)
{
    if (scope.trayIcon == nullptr || scope.trayIcon->trayAvailable()) {
        return;
    }
    scope.mainWindow->setHideOnClose(false);
    mainRun(scope.handlers.appendLogLine, RyString("WARNING: No notification area; showing the console window"));
    scope.state->startingHidden = false;
    mainRun(scope.handlers.showWindowForState);
}

}  // namespace

// Puts the filter fields back to their neutral values and writes only where the current value
// differs, so a form that is already neutral fires no change signals. Callers raise
// filterResetInProgress around it.
void resetFilterForm(const ConsoleUi& ui)
{
    for (RyComboBox* combo : {ui.protocolCombo, ui.forwardModeCombo, ui.rangeModeCombo}) {
        // An empty combo box has no entry 0 to select, so it is left as it is.
        if (combo != nullptr && combo->currentIndex() != 0 && combo->count() > 0) {
            combo->setCurrentIndex(0);
        }
    }
    // The range edits stay: they hold the user's rules, which the push leaves
    // out while filtering is off and sends again once it is back on.
    for (RyLineEdit* edit : {ui.sourceIpEdit, ui.destinationIpEdit}) {
        if (edit != nullptr && !edit->getText().isEmpty()) {
            edit->setText(RyString());
        }
    }
    for (auto [spin, value] : {std::pair{ui.portMinSpin, 0}, std::pair{ui.portMaxSpin, 65535}}) {
        if (spin != nullptr) {
            // A box limited to 1 through 65535 turns the wanted 0 into 1. The comparison uses the
            // clamped value because such a box could never equal the raw 0 and would be set again
            // on each reset.
            const int clamped = std::clamp(value, spin->minimum(), spin->maximum());
            if (spin->value() != clamped) {
                spin->setValue(clamped);
            }
        }
    }
    if (ui.routeAllCheck != nullptr && ui.routeAllCheck->isChecked()) {
        ui.routeAllCheck->setChecked(false);
    }
}

// Returns the scope's own list, not a copy: the reference holds only while the scope lives, and
// the rows stand in the order in which they were recorded.
const std::vector<ConsoleConnection>& consoleConnectionTable(const ConsoleScope& scope)
{
    return scope.connections;
}

// Reads scope.integrationFactory, scope.installHandlers and scope.timings, so the caller sets what
// it needs of these beforehand; the application, the windows, the tray icon and the state are
// created here. The event loop is not started, which leaves timers and posted events waiting for
// the caller's exec().
void assembleConsole(ConsoleScope& scope, int argc, const char* const* argv)
{
    // 1. The application, with the start options in its argument table.
    scope.application = std::make_unique<RyGuiApplication>(argc, argv, scope.integrationFactory);

    // 2.-3. The three windows with the console's icon.
    scope.mainWindow = std::make_unique<TrayWindow>(RyString("HALVO VPN Console"), 1260, 820, true);
    scope.signInWindow = std::make_unique<TrayWindow>(RyString("HALVO VPN"), 440, 530, false);
    scope.connectingWindow = std::make_unique<TrayWindow>(RyString("HALVO VPN"), 340, 300, false);
    // Decoded once for the three windows; consoleIcon decodes the set again for the tray.
    const std::vector<ry::plat::gui::NativeIcon> pictures = consoleWindowPictures();
    for (TrayWindow* window : {scope.mainWindow.get(), scope.signInWindow.get(), scope.connectingWindow.get()}) {
        window->setWindowIcon(pictures);
        // A new window's native window is hidden while its Visible property
        // still reads true; the handlers go by the property.
        window->hide();
    }

    // 4. The tray icon, not docked yet.
    scope.trayIcon = std::make_unique<RySystemTrayIcon>(scope.mainWindow.get());
    scope.trayIcon->setIcon(consoleIcon());
    scope.trayIcon->setToolTip(RyString("HALVO VPN Console"));

    // 5. The widgets, then the chrome.
    buildMainWindowContent(scope.mainWindow.get(), scope.ui);
    buildSignInWindow(scope.signInWindow.get(), scope.ui);
    buildConnectingWindow(scope.connectingWindow.get(), scope.ui);
    scope.mainWindow->ensureChrome();

    // 6.-8. The state, the saved sign-in settings and the start mode.
    scope.state = std::make_shared<ConsoleSessionState>();
    mainReadLoginSettings(scope);
    RyGuiApplication& application = *scope.application;
    scope.startHidden = false;
    for (const char* option : {"background", "start_hidden", "minimized"}) {
        if (application.hasArgument(RyString(option))) {
            scope.startHidden = true;
            break;
        }
    }
    // A hidden start counts its window choice as settled from the outset, and mainStartTimers then
    // arms no settle shot for it.
    scope.state->windowChoiceSettled = scope.startHidden;
    scope.state->startingHidden = scope.startHidden;
    // The defaults go in first, so installHandlers can replace some of them and leave the others
    // working.
    installDefaultHandlers(scope);
    if (scope.installHandlers) {
        scope.installHandlers(scope);
    }

    // 9.-11. Connections, the proxy browser, the timers.
    mainConnectWidgets(scope);
    mainConnectBrowser(scope);
    mainStartTimers(scope);

    // 12.-13. The widgets in line with the state, the start lines.
    mainAlignWidgets(scope);
    // Lowered only after mainAlignWidgets: the refresh in there can pick the first page, and in a
    // hidden start that page has to be recorded without showing its window.
    scope.state->startingHidden = false;
    mainRun(scope.handlers.appendLogLine, RyString("HALVO VPN native console started"));
    mainRun(scope.handlers.appendLogLine, RyString("Searching for HalvoVpnAgent backend..."));

    // 14.-15. The start mode's windows.
    if (!scope.startHidden) {
        // A hidden start skips this report as well as the connecting window, so that nothing opens
        // on the user's screen.
        showPreviousLaunchFailure(nullptr);
        mainRun(scope.handlers.showConnectingWindow);
    } else {
        mainRun(scope.handlers.appendLogLine, RyString("Console started in background mode"));
    }

    // 16. Menu entries and the tray's double click.
    ConsoleHandlers& h = scope.handlers;
    if (scope.ui.sessionMenu != nullptr) {
        scope.ui.sessionMenu->addAction(RyString("Logout"), [&h] { mainRun(h.signOut); });
        mainRecord(scope, "Logout", "triggered", "signOut");
    }
    RySystemTrayIcon* tray = scope.trayIcon.get();
    tray->addAction(RyString("Show"), [&h] { mainRun(h.showWindowForState); });
    mainRecord(scope, "Show", "triggered", "showWindowForState");
    tray->addSeparator();
    tray->addAction(RyString("Quit"), [tray, &h] {
        // The icon goes first, so it takes no second click while the shutdown request runs.
        tray->hide();
        mainRun(h.requestBackendShutdown);
    });
    mainRecord(scope, "Quit", "triggered", "requestBackendShutdown");
    RyObject::connectLambda(tray, &RySystemTrayIcon::doubleClicked, [&h] { mainRun(h.showWindowForState); });
    mainRecord(scope, "tray icon", "doubleClicked", "showWindowForState");
    mainWatchTray(scope);

    // 17. The tray shot, and the check for a notification area after it.
    RyTimer::singleShot(scope.timings.trayShotMs, [&scope] {
        if (scope.trayIcon == nullptr) {
            return;
        }
        scope.trayIcon->show();
        RyTimer::singleShot(scope.timings.trayCheckMs, [&scope] { mainCheckTray(scope); });
    });
}

// The scope lives in this stack frame until exec() returns, and the callbacks that hold references
// to it rely on that. installHandlers has to be set before assembleConsole, which calls it once,
// between the default handlers and the connections. The result is the event loop's exit code.
int runConsoleApplication(int argc, char** argv)
{
    ConsoleScope scope;
    scope.installHandlers = [](ConsoleScope& s) { ConsoleAgentFlows::install(s); };
    assembleConsole(scope, argc, argv);
    return scope.application->exec();
}
