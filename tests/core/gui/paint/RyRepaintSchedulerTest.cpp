// The repaint scheduler over a fake window layer and clock: the region
// merge, the pacing of large repaints, the flush timer and the clean-up of
// destroyed windows; then the live-resize steps with injected records.
#include "core/gui/paint/RyRepaintScheduler.h"

#include "core/gui/paint/RyRepaint.h"
#include "core/gui/paint/RyRepaintTrace.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/gui/FakeRepaintHost.h"
#include "support/gui/FakeRepaintIntegration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <vector>

namespace {

using ry::test::FakeRepaintHost;
using Handle = RyRepaintScheduler::Handle;

// A made-up window id, used as a key in the fake host and in the scheduler.
constexpr Handle kWindow = 0x400001;

// Counts what the scheduler reports to the performance trace, for one test.
class TraceCounts {
public:
    TraceCounts()
    {
        // The sink captures this object, so it must be removed before the object dies. The
        // previous sink is kept for the destructor to put back.
        previous_ = RyRepaintTrace::setSink([this](std::string_view name) { ++counts_[std::string(name)]; });
    }
    ~TraceCounts() { RyRepaintTrace::setSink(std::move(previous_)); }
    // A name that was never reported counts as 0. The lookup adds no entry, so checking a count
    // leaves the map unchanged.
    int operator[](const std::string& name) const
    {
        const auto it = counts_.find(name);
        return it != counts_.end() ? it->second : 0;
    }

private:
    std::map<std::string, int> counts_;
    RyRepaintTrace::Sink previous_;
};

// Copies the region into a vector, in its own order, so that it can be compared with an expected
// list in one step.
std::vector<RyDirtyRect> rectsOf(const RyDirtyRegion& region)
{
    std::vector<RyDirtyRect> rects;
    for (int i = 0; i < region.count(); ++i) {
        rects.push_back(region.at(i));
    }
    return rects;
}

// Runs the thread's loop until `done` holds; false when it did not within
// 10 s (a hang is reported, not waited out).
template <typename Done>
bool runLoopUntil(RyCoreApplication& app, Done done)
{
    // Measured on the real clock, because the fake host's clock moves only when a test advances
    // it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        (void)app.processEvents(true);
    }
    return true;
}

// The added rectangles are given as origin and size, the expected ones as left, top, right and
// bottom edges.
struct RegionCase {
    const char* name;
    std::vector<RyRect> added;
    std::vector<RyDirtyRect> expected;
};

