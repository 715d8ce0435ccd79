/*
 * Checks a TCP listener inside a running loop: what listen reports, how waiting connections are
 * accepted in passes, how accept errors are logged and held back, and what is released on close or
 * destruction. Clients are mostly raw blocking sockets in the same process, so only the server
 * side depends on the loop being turned. Taker counts newConnection signals and owns the sockets
 * it takes, while afterThisPass lets a test look at the queue just after one pass. Scripted accept
 * failures are set through static functions and not on one server, so tests that may leave some
 * unused clear them.
 */
#include "core/io/RyTcpServer.h"

#include "core/io/RySocketTrafficMonitor.h"
#include "core/io/RyTcpSocket.h"
#include "core/object/RyPointer.h"
#include "core/platform/fake/sock/FakeResolver.h"
#include "core/platform/sock/Resolver.h"
#include "core/base/AtomicThread.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/FullPool.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/netns/NetnsTestGuard.h"
#include "support/wait/WaitTestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::spinLoop;
namespace sock = ry::plat::sock;

namespace {

// Log category of the server. Capturing by it makes a count of 0 mean that the server itself wrote
// nothing.
constexpr const char* kServerCategory = "ry.core.io.rytcpserver";

// A blocking raw client; -1 when the connect failed (errno kept).
int rawConnect(const char* literal, std::uint16_t port)
{
    // A colon occurs in IPv6 literals only, so it is enough to choose the address family.
    const bool six = std::string(literal).find(':') != std::string::npos;
    const int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, literal, &in6->sin6_addr);
        len = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, literal, &in->sin_addr);
        len = sizeof *in;
    }
    // On the loopback the kernel completes the connect as soon as the listener's queue has room,
    // before the server accepts. That is why tests may call this on the loop's own thread without
    // blocking for good.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // close may change errno, and ListenTable reads the connect's error after this function
        // has returned.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The client's own port is what the server sees as the peer's port, so tests use it to tell which
// client an accepted socket belongs to.
std::uint16_t localPortOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return sock::SocketAddress::fromNative(&ss, len).port();
}

// Counts directory entries, including ".", ".." and the descriptor opened for the listing itself:
// with only 0, 1 and 2 open it answers 6. Only the difference between two calls means anything.
int tcpServerOpenDescriptorCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// True when the peer's side reads the end of the stream within 10 s.
bool seesEndOfStream(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
        return false;
    char b = 0;
    // A result of 0 is the end of the stream. A byte of data gives 1 and a reset gives -1, and
    // both answer false.
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// Closes the descriptors at the end of the scope. Entries below zero are skipped, so failed
// connects and descriptors a test has closed and set to -1 may stay in the list.
struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
};

// Counts "newConnection" and remembers the sockets it takes.
struct Taker {
    RyTcpServer& server;
    // Deleted by the destructor. A test that calls nextPendingConnection itself must push the
    // socket here or delete it.
    std::vector<RyTcpSocket*> sockets;
    int signals = 0;
    // Ties the connection to the Taker's lifetime and not to the server's. Tests declare the Taker
    // after the server, so it goes first, and the server's end must not call into it.
    RyObject context;
    explicit Taker(RyTcpServer& s) : server(s)
    {
        RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &context, [this] { ++signals; });
    }
    ~Taker()
    {
        for (RyTcpSocket* s : sockets)
            delete s;
    }
    void takeAll()
    {
        while (RyTcpSocket* s = server.nextPendingConnection())
            sockets.push_back(s);
    }
};

// Posts `call` to the calling thread: it runs once the present delivery
// has returned, before any delivery the dispatcher offers after it.
void afterThisPass(std::function<void()> call)
{
    (void)ry::atomic::Thread::currentThread()->post(std::move(call));
}

// Turns down each accepted socket by answering false, which leaves closing and deleting it to the
// server.
class RefusingServer : public RyTcpServer {
public:
    bool enqueueAccepted(RyTcpSocket* socket) override
    {
        refused.push_back(socket);
        return false;
    }
    // These pointers turn null when their socket is deleted, so the test can see the deletion
    // without owning the socket.
    std::vector<RyPointer<RyTcpSocket>> refused;
};

}  // namespace

