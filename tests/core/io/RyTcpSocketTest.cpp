/*
 * Exercises the TCP socket against real loopback connections and checks its bytes, counters,
 * states and signals. The other end is either a PeerProcess running a script with a given mode, or
 * a RawListener whose accepted descriptors the test sends on and closes by hand. Except for the
 * no-application case and the class names, sockets live inside runInLoop. There, readyRead
 * handlers collect data while loopUntil turns the loop until a condition holds, and spinLoop turns
 * it a little longer so that unwanted late signals have time to show. A SignalLog attached right
 * after construction keeps the order of signals and the error codes.
 */
#include "core/io/RyTcpSocket.h"

#include "core/io/RySocketTrafficMonitor.h"
#include "core/platform/fake/sock/FakeResolver.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyThread.h"
#include "support/loop/LoopFixture.h"
#include "support/net/PeerProcess.h"
#include "support/net/SocketSignalLog.h"
#include "support/net/SocketTestLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <cstdlib>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

using ry::test::loopUntil;
using ry::test::PeerProcess;
using ry::test::RawListener;
using ry::test::runInLoop;
using ry::test::spinLoop;

namespace {

using SignalLog = ry::test::SocketSignalLog;

// A port that was free a moment ago and has no listener.
std::uint16_t closedPort()
{
    // Binding with port 0 lets the kernel pick an unused port, and getsockname then reads which
    // one it was. The descriptor never listens and is closed before returning, so a connect to
    // that port is refused. Nothing reserves the number afterwards, so callers use it straight
    // away.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    ::bind(fd, reinterpret_cast<sockaddr*>(&in), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    ::close(fd);
    return ntohs(in.sin_port);
}

// Reads until a read comes back empty or the socket leaves ConnectedState. The state is tested
// before each read because a read or a handler may end the connection midway. Bytes gathered up to
// that point are still returned.
std::string drain(RyTcpSocket& s)
{
    std::string got;
    while (s.state() == RyAbstractSocket::ConnectedState) {
        const RyString chunk = s.read(0);
        if (chunk.toStdString().empty())
            break;
        got += chunk.toStdString();
    }
    return got;
}

}  // namespace

TEST(RyTcpSocketTest, BulkBothWaysKeepsOrderAndCounts)
{
    // The peer must outlive the loop below, since it sends back what the socket writes; a port of
    // 0 means it is not usable and the test stops here.
    PeerProcess peer(ry::test::tcpPeerScript(), {"echo", "--delay-ms", "1", "--chunk", "16384"});
    ASSERT_NE(peer.port(), 0);
    // An ASSERT inside the lambda returns from the lambda only. The 90 s passed at the end is
    // longer than the 60 s wait inside, so a missing echo is reported by that wait with its own
    // message.
    runInLoop(
        [&] {
            RyTcpSocket socket;
            SignalLog log(&socket);
            std::string echoed;
            // Runs only while the loop turns, so echoed cannot change between the write and the
            // loopUntil below.
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { echoed += drain(socket); });
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer.port()));
            ASSERT_TRUE(socket.waitForConnected(5000));

            std::string payload(8 << 20, '\0');
            // The i * 7 part repeats every 256 bytes, and i / 4096 shifts it by one for each
            // 4096-byte block: byte 0 is 0 and byte 4096 is 1. Lost, doubled or swapped blocks
            // therefore change the content, which repeats only after 1 MiB.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
            ASSERT_TRUE(socket.write(RyString(payload)));
            // The rest of the test is about the queued remainder, so it has to be shown that one
            // send did not take all 8388608 bytes.
            EXPECT_TRUE(socket.hasPendingWrite()) << "8 MiB went out in one send";
            ASSERT_TRUE(loopUntil([&] { return echoed.size() >= payload.size(); }, "the whole echo", 60000));
            // Comparing inside EXPECT_TRUE keeps gtest from printing two 8 MiB strings when they
            // differ.
            EXPECT_TRUE(echoed == payload) << "the echo differs from what was written";
            // The payload leaves in several sends, yet the signal comes once, when the whole
            // buffer is out, and not once for each send.
            EXPECT_EQ(log.count("writeFinished"), 1);
            EXPECT_EQ(socket.bytesWritten(), payload.size());
            EXPECT_EQ(socket.bytesRead(), payload.size());
            // The traffic monitor keeps its own record for each socket. It is read while the
            // socket is still connected and must agree with the socket's own counters.
            ry::io::traffic::RecordSnapshot record;
            ASSERT_TRUE(ry::io::traffic::snapshotOf(&socket, record));
            EXPECT_EQ(record.bytesRead, socket.bytesRead());
            EXPECT_EQ(record.bytesWritten, socket.bytesWritten());
            EXPECT_TRUE(record.connected);
            EXPECT_EQ(record.kind, ry::io::traffic::kKindTcp);
            EXPECT_EQ(record.className, "RyTcpSocket");
            EXPECT_EQ(record.peerPort, peer.port());
            EXPECT_EQ(log.count("error"), 0);
        },
        std::chrono::milliseconds(90000));
}

