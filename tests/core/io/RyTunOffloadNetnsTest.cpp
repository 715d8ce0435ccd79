// The offload functions against the kernel's TCP: two offload-mode TUNs in
// two namespaces, joined by a loop that segments and completes what one
// hands over and writes it to the other, one way singly and the other way
// through the coalescer. The transfer must arrive intact and no checksum
// error may be counted on either side.
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunOffload.h"

#include "support/netns/NetnsTestGuard.h"
#include "support/netns/TunPairInNamespaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {

namespace tun = ry::plat::tun;

// Tallies made by the forwarding callback and read by the test body once the loop object is gone.
// Atomic members let the callback count on whatever thread runs it.
struct OffloadLoopCounts {
    std::atomic<std::uint64_t> superPackets{0};
    std::atomic<std::uint64_t> coalescedWrites{0};
    std::atomic<std::uint64_t> refusedReads{0};
    std::atomic<std::uint64_t> failedWrites{0};
};

}  // namespace

TEST(RyTunOffloadNetnsTest, KernelTcpCrossesSegmentedAndCoalescedWithoutChecksumErrors)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    ry::test::SecondNamespace second;
    ASSERT_TRUE(second.ready());
    std::unique_ptr<tun::TunDevice> a = tun::makeKernelDevice();
    std::unique_ptr<tun::TunDevice> b = tun::makeKernelDevice();
    // open reports the mode it granted, which need not be the one asked for. Without offload mode
    // there would be no packet header to act on, so the test stops here.
    ASSERT_EQ(a->open("ryoa0", tun::TunOpenMode::Offload).mode, tun::TunOpenMode::Offload);
    ASSERT_EQ(a->offloads(), tun::kOffloadChecksum | tun::kOffloadTso4);
    ASSERT_TRUE(ry::test::configureTunInterface("ryoa0", ry::test::kTunPairAddressA, 24, 1420));
    bool configuredB = false;
    // A TUN interface belongs to the network namespace it is opened from, so b is opened and
    // configured inside the second one. The outcome leaves through a flag because an ASSERT inside
    // the lambda would only return from the lambda.
    second.run([&] {
        configuredB = b->open("ryob0", tun::TunOpenMode::Offload).mode == tun::TunOpenMode::Offload
            && ry::test::configureTunInterface("ryob0", ry::test::kTunPairAddressB, 24, 1420);
    });
    ASSERT_TRUE(configuredB);

    const std::string ownSnmp = "/proc/self/net/snmp";
    const std::string otherSnmp = second.snmpPath();
    // The kernel's counters are cumulative, so each starting value is kept and compared at the
    // end. path points at the two strings above, which must outlive the vector.
    struct Counter {
        const std::string* path;
        const char* protocol;
        long long before;
    };
    std::vector<Counter> counters;
    for (const std::string* path : {&ownSnmp, &otherSnmp}) {
        for (const char* protocol : {"Tcp", "Udp"}) {
            const long long value = ry::test::snmpCounter(*path, protocol, "InCsumErrors");
            // A negative reading stops the test: two failed readings would otherwise compare equal
            // at the end and pass.
            ASSERT_GE(value, 0) << *path << " " << protocol;
            counters.push_back(Counter{path, protocol, value});
        }
    }

    OffloadLoopCounts counts;
    {
        // One byte more than the largest IPv4 packet, 65535, so a read that fills the buffer can
        // be told from a complete one. Buffer and coalescer serve both directions, so two callback
        // runs must not overlap.
        std::vector<std::uint8_t> buffer(65536);
        RyTunCoalescer coalescer;
        tun::TunDevice* coalescedSide = b.get();
        ry::test::TunPairLoop loop(*a, *b, [&](tun::TunDevice& from, tun::TunDevice& to) {
            const bool coalesce = &to == coalescedSide;
            // The cap keeps one busy side from holding up the other direction and bounds what
            // gathers before the flush.
            for (int reads = 0; reads < 64; ++reads) {
                tun::TunVnetHeader header;
                const tun::IoResult r = from.readWithHeader(header, buffer.data(), buffer.size());
                if (r.status != tun::IoStatus::Done)
                    break;
                if (header.gsoType != tun::TunVnetHeader::kGsoNone)
                    ++counts.superPackets;
                // The size test comes first, so a read that may have been cut short is never
                // segmented.
                const bool whole = r.bytes < buffer.size()
                    && ry::io::forEachWholeTunPacket(buffer.data(), r.bytes, header,
                                                     [&](const std::uint8_t* packet, std::size_t size) {
                                                         if (coalesce) {
                                                             coalescer.add(packet, size);
                                                         } else if (to.write(packet, size).status != tun::IoStatus::Done) {
                                                             ++counts.failedWrites;
                                                         }
                                                     });
                if (!whole)
                    ++counts.refusedReads;
            }
            // Runs on each call, even when the first read found nothing, so no packet stays behind
            // for the other direction.
            coalescer.flush([&](const tun::TunVnetHeader& header, const std::uint8_t* packet, std::size_t size) {
                if (header.gsoType != tun::TunVnetHeader::kGsoNone)
                    ++counts.coalescedWrites;
                if (to.writeWithHeader(header, packet, size).status != tun::IoStatus::Done)
                    ++counts.failedWrites;
            });
        });
        EXPECT_EQ(ry::test::transferBothWays(second, 64 << 20), "");
    }
    // These two prove that segmentation and coalescing really took place; a transfer made of
    // ordinary packets would pass everything else.
    EXPECT_GT(counts.superPackets.load(), 0u) << "the kernel handed over no super-packet to segment";
    EXPECT_GT(counts.coalescedWrites.load(), 0u) << "nothing was coalesced";
    EXPECT_EQ(counts.refusedReads.load(), 0u);
    EXPECT_EQ(counts.failedWrites.load(), 0u);
    for (const Counter& c : counters) {
        SCOPED_TRACE(*c.path + " " + c.protocol);
        EXPECT_EQ(ry::test::snmpCounter(*c.path, c.protocol, "InCsumErrors"), c.before);
    }
    second.run([&] { b->close(); });
}
