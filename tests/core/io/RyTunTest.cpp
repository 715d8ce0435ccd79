/*
 * Drives RyTun against a scripted device and a recording command runner, so that opening, reading,
 * writing and closing can be checked without a real interface. Tests that open a device put both
 * fakes in place first; fake.last() then gives the peer end, whose packets come out of readPacket
 * and which receives what writePacket accepts. Reading hangs on a watch in the application's I/O
 * dispatcher, so delivery is tested inside runInLoop, with loopUntil or spinLoop turning the loop.
 * Comparing watchCount before and after shows whether a close, a failed open or a vanished peer
 * gave that watch back.
 */
#include "core/io/RyTun.h"

#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "core/platform/thread/WaitService.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using ry::plat::proc::FakeCommandRunner;
using ry::plat::proc::ScopedFakeCommandRunner;
using ry::plat::tun::FakeTunState;
using ry::plat::tun::OpenStep;
using ry::plat::tun::ScopedFakeTun;
using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::spinLoop;

// Gives the tests a way to RyTun's private read watch update and its pending-notification flag,
// which no public call reaches in the states tested here.
class RyTunTestAccess {
public:
    static void updateReadWatch(RyTun& tun) { tun.updateReadWatch_(); }
    static void setNotifyPending(RyTun& tun) { tun.notifyPending_ = true; }
    static bool notifyPending(const RyTun& tun) { return tun.notifyPending_.load(); }
};

namespace {

// For logs in which other lines may stand beside the expected one, where onlyLineContains would be
// too strict.
bool anyLineContains(const CapturedLogLines& log, const std::string& text)
{
    for (const std::string& line : log.lines()) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

// Records the signals of one tun. Both lambdas capture this, so the object has to stay at the
// address where it was built. The tests declare it after the tun, so it is destroyed first.
struct TunSignalLog {
    std::vector<int> errors;
    int received = 0;
    RyObject context;
    explicit TunSignalLog(RyTun* tun)
    {
        RyObject::connectWithContext(tun, &RyTun::errorOccurred, &context, [this](int c) { errors.push_back(c); });
        RyObject::connectWithContext(tun, &RyTun::packetReceived, &context, [this] { ++received; });
    }
};

// Counts the watches of the whole application, not of one tun, so tests compare with a value taken
// beforehand instead of a fixed number.
std::size_t watchCount()
{
    return RyCoreApplication::instance()->ioDispatcher().watchCount();
}

}  // namespace

// Arguments are checked before anything is touched: after all the cases no device has been made
// and no command run. Each refusal leaves exactly one log line.
TEST(RyTunTest, RefusesInvalidArgumentsWithTheirTexts)
{
    struct Case {
        const char* label;
        std::string name;
        const char* address;
        int prefix;
        const char* text;
    };
    // Every row has one bad argument and valid ones otherwise, so the logged text shows which
    // check refused it.
    const std::vector<Case> cases = {
        {"prefix 0", "RyVPN", "10.0.0.1", 0, "[RyTun] Invalid prefix: 0"},
        {"prefix 33", "RyVPN", "10.0.0.1", 33, "[RyTun] Invalid prefix: 33"},
        {"65-byte name", std::string(65, 'a'), "10.0.0.1", 24, "[RyTun] Invalid adapter name length"},
        {"empty name", "", "10.0.0.1", 24, "[RyTun] Invalid adapter name length"},
        {"dot in name", "Ry.VPN", "10.0.0.1", 24, "[RyTun] Invalid character in adapter name: ."},
        {"quote in name", "Ry\"VPN", "10.0.0.1", 24, "[RyTun] Invalid character in adapter name: \""},
        {"octet 256", "RyVPN", "10.0.0.256", 24, "[RyTun] Invalid IPv4 address: 10.0.0.256"},
        {"three numbers", "RyVPN", "10.0.1", 24, "[RyTun] Invalid IPv4 address: 10.0.1"},
        {"trailing text", "RyVPN", "10.0.0.1 dev lo", 24, "[RyTun] Invalid IPv4 address: 10.0.0.1 dev lo"},
    };
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each case, so the line of an earlier case cannot satisfy this one.
        CapturedLogLines log("ry.core.io.rytun");
        RyTun tun;
        EXPECT_FALSE(tun.open(RyString(c.name), c.address, c.prefix));
        EXPECT_FALSE(tun.isOpen());
        // The count is checked first because front() on an empty list is undefined.
        EXPECT_TRUE(log.onlyLineContains(c.text)) << (log.count() ? log.lines().front() : "no line");
    }
    EXPECT_EQ(fake.devicesMade(), 0u);
    EXPECT_TRUE(runner.calls().empty());
}

