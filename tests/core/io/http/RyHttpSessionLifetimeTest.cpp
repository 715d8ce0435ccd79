// What holds a session back or ends it: time-outs, take-over, deletion while
// a handler runs, admission of requests, and back-pressure on queued bodies.
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpSession.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/base/RyLogger.h"
#include "core/runtime/RyTimer.h"

#include "HttpSessionRig.h"
#include "support/loop/LoopFixture.h"
#include "support/net/RawHttpPeer.h"
#include "support/net/TcpSegments.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ry::test::RawHttpPeer;
using sessiontest::countOf;
using sessiontest::get;
using sessiontest::LogLines;
using sessiontest::okHead;
using sessiontest::plain;
using sessiontest::Rig;

// ---- time-outs ----------------------------------------------------------------

TEST(RyHttpSessionTest, TimeoutTable)
{
    RyHttpServerTimeouts timeouts;
    // The four limits differ where a case needs to tell them apart: a stalled body must take at
    // least 500 ms, well past the 300 ms header limit, and an idle connection 400 ms.
    timeouts.headerTimeoutMs = 300;
    timeouts.bodyTimeoutMs = 500;
    timeouts.keepAliveTimeoutMs = 400;
    timeouts.writeTimeoutMs = 300;
    struct Case {
        const char* name;
        std::function<std::string(RawHttpPeer&)> drive;  // answers what it read
        const char* expectedStart;  // "" for a silent close
        // Both bounds count from just before the session starts until the driver has read what it
        // waits for. The upper one leaves room for a slow machine.
        int minMs;
        int maxMs;
    };
    // Announces ten body bytes. The case that uses it sends only "abc", so seven stay missing and
    // the body limit has to end the wait.
    const std::string bodyHead = "POST /r HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n";
    const std::vector<Case> cases = {
        {"half a request line", [](RawHttpPeer& p) { p.send("GET /r HT"); return std::string(); }, "HTTP/1.1 408 Request Timeout", 300,
         900},
        {"empty lines do not restart the header clock",
         [](RawHttpPeer& p) {
             std::string got;
             // Five rounds of about 100 ms outlast the 300 ms header limit, so the 408 can arrive
             // while the loop still sends. Each round therefore keeps what it read.
             for (int i = 0; i < 5; ++i) {
                 p.send("\r\n");
                 got += p.readFor(100);
             }
             return got;
         },
         "HTTP/1.1 408 Request Timeout", 300, 900},
        {"a body byte every 200 ms is served",
         [](RawHttpPeer& p) {
             p.send("POST /r HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n");
             std::string got;
             // The ten bytes take about 2000 ms in all, four times the 500 ms body limit, but no
             // gap exceeds 200 ms. A 200 answer shows that the limit covers the silence between
             // bytes and not the whole body.
             for (int i = 0; i < 10; ++i) {
                 got += p.readFor(200);
                 p.send("b");
             }
             return got;
         },
         "HTTP/1.1 200 OK", 1800, 5000},
        {"part of a body then silence", [&](RawHttpPeer& p) {
             p.send(bodyHead + "abc");
             return std::string();
         },
         "HTTP/1.1 408 Request Timeout", 500, 1100},
        {"idle after a slow exchange closes silently",
         [](RawHttpPeer& p) {
             p.send("GET /slow HTTP/1.1\r\nhost: x\r\n\r\n");
             // The response is read and thrown away, since the check for a silent close demands
             // that nothing is left in the returned text. The idle limit counts from the end of
             // this exchange, hence the minimum of 250 + 400 = 650 ms.
             p.readUntilContains("slow");
             return std::string();
         },
         "", 400 + 250, 1300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig(RyHttpServerLimits(), timeouts);
            rig.table.addRoute("POST", "/r", [](const RyHttpRequest&) { return plain("ok"); });
            rig.table.addAsyncRoute("slow", "GET", "/slow", [](const RyHttpRequest&, RyHttpResponder r) {
                // The timer keeps its own copy of the responder, because the handler has returned
                // long before the 250 ms are over.
                RyTimer::singleShot(250, [r] { r(plain("slow")); });
            });
            // Taken before the session starts, so the measured time can't come out shorter than
            // the limit that the session itself counts.
            const auto start = std::chrono::steady_clock::now();
            rig.start();
            std::string got = c.drive(rig.peer);
            // An empty expected text is found in any string, at position 0, so the silent case
            // needs the second condition to read on to the close. For "half a request line" the
            // driver returns nothing, the search fails and the 408 is awaited here.
            if (got.find(c.expectedStart) == std::string::npos || c.expectedStart[0] == 0)
                got += c.expectedStart[0] == 0 ? rig.peer.readToClose() : rig.peer.readUntilContains(c.expectedStart);
            // A 408 must be followed by the close, so that is awaited too and counts into the
            // time. The 200 case is left out because its connection stays open for further
            // requests.
            if (c.expectedStart[0] != 0 && std::string(c.expectedStart).find("200") == std::string::npos)
                got += rig.peer.readToClose();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (c.expectedStart[0] == 0) {
                // Any byte before the close fails the case: an idle connection gets no 408, as no
                // request is under way.
                EXPECT_TRUE(got.empty()) << got;
                EXPECT_TRUE(rig.peer.sawClose());
            } else {
                EXPECT_NE(got.find(c.expectedStart), std::string::npos) << got;
            }
            EXPECT_GE(ms, c.minMs);
            EXPECT_LE(ms, c.maxMs);
        });
    }
}

