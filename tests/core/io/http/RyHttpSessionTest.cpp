#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpSession.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/base/RyLogger.h"
#include "core/runtime/RyTimer.h"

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

class RyHttpSessionTestAccess {
public:
    static std::uint64_t queuedBodyBytes(const RyHttpSession& session) { return session.queuedBodyBytes_(); }
    static std::uint64_t fileSliceBytes(std::uint64_t requested, std::uint64_t maxChunkBytes)
    {
        return RyHttpSession::fileSliceBytes_(requested, maxChunkBytes);
    }
    static void runTimeoutWatch(RyHttpSession& session) { session.onTimeoutWatch_(); }
};

namespace {

using ry::test::RawHttpPeer;

// Lines of one log text while alive.
class LogLines {
public:
    explicit LogLines(std::string needle) : needle_(std::move(needle))
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(needle_) == std::string::npos)
                return;
            std::lock_guard<std::mutex> hold(mutex_);
            ++count_;
        });
    }
    ~LogLines() { RyLogger::instance().removeCallback(id_); }
    int count()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return count_;
    }

private:
    std::string needle_;
    std::int64_t id_ = 0;
    std::mutex mutex_;
    int count_ = 0;
};

// One session over a raw loopback peer; the session's requests go through
// the route table (asynchronous routes included).
struct Rig {
    explicit Rig(RyHttpServerLimits limits = RyHttpServerLimits(),
                 RyHttpServerTimeouts timeouts = RyHttpServerTimeouts())
        : limits(limits), timeouts(timeouts)
    {
    }
    ~Rig()
    {
        if (RyHttpSession* s = session.data()) {
            s->close();
        }
        ry::test::spinLoop(5);
    }

    void start(bool viaHandler = true)
    {
        auto* socket = peer.takeServerSocket();
        serverSocket = socket;
        auto* s = new RyHttpSession(socket, &table, limits, timeouts, false, 8080);
        session = s;
        if (viaHandler) {
            s->setRequestHandler([this](RyHttpRequest&& request, RyHttpResponder responder) {
                ++dispatched;
                table.dispatch(request, responder);
                return std::shared_ptr<RyHttpExchange>();
            });
        }
        s->setClosedHandler([this](RyHttpSession* closing) {
            ++closedCalls;
            closing->deleteLater();
        });
        s->onReadyRead();
    }

    RyHttpServerLimits limits;
    RyHttpServerTimeouts timeouts;
    RyHttpRouteTable table;
    RawHttpPeer peer;
    RyPointer<RyHttpSession> session;
    RyTcpSocket* serverSocket = nullptr;  // the session's; valid until it closes
    int closedCalls = 0;
    int dispatched = 0;
};

RyHttpResponse plain(const std::string& body)
{
    RyHttpResponse response;
    response.body = RyByteArray(body.data(), body.size());
    return response;
}

std::string okHead(std::size_t length, const char* connection = "keep-alive")
{
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) + "\r\nconnection: " + connection +
           "\r\n\r\n";
}

std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nhost: x\r\n" + extra + "\r\n";
}

std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// ---- exact bytes ------------------------------------------------------------

struct BytesCase {
    const char* name;
    std::function<RyHttpResponse()> answer;
    std::string request;
    std::string expected;
    bool closes;
    int warnings;
};

