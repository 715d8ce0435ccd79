// DesktopNotifier: the console's "Connected to" notice as a desktop
// notification (org.freedesktop.Notifications over the session bus, through
// the framework's notifier): app name "HALVO VPN Console", no replacement,
// icon "dialog-information", summary "HALVO VPN", 10 s. The name is plain
// text: a server that reads body markup gets "&", "<" and ">" escaped.
// Without a bus or a server the framework logs one line and shows nothing;
// nothing is retried.
//
// Main thread only (the thread whose loop watches the bus).
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class RyDesktopNotifier;

class DesktopNotifier {
public:
    // An empty address: the user's session bus (the process's notifier).
    explicit DesktopNotifier(std::string busAddress = {});
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // `done` gets the server's id, 0 when nothing was shown.
    void announceConnected(const RyString& name, std::function<void(std::uint32_t)> done = {});

private:
    std::unique_ptr<RyDesktopNotifier> own_;
};
