/*
 * Drives RyTcpSocket against a raw kernel client on the loopback address: taking over an accepted
 * descriptor, bulk reads, a limit on buffered writes, and a close that lingers before the socket
 * deletes itself. Except where a socket connects out by itself or never connects, connectPair()
 * builds both ends and adoptSocketDescriptor() moves the server end into the socket under test.
 * The bodies run inside runInLoop(), and loopUntil() repeats a predicate until it holds. The
 * client is worked by plain system calls from those same bodies, so the linger tests, which need
 * client and socket to progress together, use a non-blocking client and pumpClient().
 */
#include "core/io/RyTcpSocket.h"

#include "core/io/RySocketTrafficMonitor.h"
#include "core/object/RyPointer.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketTestLoop.h"

#include <cerrno>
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
    // Closes the client end only. A test that closes it early must set client back to -1, or this
    // would close the same number a second time, perhaps after it was reused for another
    // descriptor.
    ~AcceptedPair()
    {
        if (client >= 0)
            ::close(client);
    }
};

// The ASSERT macros return from this helper alone, so after a failure the calling test continues
// with a pair that may hold no server socket.
void connectPair(RawListener& listener, AcceptedPair& pair, bool blockingServerSide = false)
{
    pair.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect can finish before accept() is called, because the kernel completes the
    // handshake for a listening socket by itself. That lets one thread play both ends.
    ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // The blocking variant also clears close-on-exec, so the descriptor starts with neither
    // property and a later check shows that adoption set both.
    if (blockingServerSide)
        ::fcntl(fd, F_SETFD, 0);  // and blocking: the raw accept gave no O_NONBLOCK
    else
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    pair.server = sock::Socket::fromDescriptor(fd);
}

