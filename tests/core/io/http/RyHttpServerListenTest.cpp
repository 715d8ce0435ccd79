/*
 * Drives a real HTTP server over loopback connections, using raw peers where exact bytes matter
 * and curl for TLS and large bodies. Each test creates its server inside runInLoop() and waits
 * with loopUntil(), since the server makes progress only while its event loop runs; curl blocks,
 * so it is started on a second thread. The tests cover replacing and closing listeners, the
 * session limit, checks made before a body is read, handler timeouts, a server destroyed under a
 * running handler, and bodies taken from a file range or a shared buffer.
 */
#include "core/io/RySslServer.h"
#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyHttpSession.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyThreadPool.h"
#include "core/runtime/RyTimer.h"

#include "HttpTestFolder.h"
#include "support/loop/LoopFixture.h"
#include "support/files/TestFiles.h"
#include "support/net/RawHttpPeer.h"
#include "support/tls/ServerContext.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ry::test::RawHttpPeer;
using namespace std::chrono_literals;

const std::string kGetSmall = "GET /small HTTP/1.1\r\nhost: x\r\n\r\n";
// The complete expected answer, compared byte for byte, so a new header, another header order or a
// different spelling fails the tests that use it.
const std::string kSmallAnswer = "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 5\r\n"
                                 "connection: keep-alive\r\n\r\nhello";

void addSmall(RyHttpServer& server)
{
    server.addRoute("GET", "/small", [](const RyHttpRequest&) {
        return makeTextResponse(200, "hello", "text/plain; charset=utf-8");
    });
}

std::uint16_t listenLoopback(RyHttpServer& server)
{
    // Port 0 lets the system choose a free port, which keeps tests from colliding. The real number
    // is known only after listen() and is read from the listener.
    EXPECT_TRUE(server.listen("127.0.0.1", 0));
    return server.tcpServer()->boundPort();
}

// A served GET /small on a new connection.
bool serves(std::uint16_t port)
{
    RawHttpPeer peer(port);
    if (peer.connectFailed() || !peer.send(kGetSmall))
        return false;
    return peer.readUntilContains("hello", 3000) == kSmallAnswer;
}

TEST(RyHttpServerListenTest, ListenTable)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        addSmall(server);
        // Zero stands for no limit, not for no sessions: the three connections held open below are
        // all admitted with this default.
        EXPECT_EQ(server.limits().maxSessions, 0u);

        // listen twice: only the second port is left.
        const std::uint16_t first = listenLoopback(server);
        EXPECT_TRUE(serves(first));
        const std::uint16_t second = listenLoopback(server);
        EXPECT_NE(first, second);
        EXPECT_TRUE(serves(second));
        {
            // The second listen() must have closed the first listener, so connecting to its port
            // has to fail.
            RawHttpPeer gone(first);
            EXPECT_TRUE(gone.connectFailed());
        }

        // close with three keep-alive connections.
        std::vector<std::unique_ptr<RawHttpPeer>> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(std::make_unique<RawHttpPeer>(second));
            ASSERT_TRUE(peers.back()->send(kGetSmall));
            EXPECT_EQ(peers.back()->readUntilContains("hello"), kSmallAnswer);
        }
        // The connections made by serves() may still be counted until the loop has seen them
        // close. Waiting for exactly three covers both their end and the arrival of the new ones.
        ASSERT_TRUE(ry::test::loopUntil([&] { return server.sessions().size() == 3; }, "three sessions"));
        // The session list must be empty as soon as close() returns, without another turn of the
        // loop. The peers then see their idle connections end.
        server.close();
        EXPECT_TRUE(server.sessions().empty());
        for (auto& peer : peers) {
            peer->readToClose();
            EXPECT_TRUE(peer->sawClose());
        }
        // close() is not final: the same server, with its routes, can listen again.
        const std::uint16_t again = listenLoopback(server);
        EXPECT_TRUE(serves(again));

        // A taken port: false with the listener's text.
        RyHttpServer other;
        EXPECT_FALSE(other.listen("127.0.0.1", again));
        EXPECT_FALSE(other.tcpServer()->isListening());
    });
}

