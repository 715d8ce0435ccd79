/*
 * Blocks the caller in nested event processing until finish() sets the flag or the application
 * stops running. run() picks its way by context: a local event loop on a fiber slot, plain
 * processEvents() passes without a GUI application, or GUI passes driven by hand. The flag is
 * never cleared, so once finish() was called, run() returns without waiting.
 */
#include "core/gui/app/RyNestedRun.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyFiberPool.h"

RyNestedRun::RyNestedRun() = default;

RyNestedRun::~RyNestedRun() = default;

void RyNestedRun::finish()
{
    finished_ = true;
    if (loop_ != nullptr) {
        loop_->quit();
    }
}

void RyNestedRun::run()
{
    // As a modal run from main before any loop exists: one is made.
    RyCoreApplication* application = RyCoreApplication::instance(true);
    if (application->fiberPool().currentSlot() != nullptr) {
        loop_ = std::make_unique<RyEventLoop>();
        // A return from exec() alone does not end the wait.
        while (!finished_ && application->isRunning()) {
            (void)loop_->exec();
        }
        loop_.reset();
        return;
    }
    auto* gui = dynamic_cast<RyGuiApplication*>(application);
    if (gui == nullptr) {
        while (!finished_ && application->isRunning()) {
            (void)application->processEvents(true);
        }
        return;
    }
    while (!finished_ && gui->isRunning()) {
        if (RyPlatformIntegration* integration = gui->platformIntegration()) {
            (void)integration->processEvents();
        }
        int next = 0;
        while (!finished_ && (next = gui->processEvents(false)) == 0) {
        }
        if (finished_) {
            break;
        }
        gui->flushPendingRepaints(false);
        if (RyPlatformIntegration* integration = gui->platformIntegration()) {
            (void)integration->processEvents();
        }
        // Tested again because the pump above may have called finish().
        if (!finished_ && gui->isRunning()) {
            gui->waitForWork(next);
        }
    }
}
