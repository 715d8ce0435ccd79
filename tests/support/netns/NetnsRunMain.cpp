// ry_netns_run <test program> [arguments...]
//
// Runs a test program inside a network namespace of its own: unshare(2)
// makes a fresh, anonymous namespace for this process, which is gone when
// the program ends, so nothing is left to delete and the host's interfaces,
// routes and sysctls are never touched. Inside it: duplicate-address
// detection off for new IPv6 addresses (no address wait), lo up, a veth
// pair ry0/ry1 up, and the IPv4 multicast range routed over lo, so IPv4
// groups travel on lo and IPv6 groups on ry0. Then RY_TEST_NETNS=1 is set
// and the test program replaces this one.
//
// Exits 77 (the test's skip code) with a message when the namespace cannot
// be made (no root or CAP_NET_ADMIN) or the ip tool is missing; 1 when the
// set-up fails, and 1 instead of the skip under RY_TEST_STRICT=1 (CI runs as
// root, where a skipped namespace suite would hide a broken set-up).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int skipCode()
{
    const char* strict = std::getenv("RY_TEST_STRICT");
    return strict != nullptr && std::strcmp(strict, "1") == 0 ? 1 : 77;
}

const char* ipTool()
{
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(path, X_OK) == 0)
            return path;
    }
    return nullptr;
}

bool run(const char* tool, std::vector<std::string> args)
{
    std::vector<char*> argv{const_cast<char*>(tool)};
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        ::execv(tool, argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    std::string line;
    for (const std::string& a : args)
        line += " " + a;
    std::fprintf(stderr, "ry_netns_run: \"ip%s\" failed\n", line.c_str());
    return false;
}

bool writeSysctl(const char* path, const char* value)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ry_netns_run <test program> [arguments...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr,
                     "ry_netns_run: skipped: no network namespace of our own (%s); "
                     "the namespace suites need root or CAP_NET_ADMIN\n",
                     std::strerror(errno));
        return skipCode();
    }
    const char* ip = ipTool();
    if (ip == nullptr) {
        std::fprintf(stderr, "ry_netns_run: skipped: the ip tool is not installed\n");
        return skipCode();
    }
    // Per namespace: only the namespace made above is changed.
    if (!writeSysctl("/proc/sys/net/ipv6/conf/default/accept_dad", "0")) {
        std::fprintf(stderr, "ry_netns_run: cannot turn off duplicate-address detection: %s\n", std::strerror(errno));
        return 1;
    }
    const bool ready = run(ip, {"link", "set", "lo", "up"})
        && run(ip, {"link", "add", "ry0", "type", "veth", "peer", "name", "ry1"})
        && run(ip, {"link", "set", "ry0", "up"})
        && run(ip, {"link", "set", "ry1", "up"})
        && run(ip, {"route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"});
    if (!ready)
        return 1;
    ::setenv("RY_TEST_NETNS", "1", 1);
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "ry_netns_run: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 1;
}
