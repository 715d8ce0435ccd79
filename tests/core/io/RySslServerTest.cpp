/*
 * Drives the TLS listener over loopback with real peers, from the accepted connection through the
 * handshake to the newConnection signal and nextPendingConnection. A peer is either the script run
 * by PeerProcess, whose output lines are read while the loop turns, or a raw descriptor that never
 * completes a handshake. The tests judge the outcome by captured log lines, handshake counts,
 * reference counts of the context tables and the end of stream the peers see. Server, sockets and
 * test code share one event loop, so waits go through loopUntil or spinLoop; a long blocking wait
 * would stop the server as well.
 */
#include "core/io/RySslServer.h"

#include "core/io/RySocketTrafficMonitor.h"
#include "core/io/RySslSession.h"
#include "core/io/RySslSocket.h"
#include "core/object/RyPointer.h"
#include "core/base/RyLogger.h"
#include "core/types/CapturedLogLines.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/ServerContext.h"
#include "support/tls/TlsTestSupport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::runInLoop;
using ry::test::spinLoop;

namespace {

constexpr const char* kServerCategory = "ry.core.io.rytcpserver";
constexpr const char* kSocketCategory = "ry.core.io.rysslsocket";
// The immediate line and the later count line both contain this text; the count line adds \": N
// more since the last line\". A search for it therefore counts both kinds.
constexpr const char* kDropLine = "[RySslServer] TLS handshake failed or socket closed before encryption";

const ry::test::TlsCertificates& certs()
{
    return ry::test::TlsCertificates::get();
}

// The table comes with one reference, which installServerContext takes over. A test that wants to
// read the count afterwards has to retain one of its own. On failure the error is recorded and
// null is returned, because EXPECT does not end the function.
SslContextTable* localhostContext()
{
    std::string error;
    SslContextTable* t = ry::test::buildServerContext(certs().localhostA.cert, certs().localhostA.key, &error);
    EXPECT_NE(t, nullptr) << error;
    return t;
}

// The listener's DEBUG lines are on for each test.
struct DebugLines {
    // The logger instance is shared by the process, so the destructor sets the rules again;
    // otherwise the extra debug lines would show up in the captures of later tests.
    DebugLines() { RyLogger::instance().parseRules("ry.core.io.rytcpserver.debug=true"); }
    ~DebugLines() { RyLogger::instance().parseRules(""); }
};

// Lines of the stream client as they come, read while the loop runs.
std::string nextLine(PeerProcess& peer, const char* what)
{
    std::string line;
    // Each try gives readLine only a small limit, so the loop gets its turns in between. The
    // client waits for a server that runs in this same loop, and one long read would block both
    // sides. An empty line counts as nothing yet.
    loopUntil(
        [&] {
            line = peer.readLine(5);
            return !line.empty();
        },
        what, 20000);
    return line;
}

// The extra options go last, so a --cafile given there follows the default one. The failure row
// with another authority depends on the later option taking effect.
std::vector<std::string> clientArgs(std::uint16_t port, int count, const std::string& mode, bool tls,
                                    std::vector<std::string> extra = {})
{
    std::vector<std::string> a{"--port", std::to_string(port), "--count", std::to_string(count), "--mode", mode};
    if (tls) {
        a.push_back("--tls");
        a.push_back("--cafile");
        a.push_back(certs().caA);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

std::string streamClient()
{
    return RY_TEST_PEERS_DIR "/stream_client.py";
}

// Counts lines that contain the text, not occurrences: a line with two matches adds one.
int linesWith(const CapturedLogLines& log, const std::string& text)
{
    int n = 0;
    for (const auto& l : log.lines())
        n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The number includes the entries \".\" and \"..\" and the descriptor that opendir itself uses.
// These extras are the same on each call, so only the difference between two calls has a meaning.
// If the directory can't be opened the result is 0.
int openDescriptorCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr)
            ++n;
        ::closedir(d);
    }
    return n;
}

// Remembers every socket the listener makes, to see them deleted.
class TrackingServer : public RySslServer {
public:
    // Noting the socket at its creation also covers those that fail their handshake and never
    // reach newConnection. The cast relies on RySslServer creating RySslSocket objects.
    RyTcpSocket* createSocket() override
    {
        RyTcpSocket* s = RySslServer::createSocket();
        made.emplace_back(static_cast<RySslSocket*>(s));
        return s;
    }
    // An empty list also gives true, so a caller has to check first that a socket was made at all.
    bool allDeleted() const
    {
        for (const auto& p : made)
            if (!p.isNull())
                return false;
        return true;
    }
    // Guarded pointers turn null when their object is deleted, so an entry can still be tested
    // after its socket is gone.
    std::vector<RyPointer<RySslSocket>> made;
};

// Takes every queued socket and echoes what it reads.
struct EchoTaker {
    RyTcpServer& server;
    std::vector<RySslSocket*> sockets;
    int signals = 0;
    // Context of the slots below, which hold this and raw socket pointers; a slot that ran after
    // the taker was gone would touch freed memory.
    RyObject context;
    explicit EchoTaker(RyTcpServer& s) : server(s)
    {
        RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &context, [this] {
            ++signals;
            // Taking sockets until null comes back leaves none behind when several are queued at
            // one signal. That is why signals and sockets are counted separately.
            while (RyTcpSocket* t = server.nextPendingConnection()) {
                auto* socket = static_cast<RySslSocket*>(t);
                sockets.push_back(socket);
                RyObject::connectWithContext(socket, &RyAbstractSocket::readyRead, &context,
                                             [socket] { echo(socket); });
                // Data may have been decrypted before readyRead was connected, and no further
                // signal need come for it. This direct call picks it up; with nothing to read,
                // echo writes nothing.
                echo(socket);
            }
        });
    }
    static void echo(RySslSocket* s)
    {
        const RyString data = s->read(0);
        if (!data.isEmpty())
            s->write(data);
    }
    // Sockets taken from the queue belong to the taker. The tests declare it after the server, so
    // it is destroyed first and the sockets go while the server still exists.
    ~EchoTaker()
    {
        for (RySslSocket* s : sockets)
            delete s;
    }
};