TEST(RyTcpSocketTest, HeadAndBodyHandedOverKeepOrderAndCounts)
{
    // The body is taken over, not copied: whatever part the first gathered
    // send leaves must still reach the peer whole, after the head and after
    // anything queued before.
    struct Case {
        const char* name;
        // Bytes given to write() first, so that the head and body join a queue that is not empty;
        // 0 skips that step.
        std::size_t queuedBefore;
        std::size_t headBytes;
        std::size_t bodyBytes;
    };
    // The sizes decide where the first send stops: inside the body, inside earlier queued bytes,
    // or inside the head. The second case totals 8388608 + 200 + 2097152 = 10485960 bytes, and the
    // last one passes an empty head.
    const Case cases[] = {
        {"small head, large body", 0, 200, 8 << 20},
        {"behind bytes still queued", 8 << 20, 200, 2 << 20},
        {"head larger than one send", 0, 6 << 20, 1 << 20},
        {"no head", 0, 0, 2 << 20},
    };
    PeerProcess peer(ry::test::tcpPeerScript(), {"echo", "--delay-ms", "1", "--chunk", "16384"});
    ASSERT_NE(peer.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own connection to the shared peer process, so counters and signal
        // counts start from zero. A failed ASSERT ends that case's lambda and the loop goes on to
        // the next case.
        runInLoop(
            [&] {
                RyTcpSocket socket;
                SignalLog log(&socket);
                std::string echoed;
                RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { echoed += drain(socket); });
                ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer.port()));
                ASSERT_TRUE(socket.waitForConnected(5000));

                const std::size_t total = c.queuedBefore + c.headBytes + c.bodyBytes;
                // One pattern runs through all three parts, so a part sent out of order or twice
                // shows up in a single comparison. The divisor 4093 is not a multiple of 256, so
                // the shifts do not fall on power-of-two block edges.
                std::string expected(total, '\0');
                for (std::size_t i = 0; i < total; ++i)
                    expected[i] = static_cast<char>((i * 13 + i / 4093) & 0xff);
                if (c.queuedBefore != 0) {
                    ASSERT_TRUE(socket.write(RyString(expected.substr(0, c.queuedBefore))));
                    // Without bytes still waiting here, the head and body could go out directly
                    // and the case would not test the order behind a queue.
                    ASSERT_TRUE(socket.hasPendingWrite());
                }
                // The text is cut by length and may hold zero bytes: in the first case the head's
                // very first byte is 0. The head must therefore travel by its size and not as a C
                // string.
                const RyString head(expected.substr(c.queuedBefore, c.headBytes));
                const std::string bodyText = expected.substr(c.queuedBefore + c.headBytes);
                RyByteArray body(bodyText.data(), bodyText.size());
                // The body is moved in and not touched again by the test; later checks use
                // expected, which keeps its own copy of the same bytes.
                ASSERT_TRUE(socket.writeHeadAndBody(head, std::move(body)));
                ASSERT_TRUE(loopUntil([&] { return echoed.size() >= total; }, "the whole echo", 60000));
                EXPECT_TRUE(echoed == expected) << "the echo differs from what was written";
                // One signal covers everything queued. In the second case the earlier write() and
                // the head and body end in a single writeFinished, because the buffer does not run
                // empty between them.
                EXPECT_EQ(log.count("writeFinished"), 1);
                EXPECT_EQ(socket.bytesWritten(), total);
                EXPECT_FALSE(socket.hasPendingWrite());
                EXPECT_EQ(log.count("error"), 0);
            },
            std::chrono::milliseconds(90000));
    }
}