TEST(RyTunTest, NetmaskMtuAndQueueSettings)
{
    // The prefix is the number of leading one bits: 24 fills three octets, and 1 leaves just the
    // top bit, 128.
    EXPECT_EQ(RyTun::netmaskFromPrefix(24), "255.255.255.0");
    EXPECT_EQ(RyTun::netmaskFromPrefix(32), "255.255.255.255");
    EXPECT_EQ(RyTun::netmaskFromPrefix(1), "128.0.0.0");
    RyTun tun;
    EXPECT_EQ(tun.mtu(), 1500);
    // setMtu returns the value it settled on, held within 576 to 9000, so 100 becomes 576 and
    // 20000 becomes 9000.
    EXPECT_EQ(tun.setMtu(100), 576);
    EXPECT_EQ(tun.setMtu(20000), 9000);
    EXPECT_EQ(tun.setMtu(1400), 1400);
    EXPECT_EQ(tun.maxPacketQueue(), 4096u);
    // A limit of 0 is accepted but raised to 1, so the queue can always hold a packet.
    EXPECT_TRUE(tun.setMaxPacketQueue(0));
    EXPECT_EQ(tun.maxPacketQueue(), 1u);
    // On a tun that was never opened, reading yields a null packet and writing is refused; neither
    // needs a loop or a device.
    EXPECT_TRUE(tun.readPacket().isNull());
    EXPECT_FALSE(tun.hasPendingPackets());
    EXPECT_FALSE(tun.writePacket(RyByteArray("x", 1)));
}

// Follows one device from open to a repeated close: the names, the exact commands and their order,
// the refusal of a second open, and what remains afterwards.
TEST(RyTunTest, OpenConfiguresTheInterfaceWithThreeIpCommands)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        tun.setMtu(1400);
        ASSERT_TRUE(tun.open("My VPN", "10.9.0.2", 24));
        EXPECT_TRUE(tun.isOpen());
        // The interface name has the space replaced by a dash, while adapterName and the alias
        // command keep the text as given.
        EXPECT_EQ(tun.interfaceName(), "My-VPN");
        EXPECT_EQ(tun.adapterName(), "My VPN");
        EXPECT_NE(tun.readWatchId(), 0u);
        EXPECT_EQ(watchCount(), before + 1);
        const std::vector<FakeCommandRunner::Call> calls = runner.calls();
        ASSERT_EQ(calls.size(), 3u);
        for (const auto& call : calls) {
            EXPECT_EQ(call.program, "ip");
            EXPECT_EQ(call.timeoutMs, 5000);
        }
        EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"link", "set", "dev", "My-VPN", "alias", "My VPN"}));
        EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"-4", "addr", "replace", "10.9.0.2/24", "dev", "My-VPN"}));
        // The interface is brought up by the last command, together with its MTU, so it has its
        // address before it carries traffic.
        EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"link", "set", "dev", "My-VPN", "mtu", "1400", "up"}));

        CapturedLogLines log("ry.core.io.rytun");
        // A second open is refused and leaves the first device as it was; the count of devices
        // made stays at 1.
        EXPECT_FALSE(tun.open("Other", "10.9.0.3", 24));
        EXPECT_TRUE(log.onlyLineContains("[RyTun] Already open"));
        EXPECT_TRUE(tun.isOpen());
        EXPECT_EQ(fake.devicesMade(), 1u);

        tun.close();
        EXPECT_FALSE(tun.isOpen());
        EXPECT_EQ(tun.readWatchId(), 0u);
        EXPECT_EQ(watchCount(), before);
        EXPECT_EQ(fake.last()->deviceFd, -1);
        // The settings of the last open stay readable after close.
        EXPECT_EQ(tun.adapterName(), "My VPN");
        EXPECT_EQ(tun.address(), "10.9.0.2");
        EXPECT_EQ(tun.prefixLength(), 24);
        // Closing again does nothing: the device has still been closed only once.
        tun.close();
        EXPECT_EQ(fake.last()->closes, 1);
    });
}

