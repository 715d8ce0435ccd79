// Runs last in the platform suite: a child started with exec must inherit no
// descriptor the platform layer opened, only 0, 1 and 2.
#include "core/platform/fs/FileOps.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/BlockingTcpClient.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ry::plat;

namespace {

constexpr const char* kProbeVariable = "RY_PLATFORM_FD_PROBE";

// In the exec'd child: print the open descriptors and leave before any test.
// In the test program itself: descriptors inherited from whoever started it
// are not the platform's to close, so they are kept out of the child.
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

TEST(PlatformCloseOnExecTest, ExecedChildSeesOnlyStandardDescriptors)
{
    ASSERT_TRUE(probeOrAdopt);

    // Descriptors the platform layer holds open while the child starts.
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    BlockingTcpClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", ntohs(addr.sin_port)));
    std::string folder = ::testing::TempDir() + "ry_cloexec_XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    ASSERT_TRUE(makeDirectoryPath(folder + "/a/b"));
    ASSERT_TRUE(appendToFile(folder + "/a/b/log", "line\n"));

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv(kProbeVariable, "1", 1);
        char* const argv[] = {const_cast<char*>("probe"), nullptr};
        ::execv("/proc/self/exe", argv);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    char buf[256];
    ssize_t n = 0;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    for (std::size_t pos = 0; pos < seen.size();) {
        const std::size_t end = seen.find(' ', pos);
        const int fd = std::atoi(seen.substr(pos, end - pos).c_str());
        EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child; it saw: " << seen;
        pos = end == std::string::npos ? seen.size() : end + 1;
    }
    EXPECT_NE(seen.find("1 "), std::string::npos) << seen;
    std::system(("rm -rf '" + folder + "'").c_str());
}
