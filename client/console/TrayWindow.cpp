/*
 * Decides in closeEvent whether a window closes or only hides, from the window's own flag and one
 * atomic that all TrayWindow objects share.
 */
#include "client/console/TrayWindow.h"

#include "core/gui/events/CloseEvent.h"

#include <atomic>

namespace {

std::atomic<bool> trayWindowQuitting{false};

}  // namespace

TrayWindow::TrayWindow(const RyString& title, int width, int height, bool hideOnClose)
    : RyMainWindow(title, width, height), hideOnClose_(hideOnClose)
{
}

TrayWindow::TrayWindow(const std::u16string& title, int width, int height, bool hideOnClose)
    : RyMainWindow(title, width, height), hideOnClose_(hideOnClose)
{
}

bool TrayWindow::quitting() noexcept
{
    return trayWindowQuitting.load(std::memory_order_relaxed);
}

void TrayWindow::setQuitting(bool quitting) noexcept
{
    // Relaxed order is enough because the flag publishes no other data.
    trayWindowQuitting.store(quitting, std::memory_order_relaxed);
}

void TrayWindow::closeEvent(CloseEvent* event)
{
    // Returning leaves the event as it arrived, so the close goes on.
    if (event == nullptr || quitting() || !hideOnClose_) {
        return;
    }
    event->ignore();
    hide();
}
