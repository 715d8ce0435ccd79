/*
 * Checks an application from the outside: parsing its command line, registering as its thread's
 * instance, running exec and being told to quit. Quit requests arrive from console control, real
 * signals, other threads and quitAll, and they reach the applications currently registered, so
 * several tests assert that quitAll or the control handler answers false once none is left. Tests
 * that could hang do their joins on a helper thread with a deadline. The last part covers notify:
 * the order of the application's event filters, the thread they belong to, and receivers that no
 * longer exist.
 */
#include "core/runtime/RyCoreApplication.h"

#include "core/object/RyEvent.h"
#include "core/object/RyObject.h"
#include "core/platform/thread/ConsoleControl.h"
#include "core/base/AtomicThread.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs `work` on a new thread and fails loudly when it has not finished by
// the deadline (the thread is then left to the process's end).
void runOnThreadWithDeadline(const std::function<void()>& work, const char* what,
                             std::chrono::seconds deadline = 10s)
{
    // Shared with the worker, because a detached worker can still be setting the promise after
    // this function has returned.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> done = finished->get_future();
    std::thread worker([work, finished] {
        work();
        finished->set_value();
    });
    if (done.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << what << " never happened within " << deadline.count() << " s";
        worker.detach();
        return;
    }
    worker.join();
}

