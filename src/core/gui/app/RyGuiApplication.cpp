/*
 * Runs the main loop of a GUI process and ties it to one platform integration. construct_()
 * publishes the application, makes and initialises the integration, then connects the routing
 * hooks and the input descriptor; the destructor takes these down again. exec() repeats a pass of
 * pumping, core work, repainting and pumping again, then waits through waitForWork(), whose sleep
 * is sleepUntilWoken_(). currentPlatformIntegration() reaches the integration through the instance
 * slot, so with two applications it answers for the one in the slot.
 */
#include "core/gui/app/RyGuiApplication.h"

#include "core/gui/paint/RyRepaintScheduler.h"

#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/routing/RyRoutingHooks.h"
#include "core/gui/tooltip/RyToolTip.h"
#include "core/gui/base/RyWidget.h"

#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/platform/clock/Clock.h"
#include "core/platform/gui/InputWait.h"
#include "core/platform/thread/ThreadScheduling.h"
#include "core/runtime/RyRuntimeProfiler.h"

#include <stdexcept>
#include <string>

namespace {

RyGuiApplication* instanceSlot = nullptr;

// Cuts blanks from both ends: in a blank, "gui" and a newline the first kept index is 1 and the
// last 3, so 3 - 1 + 1 = 3 characters stay. Text of blanks alone gives an empty string.
std::string trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

RyPlatformIntegration* currentPlatformIntegration()
{
    return instanceSlot != nullptr ? instanceSlot->platformIntegration() : nullptr;
}

RyGuiApplication::RyGuiApplication()
{
    construct_([] { return std::unique_ptr<RyPlatformIntegration>(new RyX11PlatformIntegration()); });
}

RyGuiApplication::RyGuiApplication(const IntegrationFactory& factory)
{
    construct_(factory);
}

// An empty factory means X11 here, whereas the constructor that takes nothing but a factory passes
// an empty one on and construct_() throws.
RyGuiApplication::RyGuiApplication(int argc, const char* const* argv, const IntegrationFactory& factory)
    : RyCoreApplication(argc, argv)
{
    if (factory) {
        construct_(factory);
    } else {
        construct_([] { return std::unique_ptr<RyPlatformIntegration>(new RyX11PlatformIntegration()); });
    }
}

// The slot is filled before the factory runs and integration_ before initialize(), so code called
// from initialize() can already use currentPlatformIntegration(). While the factory itself runs,
// that function still gives null.
void RyGuiApplication::construct_(const IntegrationFactory& factory)
{
    instanceSlot = this;
    try {
        setRuntimeRoleAndGui_(RyString(trimmed("gui")), true);
        notifyRuntimeCreated();
        integration_ = factory ? factory() : nullptr;
        if (integration_ == nullptr) {
            throw std::runtime_error("No platform integration available");
        }
        integration_->initialize(this);
        // Routing resets the cursor after an unaccepted move; the window
        // itself skips the arrow it already shows.
        if (!ry::gui::hooks::resetArrowCursor) {
            // Remembers who installed the hook: a second application finds it set and leaves it
            // alone, and the destructor clears just what its own application installed.
            ownsCursorHook_ = true;
            ry::gui::hooks::resetArrowCursor = [](RyWidget* root) {
                if (root != nullptr && root->nativeWindow().window != nullptr) {
                    root->nativeWindow().window->setCursor(CursorType::Arrow);
                }
            };
        }
        // Routing hides the tip on press, key press and leave, and hands it
        // every routed move.
        if (!ry::gui::hooks::hideToolTip && !ry::gui::hooks::toolTipHoverUpdate) {
            ownsToolTipHooks_ = true;
            ry::gui::hooks::hideToolTip = [] { RyToolTip::controller().hideText(); };
            ry::gui::hooks::toolTipHoverUpdate = [](RyWidget* root, RyWidget* hovered, std::int32_t x,
                                                    std::int32_t y) {
                RyToolTip::controller().updateHover(root, hovered, x, y);
            };
        }
        inputOnLoop_ = integration_->inputDescriptor();
        if (inputOnLoop_ >= 0 && !watchInputOnLoop_(inputOnLoop_)) {
            inputOnLoop_ = -1;
        }
    } catch (...) {
        // When a constructor throws, ~RyGuiApplication() does not run, so the slot is released
        // here; otherwise it would point to a dead object.
        if (instanceSlot == this) {
            instanceSlot = nullptr;
        }
        throw;
    }
}

// The input is unwatched while the integration that supplied its descriptor still exists. The slot
// is given up last, and just if it still names this application, as a newer one may have taken it.
RyGuiApplication::~RyGuiApplication()
{
    if (inputOnLoop_ >= 0) {
        unwatchInputOnLoop_(inputOnLoop_);
        inputOnLoop_ = -1;
    }
    if (integration_ != nullptr) {
        integration_->shutdown();
        integration_.reset();
    }
    if (ownsCursorHook_) {
        ry::gui::hooks::resetArrowCursor = nullptr;
    }
    if (ownsToolTipHooks_) {
        ry::gui::hooks::hideToolTip = nullptr;
        ry::gui::hooks::toolTipHoverUpdate = nullptr;
    }
    if (instanceSlot == this) {
        instanceSlot = nullptr;
    }
}

RyGuiApplication*& RyGuiApplication::instance(bool create)
{
    if (instanceSlot == nullptr && create) {
        new RyGuiApplication();  // stores itself in the slot; never freed
    }
    return instanceSlot;
}

void RyGuiApplication::flushPendingRepaints(bool force)
{
    // This application's own windows: with two applications on one thread
    // the current integration may be the other one's.
    if (integration_ != nullptr) {
        if (RyRepaintScheduler* scheduler = integration_->repaintScheduler()) {
            scheduler->flushPendingRepaints(force);
        }
    }
}

void RyGuiApplication::pump_()
{
    // One local list serves both loops, so a profiler added during the pump gets no end without a
    // begin. Closing runs backwards to mirror the opening order.
    const std::vector<RyRuntimeProfiler*> profilers = loopProfilers();
    for (RyRuntimeProfiler* profiler : profilers) {
        profiler->beginScope(0, "platform_pump", 0);
    }
    (void)integration_->processEvents();
    for (auto it = profilers.rbegin(); it != profilers.rend(); ++it) {
        (*it)->endScope(0, "platform_pump", 0);
    }
}

int RyGuiApplication::exec(int runLimitMicroseconds)
{
    ry::plat::setCurrentThreadPriority(ry::plat::ThreadPriority::Highest);
    ry::plat::gui::setFineTimerSlack();
    execPrologue_();
    const std::int64_t startNs = ry::plat::steadyNanoseconds();
    std::int64_t previousEndNs = startNs;
    while (isRunning()) {
        const std::int64_t passStartNs = ry::plat::steadyNanoseconds();
        pump_();
        int hint = processEvents(false);
        // A hint of 0 asks for another core pass at once. The repaint flush waits until these
        // passes end, so the changes they make share one flush.
        while (hint == 0 && isRunning()) {
            hint = processEvents(false);
        }
        flushPendingRepaints(false);
        pump_();
        const std::int64_t busyEndNs = ry::plat::steadyNanoseconds();
        if (isRunning() && hint != 0) {
            int wait = hint;
            if (runLimitMicroseconds > 0) {
                // Without the cap an idle loop with no timer would wait
                // forever and never see its run limit.
                const std::int64_t leftUs = runLimitMicroseconds - (busyEndNs - startNs) / 1000;
                // With a limit of 5000 and 1200 used, 3800 is left: a hint of -1 (no timer) waits
                // 3800, a hint of 500 stays 500 and one of 9000 is cut to 3800. Past the limit the
                // wait is 1.
                const int capped = static_cast<int>(leftUs < 1 ? 1 : leftUs);
                wait = wait < 0 ? capped : (wait < capped ? wait : capped);
            }
            waitForWork(wait);
        }
        const std::int64_t nowNs = ry::plat::steadyNanoseconds();
        recordIteration_((busyEndNs - passStartNs) / 1000, (nowNs - previousEndNs) / 1000);
        previousEndNs = nowNs;
        // Checked at the end of a pass, so even a tiny limit lets the pass finish, and a long pass
        // can overrun it.
        if (runLimitMicroseconds > 0 && (nowNs - startNs) / 1000 >= runLimitMicroseconds) {
            return exitCode();
        }
    }
    return exitCode();
}

void RyGuiApplication::waitForWork(int waitMicroseconds)
{
    RyCoreApplication::waitForWork(waitMicroseconds);
}

bool RyGuiApplication::inputPendingBeforeSleep_()
{
    // Input XCB already read sits in its buffer and never makes the socket
    // readable.
    return integration_ != nullptr && integration_->prepareToSleep();
}

void RyGuiApplication::sleepUntilWoken_(int us)
{
    // Input XCB already read sits in its buffer and never makes the socket
    // readable: take it first, and do not sleep over it.
    if (integration_ != nullptr && integration_->prepareToSleep()) {
        return;
    }
    const int inputFd = integration_ != nullptr ? integration_->inputDescriptor() : -1;
    // Microseconds become nanoseconds: -1 stays -1 and sets no time limit, 0 becomes 1000, 250
    // becomes 250000. The cast comes before the product, which would overflow a 32-bit int from
    // 2147484 µs on.
    const std::int64_t timeoutNs = us < 0 ? -1 : static_cast<std::int64_t>(us < 1 ? 1 : us) * 1000;
    (void)ry::plat::gui::waitForReadable(wakeDescriptor_(), inputFd, timeoutNs);
    consumeWake_();
}