TEST(RyTcpSocketTest, HeadAndFileRangeReachThePeerOrAbortWhenTheFileIsShort)
{
    // The range leaves by kernel send straight from the file; a file shorter
    // than the range must not end the stream as if all had been sent.
    struct Case {
        const char* name;
        std::size_t fileBytes;
        std::uint64_t offset;
        std::uint64_t length;
        // True when the file ends before offset + length, so the connection has to end in an error
        // and not in writeFinished.
        bool aborts;
    };
    // The first range ends at 12345 + 6271456 = 6283801, which is 7655 bytes before the end of the
    // file, so bytes on both sides of it must stay out. The second asks for 80000 bytes where only
    // 100000 - 50000 = 50000 exist.
    const Case cases[] = {
        {"range inside a large file", 6 << 20, 12345, (6 << 20) - 20000, false},
        {"range past the end of the file", 100000, 50000, 80000, true},
    };
    PeerProcess peer(ry::test::tcpPeerScript(), {"echo", "--delay-ms", "1", "--chunk", "16384"});
    ASSERT_NE(peer.port(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.fileBytes, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 11 + i / 4099) & 0xff);
        char name[] = "/tmp/ry_tcp_file_range_XXXXXX";
        // mkstemp rewrites the template in place with the real name, so name has to be a writable
        // array. The file is unlinked at once and lives on only through its descriptor, leaving
        // nothing in /tmp whatever the outcome.
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::unlink(name);
        // Writing leaves the descriptor's position at the end of the file. The range can come out
        // right only if it is read from the offset handed over and not from that position.
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        // The descriptor now belongs to the shared UniqueFd, so the test never closes fd itself.
        // The lambda captures this pointer by reference, which lets it drop the test's share while
        // the send is still under way.
        auto file = std::make_shared<const ry::plat::UniqueFd>(fd);
        runInLoop(
            [&] {
                RyTcpSocket socket;
                SignalLog log(&socket);
                std::string echoed;
                RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { echoed += drain(socket); });
                ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer.port()));
                ASSERT_TRUE(socket.waitForConnected(5000));
                const std::string head = "head of the range\r\n";
                ASSERT_TRUE(socket.writeHeadAndFile(RyString(head), file, c.offset, c.length));
                file.reset();  // the socket keeps the descriptor it needs
                if (c.aborts) {
                    // The shortage is known only when the file runs out during sending, so
                    // writeHeadAndFile itself has succeeded and the failure arrives later as a
                    // signal.
                    ASSERT_TRUE(loopUntil([&] { return log.count("error") > 0; }, "the short file's error", 60000));
                    EXPECT_EQ(log.errors, std::vector<int>{10053});
                    EXPECT_EQ(log.count("writeFinished"), 0);
                    const std::uint64_t present = c.fileBytes - c.offset;
                    // The bytes that did exist are still counted: the 19-byte head plus 50000 from
                    // the file gives 50019.
                    EXPECT_EQ(socket.bytesWritten(), head.size() + present);
                    // Leaves this case's lambda only. The echo is not compared, as an aborted
                    // connection gives no promise about how much of it returns.
                    return;
                }
                const std::string expected = head + content.substr(c.offset, c.length);
                ASSERT_TRUE(loopUntil([&] { return echoed.size() >= expected.size(); }, "the whole echo", 60000));
                EXPECT_TRUE(echoed == expected) << "the echo differs from the head and the range";
                EXPECT_EQ(log.count("writeFinished"), 1);
                EXPECT_EQ(socket.bytesWritten(), expected.size());
                EXPECT_FALSE(socket.hasPendingWrite());
                EXPECT_EQ(log.count("error"), 0);
            },
            std::chrono::milliseconds(90000));
    }
}

// Both rows send the same 5000 bytes and differ in how the peer ends the connection: a plain close
// must give no error, a reset must give exactly one. Either way disconnected comes once.
TEST(RyTcpSocketTest, EndOfStreamAndReset)
{
    struct Row {
        const char* name;
        const char* mode;
        std::vector<int> errors;
    };
    const Row rows[] = {
        {"peer sends 5000 bytes and closes", "source", {}},
        {"peer sends 5000 bytes and resets", "source-reset", {10054}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The mode is an argument of the process, so each row starts its own peer.
        PeerProcess peer(ry::test::tcpPeerScript(), {row.mode, "--bytes", "5000"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RyTcpSocket socket;
            SignalLog log(&socket);
            std::string got;
            bool emptyRead = false;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
                while (socket.state() == RyAbstractSocket::ConnectedState) {
                    // Asks for more than a read hands out. With at most 1024 bytes at a time, 5000
                    // bytes take at least five reads (4 * 1024 + 904), so the handler has to loop.
                    const std::string chunk = socket.read(5000).toStdString();
                    EXPECT_LE(chunk.size(), 1024u);
                    if (chunk.empty()) {
                        // Shows that the reader did reach an empty read while the state was still
                        // ConnectedState when the loop went round.
                        emptyRead = true;
                        break;
                    }
                    got += chunk;
                }
            });
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer.port()));
            ASSERT_TRUE(loopUntil([&] { return log.count("disconnected") > 0; }, "the end of the connection"));
            // Turns the loop for a while after the end, so that a second disconnected or a late
            // error would be counted below.
            spinLoop(100);
            EXPECT_EQ(log.count("disconnected"), 1);
            EXPECT_EQ(log.errors, row.errors);
            EXPECT_TRUE(emptyRead);
            // The byte count is checked only for the plain close, because a TCP reset may discard
            // data that was received but not yet read.
            if (row.errors.empty()) {
                EXPECT_EQ(got.size(), 5000u);
            }
            EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        });
    }
}

