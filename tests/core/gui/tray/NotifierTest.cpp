// Desktop notifications against a private session bus (dbus-daemon) and the
// stand-in server tests/peers/fake_notifications.py: the arguments Notify
// carries, replacement ids, the body escaped only for a markup server, no
// service, no bus, and a stuck service that never holds the loop.
#include "core/gui/tray/RyDesktopNotifier.h"

#include "core/platform/TempFolder.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/loop/LoopFixture.h"
#include "support/proc/ProcTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

using namespace proctest;

namespace {

// A private session bus in `folder`, up once it printed its address.
class PrivateSessionBus {
public:
    // --nofork keeps the daemon as the direct child, so the destructor's kill reaches it, and
    // --print-address=1 sends the address to the pipe read below. If the start fails the address
    // stays empty, which the tests assert on before they go on.
    explicit PrivateSessionBus(const std::string& folder)
    {
        daemon_ = startPiped("/usr/bin/dbus-daemon", {"--session", "--address=unix:path=" + folder + "/bus",
                                                      "--nofork", "--nopidfile", "--print-address=1"});
        if (daemon_.spawned.ok()) {
            address_ = readFrom(daemon_.out.parentEnd.get(), true);
        }
        // The address is passed on as an argument and to the notifier, so the line end must not
        // stay in it. The test for empty comes first because back() needs a character.
        while (!address_.empty() && address_.back() == '\n') {
            address_.pop_back();
        }
    }
    // The child is reaped after the kill so that no zombie stays behind. The tests declare the bus
    // after its folder, so the daemon is gone before the folder that holds its socket.
    ~PrivateSessionBus()
    {
        if (daemon_.spawned.ok()) {
            daemon_.spawned.child.kill();
            daemon_.spawned.child.reapBlocking();
        }
    }
    const std::string& address() const { return address_; }

private:
    PipedChild daemon_;
    std::string address_;
};

// The stand-in server; its lines are read one at a time.
class FakeServer {
public:
    FakeServer(const std::string& address, const std::string& capabilities, bool stall = false)
    {
        // -u turns off Python's output buffering. Without it a printed line could wait in the
        // server's buffer while nextLine waits for it here.
        std::vector<std::string> args{"-u", RY_FAKE_NOTIFICATIONS, "--address=" + address,
                                      "--capabilities=" + capabilities};
        if (stall) {
            args.push_back("--stall");
        }
        peer_ = startPiped("/usr/bin/python3", args);
        // Reads only from a server that was started, and uses up the "ready" line, so the first
        // nextLine of a test gives the first call the server received.
        ready_ = peer_.spawned.ok() && nextLine().find("\"ready\"") != std::string::npos;
    }
    // Stdin must be closed before the wait: the server ends on that, and waiting first would block
    // for good.
    ~FakeServer()
    {
        if (peer_.spawned.ok()) {
            peer_.in.parentEnd.reset();  // its stdin closes: it ends
            peer_.spawned.child.reapBlocking();
        }
    }
    bool ready() const { return ready_; }
    std::string nextLine() { return readFrom(peer_.out.parentEnd.get(), true); }

private:
    PipedChild peer_;
    bool ready_ = false;
};

// Only the body and the replaced id vary, the rest is what the tests look for in the server's
// lines. The brackets in the summary show that it is passed on unescaped. An id of 0 asks for a
// new notification, and a time-out of -1 leaves the time to the server.
ry::plat::gui::NotificationRequest request(const std::string& body, std::uint32_t replaces = 0)
{
    ry::plat::gui::NotificationRequest r;
    r.appName = "HalvoVpnConsole";
    r.replacesId = replaces;
    r.icon = "dialog-warning";
    r.summary = "Network <Home>";
    r.body = body;
    r.timeoutMs = -1;
    return r;
}

TEST(NotifierTest, BodyEscapedOnlyForAMarkupServer)
{
    // Each character is escaped once: the '&' of the new "&lt;" is not escaped again, while the
    // one from the input becomes "&amp;".
    EXPECT_EQ(ry::plat::gui::notificationBody("<b>&x", true), "&lt;b&gt;&amp;x");
    EXPECT_EQ(ry::plat::gui::notificationBody("<b>&x", false), "<b>&x");
}

TEST(NotifierTest, NotifyCarriesTheArgumentsAndTheMarkupServerGetsAnEscapedBody)
{
    TempFolder folder;
    PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon never printed its address";
    FakeServer server(bus.address(), "body,body-markup");
    ASSERT_TRUE(server.ready()) << "the stand-in server never owned its name";

    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        // The callbacks hold the notifier through this shared pointer. A local object would be
        // gone when the lambda returns, with its call still out.
        auto notifier = std::make_shared<RyDesktopNotifier>(bus.address());
        notifier->notify(request("<b>&"), [&, notifier, done](std::uint32_t id) {
            first = id;
            // The second call is made from the first one's answer, because it needs the id given
            // there to replace that notification.
            notifier->notify(request("again", id), [&, notifier, done](std::uint32_t id2) {
                second = id2;
                done();
            });
        });
    }, std::chrono::milliseconds(30000));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 1u) << "the replacement keeps the first id";
    // The server's lines come in the order of the calls, so this one shows that the capabilities
    // are asked for before the first Notify.
    EXPECT_NE(server.nextLine().find("GetCapabilities"), std::string::npos);
    const std::string notify = server.nextLine();
    EXPECT_NE(notify.find("\"app\": \"HalvoVpnConsole\""), std::string::npos) << notify;
    EXPECT_NE(notify.find("\"replaces\": 0"), std::string::npos) << notify;
    EXPECT_NE(notify.find("\"icon\": \"dialog-warning\""), std::string::npos) << notify;
    EXPECT_NE(notify.find("\"summary\": \"Network <Home>\""), std::string::npos) << "the summary is plain text";
    EXPECT_NE(notify.find("\"body\": \"&lt;b&gt;&amp;\""), std::string::npos) << notify;
    EXPECT_NE(notify.find("\"actions\": []"), std::string::npos) << notify;
    EXPECT_NE(notify.find("\"timeout\": -1"), std::string::npos) << notify;
    // The very next line is the second Notify, so the capabilities were not asked for again.
    const std::string again = server.nextLine();
    EXPECT_NE(again.find("\"replaces\": 1"), std::string::npos) << again;
}