// A server loop that ran late (stalled past the idle limit) runs its
// time-out watch before it sees the readiness of a request that arrived
// meanwhile: that request is answered and the connection kept; with nothing
// arrived the close stays silent.
TEST(RyHttpSessionTest, IdleLimitPassedWhileTheLoopStalled)
{
    struct Case {
        const char* name;
        bool requestArrives;
    };
    for (const Case c : {Case{"a request sent during the stall is served", true},
                         Case{"nothing sent: closed silently", false}}) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&c] {
            RyHttpServerTimeouts timeouts;
            timeouts.keepAliveTimeoutMs = 100;
            Rig rig(RyHttpServerLimits(), timeouts);
            rig.table.addRoute("GET", "/r", [](const RyHttpRequest&) { return plain("ok"); });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/r")));
            // This first exchange makes the connection an idle one, so that the keep-alive limit
            // applies and not the header limit.
            EXPECT_EQ(rig.peer.readUntilContains("ok").find("HTTP/1.1 200 OK"), 0u);
            // The stall itself: this loop runs nothing for three idle limits.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * timeouts.keepAliveTimeoutMs));
            if (c.requestArrives) {
                ASSERT_TRUE(rig.peer.send(get("/r")));
            }
            // The sleep blocked the loop's own thread, so no time-out can have run yet and the
            // session must still exist. The next line dereferences it.
            ASSERT_NE(rig.session.data(), nullptr);
            // Calling the watch directly fixes the order under test: time-outs first, socket
            // readiness second. Left to the loop, the request might be read first and the case
            // would prove nothing.
            RyHttpSessionTestAccess::runTimeoutWatch(*rig.session.data());
            if (c.requestArrives) {
                const std::string got = rig.peer.readUntilContains("ok");
                // Comparing the whole text, with 2 as the length of "ok", also rules out a stray
                // 408 before or after the answer.
                EXPECT_EQ(got, okHead(2) + "ok");
                EXPECT_FALSE(rig.peer.sawClose());
                EXPECT_EQ(rig.closedCalls, 0) << "the session was closed with a request waiting";
            } else {
                EXPECT_EQ(rig.peer.readToClose(), "");
                EXPECT_TRUE(rig.peer.sawClose());
            }
        });
    }
}

