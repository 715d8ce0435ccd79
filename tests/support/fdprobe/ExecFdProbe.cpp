/*
 * Finds which descriptors survive an exec by running the test program's own binary again as a
 * probe. The static initialiser runs in both roles and the environment variable picks one: the
 * probe writes its descriptor numbers to standard output and exits, while the ordinary program
 * marks what it inherited close-on-exec. The function below forks, points the child's standard
 * output at a pipe, execs and parses the text that comes back.
 */
#include "support/fdprobe/ExecFdProbe.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace ry::test {

namespace {

constexpr const char* kProbeVariable = "RY_EXEC_FD_PROBE";

// Runs at static initialisation: in the probe child it prints and exits, in
// the test program it keeps inherited descriptors out of every exec.
const bool probeOrAdopt = [] {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    const bool probe = std::getenv(kProbeVariable) != nullptr;
    std::string seen;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        // The listing includes the directory stream's own descriptor, which exists only for this
        // scan.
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
    return true;
}();

}  // namespace

std::vector<int> descriptorsOfExecedChild()
{
    int out[2];
    if (!probeOrAdopt || ::pipe2(out, O_CLOEXEC) != 0)
        return {-1};
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv(kProbeVariable, "1", 1);
        char* const argv[] = {const_cast<char*>("probe"), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        return {-1};
    }
    std::string seen;
    char buf[256];
    ssize_t n = 0;
    // End of file can arrive only because the parent closed its own write end; reading before
    // waitpid keeps a full pipe from blocking the child.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {-1};
    std::vector<int> fds;
    // Each number is followed by a space: "0 1 2 " gives 0, 1 and 2, then pos reaches 6, the size,
    // so no empty token is parsed.
    for (std::size_t pos = 0; pos < seen.size();) {
        const std::size_t end = seen.find(' ', pos);
        fds.push_back(std::atoi(seen.substr(pos, end - pos).c_str()));
        pos = end == std::string::npos ? seen.size() : end + 1;
    }
    return fds;
}

}  // namespace ry::test
