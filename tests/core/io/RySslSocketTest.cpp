/*
 * Runs a TLS client socket against peers started for the test and checks signal order, byte
 * counts, error codes and message texts. The client work happens inside runInLoop, where loopUntil
 * turns the event loop until the signal log or a received string shows the awaited state. Log and
 * readyRead handlers are connected before the connect call, so that early signals are not missed,
 * and the CA file and verify name are set before the handshake that uses them. Later tests swap
 * the OpenSSL function table, delete the socket at awkward moments or have the peer break off, and
 * watch how the socket reports it.
 */
#include "core/io/RySslSocket.h"

#include "core/io/RyOpenSslApi.h"
#include "core/io/RySocketTrafficMonitor.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/loop/LoopFixture.h"
#include "support/net/SocketSignalLog.h"
#include "support/net/SocketTestLoop.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using ry::test::loopUntil;
using ry::test::runInLoop;
using ry::test::ScopedTlsEnvironment;
using ry::test::TlsCertificates;

namespace {

// Code reported through errorOccurred when the client setup or the handshake fails. A failed read
// after the handshake carries a small negative code instead, -7 in EndsOfStream.
constexpr int kTlsFailure = -2146893048;

using SignalLog = ry::test::SocketSignalLog;

// Repeats read(0) until it comes back empty, so that one readyRead takes all that can be read now,
// even if it is spread over several chunks. An empty chunk means only that nothing more is there
// at present; it does not tell a pause from the end of the stream.
std::string drain(RySslSocket& s)
{
    std::string got;
    for (;;) {
        const RyString chunk = s.read(0);
        if (chunk.toStdString().empty())
            break;
        got += chunk.toStdString();
    }
    return got;
}

}  // namespace

// Sends 1 MiB to an echoing peer and compares what returns, then checks that the socket's own
// counters and the traffic monitor's record agree on it.
TEST(RySslSocketTest, HandshakeAndBulkBothWays)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("echo", certs.localhostA);
    ASSERT_NE(peer.port(), 0);
    runInLoop(
        [&] {
            RySslSocket socket;
            SignalLog log(&socket);
            std::string echoed;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { echoed += drain(socket); });
            // The connection goes to a literal address, so the name the certificate is checked
            // against has to be given separately.
            socket.setPeerVerifyName("localhost");
            socket.setCaFile(RyString(certs.caA));
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", peer.port()));
            // The handshake may finish between two looks; only a look during
            // it can check the refusal.
            ASSERT_TRUE(loopUntil([&] { return socket.tlsPhase() >= 1; }, "the handshake start"));
            // Phase 0 is a plain connection, 1 the running handshake and 2 the encrypted stream. A
            // write in phase 1 must be refused, not queued: if "early" were kept, it would turn up
            // in front of the payload in the echo.
            if (socket.tlsPhase() == 1) {
                EXPECT_FALSE(socket.write(RyString("early"))) << "a write during the handshake was taken";
            }
            ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1; }, "encrypted"));
            // For an encrypted connect, "connected" belongs to the finished handshake and not to
            // the TCP connect: the failing handshakes in VerificationFailures log no "connected"
            // at all.
            ASSERT_EQ(log.names, (std::vector<std::string>{"connected", "encrypted"}));

            std::string payload(1 << 20, '\0');
            // The product i * 13 repeats every 256 bytes, and i / 4096 shifts the values by one in
            // each following 4096-byte block: byte 0 is 0, byte 256 is 0 again, byte 4096 is 1.
            // The pattern comes round only after 256 * 4096 bytes, which is the whole payload, so
            // swapped or lost blocks show up in the comparison.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>((i * 13 + i / 4096) & 0xff);
            ASSERT_TRUE(socket.write(RyString(payload)));
            // Waiting with >= also ends when too many bytes come back; the comparison below then
            // catches the surplus.
            ASSERT_TRUE(loopUntil([&] { return echoed.size() >= payload.size(); }, "the whole echo", 60000));
            // Compared as a bool because EXPECT_EQ would put both megabyte strings into the
            // failure message.
            EXPECT_TRUE(echoed == payload) << "the echo differs from what was written";
            // One write call gives one writeFinished, although a TLS record holds at most 16384
            // bytes and the payload needs at least 64 of them.
            EXPECT_EQ(log.count("writeFinished"), 1);
            // The counters hold application bytes; record headers and handshake traffic must not
            // be added to them.
            EXPECT_EQ(socket.bytesWritten(), payload.size());
            EXPECT_EQ(socket.bytesRead(), payload.size());
            ry::io::traffic::RecordSnapshot record;
            ASSERT_TRUE(ry::io::traffic::snapshotOf(&socket, record));
            EXPECT_EQ(record.kind, ry::io::traffic::kKindSsl);
            EXPECT_EQ(record.className, "RySslSocket");
            EXPECT_EQ(record.bytesRead, payload.size());
            EXPECT_EQ(record.bytesWritten, payload.size());
            EXPECT_EQ(log.count("error"), 0);
        },
        std::chrono::milliseconds(90000));
}