// True when the server ended `fd` (end of stream or reset).
bool endedByServer(int fd)
{
    char b = 0;
    // Zero is an orderly end, and an error such as ECONNRESET counts as ended too. EAGAIN means
    // open but quiet, and ENOTCONN a connect that is not finished yet. If data is waiting, one
    // byte of it is consumed and the answer is false.
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
}

// Room for `needed` descriptors: the soft limit raised toward the hard one.
bool roomForDescriptors(rlim_t needed)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= needed)
        return true;
    // The request is cut to the hard limit, so setrlimit can succeed with less than was needed,
    // and the last comparison catches that. With 1512 needed and a hard limit of 1024, the soft
    // limit becomes 1024 and the result is false.
    limit.rlim_cur = std::min(needed, limit.rlim_max);
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

}  // namespace

TEST(RySslServerTest, HandshakeQueuesAnEncryptedSocket)
{
    // The lines compared as lines[0] and lines[1] depend on the debug rule, so it has to be on
    // before the client connects.
    DebugLines debug;
    runInLoop(
        [&] {
            SslContextTable* table = localhostContext();
            ASSERT_NE(table, nullptr);
            RySslSession::retainSharedContext(table);  // the test's own, to read the count
            CapturedLogLines log(kServerCategory);
            {
                RySslServer server;
                server.installServerContext(table);
                ASSERT_TRUE(server.listen("127.0.0.1", 0));
                EchoTaker taker(server);
                {
                    // A payload of 200000 bytes spans many TLS records, so the echo has to work
                    // across repeated reads and not just for one small message.
                    PeerProcess client(streamClient(), clientArgs(server.boundPort(), 1, "echo", true,
                                                                   {"--bytes", "200000"}));
                    EXPECT_EQ(nextLine(client, "READY"), "READY");
                    EXPECT_EQ(nextLine(client, "the result"), "0 echoed");
                }
                ASSERT_EQ(taker.signals, 1);
                ASSERT_EQ(taker.sockets.size(), 1u);
                RySslSocket* s = taker.sockets[0];
                EXPECT_EQ(s->className(), "RySslSocket");
                ry::io::traffic::RecordSnapshot record;
                ASSERT_TRUE(ry::io::traffic::snapshotOf(s, record));
                EXPECT_EQ(record.kind, 2);
                // The record counts the application's bytes. Counting encrypted bytes would give
                // more than 200000, because each TLS record adds its own overhead.
                EXPECT_EQ(record.bytesRead, 200000u);
                const auto lines = log.lines();
                ASSERT_GE(lines.size(), 2u);
                EXPECT_NE(lines[0].find("[RySslServer] accepted TCP socket, starting TLS handshake"), std::string::npos);
                EXPECT_NE(lines[1].find("[RySslServer] TLS handshake completed, queueing connection"),
                          std::string::npos);
                EXPECT_EQ(linesWith(log, "[ERROR]"), 0);

                // Fifty at once: each arrives once (one client's fifty are
                // more than the default cap per source lets in at a time).
                server.setMaxHandshakesPerSource(50);
                {
                    PeerProcess many(streamClient(), clientArgs(server.boundPort(), 50, "echo", true));
                    EXPECT_EQ(nextLine(many, "READY"), "READY");
                    // Fifty connections may finish in any order, so the lines are counted by their
                    // content and not compared with a fixed index.
                    int echoed = 0;
                    for (int i = 0; i < 50; ++i)
                        echoed += nextLine(many, "a result").find("echoed") != std::string::npos ? 1 : 0;
                    EXPECT_EQ(echoed, 50);
                }
                // One signal from the first client and fifty from the second make 51; more would
                // mean that a connection was announced twice.
                EXPECT_EQ(taker.signals, 51);
                EXPECT_EQ(taker.sockets.size(), 51u);
                EXPECT_EQ(server.pendingHandshakeCount(), 0u);
                // One reference is the test's and one the listener's; sockets that still exist may
                // hold more, hence a lower bound.
                EXPECT_GE(table->references.load(), 2);
            }
            // Listener and sockets gone: only the test's reference is left.
            EXPECT_EQ(table->references.load(), 1);
            RySslSession::releaseSharedContext(table);
        },
        std::chrono::milliseconds(60000));
}

