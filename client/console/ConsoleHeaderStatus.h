// ConsoleHeaderStatus: everything refreshHeaderStatus derives from the
// session state in one pass (the three status lines and their tones, what
// the sign-in form lets the user edit, the status bar's message, the
// monitor line, the window choice and the connection notice), the
// connecting window's progress line, and the show operations of the three
// windows.
//
// A shown window is centred in the work area of its monitor (the connecting
// and sign-in windows), restored when minimised, brought forward and asked
// to become the active one; the window system may refuse the activation,
// which is no fault.
//
// Texts from the agent are shown as plain text. Main thread only.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"

#include <functional>

class ConsoleScope;
class ConsoleMonitor;
class TrayWindow;

// The top-left corner that centres a width x height window in `workArea`:
// its origin plus half the free space, never less than the origin (a
// window larger than the area starts at its corner).
RyPoint centredTopLeft(const RyRect& workArea, int width, int height);

class ConsoleHeaderStatus {
public:
    ConsoleHeaderStatus(ConsoleScope& scope, ConsoleMonitor& monitor);

    void refreshHeaderStatus();
    void updateProgressText();
    void advanceProgressTick();
    void settleWindowChoice();
    void showWindowForState();
    void focusSignInField(bool preferPassword);

    void showMainWindow();
    void showConnectingWindow();
    void showSignInWindow();
    void hideAllWindows();

private:
    void setOverlayActive_(bool active);
    void hideSuggestions_();
    static void hideIfVisible_(TrayWindow* window);
    static void bringForward_(TrayWindow* window, bool centre);
    // Centres the window in the work area of the monitor nearest to it; a
    // window whose frame cannot be read is centred by its size in the
    // desktop's work area.
    static void centreInWorkArea_(TrayWindow* window);

    ConsoleScope& scope_;
    ConsoleMonitor& monitor_;
};