TEST(NotifierTest, APlainTextServerGetsTheBodyAsItIs)
{
    TempFolder folder;
    PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    FakeServer server(bus.address(), "body");
    ASSERT_TRUE(server.ready());
    std::uint32_t id = 0;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        auto notifier = std::make_shared<RyDesktopNotifier>(bus.address());
        notifier->notify(request("<b>&"), [&, notifier, done](std::uint32_t got) {
            id = got;
            done();
        });
    }, std::chrono::milliseconds(30000));
    EXPECT_EQ(id, 1u);
    (void)server.nextLine();
    // The first line was the capabilities call, so this is the Notify. A server that offers only
    // "body" would show escaped text literally, so the brackets must arrive unchanged.
    EXPECT_NE(server.nextLine().find("\"body\": \"<b>&\""), std::string::npos);
}

TEST(NotifierTest, NoServiceOnTheBusGivesZero)
{
    TempFolder folder;
    PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    std::vector<std::uint32_t> ids;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        // The bus runs but no server was started on it, so a failed call has to reach its callback
        // instead of being dropped.
        auto notifier = std::make_shared<RyDesktopNotifier>(bus.address());
        notifier->notify(request("a"), [&ids](std::uint32_t id) { ids.push_back(id); });
        // Only the second callback ends the loop and keeps the notifier alive, so the two zeros
        // also show that the first call was answered before it.
        notifier->notify(request("b"), [&ids, notifier, done](std::uint32_t id) {
            ids.push_back(id);
            done();
        });
    }, std::chrono::milliseconds(30000));
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 0}));
}

