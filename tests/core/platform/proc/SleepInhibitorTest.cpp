#include "core/platform/proc/SleepInhibitor.h"

#include "core/platform/TempFolder.h"
#include "support/proc/ProcTestSupport.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

using namespace proctest;

namespace {

// Points the system bus at `address` for the test's life and restores the
// variable after.
class ScopedSystemBus {
public:
    explicit ScopedSystemBus(const std::string& address)
    {
        // The old value is copied into a string before setenv runs, because setenv may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
            had_ = true;
            previous_ = old;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~ScopedSystemBus()
    {
        // A variable that was unset must be unset again rather than set to an empty string, which
        // is why had_ is kept apart from the text.
        if (had_)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had_ = false;
    std::string previous_;
};

// A private message bus on a Unix socket in `folder`, up once its address
// line arrived.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& folder)
    {
        const std::string config = folder + "/bus.conf";
        // The unnamed stream is destroyed at the end of this statement, so the file is written and
        // closed before the daemon starts and reads it.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type><listen>unix:path="
                              << folder
                              << "/bus</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>"
                                 "</busconfig>\n";
        // With --nofork the daemon stays a direct child, so the destructor can kill and reap it;
        // --print-address=1 sends the address to the standard output read below.
        daemon_ = startPiped("/usr/bin/dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile",
                                                      "--print-address=1"});
        // Only one line is read, because the daemon keeps its output open and a read to the end
        // would block. If it failed to start, the address stays empty, which is what the tests
        // check.
        if (daemon_.spawned.ok())
            address_ = readFrom(daemon_.out.parentEnd.get(), true);
        while (!address_.empty() && (address_.back() == '\n'))
            address_.pop_back();
    }
    ~PrivateBus()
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

// Owns "org.freedesktop.login1" on the bus and answers Inhibit with the
// write end of a fresh pipe, keeping the read end to watch the lock's life.
class LoginManagerStandIn {
public:
    explicit LoginManagerStandIn(const std::string& address)
    {
        // Any failure leaves ready_ false and starts no thread. Being a bus client makes sd-bus
        // send the opening Hello, which a message bus demands before it lets a connection own a
        // name.
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0
            || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        // Static because sd-bus keeps a pointer to the table instead of copying it. Inhibit takes
        // four strings ("ssss") and returns a descriptor ("h").
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Inhibit", "ssss", "h", &LoginManagerStandIn::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        // The object goes in before the name is requested, so whoever finds the name on the bus
        // also finds the method.
        if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     vtable, this)
                < 0
            || sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0)
            return;
        ready_ = true;
        // Started last: from here until the join only this thread touches bus_, since an sd-bus
        // connection must not be used from two threads at once.
        loop_ = std::thread([this] {
            while (!stop_.load()) {
                // A positive result means that something was handled and more may be queued, so
                // everything is drained before the thread waits.
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                // The time is in microseconds: at most 50 ms pass before stop_ is looked at again.
                sd_bus_wait(bus_, 50000);
            }
        });
    }
    ~LoginManagerStandIn()
    {
        // The loop must have ended before the bus it uses is released. After the join nobody else
        // can change readEnd_, so it is read without the mutex.
        stop_.store(true);
        if (loop_.joinable())
            loop_.join();
        sd_bus_flush_close_unref(bus_);
        if (readEnd_ >= 0)
            ::close(readEnd_);
    }
    bool ready() const { return ready_; }
    std::string arguments()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return arguments_;
    }
    // True once every copy of the handed-out end is closed.
    bool lockEnded(int timeoutMs)
    {
        int fd = -1;
        {
            // Only the number is copied under the mutex; polling with it held would block the
            // Inhibit handler for the whole timeout.
            std::lock_guard<std::mutex> hold(mutex_);
            fd = readEnd_;
        }
        pollfd p{fd, POLLIN, 0};
        // A pipe's read end reports a hang-up only when no write end is left open in any process.
        // Before the first Inhibit call fd is -1 and the answer is false; a timeout of 0 just
        // looks at the present state.
        return fd >= 0 && ::poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0;
    }

private:
    static int inhibit(sd_bus_message* m, void* self, sd_bus_error*)
    {
        auto* me = static_cast<LoginManagerStandIn*>(self);
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode); r < 0)
            return r;
        int ends[2];
        // sd-bus turns a negative errno returned by a handler into an error reply to the caller.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return -errno;
        {
            std::lock_guard<std::mutex> hold(me->mutex_);
            me->arguments_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
            me->readEnd_ = ends[0];
        }
        // The message takes its own duplicate of the descriptor, so the local one is closed right
        // after. Left open, it would keep the pipe alive and lockEnded() could not become true.
        const int r = sd_bus_reply_method_return(m, "h", ends[1]);
        ::close(ends[1]);
        return r;
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread loop_;
    std::mutex mutex_;
    std::string arguments_;
    int readEnd_ = -1;
};

}  // namespace

TEST(SleepInhibitorTest, ABlockHoldsTheLoginManagersLockUntilReleased)
{
    TempFolder folder;
    PrivateBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon never printed its address";
    ScopedSystemBus scoped(bus.address());
    LoginManagerStandIn manager(bus.address());
    ASSERT_TRUE(manager.ready());

    SleepBlock block = SleepInhibitor::host().block("HalvoVpnAgent", "Local VPN is active");
    ASSERT_TRUE(block.active());
    EXPECT_GE(block.descriptor(), 3);
    // Without close-on-exec, a tool started meanwhile would inherit a copy and keep the lock held
    // after release.
    EXPECT_NE(::fcntl(block.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(manager.arguments(), "sleep|HalvoVpnAgent|Local VPN is active|block");
    EXPECT_FALSE(manager.lockEnded(0));

    // Moving hands the descriptor over: the source turns inactive, yet the lock must not lapse in
    // between.
    SleepBlock moved = std::move(block);
    EXPECT_FALSE(block.active());
    EXPECT_FALSE(manager.lockEnded(0));
    moved.release();
    EXPECT_FALSE(moved.active());
    EXPECT_TRUE(manager.lockEnded(30000)) << "the lock's descriptor stayed open after release";
}

TEST(SleepInhibitorTest, WithoutABusOrALoginManagerTheBlockIsInactive)
{
    TempFolder folder;
    {
        // No socket exists at this path, so connecting to the bus already fails.
        ScopedSystemBus scoped("unix:path=" + folder.path() + "/no-bus");
        EXPECT_FALSE(SleepInhibitor::host().block("HalvoVpnAgent", "Local VPN is active").active());
    }
    // This time the bus answers, but nobody owns the login manager's name on it.
    PrivateBus bus(folder.path());
    ASSERT_FALSE(bus.address().empty());
    ScopedSystemBus scoped(bus.address());
    EXPECT_FALSE(SleepInhibitor::host().block("HalvoVpnAgent", "Local VPN is active").active());
}

TEST(SleepInhibitorTest, TheCurrentInhibitorIsTheHostsUnlessATestInstalledOne)
{
    EXPECT_EQ(&SleepInhibitor::current(), &SleepInhibitor::host());
    SleepInhibitor other;
    // Installing returns the inhibitor that was installed before, null if there was none, so a
    // test can put the earlier one back.
    EXPECT_EQ(SleepInhibitor::TEST_install(&other), nullptr);
    EXPECT_EQ(&SleepInhibitor::current(), &other);
    EXPECT_EQ(SleepInhibitor::TEST_install(nullptr), &other);
    EXPECT_EQ(&SleepInhibitor::current(), &SleepInhibitor::host());
}
