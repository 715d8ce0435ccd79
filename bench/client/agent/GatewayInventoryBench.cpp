// What building the gateway report body costs over a scripted host network:
// 32 links with an address each, a gateway route on one of them and a
// neighbour table of the given size (the walk stops at 128 LAN nodes, the
// rest are rows of other links). Items are report bodies built, then
// written as compact JSON.
#include "client/agent/GatewayInventory.h"
#include "client/agent/ApiText.h"
#include "core/platform/fake/netcfg/FakeHostNetwork.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void BM_GatewayInventoryBuild(benchmark::State& state)
{
    ry::plat::netcfg::FakeHostNetwork net;
    for (int i = 0; i < 32; ++i) {
        const int index = net.addLink("eth" + std::to_string(i), {}, "10." + std::to_string(i) + ".0.1", 24);
        auto& link = net.linkRows.back();
        link.type = 1;
        link.flags = 0x41;
        link.operState = 6;
        link.mac = {0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(index)};
    }
    const auto rows = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t i = 0; i < rows; ++i) {
        ry::plat::netcfg::NeighbourRow row;
        row.index = 1 + static_cast<int>(i % 2);
        row.address = (10u << 24) | (row.index - 1) << 16 | (i / 250) << 8 | (1 + i % 250);
        row.mac = {0x02, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        row.state = 0x02;
        net.neighbourRows.push_back(row);
    }
    SiteRoute route;
    SiteRoute::parseCidr("10.0.0.0/16", route);
    route.id = "r1";
    route.interfaceName = "eth0";
    const std::vector<SiteRoute> routes{route};
    GatewayInventory inventory(net);
    for (auto _ : state) {
        const RyByteArray body = apitext::toJsonBody(inventory.build(routes, "linux", "1.0.0", 1'700'000'000));
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GatewayInventoryBuild)->Arg(0)->Arg(256)->Arg(4096);

}  // namespace
