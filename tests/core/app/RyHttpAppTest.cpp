// The application layer over a live server on 127.0.0.1:0: path forms, the
// answers of the route wrapper, time limits, ordering and teardown with the
// hosted services' shells.
#include "core/app/RyHttpApp.h"

#include "core/io/RyServerTlsCredentials.h"
#include "core/io/RySslServer.h"
#include "core/io/RySslSession.h"
#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpText.h"
#include "core/runtime/RyRuntimeFunctions.h"
#include "core/types/CapturedLogLines.h"
#include "support/http/RawHttpAnswer.h"
#include "support/loop/LoopFixture.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace httpapptest {
namespace {

using ry::test::RawHttpAnswer;
using ry::test::RawHttpPeer;
using ry::test::readAnswer;
using ry::test::runInLoop;

// Port 0 lets the system choose a free port, so the real one can be read only after listen. A
// failed listen is recorded without stopping the caller.
std::uint16_t listenLoopback(RyHttpApp& app)
{
    EXPECT_TRUE(app.listen("127.0.0.1", 0));
    return app.tcpServer()->boundPort();
}

// Builds a complete request without a body. The path is inserted as given, and keepAlive decides
// only the Connection header, which tells the server whether the client wants to go on using the
// connection.
std::string getRequest(const std::string& path, bool keepAlive = true)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: " + (keepAlive ? "keep-alive" : "close") +
           "\r\n\r\n";
}

// On Linux, /proc/self/task has one entry per thread of this process. Names that start with a dot
// are the directory's own "." and ".." and are not counted. If the directory cannot be opened the
// result is 0.
int threadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        ::closedir(d);
    }
    return n;
}

// Looks for the text anywhere in a captured line, so time stamps or levels around it do not
// matter.
bool logHas(const CapturedLogLines& log, const std::string& text)
{
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

TEST(RyHttpAppTest, PathForms)
{
    runInLoop([] {
        RyHttpApp plain;
        RyHttpApp prefixed;
        prefixed.setRoutePrefix("/api");
        struct Row {
            const char* in;
            const char* plain;
            const char* prefixed;
        };
        // Blanks and line breaks at the ends are cut, runs of slashes become one and the final
        // slash goes: "//a//b/" gives "/a/b", or "/api/a/b" behind the prefix. The root is the
        // special case: it stays "/" without a prefix but becomes "/api", not "/api/", with one.
        const Row rows[] = {
            {"services/", "/services", "/api/services"},
            {"/", "/", "/api"},
            {"", "/", "/api"},
            {"//a//b/", "/a/b", "/api/a/b"},
            {"x", "/x", "/api/x"},
            {" \t/y/\r\n", "/y", "/api/y"},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.in);
            EXPECT_EQ(plain.joinRoutePath(row.in).toStdString(), row.plain);
            EXPECT_EQ(prefixed.joinRoutePath(row.in).toStdString(), row.prefixed);
        }
        // Two rules exist side by side: the application's drops the final slash, the server's
        // keeps it. Swapping one for the other would change which path a route is registered
        // under.
        EXPECT_EQ(ry::http::normalizeAppRoutePath("a/").toStdString(), "/a");
        EXPECT_EQ(normalizeRoutePath("a/").toStdString(), "/a/") << "the server's rule keeps the slash";
        RyHttpApp root;
        // A prefix of "/" must act like none; simply putting it in front would give "//x".
        root.setRoutePrefix("/");
        EXPECT_EQ(root.joinRoutePath("x").toStdString(), "/x");

        // Served where joined.
        prefixed.get("services/", [](RyHttpContext& c) { c.sendText("listed"); });
        const std::uint16_t port = listenLoopback(prefixed);
        RawHttpPeer peer(port);
        // The route was registered as "services/" but is asked for under its joined form, which
        // ties the table above to what the server really matches.
        ASSERT_TRUE(peer.send(getRequest("/api/services")));
        EXPECT_EQ(readAnswer(peer).body, "listed");
    });
}