bool nonBlockingAndCloseOnExec(int fd)
{
    // The two properties live in separate flag sets: O_NONBLOCK among the file status flags
    // (F_GETFL), FD_CLOEXEC among the descriptor flags (F_GETFD).
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Records signal names in order of arrival, from construction on: whatever the socket emitted
// earlier is missing. The lambdas capture this, so the object must stay at its address while the
// socket can still emit.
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

// An adopted server-side socket on the heap (closeLingering deletes it) and
// its non-blocking raw client.
struct HeapPair {
    // Nothing here frees the socket. Once watch reads null the object is gone and the plain socket
    // pointer dangles, so tests wait on watch.
    AcceptedPair raw;
    RyTcpSocket* socket = nullptr;
    RyPointer<RyTcpSocket> watch;
};

void makeHeapPair(RawListener& listener, HeapPair& p)
{
    // pumpClient() reads until recv() has no more to give. On a blocking client that last call
    // would stall the loop the server socket depends on.
    connectPair(listener, p.raw);
    ::fcntl(p.raw.client, F_SETFL, ::fcntl(p.raw.client, F_GETFL) | O_NONBLOCK);
    p.socket = new RyTcpSocket;
    p.watch = p.socket;
    ASSERT_TRUE(p.socket->adoptSocketDescriptor(std::move(p.raw.server), false));
}

// What the raw client reads while the loop runs, until the end of its
// stream or an error: the bytes, and 0 for a clean end or the errno.
struct ClientRead {
    std::string bytes;
    int endError = -1;  // -1: not ended yet
};

// Does one round of client work and returns without waiting: drains what has arrived, then sends
// as much of toSend as the kernel takes. Needs a non-blocking fd, and a valid sent whenever toSend
// is given. sent is an offset into toSend, so a caller may append more text between calls and only
// the new part goes out.
void pumpClient(int fd, ClientRead& r, std::string* toSend = nullptr, std::size_t* sent = nullptr)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // EAGAIN only means nothing is there right now, so endError keeps its value, -1 while the
        // stream is open. A return of 0 is the peer's orderly end, and another errno, such as
        // ECONNRESET, is stored as it is.
        if (n == 0)
            r.endError = 0;
        else if (errno != EAGAIN)
            r.endError = errno;
        break;
    }
    // The server's end of stream does not stop the client's sending.
    if (toSend != nullptr && (r.endError <= 0)) {
        while (*sent < toSend->size()) {
            const ssize_t n = ::send(fd, toSend->data() + *sent, toSend->size() - *sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            *sent += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

TEST(RyTcpSocketAdoptTest, AdoptedSocketIsConnectedWatchedAndTuned)
{
    RawListener listener;
    runInLoop([&] {
        // Covers the four combinations of emit and blocking. With emit false the socket must reach
        // ConnectedState without a single "connected" signal.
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
                // connectPair() never sets this option, so the value 1 comes from the adoption.
                EXPECT_EQ(socket.noDelay(), 1);

                ry::io::traffic::RecordSnapshot record;
                ASSERT_TRUE(ry::io::traffic::snapshotOf(&socket, record));
                EXPECT_TRUE(record.connected);
                EXPECT_EQ(record.localAddress, "127.0.0.1");
                EXPECT_EQ(record.localPort, listener.port());
                EXPECT_EQ(record.peerAddress, "127.0.0.1");
                // The kernel picked the client's port, so there is no fixed number to expect and
                // the record is compared with the socket's own answer.
                EXPECT_EQ(record.peerPort, socket.peerPort());

                // The watch delivers: data both ways.
                ASSERT_EQ(::send(pair.client, "ping", 4, MSG_NOSIGNAL), 4);
                loopUntil([&] { return log.count("readyRead") >= 1; }, "readyRead");
                std::string got;
                // TCP keeps no message boundaries: "ping" may come in pieces, and the reads are
                // added up until four bytes are there.
                loopUntil(
                    [&] {
                        got += socket.read(0).toStdString();
                        return got.size() >= 4;
                    },
                    "the client's bytes");
                EXPECT_EQ(got, "ping");
                EXPECT_TRUE(socket.write(RyString("pong")));
                char buf[4] = {};
                // The client is blocking here and no loopUntil() runs after the write, so this
                // counts on write() having handed "pong" to the kernel already.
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
        // Attached after the silent adoption, so the log holds only what the second, invalid
        // adoption causes.
        Signals log(&socket);
        // emit is true, yet no "connected" may follow: the call fails, but still drops the
        // connection the socket held before.
        EXPECT_FALSE(socket.adoptSocketDescriptor(sock::Socket(), true));
        EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        EXPECT_FALSE(socket.isValid());
        // The reset closed the earlier connection; nothing else came.
        EXPECT_EQ(log.names, std::vector<std::string>{"disconnected"});
        char b = 0;
        // A result of 0 shows that the client got an orderly end of stream, so the old descriptor
        // really was shut and not just forgotten.
        EXPECT_EQ(::recv(pair.client, &b, 1, 0), 0);
        ry::io::traffic::RecordSnapshot record;
        ASSERT_TRUE(ry::io::traffic::snapshotOf(&socket, record));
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

TEST(RyTcpSocketBulkTest, ReadBulkTakesWhatArrivedInOneReceive)
{
    RawListener listener;
    runInLoop([&] {
        AcceptedPair pair;
        connectPair(listener, pair);
        RyTcpSocket socket;
        ASSERT_TRUE(socket.adoptSocketDescriptor(std::move(pair.server), false));
        Signals log(&socket);
        const std::string data(100000, 'b');
        // The client is blocking and nobody reads yet, so this returns only because the kernel's
        // buffers on both sides can hold all 100000 bytes.
        ASSERT_EQ(::send(pair.client, data.data(), data.size(), MSG_NOSIGNAL), 100000);
        std::string got;
        std::size_t largest = 0;
        loopUntil(
            [&] {
                // The argument caps a single call. 100000 bytes therefore need at least two calls,
                // for example 65536 and then 34464.
                const std::string chunk = socket.readBulk(65536).toStdString();
                EXPECT_LE(chunk.size(), 65536u);
                largest = std::max(largest, chunk.size());
                got += chunk;
                return got.size() >= data.size();
            },
            "the whole burst");
        EXPECT_EQ(got, data);
        EXPECT_GT(largest, 1024u) << "one receive, not the 1024-byte read";
        EXPECT_EQ(socket.bytesRead(), data.size());

        ASSERT_EQ(::send(pair.client, "xyz", 3, MSG_NOSIGNAL), 3);
        // A bound of 0 means no cap. The comparison needs all three bytes from one call; the empty
        // results before they arrive simply do not match.
        loopUntil([&] { return socket.readBulk(0).toStdString() == "xyz"; }, "a small read with no bound");

        // End of stream: as read(), the socket closes itself.
        ::close(pair.client);
        pair.client = -1;
        loopUntil(
            [&] {
                (void)socket.readBulk(65536);
                return socket.state() == RyAbstractSocket::UnconnectedState;
            },
            "the end of stream");
        EXPECT_EQ(log.count("disconnected"), 1);
        EXPECT_TRUE(socket.readBulk(10).toStdString().empty());
    });
}

TEST(RyTcpSocketBulkTest, HighWaterMarkRefusesWritesThatWouldPassIt)
{
    RawListener listener;
    runInLoop([&] {
        AcceptedPair pair;
        connectPair(listener, pair);
        RyTcpSocket socket;
        ASSERT_TRUE(socket.adoptSocketDescriptor(std::move(pair.server), false));
        EXPECT_EQ(socket.writeHighWaterMark(), 0u);
        EXPECT_EQ(socket.bytesToWrite(), 0u);

        // 1 MiB, or 1048576 bytes. The mark limits what the socket itself still holds, as
        // bytesToWrite() reports it, not what the kernel has already taken.
        const std::uint64_t mark = 1u << 20;
        socket.setWriteHighWaterMark(mark);
        // A single write above the mark never fits.
        EXPECT_FALSE(socket.write(RyString(std::string(mark + 1, 'x'))));
        EXPECT_EQ(socket.bytesToWrite(), 0u);

        // The client reads nothing: the kernel buffers fill, then ours.
        const std::string chunk(256 * 1024, 'c');
        int accepted = 0;
        bool refused = false;
        // 400 chunks of 256 KiB are 100 MiB. The count only keeps the loop finite should no write
        // be refused.
        for (int i = 0; i < 400 && !refused; ++i) {
            if (socket.write(RyString(chunk)))
                ++accepted;
            else
                refused = true;
        }
        ASSERT_TRUE(refused) << "the mark never applied";
        EXPECT_GT(accepted, 0);
        const std::uint64_t pending = socket.bytesToWrite();
        EXPECT_LE(pending, mark);
        // Shows that the refusal was due: the chunk really would have passed the mark. With 800000
        // bytes pending, 800000 + 262144 = 1062144, which is above 1048576.
        EXPECT_GT(pending + chunk.size(), mark);
        // The refused write appended nothing; a smaller one that fits goes in.
        EXPECT_FALSE(socket.write(RyString(chunk)));
        EXPECT_EQ(socket.bytesToWrite(), pending);
        // Fills the buffer up to exactly the mark, which is still allowed; only going past it is
        // refused. With pending equal to mark there is no room left to test.
        if (pending < mark) {
            EXPECT_TRUE(socket.write(RyString(std::string(mark - pending, 'f'))));
        }
        EXPECT_LE(socket.bytesToWrite(), mark);

        // No mark: everything is taken, past the old mark too (the kernel
        // may take part of each write, so write until ours holds more).
        socket.setWriteHighWaterMark(0);
        for (int i = 0; i < 64 && socket.bytesToWrite() <= mark; ++i)
            EXPECT_TRUE(socket.write(RyString(chunk)));
        EXPECT_GT(socket.bytesToWrite(), mark);
    });
}

TEST(RyTcpSocketLingerTest, AnswerArrivesWholeBeforeACleanEnd)
{
    RawListener listener;
    runInLoop([&] {
        HeapPair p;
        makeHeapPair(listener, p);
        // The client sent more than the server ever reads: a plain close
        // would reset the connection and could destroy the answer.
        const std::string unread(64 * 1024, 'u');
        std::size_t sent = 0;
        std::string toSend = unread;
        ClientRead r;
        loopUntil(
            [&] {
                pumpClient(p.raw.client, r, &toSend, &sent);
                return sent == toSend.size();
            },
            "the unread bytes sent");
        // Gives the loop some turns with the client's bytes outstanding, before the answer is
        // written.
        ry::test::spinLoop(20);
        const std::string answer(300 * 1024, 'a');
        ASSERT_TRUE(p.socket->write(RyString(answer)));
        // Both bounds are roomy, so neither should end this linger: the client sends 65536 + 1000
        // = 66536 bytes in all, far below the 1048576 that may be discarded.
        p.socket->closeLingering(5000, 1 << 20);
        EXPECT_TRUE(p.socket->isLingering() || p.watch.isNull());
        if (!p.watch.isNull()) {
            EXPECT_FALSE(p.socket->write(RyString("more")));
        }
        // The client still sends a little after the answer began.
        toSend += std::string(1000, 'v');
        loopUntil(
            [&] {
                pumpClient(p.raw.client, r, &toSend, &sent);
                return r.endError >= 0;
            },
            "the end of the answer");
        // Zero is the orderly end; a reset would have left its errno here, possibly with part of
        // the answer lost.
        EXPECT_EQ(r.endError, 0) << "the connection was reset";
        EXPECT_EQ(r.bytes.size(), answer.size());
        EXPECT_EQ(r.bytes, answer);
        // The client closes: the socket finishes and deletes itself.
        ::close(p.raw.client);
        p.raw.client = -1;
        loopUntil([&] { return p.watch.isNull(); }, "the socket deleted");
    });
}

TEST(RyTcpSocketLingerTest, BoundsEndTheLinger)
{
    // Each row makes one bound decisive. The sending client passes 64 KiB long before 20000 ms,
    // while the silent one never touches its 1 MiB allowance and runs into the 200 ms.
    struct Row {
        const char* name;
        int maxMs;
        std::int64_t maxDiscard;
        bool clientKeepsSending;
    };
    const Row rows[] = {
        {"a client that keeps sending is cut off past the byte bound", 20000, 64 * 1024, true},
        {"a client that never closes is cut off at the time bound", 200, 1 << 20, false},
    };
    RawListener listener;
    // The 30000 ms given as the last argument exceed both rows' time bounds together, 20000 + 200.
    runInLoop(
        [&] {
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                HeapPair p;
                makeHeapPair(listener, p);
                Signals log(p.socket);
                // The count is static and shared by all sockets, so the test compares against a
                // starting value instead of assuming zero.
                const int lingeringBefore = RyTcpSocket::lingeringCount();
                p.socket->closeLingering(row.maxMs, row.maxDiscard);
                EXPECT_EQ(RyTcpSocket::lingeringCount(), lingeringBefore + 1);
                std::string toSend;
                std::size_t sent = 0;
                ClientRead r;
                loopUntil(
                    [&] {
                        // Tops up the backlog whenever less than 64 KiB is unsent, so the client
                        // does not run dry before the byte bound is reached.
                        if (row.clientKeepsSending && toSend.size() - sent < 65536)
                            toSend += std::string(65536, 's');
                        pumpClient(p.raw.client, r, &toSend, &sent);
                        return p.watch.isNull();
                    },
                    "the socket deleted");
                EXPECT_EQ(log.count("disconnected"), 1);
                // Bytes thrown away during the linger must not be announced to listeners as
                // readable data.
                EXPECT_EQ(log.count("readyRead"), 0);
                EXPECT_EQ(RyTcpSocket::lingeringCount(), lingeringBefore);
                if (row.clientKeepsSending) {
                    // sent counts what the client's kernel accepted, which is at least what the
                    // server received. It must exceed the bound, since the cut-off may come only
                    // after that many bytes were discarded.
                    EXPECT_GT(sent, static_cast<std::size_t>(row.maxDiscard));
                }
                // The shutdown came first: the client saw its end of stream.
                loopUntil(
                    [&] {
                        // Called without toSend, so this round only reads. The stream may already
                        // have ended during the earlier wait, in which case the predicate holds at
                        // once.
                        pumpClient(p.raw.client, r);
                        return r.endError >= 0;
                    },
                    "the client's end of stream");
            }
        },
        std::chrono::milliseconds(30000));
}

TEST(RyTcpSocketLingerTest, UnconnectedSocketIsDeletedLater)
{
    runInLoop([&] {
        auto* socket = new RyTcpSocket;
        RyPointer<RyTcpSocket> watch(socket);
        // With no connection there is nothing to wait for, yet deletion is still deferred to the
        // loop, so the caller may touch the socket until it returns there.
        socket->closeLingering(1000, 1000);
        EXPECT_FALSE(watch.isNull()) << "deleted later, not at once";
        loopUntil([&] { return watch.isNull(); }, "the socket deleted");
    });
}

TEST(RyTcpSocketLingerTest, AnotherCloseDuringTheLingerStillDeletes)
{
    RawListener listener;
    runInLoop([&] {
        HeapPair p;
        makeHeapPair(listener, p);
        const int lingeringBefore = RyTcpSocket::lingeringCount();
        // The client stays open and silent and the time bound is a full minute, so neither the
        // peer nor a bound is what ends this linger; the explicit close() below has to.
        p.socket->closeLingering(60000, 1 << 20);
        ASSERT_FALSE(p.watch.isNull());
        p.socket->close();
        loopUntil([&] { return p.watch.isNull(); }, "the socket deleted");
        // Counted while it lingered, no longer once it is gone.
        EXPECT_EQ(RyTcpSocket::lingeringCount(), lingeringBefore);
    });
}