TEST(RyRepaintScheduler, RegionMergesAsSpecifiedTable)
{
    std::vector<RyRect> eightApart;
    std::vector<RyDirtyRect> eightExpected;
    // The rectangles are 10 wide and start 100 apart, so none touch. Eight of them fill the
    // region, and a further one has to join an existing rectangle.
    for (int i = 0; i < 8; ++i) {
        eightApart.emplace_back(i * 100, 0, 10, 10);
        eightExpected.push_back(RyDirtyRect{i * 100, 0, i * 100 + 10, 10});
    }
    // The ninth lies nearest the fourth rectangle (grows it least).
    std::vector<RyRect> nine = eightApart;
    // Joining the fourth stretches 300..310 to 300..330, which is 20 more. Joining the fifth would
    // stretch 400..410 back to 320, which is 80 more.
    nine.emplace_back(320, 0, 10, 10);
    std::vector<RyDirtyRect> nineExpected = eightExpected;
    nineExpected[3] = RyDirtyRect{300, 0, 330, 10};
    // Equally far from the third and fourth: the earlier one takes it.
    std::vector<RyRect> tie = eightApart;
    tie.emplace_back(250, 0, 0, 10);
    std::vector<RyDirtyRect> tieExpected = eightExpected;
    tieExpected[2] = RyDirtyRect{200, 0, 250, 10};

    // Touching edges are enough to merge. In the row that touches two, 10..20 joins the first
    // rectangle and makes it 0..20; that now touches 20..30, but the two are not merged again. In
    // the last row 2147483000 + 2000 exceeds the 32-bit range, so the right edge stops at INT_MAX.
    const std::vector<RegionCase> cases = {
        {"eight apart stay eight", eightApart, eightExpected},
        {"the ninth joins the least growing", nine, nineExpected},
        {"equal growth goes to the earlier", tie, tieExpected},
        {"a shared edge merges", {RyRect(0, 0, 10, 10), RyRect(10, 0, 10, 10)}, {RyDirtyRect{0, 0, 20, 10}}},
        {"a rectangle touching two grows the first only",
         {RyRect(0, 0, 10, 10), RyRect(20, 0, 10, 10), RyRect(10, 0, 10, 10)},
         {RyDirtyRect{0, 0, 20, 10}, RyDirtyRect{20, 0, 30, 10}}},
        {"edges beyond int32 are clamped", {RyRect(2147483000, 0, 2000, 10)}, {RyDirtyRect{2147483000, 0, INT_MAX, 10}}},
    };
    for (const RegionCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRepaintHost host;
        host.windows[kWindow] = {};
        RyRepaintScheduler scheduler(&host);
        for (const RyRect& r : c.added) {
            scheduler.invalidateWindowRect(kWindow, r);
        }
        // Nothing pending gives a null pointer, so this must stop the test before the dereference
        // below.
        ASSERT_NE(scheduler.pendingRegion(kWindow), nullptr);
        EXPECT_EQ(rectsOf(*scheduler.pendingRegion(kWindow)), c.expected);
    }
}

TEST(RyRepaintScheduler, HandedOverRectanglesAreClippedToTheClient)
{
    FakeRepaintHost host;
    host.windows[kWindow] = {};
    RyRepaintScheduler scheduler(&host);
    // Lies far to the right of the 1000-wide client, so clipping leaves nothing to hand over.
    scheduler.invalidateWindowRect(kWindow, RyRect(2147483000, 0, 2000, 10));
    scheduler.flushPendingRepaints(true);
    EXPECT_TRUE(host.invalidations.empty()) << "a rectangle wholly outside the client reached the layer";

    // Covers the client on all sides and comes out as exactly the client rectangle.
    scheduler.invalidateWindowRect(kWindow, RyRect(-10, -20, INT_MAX, INT_MAX));
    scheduler.flushPendingRepaints(true);
    ASSERT_EQ(host.invalidations.size(), 1u);
    EXPECT_EQ(host.invalidations[0].rect, RyRect(0, 0, 1000, 800));
    // What was handed over is no longer pending.
    EXPECT_EQ(scheduler.pendingRegion(kWindow), nullptr);
}

// A repaint is expected to wait when it is large, the window has painted recently, and the window
// is visible and not minimised. The rows drop these conditions one at a time.
struct PacingCase {
    const char* name;
    int clientWidth;
    int clientHeight;
    std::vector<RyRect> rects;
    bool painted;  // a paint 5 ms before the flush
    bool visible;
    bool minimised;
    bool deferred;
};

