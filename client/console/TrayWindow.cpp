#include "client/console/TrayWindow.h"

#include "client/console/ConsoleAgentLink.h"
#include "core/gui/events/CloseEvent.h"

TrayWindow::TrayWindow(const RyString& title, int width, int height, bool hideOnClose)
    : RyMainWindow(title, width, height), hideOnClose_(hideOnClose)
{
}

TrayWindow::TrayWindow(const std::u16string& title, int width, int height, bool hideOnClose)
    : RyMainWindow(title, width, height), hideOnClose_(hideOnClose)
{
}

TrayWindow::~TrayWindow()
{
    // A child on its way out may still reach the window (a completer hides
    // its pop-up); the base releases the native window before the children
    // go, so they go first.
    while (!children().isEmpty()) {
        delete children().at(children().size() - 1);
    }
}

void TrayWindow::closeEvent(CloseEvent* event)
{
    if (event == nullptr || consoleQuitting() || !hideOnClose_) {
        return;
    }
    event->ignore();
    hide();
}