TEST(RyHttpSessionTest, HandlerTimeoutReleasesAndDropsTheLateAnswer)
{
    ry::test::runInLoop([] {
        RyHttpServerTimeouts timeouts;
        timeouts.bodyTimeoutMs = 300;
        Rig rig(RyHttpServerLimits(), timeouts);
        // Holds the responder beyond the handler's return, so the route neither answers nor drops
        // its last reference until the test decides to.
        RyHttpResponder kept;
        rig.table.addAsyncRoute("never", "GET", "/never",
                                [&](const RyHttpRequest&, RyHttpResponder r) { kept = std::move(r); });
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/never")));
        // Reading up to the close checks two things at once: the 504 goes out, and the connection
        // is not kept afterwards.
        std::string got = rig.peer.readToClose();
        EXPECT_EQ(got.find("HTTP/1.1 504 Gateway Timeout"), 0u) << got;
        EXPECT_NE(got.find("Route async timeout"), std::string::npos);
        // Proves that the handler ran and stored its responder; without one, the late call below
        // would test nothing.
        ASSERT_TRUE(kept);
        kept(plain("late"));  // dropped, the session is gone
        // Gives work that the late answer might have queued a chance to run before the count.
        // Exactly 1 then means the session was closed, and not closed a second time.
        ry::test::spinLoop(20);
        EXPECT_EQ(rig.closedCalls, 1);
    });
}

// The handler's own limit: -1 follows bodyTimeoutMs, a larger value lets a
// slow answer through, 0 waits as long as it takes.
TEST(RyHttpSessionTest, HandlerTimeoutRows)
{
    struct Row {
        const char* name;
        std::int32_t handlerTimeoutMs;
        int answerAfterMs;
        const char* expectedStart;
    };
    // With the body limit at 300 ms, each answer comes later than that. The first row follows the
    // limit and fails at 300; the second answers at 500, between 300 and 800, so only its own
    // limit can have applied; the third has no limit to hit.
    const Row rows[] = {
        {"-1 as the body time-out", -1, 700, "HTTP/1.1 504 Gateway Timeout"},
        {"800 lets an answer at 500 through", 800, 500, "HTTP/1.1 200 OK"},
        {"0 waits for an answer at 700", 0, 700, "HTTP/1.1 200 OK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ry::test::runInLoop([&] {
            RyHttpServerTimeouts timeouts;
            timeouts.bodyTimeoutMs = 300;
            timeouts.handlerTimeoutMs = row.handlerTimeoutMs;
            Rig rig(RyHttpServerLimits(), timeouts);
            const int after = row.answerAfterMs;
            rig.table.addAsyncRoute("slow", "GET", "/slow", [after](const RyHttpRequest&, RyHttpResponder r) {
                RyTimer::singleShot(after, [r] { r(plain("slow")); });
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/slow")));
            // Waits only for the start of the expected answer and not for the close, as the two
            // 200 rows need not end the connection.
            const std::string got = rig.peer.readUntilContains(row.expectedStart);
            EXPECT_NE(got.find(row.expectedStart), std::string::npos) << got;
        });
    }
}

TEST(RyHttpSessionTest, WriteTimeoutOnAnUnreadResponse)
{
    ry::test::runInLoop([] {  // building 64 MiB is slow under the sanitizers
        LogLines warnings("[RyHttpSession] write timeout, closing");
        RyHttpServerTimeouts timeouts;
        timeouts.writeTimeoutMs = 300;
        Rig rig(RyHttpServerLimits(), timeouts);
        // 64 MiB is far more than the socket buffers on both ends take in, so with a peer that
        // doesn't read, output must be left waiting.
        rig.table.addRoute("GET", "/big", [](const RyHttpRequest&) { return plain(std::string(64u << 20, 'z')); });
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/big")));
        // The loop runs without a read on the peer, since a read would drain the buffers and let
        // the write move on. The 20 s allowance covers building the body, not the 300 ms limit.
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.closedCalls == 1; }, "the write time-out", 20000));
        EXPECT_EQ(warnings.count(), 1);
    }, std::chrono::milliseconds(30000));
}