// Lets each of the three commands fail in turn. Whichever it is, open returns false, the device
// already made is closed, no watch stays behind, and the failure shows in the log but not as an
// errorOccurred signal.
TEST(RyTunTest, IpFailuresCloseTheDeviceWithoutASignal)
{
    struct Case {
        const char* label;
        int failingCall;  // 0 alias, 1 address, 2 MTU
        ry::plat::proc::CommandResult result;
        const char* text;
    };
    // The log text depends on how the command ended. An exit status appears as both code and err,
    // a timeout as code 1 with err 258, and a command that never started as code 259 with its own
    // error number.
    const std::vector<Case> cases = {
        {"alias exits 2", 0, FakeCommandRunner::exitedWith(2, "Error: nope\n"),
         "[RyTun] netsh interface setup failed or timed out (code=2, err=2)"},
        {"address times out", 1, FakeCommandRunner::timedOut(),
         "[RyTun] netsh interface setup failed or timed out (code=1, err=258)"},
        {"ip missing", 0, FakeCommandRunner::notStarted(2),
         "[RyTun] netsh interface setup failed or timed out (code=259, err=2)"},
        {"MTU exits 1", 2, FakeCommandRunner::exitedWith(1),
         "[RyTun] netsh interface MTU setup failed or timed out (code=1, err=1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedFakeTun fake;
        ScopedFakeCommandRunner runner;
        // Commands before the failing one are scripted to succeed. For the MTU row that makes two
        // successes and then the failure, three calls in all.
        for (int i = 0; i < c.failingCall; ++i)
            runner.script(FakeCommandRunner::exitedWith(0));
        runner.script(c.result);
        CapturedLogLines log("ry.core.io.rytun");
        runInLoop([&] {
            const std::size_t before = watchCount();
            RyTun tun;
            TunSignalLog signals(&tun);
            EXPECT_FALSE(tun.open("RyVPN", "10.9.0.2", 24));
            EXPECT_FALSE(tun.isOpen());
            EXPECT_EQ(tun.readWatchId(), 0u);
            EXPECT_EQ(watchCount(), before);
            EXPECT_TRUE(signals.errors.empty());
        });
        EXPECT_TRUE(anyLineContains(log, c.text));
        // The failing command must be the last one run: a failure at index 1 leaves two calls.
        EXPECT_EQ(runner.calls().size(), static_cast<std::size_t>(c.failingCall + 1));
        ASSERT_NE(fake.last(), nullptr);
        EXPECT_EQ(fake.last()->deviceFd, -1);
        EXPECT_EQ(fake.last()->closes, 1);
    }
}

// Unlike a failed ip command, a failure to open the device is signalled as well as logged. Its
// errno is translated on the way: EBUSY arrives as 170, not as its Linux number.
TEST(RyTunTest, DeviceOpenFailuresSignalTheirNumbers)
{
    struct Case {
        const char* label;
        OpenStep step;
        int errnoValue;
        int code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no control device", OpenStep::Load, ENOENT, 2, "[RyTun] cannot open /dev/net/tun: not found (err=2)"},
        {"control device refused", OpenStep::Load, EACCES, 5, "[RyTun] cannot open /dev/net/tun: permission denied (err=5)"},
        {"interface held", OpenStep::Attach, EBUSY, 170, "[RyTun] Unable to open/create adapter: busy (err=170)"},
        {"not a TUN", OpenStep::Attach, EINVAL, 87, "[RyTun] Unable to open/create adapter: invalid argument (err=87)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedFakeTun fake;
        fake.script.failAt = c.step;
        fake.script.errnoValue = c.errnoValue;
        ScopedFakeCommandRunner runner;
        CapturedLogLines log("ry.core.io.rytun");
        RyTun tun;
        TunSignalLog signals(&tun);
        // No loop runs here, so the signal must have been emitted by the time open returns for the
        // check below to see it.
        EXPECT_FALSE(tun.open("RyVPN", "10.9.0.2", 24));
        EXPECT_FALSE(tun.isOpen());
        EXPECT_EQ(signals.errors, std::vector<int>{c.code});
        EXPECT_TRUE(log.onlyLineContains(c.text));
        EXPECT_TRUE(runner.calls().empty());
    }
}

// Checks the bounded queue: when a drain brings more than fits, the oldest packets give way, and
// the listener is told once per drain, not once per packet.
TEST(RyTunTest, DrainKeepsTheNewestAndCountsDrops)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        RyTun tun;
        TunSignalLog signals(&tun);
        tun.setMaxPacketQueue(3);
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        const auto peer = fake.last();
        // All five wait before the loop runs again: one drain.
        for (int i = 1; i <= 5; ++i)
            ASSERT_TRUE(peer->sendToDevice("packet " + std::to_string(i)));
        // packetsReceived also counts packets dropped later for lack of room, so it reaches 5
        // although only 3 are kept.
        loopUntil([&] { return tun.packetsReceived() == 5; }, "five packets drained");
        // Gives a surplus signal time to arrive before the count is compared with 1.
        spinLoop(20);
        EXPECT_EQ(tun.packetsDropped(), 2u);
        EXPECT_EQ(signals.received, 1);
        std::vector<std::string> kept;
        while (tun.hasPendingPackets())
            kept.push_back(tun.readPacket().data());
        EXPECT_EQ(kept, (std::vector<std::string>{"packet 3", "packet 4", "packet 5"}));
        EXPECT_TRUE(tun.readPacket().isNull());

        // 65536 bytes or more: dropped, not counted.
        ASSERT_TRUE(peer->sendToDevice(std::string(70000, 'x')));
        ASSERT_TRUE(peer->sendToDevice(std::string(65536, 'y')));
        ASSERT_TRUE(peer->sendToDevice("after"));
        loopUntil([&] { return tun.hasPendingPackets(); }, "the packet after the oversize ones");
        EXPECT_EQ(tun.readPacket().data(), std::string("after"));
        // Five from before plus "after"; the two oversize packets leave the count alone.
        EXPECT_EQ(tun.packetsReceived(), 6u);
        EXPECT_FALSE(tun.hasPendingPackets());

        // close resets both counters, so they have to be read before it.
        tun.close();
        EXPECT_EQ(tun.packetsReceived(), 0u);
        EXPECT_EQ(tun.packetsDropped(), 0u);
    });
}