TEST(RyRepaintScheduler, LargeRepaintsWaitForTheFrameTable)
{
    // Size is judged by the share of the client area. 700 x 500 is 43.75 % of 1000 x 800. In the
    // 500 x 500 client, 300 x 300 is 36 % and waits, while 290 x 290 is 33.64 % and goes. The box
    // around the two rectangles of the third row is the whole client.
    const std::vector<PacingCase> cases = {
        {"700 x 500 is large", 1000, 800, {RyRect(0, 0, 700, 500)}, true, true, false, true},
        {"100 x 100 goes at once", 1000, 800, {RyRect(0, 0, 100, 100)}, true, true, false, false},
        {"the bounding box of both decides",
         1000, 800, {RyRect(0, 0, 100, 100), RyRect(300, 300, 700, 500)}, true, true, false, true},
        {"36 % of the client is large", 500, 500, {RyRect(0, 0, 300, 300)}, true, true, false, true},
        {"33.6 % is not", 500, 500, {RyRect(0, 0, 290, 290)}, true, true, false, false},
        {"never painted", 1000, 800, {RyRect(0, 0, 700, 500)}, false, true, false, false},
        {"hidden", 1000, 800, {RyRect(0, 0, 700, 500)}, true, false, false, false},
        {"minimised", 1000, 800, {RyRect(0, 0, 700, 500)}, true, true, true, false},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRepaintHost host;
        host.windows[kWindow] = {true, c.visible, c.minimised, c.clientWidth, c.clientHeight};
        RyRepaintScheduler scheduler(&host);
        if (c.painted) {
            scheduler.recordPaintTime(kWindow);
        }
        // Makes the recorded paint 5 ms old, well inside one frame.
        host.advanceUs(5000);
        for (const RyRect& r : c.rects) {
            scheduler.invalidateWindowRect(kWindow, r);
        }
        // Starts at a value the scheduler would not return, so a result left unwritten is noticed.
        std::int64_t retry = -1;
        EXPECT_EQ(scheduler.shouldDeferRepaint(kWindow, scheduler.pendingRegion(kWindow)->bounds(), host.nowNs, retry),
                  c.deferred);
        // The wait is the rest of the frame in microseconds: 16667 - 5000 = 11667. It is 0 when
        // the repaint may go at once.
        EXPECT_EQ(retry, c.deferred ? 11667 : 0);
        // No application on this thread: what is not deferred still goes.
        scheduler.flushPendingRepaints(false);
        EXPECT_EQ(host.invalidations.size(), c.deferred ? 0u : c.rects.size());
        // A deferred region must stay pending, otherwise the repaint would be lost. With no
        // application there is no loop to carry a timer, so none is armed.
        EXPECT_EQ(scheduler.pendingRegion(kWindow) != nullptr, c.deferred);
        EXPECT_FALSE(scheduler.flushTimerArmed());
        // Force skips the pacing, so afterwards the deferred and the immediate cases have both
        // handed over each of their rectangles.
        scheduler.flushPendingRepaints(true);
        EXPECT_EQ(host.invalidations.size(), c.rects.size()) << "force did not hand everything over";
    }
}

TEST(RyRepaintScheduler, TheFlushTimerHandsADeferredRepaintOverLater)
{
    // The flush timer needs an application on this thread. It is declared first and so outlives
    // the scheduler.
    RyCoreApplication app;
    FakeRepaintHost host;
    host.windows[kWindow] = {};
    RyRepaintScheduler scheduler(&host);
    scheduler.recordPaintTime(kWindow);
    host.advanceUs(5000);
    scheduler.invalidateWindowRect(kWindow, RyRect(0, 0, 700, 500));
    // Unforced, so the large repaint stays pending and the timer is armed for the rest of the
    // frame.
    scheduler.flushPendingRepaints(false);
    ASSERT_TRUE(scheduler.flushTimerArmed());
    EXPECT_EQ(scheduler.flushTimerDelayUs(), 11667);
    // The delay is in microseconds and the due time in nanoseconds, hence the factor of 1000.
    EXPECT_EQ(scheduler.flushTimerDue(), host.nowNs + 11667 * 1000);
    EXPECT_TRUE(host.invalidations.empty());

    // The loop does not move the fake clock. After this step the last paint is 5000 + 11667 =
    // 16667 us old, so the flush started by the timer does not defer again.
    host.advanceUs(11667);
    ASSERT_TRUE(runLoopUntil(app, [&] { return !host.invalidations.empty(); }))
        << "the flush timer never handed the deferred repaint over";
    EXPECT_EQ(host.invalidations[0].rect, RyRect(0, 0, 700, 500));
    EXPECT_FALSE(scheduler.flushTimerArmed());
    EXPECT_EQ(scheduler.pendingRegion(kWindow), nullptr);
}