// Each route ends its handler in a different way, and one request per route shows the answer the
// wrapper makes of it, whether the connection survives and what is logged.
TEST(RyHttpAppTest, Answers)
{
    runInLoop([] {
        RyHttpApp app;
        int twiceRuns = 0;
        // Only this middleware's routes see it: it is registered first.
        app.useMiddleware([](RyHttpContext& c, std::function<void()> next) {
            // Answering without calling next ends the chain here. The handler of /stop would send
            // "handler", so a 403 with "stopped" shows that it was not reached.
            if (c.request->path == RyString("/stop")) {
                c.sendText("stopped", 403);
                return;
            }
            next();
            // Calls next a second time on purpose. The count checked after the loop must still be
            // 1, so the repeated call does not run the handler again.
            if (c.request->path == RyString("/twice"))
                next();
        });
        // Neither a body nor a header is set, which counts as no answer and becomes a 500. In the
        // next route a single header is enough to count as an answer with status 200.
        app.get("/nothing", [](RyHttpContext&) {});
        app.get("/header", [](RyHttpContext& c) { c.setResponseHeader("X-Only", "1"); });
        app.get("/throw", [](RyHttpContext&) { throw std::runtime_error("broken part"); });
        // The answer exists before the exception, so the client gets the 201 and keeps its
        // connection; the exception shows up only in the log.
        app.get("/late-throw", [](RyHttpContext& c) {
            c.sendText("made", 201);
            throw std::runtime_error("after the answer");
        });
        // An int is not a std::exception and has no message, so the log line carries a fixed text
        // instead.
        app.get("/nonstd", [](RyHttpContext&) { throw 42; });
        app.get("/twice", [&](RyHttpContext& c) {
            ++twiceRuns;
            c.sendText("once");
        });
        app.get("/stop", [](RyHttpContext& c) { c.sendText("handler"); });
        app.get("/ok", [](RyHttpContext& c) { c.sendText("fine"); });
        const std::uint16_t port = listenLoopback(app);

        struct Row {
            const char* path;
            int status;
            const char* body;
            bool closes;           // despite keep-alive
            const char* logLine;   // expected ERROR text, or null
        };
        // Only an exception without a finished answer closes the connection; the 500 for /nothing
        // leaves it open. The exception's own text, such as "broken part", goes to the log, while
        // the client sees just "Internal Server Error".
        const Row rows[] = {
            {"/nothing", 500, "Route handler produced no response", false, nullptr},
            {"/header", 200, "", false, nullptr},
            {"/throw", 500, "Internal Server Error", true,
             "[RyHttpApp] route exception: broken part (GET /throw)"},
            {"/late-throw", 201, "made", false, "[RyHttpApp] route exception: after the answer (GET /late-throw)"},
            {"/nonstd", 500, "Internal Server Error", true,
             "[RyHttpApp] route exception: Unhandled non-std exception (GET /nonstd)"},
            {"/twice", 200, "once", false, nullptr},
            {"/stop", 403, "stopped", false, nullptr},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            // The capture is created anew for each row and before the request is sent, so an error
            // logged for an earlier row cannot satisfy or spoil this one.
            CapturedLogLines log("ry.core.io.ryhttpserver");
            RawHttpPeer peer(port);
            ASSERT_TRUE(peer.send(getRequest(row.path)));
            // The same buffer goes to both reads on this connection, so bytes that arrive beyond
            // the first answer are still there for the second.
            std::string pending;
            const RawHttpAnswer answer = readAnswer(peer, pending);
            EXPECT_EQ(answer.status, row.status);
            EXPECT_EQ(answer.body, row.body);
            // The 403 comes from sendText and the 500s from the wrapper itself; both must carry
            // the same content type.
            if (row.status == 500 || row.status == 403) {
                EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
            }
            if (row.closes) {
                peer.readToClose();
                EXPECT_TRUE(peer.sawClose());
            } else {
                // The connection stays: a second request is answered on it.
                ASSERT_TRUE(peer.send(getRequest("/ok")));
                EXPECT_EQ(readAnswer(peer, pending).body, "fine");
            }
            // Rows without an expected line must log no error at all. That includes /nothing,
            // whose 500 is not treated as an exception.
            if (row.logLine != nullptr)
                EXPECT_TRUE(logHas(log, row.logLine)) << row.logLine;
            else
                EXPECT_FALSE(logHas(log, "[ERROR]"));
        }
        EXPECT_EQ(twiceRuns, 1);

        // Without keep-alive every answer closes.
        RawHttpPeer once(port);
        ASSERT_TRUE(once.send(getRequest("/ok", false)));
        EXPECT_EQ(readAnswer(once).body, "fine");
        once.readToClose();
        EXPECT_TRUE(once.sawClose());
    });
}

// The table of answers checks only status and body for such a route; here the header itself has to
// reach the client along with the 200.
TEST(RyHttpAppTest, HeaderOnlyAnswerKeepsTheHeader)
{
    runInLoop([] {
        RyHttpApp app;
        app.get("/header", [](RyHttpContext& c) { c.setResponseHeader("X-Only", "1"); });
        RawHttpPeer peer(listenLoopback(app));
        ASSERT_TRUE(peer.send(getRequest("/header")));
        const RawHttpAnswer answer = readAnswer(peer);
        EXPECT_EQ(answer.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer.header("x-only"), "1");
        EXPECT_EQ(answer.body, "");
    });
}

