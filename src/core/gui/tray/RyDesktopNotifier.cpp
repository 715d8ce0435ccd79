/*
 * Runs a session bus connection on the application's loop. Once notify or process has used the
 * bus, three steps follow: a pending warning is logged, the descriptor watch is matched to what
 * the bus now waits for, and the deadline timer is set anew. Readiness and the timer both lead
 * back to onReady_. self_ is a shared cell pointing at this object; the destructor nulls it, so
 * late callbacks and methods still on the stack can tell that the object is gone.
 */
#include "core/gui/tray/RyDesktopNotifier.h"

#include "core/base/RyLogStream.h"
#include "core/platform/thread/WaitHandle.h"
#include "core/runtime/RyCoreApplication.h"

#include <algorithm>

// Milliseconds become microseconds, 250 to 250000, widened first so the product cannot overflow
// int; zero and negative values pass 0.
RyDesktopNotifier::RyDesktopNotifier(std::string address, int callTimeoutMs)
    : bus_(std::make_unique<ry::plat::gui::SessionBusNotifier>(
          std::move(address), callTimeoutMs > 0 ? static_cast<std::uint64_t>(callTimeoutMs) * 1000u : 0u)),
      self_(std::make_shared<RyDesktopNotifier*>(this))
{
}

// The cell is nulled before anything is cancelled, so a delivery that is already queued finds null
// and does nothing.
RyDesktopNotifier::~RyDesktopNotifier()
{
    *self_ = nullptr;
    watch_.unwatch();
    if (deadlineTimer_ != 0) {
        (void)RyCoreApplication::removeTimerIfRegistered(deadlineApp_, deadlineAppInstance_, deadlineTimer_);
    }
}

void RyDesktopNotifier::rearmDeadline_()
{
    if (deadlineTimer_ != 0) {
        (void)RyCoreApplication::removeTimerIfRegistered(deadlineApp_, deadlineAppInstance_, deadlineTimer_);
        deadlineTimer_ = 0;
    }
    const std::int64_t due = bus_->nextDeadlineUs();
    RyCoreApplication* application = RyCoreApplication::instance();
    if (due < 0 || application == nullptr) {
        return;
    }
    const std::weak_ptr<RyDesktopNotifier*> weak = self_;
    // One more millisecond: sd-bus counts a call timed out only after its
    // deadline.
    const std::int64_t us = std::min<std::int64_t>(due + 1000, 2'000'000'000);
    // The cap of 2000 s keeps the microseconds within int. Firing before a later deadline does no
    // harm, since onReady_ arms the timer again.
    deadlineTimer_ = application->addTimer(
        [weak] {
            if (auto held = weak.lock(); held != nullptr && *held != nullptr) {
                (*held)->deadlineTimer_ = 0;
                (*held)->onReady_();
            }
        },
        static_cast<int>(us), true, 1);
    // Kept with the timer's id because removal must name the application the timer was added to,
    // not the one current by then.
    deadlineApp_ = application;
    deadlineAppInstance_ = application->instanceNumber();
}

RyDesktopNotifier& RyDesktopNotifier::processNotifier()
{
    // Reachable for the whole run; its watch ends with the application.
    static RyDesktopNotifier* notifier = new RyDesktopNotifier();
    return *notifier;
}

void RyDesktopNotifier::notify(const ry::plat::gui::NotificationRequest& request, Done done)
{
    // A local copy keeps the cell readable even if this object is deleted during the call, when
    // self_ itself is gone.
    const std::shared_ptr<RyDesktopNotifier*> alive = self_;
    bus_->notify(request, std::move(done));
    if (*alive == nullptr) {
        return;
    }
    logWarning_();
    rewatch_();
    rearmDeadline_();
}

void RyDesktopNotifier::logWarning_()
{
    const std::string line = bus_->takeWarning();
    if (!line.empty()) {
        RY_LOG_WARNING("ry.core.gui.notifier") << line;
    }
}

void RyDesktopNotifier::rewatch_()
{
    const int fd = bus_->fileDescriptor();
    const std::uint32_t interest = bus_->waitInterest() | ry::plat::kWaitReadable;
    if (fd == watchedFd_ && watch_) {
        if (interest != interest_) {
            // When the interest cannot be changed in place, control falls through and the watch is
            // made afresh.
            if (watch_.setInterest(interest)) {
                interest_ = interest;
                return;
            }
        } else {
            return;
        }
    }
    watch_.unwatch();
    watchedFd_ = -1;
    RyCoreApplication* application = RyCoreApplication::instance();
    if (fd < 0 || application == nullptr) {
        return;
    }
    const std::weak_ptr<RyDesktopNotifier*> weak = self_;
    RyIoDispatcher& dispatcher = application->ioDispatcher();
    const std::uint64_t id = dispatcher.watchHandle(
        ry::plat::WaitHandle::levelReadiness(fd, interest),
        [application](std::function<void()> delivery) { application->postEventOnLane(std::move(delivery), 1); },
        [weak] {
            if (auto held = weak.lock(); held != nullptr && *held != nullptr) {
                (*held)->onReady_();
            }
        });
    // On id 0 watchedFd_ stays -1, so the next rewatch_ tries again.
    if (id != 0) {
        watch_ = dispatcher.watchRef(id);
        watchedFd_ = fd;
        interest_ = interest;
    }
}

void RyDesktopNotifier::onReady_()
{
    const std::shared_ptr<RyDesktopNotifier*> alive = self_;
    (void)bus_->process();
    if (*alive == nullptr) {
        return;  // a done callback deleted this notifier
    }
    logWarning_();
    rewatch_();
    rearmDeadline_();
}