// A peer that reads nothing: what the connection holds when the write
// time-out ends it is bounded by one file piece in the socket's buffer and the
// kernel's unsent bound, not by the 2 MiB default slice and the kernel's
// megabytes of send buffer.
TEST(RyHttpSessionTest, UnreadFileBodyIsBoundedAtTheWriteTimeout)
{
    // mkdtemp writes the final name into this array, so it has to be a writable buffer and not a
    // pointer to a literal.
    char dir[] = "/tmp/ry_http_unread_XXXXXX";
    const std::string folder = ::mkdtemp(dir);
    const std::string path = folder + "/sparse.bin";
    const std::uint64_t size = 64ull << 20;
    { std::ofstream create(path, std::ios::binary); }
    // Growing the empty file by truncate gives it its 64 MiB length without writing any data, so
    // the test costs next to no disk space or time.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    ry::test::runInLoop(
        [&] {
            RyHttpServerTimeouts timeouts;
            timeouts.writeTimeoutMs = 300;
            Rig rig(RyHttpServerLimits(), timeouts);
            rig.table.addRoute("GET", "/file", [&](const RyHttpRequest&) {
                RyHttpResponse r;
                r.fileBody = true;
                r.filePath = RyString(path);
                r.fileLength = size;
                return r;
            });
            // -1 stands for "the warning never came" and so stays distinct from a real count of 0
            // bytes waiting.
            std::int64_t pendingAtTimeout = -1;
            std::int64_t writtenAtTimeout = -1;
            // The counts have to be read at the moment of the warning, because the socket may be
            // gone by the time the loop below notices the close. The callback sees every log line
            // and filters out the one it needs.
            const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
                if (line.find("[RyHttpSession] write timeout, closing") == std::string::npos || !rig.serverSocket)
                    return;
                pendingAtTimeout = static_cast<std::int64_t>(rig.serverSocket->bytesToWrite());
                writtenAtTimeout = static_cast<std::int64_t>(rig.serverSocket->bytesWritten());
            });
            rig.start();
            // Checks that the session itself has set the kernel's unsent bound on its socket; the
            // small written total expected below depends on it.
            EXPECT_EQ(rig.serverSocket->unsentLowWater(), RyHttpSession::kUnsentLowWaterBytes);
            ASSERT_TRUE(rig.peer.send(get("/file")));
            const bool closed = ry::test::loopUntil([&] { return rig.closedCalls == 1; }, "the write time-out", 20000);
            // The callback refers to locals of this lambda, so it must be removed before the next
            // ASSERT, which returns from the lambda on failure.
            RyLogger::instance().removeCallback(id);
            ASSERT_TRUE(closed);
            ASSERT_GE(pendingAtTimeout, 0) << "no write time-out warning";
            // At most one file piece may wait in the socket: the session is expected to hand over
            // the next piece only as the previous one drains.
            EXPECT_LE(pendingAtTimeout, static_cast<std::int64_t>(RyHttpSession::kFilePieceBytes));
            EXPECT_GT(writtenAtTimeout, 0);
            // Less than 1 MiB of the 64 MiB file may have been written. The lower check makes sure
            // that the transfer had begun and didn't stall before its first byte.
            EXPECT_LT(writtenAtTimeout, 1 << 20);
        },
        std::chrono::milliseconds(30000));
    // The file goes first because rmdir removes only an empty directory. A failed ASSERT inside
    // the loop lambda leaves just that lambda, so this cleanup still runs.
    std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