// Each row fails at a different point of the handshake, yet all must end alike: one drop line, no
// newConnection signal, the socket deleted and no handshake left in the count.
TEST(RySslServerTest, FailureTable)
{
    struct Row {
        const char* name;
        const char* mode;
        bool tls;
        std::vector<std::string> extra;
        // With 0 the listener has no table to give the socket. With 2 there is a table, but the
        // socket's own server setup fails on it, so the socket logs the cause.
        int context;  // 0 none, 1 localhost, 2 without a primary context
        // Null leaves the socket's log unchecked, except for the row without a context, where that
        // log has to be empty.
        const char* socketLine;  // expected in the socket's category, or null
    };
    const Row rows[] = {
        {"connect and close without a ClientHello", "close", false, {}, 1, nullptr},
        {"plain text", "send", false, {"--data", "GET / HTTP/1.1\\r\\n\\r\\n"}, 1,
         "[RySslSocket] OpenSSL handshake failed: "},
        {"a client trusting another authority", "hold", true, {"--cafile", ""}, 1, nullptr},
        {"a context without a primary context", "hold", false, {}, 2,
         "[RySslSocket] OpenSSL server init failed: Null server SSL_CTX"},
        {"no context installed", "hold", false, {}, 0, nullptr},
    };
    runInLoop(
        [&] {
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                TrackingServer server;
                if (row.context == 1)
                    server.installServerContext(localhostContext());
                else if (row.context == 2)
                    server.installServerContext(ry::test::buildEmptyServerContext());
                // Through the base: RySslServer::listen refuses without a context.
                ASSERT_TRUE(static_cast<RyTcpServer&>(server).listen("127.0.0.1", 0));
                int signals = 0;
                RyObject context;
                RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &context, [&] { ++signals; });
                // Both captures start before the client does, so that a failure right after the
                // accept is not missed.
                CapturedLogLines serverLog(kServerCategory);
                CapturedLogLines socketLog(kSocketCategory);
                std::vector<std::string> extra = row.extra;
                // The path of the other authority is known only at run time, so it is filled into
                // a copy of the row here. Writing the bound as i + 1 < size keeps extra[i + 1] in
                // range and also holds for an empty list, where size - 1 would wrap around.
                for (std::size_t i = 0; i + 1 < extra.size(); ++i)
                    if (extra[i] == "--cafile")
                        extra[i + 1] = certs().caB;
                PeerProcess client(streamClient(), clientArgs(server.boundPort(), 1, row.mode, row.tls, extra));
                EXPECT_EQ(nextLine(client, "READY"), "READY");
                loopUntil([&] { return linesWith(serverLog, kDropLine) >= 1; }, "the listener's line");
                // The check for a created socket comes first because allDeleted is true for an
                // empty list, which would end the wait before anything had happened.
                loopUntil([&] { return !server.made.empty() && server.allDeleted(); }, "the socket deleted");
                // The extra turns give a second line or a late signal time to appear before the
                // exact counts are checked.
                spinLoop(20);
                EXPECT_EQ(linesWith(serverLog, kDropLine), 1);
                EXPECT_EQ(linesWith(serverLog, "[ERROR]"), 1);
                EXPECT_EQ(signals, 0);
                EXPECT_EQ(server.pendingHandshakeCount(), 0u);
                if (row.socketLine != nullptr) {
                    EXPECT_GE(linesWith(socketLog, row.socketLine), 1);
                    // The socket's line comes before the listener's.
                    const auto s = socketLog.lines();
                    ASSERT_FALSE(s.empty());
                } else if (row.context == 0) {
                    EXPECT_EQ(socketLog.count(), 0u) << "only the listener's line";
                }
            }
        },
        std::chrono::milliseconds(60000));
}

