/*
 * Runs the blocking TCP client against listeners on the loopback interface. PeerListener plays the
 * server: it opens a port, accepts the client's connection and hands out the peer socket, from
 * which readExactly collects what the client sent. Waits for a connection or for data are bounded
 * by poll, so a client that does nothing fails a test instead of hanging it. The tests about
 * SIGPIPE run in a forked child, because a signal's action belongs to the whole process, and
 * report through its exit code.
 */
#include "core/platform/sock/BlockingTcpClient.h"

#include "core/platform/handle/UniqueFd.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ry::plat;

namespace {

// A loopback listener on a port the kernel picks.
struct PeerListener {
    UniqueFd fd;
    std::uint16_t port = 0;

    // On any failure the returned listener has an invalid fd, which callers check before they use
    // the port.
    static PeerListener open(int family)
    {
        PeerListener l;
        l.fd.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!l.fd.valid())
            return l;
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&ss);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            len = sizeof(sockaddr_in6);
        }
        // The port in ss is still zero, which makes bind choose a free one; getsockname then
        // overwrites ss with the real address, from which the port is read.
        if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0
            || ::listen(l.fd.get(), 4) != 0
            || ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            l.fd.reset();
            return l;
        }
        l.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        return l;
    }

    // Accepts one peer, failing loudly instead of hanging.
    UniqueFd acceptOne() const
    {
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "the client never reached the listener";
            return UniqueFd();
        }
        return UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

std::string readExactly(int fd, std::size_t count)
{
    std::string out;
    char buf[4096];
    // TCP keeps no message borders, so the data may come in pieces of any size. The result is
    // shorter than count after a timeout, an error or the end of the stream, and may be longer if
    // more had already arrived.
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            ADD_FAILURE() << "the sent bytes never arrived";
            break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

TEST(BlockingTcpClientTest, ConnectsAndSendsOverLoopback)
{
    struct Row {
        const char* name;
        int family;
        const char* host;
    };
    const Row rows[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PeerListener listener = PeerListener::open(row.family);
        if (!listener.fd.valid()) {
            ASSERT_NE(row.family, AF_INET) << "no IPv4 loopback";
            continue;  // a machine without IPv6 loopback
        }
        BlockingTcpClient client;
        // The kernel completes the handshake from the listen backlog, so connect returns before
        // anyone has called accept.
        ASSERT_TRUE(client.connect(row.host, listener.port));
        EXPECT_TRUE(client.connected());
        UniqueFd peer = listener.acceptOne();
        ASSERT_TRUE(peer.valid());

        // One MiB is meant to outgrow the socket buffers, so sendAll has to carry on after partial
        // sends.
        const std::string big(1 << 20, 'z');
        // Reading has to run alongside: with nobody draining the peer, a blocking send of this
        // size could wait forever. The reader expects 5 + 1048576 bytes.
        std::thread reader([&] { EXPECT_EQ(readExactly(peer.get(), 5 + big.size()), "hello" + big); });
        EXPECT_TRUE(client.sendAll("hello"));
        EXPECT_TRUE(client.sendAll(big));
        reader.join();
        client.close();
        EXPECT_FALSE(client.connected());
    }
}

TEST(BlockingTcpClientTest, RefusedAndInvalidTargetsFail)
{
    // The listener is closed at the end of the block, which leaves a port number that was free a
    // moment ago and has no listener.
    std::uint16_t closedPort = 0;
    {
        PeerListener l = PeerListener::open(AF_INET);
        ASSERT_TRUE(l.fd.valid());
        closedPort = l.port;
    }
    BlockingTcpClient client;
    EXPECT_FALSE(client.connect("127.0.0.1", closedPort));
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(client.connect(nullptr, 80));
    EXPECT_FALSE(client.connect("", 80));
    EXPECT_FALSE(client.sendAll("x"));
}

TEST(BlockingTcpClientTest, ReconnectReplacesTheConnection)
{
    PeerListener first = PeerListener::open(AF_INET);
    PeerListener second = PeerListener::open(AF_INET);
    ASSERT_TRUE(first.fd.valid() && second.fd.valid());
    BlockingTcpClient client;
    ASSERT_TRUE(client.connect("127.0.0.1", first.port));
    UniqueFd firstPeer = first.acceptOne();
    // No close() in between: connect itself has to drop the old connection.
    ASSERT_TRUE(client.connect("127.0.0.1", second.port));
    UniqueFd secondPeer = second.acceptOne();
    ASSERT_TRUE(client.sendAll("b"));
    EXPECT_EQ(readExactly(secondPeer.get(), 1), "b");
    // The first connection was closed: its peer reads end of stream.
    char c = 0;
    EXPECT_EQ(::recv(firstPeer.get(), &c, 1, 0), 0);
}

TEST(BlockingTcpClientTest, SendToAClosedPeerFailsWithoutSigpipe)
{
    // If the send did raise SIGPIPE, it would kill only this child. Exit codes name the step: 2
    // set-up, 3 accept, 4 the client still calls itself connected after a failed send, 5 no send
    // failed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Default SIGPIPE action: a send without MSG_NOSIGNAL would kill us.
        ::signal(SIGPIPE, SIG_DFL);
        PeerListener listener = PeerListener::open(AF_INET);
        BlockingTcpClient client;
        if (!listener.fd.valid() || !client.connect("127.0.0.1", listener.port))
            ::_exit(2);
        {
            // The peer is closed at the end of this block, before the first send.
            UniqueFd peer = listener.acceptOne();
            if (!peer.valid())
                ::_exit(3);
        }
        const std::string chunk(65536, 'x');
        // The first sends may still succeed, since the kernel merely queues the data; the peer's
        // reset makes a later one fail. The loop gives up after 1000 chunks, about 65 MB.
        for (int i = 0; i < 1000; ++i) {
            if (!client.sendAll(chunk))
                ::_exit(client.connected() ? 4 : 0);
        }
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BlockingTcpClientTest, SocketLayerStartsOnceAndIgnoresSigpipe)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        std::vector<std::thread> threads;
        // Four threads race for the first call; whichever wins, SIGPIPE must be ignored once all
        // have returned.
        for (int i = 0; i < 4; ++i)
            threads.emplace_back(startSocketLayerOnce);
        for (std::thread& t : threads)
            t.join();
        struct sigaction current {};
        ::sigaction(SIGPIPE, nullptr, &current);
        if (current.sa_handler != SIG_IGN)
            ::_exit(1);
        // Later calls do nothing, even after the action was changed again.
        ::signal(SIGPIPE, SIG_DFL);
        // The default action set just before must survive this call; exit code 2 means that the
        // start-up ran a second time.
        startSocketLayerOnce();
        ::sigaction(SIGPIPE, nullptr, &current);
        ::_exit(current.sa_handler == SIG_DFL ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