// Each block has its own socket and log, so the exact signal lists can be compared. What differs
// is when the failure is known: before connectToHost returns, which gives false, or later in the
// loop, which gives true followed by signals.
TEST(RyTcpSocketTest, FailureTable)
{
    runInLoop([] {
        {
            SCOPED_TRACE("closed loopback port");
            RyTcpSocket socket;
            SignalLog log(&socket);
            // The attempt starts, so the call returns true; the refusal is learned afterwards and
            // reported as error 10061 and then disconnected, in that order.
            EXPECT_TRUE(socket.connectToHost("127.0.0.1", closedPort()));
            loopUntil([&] { return log.count("disconnected") > 0; }, "the refused connect's end");
            EXPECT_EQ(log.names, (std::vector<std::string>{"error", "disconnected"}));
            EXPECT_EQ(log.errors, std::vector<int>{10061});
            EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        }
        {
            SCOPED_TRACE("a name that fails locally");
            RyTcpSocket socket;
            SignalLog log(&socket);
            // The name cannot be resolved, so the call itself fails. There is an error but no
            // disconnected, since no connection attempt was ever begun; the short spin gives a
            // stray one time to appear.
            EXPECT_FALSE(socket.connectToHost("no such host.invalid", 80));
            spinLoop(20);
            EXPECT_EQ(log.names, std::vector<std::string>{"error"});
            EXPECT_EQ(log.errors, std::vector<int>{11001});
            EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        }
        {
            SCOPED_TRACE("fake resolver failure of another kind stays 11001");
            ry::plat::sock::ScopedFakeResolver fake;
            // The resolver fails with 11002 here, but the socket reports 11001 for it as for the
            // name above.
            fake.fail("flaky", 11002);
            RyTcpSocket socket;
            SignalLog log(&socket);
            EXPECT_FALSE(socket.connectToHost("flaky", 80));
            EXPECT_EQ(log.errors, std::vector<int>{11001});
        }
        {
            SCOPED_TRACE("an address creation refuses, then 127.0.0.1");
            RawListener listener;
            ry::plat::sock::ScopedFakeResolver fake;
            // No connection can be tried for the first entry because it does not parse as an
            // address. It must be skipped without an error signal and the second one used.
            fake.script("twofold", {"not an address", "127.0.0.1"});
            RyTcpSocket socket;
            SignalLog log(&socket);
            EXPECT_TRUE(socket.connectToHost("twofold", listener.port()));
            EXPECT_TRUE(socket.waitForConnected(5000));
            EXPECT_EQ(socket.peerAddress(), "127.0.0.1");
            EXPECT_EQ(log.count("error"), 0);
            // Takes the finished connection off the listener's queue and closes it; a negative
            // result means there is nothing to close.
            const int accepted = listener.accept();
            if (accepted >= 0)
                ::close(accepted);
        }
        // A name answering for several addresses (localhost: ::1, then
        // 127.0.0.1) reaches a service listening on only one: refused
        // addresses are passed over, and only when every one refused does
        // the connect fail, once.
        struct FallbackCase {
            const char* name;
            std::vector<std::string> addresses;
            bool reached;
        };
        const FallbackCase fallbackCases[] = {
            {"a refused address, then the listening one", {"127.0.0.2", "127.0.0.1"}, true},
            {"two refused addresses, then the listening one", {"127.0.0.2", "127.0.0.3", "127.0.0.1"}, true},
            {"every address refused", {"127.0.0.2", "127.0.0.3"}, false},
        };
        for (const FallbackCase& row : fallbackCases) {
            SCOPED_TRACE(row.name);
            RawListener listener;
            ry::plat::sock::ScopedFakeResolver fake;
            fake.script("several", row.addresses);
            RyTcpSocket socket;
            SignalLog log(&socket);
            EXPECT_TRUE(socket.connectToHost("several", listener.port()));
            if (row.reached) {
                // Waiting for either outcome ends the wait early when the connect fails, and the
                // exact list below then shows which signals came.
                loopUntil([&] { return log.count("connected") > 0 || log.count("error") > 0; }, "the connect's end");
                // Addresses passed over leave no trace: neither an error nor a disconnected may
                // come before the single connected.
                EXPECT_EQ(log.names, std::vector<std::string>{"connected"});
                EXPECT_EQ(socket.peerAddress(), "127.0.0.1");
                const int accepted = listener.accept();
                if (accepted >= 0)
                    ::close(accepted);
            } else {
                loopUntil([&] { return log.count("disconnected") > 0; }, "the refused connect's end");
                // Two refused addresses still give one error and one disconnected, the same as a
                // single refused address.
                EXPECT_EQ(log.names, (std::vector<std::string>{"error", "disconnected"}));
                EXPECT_EQ(log.errors, std::vector<int>{10061});
                EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
            }
        }
        {
            SCOPED_TRACE("write while connecting buffers nothing");
            RawListener listener;
            RyTcpSocket socket;
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
            // A loopback connect may already be complete when connectToHost returns, and then
            // there is no connecting phase to test. When there is one, a write must be refused and
            // must leave nothing to be sent later.
            if (socket.state() == RyAbstractSocket::ConnectingState) {
                EXPECT_FALSE(socket.write(RyString("early")));
                EXPECT_FALSE(socket.hasPendingWrite());
            }
        }
    });
    {
        SCOPED_TRACE("no application on the thread");
        RawListener listener;
        // Runs outside runInLoop on purpose, as the socket needs the application's dispatcher to
        // watch its descriptor. Without one the connect is turned down before any signal, even
        // though the listener is ready.
        ASSERT_EQ(RyCoreApplication::instance(), nullptr);
        RyTcpSocket socket;
        SignalLog log(&socket);
        EXPECT_FALSE(socket.connectToHost("127.0.0.1", listener.port()));
        EXPECT_TRUE(log.names.empty());
        EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
    }
}