// Sends more than one drain may take, to show that the remainder is picked up by later drains with
// no packet lost or dropped.
TEST(RyTunTest, AFloodArrivesOverCappedDrains)
{
    constexpr int kPackets = 3000;
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        RyTun tun;
        std::vector<std::size_t> batches;
        // Empties the queue on each signal, so every entry in batches is the size of one drain.
        // The total of 3000 also stays below the default queue limit of 4096.
        RyObject::connectLambda(&tun, &RyTun::packetReceived, [&] {
            std::size_t n = 0;
            while (!tun.readPacket().isNull())
                ++n;
            batches.push_back(n);
        });
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        const auto peer = fake.last();
        // As many as the pair holds now; the rest from a thread while the
        // loop drains.
        int sent = 0;
        while (sent < kPackets && peer->trySendToDevice("p" + std::to_string(sent)))
            ++sent;
        // The remainder comes from a second thread because this one has to run the loop: waiting
        // here for room would stop the drains that make room. first is a copy, so the thread does
        // not share sent.
        std::thread rest([&peer, first = sent, total = kPackets] {
            for (int i = first; i < total; ++i)
                peer->sendToDevice("p" + std::to_string(i));
        });
        loopUntil([&] { return tun.packetsReceived() == static_cast<std::uint64_t>(kPackets); }, "every packet");
        rest.join();
        // Lets a late signal add its batch before the sizes are summed.
        spinLoop(20);
        std::size_t total = 0;
        for (const std::size_t b : batches) {
            EXPECT_LE(b, static_cast<std::size_t>(RyTun::kMaxPacketsPerDrain));
            total += b;
        }
        EXPECT_EQ(total, static_cast<std::size_t>(kPackets));
        EXPECT_GE(batches.size(), 3u);
        // The first drain is sure to be full only if more than the cap was waiting before the loop
        // ran, which depends on how much the pair could hold.
        if (sent > RyTun::kMaxPacketsPerDrain) {
            EXPECT_EQ(batches.front(), static_cast<std::size_t>(RyTun::kMaxPacketsPerDrain));
        }
        EXPECT_EQ(tun.packetsDropped(), 0u);
    });
}