TEST(RyCoreApplicationTest, CommandLineTable)
{
    struct Case {
        const char* name;
        std::vector<const char*> args;
        std::map<std::string, std::string> expected;
    };
    // A word without a dash joins the current option's value after a space, so "--name=node one"
    // gives "node one". An argument starting with a dash opens a new option, so "--offset -5"
    // gives two empty options, "offset" and "5", and such a value needs the equals form.
    const Case cases[] = {
        {"key equals value", {"--config_file=x.json"}, {{"config_file", "x.json"}}},
        {"separate value", {"--sys", "tunvpn"}, {{"sys", "tunvpn"}}},
        {"single dash before an option", {"-v", "--help"}, {{"v", ""}, {"help", ""}}},
        {"bare word continues the value", {"--name=node", "one"}, {{"name", "node one"}}},
        {"empty value after equals", {"--key="}, {{"key", ""}}},
        {"empty key", {"--=x"}, {{"", "x"}}},
        {"value holding equals", {"--key=a=b"}, {{"key", "a=b"}}},
        {"flag then option", {"--flag", "-x"}, {{"flag", ""}, {"x", ""}}},
        {"flag then empty argument", {"--flag", ""}, {{"flag", ""}}},
        {"leading word ignored", {"word1", "--k", "v", "word2"}, {{"k", "v word2"}}},
        {"repeated key keeps the last", {"--k=1", "--k=2"}, {{"k", "2"}}},
        {"dash value needs equals", {"--offset", "-5"}, {{"offset", ""}, {"5", ""}}},
        {"null entry reads empty", {"--a", nullptr}, {{"a", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program name comes first and must not show up among the parsed arguments.
        std::vector<const char*> argv = {"program"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RyCoreApplication app(static_cast<int>(argv.size()), argv.data());
        std::map<std::string, std::string> got;
        for (const auto& [key, value] : app.arguments()) {
            got[key.toStdString()] = value.toStdString();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(RyCoreApplicationTest, GetArgumentDefaults)
{
    const char* argv[] = {"program", "--present=1", "--bare"};
    RyCoreApplication app(3, argv);
    EXPECT_EQ(app.getArgument("absent", "fallback").toStdString(), "fallback");
    // The fallback is for absent keys only; an option given without a value is present and reads
    // as empty.
    EXPECT_EQ(app.getArgument("bare", "fallback").toStdString(), "");
    EXPECT_EQ(app.getArgument("present", "fallback").toStdString(), "1");
    EXPECT_TRUE(app.hasArgument("bare"));
    EXPECT_FALSE(app.hasArgument("absent"));
    EXPECT_EQ(app.argument("absent").toStdString(), "");
}

TEST(RyCoreApplicationTest, ConsoleControlQuitsEveryLoop)
{
    EXPECT_FALSE(RyCoreApplication::consoleCtrlHandler(0)) << "answered true with no application";
    std::atomic<int> ready{0};
    std::atomic<int> left{0};
    auto loop = [&] {
        RyCoreApplication app;
        ready += 1;
        app.exec();
        left += 1;
    };
    std::thread first(loop);
    std::thread second(loop);
    // Both applications must be registered before the control event is sent, or one would miss it.
    // They need not have entered exec yet, since a quit that comes earlier still ends it.
    while (ready.load() < 2) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(RyCoreApplication::consoleCtrlHandler(3)) << "an unknown control type was taken";
    runOnThreadWithDeadline(
        [&] {
            // The joins run under the deadline, so a loop that ignores the event fails the test
            // instead of hanging it.
            EXPECT_TRUE(ry::plat::dispatchConsoleControl(0));
            first.join();
            second.join();
        },
        "both loops leaving exec after a Ctrl-C");
    EXPECT_EQ(left.load(), 2);
    EXPECT_FALSE(RyCoreApplication::consoleCtrlHandler(0));
}

TEST(RyCoreApplicationTest, RealInterruptEndsARunningLoop)
{
    std::atomic<bool> ready{false};
    std::thread loopThread([&] {
        RyCoreApplication app;
        ready = true;
        app.exec();
    });
    // The signal must not be raised before the application exists: the default action of SIGINT
    // would end the whole test process.
    while (!ready.load()) {
        std::this_thread::yield();
    }
    ::raise(SIGINT);
    runOnThreadWithDeadline([&] { loopThread.join(); }, "the loop leaving exec after SIGINT");
}

TEST(RyCoreApplicationTest, TerminationWithoutApplicationUsesTheDefaultAction)
{
    // In this style the child process starts the test binary afresh instead of just forking, which
    // suits a binary whose other tests run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An application is created and destroyed first, so the default action must be back in force
    // afterwards. If the signal were swallowed, the child would exit with 0 and the expectation
    // would fail.
    EXPECT_EXIT(
        {
            { RyCoreApplication app; }
            ::raise(SIGTERM);
            std::this_thread::sleep_for(30s);
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST(RyCoreApplicationTest, NewestApplicationOfAThreadIsItsInstance)
{
    auto* first = new RyCoreApplication;
    auto* second = new RyCoreApplication;
    EXPECT_EQ(RyCoreApplication::instance(), second);
    // Destroying the older application must clear the thread's slot only if the slot still points
    // to it.
    delete first;
    EXPECT_EQ(RyCoreApplication::instance(), second) << "destroying the older application unregistered the newer";
    EXPECT_TRUE(RyCoreApplication::quitAll());
    delete second;
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);
    EXPECT_FALSE(RyCoreApplication::quitAll());
}

TEST(RyCoreApplicationTest, OnDemandApplicationDisplacedByANewerOneIsKept)
{
    // The newer application overwrites the thread's slot and its own entry
    // goes with it: the leak checker reports the on-demand one at exit when
    // nothing else keeps it.
    std::thread plain([] {
        // Passing true creates an application when the thread has none.
        RyCoreApplication* onDemand = RyCoreApplication::instance(true);
        ASSERT_NE(onDemand, nullptr);
        {
            RyCoreApplication newer;
            EXPECT_EQ(RyCoreApplication::instance(), &newer);
        }
        // The slot becomes empty when the newer application goes; it does not fall back to the
        // displaced one.
        EXPECT_EQ(RyCoreApplication::instance(), nullptr);
    });
    plain.join();
    EXPECT_FALSE(RyCoreApplication::quitAll()) << "the displaced application is still registered for its thread";
}

TEST(RyCoreApplicationTest, ApplicationDestroyedOnAnotherThreadLeavesNoEntry)
{
    RyCoreApplication* made = nullptr;
    std::thread maker([&] { made = new RyCoreApplication; });
    maker.join();
    // The entry was made under the other thread, so the destructor has to find it without relying
    // on the current thread.
    delete made;  // here, not on its own thread
    EXPECT_FALSE(RyCoreApplication::quitAll()) << "a destroyed application is still registered";
}

TEST(RyCoreApplicationTest, ExecLimitEndsAfterAnIteration)
{
    RyCoreApplication app;
    // A repeating timer, so the loop has iterations after which the limit can be checked.
    app.addTimer([] {}, 100, false, 2);
    EXPECT_EQ(app.exec(1000), 0);
    EXPECT_TRUE(app.isRunning()) << "the limit is not a quit";
}

TEST(RyCoreApplicationTest, QuitFromAnotherThreadEndsExecAndLaterExecReturnsAtOnce)
{
    runOnThreadWithDeadline(
        [] {
            RyCoreApplication app;
            app.setExitCode(7);
            std::thread quitter([&app] {
                std::this_thread::sleep_for(5ms);
                app.quit();
            });
            EXPECT_EQ(app.exec(), 7);
            quitter.join();
            // The quit is remembered: a second exec returns the same exit code without waiting for
            // another quit.
            EXPECT_EQ(app.exec(), 7);
        },
        "exec returning after quit from another thread");
}

class RecordingObject : public RyObject {
public:
    explicit RecordingObject(std::vector<std::string>* log, std::string name, bool takes = false)
        : log_(log), name_(std::move(name)), takes_(takes)
    {
    }
    bool event(RyEvent* event) override
    {
        if (event->type() >= 100) {
            // Notes whether the event is marked as being dispatched while the receiver handles it;
            // the test compares this with the flag after notify.
            log_->push_back(name_ + " event " + std::to_string(event->type()) +
                            (event->inDispatch() ? " in dispatch" : ""));
            return true;
        }
        return RyObject::event(event);
    }
    bool eventFilter(RyObject*, RyEvent* event) override
    {
        log_->push_back(name_ + " filter " + std::to_string(event->type()));
        // True takes the event, so later filters and the receiver do not see it.
        return takes_;
    }

private:
    std::vector<std::string>* log_;
    std::string name_;
    bool takes_;
};

TEST(RyCoreApplicationTest, NotifyOrderAndThreadRule)
{
    RyCoreApplication app;
    std::vector<std::string> log;
    RecordingObject receiver(&log, "receiver");
    RecordingObject early(&log, "early");
    RecordingObject late(&log, "late");
    // A filter belonging to a record that never ran (native id 0).
    ry::atomic::Thread foreignRecord("foreign");
    std::unique_ptr<RecordingObject> foreign;
    {
        // Objects take their thread from this cached record, so swapping it makes the filter
        // belong to another thread without starting one. The old record is put back before
        // anything else is created.
        ry::atomic::Thread* previous = ry::atomic::Thread::setCurrentThreadCache_(&foreignRecord);
        // It would take the event if asked, so a notify that ignored the thread rule would both
        // log "foreign filter 100" and never reach the receiver.
        foreign = std::make_unique<RecordingObject>(&log, "foreign", true);
        ry::atomic::Thread::setCurrentThreadCache_(previous);
    }
    app.installApplicationEventFilter(&early);
    app.installApplicationEventFilter(foreign.get());
    app.installApplicationEventFilter(&late);

    RyEvent event(100);
    EXPECT_TRUE(app.notify(&receiver, &event));
    // The filter installed last runs first, the foreign one is passed over, and the receiver comes
    // after the filters.
    EXPECT_EQ(log, (std::vector<std::string>{"late filter 100", "early filter 100", "receiver event 100 in dispatch"}));
    EXPECT_FALSE(event.inDispatch()) << "the in-dispatch flag was not restored";

    log.clear();
    RecordingObject taker(&log, "taker", true);
    app.installApplicationEventFilter(&taker);
    RyEvent taken(101);
    EXPECT_TRUE(app.notify(&receiver, &taken));
    // An event taken by a filter counts as accepted, and notify answers true although the receiver
    // was not called.
    EXPECT_TRUE(taken.isAccepted());
    EXPECT_EQ(log, std::vector<std::string>{"taker filter 101"});

    auto* dead = new RecordingObject(&log, "dead");
    delete dead;
    RyEvent toDead(102);
    // The pointer no longer refers to a live object, so notify must turn it down without calling
    // into it.
    EXPECT_FALSE(app.notify(dead, &toDead));
    EXPECT_FALSE(app.notify(nullptr, &toDead));
    EXPECT_FALSE(app.notify(&receiver, nullptr));
}

TEST(RyCoreApplicationTest, HighPrecisionTimersAreOnWhileTheApplicationLives)
{
    // Capturing starts before the constructor runs, because a failure to set the timers would be
    // logged there.
    CapturedLogLines log("ry.core.runtime.rycoreapplication");
    {
        RyCoreApplication app;
        EXPECT_EQ(log.count(), 0u) << "enabling the timer slack failed";
    }
    EXPECT_EQ(RyCoreApplication::instance(), nullptr);
}

}  // namespace