// Unread data must not make the loop call the handler over and over, yet the data must not be
// forgotten either: a read that leaves bytes behind has to bring another readyRead. The log only
// counts the signals and never reads.
TEST(RyTcpSocketTest, HandlerThatNeverReadsIsNotFloodedAndReadingBringsMore)
{
    RawListener listener;
    runInLoop([&] {
        RyTcpSocket socket;
        SignalLog log(&socket);
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(socket.waitForConnected(5000));
        const std::string data(3000, 'r');
        ASSERT_EQ(::send(peer, data.data(), data.size(), MSG_NOSIGNAL), 3000);
        loopUntil([&] { return log.readyReads > 0; }, "the first readyRead");
        spinLoop(200);
        // A notification repeated on each turn of the loop would count far more than two during
        // the 200 ms spin.
        EXPECT_LE(log.readyReads, 2) << "a handler that never reads kept getting readyRead";
        const int before = log.readyReads;
        // Takes 100 of the 3000 bytes. The peer sends nothing more, so the next readyRead can come
        // only from the 2900 left over.
        EXPECT_EQ(socket.read(100).toStdString().size(), 100u);
        loopUntil([&] { return log.readyReads > before; }, "a readyRead after one read with data left");
        ::close(peer);
    });
}

// Once a read has found nothing, the next arrival must be announced again. Missing that step would
// leave the later bursts unread and the wait below would fail.
TEST(RyTcpSocketTest, BytesSentAfterTheReaderFoundNothingStillArrive)
{
    RawListener listener;
    runInLoop([&] {
        RyTcpSocket socket;
        std::string got;
        int emptyReads = 0;
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
            // Ends only on an empty read, so each run of the handler takes all there is and counts
            // once in emptyReads.
            for (;;) {
                const RyString chunk = socket.read(1024);
                if (chunk.isEmpty()) {
                    ++emptyReads;
                    break;
                }
                got += chunk.toStdString();
            }
        });
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
        const int peer = listener.accept();
        ASSERT_GE(peer, 0);
        ASSERT_TRUE(socket.waitForConnected(5000));
        // Shorter than a read, exactly one read, and more than one, each sent
        // only once the reader came back empty-handed from the one before.
        const std::size_t sizes[] = {1, 1023, 1024, 5000, 7};
        std::string sent;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(size);
            // Taken before the send, so a higher count later proves that the reader ran dry after
            // this burst and not after the previous one.
            const int before = emptyReads;
            // The letter follows from the bytes sent so far: totals of 0, 1, 1024, 2048 and 7048
            // give a, b, k, u and c. Neighbouring bursts differ, so a mix-up shows in the final
            // comparison.
            const std::string burst(size, static_cast<char>('a' + sent.size() % 26));
            ASSERT_EQ(::send(peer, burst.data(), burst.size(), MSG_NOSIGNAL), static_cast<ssize_t>(size));
            sent += burst;
            // The size alone is not enough. After the 1024-byte burst a full read has fetched
            // everything, but the reader learns that only from the empty read that follows.
            ASSERT_TRUE(loopUntil([&] { return got.size() == sent.size() && emptyReads > before; },
                                  "the burst read to its end"));
            // An extra read outside the handler, with nothing there, must be empty and must not
            // stop the next burst from being announced.
            EXPECT_TRUE(socket.read(1024).isEmpty());
        }
        EXPECT_EQ(got, sent);
        EXPECT_EQ(socket.bytesRead(), sent.size());
        ::close(peer);
    });
}

