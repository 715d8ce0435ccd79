// The GUI loop: its pass order over a fake integration, its wait against a
// real X server, and the runtime announcement.
#include "core/gui/app/RyGuiApplication.h"

#include "core/gui/platform/RyImagePlatformImage.h"
#include "core/gui/platform/RyPlatformPainter.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/runtime/RuntimeObserver.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// An integration that records the pumps and can run a step inside one.
class FakeIntegration : public RyPlatformIntegration {
public:
    void initialize(RyGuiApplication* application) override { app = application; }
    void shutdown() override { ++shutdowns; }
    std::unique_ptr<RyPlatformWindow> createWindow(const RyString&, int, int, const RyPlatformWindowCallbacks&,
                                                   const RyPlatformWindowFlags&) override
    {
        return nullptr;
    }
    std::unique_ptr<RyPlatformPainter> createPainter() override { return nullptr; }
    std::unique_ptr<RyPlatformImage> createImage(const RyPlatformSize& size, int format) override
    {
        return std::make_unique<RyImagePlatformImage>(size, format);
    }
    // The pump is logged before the hook runs, so whatever the hook causes to be logged stands
    // after its "pump" entry. Tests read the order of a pass from this log.
    int processEvents() override
    {
        log.push_back("pump");
        if (onPump) {
            onPump();
        }
        return 0;
    }
    void wakeUp() override {}
    RyList<RyString> screens() override { return {RyString("Primary Display")}; }
    RyString clipboardText(std::size_t = kDefaultClipboardCap, bool* = nullptr) override { return RyString(); }
    void setClipboardText(const RyString&) override {}
    const char* name() const override { return "fake"; }

    RyGuiApplication* app = nullptr;
    int shutdowns = 0;
    std::vector<std::string> log;
    std::function<void()> onPump;
};

// The application owns the integration, and the raw pointer only borrows it, so it is valid no
// longer than app. The factory lambda captures this and fills the pointer, which the tests read
// right after construction.
struct FakeApp {
    FakeIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    FakeApp()
    {
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<FakeIntegration>();
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
    }
};

