#include "client/console/ConsoleUi.h"

#include "client/common/HalvoVpnAgentProxy.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/TrayWindow.h"
#include "core/gui/RySystemTrayIcon.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/remote/RyProxyObjectBrowser.h"

ConsoleScope::ConsoleScope() = default;

ConsoleScope::~ConsoleScope()
{
    // The flows behind the handlers reach the state, the windows and the
    // application: they go while those still exist.
    handlers = ConsoleHandlers{};
    trayIcon.reset();
    connectingWindow.reset();
    signInWindow.reset();
    mainWindow.reset();
    state.reset();
    application.reset();
}

RyString defaultControlServerBaseUrl()
{
    return RyString(HALVO_COORD_DEFAULT_BASE_URL);
}
