// ConsoleHeaderStatus: everything refreshHeaderStatus derives from the
// session state in one pass (the three status lines and their tones, what
// the sign-in form lets the user edit, the status bar's message, the
// monitor line, the window choice and the connection notice), the
// connecting window's progress line, and the show operations of the three
// windows.
//
// Texts from the agent are shown as plain text. Main thread only.
#pragma once

#include <functional>

class ConsoleScope;
class ConsoleMonitor;
class TrayWindow;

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
    static void bringForward_(TrayWindow* window);

    ConsoleScope& scope_;
    ConsoleMonitor& monitor_;
};