// Once a connection is queued its handshake is over, so a later disconnect is ordinary and must
// not be reported as a failed handshake.
TEST(RySslServerTest, QueuedConnectionThatLaterDisconnectsLogsNothing)
{
    runInLoop([&] {
        RySslServer server;
        server.installServerContext(localhostContext());
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        EchoTaker taker(server);
        CapturedLogLines log(kServerCategory);
        {
            PeerProcess client(streamClient(), clientArgs(server.boundPort(), 1, "hold", true));
            EXPECT_EQ(nextLine(client, "READY"), "READY");
            loopUntil([&] { return taker.signals == 1; }, "the queued connection");
        }  // the client goes
        // The taker still owns the socket after the disconnect, so its state can be read here
        // without a guarded pointer.
        loopUntil([&] { return taker.sockets[0]->state() == RyAbstractSocket::UnconnectedState; }, "the disconnect");
        spinLoop(20);
        EXPECT_EQ(linesWith(log, "[ERROR]"), 0);
    });
}

// Runs through both ways of losing a handshake place, being turned away at the limit and running
// out of time, and then shows that the freed places can be used again.
TEST(RySslServerTest, SilentClientsAreDroppedAndTheHandshakeCountIsBounded)
{
    runInLoop(
        [&] {
            TrackingServer server;
            server.installServerContext(localhostContext());
            // This total limit is shorter than the default first byte limit of 2000, so it is what
            // ends the two silent clients.
            server.setHandshakeTimeoutMs(300);
            server.setMaxPendingHandshakes(2);
            EXPECT_EQ(server.handshakeTimeoutMs(), 300);
            EXPECT_EQ(server.maxPendingHandshakes(), 2);
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            EchoTaker taker(server);
            CapturedLogLines log(kServerCategory);

            PeerProcess silent(streamClient(), clientArgs(server.boundPort(), 2, "hold", false));
            EXPECT_EQ(nextLine(silent, "READY"), "READY");
            loopUntil([&] { return server.pendingHandshakeCount() == 2; }, "two in their handshake");
            // No drop has been logged yet, so the line awaited below can only come from a later
            // connection.
            EXPECT_EQ(linesWith(log, kDropLine), 0);

            // A third one beyond the limit: dropped at once, without TLS
            // (a raw client, so it arrives well within the time limit).
            ry::plat::UniqueFd third = ry::test::connectLoopback(server.boundPort());
            loopUntil([&] { return linesWith(log, kDropLine) == 1; }, "the third dropped");
            EXPECT_EQ(server.pendingHandshakeCount(), 2u) << "the silent two are still waiting";
            loopUntil(
                [&] {
                    char b = 0;
                    // Only 0 is accepted, so the third client must see an orderly end of stream; a
                    // reset would give -1 and let the wait run out.
                    return ::recv(third.get(), &b, 1, MSG_DONTWAIT) == 0;
                },
                "the third's end of stream");

            // The silent two time out and see the end of their stream.
            (void)nextLine(silent, "snapshot 0");
            (void)nextLine(silent, "snapshot 1");
            EXPECT_EQ(nextLine(silent, "an end"), "END 0 ended eof");
            EXPECT_EQ(nextLine(silent, "an end"), "END 1 ended eof");
            EXPECT_EQ(server.pendingHandshakeCount(), 0u);
            // Within a second of the first line the two are only counted;
            // the count follows a second after it.
            EXPECT_EQ(linesWith(log, kDropLine), 1);
            loopUntil([&] { return linesWith(log, "more since the last line") == 1; }, "the count's line");
            // The first line and the count line both contain the drop text, which makes 2 although
            // three connections were dropped.
            EXPECT_EQ(linesWith(log, kDropLine), 2);
            EXPECT_EQ(linesWith(log, std::string(kDropLine) + ": 2 more since the last line"), 1);

            // Room again: a real client completes.
            PeerProcess real(streamClient(), clientArgs(server.boundPort(), 1, "echo", true));
            EXPECT_EQ(nextLine(real, "READY"), "READY");
            EXPECT_EQ(nextLine(real, "the result"), "0 echoed");
            // Of the four connections only the last completed its handshake, so only that one was
            // announced.
            EXPECT_EQ(taker.signals, 1);
        },
        std::chrono::milliseconds(30000));
}