TEST(RyRepaintScheduler, TheFlushTimerIsReArmedOnlyEarlier)
{
    RyCoreApplication app;
    FakeRepaintHost host;
    RyRepaintScheduler scheduler(&host);
    // A wait of 0 means nothing needs to be scheduled, so no timer is armed.
    scheduler.scheduleRepaintFlush(0);
    EXPECT_FALSE(scheduler.flushTimerArmed());
    scheduler.scheduleRepaintFlush(10);
    EXPECT_EQ(scheduler.flushTimerDelayUs(), 1000) << "the delay has a floor of 1000 us";
    scheduler.scheduleRepaintFlush(900000);
    EXPECT_EQ(scheduler.flushTimerDelayUs(), 1000) << "a longer wait re-armed the timer";
    // The loop is not run, so the first timer stays armed with its due time of 1000 us. The next
    // request would be due at 5000 + 3000 = 8000 us, later than that, and is ignored.
    host.advanceUs(5000);
    scheduler.scheduleRepaintFlush(3000);
    EXPECT_EQ(scheduler.flushTimerDelayUs(), 1000) << "a wait due later re-armed the timer";

    RyRepaintScheduler second(&host);
    second.scheduleRepaintFlush(8000);
    const std::int64_t firstDue = second.flushTimerDue();
    // Due at 2000 us instead of 8000 us, so this request replaces the armed timer.
    second.scheduleRepaintFlush(2000);
    EXPECT_EQ(second.flushTimerDelayUs(), 2000);
    EXPECT_LT(second.flushTimerDue(), firstDue);
}

TEST(RyRepaintScheduler, ReArmingRemovesTheTimerFromItsOwnApplication)
{
    FakeRepaintHost host;
    RyRepaintScheduler scheduler(&host);
    {
        // The inner scope destroys this application while the scheduler still remembers the timer
        // id it got from it.
        RyCoreApplication first;
        scheduler.scheduleRepaintFlush(500000);
        ASSERT_TRUE(scheduler.flushTimerArmed());
    }
    // The next application on the thread hands out the same ids.
    RyCoreApplication second;
    bool secondFired = false;
    const int secondId = second.addTimer([&secondFired] { secondFired = true; }, 1000, true, 0);
    // The case depends on both applications giving out the same id. Without that, a wrong removal
    // could not hit the second timer.
    ASSERT_EQ(secondId, scheduler.flushTimerId()) << "ids are not per application; the case shows nothing";

    scheduler.scheduleRepaintFlush(200000);  // earlier: the old timer is removed first
    // The second application's own timer must survive. The scheduler has to know which application
    // its old id belongs to, not just the number.
    EXPECT_TRUE(runLoopUntil(second, [&] { return secondFired; }))
        << "re-arming removed the other application's timer with the same id";
}

TEST(RyRepaintScheduler, ADestroyedWindowLeavesNothingForItsHandle)
{
    FakeRepaintHost host;
    host.windows[kWindow] = {};
    RyRepaintScheduler scheduler(&host);
    // Paint time and pending region are both stored under the handle, so both must go when the
    // window is destroyed.
    scheduler.recordPaintTime(kWindow);
    scheduler.invalidateWindowRect(kWindow, RyRect(0, 0, 700, 500));
    scheduler.windowDestroyed(kWindow);
    EXPECT_EQ(scheduler.pendingRegion(kWindow), nullptr);
    EXPECT_FALSE(scheduler.hasPaintTime(kWindow));

    // The layer hands the id to a new window: its first large repaint is
    // not paced by the old window's paint.
    host.advanceUs(5000);
    scheduler.invalidateWindowRect(kWindow, RyRect(0, 0, 700, 500));
    scheduler.flushPendingRepaints(false);
    // Had the old paint time survived, it would be 5 ms old and this 700 x 500 repaint would have
    // been deferred. Without it the window counts as never painted.
    EXPECT_EQ(host.invalidations.size(), 1u);
}