TEST(RyTcpServerTest, ListenTable)
{
    runInLoop([&] {
        {
            SCOPED_TRACE("::1, port 0");
            CapturedLogLines log(kServerCategory);
            RyTcpServer server;
            ASSERT_TRUE(server.listen("::1", 0));
            EXPECT_TRUE(server.isListening());
            // Address families are given as Linux numbers: 10 is AF_INET6, and 2 in the next block
            // is AF_INET.
            EXPECT_EQ(server.addressFamily(), 10);
            EXPECT_FALSE(server.isDualStack());
            EXPECT_EQ(server.boundAddress(), "::1");
            EXPECT_NE(server.boundPort(), 0);
            EXPECT_EQ(server.requestedHost(), "::1");
            const int six = rawConnect("::1", server.boundPort());
            EXPECT_GE(six, 0);
            ::close(six);
            // A listener on ::1 does not take IPv4 connections. errno is read right after the
            // call, before anything else can change it.
            EXPECT_LT(rawConnect("127.0.0.1", server.boundPort()), 0);
            EXPECT_EQ(errno, ECONNREFUSED);
            EXPECT_EQ(log.count(), 0u);
        }
        {
            SCOPED_TRACE("the same host and bound port again");
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            EXPECT_EQ(server.addressFamily(), 2);
            const int fd = server.socketDescriptor();
            const std::uint16_t port = server.boundPort();
            // Asking for the host and port already bound changes nothing: the descriptor stays, so
            // clients waiting in its queue are kept.
            ASSERT_TRUE(server.listen("127.0.0.1", port));
            EXPECT_EQ(server.socketDescriptor(), fd);
            EXPECT_EQ(server.boundPort(), port);
            // Port 0 again listens anew.
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            EXPECT_NE(server.boundPort(), 0);
            EXPECT_NE(server.boundPort(), port);
            EXPECT_LT(rawConnect("127.0.0.1", port), 0) << "the old port is closed";
        }
        {
            SCOPED_TRACE("localhost: the resolver's first answer");
            RyTcpServer server;
            ASSERT_TRUE(server.listen("localhost", 0));
            const sock::ResolveResult r =
                sock::Resolver::system().resolve("localhost", 0, {sock::Family::Unspecified, sock::SocketType::Stream, true});
            ASSERT_FALSE(r.addresses.empty());
            EXPECT_EQ(server.boundAddress(), r.addresses.front().text());
        }
        {
            SCOPED_TRACE("a port held by another listener");
            RyTcpServer holder;
            ASSERT_TRUE(holder.listen("127.0.0.1", 0));
            RyTcpServer server;
            // The server listens successfully first, so that the failed call below also shows that
            // the earlier listener is given up and its port, family and host are reset.
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            CapturedLogLines log(kServerCategory);
            EXPECT_FALSE(server.listen("127.0.0.1", holder.boundPort()));
            EXPECT_TRUE(log.onlyLineContains("bind failed: 10048"));
            EXPECT_FALSE(server.isListening());
            EXPECT_EQ(server.boundPort(), 0);
            EXPECT_EQ(server.addressFamily(), 0);
            EXPECT_TRUE(server.requestedHost().isEmpty());
        }
        {
            SCOPED_TRACE("a name that does not resolve");
            sock::FakeResolver fake;
            // The fake stands in for the system resolver only during the listen call. It must be
            // taken out again before it goes out of scope, or later lookups would use a dead
            // object.
            sock::Resolver* previous = sock::Resolver::TEST_install(&fake);
            CapturedLogLines log(kServerCategory);
            RyTcpServer server;
            EXPECT_FALSE(server.listen("no such host.invalid", 0));
            sock::Resolver::TEST_install(previous);
            EXPECT_TRUE(log.onlyLineContains("invalid bind address: no such host.invalid"));
            EXPECT_FALSE(server.isListening());
        }
        {
            SCOPED_TRACE("close, then listen on the same port at once");
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            const std::uint16_t port = server.boundPort();
            // Leaves a connection on the port when the listener closes. What remains of it must
            // not keep the second server from binding the same port.
            const int client = rawConnect("127.0.0.1", port);
            server.close();
            EXPECT_FALSE(server.isListening());
            RyTcpServer again;
            EXPECT_TRUE(again.listen("127.0.0.1", port));
            ::close(client);
        }
    });
}