TEST(NotifierTest, NoBusAddressWarnsOnceAndShowsNothing)
{
    const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // removed.
    const std::string saved = previous != nullptr ? previous : "";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ry::plat::gui::SessionBusNotifier notifier;
    std::vector<std::uint32_t> ids;
    // No loop runs in this test, so the callback has to be called before notify returns for the
    // ids below to be there.
    notifier.notify(request("a"), [&ids](std::uint32_t id) { ids.push_back(id); });
    const std::string warning = notifier.takeWarning();
    notifier.notify(request("b"), [&ids](std::uint32_t id) { ids.push_back(id); });
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 0}));
    EXPECT_NE(warning.find("no session bus"), std::string::npos) << warning;
    // The first take emptied the warning, and the second failed notify in between must not have
    // set it again.
    EXPECT_EQ(notifier.takeWarning(), "") << "one warning line";
    // Without a connection there is nothing for a loop to watch.
    EXPECT_EQ(notifier.fileDescriptor(), -1);
    // A variable that was absent stays absent; setting it to an empty text would be a different
    // state for later tests.
    if (previous != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    }
}

TEST(NotifierTest, AStuckServiceNeverHoldsTheLoop)
{
    TempFolder folder;
    PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    FakeServer server(bus.address(), "body", true);
    ASSERT_TRUE(server.ready());
    bool answered = false;
    std::string capabilitiesLine;
    std::string notifyLine;
    std::thread reader;
    // Declared outside the loop's lambda, so the notifier is still there after the run and can be
    // destroyed while its call is out.
    std::shared_ptr<RyDesktopNotifier> notifier;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        notifier = std::make_shared<RyDesktopNotifier>(bus.address());
        notifier->notify(request("stuck"), [&answered](std::uint32_t) { answered = true; });
        // The loop must keep running to send the call: the service's line
        // for it ends the run, while its answer never comes.
        reader = std::thread([&, done] {
            capabilitiesLine = server.nextLine();
            notifyLine = server.nextLine();
            done();
        });
    }, std::chrono::milliseconds(30000));
    // The join must come before the lines are read, as the thread writes them, and a std::thread
    // destroyed while joinable ends the program.
    reader.join();
    notifier.reset();  // the call still out is cancelled
    EXPECT_NE(capabilitiesLine.find("GetCapabilities"), std::string::npos);
    EXPECT_NE(notifyLine.find("\"body\": \"stuck\""), std::string::npos) << notifyLine;
    // Checked after the notifier is gone, so it covers the cancelled call as well: cancelling must
    // not run the callback.
    EXPECT_FALSE(answered);
}

}  // namespace

namespace {

TEST(NotifierTest, ACallTheServiceNeverAnswersEndsWithZeroAtItsTimeOut)
{
    TempFolder folder;
    PrivateSessionBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    FakeServer server(bus.address(), "body", true);
    ASSERT_TRUE(server.ready());
    std::vector<std::uint32_t> ids;
    // Starts at a value other than the expected -1, so the check below cannot pass unless the
    // callback has stored the deadline.
    std::int64_t deadlineAfter = 0;
    ry::test::runInLoopAsync([&](std::function<void()> done) {
        // Nothing else happens on the bus: only the deadline can end it.
        auto notifier = std::make_shared<RyDesktopNotifier>(bus.address(), 300);
        notifier->notify(request("stuck"), [&, notifier, done](std::uint32_t id) {
            ids.push_back(id);
            // Read inside the callback, so the timed-out call must already be off the bus's list
            // when its answer is delivered.
            deadlineAfter = notifier->bus().nextDeadlineUs();
            done();
        });
    }, std::chrono::milliseconds(30000));
    // Exactly one answer is expected: a callback run twice would leave two zeros.
    EXPECT_EQ(ids, std::vector<std::uint32_t>{0});
    EXPECT_EQ(deadlineAfter, -1) << "no call left out";
    // Both calls did reach the server, so the zero comes from the missing answer and not from a
    // call that was never sent.
    EXPECT_NE(server.nextLine().find("GetCapabilities"), std::string::npos);
    EXPECT_NE(server.nextLine().find("\"body\": \"stuck\""), std::string::npos);
}

}  // namespace