TEST(RyRepaintScheduler, AFlushDropsWindowsThatAreGone)
{
    FakeRepaintHost host;
    host.windows[kWindow] = {};
    RyRepaintScheduler scheduler(&host);
    scheduler.recordPaintTime(kWindow);
    scheduler.invalidateWindowRect(kWindow, RyRect(0, 0, 10, 10));
    // A null handle is accepted without complaint and queues nothing that reaches the layer.
    scheduler.invalidateWindowRect(0, RyRect(0, 0, 10, 10));
    // The window disappears without a windowDestroyed call, so the flush itself has to find out
    // and drop the region and the paint time.
    host.windows[kWindow].live = false;
    scheduler.flushPendingRepaints(false);
    EXPECT_TRUE(host.invalidations.empty());
    EXPECT_EQ(scheduler.pendingRegion(kWindow), nullptr);
    EXPECT_FALSE(scheduler.hasPaintTime(kWindow));
}

TEST(RyRepaintScheduler, TheFreeFunctionsForwardToTheCurrentIntegration)
{
    void* const window = reinterpret_cast<void*>(kWindow);
    // Without a GUI application every entry point does nothing.
    invalidateWindowRect(window, RyRect(0, 0, 10, 10));
    setLiveResizeActive(window, true);
    EXPECT_FALSE(isLiveResizeActive(window));
    // Starts at -1 to show that the call writes 0 even when there is no scheduler to ask.
    int wait = -1;
    EXPECT_FALSE(shouldPresentNow(window, wait));
    EXPECT_EQ(wait, 0);
    EXPECT_FALSE(windowClientSize(window).has_value());
    EXPECT_EQ(liveResizeTimerId(), 0x5259525A);

    // From here on the free functions find an integration, and their effects can be read from its
    // scheduler.
    ry::test::FakeRepaintApp gui;
    gui.integration->host.windows[kWindow] = {};
    invalidateWindowRect(window, RyRect(0, 0, 10, 10));
    ASSERT_NE(gui.integration->scheduler.pendingRegion(kWindow), nullptr);
    recordPaintTime(window);
    EXPECT_TRUE(gui.integration->scheduler.hasPaintTime(kWindow));
    liveResizeNesting(window, true);
    EXPECT_EQ(gui.integration->scheduler.liveResizeCount(kWindow), 1);
    setLiveResizeActive(window, true);
    EXPECT_TRUE(isLiveResizeActive(window));
    // The clock is not moved after this, so the following question gets the full wait of 16 ms.
    recordLiveResizePresent(window);
    EXPECT_FALSE(shouldPresentNow(window, wait));
    EXPECT_EQ(wait, 16);
    EXPECT_EQ(windowClientSize(window), RyPlatformSize(1000, 800));
    // The GUI pass flushes its own integration's repaints.
    gui.app->flushPendingRepaints(true);
    // The one small rectangle queued above went through the application's pass to this
    // integration's host.
    EXPECT_EQ(gui.integration->host.invalidations.size(), 1u);
}

// ---- live resize --------------------------------------------------------------

struct LiveResizeRig {
    // Declared before the scheduler, which keeps a pointer to it; members are destroyed in reverse
    // order, so the host goes last.
    FakeRepaintHost host;
    RyRepaintScheduler scheduler{&host};
    TraceCounts counts;
    LiveResizeRig() { host.windows[kWindow] = {}; }
    // Milliseconds the present timer was set for on the fake host, or -1 when it is not set.
    int presentTimerMs() const
    {
        const auto it = host.timers.find({kWindow, RyRepaintScheduler::kLiveResizeTimerId});
        return it != host.timers.end() ? it->second : -1;
    }
};