// The pool refuses the session's write continuation (every fiber slot is
// taken when the head's write drains): the rest of the response still goes
// out once the pool has room.
TEST(RyHttpSessionTest, RefusedContinuationStillEndsTheResponse)
{
    ry::test::runInLoop([] {
        Rig rig;
        int refusedFills = 0;
        rig.table.addRoute("GET", "/pieces", [&](const RyHttpRequest&) {
            RyCoreApplication* application = RyCoreApplication::instance();
            // Posts empty jobs until one is refused, so the pool is full when the handler returns
            // its response. The refused post that ends the loop is also the one that is certain to
            // be logged.
            while (application->tryPostOnLane([] {}, 2, false)) {
            }
            ++refusedFills;
            RyHttpResponse r;
            r.chunked = true;
            // Two pieces of 2 and 3 bytes. On the wire each gets its length line, and a
            // zero-length chunk ends the body, which gives the 20 bytes expected below.
            r.chunks = {RyByteArray("ab", 2), RyByteArray("cde", 3)};
            return r;
        });
        LogLines refusals("RyFiberPool saturated; rejecting posted event on lane=2");
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/pieces")));
        const std::string body = "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n";
        // A chunked response has no announced length, so the wait ends when the text ends with the
        // full body. The size test comes first because the unsigned subtraction would wrap around
        // on a shorter text.
        const std::string got = rig.peer.readUntil(
            [&](const std::string& s) { return s.size() >= body.size() && s.compare(s.size() - body.size(), body.size(), body) == 0; },
            5000);
        EXPECT_EQ(refusedFills, 1);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
        // One occurrence means that the retry after the refusal resumed the response and did not
        // send the head again.
        EXPECT_EQ(countOf(got, "transfer-encoding: chunked\r\n"), 1u) << got;
        ASSERT_GE(got.size(), body.size()) << got;
        EXPECT_EQ(got.substr(got.size() - body.size()), body);
        // The fill's own refusal at least (later ones within the second are
        // folded into the next line).
        EXPECT_GE(refusals.count(), 1);
    });
}

// ---- take-over ----------------------------------------------------------------