TEST(RyTcpServerTest, ThreadWithoutApplicationAnswersFalseSilently)
{
    CapturedLogLines log(kServerCategory);
    // Starts as true, so the false below can only come from listen.
    bool answer = true;
    std::thread t([&] {
        RyTcpServer server;
        answer = server.listen("127.0.0.1", 0);
        EXPECT_FALSE(server.isListening());
    });
    t.join();
    EXPECT_FALSE(answer);
    EXPECT_EQ(log.count(), 0u);
}

// Three clients connect while the loop stands still, so a single notification finds them all
// waiting.
TEST(RyTcpServerTest, ConnectionsWaitingAtOneNotificationArriveInOnePassInOrder)
{
    runInLoop([&] {
        RyTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        Taker taker(server);
        // 9999 marks the value as not yet measured; a real count here is 3 at most.
        std::size_t queuedAfterFirstPass = 9999;
        RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &taker.context, [&] {
            // Only the first signal posts the look at the queue. It runs after the pass has
            // returned, so it counts everything that pass took: 3 here, where one accept per
            // notification would give 1.
            if (taker.signals == 1)
                afterThisPass([&] { queuedAfterFirstPass = server.pendingConnectionCount(); });
        });
        Fds clients;
        for (int i = 0; i < 3; ++i)
            clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        loopUntil([&] { return taker.signals == 3 && queuedAfterFirstPass != 9999; }, "three connections");
        EXPECT_EQ(queuedAfterFirstPass, 3u);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            RyTcpSocket* s = server.nextPendingConnection();
            ASSERT_NE(s, nullptr);
            taker.sockets.push_back(s);
            EXPECT_EQ(s->state(), RyAbstractSocket::ConnectedState);
            // The i-th socket taken must be the i-th client that connected, which the port proves.
            EXPECT_EQ(s->peerPort(), localPortOf(clients.fds[static_cast<std::size_t>(i)]));
        }
        EXPECT_EQ(server.nextPendingConnection(), nullptr);
    });
}

// Connects 600 clients at once and expects 256 of them queued after the first pass. The rest
// follows in later passes of 256 and 88 at best, so that one busy listener cannot hold up the
// loop.
TEST(RyTcpServerTest, AFloodIsTakenInPassesOfAtMost256)
{
    runInLoop(
        [&] {
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            Taker taker(server);
            std::size_t queuedAfterFirstPass = 9999;
            RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &taker.context, [&] {
                if (taker.signals == 1)
                    afterThisPass([&] { queuedAfterFirstPass = server.pendingConnectionCount(); });
            });
            Fds clients;
            // Nothing is accepted until this loop is through, so the listener's queue must have
            // room for all 600. Both ends are in this process, which makes 1200 descriptors once
            // all are accepted.
            for (int i = 0; i < 600; ++i) {
                clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
                ASSERT_GE(clients.fds.back(), 0);
            }
            loopUntil([&] { return taker.signals == 600 && queuedAfterFirstPass != 9999; }, "600 connections");
            EXPECT_EQ(queuedAfterFirstPass, 256u);
            taker.takeAll();
            EXPECT_EQ(taker.sockets.size(), 600u);
        },
        std::chrono::milliseconds(30000));
}

// One scripted failure comes ahead of two waiting connections, and the pass has to go on past it
// and take both.
TEST(RyTcpServerTest, AnAbortedConnectionDoesNotEndThePass)
{
    runInLoop([&] {
        RyTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        Taker taker(server);
        CapturedLogLines log(kServerCategory);
        std::size_t queuedAfterFailurePass = 99;
        // The failure's log line is the only sign of the pass that met it, so the look at the
        // queue is posted from a log callback. If the failure had ended the pass, the count would
        // be 0 and not 2.
        const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
            if (line.find("accept failed: 10053") != std::string::npos)
                afterThisPass([&] { queuedAfterFailurePass = server.pendingConnectionCount(); });
        });
        Fds clients;
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        sock::Socket::scriptAcceptFailures({sock::AcceptFailure::ConnectionAborted});
        loopUntil([&] { return taker.signals == 2; }, "both connections");
        sock::Socket::clearScriptedAcceptFailures();
        loopUntil([&] { return queuedAfterFailurePass != 99; }, "the pass ended");
        // The callback refers to locals of this lambda, so it has to be removed before they go.
        RyLogger::instance().removeCallback(id);
        EXPECT_EQ(queuedAfterFailurePass, 2u) << "the failure ended the pass";
        EXPECT_TRUE(log.onlyLineContains("accept failed: 10053"));
        taker.takeAll();
    });
}

