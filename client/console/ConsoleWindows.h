// The builders of the console's three windows: the main window's content
// and tabs, the sign-in window and the connecting window with their panels.
//
// Builders create and style widgets only and record the ones the handlers
// need in ConsoleUi; they connect no handlers (the console main does, in
// one place). Every widget belongs to its parent. A style sheet is set only
// when it differs from the widget's current one.
//
// The panel builders take any widget as host; a RyMainWindow host gets the
// panel's layout itself.
//
// Threads: the GUI thread only.
#pragma once

#include "core/types/RyString.h"

struct ConsoleUi;
class RyMainWindow;
class RyWidget;

// "VPNs", "Filtering" and "Monitor" in the main window, with the chrome,
// the "Session" menu, the status text and the status light.
void buildMainWindowContent(RyMainWindow* window, ConsoleUi& ui);

// Title "HALVO VPN", no minimise or maximise box, the window style, then the
// sign-in panel.
void buildSignInWindow(RyMainWindow* window, ConsoleUi& ui);
// Title "HALVO VPN", no minimise or maximise box, the translucent style,
// then the connecting panel.
void buildConnectingWindow(RyMainWindow* window, ConsoleUi& ui);

// Header bar, divider and the sign-in form.
void buildSignInPanel(RyWidget* host, ConsoleUi& ui);
// A filler and the connecting ring (an inactive RyLoadingOverlay).
void buildConnectingPanel(RyWidget* host, ConsoleUi& ui);

// The e-mail edit's placeholder.
RyString emailPlaceholderText();