TEST(RyHttpSessionTest, TakeOver)
{
    struct Case {
        const char* name;
        bool headFirst;
        std::string expectedHead;
    };
    const std::vector<Case> cases = {
        {"immediate form writes nothing", false, ""},
        {"head first", true, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            // The test becomes the socket's owner through this pointer and deletes it at the end
            // of the case.
            RyAbstractSocket* taken = nullptr;
            rig.table.addRoute("GET", "/stream", [&](const RyHttpRequest& request) {
                RyHttpContext context(&request);
                // The callback gets the socket only later, once the session has dealt with the
                // response; that is why the test waits for it below.
                context.takeOverSocket([&](RyAbstractSocket* socket) { taken = socket; }, c.headFirst);
                return context.response;
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/stream")));
            ASSERT_TRUE(ry::test::loopUntil([&] { return taken != nullptr; }, "the hand-over"));
            // Reads for a fixed 50 ms instead of until some text appears, since the immediate form
            // must show that nothing at all is written.
            std::string got = rig.peer.readFor(50);
            EXPECT_EQ(got, c.expectedHead);
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's deletion"));
            EXPECT_EQ(rig.closedCalls, 1);
            EXPECT_TRUE(taken->isOpen());
            // Without a parent the socket is no longer tied to the session's lifetime, which is
            // why it is still open although the session has been deleted.
            EXPECT_EQ(taken->parent(), nullptr);
            EXPECT_TRUE(taken->write(RyString("data: ready\n\n")));
            // The event must arrive exactly as written: once handed over, the stream gets no head
            // and no chunk framing from the session.
            EXPECT_EQ(rig.peer.readUntilContains("ready"), "data: ready\n\n");
            // The stream's output is bounded: a client that stops reading
            // sees writes refused once 1 MiB waits.
            const std::string event(64 * 1024, 'e');
            bool refused = false;
            // Nothing is read between the writes, so they pile up. The cap of 4096 events of 64
            // KiB, 256 MiB in all, only keeps the loop finite if no write is ever refused.
            for (int i = 0; i < 4096 && !refused; ++i)
                refused = !taken->write(RyString(event));
            EXPECT_TRUE(refused);
            auto* tcp = dynamic_cast<RyTcpSocket*>(taken);
            ASSERT_NE(tcp, nullptr);
            // The refused event must not have been queued in part or on top of the limit, so the
            // waiting bytes stay at or below it.
            EXPECT_LE(tcp->bytesToWrite(), RyHttpSession::kTakeOverHighWaterBytes);
            delete taken;
        });
    }
}

TEST(RyHttpSessionTest, DataAfterATakenOverRequestClosesInsteadOfHandingOver)
{
    // What the parser read past the request can no longer reach the new
    // owner: the session refuses the hand-over rather than lose it.
    const std::string upgrade = get("/ws", "upgrade: websocket\r\nconnection: Upgrade\r\n");
    struct Case {
        const char* name;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"a WebSocket frame before the 101", std::string("\x81\x85\x11\x22\x33\x44", 6) + "hello"},
        {"a request queued behind", get("/other")},
        {"a single empty line", "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            LogLines warnings("[RyHttpSession] data after a taken-over request, closing");
            Rig rig;
            int handed = 0;
            rig.table.addRoute("GET", "/ws", [&](const RyHttpRequest& request) {
                RyHttpContext context(&request);
                context.takeOverSocket([&](RyAbstractSocket* socket) {
                    // Must stay at 0 in these cases. If the callback did run, it would own the
                    // socket, so it deletes it.
                    ++handed;
                    delete socket;
                });
                return context.response;
            });
            rig.start();
            // Request and tail go out in one send, so that the parser finds the extra bytes
            // directly behind the request.
            ASSERT_TRUE(rig.peer.send(upgrade + c.tail));
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's end"));
            EXPECT_EQ(rig.peer.readToClose(), "");
            // Either ending is accepted, because TCP may answer with a reset when a socket is
            // closed while input is still unread.
            EXPECT_TRUE(rig.peer.sawClose() || rig.peer.sawReset());
            EXPECT_EQ(handed, 0);
            EXPECT_EQ(warnings.count(), 1);
        });
    }
    // The same request alone is handed over.
    ry::test::runInLoop([&] {
        Rig rig;
        int handed = 0;
        rig.table.addRoute("GET", "/ws", [&](const RyHttpRequest& request) {
            RyHttpContext context(&request);
            context.takeOverSocket([&](RyAbstractSocket* socket) {
                ++handed;
                delete socket;
            });
            return context.response;
        });
        rig.start();
        ASSERT_TRUE(rig.peer.send(upgrade));
        ASSERT_TRUE(ry::test::loopUntil([&] { return handed == 1; }, "the hand-over"));
    });
}

// ---- busy depth, close and construction ------------------------------------------

TEST(RyHttpSessionTest, BusyDepthHoldsDeletionUntilTheHandlerReturns)
{
    struct Case {
        const char* name;
        bool closeSession;  // the session is closed from outside instead of the client leaving
    };
    const std::vector<Case> cases = {
        {"client leaves during a nested wait", false},
        {"session closed during a nested wait", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            bool handlerReturned = false;
            bool closedBeforeReturn = false;
            long long waitedMs = 0;
            rig.table.addAsyncRoute("wait", "GET", "/wait", [&](const RyHttpRequest&, RyHttpResponder r) {
                if (c.closeSession) {
                    // A guarded pointer, as the session may be deleted before the timer fires; the
                    // callback tests it first.
                    RyPointer<RyHttpSession> s = rig.session;
                    RyTimer::singleShot(50, [s] {
                        if (s)
                            s->close();
                    });
                } else {
                    // The reset happens before the nested loop starts, so the session learns of
                    // the lost connection while its handler is still on the stack.
                    rig.peer.resetNow();
                }
                const auto waitStart = std::chrono::steady_clock::now();
                RyEventLoop loop;
                // Runs the loop inside the handler for 200 ms. The close, at once or after 50 ms,
                // falls within that time, and a session deleted then would be gone when the
                // handler returns into it.
                loop.exec(200);
                waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - waitStart).count();
                // Sampled before the answer is given, to show that the end of the session was not
                // reported while the handler still waited.
                closedBeforeReturn = rig.closedCalls != 0;
                // Answers a connection that has already ended; this must have no effect beyond
                // letting the session finish.
                r(plain("late"));
                handlerReturned = true;
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/wait")));
            ASSERT_TRUE(ry::test::loopUntil([&] { return handlerReturned; }, "the handler's return"));
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's deletion"));
            // If the nested loop returned early, the close would come after the handler and the
            // other checks would pass without testing anything. 150 leaves some slack below the
            // 200 ms.
            EXPECT_GE(waitedMs, 150);  // the handler really waited with the loop running
            EXPECT_FALSE(closedBeforeReturn);
            EXPECT_EQ(rig.closedCalls, 1);
        });
    }
}