TEST(LiveResize, SizesInsideAFramePresentOnceThroughTheTimer)
{
    LiveResizeRig rig;
    // Size events are paced from here until the matching exit.
    rig.scheduler.enterSizeMove(kWindow);
    EXPECT_EQ(rig.counts["win32.liveResize.enter"], 1);
    rig.scheduler.afterSize(kWindow);  // the first size presents at once
    EXPECT_EQ(rig.counts["win32.liveResize.present.size"], 1);
    EXPECT_EQ(rig.host.updates.size(), 1u);

    rig.host.tickMs += 5;
    rig.scheduler.afterSize(kWindow);
    // The last present was 5 ms ago, so the timer covers the remaining 16 - 5 = 11 ms.
    EXPECT_EQ(rig.presentTimerMs(), 11);
    rig.host.tickMs += 5;
    rig.scheduler.afterSize(kWindow);
    // Now 10 ms have passed. The same timer is set again with 6 ms, so it still aims at the end of
    // the same frame.
    EXPECT_EQ(rig.presentTimerMs(), 6);
    EXPECT_EQ(rig.counts["win32.liveResize.timerScheduled"], 2);
    EXPECT_EQ(rig.host.updates.size(), 1u) << "a size inside the frame painted";

    rig.host.tickMs += 6;
    // Exactly 16 ms after the first present, the timer may paint. It must also clear itself, or it
    // would go on firing.
    EXPECT_TRUE(rig.scheduler.liveResizeTimer(kWindow));
    EXPECT_EQ(rig.counts["win32.liveResize.present.timer"], 1);
    EXPECT_EQ(rig.presentTimerMs(), -1) << "the present timer stayed set";
    EXPECT_EQ(rig.host.updates.size(), 2u);

    rig.scheduler.exitSizeMove(kWindow);
    EXPECT_EQ(rig.counts["win32.liveResize.exit"], 1);
    // The exit presents once more although no time has passed since the timer's present, so the
    // final size is always on screen.
    EXPECT_EQ(rig.counts["win32.liveResize.present.exit"], 1);
    EXPECT_EQ(rig.host.updates.size(), 3u);
    EXPECT_FALSE(rig.scheduler.isLiveResizeActive(kWindow));
    EXPECT_FALSE(rig.scheduler.liveResizeTimer(kWindow)) << "a timer after the exit was handled";
}

TEST(LiveResize, OutsideLiveResizeASizeFlushesAndPaints)
{
    LiveResizeRig rig;
    // With a paint just recorded, this large repaint would normally wait. It goes out at once
    // because the flush after a size is forced.
    rig.scheduler.recordPaintTime(kWindow);
    rig.scheduler.invalidateWindowRect(kWindow, RyRect(0, 0, 700, 500));
    rig.scheduler.afterSize(kWindow);
    EXPECT_EQ(rig.host.invalidations.size(), 1u) << "the flush after a size is not forced";
    EXPECT_EQ(rig.host.updates.size(), 1u);
    rig.host.windows[kWindow].minimised = true;
    rig.scheduler.afterSize(kWindow);
    EXPECT_EQ(rig.host.updates.size(), 1u) << "a minimised window painted";
    // No size move was entered, so leaving one reports no present.
    rig.scheduler.exitSizeMove(kWindow);
    EXPECT_EQ(rig.counts["win32.liveResize.present.exit"], 0);
}

TEST(LiveResize, InvalidationsTakeTheWholeClient)
{
    LiveResizeRig rig;
    rig.scheduler.enterSizeMove(kWindow);
    rig.scheduler.invalidateWindowRect(kWindow, RyRect(5, 5, 10, 10));
    ASSERT_NE(rig.scheduler.pendingRegion(kWindow), nullptr);
    // The 10 x 10 rectangle was widened to the whole 1000 x 800 client, as happens to
    // invalidations during a live resize.
    EXPECT_EQ(rectsOf(*rig.scheduler.pendingRegion(kWindow)), (std::vector<RyDirtyRect>{{0, 0, 1000, 800}}));
    EXPECT_EQ(rig.counts["invalidateRect.liveResizeFullClient"], 1);
}