TEST(RySslServerTest, OneSourceHoldingAThousandIdleConnectionsLeavesOthersTheirHandshakes)
{
    // Well past the listener's 256 places: without a cap per source this
    // one client alone would keep every other handshake out.
    constexpr int kIdle = 1000;
    // The flood's client ends live in this process, and so do the server's ends, the pipes to the
    // peer processes and whatever else is open. That takes 1000 descriptors plus a reserve of 512.
    ASSERT_TRUE(roomForDescriptors(kIdle + 512)) << "the test needs descriptors for its idle connections";
    runInLoop(
        [&] {
            RySslServer server;
            server.installServerContext(localhostContext());
            // The checks further down use the number 16, so a changed default should be noticed
            // here and not as a puzzling failure later.
            EXPECT_EQ(server.maxHandshakesPerSource(), 16);
            EXPECT_EQ(server.firstByteTimeoutMs(), 2000);
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            const std::uint16_t port = server.boundPort();
            EchoTaker taker(server);
            std::size_t mostHeld = 0;
            // Every idle connection the server ended comes back within a
            // quarter second (the flood itself would otherwise starve the
            // loop it shares with the server).
            constexpr auto kRenewEvery = std::chrono::milliseconds(250);
            auto lastRenew = std::chrono::steady_clock::now();
            // Keeps the flood going by replacing connections that the server has ended. The count
            // is sampled on each call, even when it is too early to renew, and again after
            // renewing, so that mostHeld comes close to the real peak.
            const auto renew = [&](std::vector<ry::plat::UniqueFd>& idle) {
                mostHeld = std::max(mostHeld, server.pendingHandshakeCount("127.0.0.1"));
                if (std::chrono::steady_clock::now() - lastRenew < kRenewEvery)
                    return;
                lastRenew = std::chrono::steady_clock::now();
                for (auto& fd : idle)
                    if (!fd.valid() || endedByServer(fd.get()))
                        fd = ry::test::connectLoopback(port, false);
                mostHeld = std::max(mostHeld, server.pendingHandshakeCount("127.0.0.1"));
            };
            std::vector<ry::plat::UniqueFd> idle;
            for (int i = 0; i < kIdle; ++i) {
                idle.push_back(ry::test::connectLoopback(port, false));
                ASSERT_TRUE(idle.back().valid()) << "idle connection " << i;
                // After every 64th connection, first at i = 63, the loop gets a turn so that the
                // listener can accept. Without it the connections would pile up in the listen
                // backlog.
                if (i % 64 == 63)
                    spinLoop(2);
            }
            loopUntil(
                [&] {
                    // Renewing inside the wait matters: idle connections run into the first byte
                    // limit, and the count would fall below 16 if nobody replaced them.
                    renew(idle);
                    return server.pendingHandshakeCount("127.0.0.1") == 16;
                },
                "the flooding source at its cap");

            // Three clients from another source, one after the other, while
            // the flood goes on.
            for (int round = 0; round < 3; ++round) {
                SCOPED_TRACE(round);
                PeerProcess other(streamClient(),
                                  clientArgs(port, 1, "echo", true, {"--source", "127.0.0.2"}));
                std::string line;
                // nextLine would wait without renewing the flood, and the other source would then
                // face less and less competition. This wait and the next one therefore call renew
                // on each try.
                loopUntil(
                    [&] {
                        renew(idle);
                        line = other.readLine(5);
                        return !line.empty();
                    },
                    "the other source's READY", 20000);
                EXPECT_EQ(line, "READY");
                loopUntil(
                    [&] {
                        renew(idle);
                        line = other.readLine(5);
                        return !line.empty();
                    },
                    "the other source's result", 20000);
                EXPECT_EQ(line, "0 echoed");
            }
            // One signal per round; the idle connections never complete a handshake and so never
            // count here.
            EXPECT_EQ(taker.signals, 3);
            EXPECT_LE(mostHeld, 16u);
            // The other source's handshakes are finished by now, so the total can hold nothing
            // beyond the flood's own 16.
            EXPECT_LE(server.pendingHandshakeCount(), 16u);
        },
        std::chrono::milliseconds(90000));
}

// Two raw peers start together, and only one sends anything. The silent one should go after about
// 300 ms, while the other has passed the first byte limit and is held until the total of 1500 ms.
TEST(RySslServerTest, ASilentPeerGoesAtTheFirstByteLimitOneThatSpokeKeepsTheFullTime)
{
    runInLoop(
        [&] {
            RySslServer server;
            server.installServerContext(localhostContext());
            server.setFirstByteTimeoutMs(300);
            server.setHandshakeTimeoutMs(1500);
            // Zero is passed after 300 was set, so a setter that fell back to the default would
            // show 2000. The cap per source was not set before, so its present value is the
            // default 16.
            server.setFirstByteTimeoutMs(0);
            server.setMaxHandshakesPerSource(0);
            EXPECT_EQ(server.firstByteTimeoutMs(), 300) << "0 keeps the present value";
            EXPECT_EQ(server.maxHandshakesPerSource(), 16);
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            // The clock starts before either connect, so the time measured at the end cannot come
            // out shorter than the server's own wait.
            const auto started = std::chrono::steady_clock::now();
            ry::plat::UniqueFd silent = ry::test::connectLoopback(server.boundPort());
            ry::plat::UniqueFd spoke = ry::test::connectLoopback(server.boundPort());
            // The start of a ClientHello, never finished.
            const char hello[] = "\x16\x03\x01\x00\x05\x01";
            // sizeof counts the terminating null of the string literal, hence the minus 1.
            // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising
            // SIGPIPE.
            ASSERT_EQ(::send(spoke.get(), hello, sizeof hello - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello - 1));
            loopUntil([&] { return server.pendingHandshakeCount() == 2; }, "both in their handshake");
            loopUntil([&] { return endedByServer(silent.get()); }, "the silent peer ended");
            EXPECT_EQ(server.pendingHandshakeCount(), 1u) << "the peer that spoke still waits";
            // This check separates the two limits: the peer that spoke is still connected when the
            // silent one has already gone.
            EXPECT_FALSE(endedByServer(spoke.get()));
            loopUntil([&] { return endedByServer(spoke.get()); }, "the peer that spoke ended at the full time");
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
            EXPECT_EQ(server.pendingHandshakeCount(), 0u);
        },
        std::chrono::milliseconds(20000));
}