// Fails loudly and quits the loop when it has not ended by then.
class LoopGuard {
public:
    // A watcher thread sleeps until the destructor reports the end or 20 seconds pass. Tests
    // declare the guard after the application, so it is destroyed first and app_ stays valid for
    // as long as the thread may call quit on it.
    LoopGuard(RyCoreApplication* app, const char* what) : app_(app), what_(what)
    {
        thread_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // The wait with a predicate ignores spurious wake-ups and gives false only when the
            // time is over and done_ is still false. A test that ended in time therefore never
            // sets fired_.
            if (!done_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
                fired_ = true;
                app_->quit();
            }
        });
    }
    ~LoopGuard()
    {
        {
            // The flag changes under the mutex, so the watcher cannot check it, miss the change
            // and then sleep through the notification. The lock is released before notifying, so
            // the woken thread can take it at once.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // The join comes before fired_ is read, so its value is final, and before the mutex and
        // the condition variable are destroyed, which the thread still uses.
        thread_.join();
        EXPECT_FALSE(fired_) << "the loop never ended: " << what_;
    }

private:
    RyCoreApplication* app_;
    const char* what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

TEST(RyGuiApplication, IdleRunLimitReturnsWithTheInitialExitCode)
{
    FakeApp f;
    LoopGuard guard(f.app.get(), "exec(20000) with nothing to do");
    const auto start = std::chrono::steady_clock::now();
    // The run limit is in microseconds: 20000 must keep exec inside for at least 20 ms even though
    // there is no work. The clock is read before the call, so the measured span covers the whole
    // wait.
    EXPECT_EQ(f.app->exec(20000), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(20000));
    // The run limit ends the call without quitting the application, so it still counts as running.
    EXPECT_TRUE(f.app->isRunning());
}

TEST(RyGuiApplication, SelfRepostingWorkRunsWithoutAWait)
{
    FakeApp f;
    LoopGuard guard(f.app.get(), "a callable re-posting itself 100 times");
    int runs = 0;
    // The callable captures itself by reference in order to post itself again. The 100th run quits
    // and returns before the post, so nothing is left queued that refers to these locals.
    std::function<void()> step = [&] {
        if (++runs == 100) {
            f.app->quit();
            return;
        }
        f.app->postCallable(step);
    };
    f.app->postCallable(step);
    (void)f.app->exec(0);
    EXPECT_EQ(runs, 100);
    // The pump log serves as a counter of passes. Two entries are the opening and closing pump of
    // one pass, so all 100 runs took place between them; a pass for each run would have logged far
    // more.
    EXPECT_EQ(f.integration->log.size(), 2u) << "the stream of work was cut into several passes";
}

TEST(RyGuiApplication, QuitInTheFirstPumpStillFinishesThePass)
{
    FakeApp f;
    LoopGuard guard(f.app.get(), "a quit met in the first pump");
    bool corePassRan = false;
    f.app->postCallable([&] {
        corePassRan = true;
        f.integration->log.push_back("core");
    });
    f.integration->onPump = [&] {
        f.integration->onPump = nullptr;
        f.app->setExitCode(3);
        f.app->quit();
    };
    // Trace: the first pump logs itself, then its hook sets exit code 3 and quits; the posted
    // callable still logs "core"; the closing pump logs again. Only then does exec return the 3.
    EXPECT_EQ(f.app->exec(0), 3);
    EXPECT_TRUE(corePassRan) << "the pass skipped its core pass after the quit";
    EXPECT_EQ(f.integration->log, (std::vector<std::string>{"pump", "core", "pump"}))
        << "the pass did not end with its second pump";
}

TEST(RyGuiApplication, SecondAnnouncementHasTheGuiRole)
{
    struct Observer : RuntimeObserver {
        std::vector<RuntimeDescriptor> created;
        void runtimeCreated(RyCoreApplication*, const RuntimeDescriptor& d) override { created.push_back(d); }
        void runtimeDestroyed(const RuntimeDescriptor&) override {}
    } observer;
    // The observer is registered before the application exists, because the announcements are made
    // during construction. The inner block ends the application while the observer is still
    // registered and alive, and only then is it removed.
    RuntimeObserver::addObserver(&observer);
    {
        FakeApp f;
        EXPECT_EQ(RyGuiApplication::instance(), f.app.get());
        EXPECT_EQ(currentPlatformIntegration(), f.integration);
        // One GUI application announces itself twice while it is built. The assertion on the count
        // stops the test before created[1] is read from a vector that is too short.
        ASSERT_EQ(observer.created.size(), 2u);
        EXPECT_EQ(observer.created[1].role, "gui");
        EXPECT_TRUE(observer.created[1].gui);
        EXPECT_EQ(observer.created[1].label, "gui runtime #" + std::to_string(f.app->instanceNumber()));
    }
    RuntimeObserver::removeObserver(&observer);
    EXPECT_EQ(RyGuiApplication::instance(), nullptr);
}

TEST(RyGuiApplication, NoIntegrationThrows)
{
    try {
        // The factory returns a null pointer, so the constructor has to throw. The check after the
        // catch shows that the half-built application did not stay behind as the current instance.
        RyGuiApplication app([] { return std::unique_ptr<RyPlatformIntegration>(); });
        ADD_FAILURE() << "an application without integration was made";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No platform integration available");
    }
    EXPECT_EQ(RyGuiApplication::instance(), nullptr);
}

TEST(RyGuiApplication, ACrossThreadPostEndsAnUntimedWait)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    LoopGuard guard(&app, "a post from another thread");
    std::atomic<bool> looping{false};
    // The flag is set by a callable that the loop itself runs, so the other thread posts only once
    // exec is under way. A post made earlier would be found in the first pass and would prove
    // nothing about waiting.
    app.postCallable([&] { looping = true; });
    std::thread poster([&] {
        while (!looping.load()) {
            std::this_thread::yield();
        }
        // The quit travels inside the posted event, so it runs only if the post gets the loop to
        // take its queue again. exec(0) sets no time limit that could end the wait in its place.
        app.postEvent([&] { app.quit(); });
    });
    (void)app.exec(0);
    poster.join();
}

TEST(RyGuiApplication, WakeUpEndsAnUntimedWait)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    LoopGuard guard(&app, "a wake-up from another thread");
    std::atomic<int> phase{0};
    app.postCallable([&] { phase = 1; });
    std::thread waker([&] {
        // The thread holds back until the loop has run the callable, so quit and wakeUp hit a
        // running loop and not one that has yet to start.
        while (phase.load() == 0) {
            std::this_thread::yield();
        }
        // Without a post the loop only returns through its wait ending.
        app.quit();
        app.platformIntegration()->wakeUp();
    });
    (void)app.exec(0);
    waker.join();
}