// Closes the device while another thread keeps writing. No write may reach the peer after the
// close, and none may be accepted once close has returned. The scripted delays widen the window in
// which the two could collide.
TEST(RyTunTest, WritesReachThePeerAndNoneAfterClose)
{
    ScopedFakeTun fake;
    // Each write takes a while between its descriptor and its send, and the
    // close waits between its mark and the close itself.
    fake.script.writeDelayMs = 1;
    fake.script.closeDelayMs = 20;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        RyTun tun;
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        const auto peer = fake.last();
        EXPECT_TRUE(tun.writePacket(RyByteArray("hello", 5)));
        // An empty packet is refused, so "hello" is all the peer receives.
        EXPECT_FALSE(tun.writePacket(RyByteArray("", 0)));
        EXPECT_EQ(peer->drainPeer(), std::vector<std::string>{"hello"});

        std::atomic<bool> stop{false};
        std::atomic<int> accepted{0};
        std::thread writer([&] {
            // A refused write does not end the loop, so the thread keeps trying during the close
            // and after it, until stop is set.
            while (!stop.load()) {
                if (tun.writePacket(RyByteArray("w", 1)))
                    ++accepted;
                // Keep the pair from filling up: the peer is read only at the end.
                if (accepted.load() > 20000)
                    break;
            }
        });
        // Holds the close back until 100 writes have been accepted, so that it falls among running
        // writes.
        while (accepted.load() < 100)
            std::this_thread::yield();
        tun.close();
        const int atClose = accepted.load();
        EXPECT_FALSE(tun.writePacket(RyByteArray("late", 4)));
        stop = true;
        writer.join();
        // The writer may have had a write accepted just before the close but not yet counted it
        // when atClose was read. With a single writer that accounts for one at most.
        EXPECT_LE(accepted.load() - atClose, 1) << "writes accepted after close returned";
        const std::vector<std::string> packets = peer->drainPeer();
        ASSERT_FALSE(packets.empty());
        // The fake sends its mark on closing, so a write that slipped through afterwards would
        // stand behind it in the peer's stream.
        EXPECT_EQ(packets.back(), FakeTunState::kCloseMark) << "a packet arrived after the close mark";
    });
}

// Updating the watch on an open device must exchange the old one for a new one. A second watch on
// the same descriptor would be left over after close.
TEST(RyTunTest, ReadWatchIsReplacedNotAdded)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        const std::uint64_t first = tun.readWatchId();
        RyTunTestAccess::updateReadWatch(tun);
        RyTunTestAccess::updateReadWatch(tun);
        // After two updates the total is still one above the start, while the id is a different
        // one.
        EXPECT_EQ(watchCount(), before + 1);
        EXPECT_NE(tun.readWatchId(), first);
        // The new watch still delivers.
        ASSERT_TRUE(fake.last()->sendToDevice("after re-arm"));
        loopUntil([&] { return tun.hasPendingPackets(); }, "a packet through the new watch");

        tun.close();
        // Sets the flag by hand, as though a notification were outstanding. On a closed device the
        // update must clear it and add no watch.
        RyTunTestAccess::setNotifyPending(tun);
        RyTunTestAccess::updateReadWatch(tun);
        EXPECT_EQ(tun.readWatchId(), 0u);
        EXPECT_EQ(watchCount(), before);
        EXPECT_FALSE(RyTunTestAccess::notifyPending(tun));
    });
}

// close may be called from a thread other than the one whose loop holds the watch. The checks
// follow the join without a turn of the loop, so the watch must already be gone when close
// returns.
TEST(RyTunTest, CloseOnAnotherThreadEndsTheWatch)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        ASSERT_EQ(watchCount(), before + 1);
        std::thread([&] { tun.close(); }).join();
        EXPECT_EQ(watchCount(), before);
        EXPECT_EQ(tun.readWatchId(), 0u);
        EXPECT_FALSE(tun.isOpen());
    });
}