TEST(RySslSocketTest, ReadsOfAnySizeTakeTheStreamInOrder)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("echo", certs.localhostA);
    ASSERT_NE(peer.port(), 0);
    runInLoop(
        [&] {
            RySslSocket socket;
            std::string echoed;
            // Odd sizes, one byte up to more than a read step holds, so reads
            // start inside the buffer, end exactly at its end and run past it.
            const std::int64_t sizes[] = {1, 1000, 4093, 16384, 70000, 3};
            // Runs on across readyRead calls and also advances on a read that returns nothing. The
            // seventh read therefore asks for 1 byte again, wherever the signals happen to fall.
            std::size_t next = 0;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
                for (;;) {
                    const RyString chunk = socket.read(sizes[next++ % std::size(sizes)]);
                    // A chunk shorter than the size asked for does not end the loop; only an empty
                    // one does.
                    if (chunk.isEmpty())
                        break;
                    echoed += chunk.toStdString();
                }
            });
            socket.setPeerVerifyName("localhost");
            socket.setCaFile(RyString(certs.caA));
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", peer.port()));
            // No signal log exists in this test, so the end of the handshake is seen from the
            // phase.
            ASSERT_TRUE(loopUntil([&] { return socket.tlsPhase() == 2; }, "encrypted"));
            std::string payload(1 << 20, '\0');
            // The shift by i / 1021 falls at changing places within the 256-byte cycle: byte 1020
            // is 228, and byte 1021 is 236 rather than 235. A chunk handed out twice or left out
            // is thus visible to the comparison.
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>((i * 7 + i / 1021) & 0xff);
            ASSERT_TRUE(socket.write(RyString(payload)));
            ASSERT_TRUE(loopUntil([&] { return echoed.size() >= payload.size(); }, "the whole echo", 60000));
            EXPECT_TRUE(echoed == payload) << "the echo differs from what was written";
            EXPECT_EQ(socket.bytesRead(), payload.size());
        },
        std::chrono::milliseconds(90000));
}

TEST(RySslSocketTest, VerificationFailures)
{
    const TlsCertificates& certs = TlsCertificates::get();
    struct Case {
        const char* name;
        const ry::test::CertPair* pair;
        const char* verifyName;
        std::string caFile;
        std::string verify;  // empty: succeeds
    };
    // A verify name that is an IP address is compared with the certificate's addresses, hence 64
    // in the second row where a host name gives 62. In the third row only CA-A is loaded, so the
    // issuer of a leaf signed by CA-B cannot be found.
    const Case cases[] = {
        {"certificate for localhost, name other.test", &certs.localhostA, "other.test", certs.caA,
         "verify=62 (hostname mismatch)"},
        {"address 127.0.0.1, name 127.0.0.2", &certs.localhostA, "127.0.0.2", certs.caA,
         "verify=64 (IP address mismatch)"},
        {"leaf of CA-B, CA file CA-A", &certs.localhostB, "localhost", certs.caA,
         "verify=20 (unable to get local issuer certificate)"},
        {"expired leaf", &certs.expiredA, "localhost", certs.caA, "verify=10 (certificate has expired)"},
        {"name set beforehand", &certs.localhostA, "localhost", certs.caA, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        ry::test::OpensslServer server(*c.pair, 1);
        ASSERT_NE(server.port(), 0);
        runInLoop([&] {
            RySslSocket socket;
            SignalLog log(&socket);
            socket.setPeerVerifyName(c.verifyName);
            socket.setCaFile(RyString(c.caFile));
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", server.port()));
            // Either signal ends the wait, since a failed handshake never logs "encrypted".
            // "disconnected" is the last of the failure signals, so the log is complete by then.
            ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1 || log.count("disconnected") == 1; },
                                  "the handshake's end"));
            if (c.verify.empty()) {
                EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "encrypted"}));
                // Leaves only the lambda; the loop over the rows goes on.
                return;
            }
            EXPECT_EQ(log.names, (std::vector<std::string>{"sslErrors", "error", "disconnected"}));
            ASSERT_EQ(log.sslErrors.size(), 1u);
            // The first row, for instance, must begin with "SSL error code 1 sys=0 verify=62
            // (hostname mismatch) openssl=" after the socket's own words. What follows "openssl="
            // is left uncompared, and rfind with position 0 matches at the start only.
            const std::string prefix = "[RySslSocket] OpenSSL handshake failed: SSL error code 1 sys=0 " + c.verify
                                       + " openssl=";
            EXPECT_EQ(log.sslErrors[0].rfind(prefix, 0), 0u) << log.sslErrors[0];
            EXPECT_EQ(log.errors, std::vector<int>{kTlsFailure});
            EXPECT_EQ(socket.state(), RyAbstractSocket::UnconnectedState);
        });
    }
}