TEST(RyHttpServerListenTest, MaxSessionsOne)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        addSmall(server);
        RyHttpServerLimits limits;
        limits.maxSessions = 1;
        server.setLimits(limits);
        const std::uint16_t port = listenLoopback(server);
        auto first = std::make_unique<RawHttpPeer>(port);
        ASSERT_TRUE(first->send(kGetSmall));
        EXPECT_EQ(first->readUntilContains("hello"), kSmallAnswer);

        // The TCP connection itself succeeds, but the first peer still holds the only place. The
        // server closes the newcomer without sending a single byte and counts it as rejected.
        RawHttpPeer second(port);
        EXPECT_TRUE(second.readToClose(3000).empty());
        EXPECT_TRUE(second.sawClose());
        EXPECT_EQ(server.stats().rejectedSessions, 1u);

        first.reset();
        // The place is free only after the server has noticed the first peer's close. Connecting
        // earlier could meet the limit again.
        ASSERT_TRUE(ry::test::loopUntil([&] { return server.sessions().empty(); }, "the first session's end"));
        EXPECT_TRUE(serves(port));
    });
}

TEST(RyHttpServerListenTest, AdmissionBeforeTheBody)
{
    struct Case {
        const char* name;
        std::string request;
        std::string expectedStart;
        bool dispatched;
    };
    // The refused requests announce 67108864 and 2097152 bytes but send none of them, so an answer
    // can come only from the head. The route limit is 1048576 bytes, which the second request
    // exceeds. /other receives the same 2097152 bytes in full and accepts them, because the limit
    // belongs to /upload alone.
    const std::vector<Case> cases = {
        {"no token: the check's 401 before any body byte",
         "POST /upload HTTP/1.1\r\nhost: x\r\ncontent-length: 67108864\r\n\r\n", "HTTP/1.1 401 Unauthorized", false},
        {"content-length above the route limit",
         "POST /upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-length: 2097152\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", false},
        {"within the limit", "POST /upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK", true},
        {"other routes keep maxBodyBytes",
         "POST /other HTTP/1.1\r\nhost: x\r\nauthorization: Bearer t\r\ncontent-length: 2097152\r\n\r\n" +
             std::string(2097152, 'o'),
         "HTTP/1.1 200 OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            RyHttpServer server;
            int dispatched = 0;
            auto answer = [&](const RyHttpRequest& r) {
                ++dispatched;
                return makeTextResponse(200, RyString(std::to_string(r.body.size())), "text/plain");
            };
            server.addRoute("POST", "/upload", answer);
            server.addRoute("POST", "/other", answer);
            // The method is given in lower case on purpose: the limit must still apply to the
            // route registered as POST.
            server.setRouteBodyLimit("post", "/upload", 1024 * 1024);
            // The check sees the head before any body is read. Returning true lets the request go
            // on, while false sends the response filled in here. The peer address and local port
            // must already be set at this point.
            server.setHeadCheck([](const RyHttpRequest& head, RyHttpResponse& response) {
                auto it = head.headers.find("authorization");
                if (it != head.headers.end() && it->second == "Bearer t" && head.peerAddress == "127.0.0.1" &&
                    head.localPort != 0)
                    return true;
                response = makeTextResponse(401, "Unauthorized", "text/plain; charset=utf-8");
                response.headers["www-authenticate"] = "Bearer";
                return false;
            });
            const std::uint16_t port = listenLoopback(server);
            RawHttpPeer peer(port);
            ASSERT_TRUE(peer.send(c.request));
            std::string got = peer.readUntilContains(c.expectedStart);
            EXPECT_EQ(got.find(c.expectedStart), 0u) << got;
            EXPECT_EQ(dispatched, c.dispatched ? 1 : 0);
            // A refused request ends its connection, and it must end in order. A reset could make
            // the client lose an answer it has not read yet.
            if (!c.dispatched) {
                peer.readToClose();
                EXPECT_TRUE(peer.sawClose());
                EXPECT_FALSE(peer.sawReset());
            }
        });
    }
}

TEST(RyHttpServerListenTest, HandlerTimeoutReleasesTheInFlightCount)
{
    ry::test::runInLoop([] {
        RyHttpServer server;
        RyHttpServerLimits limits;
        limits.maxInFlightRequests = 1;
        server.setLimits(limits);
        RyHttpServerTimeouts timeouts;
        // The GET has no body to wait for, so here these 300 ms bound the wait for the handler's
        // answer.
        timeouts.bodyTimeoutMs = 300;
        server.setTimeouts(timeouts);
        addSmall(server);
        // Returns without ever using its responder, so the request stays in flight until the
        // server itself ends it with 504.
        server.addAsyncRoute("never", "GET", "/never", [](const RyHttpRequest&, RyHttpResponder) {});
        const std::uint16_t port = listenLoopback(server);
        RawHttpPeer first(port);
        ASSERT_TRUE(first.send("GET /never HTTP/1.1\r\nhost: x\r\n\r\n"));
        const std::string got = first.readToClose();
        EXPECT_EQ(got.find("HTTP/1.1 504 Gateway Timeout"), 0u) << got;
        EXPECT_EQ(server.stats().inFlightRequests, 0u);
        // With a limit of one request in flight, a count that was not given back after the timeout
        // would keep this request from being served.
        EXPECT_TRUE(serves(port));
    });
}

