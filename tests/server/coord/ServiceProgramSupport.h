// Runs the real HalvoCoordService (or its admin command) as a child with its
// standard streams in files of a test folder, so a test can read what it
// printed after it ended or while it runs.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace coordtest {

// Starts the program with `arguments`, `input` on its standard input and its
// output in <folder>/<name>.out and .err; `environment` is all it gets besides
// PATH and the sanitizer's options. Answers the pid.
inline pid_t startServiceProgram(const std::string& folder, std::vector<std::string> environment,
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
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// The child's exit code, or 128 + the signal that ended it.
inline int waitForProgram(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace coordtest
