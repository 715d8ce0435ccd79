// The answers a session writes: their exact bytes, file and large bodies,
// spooled uploads, pipelined requests in order, and the responder.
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

// ---- exact bytes ------------------------------------------------------------

struct BytesCase {
    const char* name;
    // Builds the response inside the route handler, so a case can set up headers, chunks or a file
    // body in its own way.
    std::function<RyHttpResponse()> answer;
    std::string request;
    std::string expected;
    // Picks the way the answer is read as well as the check on the connection's end: a closing
    // case is read to the close, an open one until enough bytes have come.
    bool closes;
    // The number of "invalid response header dropped" log lines the case must cause.
    int warnings;
};

// Each case runs a fresh session with one route, sends its request as raw bytes and compares the
// complete byte stream that comes back. Header order, letter case and framing are therefore all
// part of what is checked.
TEST(RyHttpSessionTest, ExactBytes)
{
    // Written once, by the initializer of a static, which is also why the capture-less "file
    // range" lambda below may name it. Byte i holds i % 251, so the byte at offset 100 has the
    // value 100, and a slice that starts one byte off differs from the expected one.
    static const std::string filePath = [] {
        char dir[] = "/tmp/ry_http_session_XXXXXX";
        std::string d = ::mkdtemp(dir);
        std::string p = d + "/body.bin";
        std::ofstream out(p, std::ios::binary);
        for (int i = 0; i < 300; ++i)
            out.put(static_cast<char>(i % 251));
        return p;
    }();
    // The 50 bytes from offset 100 to 149, computed from the same formula as the file and not read
    // back from it.
    std::string fileSlice;
    for (int i = 100; i < 150; ++i)
        fileSlice.push_back(static_cast<char>(i % 251));
    // The lengths 10 and 255 are chosen for their chunk size lines: "a" and "ff" in hex, which
    // decimal output could not match.
    const std::string piece10(10, 'a');
    const std::string piece255(255, 'b');

    // One lambda below captures the pieces above by reference. That holds because the table is
    // used up within this function, while those strings are still alive.
    const std::vector<BytesCase> cases = {
        {"five bytes", [] { return plain("hello"); }, get("/r"), okHead(5) + "hello", false, 0},
        {"head request", [] { return plain("hello"); }, "HEAD /r HTTP/1.1\r\nhost: x\r\n\r\n", okHead(5), false, 0},
        {"names lower-cased in byte order, blank name skipped",
         [] {
             // The names go in as X-B and then A-Name and must come out as a-name, x-b. The blank
             // name vanishes without a warning, unlike the bad names of the "injected value" case.
             RyHttpResponse r = plain("");
             r.headers["X-B"] = "2";
             r.headers["A-Name"] = "1";
             r.headers["  "] = "z";
             return r;
         },
         get("/r"), "HTTP/1.1 200 OK\r\na-name: 1\r\nx-b: 2\r\ncontent-length: 0\r\nconnection: keep-alive\r\n\r\n",
         false, 0},
        {"own connection entry",
         [] {
             // The handler's own connection entry takes the place of the session's keep-alive
             // line, so there is one connection header and not two. The value "upgrade" does not
             // make the session close.
             RyHttpResponse r = plain("");
             r.headers["connection"] = "upgrade";
             return r;
         },
         get("/r"), "HTTP/1.1 200 OK\r\nconnection: upgrade\r\ncontent-length: 0\r\n\r\n", false, 0},
        {"chunk sizes in hex, empty piece skipped",
         [&] {
             // The empty piece in the middle must leave no trace: a chunk of size 0 ends a chunked
             // body, so writing it would cut off the 255 bytes behind it.
             RyHttpResponse r;
             r.chunked = true;
             r.chunks = {RyByteArray(piece10.data(), 10), RyByteArray(), RyByteArray(piece255.data(), 255)};
             return r;
         },
         get("/r"),
         "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: keep-alive\r\n\r\na\r\n" + piece10 +
             "\r\nff\r\n" + piece255 + "\r\n0\r\n\r\n",
         false, 0},
        {"chunked without pieces",
         [] {
             // With no pieces the body is just the terminating "0" chunk, which the client still
             // needs to find the end of the answer.
             RyHttpResponse r;
             r.chunked = true;
             return r;
         },
         get("/r"), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: keep-alive\r\n\r\n0\r\n\r\n", false,
         0},
        {"file range",
         [] {
             // Offset 100 and length 50 give a content-length of 50, not the file's 300, and the
             // bytes 100 to 149.
             RyHttpResponse r;
             r.fileBody = true;
             r.filePath = filePath;
             r.fileOffset = 100;
             r.fileLength = 50;
             return r;
         },
         get("/r"), okHead(50) + fileSlice, false, 0},
        {"missing file",
         [] {
             // The file fails to open before any head is written, so the status can still become
             // 500. The length 5 set here is given up for the 19 bytes of the error text, and the
             // connection closes afterwards.
             RyHttpResponse r;
             r.fileBody = true;
             r.filePath = "/nonexistent/ry/file";
             r.fileLength = 5;
             return r;
         },
         get("/r"),
         "HTTP/1.1 500 Internal Server Error\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 19\r\n"
         "connection: close\r\n\r\nUnable to open file",
         true, 0},
        {"HTTP/1.0 closes", [] { return plain("x"); }, "GET /r HTTP/1.0\r\n\r\n", okHead(1, "close") + "x", true, 0},
        {"closeConnection",
         [] {
             // The request is HTTP/1.1 and would keep the connection open; the response's flag
             // alone turns the header to close and ends the connection.
             RyHttpResponse r = plain("x");
             r.closeConnection = true;
             return r;
         },
         get("/r"), okHead(1, "close") + "x", true, 0},
        {"wrong content-length replaced",
         [] {
             // Passing on the 3 would make the client take "hel" as the body and "lo" as the start
             // of the next answer. The real body size, 5, is written in its place.
             RyHttpResponse r = plain("hello");
             r.headers["content-length"] = "3";
             return r;
         },
         get("/r"), okHead(5) + "hello", false, 0},
        {"transfer-encoding on a plain body dropped",
         [] {
             // The body is sent as plain bytes with a content-length, so a transfer-encoding
             // header beside it would announce a framing that is not there.
             RyHttpResponse r = plain("hello");
             r.headers["transfer-encoding"] = "gzip";
             return r;
         },
         get("/r"), okHead(5) + "hello", false, 0},
        {"keep-alive entry while closing",
         [] {
             // The flag outranks the handler's own entry here: the header must say close because
             // the connection really does end.
             RyHttpResponse r = plain("x");
             r.headers["connection"] = "keep-alive";
             r.closeConnection = true;
             return r;
         },
         get("/r"), okHead(1, "close") + "x", true, 0},
        {"injected value and bad name dropped",
         [] {
             // The line break in the value would start a second header line, "x: y", and a space
             // is not allowed in a header name. Both entries are dropped whole, one warning each,
             // which makes the 2 expected below.
             RyHttpResponse r = plain("x");
             r.headers["x-a"] = "1\r\nx: y";
             r.headers["a b"] = "2";
             return r;
         },
         get("/r"), okHead(1) + "x", false, 2},
        {"chunked to HTTP/1.0 goes raw",
         [] {
             // HTTP/1.0 knows no chunked coding, so "abc" and "de" are written back to back
             // without size lines. No content-length is sent either; the close of the connection
             // marks the end of the body.
             RyHttpResponse r;
             r.chunked = true;
             r.chunks = {RyByteArray("abc", 3), RyByteArray("de", 2)};
             return r;
         },
         "GET /r HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nabcde", true, 0},
    };
    // The loop run, the session and the connection are new for each case, so a case that closes
    // its connection does not affect the next.
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            // Set up before the session handles anything, so that its count covers the complete
            // exchange.
            LogLines warnings("[RyHttpSession] invalid response header dropped");
            Rig rig;
            rig.table.addRoute("GET", "/r", [&](const RyHttpRequest&) { return c.answer(); });
            rig.start();
            ASSERT_TRUE(rig.peer.send(c.request));
            // An open connection has no end to read to, so the read stops once as many bytes have
            // arrived as the case expects.
            std::string got = c.closes ? rig.peer.readToClose()
                                       : rig.peer.readUntil([&](const std::string& s) {
                                             return s.size() >= c.expected.size();
                                         });
            // Reads on for a moment after the expected size was reached: surplus bytes, such as a
            // second terminating chunk, would otherwise go unnoticed.
            if (!c.closes)
                got += rig.peer.readFor(50);
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(rig.peer.sawClose(), c.closes);
            // A reset could destroy answer bytes the client has not read yet, so even the closing
            // cases must end in an orderly way.
            EXPECT_FALSE(rig.peer.sawReset());
            EXPECT_EQ(warnings.count(), c.warnings);
        });
    }
}

