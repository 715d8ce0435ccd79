// RyTun and the kernel TUN device in the private namespace main() made.
#include "core/io/RyTun.h"

#include "core/platform/tun/TunDevice.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/CapturedLogLines.h"
#include "support/fdprobe/ExecFdProbe.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"
#include "tests/core/io/TunNetnsSupport.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ry::test::ipOutput;
using ry::test::ipSucceeds;
using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::spinLoop;
using ry::test::UdpSocket;

namespace {

// The interface gets this address with a /24 prefix, which puts kRemote on the same subnet. No
// host owns kRemote, so the kernel routes datagrams for it into the interface, where RyTun reads
// them.
constexpr const char* kLocal = "198.18.0.1";
constexpr const char* kRemote = "198.18.0.2";

bool linkExists(const std::string& ifname)
{
    // Index 0 is never a real interface; if_nametoindex returns it when the name is not found.
    return ::if_nametoindex(ifname.c_str()) != 0;
}

// The kernel removes a link once the last descriptor of its device is
// closed, which may be a moment after close() returned (another thread's
// copy, the unregistering itself): true once it is gone, false after 5 s.
bool linkGone(const std::string& ifname)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (linkExists(ifname)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t watchCount()
{
    // The dispatcher may hold other watches too, so tests compare this with a value taken before
    // open().
    return RyCoreApplication::instance()->ioDispatcher().watchCount();
}

// Sends datagrams to kRemote until `tun` queued the IPv4 one (the kernel also
// sends IPv6 packets into a fresh link; they are skipped).
bool datagramArrives(RyTun& tun, UdpSocket& sender, std::uint16_t port, const std::string& payload)
{
    bool found = false;
    // Each attempt sends again, because the packet that ends the wait may be one of the kernel's
    // own and not the datagram.
    for (int attempt = 0; attempt < 50 && !found; ++attempt) {
        if (!sender.sendTo(kRemote, port, payload))
            return false;
        loopUntil([&] { return tun.hasPendingPackets(); }, "a packet from the interface", 2000);
        // The queue is emptied even after a match, so copies left behind are not taken for the
        // next call's datagram.
        while (tun.hasPendingPackets()) {
            const RyByteArray packet = tun.readPacket();
            found = found || ry::test::isIpv4UdpTo(std::string(packet.data(), packet.size()), kRemote, port, payload);
        }
    }
    return found;
}

}  // namespace

TEST(RyTunNetnsTest, OpenConfiguresAndCarriesTraffic)
{
    RY_REQUIRE_TUN_NAMESPACE();
    // Longer than an interface name can be, so the full text can survive only as the link's alias.
    const RyString name = "Ry Test Adapter With A Long Name";
    const std::string ifname = ry::plat::tun::interfaceNameFor(name.toStdString());
    // The kernel's limit is 16 bytes including the terminating zero.
    ASSERT_LE(ifname.size(), 15u);
    runInLoop([&] {
        RyTun tun;
        int received = 0;
        RyObject::connectLambda(&tun, &RyTun::packetReceived, [&] { ++received; });
        tun.setMtu(1400);
        ASSERT_TRUE(tun.open(name, kLocal, 24));
        EXPECT_EQ(tun.interfaceName(), RyString(ifname));
        const std::string link = ipOutput({"-j", "link", "show", "dev", ifname});
        EXPECT_NE(link.find("\"ifalias\":\"Ry Test Adapter With A Long Name\""), std::string::npos) << link;
        EXPECT_NE(link.find("\"mtu\":1400"), std::string::npos) << link;
        const std::string addr = ipOutput({"-j", "-4", "addr", "show", "dev", ifname});
        EXPECT_NE(addr.find("\"local\":\"198.18.0.1\",\"prefixlen\":24"), std::string::npos) << addr;

        UdpSocket sender;
        EXPECT_TRUE(datagramArrives(tun, sender, 9999, "hello through the interface"));
        // At least, not exactly: signals are coalesced, and the kernel's own packets count as
        // well.
        EXPECT_GE(received, 1);
        EXPECT_GE(tun.packetsReceived(), 1u);

        UdpSocket receiver;
        ASSERT_TRUE(receiver.bind(kLocal, 7777));
        // The length is passed explicitly because the packet contains zero bytes: 20 for the IPv4
        // header, 8 for UDP and 7 for "inbound".
        EXPECT_TRUE(tun.writePacket(RyByteArray(ry::test::ipv4UdpPacket(kRemote, 5555, kLocal, 7777, "inbound").c_str(),
                                                28 + 7)));
        EXPECT_EQ(receiver.receive(), "inbound");

        CapturedLogLines log("ry.core.io.rytun");
        // A second open must fail without disturbing the first, which the datagram sent afterwards
        // confirms.
        EXPECT_FALSE(tun.open(name, kLocal, 24));
        EXPECT_TRUE(log.onlyLineContains("[RyTun] Already open"));
        EXPECT_TRUE(datagramArrives(tun, sender, 9998, "still working"));

        tun.close();
        EXPECT_TRUE(linkGone(ifname));
    });
}

TEST(RyTunNetnsTest, PersistentInterfaceIsReusedAndSurvivesClose)
{
    RY_REQUIRE_TUN_NAMESPACE();
    // Made by ip beforehand, the link is persistent: it exists without any open descriptor, so
    // closing RyTun's must not remove it.
    ASSERT_TRUE(ipSucceeds({"tuntap", "add", "dev", "rykeep0", "mode", "tun"}));
    CapturedLogLines log("ry.core.io.rytun");
    runInLoop([&] {
        RyTun tun;
        ASSERT_TRUE(tun.open("rykeep0", kLocal, 24));
        UdpSocket sender;
        EXPECT_TRUE(datagramArrives(tun, sender, 9999, "persistent"));
        tun.close();
    });
    EXPECT_TRUE(linkExists("rykeep0"));
    bool reused = false;
    for (const std::string& line : log.lines())
        reused = reused || line.find("[RyTun] Reusing existing adapter 'rykeep0'") != std::string::npos;
    EXPECT_TRUE(reused);
    // Nothing else removes a persistent link before the namespace ends.
    EXPECT_TRUE(ipSucceeds({"tuntap", "del", "dev", "rykeep0", "mode", "tun"}));
}

TEST(RyTunNetnsTest, OpenFailuresOfTheKernelDevice)
{
    RY_REQUIRE_TUN_NAMESPACE();
    struct Case {
        const char* label;
        const char* name;
        const char* text;
        int code;
    };
    // This descriptor keeps ryheld0 attached, so an open of the same name by RyTun finds it busy.
    auto holder = ry::plat::tun::makeKernelDevice();
    ASSERT_TRUE(holder->open("ryheld0").ok());
    const std::vector<Case> cases = {
        {"held by another descriptor", "ryheld0", "[RyTun] Unable to open/create adapter: busy (err=170)", 170},
        {"not a TUN", "lo", "[RyTun] Unable to open/create adapter: invalid argument (err=87)", 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CapturedLogLines log("ry.core.io.rytun");
        RyTun tun;
        std::vector<int> errors;
        RyObject::connectLambda(&tun, &RyTun::errorOccurred, [&](int e) { errors.push_back(e); });
        EXPECT_FALSE(tun.open(c.name, kLocal, 24));
        // Exactly one signal per failed open, with the same code as in the log line.
        EXPECT_EQ(errors, std::vector<int>{c.code});
        EXPECT_TRUE(log.onlyLineContains(c.text));
    }
    // The failed open must not take the holder's link down.
    EXPECT_TRUE(linkExists("ryheld0"));
    holder->close();
    EXPECT_TRUE(linkGone("ryheld0"));
}

TEST(RyTunNetnsTest, AdoptsAConfiguredDescriptorAndRefusesOthers)
{
    RY_REQUIRE_TUN_NAMESPACE();
    // An adopted descriptor arrives configured, so the test sets the address and brings the link
    // up itself before handing it over.
    auto device = ry::plat::tun::makeKernelDevice();
    ASSERT_TRUE(device->open("ryfd0").ok());
    ASSERT_TRUE(ipSucceeds({"addr", "add", "198.18.0.1/24", "dev", "ryfd0"}));
    ASSERT_TRUE(ipSucceeds({"link", "set", "dev", "ryfd0", "up"}));
    // The device gives the descriptor up here. RyTun becomes its owner below, and its close() is
    // then the one that removes the link.
    const int fd = device->release();
    runInLoop([&] {
        int pipeEnds[2];
        // A valid descriptor that is no TUN, so the refusal comes from the kind of descriptor and
        // not from a bad number.
        ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
        RyTun refused;
        CapturedLogLines log("ry.core.io.rytun");
        EXPECT_FALSE(refused.openFromFileDescriptor(pipeEnds[0], "ryfd0", kLocal));
        EXPECT_TRUE(log.onlyLineContains("[RyTun] openFromFileDescriptor: not a TUN descriptor (err="));
        // After a refusal the caller still owns the descriptor, which is why the test closes both
        // ends itself.
        EXPECT_GE(::fcntl(pipeEnds[0], F_GETFD), 0) << "the refused descriptor was closed";
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);

        RyTun tun;
        ASSERT_TRUE(tun.openFromFileDescriptor(fd, "ryfd0", kLocal));
        EXPECT_EQ(tun.interfaceName(), "ryfd0");
        // A blocking descriptor could stall the whole loop in a read once no packet is left.
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        UdpSocket sender;
        EXPECT_TRUE(datagramArrives(tun, sender, 9999, "adopted"));
        tun.close();
        EXPECT_TRUE(linkGone("ryfd0"));
    });
}

TEST(RyTunNetnsTest, DeletedLinkLeavesTheLoopIdle)
{
    RY_REQUIRE_TUN_NAMESPACE();
    CapturedLogLines log("ry.core.io.rytun");
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        ASSERT_TRUE(tun.open("rydel0", kLocal, 24));
        ASSERT_EQ(watchCount(), before + 1);
        ASSERT_TRUE(ipSucceeds({"link", "del", "rydel0"}));
        // The descriptor stays open after its link is gone and its reads fail. A watch kept on it
        // could wake the loop again and again.
        loopUntil([&] { return watchCount() == before; }, "the read watch ended after the link went");
        // More loop time, so that a repeated read failure would show up in the log count below.
        spinLoop(50);
        // Losing the link ends the reading only; the owner still has to call close().
        EXPECT_TRUE(tun.isOpen());
        EXPECT_FALSE(tun.writePacket(RyByteArray(ry::test::ipv4UdpPacket(kRemote, 1, kLocal, 2, "x").c_str(), 29)));
        tun.close();
        EXPECT_FALSE(tun.isOpen());
    });
    int failures = 0;
    for (const std::string& line : log.lines())
        failures += line.find("[RyTun] read failed (err=") != std::string::npos ? 1 : 0;
    // One line in all: the failure is reported once, and the failed write does not add another of
    // this kind.
    EXPECT_EQ(failures, 1);
}