// When the peer end disappears, the read error must end the watch after a single log line; a watch
// left in place would report the same error on every turn of the loop.
TEST(RyTunTest, AGoneInterfaceEndsTheWatchOnce)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    CapturedLogLines log("ry.core.io.rytun");
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
        fake.last()->closePeer();
        loopUntil([&] { return watchCount() == before; }, "the read watch ended");
        // Further turns in which a surviving watch would log again.
        spinLoop(50);
        // Losing the interface does not close the tun by itself: it still counts as open, refuses
        // writes and waits for its owner's close.
        EXPECT_TRUE(tun.isOpen());
        EXPECT_FALSE(tun.writePacket(RyByteArray("x", 1)));
        tun.close();
        EXPECT_FALSE(tun.isOpen());
    });
    // Counts the matching lines instead of looking for one, since a repeated failure is what this
    // test guards against.
    int failures = 0;
    for (const std::string& line : log.lines())
        failures += line.find("[RyTun] read failed (err=77)") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 1);
}

// Lets the thread that a tun was made on end while the device is open. Packets must still be read
// and announced, though no loop of the owner is left to post to.
TEST(RyTunTest, OwnerThreadGoneDrainsOnTheWaitThread)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        auto owner = std::make_unique<RyThread>("RyTunOwner");
        ASSERT_TRUE(owner->start());
        std::atomic<RyTun*> made{nullptr};
        // Constructed on the owner thread, because where the object is made decides which thread
        // it belongs to.
        owner->post([&] { made = new RyTun; });
        loopUntil([&] { return made.load() != nullptr; }, "the device made on its thread");
        RyTun* tun = made.load();
        std::atomic<int> emissions{0};
        // Atomic because the callback runs on a different thread from the one that checks the
        // value.
        std::atomic<std::thread::id> emittedOn{};
        RyObject::connectLambda(tun, &RyTun::packetReceived, [&] {
            // Stored before the count is raised, so once the wait below sees 1 the thread id is
            // already there.
            emittedOn = std::this_thread::get_id();
            ++emissions;
        });
        ASSERT_TRUE(tun->open("RyVPN", "10.9.0.2", 24));
        // The thread is stopped, waited for and destroyed before the packet is sent, so it cannot
        // take part in the drain.
        owner->quit();
        owner->wait();
        owner.reset();
        ASSERT_TRUE(fake.last()->sendToDevice("orphan"));
        loopUntil([&] { return emissions.load() == 1; }, "a drain without the owner thread");
        EXPECT_NE(emittedOn.load(), std::this_thread::get_id());
        EXPECT_EQ(tun->readPacket().data(), std::string("orphan"));
        delete tun;
    });
}

// Deletes the tun between the posting of a delivery and its execution. The queued work must notice
// that its target is gone.
TEST(RyTunTest, QueuedDeliveryAfterDestructionDoesNothing)
{
    ScopedFakeTun fake;
    ScopedFakeCommandRunner runner;
    runInLoop([&] {
        auto* tun = new RyTun;
        ASSERT_TRUE(tun->open("RyVPN", "10.9.0.2", 24));
        const auto peer = fake.last();
        ASSERT_TRUE(peer->sendToDevice("queued"));
        // The delivery is posted to this loop, which does not run until the
        // body waits: the device is gone by then.
        ASSERT_TRUE(ry::plat::WaitService::instance().TEST_settle());
        delete tun;
        // Runs whatever is still queued. No expectation follows: use of the deleted object could
        // only show as a crash or in a memory checker.
        spinLoop(50);
    });
}

namespace {

// An IPv4 TCP packet of `payload` bytes (checksums not filled: the offload
// path recomputes them), for the drain's segmentation.
std::string tunTestSuperPacket(std::size_t payload)
{
    // 20 bytes of IPv4 and 20 of TCP, all zero until filled in. A payload of 3500 makes 3540
    // bytes, stored in the length field as 0x0D 0xD4.
    std::string p(40 + payload, '\0');
    p[0] = 0x45;
    p[2] = static_cast<char>((p.size() >> 8) & 0xFF);
    p[3] = static_cast<char>(p.size() & 0xFF);
    p[8] = 64;
    p[9] = 6;
    p[12] = 10;
    p[15] = 1;
    p[16] = 10;
    p[19] = 2;
    // A data offset of 5 words, so 20 bytes and no options.
    p[32] = 0x50;
    p[33] = 0x18;  // ACK PSH
    return p;
}

}  // namespace

