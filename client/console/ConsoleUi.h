// The records the console's window builders, flows and views share: the
// widget pointers the builders fill (ConsoleUi), the scope that owns
// everything one run creates (ConsoleScope) with its handlers, timings and
// connection table, and the control server's default base URL.
//
// Ownership: ConsoleScope owns the application, the presentation state, the
// three top-level windows and the tray icon; every other widget belongs to
// its parent, so to one of the windows. ConsoleUi only points. Members are
// destroyed in reverse order: tray icon, connecting, sign-in and main
// window, the state, the application last.
//
// Threads: the GUI thread only.
#pragma once

#include "core/types/RyString.h"

#include <functional>
#include <memory>
#include <vector>

struct ConsoleSessionState;
class RyCheckBox;
class RyCodeEditor;
class RyComboBox;
class RyCompleter;
class RyGuiApplication;
class RyLabel;
class RyLineEdit;
class RyLoadingOverlay;
class RyMenu;
template <typename T>
class RyProxyObjectBrowser;
class RyPlatformIntegration;
class RyPushButton;
class RySpinBox;
class RyStatusLight;
class RySystemTrayIcon;
class RyTabWidget;
class RyTimer;
class RyWidget;
class TrayWindow;
class VpnEndpointListModel;
class VpnEndpointListView;
class VpnHotspotListModel;
class VpnHotspotListView;
class VpnRangeRulesEditor;
namespace halvo {
class HalvoVpnAgentProxy;
}

// Non-owning pointers to the widgets the handlers use, in this order; null
// until the builder that makes the widget ran.
struct ConsoleUi {
    RyWidget* centralWidget = nullptr;
    RyTabWidget* tabs = nullptr;
    RyMenu* sessionMenu = nullptr;
    RyLoadingOverlay* connectingOverlay = nullptr;
    RyWidget* signInCard = nullptr;
    RyCheckBox* customBaseUrlCheck = nullptr;
    RyLineEdit* baseUrlEdit = nullptr;
    RyLineEdit* emailEdit = nullptr;
    RyCompleter* emailCompleter = nullptr;
    RyLineEdit* passwordEdit = nullptr;
    RyPushButton* signInButton = nullptr;
    RyLabel* signInStatusLabel = nullptr;
    RyWidget* vpnUsersPanel = nullptr;
    RyLabel* catalogStatusLabel = nullptr;
    VpnHotspotListModel* vpnModel = nullptr;
    VpnHotspotListView* vpnView = nullptr;
    RyLabel* selectedVpnTitleLabel = nullptr;
    RyLabel* selectedVpnDetailLabel = nullptr;
    RyLabel* vpnUsersStatusLabel = nullptr;
    VpnEndpointListModel* endpointModel = nullptr;
    VpnEndpointListView* endpointView = nullptr;
    RyCheckBox* filteringActiveCheck = nullptr;
    RyComboBox* protocolCombo = nullptr;
    RyComboBox* forwardModeCombo = nullptr;
    RyLineEdit* sourceIpEdit = nullptr;
    RyLineEdit* destinationIpEdit = nullptr;
    RySpinBox* portMinSpin = nullptr;
    RySpinBox* portMaxSpin = nullptr;
    RyCheckBox* routeAllCheck = nullptr;
    RyComboBox* meshTransportCombo = nullptr;
    RyLabel* relayStateLabel = nullptr;
    RyComboBox* rangeModeCombo = nullptr;
    RyLineEdit* allowRangesEdit = nullptr;
    RyLineEdit* blockRangesEdit = nullptr;
    VpnRangeRulesEditor* rangeRulesEditor = nullptr;
    RyPushButton* clearLogButton = nullptr;
    RyLabel* monitorStatusLabel = nullptr;
    RyStatusLight* statusLight = nullptr;
    RyCodeEditor* logView = nullptr;
};

// One row of the connection table: who sends, what, and the handler's name.
struct ConsoleConnection {
    RyString sender;
    RyString signal;
    RyString handler;
    friend bool operator==(const ConsoleConnection&, const ConsoleConnection&) = default;
};

// The handlers the connections run. The console main fills each with a
// default that keeps the program usable without an agent (see
// ConsoleMain.cpp); the agent link, the flows and the views replace theirs
// before the connections are made. An empty handler is skipped.
struct ConsoleHandlers {
    std::function<void(const RyString&)> inspectHotspot;              // VPN id
    std::function<void(const RyString&, bool)> setLocalVpnEnabled;    // VPN id, on
    std::function<void(const RyString&, bool)> setEndpointVpnEnabled; // device id, on
    std::function<void()> refreshHeaderStatus;
    std::function<void()> signIn;
    std::function<void()> signOut;
    std::function<void()> updateFilteringControls;
    std::function<void()> pushFilterSettings;
    std::function<void(int)> onMeshTransportChanged;
    std::function<void()> updateTransportStatus;
    std::function<void()> clearLogAndCounters;
    std::function<void(const RyString&)> connectBackend;  // the object's name
    std::function<void()> onBackendLost;
    std::function<void()> advanceProgressTick;
    std::function<void()> probeBackend;
    std::function<void()> settleWindowChoice;
    std::function<void()> refreshCatalogView;
    std::function<void()> refreshSelectedVpnPanel;
    std::function<void()> updateMonitorStatus;
    std::function<void()> showConnectingWindow;
    std::function<void()> showWindowForState;
    std::function<void()> requestBackendShutdown;
    std::function<void(const RyString&)> appendLogLine;
};

// The intervals of the console's timers and single shots, in ms.
struct ConsoleTimings {
    int progressMs = 320;
    int probeMs = 3000;
    int settleMs = 4000;
    int trayShotMs = 400;
    // After the tray shot: still no notification area means the window of
    // the current page is shown and closing the main window quits.
    int trayCheckMs = 5000;
    int completerHideMs = 120;
};

// Everything one run of the console owns. The state is declared before the
// windows so that it outlives them.
class ConsoleScope {
public:
    ConsoleScope();
    ~ConsoleScope();
    ConsoleScope(const ConsoleScope&) = delete;
    ConsoleScope& operator=(const ConsoleScope&) = delete;

    std::unique_ptr<RyGuiApplication> application;
    std::shared_ptr<ConsoleSessionState> state;
    std::unique_ptr<TrayWindow> mainWindow;
    std::unique_ptr<TrayWindow> signInWindow;
    std::unique_ptr<TrayWindow> connectingWindow;
    std::unique_ptr<RySystemTrayIcon> trayIcon;

    ConsoleUi ui;
    ConsoleHandlers handlers;

    // Children of ui.centralWidget (null before the assembly made them).
    RyProxyObjectBrowser<halvo::HalvoVpnAgentProxy>* proxyBrowser = nullptr;
    RyTimer* progressTimer = nullptr;
    RyTimer* probeTimer = nullptr;

    ConsoleTimings timings;
    // The platform integration; empty: X11. Tests.
    std::function<std::unique_ptr<RyPlatformIntegration>()> integrationFactory;
    // Runs once the state and the default handlers exist, before any
    // connection is made: the agent link, the flows and the views put their
    // handlers into `handlers` here (the probe timer runs
    // handlers.probeBackend).
    std::function<void(ConsoleScope&)> installHandlers;

    bool startHidden = false;
    RyString storedBaseUrl;
    RyString lastEmail;
    std::vector<RyString> emailHistory;

    // Every connection and view callback made, in the order made.
    std::vector<ConsoleConnection> connections;
};

// The control server's base URL the sign-in form starts with.
RyString defaultControlServerBaseUrl();