TEST(RyHttpSessionTest, ClosesWithoutLingeringOnlyWhenTheClientEndedAndSentNothingMore)
{
    // A lingering close (shut down, then read to the peer's end) keeps a
    // reset from destroying the answer while the client may still send; a
    // client that asked for the close and sent nothing after it gets a
    // plain close. Either way it reads the whole answer and no reset.
    // `lingering` -1: whether the answer was still queued when it ended
    // depends on the kernel's buffers, so only the bytes are checked.
    constexpr std::size_t kLargeBody = 16u << 20;
    struct Case {
        const char* name;
        std::string request;
        // Sets closeConnection in the handler. When false, the close comes from the client's
        // request: its connection header, or HTTP/1.0 without keep-alive.
        bool serverCloses;
        std::size_t bodyBytes;
        int lingering;
    };
    // The fourth case differs from the first by a second request in the same send. Those extra
    // bytes after the close request are what turns the expected count from 0 to 1. Just one answer
    // comes back: the read below runs to the close and expects a single head and body.
    const std::vector<Case> cases = {
        {"client asks for the close", get("/r", "connection: close\r\n"), false, 1, 0},
        {"HTTP/1.0 without keep-alive", "GET /r HTTP/1.0\r\n\r\n", false, 1, 0},
        {"server closes a keep-alive connection", get("/r"), true, 1, 1},
        {"client asks for the close and sends more", get("/r", "connection: close\r\n") + get("/r"), false, 1, 1},
        {"client asks for the close of an answer larger than the socket's buffers",
         get("/r", "connection: close\r\n"), false, kLargeBody, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            const std::string body(c.bodyBytes, 'x');
            rig.table.addRoute("GET", "/r", [&](const RyHttpRequest&) {
                RyHttpResponse r = plain(body);
                r.closeConnection = c.serverCloses;
                return r;
            });
            // The count is a static of RyTcpSocket and not tied to this connection, so the case
            // looks at the difference from the value before its session started.
            const int before = RyTcpSocket::lingeringCount();
            rig.start();
            ASSERT_TRUE(rig.peer.send(c.request));
            const std::string got = rig.peer.readToClose();
            // The sizes are compared first, and the contents then go through EXPECT_TRUE, so a
            // failure in the 16 MiB case reports two numbers and a short message and does not
            // print the bodies.
            EXPECT_EQ(got.size(), okHead(body.size(), "close").size() + body.size());
            EXPECT_TRUE(got == okHead(body.size(), "close") + body) << "the answer arrived cut or changed";
            EXPECT_FALSE(rig.peer.sawReset());
            // Looked at after the client has seen the close, when the server has already chosen
            // its kind of close.
            if (c.lingering >= 0)
                EXPECT_EQ(RyTcpSocket::lingeringCount() - before, c.lingering);
        });
    }
}