// Asks for offload mode once with a device that grants it and once with one that refuses. A
// refusal must not fail the open: the tun falls back to plain packets. When granted, each packet
// is preceded by a ten-byte header in both directions.
TEST(RyTunTest, OffloadModeDrainsWholePacketsAndWritesHeaders)
{
    struct Row {
        const char* label;
        bool refuseHeaderMode;
        bool offload;
        // Offload adds a fourth command, which sets the interface's largest segmentation size.
        std::size_t ipCalls;
    };
    const Row rows[] = {
        {"granted", false, true, 4},
        {"header mode refused", true, false, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        ScopedFakeTun fake;
        fake.script.refuseHeaderMode = row.refuseHeaderMode;
        ScopedFakeCommandRunner runner;
        runInLoop([&] {
            RyTun tun;
            // Set before open, which is where the mode is negotiated with the device.
            tun.setOffloadMode(true);
            ASSERT_TRUE(tun.open("RyVPN", "10.9.0.2", 24));
            EXPECT_EQ(tun.offloadActive(), row.offload);
            const std::vector<FakeCommandRunner::Call> calls = runner.calls();
            ASSERT_EQ(calls.size(), row.ipCalls);
            if (row.offload) {
                EXPECT_EQ(calls[3].arguments,
                          (std::vector<std::string>{"link", "set", "dev", "RyVPN", "gso_max_size", "65000"}));
            }
            const auto peer = fake.last();
            ASSERT_TRUE(tun.writePacket(RyByteArray("plain", 5)));
            const std::vector<std::string> written = peer->drainPeer();
            ASSERT_EQ(written.size(), 1u);
            // An ordinary write in offload mode is given a default header, which encodes as ten
            // zero bytes.
            EXPECT_EQ(written[0], row.offload ? std::string(10, '\0') + "plain" : std::string("plain"));
            // Leaves only the lambda, so the loop goes on with the next row. The rest needs packet
            // headers.
            if (!row.offload)
                return;

            ry::plat::tun::TunVnetHeader gso;
            gso.flags = ry::plat::tun::TunVnetHeader::kNeedsChecksum;
            gso.gsoType = ry::plat::tun::TunVnetHeader::kGsoTcpV4;
            gso.gsoSize = 1000;
            gso.checksumStart = 20;
            gso.checksumOffset = 16;
            ASSERT_TRUE(peer->sendToDeviceWithHeader(gso, tunTestSuperPacket(3500)));
            // Not IPv4: cannot be segmented, dropped and counted.
            ASSERT_TRUE(peer->sendToDeviceWithHeader(gso, std::string(60, '\x60')));
            ASSERT_TRUE(peer->sendToDeviceWithHeader(ry::plat::tun::TunVnetHeader{}, "whole"));
            // 3500 bytes at 1000 a segment give four segments, and "whole" passes through as the
            // fifth packet. The discarded one is not part of packetsReceived.
            loopUntil([&] { return tun.packetsReceived() == 5; }, "four segments and the whole packet");
            std::vector<std::size_t> sizes;
            while (tun.hasPendingPackets())
                sizes.push_back(tun.readPacket().size());
            // Each segment repeats the 40 header bytes: three of 1000 + 40, then 500 + 40, then
            // the 5 bytes of "whole".
            EXPECT_EQ(sizes, (std::vector<std::size_t>{1040, 1040, 1040, 540, 5}));
            EXPECT_EQ(tun.readsDiscarded(), 1u);

            // A caller that merged packets itself supplies the header. It must reach the device
            // unchanged ahead of the data, 10 + 6 = 16 bytes in a single write.
            ASSERT_TRUE(tun.writePacketWithHeader(gso, reinterpret_cast<const std::uint8_t*>("merged"), 6));
            const std::vector<std::string> merged = peer->drainPeer();
            ASSERT_EQ(merged.size(), 1u);
            ASSERT_EQ(merged[0].size(), 16u);
            std::uint8_t raw[10];
            std::memcpy(raw, merged[0].data(), 10);
            EXPECT_EQ(ry::plat::tun::TunVnetHeader::decode(raw), gso);
            EXPECT_EQ(merged[0].substr(10), "merged");
        });
    }
}