// Pointer input through XTEST ends an untimed wait: the loop sleeps on the
// X connection too.
TEST(RyGuiApplication, PointerInputEndsAnUntimedWait)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    RyPlatformWindowCallbacks callbacks;
    callbacks.mouseMove = [&app](const RyMouseEvent&) { app.quit(); };
    std::unique_ptr<RyPlatformWindow> window =
        app.platformIntegration()->createWindow(RyString("w"), 100, 100, callbacks, RyPlatformWindowFlags());
    window->show();
    auto* x11 = static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    // XCB collects requests in a buffer on the client side. Without the flush the map request
    // could still sit there while the probe, on its own connection, waits for the window to
    // appear.
    x11->connection().flush();
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window->nativeHandle()));
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    // Only a viewable window receives pointer events, so the test waits until the server reports
    // that state. A null reply counts as not viewable yet, and free accepts it.
    ASSERT_TRUE(probe.waitForProperty(id, 10000, [&] {
        xcb_get_window_attributes_reply_t* attrs = xcb_get_window_attributes_reply(
            probe.connection(), xcb_get_window_attributes(probe.connection(), id), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
    }));
    // The guard is made only after the window is viewable, so its 20 seconds cover the loop alone
    // and not the setup.
    LoopGuard guard(&app, "pointer input through the server");
    std::atomic<bool> looping{false};
    app.postCallable([&] { looping = true; });
    std::thread mover([&] {
        while (!looping.load()) {
            std::this_thread::yield();
        }
        // The thread opens a connection of its own, apart from the one the loop sleeps on and from
        // the probe used above.
        ry::test::XProbe input(server->display());
        // Two different positions, (20, 30) and (21, 30), make sure of a real movement even when
        // the pointer already stands on one of them.
        for (int step = 0; step < 2 && input.ok(); ++step) {
            input.moveTo(20 + step, 30);
        }
    });
    (void)app.exec(0);
    mover.join();
    window.reset();
}

// Records the server events the layer took in.
class CountingIntegration : public RyX11PlatformIntegration {
public:
    std::atomic<int> propertyEvents{0};
    std::function<void()> onProperty;

protected:
    // The override does not call the base class, so events are only counted here and not handled
    // further. The mask 0x7f removes the top bit, which X sets on events that another client sent,
    // so both kinds compare equal to XCB_PROPERTY_NOTIFY.
    void translateEvent(void* event) override
    {
        if ((static_cast<xcb_generic_event_t*>(event)->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            ++propertyEvents;
            if (onProperty) {
                onProperty();
            }
        }
    }
};

// A posted callable changes a property of a window of the loop's own
// connection and then makes a round trip: the PropertyNotify lands in XCB's
// buffer during the reply wait, and the socket never becomes readable for
// it. The loop must still take it before sleeping.
TEST(RyGuiApplication, AnEventBufferedByARoundTripIsTakenWithoutMoreInput)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    CountingIntegration* integration = nullptr;
    RyGuiApplication app([&integration] {
        auto made = std::make_unique<CountingIntegration>();
        integration = made.get();
        return std::unique_ptr<RyPlatformIntegration>(std::move(made));
    });
    LoopGuard guard(&app, "the buffered PropertyNotify was never taken");
    integration->onProperty = [&] { app.quit(); };
    xcb_connection_t* c = integration->connection().raw();
    app.postCallable([c, integration] {
        const std::uint32_t window = xcb_generate_id(c);
        // The mask is passed along with the creation of the window, so the property change that
        // follows is already reported. The window is never mapped, since property events do not
        // need it to be visible.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, integration->connection().root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        const char value = 'x';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 1, &value);
        // The focus query matters only for its reply. The server answers requests in order, so the
        // PropertyNotify of the change above arrives before that reply, and XCB queues it while it
        // reads the socket for the answer.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    });
    (void)app.exec(0);
    // The count is checked as well as the end of the loop, because the guard could also have ended
    // it by its quit after 20 seconds.
    EXPECT_GE(integration->propertyEvents.load(), 1);
}

// A 300 µs timer fires through the GUI wait; its median delay is printed
// for the record, never asserted.
TEST(RyGuiApplication, ShortTimerFires)
{
    FakeApp f;
    LoopGuard guard(f.app.get(), "a 300 us timer never fired");
    std::vector<std::int64_t> gapsUs;
    // The first gap is measured from here, before the timer is added, so it contains the start of
    // the loop. That is why 21 firings are collected and the first is dropped.
    auto last = std::chrono::steady_clock::now();
    f.app->addTimer([&] {
        const auto now = std::chrono::steady_clock::now();
        gapsUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
        last = now;
        if (gapsUs.size() == 21) {
            f.app->quit();
        }
    }, 300, false, 0);
    (void)f.app->exec(0);
    // Exactly 21 entries also show that the timer did not fire again after the quit.
    ASSERT_EQ(gapsUs.size(), 21u);
    gapsUs.erase(gapsUs.begin());
    std::sort(gapsUs.begin(), gapsUs.end());
    // Twenty sorted gaps remain, with indices 0 to 19, so index 10 is the upper of the two middle
    // values.
    std::printf("300 us timer: median interval %lld us over 20 runs\n", static_cast<long long>(gapsUs[10]));
}

}  // namespace
