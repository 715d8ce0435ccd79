// RyGuiApplication: the application of a GUI process's main thread.
//
// A RyCoreApplication that owns one platform integration, marks its loop as
// the "gui" runtime and runs passes that also pump window input and sleep
// in one wait on the loop's wake event and the window system's socket.
//
// Construction: the core part, the instance slot, the role "gui" with the
// gui flag and a second runtime announcement (observers see "gui runtime
// #<n>"), then the integration (X11 unless a factory is given; none throws
// std::runtime_error "No platform integration available") and its
// initialize. Two applications on one thread are allowed, each with its own
// integration; the slot holds the newest.
//
// A pass: the platform pump (profiler scope kind 0 "platform_pump", lane
// 0), core passes while they answer 0 and the loop runs, the repaint flush,
// the pump again, then the wait when running and the hint is not 0, the
// statistics, and the run-limit check. With a run limit each wait is capped
// at the time left (at least 1 µs), so an idle exec(n) still returns.
//
// Threads: the constructing thread for everything but what RyCoreApplication
// allows from any thread.
#pragma once

#include "core/runtime/RyCoreApplication.h"

#include <functional>
#include <memory>

class RyPlatformIntegration;

class RyGuiApplication : public RyCoreApplication {
public:
    using IntegrationFactory = std::function<std::unique_ptr<RyPlatformIntegration>()>;

    RyGuiApplication();
    // With the integration the factory makes (tests); a null result throws
    // as above.
    explicit RyGuiApplication(const IntegrationFactory& factory);
    // As above with the command line parsed into the argument table
    // (RyCoreApplication's rules); an empty factory is the X11 one.
    RyGuiApplication(int argc, const char* const* argv, const IntegrationFactory& factory = {});
    ~RyGuiApplication() override;

    // The instance slot; with `create` and an empty slot a new application
    // is built on the heap first.
    static RyGuiApplication*& instance(bool create = false);

    RyPlatformIntegration* platformIntegration() const noexcept { return integration_.get(); }

    int exec(int runLimitMicroseconds = 0) override;
    // The GUI wait used by exec: RyCoreApplication::waitForWork with the
    // sleep below.
    void waitForWork(int waitMicroseconds);

    // Hands this application's pending repaints to its windows (the repaint
    // scheduler of its integration; nothing without one).
    void flushPendingRepaints(bool force);

protected:
    void sleepUntilWoken_(int us) override;
    bool inputPendingBeforeSleep_() override;

private:
    void construct_(const IntegrationFactory& factory);
    void pump_();

    std::unique_ptr<RyPlatformIntegration> integration_;
    int inputOnLoop_ = -1;  // the integration's input, in the loop's readiness set
    bool ownsCursorHook_ = false;  // this application set routing's arrow reset
    bool ownsToolTipHooks_ = false;  // this application set routing's tool-tip hooks
};