// Follows the limiter through one whole interval: five failures at once give one line, and the
// four held back are reported with the next line that may be written.
TEST(RyTcpServerTest, AcceptFailureLinesAreLimitedToOneASecond)
{
    runInLoop([&] {
        RyTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        Taker taker(server);
        CapturedLogLines log(kServerCategory);
        Fds clients;
        // Five connection errors in one pass: one line, four counted.
        sock::Socket::scriptAcceptFailures(std::vector<sock::AcceptFailure>(5, sock::AcceptFailure::ProtocolError));
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        loopUntil([&] { return taker.signals == 1; }, "the first connection");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        // ProtocolError is logged as 71, Linux's own number, whereas other scripted failures here
        // appear with numbers above 10000.
        EXPECT_NE(lines[0].find("accept failed: 71"), std::string::npos);
        // A second later the next failure is written, with the count.
        spinLoop(1100);
        sock::Socket::scriptAcceptFailures({sock::AcceptFailure::HostUnreachable});
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        loopUntil([&] { return taker.signals == 2; }, "the second connection");
        sock::Socket::clearScriptedAcceptFailures();
        lines = log.lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[1].find("accept failed: 10065"), std::string::npos);
        EXPECT_NE(lines[2].find("[WARNING]"), std::string::npos);
        EXPECT_NE(lines[2].find("[RyTcpServer] accept failures suppressed: 4"), std::string::npos);
        taker.takeAll();
    });
}

// Running out of descriptors differs from a failed connection: the client stays in the queue and
// the listener stays ready, so trying again at once would spin. The server has to pause between
// attempts.
TEST(RyTcpServerTest, ExhaustionBacksOffAndStillAccepts)
{
    runInLoop([&] {
        RyTcpServer server;
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        Taker taker(server);
        CapturedLogLines log(kServerCategory);
        // Each scripted failure stands for one attempt while the descriptor
        // table is full; the connection stays queued meanwhile.
        sock::Socket::scriptAcceptFailures(std::vector<sock::AcceptFailure>(1000, sock::AcceptFailure::TooManyOpenFiles));
        Fds clients;
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        spinLoop(350);
        // Read before the script is cleared. At least 990 of 1000 left means 10 attempts at most
        // in the 350 ms.
        const std::size_t left = sock::Socket::scriptedAcceptFailuresLeft();
        sock::Socket::clearScriptedAcceptFailures();
        // A spin retries at once, thousands of times a second.
        EXPECT_GE(left, 990u) << "accept attempts were not held back";
        EXPECT_EQ(taker.signals, 0);
        // No new client connects here, so the server must come back from its pause by itself.
        loopUntil([&] { return taker.signals == 1; }, "the waiting connection once descriptors are back");
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_LE(lines.size(), 2u);
        EXPECT_NE(lines[0].find("accept failed: 10024"), std::string::npos);
        taker.takeAll();

        // close stops the back-off: a listener closed while backing off and
        // listening again accepts at once.
        sock::Socket::scriptAcceptFailures({sock::AcceptFailure::NoBuffers});
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        // Once the scripted failure is used up, the server is backing off with the second client
        // still in its queue.
        loopUntil([&] { return sock::Socket::scriptedAcceptFailuresLeft() == 0; }, "the failure");
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
        // Two signals and not three: the second client was waiting on the old listener and went
        // with it, so only the first and the third are counted.
        loopUntil([&] { return taker.signals == 2; }, "a connection after listening anew");
        taker.takeAll();
    });
}

// The probe answers one line per command.
std::string askProbe(ry::test::PeerProcess& probe, const std::string& command)
{
    // Commands and answers must alternate strictly; a line left unread would be taken for the
    // answer to the next command.
    EXPECT_TRUE(probe.writeLine(command));
    return probe.readLine(10000);
}

// For "CPU 1234" and the tag "CPU " the answer is 1234. A line that does not start with the tag
// fails the test and gives -1.
long long numberAfter(const std::string& line, const std::string& tag)
{
    if (line.rfind(tag, 0) != 0) {
        ADD_FAILURE() << "unexpected answer \"" << line << "\"";
        return -1;
    }
    return std::stoll(line.substr(tag.size()));
}

