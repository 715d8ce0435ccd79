// ry_proc_child [--no-app] [--stay]: a framework child for the process tests.
//
// Builds its application (which re-arms the parent-death signal and clears
// the re-arm variables) unless --no-app is given, prints "PID <n>" and then
// "ENV <RY_PARENT_PID or unset> <RY_PARENT_DEATH_SIGNAL or unset>", and stays
// until its standard input closes or 100 s have passed; with --stay the end
// of its input does not end it (so only a signal does).
#include "core/runtime/RyCoreApplication.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool withApp = true;
    bool stay = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-app") == 0)
            withApp = false;
        if (std::strcmp(argv[i], "--stay") == 0)
            stay = true;
    }
    std::unique_ptr<RyCoreApplication> app;
    if (withApp)
        app = std::make_unique<RyCoreApplication>(argc, argv);
    const char* parent = std::getenv("RY_PARENT_PID");
    const char* signal = std::getenv("RY_PARENT_DEATH_SIGNAL");
    std::printf("PID %d\nENV %s %s\n", static_cast<int>(::getpid()), parent ? parent : "unset",
                signal ? signal : "unset");
    std::fflush(stdout);
    pollfd in{0, POLLIN, 0};
    char byte = 0;
    for (int waited = 0; waited < 100; ++waited) {
        if (stay) {
            ::sleep(1);
            continue;
        }
        if (::poll(&in, 1, 1000) > 0 && ::read(0, &byte, 1) <= 0)
            break;
    }
    return 0;
}