TEST(RyHttpServerListenTest, DestructionDuringANestedWait)
{
    ry::test::runInLoop([] {
        auto* server = new RyHttpServer();
        // The RyPointer variables turn null when their object is destroyed, which lets the test
        // watch lifetimes without owning anything. The server is a plain pointer because the timer
        // inside the handler deletes it.
        RyPointer<RyHttpServer> serverAlive(server);
        RyPointer<RyHttpSession> session;
        RyPointer<RyAbstractSocket> socket;
        bool returned = false;
        server->addAsyncRoute("wait", "GET", "/wait", [&](const RyHttpRequest&, RyHttpResponder responder) {
            session = server->sessions().at(0);
            socket = session->socket();
            // The nested wait ends once the server is gone, not after a
            // fixed time a loaded machine can outlast before the timer runs.
            RyEventLoop loop;
            // Fires inside the nested loop, so the server is deleted while its own handler is
            // still on the stack.
            RyTimer::singleShot(50, [server, &loop] {
                delete server;
                loop.quit();
            });
            loop.exec(60000);
            EXPECT_TRUE(serverAlive.isNull());
            EXPECT_FALSE(session.isNull());  // held while this frame runs
            // Using the responder after the server is gone must do no harm and have no effect; the
            // end of the test checks that "late" never reached the client.
            responder(makeTextResponse(200, "late", "text/plain"));
            returned = true;
        });
        const std::uint16_t port = listenLoopback(*server);
        RawHttpPeer peer(port);
        ASSERT_TRUE(peer.send("GET /wait HTTP/1.1\r\nhost: x\r\n\r\n"));
        ASSERT_TRUE(ry::test::loopUntil([&] { return returned; }, "the handler's return"));
        // The session may outlive the server only for as long as the handler's frame needs it.
        // Once that has returned, the loop must release both the session and its socket.
        ASSERT_TRUE(ry::test::loopUntil([&] { return session.isNull() && socket.isNull(); }, "session and socket gone"));
        EXPECT_EQ(peer.readToClose().find("late"), std::string::npos);
    });
}

TEST(RyHttpServerListenTest, PoolJobOutlivesTheServer)
{
    ry::test::runInLoop([] {
        RyThreadPool pool;
        std::atomic<bool> started{false};
        std::atomic<bool> finished{false};
        // Declared after the pool and the flags, so it would be destroyed before them even if the
        // test left early. The job refers to those flags.
        auto server = std::make_unique<RyHttpServer>();
        server->setThreadPool(&pool);
        server->setDispatchMode(RyHttpDispatchMode::ThreadPool);
        server->addRoute("GET", "/slow", [&](const RyHttpRequest&) {
            // Set before the sleep, so the server is reset while the job is still in its 300 ms.
            started = true;
            std::this_thread::sleep_for(300ms);
            finished = true;
            return makeTextResponse(200, "slow", "text/plain");
        });
        const std::uint16_t port = listenLoopback(*server);
        RawHttpPeer peer(port);
        ASSERT_TRUE(peer.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n"));
        ASSERT_TRUE(ry::test::loopUntil([&] { return started.load(); }, "the pool job"));
        server.reset();
        // Already true when reset() returns: the destructor has to wait for its running job and
        // may not leave it behind.
        EXPECT_TRUE(finished.load());
        pool.waitForDone();
        // Gives a result that was posted back to the loop the chance to run, so the check for
        // "slow" would catch an answer sent after the server's end.
        ry::test::spinLoop(20);
        EXPECT_EQ(peer.readToClose().find("slow"), std::string::npos);
    });
}

}  // namespace

namespace {

// The server context of the test CA's "localhost" certificate; null, with
// the reason in `error`, when it cannot be built.
SslContextTable* localhostContext(std::string& error)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    return ry::test::buildServerContext(certs.localhostA.cert, certs.localhostA.key, &error);
}