// Handlers here close, reconnect or delete the very socket that is calling them. Whatever the
// socket still had to do for the old connection after the signal must then be dropped, so that it
// touches neither the new connection nor freed memory.
TEST(RyTcpSocketTest, ReentrantHandlers)
{
    RawListener listener;
    runInLoop([&] {
        {
            SCOPED_TRACE("close inside readyRead: nothing after disconnected");
            RyTcpSocket socket;
            SignalLog log(&socket);
            bool afterDisconnect = false;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
                // The log was connected earlier and outlives the handler's use of it, so it tells
                // whether a readyRead came after the end had been reported.
                if (log.count("disconnected") > 0)
                    afterDisconnect = true;
                socket.close();
            });
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
            const int peer = listener.accept();
            ASSERT_TRUE(socket.waitForConnected(5000));
            // Data and the end of stream in one batch.
            ::send(peer, "bye", 3, MSG_NOSIGNAL);
            ::close(peer);
            loopUntil([&] { return log.count("disconnected") > 0; }, "the close from the handler");
            spinLoop(100);
            EXPECT_FALSE(afterDisconnect) << "readyRead arrived after disconnected";
            EXPECT_EQ(log.count("disconnected"), 1);
        }
        {
            SCOPED_TRACE("reconnect inside readyRead keeps the new connection");
            RyTcpSocket socket;
            SignalLog log(&socket);
            // Limits the handler to one reconnect; without the flag a later readyRead would
            // replace the new connection again.
            bool reconnected = false;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
                if (!reconnected) {
                    reconnected = true;
                    // Called while the first connection still holds an unread byte and possibly
                    // its end of stream. The new connection takes its place in the same socket
                    // object.
                    EXPECT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
                }
            });
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
            const int first = listener.accept();
            ASSERT_TRUE(socket.waitForConnected(5000));
            ::send(first, "x", 1, MSG_NOSIGNAL);
            ::close(first);
            loopUntil([&] { return reconnected; }, "the reconnect");
            // The first connection was already accepted above, so this one is the reconnect made
            // by the handler.
            const int second = listener.accept();
            ASSERT_TRUE(socket.waitForConnected(5000)) << "the new connection was closed by the old batch";
            // Leaves time for a leftover end of stream from the first connection to do harm,
            // before the state is checked.
            spinLoop(100);
            EXPECT_EQ(socket.state(), RyAbstractSocket::ConnectedState);
            ::close(second);
        }
        {
            SCOPED_TRACE("reconnect inside errorOccurred keeps the new connection");
            RyTcpSocket socket;
            bool reconnected = false;
            // A refusal normally gives error and then disconnected. Connecting from within the
            // error handler starts a new attempt between the two, and the rest of the failure must
            // not tear it down.
            RyObject::connectLambda(&socket, &RyAbstractSocket::errorOccurred, [&](int) {
                if (!reconnected) {
                    reconnected = true;
                    EXPECT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
                }
            });
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", closedPort()));
            loopUntil([&] { return reconnected; }, "the reconnect after the refusal");
            const int peer = listener.accept();
            EXPECT_TRUE(socket.waitForConnected(5000));
            spinLoop(50);
            EXPECT_EQ(socket.state(), RyAbstractSocket::ConnectedState);
            ::close(peer);
        }
        {
            SCOPED_TRACE("delete inside readyRead");
            auto* socket = new RyTcpSocket;
            // Lives in the test's frame and is set before the delete, so the handler uses none of
            // its captures once the socket is gone and the wait below never has to look at the
            // socket.
            bool deleted = false;
            RyObject::connectLambda(socket, &RyAbstractSocket::readyRead, [&] {
                if (!deleted) {
                    deleted = true;
                    delete socket;
                }
            });
            ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port()));
            const int peer = listener.accept();
            ASSERT_TRUE(socket->waitForConnected(5000));
            ::send(peer, "x", 1, MSG_NOSIGNAL);
            ::close(peer);
            loopUntil([&] { return deleted; }, "the deleting handler");
            // The pointer is dangling from here on. Turning the loop shows that no later event is
            // delivered to the deleted object.
            spinLoop(50);
        }
    });
}

