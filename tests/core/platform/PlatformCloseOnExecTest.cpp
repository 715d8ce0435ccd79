// Runs last in the platform suite: a child started with exec must inherit no
// descriptor the platform layer opened, only 0, 1 and 2.
#include "core/platform/fs/DurableFileSystem.h"
#include "core/platform/fs/FileOps.h"
#include "core/platform/handle/UniqueFd.h"
#include "core/platform/sock/BlockingTcpClient.h"
#include "support/fdprobe/ExecFdProbe.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace ry::plat;

TEST(PlatformCloseOnExecTest, ExecedChildSeesOnlyStandardDescriptors)
{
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
    // An open store file, a mapped table and the store's held lock.
    DurableFileSystem& store = DurableFileSystem::system();
    UniqueFd storeFile;
    ASSERT_EQ(store.open(folder + "/a/b/WAL-1.log", DurableOpenMode::AppendAtEnd, storeFile), 0);
    DurableMapping table;
    ASSERT_EQ(store.mapFile(folder + "/a/b/log", table), 0);
    UniqueFd lock;
    ASSERT_EQ(store.lockFile(folder + "/a/LOCK", lock), 0);

    const std::vector<int> seen = ry::test::descriptorsOfExecedChild();
    ASSERT_NE(seen, std::vector<int>{-1}) << "the probe child failed";
    for (const int fd : seen)
        EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child";
    EXPECT_NE(std::find(seen.begin(), seen.end(), 1), seen.end());
    store.unmapFile(table);
    store.unlockFile(lock);
    std::system(("rm -rf '" + folder + "'").c_str());
}