TEST(RyHttpSessionTest, CloseAndConstruction)
{
    ry::test::runInLoop([] {
        // A second close runs no closed handler.
        {
            Rig rig;
            rig.start();
            // The plain pointer is used again after the first close, which works only because
            // close leaves the deletion to a later turn of the loop.
            RyHttpSession* s = rig.session.data();
            s->close();
            s->close();
            EXPECT_EQ(rig.closedCalls, 1);
            EXPECT_TRUE(rig.peer.readToClose().empty());
        }
        // Without a socket: nothing connected, no timer, deleted later.
        {
            RyHttpRouteTable table;
            // Nobody owns this object: a session without a socket has to delete itself. The
            // guarded pointer turns null when that happens, and the table outlives it in this
            // block.
            RyPointer<RyHttpSession> s =
                new RyHttpSession(nullptr, &table, RyHttpServerLimits(), RyHttpServerTimeouts(), false, 0);
            EXPECT_FALSE(s.isNull());
            EXPECT_EQ(s->socket(), nullptr);
            // No children means that no timer was created, so nothing can fire for a session that
            // never had a connection.
            EXPECT_TRUE(s->children().empty());
            ASSERT_TRUE(ry::test::loopUntil([&] { return s.isNull(); }, "the self-deletion"));
        }
    });
}

// ---- admission ------------------------------------------------------------------

TEST(RyHttpSessionTest, AdmissionTable)
{
    struct Case {
        const char* name;
        std::string request;  // head (and perhaps a little body)
        std::string expectedStart;
        // Set when the client holds its body back until it has seen the interim answer; the test
        // then sends the three bytes itself.
        bool interimContinue;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"refused by the head check before the body",
         "POST /up HTTP/1.1\r\nhost: x\r\ncontent-length: 67108864\r\n\r\nabc", "HTTP/1.1 401 Unauthorized", false,
         true},
        {"above the route limit", "POST /up HTTP/1.1\r\nhost: x\r\nauthorization: ok\r\ncontent-length: 2097152\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large", false, true},
        {"100-continue before the body",
         "POST /up HTTP/1.1\r\nhost: x\r\nauthorization: ok\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n", true, false},
        {"another expectation", "POST /up HTTP/1.1\r\nhost: x\r\nauthorization: ok\r\nexpect: x-foo\r\ncontent-length: 3\r\n\r\n",
         "HTTP/1.1 417 Expectation Failed", false, true},
        {"HTTP/1.0 ignores expect",
         "POST /up HTTP/1.0\r\nauthorization: ok\r\nexpect: 100-continue\r\ncontent-length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            rig.table.addRoute("POST", "/up", [](const RyHttpRequest& r) {
                return plain("got " + std::to_string(r.body.size()));
            });
            rig.start();
            // Installed after the start but before any request is sent, so it judges the only
            // request of the case.
            rig.session->setHeadAdmission([](const RyHttpRequest& head, RyHttpBodyFraming, std::uint64_t,
                                             std::uint64_t& bodyLimit, RyHttpResponse& refusal) {
                if (head.headers.count("authorization") == 0) {
                    refusal = makeTextResponse(401, "Unauthorized", "text/plain; charset=utf-8");
                    return false;
                }
                // Sets the limit for this request to 1,048,576 bytes, so an announced length of
                // 2,097,152 is answered with 413 although no body byte was sent.
                bodyLimit = 1024 * 1024;
                return true;
            });
            ASSERT_TRUE(rig.peer.send(c.request));
            std::string got = rig.peer.readUntilContains(c.expectedStart);
            EXPECT_EQ(got.find(c.expectedStart), 0u) << got;
            if (c.interimContinue) {
                EXPECT_EQ(got, c.expectedStart);  // nothing else before the body
                // Only now does the body follow. "got 3" in the answer shows that the handler
                // received all three bytes after the interim response.
                ASSERT_TRUE(rig.peer.send("abc"));
                got = rig.peer.readUntilContains("got 3");
                EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
            } else {
                EXPECT_EQ(got.find("100 Continue"), std::string::npos);
            }
            if (c.closes) {
                rig.peer.readToClose();
                EXPECT_TRUE(rig.peer.sawClose());
                // A reset could discard the refusal before the client has read it, so the close
                // has to be orderly even where body bytes were sent along with a refused head.
                EXPECT_FALSE(rig.peer.sawReset());
            }
            // The condition covers both sides of the "or": a request is dispatched once if it ends
            // in 200, directly or after a 100, and not at all if it is refused with 401, 413 or
            // 417.
            EXPECT_EQ(rig.dispatched, c.expectedStart.find("200") != std::string::npos || c.interimContinue ? 1 : 0);
        });
    }
}

