// ry_netcfg_crash_probe: stands in for an agent that is killed while its
// network changes are in place. In the caller's network namespace it opens
// the TUN "RyVPN" (198.18.0.1/24), installs the overlay routes, the full
// tunnel (server 198.18.9.9, metric 10) and gateway forwarding for
// 198.18.2.0/24 behind lan0, prints READY and waits on its standard input
// for the SIGKILL that ends it. Prints FAILED <step> and exits 1 when a step
// fails. The caller sets XDG_RUNTIME_DIR, where the forwarding state file is
// written.
#include "client/agent/NetworkConfigurator.h"
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"

#include <iostream>
#include <string>

namespace {

int fail(const char* step)
{
    std::cout << "FAILED " << step << std::endl;
    return 1;
}

bool ip(const std::vector<std::string>& arguments)
{
    return ry::plat::proc::CommandRunner::host().run("ip", arguments).succeeded();
}

}  // namespace

int main()
{
    auto tun = ry::plat::tun::makeKernelDevice();
    if (!tun->open("RyVPN").ok())
        return fail("tun");
    if (!ip({"addr", "add", "198.18.0.1/24", "dev", "RyVPN"}) || !ip({"link", "set", "RyVPN", "up"}))
        return fail("tun address");
    NetworkConfigurator configurator([](const RyString& text) { std::cerr << text.toStdString() << "\n"; });
    if (!configurator.configure("RyVPN", "198.18.0.1", 24, 1400, "198.18.0.254", ""))
        return fail("configure");
    if (!configurator.installOverlayRoutes())
        return fail("overlay");
    if (!configurator.installFullTunnel("198.18.9.9", 10))
        return fail("full tunnel");
    SiteRoute site;
    SiteRoute::parseCidr("198.18.2.0/24", site);
    site.interfaceName = "lan0";
    if (!configurator.applyGatewayForwarding({site}))
        return fail("gateway");
    std::cout << "READY" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
