// RyDesktopNotifier: desktop notifications for the GUI thread. A session
// bus notifier (Notifier.h) whose connection is watched on the thread's
// application (its I/O dispatcher, level readiness), so answers are read
// on the loop and the thread never waits for the service. Without a bus or
// service one warning line is logged (category "ry.core.gui.notifier") and
// nothing is shown.
//
// Threads: the GUI thread (the application whose loop watches the bus).
#pragma once

#include "core/platform/gui/Notifier.h"
#include "core/runtime/RyIoDispatcher.h"

#include <cstdint>
#include <memory>
#include <string>

class RyCoreApplication;

class RyDesktopNotifier : public ry::plat::gui::Notifier {
public:
    // An empty address: the user's session bus. callTimeoutMs 0: the bus's
    // default (25 s); a call unanswered that long ends with 0 and the
    // warning line.
    explicit RyDesktopNotifier(std::string address = {}, int callTimeoutMs = 0);
    ~RyDesktopNotifier() override;
    RyDesktopNotifier(const RyDesktopNotifier&) = delete;
    RyDesktopNotifier& operator=(const RyDesktopNotifier&) = delete;

    void notify(const ry::plat::gui::NotificationRequest& request, Done done) override;

    // The process's notifier on the user's session bus (made on first use,
    // never destroyed).
    static RyDesktopNotifier& processNotifier();

    const ry::plat::gui::SessionBusNotifier& bus() const noexcept { return *bus_; }

private:
    void rewatch_();
    void onReady_();
    void logWarning_();
    // A timer at the earliest call deadline, so a time-out is noticed with
    // no traffic on the bus.
    void rearmDeadline_();

    std::unique_ptr<ry::plat::gui::SessionBusNotifier> bus_;
    RyIoDispatcher::WatchRef watch_;
    int watchedFd_ = -1;
    std::uint32_t interest_ = 0;
    int deadlineTimer_ = 0;
    RyCoreApplication* deadlineApp_ = nullptr;
    std::uint64_t deadlineAppInstance_ = 0;
    // Held weakly by deliveries already posted when this goes.
    std::shared_ptr<RyDesktopNotifier*> self_;
};