TEST(LiveResize, DestroyingAWindowInLiveResizeClearsItsState)
{
    LiveResizeRig rig;
    rig.scheduler.enterSizeMove(kWindow);
    // Entered twice on purpose: destruction has to clear the whole count, not take one level off
    // it.
    rig.scheduler.enterSizeMove(kWindow);
    rig.scheduler.afterSize(kWindow);
    rig.host.tickMs += 5;
    rig.scheduler.afterSize(kWindow);
    ASSERT_EQ(rig.presentTimerMs(), 11);
    rig.scheduler.windowDestroyed(kWindow);
    EXPECT_FALSE(rig.scheduler.isLiveResizeActive(kWindow));
    EXPECT_FALSE(rig.scheduler.hasLiveResizePresent(kWindow));
    // The timer set for the 11 ms wait must be removed from the host too, or it would fire for a
    // window that is gone.
    EXPECT_EQ(rig.presentTimerMs(), -1);
    EXPECT_EQ(rig.scheduler.liveResizeCount(kWindow), 0);
}

TEST(LiveResize, ShouldPresentNowTable)
{
    struct Case {
        const char* name;
        Handle handle;
        bool presented;
        std::int64_t elapsedMs;  // tick minus present time
        bool expected;
        int waitMs;
    };
    // A present is due 16 ms after the last one, and the wait is what remains: 16 - 10 = 6, 16 -
    // 15 = 1. A null handle is refused with no wait, so a caller does not set a timer for it. A
    // negative elapsed time counts as 0 and gives the full 16.
    const std::vector<Case> cases = {
        {"null handle", 0, true, 10, false, 0},
        {"never presented", kWindow, false, 0, true, 0},
        {"10 ms after", kWindow, true, 10, false, 6},
        {"15 ms after", kWindow, true, 15, false, 1},
        {"16 ms after", kWindow, true, 16, true, 0},
        {"a clock gone back counts 0", kWindow, true, -40, false, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveResizeRig rig;
        if (c.presented) {
            rig.scheduler.recordLiveResizePresent(kWindow);
        }
        // The tick is unsigned, so the sum is done in signed arithmetic to allow the step back of
        // 40 ms.
        rig.host.tickMs = static_cast<std::uint64_t>(static_cast<std::int64_t>(rig.host.tickMs) + c.elapsedMs);
        int wait = -1;
        EXPECT_EQ(rig.scheduler.shouldPresentNow(c.handle, wait), c.expected);
        EXPECT_EQ(wait, c.waitMs);
    }
}

TEST(LiveResize, NestingCountsEnterAndLeave)
{
    LiveResizeRig rig;
    // A leave without an enter must not push the count below zero, or the next enter would be
    // cancelled out.
    rig.scheduler.liveResizeNesting(kWindow, false);
    EXPECT_EQ(rig.scheduler.liveResizeCount(kWindow), 0);
    rig.scheduler.liveResizeNesting(kWindow, true);
    rig.scheduler.liveResizeNesting(kWindow, true);
    EXPECT_EQ(rig.scheduler.liveResizeCount(kWindow), 2);
    rig.scheduler.liveResizeNesting(kWindow, false);
    EXPECT_EQ(rig.scheduler.liveResizeCount(kWindow), 1);
    rig.scheduler.liveResizeNesting(kWindow, false);
    EXPECT_EQ(rig.scheduler.liveResizeCount(kWindow), 0);
    // After the last leave the window counts as an ordinary one, so this small rectangle is no
    // longer widened to the full client.
    rig.scheduler.invalidateWindowRect(kWindow, RyRect(5, 5, 10, 10));
    EXPECT_EQ(rig.counts["invalidateRect.liveResizeFullClient"], 0) << "the entry outlived its last leave";
    // A null handle is ignored, so no count is kept under 0.
    rig.scheduler.liveResizeNesting(0, true);
    EXPECT_EQ(rig.scheduler.liveResizeCount(0), 0);
}

}  // namespace
