// The protected hooks a derived loop (the GUI application) builds its own
// passes from: re-announcing the runtime with a new role and the gui flag,
// exec's start-up and the per-iteration statistics.
#include "core/runtime/RyCoreApplication.h"

#include "core/runtime/LoadSample.h"
#include "core/runtime/RuntimeObserver.h"
#include "core/runtime/RyLoopMonitor.h"
#include "core/runtime/RyRuntimeProfiler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps copies of the descriptors, so they can still be compared after the application that
// announced them is gone.
class RecordingObserver : public RuntimeObserver {
public:
    void runtimeCreated(RyCoreApplication*, const RuntimeDescriptor& descriptor) override
    {
        created.push_back(descriptor);
    }
    void runtimeDestroyed(const RuntimeDescriptor& descriptor) override { destroyed.push_back(descriptor); }

    std::vector<RuntimeDescriptor> created;
    std::vector<RuntimeDescriptor> destroyed;
};

class CountingMonitor : public RyLoopMonitor {
public:
    void tick() override { ++ticks; }
    void detach() override {}
    void loadSample(const LoadSample&) override { ++samples; }

    int ticks = 0;
    int samples = 0;
};

class BindingProfiler : public RyRuntimeProfiler {
public:
    // Decides whether loopProfilers() lists this profiler and whether an iteration binds it, while
    // isEnabled() stays true in both cases.
    bool recordsLoopActivity() const override { return records; }
    bool isEnabled() const override { return true; }
    void bindToCurrentThread() override { ++binds; }
    void beginScope(int, const char*, std::int64_t) override {}
    void endScope(int, const char*, std::int64_t) override {}
    void onWorkItemStarted(int, bool) override {}
    void onWorkItemFinished(int, bool, std::int64_t) override {}

    bool records = true;
    int binds = 0;
};

// What a GUI application does in its constructor, and the start and end of
// one of its iterations.
class DerivedLoop : public RyCoreApplication {
public:
    // The base constructor has already announced the runtime as "core" by the time this body runs,
    // so the call below is a second announcement. The role and flag must be set first, because the
    // announcement carries the descriptor as it stands at that moment.
    DerivedLoop()
    {
        setRuntimeRoleAndGui_("gui", true);
        notifyRuntimeCreated();
    }
    void runOneIteration(std::int64_t busyUs, std::int64_t wallUs)
    {
        execPrologue_();
        recordIteration_(busyUs, wallUs);
    }
    std::size_t loopProfilerCount() const { return loopProfilers().size(); }
};

TEST(RyCoreApplicationHooks, SecondAnnouncementCarriesTheNewRoleAndTheGuiFlag)
{
    RecordingObserver observer;
    // Registered before the application exists and removed after its scope ends; otherwise the
    // first announcement or the destruction would be missed.
    RuntimeObserver::addObserver(&observer);
    std::uint64_t number = 0;
    {
        DerivedLoop app;
        // Saved now because the label is checked after the application has been destroyed.
        number = app.instanceNumber();
        EXPECT_TRUE(app.runtimeDescriptor().gui);
    }
    RuntimeObserver::removeObserver(&observer);
    ASSERT_EQ(observer.created.size(), 2u);
    EXPECT_EQ(observer.created[0].role, "core");
    EXPECT_FALSE(observer.created[0].gui);
    EXPECT_EQ(observer.created[1].role, "gui");
    EXPECT_EQ(observer.created[1].label, "gui runtime #" + std::to_string(number));
    EXPECT_TRUE(observer.created[1].gui);
    ASSERT_EQ(observer.destroyed.size(), 1u);
    // Destruction reports the descriptor as last announced, with the gui role, not the one from
    // construction.
    EXPECT_TRUE(observer.destroyed[0] == observer.created[1]);

    // The gui flag belongs to one instance, so an application made afterwards starts without it.
    RyCoreApplication plain;
    EXPECT_FALSE(plain.runtimeDescriptor().gui);
}

TEST(RyCoreApplicationHooks, IterationHooksFeedMonitorsProfilersAndStatistics)
{
    DerivedLoop app;
    CountingMonitor monitor;
    BindingProfiler loopProfiler;
    BindingProfiler quietProfiler;
    // Set before registration, so that just one of the two profilers counts as a loop profiler.
    quietProfiler.records = false;
    app.addLoopMonitor(&monitor);
    app.addRuntimeProfiler(&loopProfiler);
    app.addRuntimeProfiler(&quietProfiler);
    EXPECT_EQ(app.loopProfilerCount(), 1u);

    // 30 is the busy time and 120 the wall time; they must come back as lastPassBusyUs and
    // lastIterationUs, not swapped.
    app.runOneIteration(30, 120);
    EXPECT_EQ(monitor.ticks, 1);
    EXPECT_EQ(monitor.samples, 1);
    EXPECT_EQ(loopProfiler.binds, 1);
    EXPECT_EQ(quietProfiler.binds, 0) << "a profiler not recording loop activity was bound";
    EXPECT_EQ(app.loopStatistics().lastPassBusyUs(), 30);
    EXPECT_EQ(app.loopStatistics().lastIterationUs(), 120);

    // The application is declared first and so destroyed last; it must let go of these stack
    // objects before they disappear.
    app.removeRuntimeProfiler(&quietProfiler);
    app.removeRuntimeProfiler(&loopProfiler);
    app.removeLoopMonitor(&monitor);
}

}  // namespace
