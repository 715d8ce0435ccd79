// The TUN offload mode against the kernel, inside the namespace ry_netns_run
// made: what the probe grants, the plain mode where the header mode is
// refused, and super-packets that travel whole through one read and one
// write, headers passed on unchanged.
#include "core/platform/tun/TunDevice.h"

#include "core/platform/proc/CommandRunner.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/netns/TunPairInNamespaces.h"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

// Named, so its using-directive stays out of the other files of a unity batch.
namespace tun_offload_netns_test {

using namespace ry::plat::tun;

namespace {

bool runIpTool(const std::vector<std::string>& arguments)
{
    return ry::plat::proc::CommandRunner::host().run("ip", arguments).succeeded();
}

}  // namespace

TEST(TunDeviceOffloadNetnsTest, ProbeGrantsChecksumAndSegmentation)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    std::unique_ptr<TunDevice> device = makeKernelDevice();
    const OpenResult opened = device->open("ryoff0", TunOpenMode::Offload);
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_FALSE(opened.existed);
    EXPECT_EQ(opened.mode, TunOpenMode::Offload);
    EXPECT_EQ(device->offloads(), kOffloadChecksum | kOffloadTso4);
    device->close();
    EXPECT_EQ(device->offloads(), 0u);

    // The plain mode of the same device takes no segmentation header.
    ASSERT_TRUE(device->open("ryoff0").ok());
    EXPECT_EQ(device->offloads(), 0u);
    TunVnetHeader gso;
    gso.gsoType = TunVnetHeader::kGsoTcpV4;
    gso.gsoSize = 1000;
    const std::string packet(40, '\0');
    const IoResult refused = device->writeWithHeader(gso, packet.data(), packet.size());
    EXPECT_EQ(refused.status, IoStatus::Failed);
    EXPECT_EQ(refused.error, 87);
}

TEST(TunDeviceOffloadNetnsTest, RefusedHeaderModeOpensPlain)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    // A persistent single-queue TUN refuses a multi-queue attach.
    ASSERT_TRUE(runIpTool({"tuntap", "add", "dev", "rypl0", "mode", "tun"}));
    // Removed however the case ends: the later cases' guard wants the
    // namespace's interfaces as they were.
    struct PersistentTunRemover {
        ~PersistentTunRemover() { (void)runIpTool({"tuntap", "del", "dev", "rypl0", "mode", "tun"}); }
    } remover;
    {
        std::unique_ptr<TunDevice> device = makeKernelDevice();
        const OpenResult opened = device->open("rypl0", TunOpenMode::Offload);
        ASSERT_TRUE(opened.ok()) << opened.error;
        EXPECT_TRUE(opened.existed);
        EXPECT_EQ(opened.mode, TunOpenMode::Plain);
        EXPECT_EQ(device->offloads(), 0u);
        EXPECT_EQ(device->interfaceName(), "rypl0");
        TunVnetHeader header;
        char buffer[64];
        // Nothing waits: a plain read through the header form says so.
        EXPECT_EQ(device->readWithHeader(header, buffer, sizeof buffer).status, IoStatus::WouldBlock);
    }
}

TEST(TunDeviceOffloadNetnsTest, SuperPacketsTravelWholeThroughOneReadAndWrite)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    ry::test::SecondNamespace second;
    ASSERT_TRUE(second.ready());
    std::unique_ptr<TunDevice> a = makeKernelDevice();
    std::unique_ptr<TunDevice> b = makeKernelDevice();
    ASSERT_EQ(a->open("rypa0", TunOpenMode::Offload).mode, TunOpenMode::Offload);
    ASSERT_TRUE(ry::test::configureTunInterface("rypa0", ry::test::kTunPairAddressA, 24, 1500));
    bool configuredB = false;
    second.run([&] {
        configuredB = b->open("rypb0", TunOpenMode::Offload).mode == TunOpenMode::Offload
            && ry::test::configureTunInterface("rypb0", ry::test::kTunPairAddressB, 24, 1500);
    });
    ASSERT_TRUE(configuredB);

    std::mutex seenLock;
    std::size_t largest = 0;
    std::size_t superPackets = 0;
    std::size_t cutReads = 0;
    std::size_t refusedWrites = 0;
    {
        std::vector<std::uint8_t> buffer(65536);
        ry::test::TunPairLoop loop(*a, *b, [&](TunDevice& from, TunDevice& to) {
            for (;;) {
                TunVnetHeader header;
                const IoResult r = from.readWithHeader(header, buffer.data(), buffer.size());
                if (r.status != IoStatus::Done)
                    return;
                std::lock_guard<std::mutex> hold(seenLock);
                if (r.bytes >= buffer.size())
                    ++cutReads;
                largest = std::max(largest, r.bytes);
                if ((header.gsoType & ~TunVnetHeader::kGsoEcn) == TunVnetHeader::kGsoTcpV4)
                    ++superPackets;
                if (to.writeWithHeader(header, buffer.data(), r.bytes).status != IoStatus::Done)
                    ++refusedWrites;
            }
        });
        EXPECT_EQ(ry::test::transferBothWays(second, 16 << 20), "");
    }
    RecordProperty("largest_read", static_cast<int>(largest));
    RecordProperty("super_packets", static_cast<int>(superPackets));
    EXPECT_GT(superPackets, 0u) << "the kernel handed over no TCP super-packet";
    EXPECT_GT(largest, 1500u);
    EXPECT_LE(largest, 65535u);
    EXPECT_EQ(cutReads, 0u);
    EXPECT_EQ(refusedWrites, 0u);
    second.run([&] { b->close(); });
}

}  // namespace tun_offload_netns_test