// Does the same with a descriptor table that is really full. It needs a separate process, as a
// full table here would also stop the test from opening its own sockets.
TEST(RyTcpServerTest, FullDescriptorTableCostsNoCpuAndWaitingClientsAreTakenLater)
{
#if defined(RY_SANITIZE)
    // The sanitizer runtime reads /proc/self/maps for its own checks; with
    // the probe's table full it cannot, and reports a vptr fault of its own.
    GTEST_SKIP() << "the descriptor-exhaustion probe runs in the normal build only";
#endif
    // python -c execs the probe with the same standard input and output.
    ry::test::PeerProcess probe("-c", {"import os,sys; os.execv(sys.argv[1], sys.argv[1:])", RY_LISTENER_PROBE_PATH});
    ASSERT_NE(probe.port(), 0);
    EXPECT_GT(numberAfter(askProbe(probe, "fill"), "FILLED "), 0);
    Fds clients;
    for (int i = 0; i < 3; ++i)
        clients.fds.push_back(rawConnect("127.0.0.1", probe.port()));
    // Taken after the clients have connected, so the window measures a listener that has
    // connections waiting and no descriptor for them.
    const long long before = numberAfter(askProbe(probe, "cpu"), "CPU ");
    // A measuring window, not a wait: the CPU the listener spends in it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long long after = numberAfter(askProbe(probe, "cpu"), "CPU ");
    // A spin takes the whole second; backing off takes a few milliseconds.
    EXPECT_LT(after - before, 250000) << "the listener spun on the full table";
    std::string stats = askProbe(probe, "stats");
    int accepted = -1, failures = -1, warnings = -1;
    ASSERT_EQ(std::sscanf(stats.c_str(), "STATS %d %d %d", &accepted, &failures, &warnings), 3) << stats;
    // None can be accepted yet, although all three clients count themselves as connected.
    EXPECT_EQ(accepted, 0);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 2);
    EXPECT_LE(warnings, 1);

    EXPECT_GT(numberAfter(askProbe(probe, "free"), "FREED "), 0);
    // Each round asks for fresh stats and overwrites the counters outside the lambda, so the exact
    // check below sees the last answer. It is stricter than the wait: a fourth accept would fail
    // it.
    EXPECT_TRUE(ry::test::eventually([&] {
        stats = askProbe(probe, "stats");
        return std::sscanf(stats.c_str(), "STATS %d %d %d", &accepted, &failures, &warnings) == 3 && accepted >= 3;
    }, "the waiting clients were taken once descriptors were free")) << stats;
    EXPECT_EQ(accepted, 3);
}