TEST(RyTcpSocketTest, ClosedOnAnotherThreadIsUnwatchedThroughItsDispatcher)
{
    RawListener listener;
    runInLoop([&] {
        RyTcpSocket socket;
        SignalLog log(&socket);
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
        const int peer = listener.accept();
        ASSERT_TRUE(socket.waitForConnected(5000));
        // The dispatcher belongs to the loop thread's application, so it is fetched here and not
        // on the closing thread, which has no application of its own in this test.
        RyIoDispatcher& dispatcher = RyCoreApplication::instance()->ioDispatcher();
        // Counted once the connection is up, so this socket's watch is included and must be the
        // one that disappears.
        const std::size_t watching = dispatcher.watchCount();
        // The join follows at once, so the loop thread stands still while close() runs. The watch
        // must therefore be gone without the loop having turned, and no two threads use the socket
        // at the same time.
        std::thread([&] { socket.close(); }).join();
        EXPECT_EQ(dispatcher.watchCount(), watching - 1) << "the watch stayed with its dispatcher";
        // The peer sees the end of stream at once: no duplicate keeps it open.
        pollfd p{peer, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char b;
        // A result of 0 is the end of stream, while an open connection would have made the poll
        // above run into its 5 s limit.
        EXPECT_EQ(::recv(peer, &b, 1, 0), 0);
        ::send(peer, "late", 4, MSG_NOSIGNAL);
        spinLoop(100);
        // The late bytes were sent to a closed connection; a watch left behind could have turned
        // them or the reset they cause into a readyRead.
        EXPECT_EQ(log.readyReads, 0);
        ::close(peer);
    });
}

TEST(RyTcpSocketTest, SmallTable)
{
    RawListener listener;
    RawListener listener6(true);
    runInLoop([&] {
        {
            SCOPED_TRACE("read sizes are capped at 1024");
            RyTcpSocket socket;
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
            const int peer = listener.accept();
            ASSERT_TRUE(socket.waitForConnected(2000));
            const std::string data(6000, 'd');
            ASSERT_EQ(::send(peer, data.data(), data.size(), MSG_NOSIGNAL), 6000);
            // A size of 0 asks for as much as one read gives, which is 1024 at most. The read is
            // retried until that much has arrived at once; if the first try succeeds, 4976 bytes
            // remain for the reads below.
            loopUntil([&] { return socket.isValid() && socket.read(0).toStdString().size() == 1024; },
                      "a full 1024-byte read");
            EXPECT_LE(socket.read(5000).toStdString().size(), 1024u);
            EXPECT_EQ(socket.read(10).toStdString().size(), 10u);
            ::close(peer);
        }
        {
            SCOPED_TRACE("waits");
            RyTcpSocket socket;
            EXPECT_TRUE(socket.waitForBytesWritten(-1)) << "an empty buffer must not wait";
            ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
            // A wait of 0 ms may find the loopback connect finished or not, so only the agreement
            // between the answer and the state is checked.
            const bool early = socket.waitForConnected(0);
            EXPECT_EQ(early, socket.state() == RyAbstractSocket::ConnectedState);
            EXPECT_TRUE(socket.waitForConnected(2000));
            const int peer = listener.accept();
            EXPECT_TRUE(socket.write(RyString("abc")));
            EXPECT_TRUE(socket.waitForBytesWritten(2000));
            ::close(peer);
        }
        for (const bool six : {false, true}) {
            SCOPED_TRACE(six ? "endpoints over ::1" : "endpoints over 127.0.0.1");
            RawListener& l = six ? listener6 : listener;
            RyTcpSocket socket;
            ASSERT_TRUE(socket.connectToHost(six ? "::1" : "127.0.0.1", l.port()));
            const int peer = l.accept();
            ASSERT_TRUE(socket.waitForConnected(2000));
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            ::getpeername(peer, reinterpret_cast<sockaddr*>(&ss), &len);
            // The accepted end names its peer independently of the class under test, and that peer
            // is this socket's local end.
            const auto seen = ry::plat::sock::SocketAddress::fromNative(&ss, len);
            EXPECT_EQ(socket.localAddress(), seen.text());
            EXPECT_EQ(socket.localPort(), seen.port());
            EXPECT_EQ(socket.peerAddress(), six ? "::1" : "127.0.0.1");
            EXPECT_EQ(socket.peerPort(), l.port());
            ::close(peer);
        }
        {
            SCOPED_TRACE("destroying a connected socket");
            auto* socket = new RyTcpSocket;
            SignalLog log(socket);
            ASSERT_TRUE(socket->connectToHost("127.0.0.1", listener.port()));
            const int peer = listener.accept();
            ASSERT_TRUE(socket->waitForConnected(2000));
            ry::io::traffic::RecordSnapshot record;
            EXPECT_TRUE(ry::io::traffic::snapshotOf(socket, record));
            // Kept as a lookup key from before the delete. The test does not read through it
            // afterwards; the monitor must simply no longer know it.
            const RyIODevice* address = socket;
            delete socket;
            // Destroying a connected socket reports the end like a close does. The log is declared
            // in this block and outlives the socket, so it can be asked afterwards.
            EXPECT_EQ(log.count("disconnected"), 1);
            EXPECT_FALSE(ry::io::traffic::snapshotOf(address, record));
            ::close(peer);
        }
        {
            SCOPED_TRACE("closing an unconnected socket emits nothing");
            RyTcpSocket socket;
            SignalLog log(&socket);
            socket.close();
            EXPECT_TRUE(log.names.empty());
        }
    });
}

// The peer is looked up once per connection: every stage of a socket's life
// answers what the kernel would, each read twice (the second from the kept
// value), and a new descriptor never shows the old one's peer.
TEST(RyTcpSocketTest, PeerEndpointsFollowTheConnection)
{
    RawListener listener;
    RawListener listener6(true);
    runInLoop([&] {
        std::string addressAtError = "unset";
        // No port is negative, so -1 marks that the error handler has not run yet; the wait
        // further down relies on this, because the expected port there is 0.
        int portAtError = -1;
        RyTcpSocket socket;
        const auto expectPeer = [&](const char* stage, const std::string& address, std::uint16_t port) {
            SCOPED_TRACE(stage);
            for (int read = 0; read < 2; ++read) {
                EXPECT_EQ(socket.peerAddress().toStdString(), address);
                EXPECT_EQ(socket.peerPort(), port);
            }
        };
        expectPeer("before any connection", "", 0);

        ASSERT_TRUE(socket.connectToHost("127.0.0.1", listener.port()));
        const int first = listener.accept();
        ASSERT_TRUE(socket.waitForConnected(2000));
        expectPeer("connected over 127.0.0.1", "127.0.0.1", listener.port());
        socket.close();
        expectPeer("after close", "", 0);

        // Uses the other address family, so an address kept from the closed connection could not
        // pass for the new one.
        ASSERT_TRUE(socket.connectToHost("::1", listener6.port()));
        const int second = listener6.accept();
        ASSERT_TRUE(socket.waitForConnected(2000));
        expectPeer("connected again over ::1", "::1", listener6.port());

        // An accepted descriptor taken over while connected elsewhere.
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener.port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        sockaddr_in clientEnd{};
        socklen_t len = sizeof clientEnd;
        // For an accepted connection the peer is the client's own end, whose port the kernel
        // picked during connect. The listener's port would be the wrong value to expect here.
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&clientEnd), &len), 0);
        const int accepted = listener.accept();
        ASSERT_GE(accepted, 0);
        // The wrapper takes over the accepted descriptor, so the test does not close it. The
        // socket is still connected over ::1 at this point, and the kept peer must change along
        // with the descriptor.
        ASSERT_TRUE(socket.adoptSocketDescriptor(ry::plat::sock::Socket::fromDescriptor(accepted), false));
        expectPeer("adopted an accepted descriptor", "127.0.0.1", ntohs(clientEnd.sin_port));

        // The peer resets: a handler of the error sees no peer, as the kernel
        // has none to name any more.
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { (void)drain(socket); });
        RyObject::connectLambda(&socket, &RyAbstractSocket::errorOccurred, [&](int) {
            addressAtError = socket.peerAddress().toStdString();
            portAtError = socket.peerPort();
        });
        // Lingering switched on with a time of 0 makes close() send a reset in place of an orderly
        // end of stream, which is what leads to errorOccurred.
        const linger reset{1, 0};
        ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        ::close(client);
        ASSERT_TRUE(loopUntil([&] { return portAtError >= 0; }, "the reset reported"));
        EXPECT_EQ(addressAtError, "");
        EXPECT_EQ(portAtError, 0);
        socket.close();
        expectPeer("after the reset and close", "", 0);
        ::close(first);
        ::close(second);
    });
}