// The limit is applied once the handler has returned; it does not interrupt it. The first part
// shows this with real delays, the second calls applyTimeout with chosen times so that the
// boundary does not depend on a clock.
TEST(RyHttpAppTest, TimeLimit)
{
    runInLoop(
        [] {
            RyHttpApp app;
            RouteOptions kept;
            kept.routeTimeoutMs = 100;
            // Copied from kept, so both routes have the limit of 100 ms and differ only in whether
            // the time-out replaces the handler's answer.
            RouteOptions responds = kept;
            responds.timeoutResponds = true;
            app.get("/slow", [](RyHttpContext& c) {
                cooperativeSleep(250);
                c.sendText("late but mine");
            }, kept);
            app.get("/slow504", [](RyHttpContext& c) {
                cooperativeSleep(250);
                c.sendText("never seen");
            }, responds);
            const std::uint16_t port = listenLoopback(app);

            RawHttpPeer first(port);
            ASSERT_TRUE(first.send(getRequest("/slow")));
            const RawHttpAnswer own = readAnswer(first);
            EXPECT_EQ(own.status, 200);
            EXPECT_EQ(own.body, "late but mine");
            // The header must be present before it is converted, since std::stoi throws on text
            // without a number.
            ASSERT_TRUE(own.has("x-route-timeout-ms"));
            EXPECT_GE(std::stoi(own.header("x-route-timeout-ms")), 250);

            RawHttpPeer second(port);
            ASSERT_TRUE(second.send(getRequest("/slow504", false)));
            const RawHttpAnswer timedOut = readAnswer(second);
            EXPECT_EQ(timedOut.status, 504);
            EXPECT_EQ(timedOut.body, "Route timeout");
            EXPECT_EQ(timedOut.header("content-type"), "text/plain; charset=utf-8");
            ASSERT_TRUE(timedOut.has("x-route-timeout-ms"));
            // A value of at least 250 with a limit of 100 shows that even the 504 was made only
            // after the handler had finished its sleep.
            EXPECT_GE(std::stoi(timedOut.header("x-route-timeout-ms")), 250);
        },
        std::chrono::milliseconds(30000));

    // At the limit is not over it; without a limit nothing happens.
    RyHttpRequest request;
    RouteOptions limited;
    limited.routeTimeoutMs = 100;
    limited.timeoutResponds = true;
    RouteOptions unlimited;
    struct Row {
        const char* name;
        const RouteOptions* options;
        std::int64_t elapsed;
        bool changed;
    };
    // The comparison is strict: 100 ms against a limit of 100 changes nothing, 101 does. With
    // default options even 100000 ms leaves the answer alone.
    const Row rows[] = {{"exactly the limit", &limited, 100, false},
                        {"one over", &limited, 101, true},
                        {"no limit", &unlimited, 100000, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyHttpResponse response = makeTextResponse(200, "x", "text/plain");
        row.options->applyTimeout(row.elapsed, response, request);
        EXPECT_EQ(response.headers.count("x-route-timeout-ms") != 0, row.changed);
        EXPECT_EQ(response.status, row.changed ? 504 : 200);
        // The request is empty and so asks for no keep-alive. The 504 that replaces the answer is
        // therefore marked to close, while an untouched answer keeps its flag at false.
        EXPECT_EQ(response.closeConnection, row.changed) << "no keep-alive asked";
    }
}

// Registration order decides twice here: of two handlers for one path the first one answers, and a
// middleware covers only the routes added after it.
TEST(RyHttpAppTest, Ordering)
{
    runInLoop([] {
        RyHttpApp app;
        app.get("/same", [](RyHttpContext& c) { c.sendText("first"); });
        app.get("/same", [](RyHttpContext& c) { c.sendText("second"); });
        app.get("/before", [](RyHttpContext& c) { c.sendText("plain"); });
        // It does not call next, so a route behind it can only give 418. That makes it plain that
        // /before is not covered and /after is.
        app.useMiddleware([](RyHttpContext& c, std::function<void()>) { c.sendText("intercepted", 418); });
        app.get("/after", [](RyHttpContext& c) { c.sendText("plain"); });
        RouteOptions named;
        // The blanks around the name must be gone in the route table, where the lookup is for
        // "named" exactly.
        named.name = "  named ";
        app.get("/named", [](RyHttpContext& c) { c.sendText("n"); }, named);
        EXPECT_EQ(app.routeTable().routeNames().count("named"), 1u);
        const std::uint16_t port = listenLoopback(app);

        struct Row {
            const char* path;
            int status;
            const char* body;
        };
        const Row rows[] = {{"/same", 200, "first"}, {"/before", 200, "plain"}, {"/after", 418, "intercepted"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.path);
            RawHttpPeer peer(port);
            ASSERT_TRUE(peer.send(getRequest(row.path)));
            const RawHttpAnswer answer = readAnswer(peer);
            EXPECT_EQ(answer.status, row.status);
            EXPECT_EQ(answer.body, row.body);
        }
    });
}

TEST(RyHttpAppTest, TeardownWithoutServicesOnlyClosesTheServer)
{
    runInLoop([] {
        // Held by a unique_ptr because release works on the pointer itself and leaves it null.
        auto app = std::make_unique<RyHttpApp>();
        app->get("/x", [](RyHttpContext& c) { c.sendText("x"); });
        const std::uint16_t port = listenLoopback(*app);
        EXPECT_EQ(app->mailService(), nullptr);
        EXPECT_EQ(app->authService(), nullptr);
        EXPECT_TRUE(app->acmeOptions().directoryUrl.isEmpty()) << "no outside address built in";
        EXPECT_EQ(app->mailOptions().adminApiPath.toStdString(), "/api/admin/mail");
        EXPECT_EQ(app->authOptions().cookieName.toStdString(), "ry_auth");
        RyHttpApp::release(app);
        EXPECT_EQ(app, nullptr);
        // A second release finds an empty pointer and must do nothing.
        RyHttpApp::release(app);
        // Binding the very port the application had used shows that release closed its listener.
        RyTcpServer again;
        EXPECT_TRUE(again.listen("127.0.0.1", port)) << "the port is free";
    });
}

TEST(RyHttpAppTest, TeardownStopsTheHostedServicesInOrder)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    runInLoop([&] {
        // Taken before the services start, so the one extra thread seen later can only be the mail
        // worker, and its end can be measured against the same number.
        const int threadsBefore = threadCount();
        std::string error;
        ServerTlsContextSet* tls =
            buildServerTlsContext(credentialsFromPaths(certs.localhostA.cert, certs.localhostA.key), error);
        ASSERT_NE(tls, nullptr) << error;
        RySslSession::retainSharedContext(tls);  // the test's own, to read the count
        // Declared outside the inner block because the teardown at the end of that block still
        // adds steps to it.
        std::vector<std::string> steps;
        {
            RyHttpApp app;
            ASSERT_TRUE(app.TEST_installHostedServices(tls, [&](const char* step) { steps.emplace_back(step); }));
            ASSERT_NE(app.mailService(), nullptr);
            EXPECT_TRUE(app.mailService()->workerRunning());
            // The auth service holds a pointer to the mail service, so it has to be taken down
            // before the mail service goes away.
            EXPECT_EQ(app.authService()->mail, app.mailService());
            EXPECT_EQ(threadCount(), threadsBefore + 1);
            // One reference belongs to the test and one to the hosted mail service. After the
            // teardown the test's own is left, which keeps the context alive while the count is
            // read.
            EXPECT_EQ(tls->references.load(), 2);
        }
        // The auth service, which points at mail, is finished first. Within mail the worker is
        // joined before the listeners, the TLS reference and the store go, so it does not run on
        // while they are being closed.
        const std::vector<std::string> expected{"auth: emptied", "auth: store closed", "mail: worker joined",
                                                "mail: listeners closed", "mail: TLS reference released",
                                                "mail: store closed"};
        EXPECT_EQ(steps, expected);
        EXPECT_EQ(threadCount(), threadsBefore) << "the worker is gone";
        EXPECT_EQ(tls->references.load(), 1);
        RySslSession::releaseSharedContext(tls);
    });
}