// Starts TLS on a connection that has already carried plain text, and uses the same socket and
// handler for both parts.
TEST(RySslSocketTest, UpgradeOfAPlainConnection)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("starttls", certs.localhostA);
    ASSERT_NE(peer.port(), 0);
    runInLoop([&] {
        RySslSocket socket;
        SignalLog log(&socket);
        std::string plain;
        std::string echoed;
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] {
            // The phase decides which string the bytes belong to: phase 0 is the peer's plain
            // line, later phases carry decrypted data.
            if (socket.tlsPhase() == 0)
                plain += socket.read(0).toStdString();
            else
                echoed += drain(socket);
        });
        socket.setCaFile(RyString(certs.caA));
        socket.setPeerVerifyName("localhost");
        ASSERT_TRUE(socket.connectToHost("127.0.0.1", peer.port()));
        ASSERT_TRUE(loopUntil([&] { return plain == "STARTTLS\n"; }, "the plain line"));
        ASSERT_EQ(log.count("connected"), 1);
        ASSERT_TRUE(socket.startClientEncryption());
        // startClientEncryption only begins the handshake; it runs on in the loop, and until it
        // ends the socket counts as connecting again.
        EXPECT_EQ(socket.state(), RyAbstractSocket::ConnectingState);
        ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1; }, "encrypted"));
        // Once for the TCP connection and once more for the finished handshake. Code that acts on
        // "connected" sees it twice on an upgraded socket.
        EXPECT_EQ(log.count("connected"), 2);
        ASSERT_TRUE(socket.write(RyString("over tls")));
        ASSERT_TRUE(loopUntil([&] { return echoed == "over tls"; }, "the echo over TLS"));
    });
}

// Covers a close that arrives together with unread records, a TCP close between records, and a
// close in the middle of one.
TEST(RySslSocketTest, EndsOfStream)
{
    const TlsCertificates& certs = TlsCertificates::get();
    {
        SCOPED_TRACE("burst read after a held handler: nothing lost");
        ScopedTlsEnvironment env;
        ry::test::PythonTlsPeer peer("burst", certs.localhostA, {"--bytes", "200000"});
        ASSERT_NE(peer.port(), 0);
        runInLoop([&] {
            RySslSocket socket;
            SignalLog log(&socket);
            std::string got;
            // Starts as true so that the check below also fails if the encrypted handler never
            // ran.
            bool finishedEarly = true;
            RyObject::connectLambda(&socket, &RySslSocket::encrypted, [&] {
                // Blocks the thread so that the peer's data and its close can gather in the socket
                // while nothing reads them.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // What one batch of readiness does: the peer's records and
                // its close land together, before the pump has read. The
                // stream must not count as finished then.
                socket.onRead();
                socket.onClose();
                finishedEarly = socket.finishedAfterEof();
            });
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { got += drain(socket); });
            socket.setCaFile(RyString(certs.caA));
            socket.setPeerVerifyName("localhost");
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", peer.port()));
            ASSERT_TRUE(loopUntil([&] { return log.count("disconnected") == 1; }, "the close"));
            EXPECT_FALSE(finishedEarly) << "a close with records unread would drop them";
            EXPECT_EQ(got.size(), 200000u);
            EXPECT_EQ(log.count("error"), 0);
        });
    }
    // A bare TCP close after whole records loses nothing (many servers end
    // so): a quiet end of stream. A record cut short is a truncation.
    struct AbruptEnd {
        const char* name;
        const char* end;
        bool failure;
        const char* received;
    };
    // A record can be decrypted only once it is there in full. The cut row therefore receives
    // nothing, while the other row gets its whole "ping" and no error.
    const AbruptEnd ends[] = {
        {"close without close_notify between records", "abrupt", false, "ping"},
        {"close inside a record", "cut", true, ""},
    };
    for (const AbruptEnd& row : ends) {
        SCOPED_TRACE(row.name);
        ScopedTlsEnvironment env;
        // The peer ends after 4 bytes, the length of "ping", so the client's single write brings
        // on the end that the row asks for.
        ry::test::PythonTlsPeer abrupt("echo", certs.localhostA, {"--end", row.end, "--stop-after", "4"});
        ASSERT_NE(abrupt.port(), 0);
        runInLoop([&] {
            RySslSocket socket;
            SignalLog log(&socket);
            socket.setCaFile(RyString(certs.caA));
            socket.setPeerVerifyName("localhost");
            std::string got;
            RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [&] { got += drain(socket); });
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", abrupt.port()));
            ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1; }, "encrypted"));
            ASSERT_TRUE(socket.write(RyString("ping")));
            ASSERT_TRUE(loopUntil([&] { return log.count("disconnected") == 1; }, "the close", 20000));
            EXPECT_EQ(got, row.received);
            if (!row.failure) {
                // The index is evaluated only when the expectation fails, and then the list has an
                // entry.
                EXPECT_TRUE(log.sslErrors.empty()) << log.sslErrors[0];
                EXPECT_TRUE(log.errors.empty());
                return;
            }
            ASSERT_EQ(log.sslErrors.size(), 1u);
            EXPECT_NE(log.sslErrors[0].find("[RySslSocket] OpenSSL read failed: "), std::string::npos);
            EXPECT_NE(log.sslErrors[0].find("unexpected eof while reading"), std::string::npos) << log.sslErrors[0];
            EXPECT_EQ(log.errors, std::vector<int>{-7});
        });
    }
}