// Sockets are made and deleted once per connection and the next one is
// usually built in the block the last one freed: it starts with nothing of
// the old one (state, counts, peer, name, properties, connections).
TEST(RyTcpSocketTest, ASocketBuiltWhereAnEarlierOneLivedStartsFresh)
{
    RawListener listener;
    runInLoop([&] {
        int oldReads = 0;
        auto* old = new RyTcpSocket();
        old->setObjectName("old");
        // Sets the name a second time through the property, so both ways of reading it are checked
        // for leftovers on the next socket.
        old->setProperty("ObjectName", RyAny(RyString("renamed")));
        RyObject::connectLambda(old, &RyAbstractSocket::readyRead, [&] { ++oldReads; });
        ASSERT_TRUE(old->connectToHost("127.0.0.1", listener.port()));
        const int first = listener.accept();
        ASSERT_TRUE(old->waitForConnected(2000));
        // Gives the old socket a write count, so that the zero expected from the next one means
        // something.
        ASSERT_TRUE(old->write(RyString("to the first peer")));
        delete old;

        // Nothing forces the allocator to return the same block, and the test does not compare
        // addresses; the checks hold either way but matter most when the block is reused.
        auto* next = new RyTcpSocket();
        EXPECT_EQ(next->state(), RyAbstractSocket::UnconnectedState);
        EXPECT_EQ(next->objectName(), "");
        EXPECT_EQ(next->property("ObjectName").get<RyString>(), "");
        EXPECT_EQ(next->peerAddress(), "");
        EXPECT_EQ(next->peerPort(), 0);
        EXPECT_EQ(next->bytesRead(), 0u);
        EXPECT_EQ(next->bytesWritten(), 0u);
        EXPECT_EQ(next->bytesToWrite(), 0u);
        EXPECT_TRUE(next->senderCounts().empty());

        // Bytes for the new socket reach only its own handler.
        int nextReads = 0;
        RyObject::connectLambda(next, &RyAbstractSocket::readyRead, [&] {
            ++nextReads;
            (void)drain(*next);
        });
        ASSERT_TRUE(next->connectToHost("127.0.0.1", listener.port()));
        const int second = listener.accept();
        ASSERT_TRUE(next->waitForConnected(2000));
        ASSERT_EQ(::write(second, "x", 1), 1);
        ASSERT_TRUE(loopUntil([&] { return nextReads > 0; }, "the new socket's read"));
        // The first peer never sent anything, so a count here could come only from a handler
        // connection carried over to the new socket.
        EXPECT_EQ(oldReads, 0);
        delete next;
        ::close(first);
        ::close(second);
    });
}

TEST(RyTcpSocketTest, ClassNames)
{
    RyTcpSocket socket;
    EXPECT_EQ(socket.className(), "RyTcpSocket");
    const RyList<RyString> names = socket.classHierarchy();
    // Guards the indexing below. The list runs from the class itself towards its bases, and
    // further bases may follow the three that are checked.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "RyTcpSocket");
    EXPECT_EQ(names[1], "RyAbstractSocket");
    EXPECT_EQ(names[2], "RyIODevice");
}