TEST(RyHttpAppTest, TlsListenFromFiles)
{
    const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
    runInLoop([&] {
        // The probe only finds a free port and gives it back. A known number is needed so that the
        // test can see afterwards whether the refused start took it.
        RyTcpServer probe;
        ASSERT_TRUE(probe.listen("127.0.0.1", 0));
        const std::uint16_t port = probe.boundPort();
        probe.close();
        RyHttpApp app;
        std::string error;
        // The certificate and key come from different pairs. The mismatch has to be noticed before
        // anything is bound, and the reason is returned through the error string.
        EXPECT_FALSE(app.listenTls("127.0.0.1", port, certs.localhostA.cert, certs.otherA.key, &error));
        EXPECT_EQ(error, "TLS init failed: Private key does not match certificate");
        EXPECT_FALSE(app.sslServer()->isListening());
        {
            // The inner block closes this listener again before the application starts its own.
            RyTcpServer again;
            EXPECT_TRUE(again.listen("127.0.0.1", port)) << "the refused start bound nothing";
        }
        EXPECT_TRUE(app.listen("127.0.0.1", 0));
        // Starting TLS replaces the plain listener opened just before, so the application does not
        // serve on both afterwards.
        EXPECT_TRUE(app.listenWithCredentials("127.0.0.1", 0, certs.localhostA.cert, certs.localhostA.key));
        EXPECT_TRUE(app.sslServer()->isListening());
        EXPECT_FALSE(app.tcpServer()->isListening()) << "both listeners closed first";
    });
}

}  // namespace
}  // namespace httpapptest
