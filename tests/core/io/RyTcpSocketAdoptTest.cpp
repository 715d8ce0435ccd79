#include "core/io/RyTcpSocket.h"

#include "core/io/RySocketTrafficMonitor.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <vector>

using ry::test::loopUntil;
using ry::test::RawListener;
using ry::test::runInLoop;
namespace sock = ry::plat::sock;

namespace {

// A raw client connected to 127.0.0.1:port and the server side as a module
// socket, taken from a raw listener.
struct AcceptedPair {
    int client = -1;
    sock::Socket server;
    ~AcceptedPair()
    {
        if (client >= 0)
            ::close(client);
    }
};

void connectPair(RawListener& listener, AcceptedPair& pair, bool blockingServerSide = false)
{
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    if (blockingServerSide)
        ::fcntl(fd, F_SETFD, 0);  // and blocking: the raw accept gave no O_NONBLOCK
    else
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pair.server = sock::Socket::fromDescriptor(fd);
}

bool nonBlockingAndCloseOnExec(int fd)
{
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

struct Signals {
    std::vector<std::string> names;
    RyObject context;
    explicit Signals(RyTcpSocket* s)
    {
        RyObject::connectWithContext(s, &RyAbstractSocket::connected, &context, [this] { names.push_back("connected"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::disconnected, &context,
                                     [this] { names.push_back("disconnected"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::readyRead, &context, [this] { names.push_back("readyRead"); });
        RyObject::connectWithContext(s, &RyAbstractSocket::errorOccurred, &context,
                                     [this](int) { names.push_back("error"); });
    }
    int count(const std::string& n) const
    {
        int c = 0;
        for (const auto& x : names)
            c += x == n ? 1 : 0;
        return c;
    }
};

}  // namespace

TEST(RyTcpSocketAdoptTest, AdoptedSocketIsConnectedWatchedAndTuned)
{
    RawListener listener;
    runInLoop([&] {
        for (const bool emit : {true, false}) {
            for (const bool blocking : {false, true}) {
                SCOPED_TRACE(std::string(emit ? "announced" : "silent") + (blocking ? ", blocking descriptor" : ""));
                AcceptedPair pair;
                connectPair(listener, pair, blocking);
                RyTcpSocket socket;
                Signals log(&socket);
                ASSERT_TRUE(socket.adoptSocketDescriptor(std::move(pair.server), emit));
                EXPECT_EQ(socket.state(), RyAbstractSocket::ConnectedState);
                EXPECT_EQ(log.count("connected"), emit ? 1 : 0);
                EXPECT_TRUE(nonBlockingAndCloseOnExec(socket.socketDescriptor()));
                EXPECT_EQ(socket.noDelay(), 1);

                ry_socket_traffic_monitor::RecordSnapshot record;
                ASSERT_TRUE(ry_socket_traffic_monitor::snapshotOf(&socket, record));
                EXPECT_TRUE(record.connected);
                EXPECT_EQ(record.localAddress, "127.0.0.1");
                EXPECT_EQ(record.localPort, listener.port());
                EXPECT_EQ(record.peerAddress, "127.0.0.1");
                EXPECT_EQ(record.peerPort, socket.peerPort());

                // The watch delivers: data both ways.
                ASSERT_EQ(::send(pair.client, "ping", 4, MSG_NOSIGNAL), 4);
                loopUntil([&] { return log.count("readyRead") >= 1; }, "readyRead");
                std::string got;
                loopUntil(
                    [&] {
                        got += socket.read(0).toStdString();
                        return got.size() >= 4;
                    },
                    "the client's bytes");
                EXPECT_EQ(got, "ping");
                EXPECT_TRUE(socket.write(RyString("pong")));
                char buf[4] = {};
                EXPECT_EQ(::recv(pair.client, buf, 4, MSG_WAITALL), 4);

                // The client's close arrives as the end of the stream.
                ::close(pair.client);
                pair.client = -1;
                loopUntil([&] { return socket.state() == RyAbstractSocket::UnconnectedState; }, "the close");
                EXPECT_EQ(log.count("disconnected"), 1);
            }
        }
    });
}

TEST(RyTcpSocketAdoptTest, InvalidSocketOnlyResets)
{
    RawListener listener;
    runInLoop([&] {
        AcceptedPair pair;
        connectPair(listener, pair);
        RyTcpSocket socket;
        ASSERT_TRUE(socket.adoptSocketDescriptor(std::move(pair.server), false));
        Signals log(&socket);
        EXPECT_FALSE(socket.adoptSocketDescriptor(sock::Socket(), true));
        EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        EXPECT_FALSE(socket.isValid());
        // The reset closed the earlier connection; nothing else came.
        EXPECT_EQ(log.names, std::vector<std::string>{"disconnected"});
        char b = 0;
        EXPECT_EQ(::recv(pair.client, &b, 1, 0), 0);
        ry_socket_traffic_monitor::RecordSnapshot record;
        ASSERT_TRUE(ry_socket_traffic_monitor::snapshotOf(&socket, record));
        EXPECT_FALSE(record.connected);
    });
}

TEST(RyTcpSocketAdoptTest, ConnectedClientHasNoDelay)
{
    RawListener listener;
    runInLoop([&] {
        RyTcpSocket socket;
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
        const int peer = listener.accept();
        ASSERT_TRUE(socket.waitForConnected(2000));
        EXPECT_EQ(socket.noDelay(), 1);
        ::close(peer);
    });
}
