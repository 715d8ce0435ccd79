// ry_run_limited: runs a program with a descriptor limit of its own.
//
// Usage: ry_run_limited <nofile> <program> [args...]. Sets RLIMIT_NOFILE
// (soft and hard) to <nofile> in this process, then execs the program, so
// exhaustion tests need no root and never change the caller's limits.
// Exits 2 on a bad argument and 127 when the exec fails.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: ry_run_limited <nofile> <program> [args...]\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long limit = std::strtoull(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || limit < 16 || limit > 1048576) {
        std::fprintf(stderr, "ry_run_limited: descriptor limit must be 16-1048576: %s\n", argv[1]);
        return 2;
    }
    rlimit value{};
    value.rlim_cur = static_cast<rlim_t>(limit);
    value.rlim_max = static_cast<rlim_t>(limit);
    if (::setrlimit(RLIMIT_NOFILE, &value) != 0) {
        std::fprintf(stderr, "ry_run_limited: setrlimit failed: %s\n", std::strerror(errno));
        return 2;
    }
    ::execvp(argv[2], argv + 2);
    std::fprintf(stderr, "ry_run_limited: exec %s failed: %s\n", argv[2], std::strerror(errno));
    return 127;
}