TEST(RyHttpSessionTest, ExactBytes)
{
    static const std::string filePath = [] {
        char dir[] = "/tmp/ry_http_session_XXXXXX";
        std::string d = ::mkdtemp(dir);
        std::string p = d + "/body.bin";
        std::ofstream out(p, std::ios::binary);
        for (int i = 0; i < 300; ++i)
            out.put(static_cast<char>(i % 251));
        return p;
    }();
    std::string fileSlice;
    for (int i = 100; i < 150; ++i)
        fileSlice.push_back(static_cast<char>(i % 251));
    const std::string piece10(10, 'a');
    const std::string piece255(255, 'b');

    const std::vector<BytesCase> cases = {
        {"five bytes", [] { return plain("hello"); }, get("/r"), okHead(5) + "hello", false, 0},
        {"head request", [] { return plain("hello"); }, "HEAD /r HTTP/1.1\r\nhost: x\r\n\r\n", okHead(5), false, 0},
        {"names lower-cased in byte order, blank name skipped",
         [] {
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
             RyHttpResponse r = plain("");
             r.headers["connection"] = "upgrade";
             return r;
         },
         get("/r"), "HTTP/1.1 200 OK\r\nconnection: upgrade\r\ncontent-length: 0\r\n\r\n", false, 0},
        {"chunk sizes in hex, empty piece skipped",
         [&] {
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
             RyHttpResponse r;
             r.chunked = true;
             return r;
         },
         get("/r"), "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\nconnection: keep-alive\r\n\r\n0\r\n\r\n", false,
         0},
        {"file range",
         [] {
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
             RyHttpResponse r = plain("x");
             r.closeConnection = true;
             return r;
         },
         get("/r"), okHead(1, "close") + "x", true, 0},
        {"wrong content-length replaced",
         [] {
             RyHttpResponse r = plain("hello");
             r.headers["content-length"] = "3";
             return r;
         },
         get("/r"), okHead(5) + "hello", false, 0},
        {"transfer-encoding on a plain body dropped",
         [] {
             RyHttpResponse r = plain("hello");
             r.headers["transfer-encoding"] = "gzip";
             return r;
         },
         get("/r"), okHead(5) + "hello", false, 0},
        {"keep-alive entry while closing",
         [] {
             RyHttpResponse r = plain("x");
             r.headers["connection"] = "keep-alive";
             r.closeConnection = true;
             return r;
         },
         get("/r"), okHead(1, "close") + "x", true, 0},
        {"injected value and bad name dropped",
         [] {
             RyHttpResponse r = plain("x");
             r.headers["x-a"] = "1\r\nx: y";
             r.headers["a b"] = "2";
             return r;
         },
         get("/r"), okHead(1) + "x", false, 2},
        {"chunked to HTTP/1.0 goes raw",
         [] {
             RyHttpResponse r;
             r.chunked = true;
             r.chunks = {RyByteArray("abc", 3), RyByteArray("de", 2)};
             return r;
         },
         "GET /r HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nabcde", true, 0},
    };
    for (const BytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop([&] {
            LogLines warnings("[RyHttpSession] invalid response header dropped");
            Rig rig;
            rig.table.addRoute("GET", "/r", [&](const RyHttpRequest&) { return c.answer(); });
            rig.start();
            ASSERT_TRUE(rig.peer.send(c.request));
            std::string got = c.closes ? rig.peer.readToClose()
                                       : rig.peer.readUntil([&](const std::string& s) {
                                             return s.size() >= c.expected.size();
                                         });
            if (!c.closes)
                got += rig.peer.readFor(50);
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(rig.peer.sawClose(), c.closes);
            EXPECT_FALSE(rig.peer.sawReset());
            EXPECT_EQ(warnings.count(), c.warnings);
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
            auto* tcp = dynamic_cast<RyTcpSocket*>(rig.session->socket());
            ASSERT_NE(tcp, nullptr);
            const int off = 0;
            ASSERT_EQ(::setsockopt(tcp->socketDescriptor(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
            // Each response below one segment's size: one write is one data
            // segment at the peer, a head and body written apart are two.
            const std::int64_t before = ry::test::tcpDataSegmentsReceived(rig.peer.descriptor());
            ASSERT_GE(before, 0) << "the kernel gives no segment counts";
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
        std::uint64_t requested;
        std::uint64_t maxChunkBytes;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"default limits", 0, 2097152, 2097152},
        {"floor", 1000, 2097152, 4096},
        {"1 GiB clamped to maxChunkBytes", 1ull << 30, 2097152, 2097152},
        {"no chunk limit: 16 MiB", 1ull << 30, 0, 16u << 20},
        {"no chunk limit, default request", 0, 0, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
    const std::vector<Case> cases = {
        {"32 MiB in memory with closeConnection", 0, true},
        {"5 MiB file, default slices", 0, false},
        {"5 MiB file, 1000 requested", 1000, false},
        {"5 MiB file, 1 GiB requested", 1ull << 30, false},
    };
    char dir[] = "/tmp/ry_http_large_XXXXXX";
    const std::string folder = ::mkdtemp(dir);
    const std::string path = folder + "/five.bin";
    std::string five(5u << 20, '\0');
    for (std::size_t i = 0; i < five.size(); ++i)
        five[i] = static_cast<char>((i * 131) % 251);
    std::ofstream(path, std::ios::binary).write(five.data(), static_cast<std::streamsize>(five.size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ry::test::runInLoop(
            [&] {
                Rig rig;
                const std::string big = c.memory ? std::string(32u << 20, 'm') : std::string();
                rig.table.addRoute("GET", "/big", [&](const RyHttpRequest&) {
                    RyHttpResponse r;
                    if (c.memory) {
                        r = plain(big);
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
                std::string got = c.memory ? rig.peer.readToClose(20000)
                                           : rig.peer.readUntil(
                                                 [&](const std::string& s) { return s.size() >= head.size() + body.size(); },
                                                 20000);
                ASSERT_EQ(got.size(), head.size() + body.size());
                EXPECT_TRUE(got.compare(0, head.size(), head) == 0);
                EXPECT_TRUE(got.compare(head.size(), body.size(), body) == 0);
                EXPECT_FALSE(rig.peer.sawReset());
            },
            std::chrono::milliseconds(30000));
    }
    std::remove(path.c_str());
    ::rmdir(folder.c_str());
}

// The entries of a folder other than "." names (0 when it is missing).
std::size_t entriesIn(const std::string& folder)
{
    std::size_t n = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

TEST(RyHttpSessionTest, PeerResetRemovesSpooledFilesOfCurrentAndQueuedRequests)
{
    ry::test::runInLoop([] {
        char dir[] = "/tmp/ry_http_spool_XXXXXX";
        const std::string folder = std::string(::mkdtemp(dir)) + "/spool";
        RyHttpServerLimits limits;
        limits.streamMultipartToDisk = true;
        limits.multipartTempDir = RyString(folder);
        Rig rig(limits);
        int seen = 0;
        rig.table.addAsyncRoute("up", "POST", "/up", [&](const RyHttpRequest& r, RyHttpResponder) {
            ++seen;  // never answers
            EXPECT_TRUE(!r.multipartParts.empty() && r.multipartParts[0].storedOnDisk);
        });
        rig.start();
        const std::string body = "--b\r\ncontent-disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n" +
                                 std::string(10000, 'f') + "\r\n--b--\r\n";
        const std::string request = "POST /up HTTP/1.1\r\nhost: x\r\ncontent-type: multipart/form-data; boundary=b\r\n"
                                    "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_TRUE(rig.peer.send(request + request));
        ASSERT_TRUE(ry::test::loopUntil([&] { return seen == 1; }, "the first upload at the handler"));
        auto filesIn = [&] { return entriesIn(folder); };
        ASSERT_TRUE(ry::test::loopUntil([&] { return filesIn() == 2; }, "both bodies spooled"));
        rig.peer.resetNow();
        ASSERT_TRUE(ry::test::loopUntil([&] { return rig.closedCalls == 1; }, "the close"));
        EXPECT_EQ(filesIn(), 0u);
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
            std::size_t spooledAtHandler = 0;
            rig.table.addRoute("POST", "/up", [&](const RyHttpRequest& r) {
                spooledAtHandler = filesIn();
                ++answered;
                RyHttpResponse response;
                if (c.echoFile && !r.multipartParts.empty()) {
                    response.fileBody = true;
                    response.filePath = r.multipartParts[0].tempFilePath;
                    response.fileLength = r.multipartParts[0].size;
                } else {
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
            EXPECT_EQ(filesIn(), 0u);
            if (c.echoFile) {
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
    rig.table.addAsyncRoute("seq", "GET", "/seq", [delayMs](const RyHttpRequest& request, RyHttpResponder responder) {
        RyHttpResponse r = plain("seq=" + request.headers.at("x-seq").toStdString() + ";");
        if (delayMs == 0) {
            responder(r);
            return;
        }
        RyTimer::singleShot(delayMs, [responder, r] { responder(r); });
    });
}

// The sequence echo with request 1's answer held in `release` until the
// case calls it: what arrives meanwhile waits behind it, however slowly a
// loaded machine writes it.
void addHeldSequenceEcho(Rig& rig, std::function<void()>& release)
{
    rig.table.addAsyncRoute("seq", "GET", "/seq", [&release](const RyHttpRequest& request, RyHttpResponder responder) {
        const std::string seq = request.headers.at("x-seq").toStdString();
        RyHttpResponse r = plain("seq=" + seq + ";");
        if (seq == "1") {
            release = [responder, r] { responder(r); };
            return;
        }
        responder(r);
    });
}

std::string seqRequests(int from, int to)
{
    std::string all;
    for (int i = from; i <= to; ++i)
        all += get("/seq", "x-seq: " + std::to_string(i) + "\r\n");
    return all;
}

std::string expectedSeq(int from, int to)
{
    std::string all;
    for (int i = from; i <= to; ++i)
        all += "seq=" + std::to_string(i) + ";";
    return all;
}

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
                    ry::test::spinLoop(20);
                    rig.start();
                } else {
                    rig.start();
                    for (const std::string& w : c.writes) {
                        ASSERT_TRUE(rig.peer.send(w));
                        got += rig.peer.readFor(40);
                    }
                }
                if (c.slowFirst) {
                    ASSERT_TRUE(ry::test::loopUntil([&] { return bool(releaseFirst); }, "request 1 at its handler"));
                    EXPECT_EQ(bodiesOf(got), "") << "answered before request 1";
                    releaseFirst();
                }
                if (c.closes) {
                    got += rig.peer.readToClose(15000);
                } else {
                    got += rig.peer.readUntil(
                        [&](const std::string& s) { return bodiesOf(got + s).size() >= c.bodies.size(); }, 15000);
                }
                EXPECT_EQ(bodiesOf(got), c.bodies);
                const std::size_t tooMany = got.find("Too many pipelined requests");
                EXPECT_EQ(tooMany != std::string::npos, c.endsWithTooMany);
                if (c.endsWithTooMany) {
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
        int delayMs;
        std::vector<std::string> writes;
        std::string bodies;
    };
    const std::string bad = "GET /seq HTTP/1.1\r\nbad header\r\n\r\n";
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
            for (const std::string& w : c.writes) {
                ASSERT_TRUE(rig.peer.send(w));
                got += rig.peer.readFor(30);
            }
            got += rig.peer.readToClose();
            EXPECT_EQ(bodiesOf(got), c.bodies);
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
    const std::vector<Case> cases = {
        {"called twice",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>&) {
             r(plain("seq=" + std::to_string(n) + ";"));
             r(plain("seq=twice;"));
         },
         "seq=1;seq=2;"},
        {"request 1's responder after request 2's dispatch",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>& kept) {
             r(plain("seq=" + std::to_string(n) + ";"));
             if (n == 2)
                 kept.at(0)(plain("seq=late;"));
             kept.push_back(r);
         },
         "seq=1;seq=2;"},
        {"from a std::thread",
         [](int n, RyHttpResponder r, std::vector<RyHttpResponder>&) {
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
                c.handle(++n, std::move(responder), kept);
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(seqRequests(1, 2)));
            std::string got = rig.peer.readUntil([](const std::string& s) { return countOf(s, "seq=") >= 2; });
            got += rig.peer.readFor(100);
            EXPECT_EQ(bodiesOf(got), c.bodies);
            EXPECT_EQ(countOf(got, "HTTP/1.1 "), 2u);
        });
    }
}

// ---- time-outs ----------------------------------------------------------------

TEST(RyHttpSessionTest, TimeoutTable)
{
    RyHttpServerTimeouts timeouts;
    timeouts.headerTimeoutMs = 300;
    timeouts.bodyTimeoutMs = 500;
    timeouts.keepAliveTimeoutMs = 400;
    timeouts.writeTimeoutMs = 300;
    struct Case {
        const char* name;
        std::function<std::string(RawHttpPeer&)> drive;  // answers what it read
        const char* expectedStart;  // "" for a silent close
        int minMs;
        int maxMs;
    };
    const std::string bodyHead = "POST /r HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\n";
    const std::vector<Case> cases = {
        {"half a request line", [](RawHttpPeer& p) { p.send("GET /r HT"); return std::string(); }, "HTTP/1.1 408 Request Timeout", 300,
         900},
        {"empty lines do not restart the header clock",
         [](RawHttpPeer& p) {
             std::string got;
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
                RyTimer::singleShot(250, [r] { r(plain("slow")); });
            });
            const auto start = std::chrono::steady_clock::now();
            rig.start();
            std::string got = c.drive(rig.peer);
            if (got.find(c.expectedStart) == std::string::npos || c.expectedStart[0] == 0)
                got += c.expectedStart[0] == 0 ? rig.peer.readToClose() : rig.peer.readUntilContains(c.expectedStart);
            if (c.expectedStart[0] != 0 && std::string(c.expectedStart).find("200") == std::string::npos)
                got += rig.peer.readToClose();
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            if (c.expectedStart[0] == 0) {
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
            EXPECT_EQ(rig.peer.readUntilContains("ok").find("HTTP/1.1 200 OK"), 0u);
            // The stall itself: this loop runs nothing for three idle limits.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * timeouts.keepAliveTimeoutMs));
            if (c.requestArrives) {
                ASSERT_TRUE(rig.peer.send(get("/r")));
            }
            ASSERT_NE(rig.session.data(), nullptr);
            RyHttpSessionTestAccess::runTimeoutWatch(*rig.session.data());
            if (c.requestArrives) {
                const std::string got = rig.peer.readUntilContains("ok");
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
        RyHttpResponder kept;
        rig.table.addAsyncRoute("never", "GET", "/never",
                                [&](const RyHttpRequest&, RyHttpResponder r) { kept = std::move(r); });
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/never")));
        std::string got = rig.peer.readToClose();
        EXPECT_EQ(got.find("HTTP/1.1 504 Gateway Timeout"), 0u) << got;
        EXPECT_NE(got.find("Route async timeout"), std::string::npos);
        ASSERT_TRUE(kept);
        kept(plain("late"));  // dropped, the session is gone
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
        rig.table.addRoute("GET", "/big", [](const RyHttpRequest&) { return plain(std::string(64u << 20, 'z')); });
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/big")));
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
    char dir[] = "/tmp/ry_http_unread_XXXXXX";
    const std::string folder = ::mkdtemp(dir);
    const std::string path = folder + "/sparse.bin";
    const std::uint64_t size = 64ull << 20;
    { std::ofstream create(path, std::ios::binary); }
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
            std::int64_t pendingAtTimeout = -1;
            std::int64_t writtenAtTimeout = -1;
            const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
                if (line.find("[RyHttpSession] write timeout, closing") == std::string::npos || !rig.serverSocket)
                    return;
                pendingAtTimeout = static_cast<std::int64_t>(rig.serverSocket->bytesToWrite());
                writtenAtTimeout = static_cast<std::int64_t>(rig.serverSocket->bytesWritten());
            });
            rig.start();
            EXPECT_EQ(rig.serverSocket->unsentLowWater(), RyHttpSession::kUnsentLowWaterBytes);
            ASSERT_TRUE(rig.peer.send(get("/file")));
            const bool closed = ry::test::loopUntil([&] { return rig.closedCalls == 1; }, "the write time-out", 20000);
            RyLogger::instance().removeCallback(id);
            ASSERT_TRUE(closed);
            ASSERT_GE(pendingAtTimeout, 0) << "no write time-out warning";
            EXPECT_LE(pendingAtTimeout, static_cast<std::int64_t>(RyHttpSession::kFilePieceBytes));
            EXPECT_GT(writtenAtTimeout, 0);
            EXPECT_LT(writtenAtTimeout, 1 << 20);
        },
        std::chrono::milliseconds(30000));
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
            while (application->tryPostOnLane([] {}, 2, false)) {
            }
            ++refusedFills;
            RyHttpResponse r;
            r.chunked = true;
            r.chunks = {RyByteArray("ab", 2), RyByteArray("cde", 3)};
            return r;
        });
        LogLines refusals("RyFiberPool saturated; rejecting posted event on lane=2");
        rig.start();
        ASSERT_TRUE(rig.peer.send(get("/pieces")));
        const std::string body = "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n";
        const std::string got = rig.peer.readUntil(
            [&](const std::string& s) { return s.size() >= body.size() && s.compare(s.size() - body.size(), body.size(), body) == 0; },
            5000);
        EXPECT_EQ(refusedFills, 1);
        EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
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
            RyAbstractSocket* taken = nullptr;
            rig.table.addRoute("GET", "/stream", [&](const RyHttpRequest& request) {
                RyHttpContext context(&request);
                context.takeOverSocket([&](RyAbstractSocket* socket) { taken = socket; }, c.headFirst);
                return context.response;
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/stream")));
            ASSERT_TRUE(ry::test::loopUntil([&] { return taken != nullptr; }, "the hand-over"));
            std::string got = rig.peer.readFor(50);
            EXPECT_EQ(got, c.expectedHead);
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's deletion"));
            EXPECT_EQ(rig.closedCalls, 1);
            EXPECT_TRUE(taken->isOpen());
            EXPECT_EQ(taken->parent(), nullptr);
            EXPECT_TRUE(taken->write(RyString("data: ready\n\n")));
            EXPECT_EQ(rig.peer.readUntilContains("ready"), "data: ready\n\n");
            // The stream's output is bounded: a client that stops reading
            // sees writes refused once 1 MiB waits.
            const std::string event(64 * 1024, 'e');
            bool refused = false;
            for (int i = 0; i < 4096 && !refused; ++i)
                refused = !taken->write(RyString(event));
            EXPECT_TRUE(refused);
            auto* tcp = dynamic_cast<RyTcpSocket*>(taken);
            ASSERT_NE(tcp, nullptr);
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
                    ++handed;
                    delete socket;
                });
                return context.response;
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(upgrade + c.tail));
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's end"));
            EXPECT_EQ(rig.peer.readToClose(), "");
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
                    RyPointer<RyHttpSession> s = rig.session;
                    RyTimer::singleShot(50, [s] {
                        if (s)
                            s->close();
                    });
                } else {
                    rig.peer.resetNow();
                }
                const auto waitStart = std::chrono::steady_clock::now();
                RyEventLoop loop;
                loop.exec(200);
                waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - waitStart).count();
                closedBeforeReturn = rig.closedCalls != 0;
                r(plain("late"));
                handlerReturned = true;
            });
            rig.start();
            ASSERT_TRUE(rig.peer.send(get("/wait")));
            ASSERT_TRUE(ry::test::loopUntil([&] { return handlerReturned; }, "the handler's return"));
            ASSERT_TRUE(ry::test::loopUntil([&] { return rig.session.isNull(); }, "the session's deletion"));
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
            RyHttpSession* s = rig.session.data();
            s->close();
            s->close();
            EXPECT_EQ(rig.closedCalls, 1);
            EXPECT_TRUE(rig.peer.readToClose().empty());
        }
        // Without a socket: nothing connected, no timer, deleted later.
        {
            RyHttpRouteTable table;
            RyPointer<RyHttpSession> s =
                new RyHttpSession(nullptr, &table, RyHttpServerLimits(), RyHttpServerTimeouts(), false, 0);
            EXPECT_FALSE(s.isNull());
            EXPECT_EQ(s->socket(), nullptr);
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
            rig.session->setHeadAdmission([](const RyHttpRequest& head, RyHttpBodyFraming, std::uint64_t,
                                             std::uint64_t& bodyLimit, RyHttpResponse& refusal) {
                if (head.headers.count("authorization") == 0) {
                    refusal = makeTextResponse(401, "Unauthorized", "text/plain; charset=utf-8");
                    return false;
                }
                bodyLimit = 1024 * 1024;
                return true;
            });
            ASSERT_TRUE(rig.peer.send(c.request));
            std::string got = rig.peer.readUntilContains(c.expectedStart);
            EXPECT_EQ(got.find(c.expectedStart), 0u) << got;
            if (c.interimContinue) {
                EXPECT_EQ(got, c.expectedStart);  // nothing else before the body
                ASSERT_TRUE(rig.peer.send("abc"));
                got = rig.peer.readUntilContains("got 3");
                EXPECT_EQ(got.find("HTTP/1.1 200 OK"), 0u) << got;
            } else {
                EXPECT_EQ(got.find("100 Continue"), std::string::npos);
            }
            if (c.closes) {
                rig.peer.readToClose();
                EXPECT_TRUE(rig.peer.sawClose());
                EXPECT_FALSE(rig.peer.sawReset());
            }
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
                if (RyHttpSession* s = rig.session.data())
                    maxQueued = std::max(maxQueued, RyHttpSessionTestAccess::queuedBodyBytes(*s));
                RyHttpResponse answer = plain("n=" + std::to_string(++answered) + ";" +
                                              std::to_string(request.body.size()) + ";");
                RyTimer::singleShot(100, [r, answer] { r(answer); });
            });
            rig.start();
            const std::size_t each = 512 * 1024;
            std::string all;
            for (int i = 0; i < 8; ++i)
                all += "POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(each) + "\r\n\r\n" +
                       std::string(each, 'p');
            ASSERT_TRUE(rig.peer.send(all));
            std::string got = rig.peer.readUntil([](const std::string& s) { return countOf(s, "n=") >= 8; }, 20000);
            EXPECT_EQ(countOf(got, ";524288;"), 8u);
            EXPECT_EQ(got.find("408"), std::string::npos);
            for (int i = 1; i <= 8; ++i)
                EXPECT_NE(got.find("n=" + std::to_string(i) + ";"), std::string::npos);
            EXPECT_LE(maxQueued, limits.maxBodyBytes + each);
        },
        std::chrono::milliseconds(30000));
}

}  // namespace