// ---- back-pressure and fairness ----------------------------------------------------

TEST(RyHttpSessionTest, BackPressureBoundsQueuedBodies)
{
    ry::test::runInLoop(
        [] {
            RyHttpServerLimits limits;
            limits.maxBodyBytes = 1024 * 1024;
            Rig rig(limits);
            std::uint64_t maxQueued = 0;
            int answered = 0;
            rig.table.addAsyncRoute("p", "POST", "/p", [&](const RyHttpRequest& request, RyHttpResponder r) {
                // Samples the queue at each dispatch, while the bodies behind this request are
                // waiting. The session is checked first because its guarded pointer may be null.
                if (RyHttpSession* s = rig.session.data())
                    maxQueued = std::max(maxQueued, RyHttpSessionTestAccess::queuedBodyBytes(*s));
                // The text is built while the request is at hand; the delayed callback then needs
                // only its own copy of the answer.
                RyHttpResponse answer = plain("n=" + std::to_string(++answered) + ";" +
                                              std::to_string(request.body.size()) + ";");
                RyTimer::singleShot(100, [r, answer] { r(answer); });
            });
            rig.start();
            // 512 KiB is half the body limit, so each request is admissible alone while the eight
            // together, 4 MiB, are far more than may be queued.
            const std::size_t each = 512 * 1024;
            std::string all;
            for (int i = 0; i < 8; ++i)
                all += "POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(each) + "\r\n\r\n" +
                       std::string(each, 'p');
            ASSERT_TRUE(rig.peer.send(all));
            std::string got = rig.peer.readUntil([](const std::string& s) { return countOf(s, "n=") >= 8; }, 20000);
            EXPECT_EQ(countOf(got, ";524288;"), 8u);
            // Requests held back by the session must not run into a time-out, since the delay is
            // the server's doing and not the client's.
            EXPECT_EQ(got.find("408"), std::string::npos);
            for (int i = 1; i <= 8; ++i)
                EXPECT_NE(got.find("n=" + std::to_string(i) + ";"), std::string::npos);
            // A body may start while the queue is still under the limit and then go past it, so
            // one body is allowed on top: 1,048,576 + 524,288 = 1,572,864 bytes of the 4,194,304
            // sent.
            EXPECT_LE(maxQueued, limits.maxBodyBytes + each);
        },
        std::chrono::milliseconds(30000));
}

}  // namespace
