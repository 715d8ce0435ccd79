// main() of the TUN namespace suites: before GoogleTest or any thread
// starts, the process moves into a private network namespace of its own and
// brings its loopback up. Every later thread and every ip child lives there,
// and the namespace vanishes with the process, so the host's interfaces,
// routes and sysctls are never touched and all traffic stays inside.
//
// The descriptor check's child is this program again: the exec'd-child probe
// prints and ends before main.
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "tests/core/io/TunNetnsSupport.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace ry::test {
bool tunNamespaceReady = false;
}

int main(int argc, char** argv)
{
    ::setenv("RY_LOGGING_RULES", "ry.core.io.rytun.debug=true", 0);
    const int entered = ry::plat::tun::enterPrivateNetworkNamespace();
    if (entered == 0 && ry::plat::tun::tunControlDeviceExists())
        ry::test::tunNamespaceReady = ry::test::ipSucceeds({"link", "set", "lo", "up"});
    if (!ry::test::tunNamespaceReady)
        std::fprintf(stderr, "no private network namespace with a TUN device (error %d)\n", entered);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