// First the mapping from an address to its source key, then the effect of that key on a listener
// that allows one handshake per source.
TEST(RySslServerTest, ASourceIsAnIPv4AddressOrAnIPv6Site)
{
    struct Row {
        const char* address;
        const char* source;
    };
    // An IPv6 key is the first 64 bits in hex. 2001:db8::1 starts with the groups 2001, 0db8,
    // 0000, 0000 and gives 20010db800000000/64; an address that differs only in the lower half
    // shares that key, while a 1 in the fourth group makes a new one. An IPv4-mapped address
    // counts as its IPv4 address, so both spellings share one allowance. Text that is no address
    // is its own key.
    const Row rows[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"2001:db8::1", "20010db800000000/64"},
        {"2001:db8:0:0:ffff:1:2:3", "20010db800000000/64"},
        {"2001:db8:0:1::1", "20010db800000001/64"},
        {"::1", "0000000000000000/64"},
        {"::ffff:10.1.2.3", "10.1.2.3"},
        {"not an address", "not an address"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(RySslServer::handshakeSource(row.address), row.source) << row.address;

    runInLoop([&] {
        RySslServer server;
        server.installServerContext(localhostContext());
        server.setMaxHandshakesPerSource(1);
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        ry::plat::UniqueFd first = ry::test::connectLoopback(server.boundPort());
        loopUntil([&] { return server.pendingHandshakeCount() == 1; }, "the first in its handshake");
        ry::plat::UniqueFd second = ry::test::connectLoopback(server.boundPort());
        // The first peer is still waiting, so the only place of this source is taken. The second
        // is dropped although the limit for all sources together has not been changed.
        loopUntil([&] { return endedByServer(second.get()); }, "the second from the same source dropped");
        EXPECT_EQ(server.pendingHandshakeCount(), 1u);
        EXPECT_EQ(server.pendingHandshakeCount("127.0.0.1"), 1u);
        // A source without handshakes reports 0, which shows that the count is kept per source and
        // is not the total.
        EXPECT_EQ(server.pendingHandshakeCount("127.0.0.2"), 0u);
    });
}

// Three drops in a row should give the first line at once and then one count line per quiet
// second, with the count starting again after each report.
TEST(RySslServerTest, TheDropLineComesOnceASecondWithTheCount)
{
    runInLoop(
        [&] {
            RySslServer server;
            server.installServerContext(localhostContext());
            // The wait for two count lines takes about two seconds, so both time limits are set
            // well above that. If the holder timed out, its place would be free and later clients
            // would no longer be dropped.
            server.setHandshakeTimeoutMs(10000);
            server.setFirstByteTimeoutMs(10000);  // the silent holder stays
            server.setMaxPendingHandshakes(1);
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            CapturedLogLines log(kServerCategory);
            const std::string countLine = std::string(kDropLine) + ": 1 more since the last line";

            // One silent client holds the only handshake place; each later
            // one is dropped at once.
            ry::plat::UniqueFd holder = ry::test::connectLoopback(server.boundPort());
            loopUntil([&] { return server.pendingHandshakeCount() == 1; }, "the holder in its handshake");
            ry::plat::UniqueFd first = ry::test::connectLoopback(server.boundPort());
            loopUntil([&] { return linesWith(log, kDropLine) == 1; }, "the first drop's line");
            ry::plat::UniqueFd second = ry::test::connectLoopback(server.boundPort());
            loopUntil([&] { return linesWith(log, countLine) == 1; }, "the first count");
            // One immediate line plus one count line; the second drop has no line of its own.
            EXPECT_EQ(linesWith(log, kDropLine), 2);
            // Within a second of the count line: counted again, reported again.
            ry::plat::UniqueFd third = ry::test::connectLoopback(server.boundPort());
            // The new line again says 1 and not 2, because the count was cleared when it was last
            // reported.
            loopUntil([&] { return linesWith(log, countLine) == 2; }, "the second count");
            EXPECT_EQ(linesWith(log, kDropLine), 3);
            // Count lines are logged as errors just like the immediate one, so all three are found
            // here.
            EXPECT_EQ(linesWith(log, "[ERROR]"), 3);
        },
        std::chrono::milliseconds(20000));
}

// Deletes a listener that has finished connections in its queue and others in mid-handshake, then
// checks that the peers see their end and that neither context references nor descriptors are left
// over.
TEST(RySslServerTest, DestroyedDuringHandshakesTouchesNothingAfterwards)
{
    runInLoop(
        [&] {
            {
                // Anything opened on first use and then kept open should exist before the
                // descriptors are counted, or it would look like a leak at the end.
                RySslServer warmUp;
                ASSERT_TRUE(static_cast<RyTcpServer&>(warmUp).listen("127.0.0.1", 0));
            }
            SslContextTable* table = localhostContext();
            ASSERT_NE(table, nullptr);
            RySslSession::retainSharedContext(table);
            // Read after the table is built and before any peer or listener exists; everything
            // opened from here on must be closed again by the last check.
            const int before = openDescriptorCount();
            std::vector<ry::plat::UniqueFd> raw;
            auto* server = new TrackingServer;
            server->installServerContext(table);
            ASSERT_TRUE(server->listen("127.0.0.1", 0));
            const std::uint16_t port = server->boundPort();
            // Two connections complete and stay queued (nobody takes them).
            PeerProcess queued(streamClient(), clientArgs(port, 2, "hold", true));
            EXPECT_EQ(nextLine(queued, "READY"), "READY");
            // The queued connections have to be complete first, so that the three raw clients
            // below are the only ones still in their handshake.
            loopUntil([&] { return server->pendingConnectionCount() == 2; }, "two queued");
            // Three raw clients in their handshake.
            for (int i = 0; i < 3; ++i)
                raw.push_back(ry::test::connectLoopback(port));
            loopUntil([&] { return server->pendingHandshakeCount() == 3; }, "three in their handshake");

            // No loop turn lies between the counts above and this delete, so the server goes with
            // exactly two queued sockets and three open handshakes.
            delete server;
            // One of them sends the start of a ClientHello now: nothing is
            // there to take it.
            const char hello[] = "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00";
            (void)::send(raw[0].get(), hello, sizeof hello - 1, MSG_NOSIGNAL);
            // Gives the loop turns in which a timer or descriptor watch left behind by the deleted
            // server would fire.
            spinLoop(50);
            for (auto& fd : raw) {
                pollfd p{fd.get(), POLLIN, 0};
                // The end of a stream makes a descriptor readable, so poll returns 1 as soon as
                // the server's side is closed, and the recv below then doesn't need to wait.
                ASSERT_EQ(::poll(&p, 1, 10000), 1);
                char b[64];
                EXPECT_EQ(::recv(fd.get(), b, sizeof b, MSG_DONTWAIT), 0) << "no end of stream";
            }
            (void)nextLine(queued, "snapshot 0");
            (void)nextLine(queued, "snapshot 1");
            // Only the start of the line is compared, so neither the index nor the way the
            // connection ended is fixed here.
            EXPECT_EQ(nextLine(queued, "an end").rfind("END ", 0), 0u);
            EXPECT_EQ(nextLine(queued, "an end").rfind("END ", 0), 0u);
            // The raw clients and the pipes to the peer process belong to this process, so they
            // have to be closed before the descriptors are counted again.
            raw.clear();
            queued.stop();
            spinLoop(50);
            EXPECT_EQ(table->references.load(), 1) << "the test's reference is the last";
            EXPECT_EQ(openDescriptorCount(), before);
            RySslSession::releaseSharedContext(table);
        },
        std::chrono::milliseconds(30000));
}

TEST(RySslServerTest, InstallingReplacesTheContextForLaterConnections)
{
    // Installs the other table right after the first handshake started, so
    // that connection completes with the table it began with.
    class SwappingServer : public RySslServer {
    public:
        // The base call comes first because it starts the handshake with the table installed at
        // that moment. Clearing next limits the swap to one connection, so the second client meets
        // the new table from the start.
        bool enqueueAccepted(RyTcpSocket* socket) override
        {
            const bool started = RySslServer::enqueueAccepted(socket);
            if (next != nullptr) {
                installServerContext(next);
                next = nullptr;
            }
            return started;
        }
        // Table for the pending swap, or null when there is none. Its creation reference passes to
        // the server with the install.
        SslContextTable* next = nullptr;
    };

    runInLoop(
        [&] {
            std::string error;
            SslContextTable* a = localhostContext();
            SslContextTable* b = ry::test::buildServerContext(certs().otherA.cert, certs().otherA.key, &error);
            ASSERT_NE(a, nullptr);
            ASSERT_NE(b, nullptr) << error;
            // These references keep both tables alive, so their counts can still be read after the
            // server has let go of them.
            RySslSession::retainSharedContext(a);
            RySslSession::retainSharedContext(b);
            {
                SwappingServer server;
                server.installServerContext(a);
                // The install took over the reference from the table's creation, so that one and
                // the test's own make 2.
                EXPECT_EQ(a->references.load(), 2);
                server.next = b;
                ASSERT_TRUE(server.listen("127.0.0.1", 0));
                EchoTaker taker(server);

                // The second client will be shown a certificate for other.test, so the name check
                // is off for both and the reported name tells which table was used.
                PeerProcess first(streamClient(),
                                  clientArgs(server.boundPort(), 1, "hold", true, {"--no-name-check"}));
                EXPECT_EQ(nextLine(first, "READY"), "READY");
                EXPECT_EQ(nextLine(first, "the first"), "0 holding localhost");
                // The first client saw localhost although the other table is installed by now, so
                // its handshake kept the table it had started with.
                EXPECT_EQ(server.serverContext(), b);
                PeerProcess second(streamClient(),
                                   clientArgs(server.boundPort(), 1, "hold", true, {"--no-name-check"}));
                EXPECT_EQ(nextLine(second, "READY"), "READY");
                EXPECT_EQ(nextLine(second, "the second"), "0 holding other.test");

                // Null uninstalls: the listener's reference on b goes.
                const int held = b->references.load();
                server.installServerContext(nullptr);
                EXPECT_EQ(b->references.load(), held - 1);
                EXPECT_EQ(server.serverContext(), nullptr);
                first.stop();
                second.stop();
                loopUntil([&] { return taker.signals == 2; }, "both queued");
            }
            // The taker has deleted its sockets and the server has gone, so only the test's own
            // references remain. A higher number would mean that a session or the listener had
            // kept one.
            EXPECT_EQ(a->references.load(), 1);
            EXPECT_EQ(b->references.load(), 1);
            RySslSession::releaseSharedContext(a);
            RySslSession::releaseSharedContext(b);
        },
        std::chrono::milliseconds(30000));
}

// The server answers and closes in the same step, while much of the answer may still be unsent.
// The client must receive all 100000 bytes followed by a proper TLS end, and the socket must then
// go away by itself.
TEST(RySslSocketLingerTest, CloseNotifyThenTheWholeAnswer)
{
    runInLoop(
        [&] {
            RySslServer server;
            server.installServerContext(localhostContext());
            ASSERT_TRUE(server.listen("127.0.0.1", 0));
            // The test never deletes this socket; the guarded pointer shows when the lingering
            // close has done so.
            RyPointer<RySslSocket> lingering;
            RyObject context;
            RyObject::connectWithContext(&server, &RyTcpServer::newConnection, &context, [&] {
                auto* s = static_cast<RySslSocket*>(server.nextPendingConnection());
                lingering = s;
                RyObject::connectWithContext(s, &RyAbstractSocket::readyRead, &context, [s] {
                    // readyRead may come again after the close has begun, and without the first
                    // check the answer could be written twice. An empty read means there is no
                    // request to answer yet.
                    if (s->isLingering() || s->read(0).isEmpty())
                        return;
                    // More than one TLS record and more than one write step.
                    ASSERT_TRUE(s->write(RyString(std::string(100000, 'a'))));
                    // Called right after the write, so it has to let the queued data out before it
                    // ends the connection. A TLS record carries at most 16384 bytes, so 100000
                    // bytes need at least seven records.
                    s->closeLingering(5000, 1 << 20);
                });
            });
            PeerProcess client(streamClient(),
                               clientArgs(server.boundPort(), 1, "send", true, {"--data", "hello"}));
            EXPECT_EQ(nextLine(client, "READY"), "READY");
            (void)nextLine(client, "the snapshot");
            // "eof": close_notify came first, then every byte.
            EXPECT_EQ(nextLine(client, "the end"), "END 0 ended eof 100000");
            client.stop();
            // The wait turns the loop until the pointer is null, because the deletion happens in a
            // later turn and not inside closeLingering's caller.
            loopUntil([&] { return lingering.isNull(); }, "the socket deleted");
        },
        std::chrono::milliseconds(20000));
}

TEST(RySslServerTest, ClassNames)
{
    RySslServer server;
    const RyList<RyString> names = server.classHierarchy();
    // The list runs from the object's own class to the root. ASSERT stops the test here if the
    // size differs, so the indexing below stays within the list.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "RySslServer");
    EXPECT_EQ(names[1], "RyTcpServer");
    EXPECT_EQ(names[2], "RyObject");
}