TEST(RyTunNetnsTest, CloseOnAnotherThreadRemovesTheLink)
{
    RY_REQUIRE_TUN_NAMESPACE();
    runInLoop([&] {
        const std::size_t before = watchCount();
        RyTun tun;
        ASSERT_TRUE(tun.open("ryother0", kLocal, 24));
        // The loop thread is blocked in join() meanwhile, so a close() that waited for the loop to
        // run something would hang here.
        std::thread([&] { tun.close(); }).join();
        EXPECT_TRUE(linkGone("ryother0"));
        // The loop has not run since the close, as linkGone only sleeps, so the watch must already
        // be gone without its help.
        EXPECT_EQ(watchCount(), before);
    });
}

TEST(RyTunNetnsTest, ChildSeesOnlyStandardDescriptors)
{
    RY_REQUIRE_TUN_NAMESPACE();
    runInLoop([&] {
        RyTun tun;
        ASSERT_TRUE(tun.open("ryfds0", kLocal, 24));
        UdpSocket socket;
        // The child starts while the TUN device, the socket and the loop are open. Any of their
        // descriptors without close-on-exec would appear in its list.
        EXPECT_EQ(ry::test::descriptorsOfExecedChild(), (std::vector<int>{0, 1, 2}));
        tun.close();
    });
}
