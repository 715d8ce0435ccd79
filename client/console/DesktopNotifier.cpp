/*
 * Sends the notice through a privately owned notifier, which exists only when a bus address was
 * given, or else through the one shared by the process.
 */
#include "client/console/DesktopNotifier.h"

#include "core/gui/tray/RyDesktopNotifier.h"

#include <utility>

DesktopNotifier::DesktopNotifier(std::string busAddress)
{
    if (!busAddress.empty())
        own_ = std::make_unique<RyDesktopNotifier>(std::move(busAddress));
}

// Defined here because unique_ptr can delete RyDesktopNotifier only where its type is complete.
DesktopNotifier::~DesktopNotifier() = default;

void DesktopNotifier::announceConnected(const RyString& name, std::function<void(std::uint32_t)> done)
{
    ry::plat::gui::NotificationRequest request;
    request.appName = "HALVO VPN Console";
    request.replacesId = 0;
    request.icon = "dialog-information";
    request.summary = "HALVO VPN";
    request.body = ("Connected to " + name).toStdString();
    request.timeoutMs = 10000;
    RyDesktopNotifier& notifier = own_ ? *own_ : RyDesktopNotifier::processNotifier();
    notifier.notify(request, [done = std::move(done)](std::uint32_t id) {
        // Callers may leave the callback out, and calling an empty std::function throws.
        if (done)
            done(id);
    });
}