// Replaces the table of OpenSSL functions for the length of one row, so that the client setup
// fails in a known way before any handshake.
TEST(RySslSocketTest, SetupFailures)
{
    const TlsCertificates& certs = TlsCertificates::get();
    RyString error;
    // Must succeed first, because the later rows copy the entry points loaded here.
    ASSERT_TRUE(RyOpenSslApi::instance().load(error));
    struct Case {
        const char* name;
        void (*change)(RyOpenSslApi&);
        // When true, the table stays without entry points and change is not called, which is why
        // that row may leave it null.
        bool empty;
        const char* text;
    };
    const Case cases[] = {
        {"no OpenSSL", nullptr, true, "[RySslSocket] OpenSSL client init failed: OpenSSL libraries not found"},
        {"SSL_set1_host fails", [](RyOpenSslApi& a) { a.SSL_set1_host = [](RyOpenSslApi::SSL*, const char*) { return 0; }; },
         false, "[RySslSocket] OpenSSL client init failed: SSL_set1_host failed"},
        {"SSL_set1_host missing", [](RyOpenSslApi& a) { a.SSL_set1_host = nullptr; }, false,
         "[RySslSocket] OpenSSL client init failed: SSL_set1_host missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedTlsEnvironment env;
        // Finds no library whatever the path, so a table made with it has only the entry points
        // copied into it. It is declared before the table, which is given a pointer to it, and so
        // outlives it.
        struct Nothing final : ry::plat::ForwardingLibraryLoader {
            ry::plat::LibraryHandle open(const std::string&) noexcept override { return nullptr; }
        } nothing;
        RyOpenSslApi::SearchConfig config;
        config.fallbackPrefixes = {};
        config.loader = &nothing;
        RyOpenSslApi table(config);
        if (!c.empty) {
            // Copied while instance() still stands for the loaded library; the override is put in
            // place only afterwards.
            table.TEST_copyEntryPoints(RyOpenSslApi::instance());
            c.change(table);
        }
        RyOpenSslApi::ScopedTestOverride use(table);
        ry::test::OpensslServer server(certs.localhostA, 1);
        ASSERT_NE(server.port(), 0);
        runInLoop([&] {
            RySslSocket socket;
            SignalLog log(&socket);
            socket.setCaFile(RyString(certs.caA));
            // The connect call still answers true: the setup failure is reported later, through
            // the signals.
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", server.port()));
            ASSERT_TRUE(loopUntil([&] { return log.count("disconnected") == 1; }, "the close"));
            EXPECT_EQ(log.names, (std::vector<std::string>{"sslErrors", "error", "disconnected"}));
            EXPECT_EQ(log.sslErrors, std::vector<std::string>{c.text});
            EXPECT_EQ(log.errors, std::vector<int>{kTlsFailure});
            EXPECT_FALSE(socket.isValid());
        });
    }
}

// Destroys the socket once with work possibly still scheduled for it and once from inside its own
// error signal.
TEST(RySslSocketTest, DeletedWhilePumpScheduledAndByItsErrorHandler)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::OpensslServer server(certs.localhostA, 2);
    ASSERT_NE(server.port(), 0);
    runInLoop([&] {
        {
            auto* socket = new RySslSocket();
            socket->setCaFile(RyString(certs.caA));
            socket->setPeerVerifyName("localhost");
            ASSERT_TRUE(socket->connectToHostEncrypted("127.0.0.1", server.port()));
            // The handshake may finish between two looks; deleting then is
            // as good a case as deleting during it.
            ASSERT_TRUE(loopUntil([&] { return socket->tlsPhase() >= 1; }, "the handshake start"));
            // A pump run is scheduled now (or the handshake is done); the
            // socket goes first.
            delete socket;
            // Gives a callback left behind the chance to run. If it still held the socket, it
            // would touch freed memory here.
            ry::test::spinLoop(50);
        }
        {
            auto* socket = new RySslSocket();
            bool deleted = false;
            socket->setCaFile(RyString(certs.caA));
            // The certificate does not match this name, so the handshake fails and the error
            // handler runs.
            socket->setPeerVerifyName("other.test");
            // The socket is gone when this handler returns, so the code that emitted the signal
            // must not use its members afterwards. The flag lives outside the socket because the
            // wait can no longer ask the socket itself.
            RyObject::connectLambda(socket, &RyAbstractSocket::errorOccurred, [&](int) {
                delete socket;
                deleted = true;
            });
            ASSERT_TRUE(socket->connectToHostEncrypted("127.0.0.1", server.port()));
            ASSERT_TRUE(loopUntil([&] { return deleted; }, "the failing handshake"));
            ry::test::spinLoop(50);
        }
    });
}