TEST(RyHttpServerListenTest, ListenTlsServesCurlWithTheTestCa)
{
    if (!std::ifstream("/usr/bin/curl").good())
        GTEST_SKIP() << "curl missing";
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    std::string error;
    SslContextTable* context = localhostContext(error);
    ASSERT_NE(context, nullptr) << error;
    ry::test::runInLoop([&] {
        RyHttpServer server;
        server.addRoute("GET", "/who", [](const RyHttpRequest& r) {
            return makeTextResponse(200,
                                    RyString(std::string(r.isSecure ? "secure " : "plain ") + std::to_string(r.localPort)),
                                    "text/plain");
        });
        // The plain listener is opened first only to show that listenTls() replaces it on the same
        // server.
        ASSERT_TRUE(server.listen("127.0.0.1", 0));
        const std::uint16_t plainPort = server.tcpServer()->boundPort();
        ASSERT_TRUE(server.listenTls("127.0.0.1", 0, context));
        EXPECT_FALSE(server.tcpServer()->isListening());  // listening with TLS closes the plain listener
        const std::uint16_t port = server.sslServer()->boundPort();
        {
            RawHttpPeer gone(plainPort);
            EXPECT_TRUE(gone.connectFailed());
        }
        // curl runs on its own thread while the loop serves.
        std::string out;
        std::atomic<bool> done{false};
        std::thread client([&] {
            const std::string command = "/usr/bin/curl -s --cacert " + certs.caA +
                                        " --resolve localhost:" + std::to_string(port) +
                                        ":127.0.0.1 https://localhost:" + std::to_string(port) + "/who";
            if (FILE* pipe = ::popen(command.c_str(), "r")) {
                char buffer[256];
                while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
                    out.append(buffer, n);
                ::pclose(pipe);
            }
            done = true;
        });
        ry::test::loopUntil([&] { return done.load(); }, "curl's answer", 15000);
        // The join comes before `out` is read, so the client thread has finished writing to it.
        client.join();
        // The handler must see the request as secure and report the TLS listener's port, not the
        // one of the closed plain listener.
        EXPECT_EQ(out, "secure " + std::to_string(port));
    }, std::chrono::milliseconds(20000));
}

// Listens on 127.0.0.1, over TLS when `tls` is given, and tells the URL of
// `path` and the curl options that reach it (the test CA, the name).
bool listenForCurl(RyHttpServer& server, SslContextTable* tls, const std::string& path, std::string& url,
                   std::string& options)
{
    if (tls != nullptr) {
        if (!server.listenTls("127.0.0.1", 0, tls))
            return false;
        const std::string port = std::to_string(server.sslServer()->boundPort());
        options = "--cacert " + ry::test::TlsCertificates::get().caA + " --resolve localhost:" + port + ":127.0.0.1";
        url = "https://localhost:" + port + path;
        return true;
    }
    if (!server.listen("127.0.0.1", 0))
        return false;
    options.clear();
    url = "http://127.0.0.1:" + std::to_string(server.tcpServer()->boundPort()) + path;
    return true;
}

// Runs the shell command on its own thread while the loop serves; its exit
// status. The loop waiting for it fails the test after a minute.
int runWhileServing(const std::string& command, const char* what)
{
    // std::system() blocks until the command ends. On the loop's thread it would stop the server
    // from answering the very command it waits for. `status` needs no atomic because it is read
    // only after the join.
    std::atomic<bool> done{false};
    int status = -1;
    std::thread client([&] {
        status = std::system(command.c_str());
        done = true;
    });
    ry::test::loopUntil([&] { return done.load(); }, what, 60000);
    client.join();
    return status;
}

