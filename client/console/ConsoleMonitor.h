// ConsoleMonitor: the "Monitor" tab's summary line, the status light and
// "Clear Log", the small state signals of the agent ("stats", "tunState",
// "wsState", "clientConfigState", "assignedNetworkState") and the notice
// "Connected to" for a VPN connection the user did not start here.
//
// The notice sends the console to the notification area; without a tray
// owner the main window is shown instead (the notice is still sent), so the
// console never ends up with no way back to it.
//
// Main thread only.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <functional>

class ConsoleScope;
class DesktopNotifier;

class ConsoleMonitor {
public:
    struct Hooks {
        std::function<RyString(const RyString&)> hotspotTitle;
        std::function<void()> showMainWindow;
        std::function<void()> hideAllWindows;
        // Whether a notification area owner exists.
        std::function<bool()> trayAvailable;
    };

    ConsoleMonitor(ConsoleScope& scope, DesktopNotifier* notifier, Hooks hooks);

    void onStats(std::int32_t rx, std::int32_t tx, std::int32_t drop);
    void onTunState(bool open, const RyString& text);
    void onWsState(std::int32_t code, const RyString& text);
    void onClientConfigState(const RyString& clientId, bool useServerNetwork);
    void onAssignedNetworkState(const RyString& address, const RyString& subnet, const RyString& gateway);

    void updateMonitorStatus();
    void clearLogAndCounters();
    bool shouldAnnounceConnection() const;
    void announceConnection();

private:
    ConsoleScope& scope_;
    DesktopNotifier* notifier_;
    Hooks hooks_;
};