// An unrelated error left on the thread's OpenSSL queue (a failed decode)
// does not fail the handshake.
TEST(RySslSocketTest, StaleErrorQueueBeforeConnecting)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    RyString error;
    ASSERT_TRUE(RyOpenSslApi::instance().load(error));
    ry::test::OpensslServer server(certs.localhostA, 1);
    ASSERT_NE(server.port(), 0);
    runInLoop([&] {
        RyOpenSslApi& api = RyOpenSslApi::instance();
        const unsigned char garbage[] = {0x30, 0x03, 0x01, 0x01};
        // d2i_X509 may advance the pointer it is given, so it gets a copy and not the array.
        const unsigned char* cursor = garbage;
        // The null result shows that the decode failed and left its error behind. OpenSSL keeps
        // one error queue per thread and SSL_get_error looks into it, so the queue has to be
        // cleared before the handshake's calls.
        ASSERT_EQ(api.d2i_X509(nullptr, &cursor, sizeof garbage), nullptr);
        RySslSocket socket;
        SignalLog log(&socket);
        socket.setCaFile(RyString(certs.caA));
        socket.setPeerVerifyName("localhost");
        ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", server.port()));
        // Waiting for "error" as well lets a failed handshake show at once in the comparison of
        // names instead of as a timeout.
        ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1 || log.count("error") == 1; }, "the handshake"));
        EXPECT_EQ(log.names, (std::vector<std::string>{"connected", "encrypted"}));
    });
}

// The peer resets while 8 MiB are written: -5 or -7, and the process lives.
TEST(RySslSocketTest, ResetWhileWriting)
{
    const TlsCertificates& certs = TlsCertificates::get();
    ScopedTlsEnvironment env;
    ry::test::PythonTlsPeer peer("reset", certs.localhostA, {"--bytes", "65536"});
    ASSERT_NE(peer.port(), 0);
    runInLoop(
        [&] {
            RySslSocket socket;
            SignalLog log(&socket);
            socket.setCaFile(RyString(certs.caA));
            socket.setPeerVerifyName("localhost");
            ASSERT_TRUE(socket.connectToHostEncrypted("127.0.0.1", peer.port()));
            ASSERT_TRUE(loopUntil([&] { return log.count("encrypted") == 1; }, "encrypted"));
            // 8 MiB is 128 times the 65536 given to the peer, so the reset meets a write that is
            // still going on. Writing to a reset connection raises SIGPIPE unless it is
            // suppressed, and that would end the process.
            ASSERT_TRUE(socket.write(RyString(std::string(8 << 20, 'w'))));
            ASSERT_TRUE(loopUntil([&] { return log.count("disconnected") == 1; }, "the reset", 30000));
            ASSERT_EQ(log.errors.size(), 1u);
            // Reading or writing may notice the reset first, so the code depends on timing and
            // both are accepted.
            const bool tlsCode = log.errors[0] == -5 || log.errors[0] == -7;
            EXPECT_TRUE(tlsCode) << log.errors[0];
        },
        std::chrono::milliseconds(60000));
}
