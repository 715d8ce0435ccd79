/*
 * Checks what a profiler records, both when fed by hand and when attached to an application's
 * loop. Samples go into a bounded ring that takeSamples() empties, so each check works on what was
 * recorded since the last read. The loop tests post work, run the loop and compare the samples by
 * name, kind and order. The last test leaves the profiler attached and lets the application's
 * destruction disable and unregister it.
 */
#include "core/runtime/RuntimeProfiler.h"

#include "core/platform/clock/Clock.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyLoopMonitor.h"
#include "core/runtime/RyTimer.h"
#include "support/loop/LoopPasses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::runPasses;

struct Seen {
    std::string name;
    int kind;
    int value;
    std::int64_t durationUs;
};

// Drains the profiler, so call it once per check. Names become std::string and compare by content,
// not by address.
std::vector<Seen> seen(RuntimeProfiler& profiler)
{
    std::vector<Seen> result;
    for (const ProfileSample& sample : profiler.takeSamples()) {
        result.push_back(Seen{sample.name, sample.kind, sample.value, sample.durationUs});
    }
    return result;
}

TEST(RuntimeProfilerTest, RingKeepsCapacityMinusOneAndCountsTheRestAsDropped)
{
    auto profiler = RuntimeProfiler::create(4, RuntimeProfiler::Flags{});
    EXPECT_TRUE(RuntimeProfiler::isRegistered(profiler.get()));
    // Capacity 4 holds 3 samples: durations 0, 1 and 2 are kept, and 3, 4 and 5 are refused and
    // counted. A full ring drops the newest sample rather than overwriting the oldest.
    for (int i = 0; i < 6; ++i) {
        profiler->recordSample(1, "posted_event", i, 2);
    }
    EXPECT_EQ(profiler->droppedSamples(), 3u);
    std::vector<ProfileSample> first;
    {
        // Take one by reading all, then check one more fits after a read.
        first = profiler->takeSamples();
    }
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].durationUs, 0);
    EXPECT_EQ(first[2].durationUs, 2);
    // Reading made room, so this one is stored. The dropped count stays at 3, because reading does
    // not reset it.
    profiler->recordSample(3, "timer", 10, 2);
    EXPECT_EQ(profiler->droppedSamples(), 3u) << "a sample was refused after the reader made room";
    const auto next = profiler->takeSamples();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_STREQ(next[0].name, "timer");

    RuntimeProfiler::Flags inactive;
    inactive.active = false;
    // Flags can change on a live profiler; from here on recordSample() must store nothing.
    profiler->setFlags(inactive);
    profiler->recordSample(1, "posted_event", 1, 2);
    EXPECT_TRUE(profiler->takeSamples().empty()) << "an inactive profiler recorded";
}

// Accepts types from 100 up itself, so the test's event counts as handled; lower types keep the
// base behaviour.
class EventTaker : public RyObject {
public:
    bool event(RyEvent* event) override { return event->type() >= 100 || RyObject::event(event); }
};

TEST(RuntimeProfilerTest, LoopScopesNestAndTimersGetTheirOwn)
{
    struct Case {
        const char* name;
        bool timing;
    };
    for (const Case c : {Case{"timing", true}, Case{"no timing", false}}) {
        SCOPED_TRACE(c.name);
        RyCoreApplication app;
        RuntimeProfiler::Flags flags;
        flags.timing = c.timing;
        auto profiler = RuntimeProfiler::create(64, flags);
        app.addRuntimeProfiler(profiler.get());
        EventTaker receiver;
        RuntimeProfiler::CurrentScope inside;
        app.postEvent([&] {
            RyEvent event(100);
            RyObject::sendEvent(&receiver, &event);
            // Read after sendEvent() has returned: the inner object_event scope is closed, so the
            // enclosing posted_event must be the current one again.
            inside = profiler->currentScope();
        });
        runPasses(app);
        RyTimer timer(nullptr);
        timer.setInterval(0);
        timer.setSingleShot(true);
        timer.start();
        // Spins for 5000 ns, or 5 microseconds, so the clock has moved on from the timer's start
        // before the next passes run.
        const std::int64_t start = ry::plat::steadyNanoseconds();
        while (ry::plat::steadyNanoseconds() - start < 5000) {
        }
        runPasses(app);
        const std::vector<Seen> samples = seen(*profiler);
        // Fatal, because the lines below index three elements. A nested scope ends before the one
        // around it, which puts object_event ahead of posted_event.
        ASSERT_EQ(samples.size(), 3u);
        EXPECT_EQ(samples[0].name, "object_event");
        EXPECT_EQ(samples[0].kind, 2);
        EXPECT_EQ(samples[0].value, 2);
        EXPECT_EQ(samples[1].name, "posted_event");
        EXPECT_EQ(samples[1].kind, 1);
        EXPECT_EQ(samples[1].value, 2);
        EXPECT_EQ(samples[2].name, "timer");
        EXPECT_EQ(samples[2].kind, 3);
        EXPECT_EQ(samples[2].value, 2);
        if (c.timing) {
            EXPECT_EQ(inside.kind, 1) << "the open posted_event scope was not published";
            EXPECT_STREQ(inside.name, "posted_event");
        } else {
            // Without timing the samples still arrive, but with zero durations, and no open scope
            // is published.
            for (const Seen& sample : samples) {
                EXPECT_EQ(sample.durationUs, 0) << sample.name;
            }
            EXPECT_EQ(inside.kind, 5);
            EXPECT_EQ(inside.value, 2);
            EXPECT_EQ(inside.sequence, 0u);
        }
        EXPECT_TRUE(profiler->isBound());
        EXPECT_EQ(profiler->boundThreadHash(), app.threadHash());
        EXPECT_EQ(RuntimeProfiler::currentThreadProfiler(), profiler.get());
        // The profiler is declared after the application and so dies first; the application must
        // not keep its raw pointer.
        app.removeRuntimeProfiler(profiler.get());
    }
}

class ProfilerCountingMonitor : public RyLoopMonitor {
public:
    void tick() override { ++ticks; }
    void detach() override { ++detaches; }
    void loadSample(const LoadSample&) override { ++samples; }
    int ticks = 0;
    int detaches = 0;
    int samples = 0;
};

TEST(RuntimeProfilerTest, ApplicationTeardownDisablesAndUnregistersItsProfilers)
{
    auto profiler = RuntimeProfiler::create(8, RuntimeProfiler::Flags{});
    // Both outlive the inner block, so the effects of the application's destructor can be read
    // afterwards.
    ProfilerCountingMonitor monitor;
    {
        RyCoreApplication app;
        app.addRuntimeProfiler(profiler.get());
        app.addLoopMonitor(&monitor);
        // Queued before exec(), which would otherwise have nothing to make it return.
        app.postEvent([&app] { app.quit(); });
        app.exec();
        EXPECT_GT(monitor.ticks, 0);
        EXPECT_GT(monitor.samples, 0) << "no load sample reached the monitor";
        EXPECT_TRUE(profiler->isEnabled());
    }
    // Nothing was removed by hand, so these results come from the application's destruction alone.
    // The monitor must be detached exactly once.
    EXPECT_FALSE(profiler->isEnabled());
    EXPECT_FALSE(RuntimeProfiler::isRegistered(profiler.get()));
    EXPECT_EQ(monitor.detaches, 1);
}

}  // namespace