// Looks at the settings of an accepted socket and at the traffic record made for it, then at what
// becomes of a socket that enqueueAccepted turns down.
TEST(RyTcpServerTest, AcceptedSocketIsTunedAndRefusedOnesAreDeletedOnce)
{
    runInLoop([&] {
        {
            SCOPED_TRACE("accepted socket");
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            Taker taker(server);
            const int client = rawConnect("127.0.0.1", server.boundPort());
            loopUntil([&] { return taker.signals == 1; }, "the connection");
            taker.takeAll();
            ASSERT_EQ(taker.sockets.size(), 1u);
            RyTcpSocket* s = taker.sockets[0];
            const int fd = s->socketDescriptor();
            EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            // Close-on-exec keeps the descriptor out of programs started later; a child holding a
            // copy would keep the connection open after the server has closed it.
            EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
            EXPECT_EQ(s->noDelay(), 1);
            EXPECT_EQ(s->localPort(), server.boundPort());
            ry::io::traffic::RecordSnapshot record;
            ASSERT_TRUE(ry::io::traffic::snapshotOf(s, record));
            EXPECT_TRUE(record.connected);
            EXPECT_EQ(record.peerPort, localPortOf(client));
            // The listening descriptor too.
            EXPECT_NE(::fcntl(server.socketDescriptor(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(server.socketDescriptor(), F_GETFD) & FD_CLOEXEC, 0);
            ::close(client);
        }
        {
            SCOPED_TRACE("a refused socket is closed and deleted");
            RefusingServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            const int client = rawConnect("127.0.0.1", server.boundPort());
            loopUntil([&] { return server.refused.size() == 1; }, "the refusal");
            EXPECT_TRUE(seesEndOfStream(client));
            // The deletion may come later than the close, so it is waited for in the loop.
            loopUntil([&] { return server.refused[0].isNull(); }, "the refused socket deleted");
            EXPECT_FALSE(server.hasPendingConnections());
            ::close(client);
        }
    });
}

// Connections and then data arriving while every fiber of the pool is taken:
// the listener's readiness and each socket's are kept by the loop (one per
// watch, however often they become ready) and all are served once fibers come
// free, with no refusal counted or logged.
TEST(RyTcpServerTest, BurstMetByAFullPoolIsAcceptedAndReadWithoutRefusals)
{
    runInLoop(
        [&] {
            CapturedLogLines refusals("RyFiberPool saturated");
            RyCoreApplication* app = RyCoreApplication::instance();
            // The pool's counter is not reset for this test, so only a change from this value
            // counts.
            const std::uint64_t rejectedBefore = app->fiberPool().stats().rejected;
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            Taker taker(server);
            constexpr std::size_t kClients = 64;
            Fds clients;
            {
                // Holds the fibers of the pool until the end of the block, so the loop can notice
                // readiness but cannot deliver it.
                ry::test::FullPool full(880100);
                for (std::size_t i = 0; i < kClients; ++i) {
                    clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
                    ASSERT_GE(clients.fds.back(), 0);
                }
                // All 64 connections arrive on one listening descriptor, so one kept delivery
                // stands for them all.
                loopUntil([&] { return app->TEST_keptDeliveryCount() == 1; }, "the listener's delivery kept");
                EXPECT_EQ(taker.signals, 0);
            }
            loopUntil([&] { return taker.signals == static_cast<int>(kClients); }, "every connection");
            taker.takeAll();
            ASSERT_EQ(taker.sockets.size(), kClients);
            std::vector<std::string> got(kClients);
            // Declared after got and so destroyed first, which ends the handlers before the
            // strings they write to are gone.
            RyObject context;
            for (std::size_t i = 0; i < kClients; ++i) {
                RyTcpSocket* s = taker.sockets[i];
                RyObject::connectWithContext(s, &RyAbstractSocket::readyRead, &context, [&got, s, i] {
                    // Reads until nothing is left, because one kept delivery has to cover both
                    // bytes. The state is looked at before each read, so the loop also ends once
                    // the socket is no longer connected.
                    while (s->state() == RyAbstractSocket::ConnectedState) {
                        const std::string chunk = s->read(0).toStdString();
                        if (chunk.empty())
                            break;
                        got[i] += chunk;
                    }
                });
            }
            {
                ry::test::FullPool full(880200);
                for (const int fd : clients.fds)
                    ASSERT_EQ(::send(fd, "a", 1, MSG_NOSIGNAL), 1);
                // Now there is one watch per socket, so 64 deliveries are kept. The second byte
                // sent to each must leave it at 64 and not raise it to 128.
                loopUntil([&] { return app->TEST_keptDeliveryCount() == kClients; }, "every socket's delivery kept");
                for (const int fd : clients.fds)
                    ASSERT_EQ(::send(fd, "b", 1, MSG_NOSIGNAL), 1);
                // Gives the loop time to notice the second bytes; without it the count could look
                // right only because nothing had been seen yet.
                spinLoop(50);
                EXPECT_EQ(app->TEST_keptDeliveryCount(), kClients) << "a socket's readiness was kept twice";
            }
            // Exactly "ab" in each string shows that no byte was lost, doubled or swapped.
            loopUntil(
                [&] { return std::count(got.begin(), got.end(), std::string("ab")) == static_cast<long>(kClients); },
                "every socket's two bytes");
            EXPECT_EQ(refusals.count(), 0u);
            EXPECT_EQ(app->fiberPool().stats().rejected, rejectedBefore);
        },
        std::chrono::milliseconds(30000));
}

// Leaves two accepted sockets in the server's queue and destroys the server. The clients must see
// the end of the stream, and the number of open descriptors must return to where it was.
TEST(RyTcpServerTest, DestroyedListenerClosesQueuedSocketsAndLeavesNoDescriptor)
{
    runInLoop([&] {
        {
            // The wait service's own descriptors come with the first watch.
            RyTcpServer warmUp;
            ASSERT_TRUE(warmUp.listen("127.0.0.1", 0));
        }
        const int before = tcpServerOpenDescriptorCount();
        Fds clients;
        {
            RyTcpServer server;
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            // Only counts here and never takes a socket, so both still belong to the server when
            // the block ends.
            Taker taker(server);
            clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
            clients.fds.push_back(rawConnect("127.0.0.1", server.boundPort()));
            loopUntil([&] { return taker.signals == 2; }, "two queued connections");
        }
        for (int fd : clients.fds)
            EXPECT_TRUE(seesEndOfStream(fd));
        for (int& fd : clients.fds) {
            ::close(fd);
            // Keeps Fds from closing the number a second time, when it may already belong to
            // another file.
            fd = -1;
        }
        spinLoop(20);  // the deferred deletions
        EXPECT_EQ(tcpServerOpenDescriptorCount(), before);
    });
}

// Deletes the server from a thread that does not run its loop and checks that watch and port are
// free as soon as that thread has ended.
TEST(RyTcpServerTest, DestroyedThroughAParentOnAnotherThreadFreesThePort)
{
    runInLoop([&] {
        RyCoreApplication* app = RyCoreApplication::instance();
        ASSERT_NE(app, nullptr);
        const std::size_t watchesBefore = app->ioDispatcher().watchCount();
        auto* parent = new RyObject;
        auto* server = new RyTcpServer(parent);
        ASSERT_TRUE(server->listen("127.0.0.1", 0));
        const std::uint16_t port = server->boundPort();
        EXPECT_EQ(app->ioDispatcher().watchCount(), watchesBefore + 1);
        // A thread with no application of its own destroys the tree.
        std::thread([parent] { delete parent; }).join();
        // The join held this thread, so the loop has not turned since the deletion. The watch must
        // therefore be gone without the loop's help.
        EXPECT_EQ(app->ioDispatcher().watchCount(), watchesBefore);
        RyTcpServer again;
        EXPECT_TRUE(again.listen("127.0.0.1", port));
    });
}

// The hierarchy is listed from the class itself up to its base, and needs no running loop.
TEST(RyTcpServerTest, ClassNames)
{
    RyTcpServer server;
    const RyList<RyString> names = server.classHierarchy();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "RyTcpServer");
    EXPECT_EQ(names[1], "RyObject");
}

TEST(RyTcpServerNetnsTest, WildcardListensDualStackAndShowsIPv4Dotted)
{
    RY_SKIP_UNLESS_TEST_NETNS();
    runInLoop([&] {
        RyTcpServer server;
        // An empty host means the wildcard address. One IPv6 socket then takes both families.
        ASSERT_TRUE(server.listen("", 0));
        EXPECT_EQ(server.boundAddress(), "::");
        EXPECT_TRUE(server.isDualStack());
        EXPECT_EQ(server.addressFamily(), 10);
        EXPECT_NE(server.boundPort(), 0);
        Taker taker(server);
        const int four = rawConnect("127.0.0.1", server.boundPort());
        const int six = rawConnect("::1", server.boundPort());
        ASSERT_GE(four, 0);
        ASSERT_GE(six, 0);
        loopUntil([&] { return taker.signals == 2; }, "both families");
        taker.takeAll();
        // The IPv4 client connected first, so it is the first in the queue.
        RyTcpSocket* v4 = taker.sockets[0];
        // On an IPv6 socket the kernel gives this peer as ::ffff:127.0.0.1. Socket and traffic
        // record both have to show the plain dotted form.
        EXPECT_EQ(v4->peerAddress(), "127.0.0.1");
        EXPECT_EQ(v4->localAddress(), "127.0.0.1");
        ry::io::traffic::RecordSnapshot record;
        ASSERT_TRUE(ry::io::traffic::snapshotOf(v4, record));
        EXPECT_EQ(record.peerAddress, "127.0.0.1");
        EXPECT_EQ(record.localAddress, "127.0.0.1");
        EXPECT_EQ(taker.sockets[1]->peerAddress(), "::1");
        ::close(four);
        ::close(six);

        RyTcpServer colon;
        ASSERT_TRUE(colon.listen("::", 0));
        // Naming "::" outright is dual stack as well, unlike the "::1" listener in ListenTable.
        EXPECT_TRUE(colon.isDualStack());
    });
}
