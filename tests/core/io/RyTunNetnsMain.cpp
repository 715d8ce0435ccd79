// main() of the TUN namespace suites: before GoogleTest or any thread
// starts, the process moves into a private network namespace of its own and
// brings its loopback up. Every later thread and every ip child lives there,
// and the namespace vanishes with the process, so the host's interfaces,
// routes and sysctls are never touched and all traffic stays inside.
//
// Started with RY_TUN_FD_PROBE set, it prints its open descriptors and ends
// (the child of the descriptor check).
#include "core/platform/proc/CommandRunner.h"
#include "core/platform/tun/TunDevice.h"
#include "tests/core/io/TunNetnsSupport.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace ry::test {
bool tunNamespaceReady = false;
}

namespace {

// The probe prints what it inherited; the test program itself keeps the
// descriptors its starter left open out of its own children.
void probeOrAdoptDescriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    const bool probe = std::getenv("RY_TUN_FD_PROBE") != nullptr;
    std::string seen;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(dir))
            continue;
        if (probe)
            seen += std::to_string(fd) + " ";
        else if (fd > 2)
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(dir);
    if (probe) {
        std::fputs(seen.c_str(), stdout);
        std::fflush(stdout);
        ::_exit(0);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    probeOrAdoptDescriptors();
    ::setenv("RY_LOGGING_RULES", "ry.core.io.rytun.debug=true", 0);
    const int entered = ry::plat::tun::enterPrivateNetworkNamespace();
    if (entered == 0 && ry::plat::tun::tunControlDeviceExists())
        ry::test::tunNamespaceReady = ry::test::ipSucceeds({"link", "set", "lo", "up"});
    if (!ry::test::tunNamespaceReady)
        std::fprintf(stderr, "no private network namespace with a TUN device (error %d)\n", entered);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
