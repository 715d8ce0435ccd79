// ry_proc_parent <program> <args...>: starts the command through RyProcess,
// copies its standard output and error to its own and runs its loop until it
// is killed (or the child exits, then with the child's exit code).
#include "core/io/RyProcess.h"
#include "core/runtime/RyCoreApplication.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ry_proc_parent <program> <args...>\n");
        return 2;
    }
    RyCoreApplication app;
    RyProcess process;
    connectToFunctionSlot<>(&process, "readyReadStdOut", [&] {
        const RyString data = process.read(0);
        std::fwrite(data.data(), 1, data.size(), stdout);
        std::fflush(stdout);
    });
    connectToFunctionSlot<>(&process, "readyReadStdErr", [&] {
        const RyString data = process.readStandardError(0);
        std::fwrite(data.data(), 1, data.size(), stderr);
        std::fflush(stderr);
    });
    connectToFunctionSlotInt(&process, "processTerminated", [&](int code) {
        app.setExitCode(code);
        app.quit();
    });
    RyList<RyString> arguments;
    for (int i = 2; i < argc; ++i)
        arguments.append(RyString(argv[i]));
    if (!process.start(RyString(argv[1]), arguments))
        return 3;
    return app.exec();
}