TEST(RyHttpServerListenTest, LargeFileRangeArrivesWholeOverPlainAndTls)
{
    // Plain TCP hands the range to the kernel, TLS copies it through the
    // session: both must deliver exactly the bytes of the range.
    if (!std::ifstream("/usr/bin/curl").good())
        GTEST_SKIP() << "curl missing";
    std::string error;
    SslContextTable* context = localhostContext(error);
    ASSERT_NE(context, nullptr) << error;

    HttpTestFolder folder;
    const std::string filePath = folder.path() + "/body.bin";
    std::string content(12 * 1024 * 1024 + 777, '\0');
    // The first term repeats every 256 bytes, so it alone would hide a block written at the wrong
    // multiple of 256. The second term grows by one every 65521 bytes: data misplaced by 65536
    // bytes gets the same first term but a different second one, and the comparison fails.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 31 + i / 65521) & 0xff);
    {
        // The inner block closes the stream, so the whole file is written before the server opens
        // it.
        std::ofstream out(filePath, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    // The range starts 3 bytes past 4096 and stops 333 bytes before the end of the file: 12583689
    // - 4099 - 333 = 12579257 bytes. An ignored offset or a send that runs on to the end of the
    // file would both show.
    const std::uint64_t offset = 4099;
    const std::uint64_t length = content.size() - offset - 333;
    const std::string expected = content.substr(offset, length);

    struct Case {
        const char* name;
        bool tls;
    };
    const Case cases[] = {{"plain TCP", false}, {"TLS", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            RyHttpServer server;
            server.addRoute("GET", "/file", [&](const RyHttpRequest&) {
                RyHttpResponse response;
                response.fileBody = true;
                response.filePath = RyString(filePath);
                response.fileOffset = offset;
                response.fileLength = length;
                return response;
            });
            std::string url;
            std::string options;
            ASSERT_TRUE(listenForCurl(server, c.tls ? context : nullptr, "/file", url, options));
            // Twice on one connection: the second answer must follow the
            // first file range on the stream without a stray byte.
            const std::string first = folder.path() + "/first.out";
            const std::string second = folder.path() + "/second.out";
            const std::string download = "/usr/bin/curl -s " + options + " " + url + " -o " + first + " " + url +
                                         " -o " + second;
            EXPECT_EQ(runWhileServing(download, "curl's two downloads of the file range"), 0);
            const std::string got = ry::test::readFile(first);
            EXPECT_EQ(got.size(), expected.size());
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of about 12
            // MB on failure. The size check above already tells a short body from a wrong one.
            EXPECT_TRUE(got == expected) << "the first body differs from the file range";
            EXPECT_TRUE(ry::test::readFile(second) == expected) << "the second body differs from the file range";
        }, std::chrono::milliseconds(90000));
    }
}

TEST(RyHttpServerListenTest, SharedBodyArrivesWholeAndStaysTheCallers)
{
    // One buffer answers every request: the gathered send over plain TCP,
    // the copy through TLS and the small body written with the head must
    // all deliver it, twice on one connection, and leave it untouched.
    if (!std::ifstream("/usr/bin/curl").good())
        GTEST_SKIP() << "curl missing";
    std::string error;
    SslContextTable* context = localhostContext(error);
    ASSERT_NE(context, nullptr) << error;
    HttpTestFolder folder;

    struct Case {
        const char* name;
        bool tls;
        std::size_t size;
    };
    // The large size is 3145739 bytes, which is not a round block size, so a last partial piece
    // has to be sent too.
    const Case cases[] = {{"plain TCP, large", false, 3 * 1024 * 1024 + 11},
                          {"plain TCP, small", false, 5},
                          {"TLS, large", true, 3 * 1024 * 1024 + 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
        auto shared = std::make_shared<const RyByteArray>(content.data(), content.size());
        // Remembered to show at the end that the buffer was neither moved nor replaced while it
        // was being served.
        const char* where = shared->data();
        ry::test::runInLoop([&] {
            RyHttpServer server;
            // The lambda captures `shared` by reference and so adds no owner; only the responses
            // made from it do. The use count at the end relies on this.
            server.addRoute("GET", "/shared", [&](const RyHttpRequest&) {
                return makeSharedResponse(200, shared, "application/octet-stream");
            });
            std::string url;
            std::string options;
            ASSERT_TRUE(listenForCurl(server, c.tls ? context : nullptr, "/shared", url, options));
            const std::string first = folder.path() + "/first.out";
            const std::string second = folder.path() + "/second.out";
            const std::string head = folder.path() + "/head.out";
            // The second curl sends HEAD and runs only if both downloads succeeded, so an exit
            // status of 0 covers all three requests.
            const std::string download = "/usr/bin/curl -s " + options + " " + url + " -o " + first + " " + url +
                                         " -o " + second + " && /usr/bin/curl -s -I " + options + " " + url +
                                         " -o " + head;
            EXPECT_EQ(runWhileServing(download, "curl's downloads of the shared body"), 0);
            EXPECT_TRUE(ry::test::readFile(first) == content) << "the first body differs from the buffer";
            EXPECT_TRUE(ry::test::readFile(second) == content) << "the second body differs from the buffer";
            const std::string headText = ry::test::readFile(head);
            // HEAD must announce the length of the body that GET would send, for example 5 for the
            // small case, though no body follows.
            EXPECT_NE(headText.find("content-length: " + std::to_string(c.size) + "\r\n"), std::string::npos)
                << headText;
        }, std::chrono::milliseconds(90000));
        EXPECT_EQ(shared->data(), where);
        EXPECT_TRUE(std::string(shared->data(), shared->size()) == content) << "the caller's buffer was written to";
        // The server was destroyed when the loop function ended, so the only owner left must be
        // the variable in this test.
        EXPECT_EQ(shared.use_count(), 1) << "a response still holds the buffer after the server went";
    }
}

}  // namespace