TEST(RyHttpSessionTest, OneWritePerSmallResponse)
{
    // With Nagle on at the server, a head and body in two writes wait for
    // the client's delayed acknowledgement (about 40 ms) on every request.
    ry::test::runInLoop(
        [] {
            Rig rig;
            rig.table.addRoute("GET", "/r", [](const RyHttpRequest&) { return plain("hello"); });
            rig.start();
            // The session hands out its socket under a more general type; the cast gets at the TCP
            // descriptor that setsockopt needs.
            auto* tcp = dynamic_cast<RyTcpSocket*>(rig.session->socket());
            ASSERT_NE(tcp, nullptr);
            // TCP_NODELAY set to 0 switches Nagle's algorithm on, the condition under which a
            // separately written body would have to wait.
            const int off = 0;
            ASSERT_EQ(::setsockopt(tcp->socketDescriptor(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
            // Each response below one segment's size: one write is one data
            // segment at the peer, a head and body written apart are two.
            const std::int64_t before = ry::test::tcpDataSegmentsReceived(rig.peer.descriptor());
            ASSERT_GE(before, 0) << "the kernel gives no segment counts";
            // The requests go out one at a time, each after the previous answer has been read in
            // full, so two answers cannot share a segment. 300 single writes give 300 data
            // segments, and split ones would give 600. At about 40 ms a request the split form
            // would take some 12 seconds, still inside the 30 second limit below, so the count
            // would report it and not a timeout.
            constexpr int kRequests = 300;
            for (int i = 0; i < kRequests; ++i) {
                ASSERT_TRUE(rig.peer.send(get("/r")));
                ASSERT_EQ(rig.peer.readUntilContains("hello"), okHead(5) + "hello");
            }
            EXPECT_EQ(ry::test::tcpDataSegmentsReceived(rig.peer.descriptor()) - before, kRequests);
        },
        std::chrono::milliseconds(30000));
}

TEST(RyHttpSessionTest, FileSlices)
{
    struct Case {
        const char* name;
        // The slice size a response asks for; 0 means it has no wish of its own.
        std::uint64_t requested;
        // The configured upper limit for a slice, where 0 stands for no limit.
        std::uint64_t maxChunkBytes;
        std::uint64_t expected;
    };
    // Read together the rows give the order of the rules: a request of 1000 is raised to the floor
    // of 4096, one of 1 GiB is cut to the limit of 2097152, and without a limit it is still capped
    // at 16 MiB. A request of 0 yields the limit itself, or 65536 when there is no limit.
    const std::vector<Case> cases = {
        {"default limits", 0, 2097152, 2097152},
        {"floor", 1000, 2097152, 4096},
        {"1 GiB clamped to maxChunkBytes", 1ull << 30, 2097152, 2097152},
        {"no chunk limit: 16 MiB", 1ull << 30, 0, 16u << 20},
        {"no chunk limit, default request", 0, 0, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is a pure calculation reached through the test access class, so no session,
        // socket or loop is needed.
        EXPECT_EQ(RyHttpSessionTestAccess::fileSliceBytes(c.requested, c.maxChunkBytes), c.expected);
    }
}

TEST(RyHttpSessionTest, LargeBodies)
{
    struct Case {
        const char* name;
        std::uint64_t slice;  // file body with this slice request; 0 with memory = in memory
        bool memory;
    };
    // The slice requests reach the size rules from three sides: no request, one below the floor
    // and one above the caps. The bytes the client gets must not depend on the choice.
    const std::vector<Case> cases = {
        {"32 MiB in memory with closeConnection", 0, true},
        {"5 MiB file, default slices", 0, false},
        {"5 MiB file, 1000 requested", 1000, false},
        {"5 MiB file, 1 GiB requested", 1ull << 30, false},
    };
    char dir[] = "/tmp/ry_http_large_XXXXXX";
    const std::string folder = ::mkdtemp(dir);
    const std::string path = folder + "/five.bin";
    // 5 MiB is more than two slices of 2097152 bytes: such slices would cut it into two full ones
    // and a last one of 1048576, so both full and short slices occur.
    std::string five(5u << 20, '\0');
    // The pattern repeats after 251 bytes, and neither 4096 nor 2097152 is a multiple of 251 (the
    // remainders are 80 and 47). A slice that was skipped, repeated or swapped would therefore put
    // wrong values at its place.
    for (std::size_t i = 0; i < five.size(); ++i)
        five[i] = static_cast<char>((i * 131) % 251);
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before a session opens it.
    std::ofstream(path, std::ios::binary).write(five.data(), static_cast<std::streamsize>(five.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop(
            [&] {
                Rig rig;
                // The handler refers to this string by reference, so it has to live until the loop
                // run is over.
                const std::string big = c.memory ? std::string(32u << 20, 'm') : std::string();
                rig.table.addRoute("GET", "/big", [&](const RyHttpRequest&) {
                    RyHttpResponse r;
                    if (c.memory) {
                        r = plain(big);
                        // Closing with 32 MiB still to send checks that the end of the connection
                        // waits until the queued bytes are out.
                        r.closeConnection = true;
                    } else {
                        r.fileBody = true;
                        r.filePath = RyString(path);
                        r.fileLength = five.size();
                        r.fileChunkSize = c.slice;
                    }
                    return r;
                });
                rig.start();
                ASSERT_TRUE(rig.peer.send(get("/big")));
                const std::string& body = c.memory ? big : five;
                const std::string head = okHead(body.size(), c.memory ? "close" : "keep-alive");
                // The closing case is read to the close, which also shows that nothing follows the
                // body. The file cases stay open and stop at the computed size.
                std::string got = c.memory ? rig.peer.readToClose(20000)
                                           : rig.peer.readUntil(
                                                 [&](const std::string& s) { return s.size() >= head.size() + body.size(); },
                                                 20000);
                // This has to stop the case on a mismatch: the compare calls below take positions
                // inside the answer, and one beyond its end would throw.
                ASSERT_EQ(got.size(), head.size() + body.size());
                EXPECT_TRUE(got.compare(0, head.size(), head) == 0);
                EXPECT_TRUE(got.compare(head.size(), body.size(), body) == 0);
                EXPECT_FALSE(rig.peer.sawReset());
            },
            std::chrono::milliseconds(30000));
    }
    // The file goes first, since rmdir removes only an empty folder.
    std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

// The entries of a folder other than "." names (0 when it is missing).
std::size_t entriesIn(const std::string& folder)
{
    std::size_t n = 0;
    // A missing folder gives a null handle and leaves the count at 0, so the tests may ask before
    // the spool folder exists.
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Two uploads are sent on one connection. The first stays at its handler and the second waits
// behind it, so the reset finds one spooled file with the current request and one with a queued
// request.
TEST(RyHttpSessionTest, PeerResetRemovesSpooledFilesOfCurrentAndQueuedRequests)
{
    ry::test::runInLoop([] {
        char dir[] = "/tmp/ry_http_spool_XXXXXX";
        // The subfolder "spool" is only named here, not created by the test, so the files counted
        // in it come from the session.
        const std::string folder = std::string(::mkdtemp(dir)) + "/spool";
        RyHttpServerLimits limits;
        limits.streamMultipartToDisk = true;
        limits.multipartTempDir = RyString(folder);
        Rig rig(limits);
        int seen = 0;
        // The responder is taken by value and dropped without a call, so request 1 remains the
        // current one and request 2 cannot move up.
        rig.table.addAsyncRoute("up", "POST", "/up", [&](const RyHttpRequest& r, RyHttpResponder) {
            ++seen;  // never answers
            EXPECT_TRUE(!r.multipartParts.empty() && r.multipartParts[0].storedOnDisk);
        });
        rig.start();
        // One multipart file part of 10000 bytes with the boundary "b". The content-length below
        // is taken from the finished string, so the delimiter lines are included.
        const std::string body = "--b\r\ncontent-disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
                                 std::string(10000, 'f') + "\r\n--b--\r\n";
        const std::string request = "POST /up HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b\r\n"
                                    "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(rig.peer.send(request + request));
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen == 1; }, "the first upload at the handler"));
        auto filesIn = [&] { return entriesIn(folder); };
        // The reset has to wait for both files. With one file on disk, the cleanup for the queued
        // request would not be tested.
        ASSERT_TRUE(ry::test::loopUntil([&] { return filesIn() == 2; }, "both bodies spooled"));
        rig.peer.resetNow();
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.closedCalls == 1; }, "the close"));
        // Checked right after the close was reported, with no further waiting: the files must be
        // gone by the time the owner hears of the close.
        EXPECT_EQ(filesIn(), 0u);
        // Still 1: the queued upload is discarded with the connection and does not reach the
        // handler.
        EXPECT_EQ(seen, 1);
    });
}

// The spool files are gone before the answer's first byte: one answer the
// peer does not read (so it cannot have been flushed), one that sends the
// spooled file itself back as a file body.
TEST(RyHttpSessionTest, SpoolFilesGoBeforeTheAnswer)
{
    struct Case {
        const char* name;
        // True makes the handler return the part's temporary file as a file body; false makes it
        // return 4 MiB from memory.
        bool echoFile;
    };
    const std::vector<Case> cases = {{"unread 4 MiB answer", false}, {"the spooled file as the body", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            char dir[] = "/tmp/ry_http_spool_XXXXXX";
            const std::string base = ::mkdtemp(dir);
            const std::string folder = base + "/spool";
            RyHttpServerLimits limits;
            limits.streamMultipartToDisk = true;
            limits.multipartTempDir = RyString(folder);
            Rig rig(limits);
            auto filesIn = [&] { return entriesIn(folder); };
            int answered = 0;
            // Taken inside the handler, to prove that a file was there at that time. Without it
            // the later count of 0 would also hold if nothing had been spooled.
            std::size_t spooledAtHandler = 0;
            rig.table.addRoute("POST", "/up", [&](const RyHttpRequest& r) {
                spooledAtHandler = filesIn();
                ++answered;
                RyHttpResponse response;
                if (c.echoFile && !r.multipartParts.empty()) {
                    response.fileBody = true;
                    // The response names the very file that is removed with the request, so the
                    // session must have hold of its contents before it deletes it.
                    response.filePath = r.multipartParts[0].tempFilePath;
                    response.fileLength = r.multipartParts[0].size;
                } else {
                    // Large enough to stay partly unsent, because the test reads nothing from the
                    // connection in this case.
                    response = plain(std::string(4u << 20, 'a'));
                }
                return response;
            });
            rig.start();
            const std::string data(10000, 'f');
            const std::string body = "--b\r\ncontent-disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
                                     data + "\r\n--b--\r\n";
            ASSERT_TRUE(rig.peer.send("POST /up HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b\r\n"
                                      "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
            ASSERT_TRUE(ry::test::loopUntil([&] { return answered == 1; }, "the upload at the handler"));
            EXPECT_EQ(spooledAtHandler, 1u);
            // Nothing has been read by the client yet, so the files cannot have been left for a
            // cleanup after the answer is flushed.
            EXPECT_EQ(filesIn(), 0u);
            if (c.echoFile) {
                // The file's name is already gone, yet its 10000 bytes must still arrive. POSIX
                // keeps an unlinked file readable through a descriptor that is already open.
                const std::string answer = rig.peer.readUntilContains(data);
                EXPECT_NE(answer.find(okHead(data.size()) + data), std::string::npos);
            }
            ::rmdir(folder.c_str());
            ::rmdir(base.c_str());
        });
    }
}

// ---- pipelining, order and deferred errors ------------------------------------

void addSequenceEcho(Rig& rig, int delayMs)
{
    // The delay is captured by value, because the handler runs long after this function has
    // returned.
    rig.table.addAsyncRoute("seq", "GET", "/seq", [delayMs](const RyHttpRequest& request, RyHttpResponder responder) {
        RyHttpResponse r = plain("seq=" + request.headers.at("x-seq").toStdString() + ";");
        // Calls the responder before the handler returns, so the session has to cope with an
        // answer given during its own dispatch.
        if (delayMs == 0) {
            responder(r);
            return;
        }
        // The timer's lambda holds copies of the responder and the finished response. The request
        // is a reference passed to the handler, so its header is read before the wait and not
        // after it.
        RyTimer::singleShot(delayMs, [responder, r] { responder(r); });
    });
}

// The sequence echo with request 1's answer held in `release` until the
// case calls it: what arrives meanwhile waits behind it, however slowly a
// loaded machine writes it.
void addHeldSequenceEcho(Rig& rig, std::function<void()>& release)
{
    // Holds a reference to the caller's function object, which must therefore outlive the rig
    // whose route table keeps this handler.
    rig.table.addAsyncRoute("seq", "GET", "/seq", [&release](const RyHttpRequest& request, RyHttpResponder responder) {
        const std::string seq = request.headers.at("x-seq").toStdString();
        RyHttpResponse r = plain("seq=" + seq + ";");
        if (seq == "1") {
            // The answer is ready but stays unsent until the test calls the stored function, so
            // the wait ends on an event and not on a timer.
            release = [responder, r] { responder(r); };
            return;
        }
        responder(r);
    });
}

// Both ends are included: seqRequests(2, 9) is eight complete requests in one string, numbered
// through their x-seq header.
std::string seqRequests(int from, int to)
{
    std::string all;
    for (int i = from; i <= to; ++i)
        all += get("/seq", "x-seq: " + std::to_string(i) + "\r\n");
    return all;
}

// The bodies in request order without their heads: expectedSeq(1, 2) is "seq=1;seq=2;".
std::string expectedSeq(int from, int to)
{
    std::string all;
    for (int i = from; i <= to; ++i)
        all += "seq=" + std::to_string(i) + ";";
    return all;
}

// Drops the heads and any error answer, keeping the pieces from "seq=" to the next ';'. From two
// answers followed by a 400 it returns "seq=1;seq=2;". A last body whose ';' has not arrived yet
// is shorter than the expected one, so a wait on the size goes on.
std::string bodiesOf(const std::string& stream)
{
    std::string bodies;
    for (std::size_t at = stream.find("seq="); at != std::string::npos; at = stream.find("seq=", at + 1))
        bodies += stream.substr(at, stream.find(';', at) - at + 1);
    return bodies;
}

TEST(RyHttpSessionTest, PipeliningAnswers)
{
    struct Case {
        const char* name;
        // Request 1's handler answers only after every write (else at once).
        bool slowFirst;
        std::vector<std::string> writes;
        std::string bodies;
        bool endsWithTooMany;
        bool closes;
    };
    // The limit is 16 waiting requests, not counting one already at its handler. In the slow cases
    // request 1 is there, and 2 to 9 and 10 to 17 make 8 + 8 = 16 waiting; request 18 is the 17th
    // and draws the 400. When 17 arrive in one read, the 16 before the last are answered and the
    // last one is refused.
    const std::vector<Case> cases = {
        {"16 in one write, in order", false, {seqRequests(1, 16)}, expectedSeq(1, 16), false, false},
        {"17 in one read: the 16 answers, then the 400", false, {seqRequests(1, 17)}, expectedSeq(1, 16), true, true},
        {"16 waiting behind a slow handler", true, {seqRequests(1, 1), seqRequests(2, 9), seqRequests(10, 17)},
         expectedSeq(1, 17), false, false},
        {"a 17th waiting: the 17 answers, then the 400", true,
         {seqRequests(1, 1), seqRequests(2, 9), seqRequests(10, 17), seqRequests(18, 18)}, expectedSeq(1, 17), true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop(
            [&] {
                // Declared before the rig, whose handler holds it.
                std::function<void()> releaseFirst;
                Rig rig;
                if (c.slowFirst)
                    addHeldSequenceEcho(rig, releaseFirst);
                else
                    addSequenceEcho(rig, 0);
                std::string got;
                if (c.writes.size() == 1) {
                    // Written before the session starts: its first read takes it all.
                    ASSERT_TRUE(rig.peer.send(c.writes[0]));
                    // Gives the bytes time to reach the server's socket before the session begins
                    // to read.
                    ry::test::spinLoop(20);
                    rig.start();
                } else {
                    rig.start();
                    // The short read after each write lets the session take it in before the next
                    // one is sent, so the queue fills over several reads.
                    for (const std::string& w : c.writes) {
                        ASSERT_TRUE(rig.peer.send(w));
                        got += rig.peer.readFor(40);
                    }
                }
                if (c.slowFirst) {
                    // The function is empty until request 1 has reached its handler, and calling
                    // an empty std::function throws.
                    ASSERT_TRUE(ry::test::loopUntil([&] { return bool(releaseFirst); }, "request 1 at its handler"));
                    // Later requests have long been received by now, but an answer to one of them
                    // ahead of request 1 would break the order HTTP/1.1 requires.
                    EXPECT_EQ(bodiesOf(got), "") << "answered before request 1";
                    releaseFirst();
                }
                if (c.closes) {
                    got += rig.peer.readToClose(15000);
                } else {
                    // What earlier reads returned is put in front of the new bytes, since a body
                    // may be split between two reads.
                    got += rig.peer.readUntil(
                        [&](const std::string& s) { return bodiesOf(got + s).size() >= c.bodies.size(); }, 15000);
                }
                EXPECT_EQ(bodiesOf(got), c.bodies);
                const std::size_t tooMany = got.find("Too many pipelined requests");
                EXPECT_EQ(tooMany != std::string::npos, c.endsWithTooMany);
                if (c.endsWithTooMany) {
                    // Looks backwards from the message for the 400 status line and, from the end,
                    // for the last status line of the stream. Equal positions mean that the
                    // message belongs to the 400 and that no other answer follows.
                    EXPECT_EQ(got.rfind("HTTP/1.1 400 Bad Request", tooMany), got.rfind("HTTP/1.1 "));
                }
                EXPECT_EQ(rig.peer.sawClose(), c.closes);
                EXPECT_FALSE(rig.peer.sawReset());
            },
            std::chrono::milliseconds(30000));
    }
}

TEST(RyHttpSessionTest, DeferredErrors)
{
    struct Case {
        const char* name;
        // How long the handler holds each answer; 0 answers within the handler.
        int delayMs;
        std::vector<std::string> writes;
        std::string bodies;
    };
    // The header line has no colon, which makes the request malformed although its request line is
    // valid.
    const std::string bad = "GET /seq HTTP/1.1\r\nbad header\r\n\r\n";
    // With a delay of 200 the malformed request arrives while answer 1 is still outstanding, so
    // its error has to be kept back. In the last case it must wait for request 2 as well, which
    // has not been answered either.
    const std::vector<Case> cases = {
        {"complete and malformed in one read: answer 1, then the 400", 0, {seqRequests(1, 1) + bad},
         expectedSeq(1, 1)},
        {"answer 1 complete, then the 400", 200, {seqRequests(1, 1), bad}, expectedSeq(1, 1)},
        {"a request queued earlier is answered before the 400", 200, {seqRequests(1, 1), seqRequests(2, 2), bad},
         expectedSeq(1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            addSequenceEcho(rig, c.delayMs);
            rig.start();
            std::string got;
            // Each short read separates a write from the next, and it is much shorter than the 200
            // ms delay, so the bad bytes come before the first answer is due.
            for (const std::string& w : c.writes) {
                ASSERT_TRUE(rig.peer.send(w));
                got += rig.peer.readFor(30);
            }
            got += rig.peer.readToClose();
            EXPECT_EQ(bodiesOf(got), c.bodies);
            // A hard stop, because the substr below subtracts from the size: an answer containing
            // this status line is long enough for that not to wrap.
            ASSERT_NE(got.find("HTTP/1.1 400 Bad Request"), std::string::npos);
            EXPECT_EQ(got.find("HTTP/1.1 400"), got.rfind("HTTP/1.1 "));  // the 400 comes last
            EXPECT_EQ(got.substr(got.size() - std::strlen("Malformed header")), "Malformed header");
            EXPECT_FALSE(rig.peer.sawReset());
        });
    }
}

// ---- the responder ------------------------------------------------------------

TEST(RyHttpSessionTest, ResponderTable)
{
    struct Case {
        const char* name;
        // Answers request `n` through `responder`; the kept responders of
        // earlier requests are in `kept`.
        std::function<void(int n, RyHttpResponder responder, std::vector<RyHttpResponder>& kept)> handle;
        std::string bodies;
    };
    // Both requests of a case arrive in one send, and every case expects the same two answers: an
    // extra or late call must neither add an answer nor take the place of another request's.
    const std::vector<Case> cases = {
        {"called twice",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>&) {
             // The second call comes while the handler is still running and must have no effect:
             // request 2 gets its own answer and not "seq=twice;".
             r(plain("seq=" + std::to_string(n) + ";"));
             r(plain("seq=twice;"));
         },
         "seq=1;seq=2;"},
        {"request 1's responder after request 2's dispatch",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>& kept) {
             // Request 1's responder is stored during the first run, so at(0) finds it in the
             // second. Its late call must not be taken for another answer to request 2, even
             // though the connection is the same.
             r(plain("seq=" + std::to_string(n) + ";"));
             if (n == 2)
                 kept.at(0)(plain("seq=late;"));
             kept.push_back(r);
         },
         "seq=1;seq=2;"},
        {"from a std::thread",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>&) {
             // The thread gets copies of the responder and the number, because it is detached and
             // may still run after the handler has returned. The answer then has to find its way
             // from that thread to the session.
             std::thread([r, n] { r(plain("seq=" + std::to_string(n) + ";")); }).detach();
         },
         "seq=1;seq=2;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            Rig rig;
            std::vector<RyHttpResponder> kept;
            int n = 0;
            rig.table.addAsyncRoute("a", "GET", "/seq", [&](const RyHttpRequest&, RyHttpResponder responder) {
                // Counts the dispatches, so n is 1 for the first request and 2 for the second.
                c.handle(++n, std::move(responder), kept);
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(seqRequests(1, 2)));
            std::string got = rig.peer.readUntil([](const std::string& s) { return countOf(s, "seq=") >= 2; });
            // Reads on after the second body, since a stray third answer would arrive behind it.
            got += rig.peer.readFor(100);
            EXPECT_EQ(bodiesOf(got), c.bodies);
            // Counts status lines as well, which would reveal an additional answer whose body has
            // no "seq=" in it.
            EXPECT_EQ(countOf(got, "HTTP/1.1 "), 2u);
        });
    }
}

}  // namespace
