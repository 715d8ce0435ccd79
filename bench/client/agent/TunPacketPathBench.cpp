// What the agent's packet path costs over a bare drain of the same adapter.
// Both variants read one RyTun over the fake TUN device and hand every
// packet to the same counting send (the mesh's place): "<Case>/framework"
// through TunPacketPath::onTunPacket with the filters, "<Case>/plain" in a
// loop of readPacket. Each iteration fills the adapter's queue with a batch
// of IPv4/UDP packets (not timed) and drains it (timed). Cases, each with
// 64- and 1400-byte packets, at verbosity 1:
//   Default     default settings (target: ratio <= 1.05)
//   Blocked16   range mode 2 with 16 blocked ranges that do not match
//               (target: ratio <= 1.05)
//   AddressText "filter/src_ip" and "filter/dst_ip" set, so both addresses
//               are written out as text per packet (reported)
#include "bench/support/BenchRatio.h"
#include "client/agent/PacketLog.h"
#include "client/agent/RangeRules.h"
#include "client/agent/TunPacketPath.h"
#include "core/platform/fake/proc/FakeCommandRunner.h"
#include "core/platform/fake/tun/FakeTunDevice.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "tests/client/agent/support/Ipv4Packet.h"
#include "tests/client/agent/support/PacketPathContext.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

constexpr int kBatch = 512;
constexpr int kChunk = 64;

enum class Case { Default, Blocked16, AddressText };

// False when the loop ended before it ran the body.
bool onLoop(const std::function<void()>& body)
{
    bool ran = false;
    RyCoreApplication application;
    if (!application.tryPostOnLane(
            [&] {
                ran = true;
                body();
                application.quit();
            },
            2, false))
        std::abort();
    application.exec();
    return ran;
}

std::string packetOf(std::size_t size)
{
    agenttest::Ipv4Packet p;
    p.source = "10.6.7.5";
    p.destination = "10.6.7.9";
    p.payload.assign(size - 28, 'p');
    return p.bytes();
}

void configure(agenttest::PacketPathContext& context, RangeRules& rules, Case which)
{
    AgentSettings& s = context.agentSettings;
    if (which == Case::Blocked16) {
        s.vpnRangeMode = 2;
        for (int i = 0; i < 16; ++i)
            s.vpnBlockedRanges += (i ? ", 172." : "172.") + std::to_string(16 + i) + ".0.0/16";
    } else if (which == Case::AddressText) {
        s.filterSrcIp = "10.6.7.5";
        s.filterDstIp = "10.6.7.9";
    }
    rules.applyRangeRules(s, [](const RyString&) {});
}

void run(benchmark::State& state, Case which, std::size_t size, bool framework)
{
    ry::plat::proc::ScopedFakeCommandRunner runner;
    ry::plat::tun::ScopedFakeTun tuns;
    const bool ran = onLoop([&] {
        agenttest::PacketPathContext context;
        PacketLog log;
        RangeRules rules;
        std::atomic<bool> transition{false};
        TunPacketPath path(context, log, rules, {transition, [] { return true; }});
        configure(context, rules, which);
        if (!context.tun.open("RyVPN", "10.6.7.5", 24)) {
            state.SkipWithError("the fake adapter did not open");
            return;
        }
        const std::string packet = packetOf(size);
        RyString label;
        // The fill waits for the adapter's notice, not for a time-out.
        RyEventLoop* waiting = nullptr;
        std::uint64_t target = 0;
        RyObject::connectWithContext(&context.tun, &RyTun::packetReceived, &context.tun, [&] {
            if (waiting != nullptr && context.tun.packetsReceived() >= target)
                waiting->quit();
        });
        for (auto _ : state) {
            state.PauseTiming();
            // In chunks the device's socket buffer holds at any packet size.
            for (int chunk = 0; chunk < kBatch / kChunk; ++chunk) {
                target = context.tun.packetsReceived() + kChunk;
                for (int i = 0; i < kChunk; ++i)
                    tuns.last()->sendToDevice(packet);
                while (context.tun.packetsReceived() < target) {
                    RyEventLoop loop;
                    waiting = &loop;
                    loop.exec(100);
                    waiting = nullptr;
                }
            }
            state.ResumeTiming();
            if (framework) {
                path.onTunPacket();
            } else {
                // Through the hooks' interface, as the path calls it.
                AgentPlaneHooks& hooks = context.hooks();
                RyTun& tun = context.adapter();
                for (;;) {
                    const RyByteArray p = tun.readPacket();
                    if (p.isEmpty())
                        break;
                    hooks.sendTunPacketToPeer(p, label);
                }
            }
        }
        if (context.packetHooks.sent != static_cast<std::uint64_t>(state.iterations()) * kBatch)
            state.SkipWithError("a packet did not reach the send");
        state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    });
    if (!ran)
        state.SkipWithError("the loop ended before the benchmark ran");
}

void registerCase(const char* name, Case which)
{
    for (const std::size_t size : {std::size_t(64), std::size_t(1400)}) {
        const std::string base = std::string(name) + std::to_string(size);
        for (const bool framework : {true, false}) {
            benchmark::RegisterBenchmark((base + (framework ? "/framework" : "/plain")).c_str(),
                                         [which, size, framework](benchmark::State& state) {
                                             run(state, which, size, framework);
                                         })
                ->Repetitions(5)
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    registerCase("Default", Case::Default);
    registerCase("Blocked16", Case::Blocked16);
    registerCase("AddressText", Case::AddressText);
    return ry::bench::runWithRatios(argc, argv);
}
