// What the offload path costs per byte: cutting a 64 KiB TCP super-packet
// into segments (checksums included) as an offload-mode TUN read needs, and
// merging a batch of segments back into super-packets for the write side.
#include "core/io/RyTunCoalescer.h"
#include "core/io/RyTunOffload.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr std::size_t kBenchMss = 1380;

// An IPv4 TCP packet (20 + 20 header bytes) with `payload` bytes at `seq`.
std::vector<std::uint8_t> benchTcpPacket(std::size_t payload, std::uint32_t seq, std::uint16_t id)
{
    std::vector<std::uint8_t> p(40 + payload, 0x5A);
    std::fill(p.begin(), p.begin() + 40, std::uint8_t{0});
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size() & 0xFF);
    p[4] = static_cast<std::uint8_t>(id >> 8);
    p[5] = static_cast<std::uint8_t>(id & 0xFF);
    p[6] = 0x40;
    p[8] = 64;
    p[9] = 6;
    p[12] = 10;
    p[15] = 1;
    p[16] = 10;
    p[19] = 2;
    for (int i = 0; i < 4; ++i)
        p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    p[32] = 0x50;
    p[33] = 0x10;
    p[34] = 0x01;
    ry::io::setIpv4HeaderChecksum(p.data());
    p[36] = 0;
    p[37] = 0;
    const std::uint16_t check = static_cast<std::uint16_t>(~ry::io::internetChecksumFold(
        ry::io::internetChecksumAdd(ry::io::ipv4PseudoHeaderSum(p.data(), 6, p.size() - 20), p.data() + 20, p.size() - 20)));
    p[36] = static_cast<std::uint8_t>(check >> 8);
    p[37] = static_cast<std::uint8_t>(check & 0xFF);
    return p;
}

void SegmentSuperPacket(benchmark::State& state)
{
    const std::vector<std::uint8_t> super = benchTcpPacket(47 * kBenchMss, 1, 1);
    ry::plat::tun::TunVnetHeader header;
    header.flags = ry::plat::tun::TunVnetHeader::kNeedsChecksum;
    header.gsoType = ry::plat::tun::TunVnetHeader::kGsoTcpV4;
    header.gsoSize = kBenchMss;
    std::size_t segments = 0;
    for (auto _ : state) {
        const bool ok = ry::io::segmentTunSuperPacket(super.data(), super.size(), header,
                                                      [&segments](const std::uint8_t* d, std::size_t) {
                                                          benchmark::DoNotOptimize(d);
                                                          ++segments;
                                                      });
        if (!ok)
            state.SkipWithError("segmentation refused");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * super.size()));
    state.counters["segments"] = benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsRate);
}

void CoalesceBatch(benchmark::State& state)
{
    const std::size_t count = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<std::uint8_t>> batch;
    for (std::size_t i = 0; i < count; ++i)
        batch.push_back(benchTcpPacket(kBenchMss, static_cast<std::uint32_t>(1 + i * kBenchMss), static_cast<std::uint16_t>(i)));
    RyTunCoalescer coalescer;
    std::size_t bytes = 0;
    for (const auto& p : batch)
        bytes += p.size();
    for (auto _ : state) {
        for (const auto& p : batch)
            coalescer.add(p.data(), p.size());
        coalescer.flush([](const ry::plat::tun::TunVnetHeader& h, const std::uint8_t* d, std::size_t) {
            benchmark::DoNotOptimize(d);
            benchmark::DoNotOptimize(h.gsoSize);
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(SegmentSuperPacket);
BENCHMARK(CoalesceBatch)->Arg(8)->Arg(64);
