// Runs the real HalvoCoordService (or its admin command) as a child with its
// standard streams in files of a test folder, so a test can read what it
// printed after it ended or while it runs. A ProgramGuard holds every run:
// each wait for one has a limit, and none outlives its test.
#pragma once

#include "support/proc/ProgramGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace coordtest {

// Starts the program with `arguments`, `input` on its standard input and its
// output in <folder>/<name>.out and .err; `environment` is all it gets besides
// PATH and the sanitizer's options. `programs` holds the child from then on.
// Answers the pid.
inline pid_t startServiceProgram(ry::test::ProgramGuard& programs, const std::string& folder,
    std::vector<std::string> environment,
    const std::vector<std::string>& arguments, const std::string& input, const std::string& name)
{
    std::vector<std::string> argvText{RY_COORD_SERVICE_PATH};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argvText)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    environment.push_back("PATH=/usr/bin:/bin");
    if (const char* asan = std::getenv("ASAN_OPTIONS"))
        environment.push_back(std::string("ASAN_OPTIONS=") + asan);
    std::vector<char*> envp;
    for (std::string& text : environment)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string base = folder + "/" + name;
    std::ofstream(base + ".in", std::ios::binary) << input;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test program that is killed (a ctest time-out) takes its
        // children with it; the guard's destructor never runs then.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(125);
        const int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return programs.adopt(pid, {base + ".err", base + ".out"});
}

// True once the file at `path` holds `text`; fails naming `what` (and kills
// the program) when `pid` ends first or the limit passes.
inline bool waitForProgramText(ry::test::ProgramGuard& programs, pid_t pid, const std::string& path,
    const std::string& text, const std::string& what)
{
    return programs.waitUntil(pid, [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return bytes.find(text) != std::string::npos;
    }, what);
}

}  // namespace coordtest
