// ry_http_testd: a launcher-like HTTP server for end-to-end tests.
//
// Listens on 127.0.0.1 port 0 (Inline dispatch), prints "PORT <n>" and exits
// when stdin closes. Options: --header-ms N --body-ms N --idle-ms N
// --write-ms N (time-outs), --spool DIR (the multipart folder; default a
// fresh mkdtemp folder, printed as "SPOOL <dir>"), --token T (the bearer
// token /upload needs; default "secret"), --echo-all (default limits,
// every method and path answered by the echo), --stream-rate N (/stream
// events per second), --max-body N (maxBodyBytes; default 512 MiB),
// --upload-hold-ms N (POST /upload answers N ms after its body arrived, the
// loop free meanwhile), --nodelay-off (TCP_NODELAY off on every accepted
// socket, so a response written in two pieces waits for the peer's delayed
// acknowledgement).
// TLS: --tls-cert FILE --tls-key FILE also listen with TLS on 127.0.0.1 port 0
// (a third line "TLSPORT <n>" after the spool line), --handshake-ms N (the
// TLS listener's handshake time limit), --first-byte-ms N and
// --handshakes-per-source N (its other two limits).
//
// Routes: GET /small, ANY /echo (JSON: method, target, headers, body
// SHA-256, peer, secure, x-seq echoed), POST /upload (streamed multipart,
// bearer head check, route limit 512 MiB: names, sizes and SHA-256s of the
// spooled files), PUT /state (JSON echo), GET /wait?ms=&mode=loop|fiber,
// GET /stream (take-over: event-stream head, "ready", a "log" event every
// 100 ms from one broadcaster, ": keepalive"; a client whose write fails is
// dropped), GET /file?bytes=N, GET /chunked, GET /close, GET /async,
// GET /big (a 64 MiB file body in slices), GET /stats (JSON: sessions,
// rejectedSessions, lingering (sockets in a lingering close), streamClients,
// fds, rssKiB, cpuMs).
#include "core/io/RyAbstractSocket.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/RySslServer.h"
#include "core/io/RyTcpServer.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyHttpSession.h"
#include "core/object/RyPointer.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyEventLoop.h"
#include "core/runtime/RyTimer.h"
#include "core/types/RyCrypto.h"
#include "support/tls/ServerContext.h"
#include "tests/support/http/ProcessFigures.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string hexOf(const std::vector<std::uint8_t>& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string sha256(const char* data, std::size_t size)
{
    std::vector<std::uint8_t> bytes(data, data + size);
    return hexOf(RyCrypto::hash(bytes, RyCrypto::Sha256));
}

// Read in one piece: a character at a time, a spooled upload of many
// MiB kept the loop (and every other client) waiting for seconds in the
// sanitizer build.
std::string fileSha256(const std::string& path, std::uint64_t& size)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff end = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    std::vector<std::uint8_t> all(end > 0 ? static_cast<std::size_t>(end) : 0);
    in.seekg(0);
    if (!all.empty() && !in.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size())))
        all.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    size = all.size();
    return hexOf(RyCrypto::hash(all, RyCrypto::Sha256));
}

RyHttpResponse json(const std::string& body, int status = 200)
{
    RyHttpResponse response = makeTextResponse(status, RyString(body), "application/json; charset=utf-8");
    response.reason = reasonPhrase(status);
    return response;
}

// One broadcaster for every /stream client. Each "log" event carries its
// sequence and its send time on the monotonic clock in nanoseconds, so a
// client on this host computes delivery latency and gaps; a dropped client
// is reported as "DROPPED <bytes pending>".
class Broadcaster {
public:
    explicit Broadcaster(int intervalMs) : intervalMs_(intervalMs) {}
    std::size_t clientCount() const { return clients_.size(); }
    void add(RyAbstractSocket* socket)
    {
        const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\n"
                                 "cache-control: no-cache\r\nconnection: keep-alive\r\nx-accel-buffering: no\r\n\r\n";
        if (!socket->write(RyString(head)) || !socket->write(RyString("event: ready\ndata: {}\n\n"))) {
            drop(socket);
            return;
        }
        RyObject::connectWithContext(socket, &RyAbstractSocket::disconnected, socket,
                                     [this, socket] { forget_.insert(socket); });
        clients_.push_back(socket);
        if (timer_ == nullptr) {
            timer_ = new RyTimer();
            timer_->setInterval(intervalMs_);
            RyObject::connectLambda(timer_, &RyTimer::timeout, [this] { tick(); });
            timer_->start();
        }
    }
    void tick()
    {
        ++sequence_;
        const auto sent = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        std::string text = "event: log\nid: " + std::to_string(sequence_) + "\ndata: {\"n\":" +
                           std::to_string(sequence_) + ",\"t\":" + std::to_string(sent) + ",\"pad\":\"" +
                           std::string(16 * 1024, 'x') + "\"}\n\n";
        if (sequence_ % 10 == 0)
            text += ": keepalive\n\n";
        const RyString event(text);
        std::vector<RyAbstractSocket*> keep;
        for (RyAbstractSocket* socket : clients_) {
            const bool gone = forget_.count(socket) != 0;
            if (gone || !socket->write(event)) {
                drop(socket);
                continue;
            }
            keep.push_back(socket);
        }
        clients_.swap(keep);
        forget_.clear();
    }
    static void drop(RyAbstractSocket* socket)
    {
        auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
        std::fprintf(stdout, "DROPPED %llu\n", static_cast<unsigned long long>(tcp ? tcp->bytesToWrite() : 0));
        std::fflush(stdout);
        RyObject::disconnect(socket, socket);
        socket->close();
        socket->deleteLater();
    }

private:
    std::vector<RyAbstractSocket*> clients_;
    std::set<RyAbstractSocket*> forget_;
    RyTimer* timer_ = nullptr;
    std::uint64_t sequence_ = 0;
    int intervalMs_ = 100;
};

}  // namespace

int main(int argc, char** argv)
{
    RyHttpServerTimeouts timeouts;
    std::string spool;
    std::string token = "secret";
    std::string tlsCert;
    std::string tlsKey;
    int handshakeMs = 0;
    int firstByteMs = 0;
    int perSource = 0;
    bool echoAll = false;
    bool noDelayOff = false;
    int streamIntervalMs = 100;
    std::uint64_t maxBodyBytes = 536870912;
    int uploadHoldMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--echo-all") {
            echoAll = true;
            continue;
        }
        if (key == "--nodelay-off") {
            noDelayOff = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        const std::string value = argv[++i];
        if (key == "--stream-rate")
            streamIntervalMs = std::max(1, 1000 / std::max(1, std::atoi(value.c_str())));
        else if (key == "--max-body")
            maxBodyBytes = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "--upload-hold-ms")
            uploadHoldMs = std::max(0, std::atoi(value.c_str()));
        else if (key == "--header-ms")
            timeouts.headerTimeoutMs = std::atoi(value.c_str());
        else if (key == "--body-ms")
            timeouts.bodyTimeoutMs = std::atoi(value.c_str());
        else if (key == "--idle-ms")
            timeouts.keepAliveTimeoutMs = std::atoi(value.c_str());
        else if (key == "--write-ms")
            timeouts.writeTimeoutMs = std::atoi(value.c_str());
        else if (key == "--spool")
            spool = value;
        else if (key == "--token")
            token = value;
        else if (key == "--tls-cert")
            tlsCert = value;
        else if (key == "--tls-key")
            tlsKey = value;
        else if (key == "--handshake-ms")
            handshakeMs = std::atoi(value.c_str());
        else if (key == "--first-byte-ms")
            firstByteMs = std::atoi(value.c_str());
        else if (key == "--handshakes-per-source")
            perSource = std::atoi(value.c_str());
    }
    if (spool.empty()) {
        char dir[] = "/tmp/ry_http_testd_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return 2;
        spool = std::string(dir) + "/spool";
    }

    RyCoreApplication app(argc, argv);
    RyHttpServer server;
    RyHttpServerLimits limits;
    limits.maxBodyBytes = maxBodyBytes;
    limits.maxMultipartParts = 128;
    limits.maxMultipartFieldBytes = 8388608;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = RyString(spool);
    server.setLimits(echoAll ? RyHttpServerLimits() : limits);
    server.setTimeouts(timeouts);
    Broadcaster broadcaster(streamIntervalMs);
    if (noDelayOff) {
        // Runs after the server's own slot, which has made the new sessions.
        auto nagle = [&server] {
            for (RyHttpSession* session : server.sessions()) {
                auto* tcp = dynamic_cast<RyTcpSocket*>(session->socket());
                if (tcp != nullptr && tcp->noDelay() == 1 && !tcp->setNoDelay(false))
                    std::fprintf(stderr, "TCP_NODELAY not cleared\n");
            }
        };
        RyObject::connectLambda(server.tcpServer(), &RyTcpServer::newConnection, nagle);
        RyObject::connectLambda(server.sslServer(), &RyTcpServer::newConnection, nagle);
    }

    server.addRoute("GET", "/stats", [&server, &broadcaster](const RyHttpRequest&) {
        return json("{\"sessions\":" + std::to_string(server.sessions().size()) + ",\"rejectedSessions\":" +
                    std::to_string(server.stats().rejectedSessions) + ",\"lingering\":" +
                    std::to_string(RyTcpSocket::lingeringCount()) + ",\"streamClients\":" +
                    std::to_string(broadcaster.clientCount()) + processFigures() + "}");
    });
    server.addRoute("GET", "/small", [](const RyHttpRequest&) {
        return makeTextResponse(200, "hello", "text/plain; charset=utf-8");
    });
    RyHttpHandler echo = [](const RyHttpRequest& r) {
        std::string headers = "{";
        for (const auto& [name, value] : r.headers) {
            if (headers.size() > 1)
                headers += ",";
            headers += jsonText(name.toStdString()) + ":" + jsonText(value.toStdString());
        }
        headers += "}";
        auto seq = r.headers.find("x-seq");
        std::string body = "{\"method\":" + jsonText(r.method.toStdString()) +
                           ",\"target\":" + jsonText(r.target.toStdString()) + ",\"headers\":" + headers +
                           ",\"bodySize\":" + std::to_string(r.body.size()) +
                           ",\"bodySha256\":" + jsonText(sha256(r.body.data(), r.body.size())) +
                           ",\"peer\":" + jsonText(r.peerAddress.toStdString()) +
                           ",\"secure\":" + (r.isSecure ? "true" : "false") + ",\"seq\":" +
                           jsonText(seq != r.headers.end() ? seq->second.toStdString() : "") + "}";
        return json(body);
    };
    std::string bigPath;  // removed at exit
    if (echoAll) {
        server.routeTable().setNotFoundHandler(echo);
    } else {
    server.addRoute("*", "/echo", echo);
    server.addRoute("PUT", "/state", [](const RyHttpRequest& r) {
        RyHttpContext context(&r);
        RyJsonValue value;
        RyString error;
        if (!context.jsonBody(value, error))
            return json("{\"error\":" + jsonText(error.toStdString()) + "}", 400);
        return json("{\"state\":" + RyString(r.body).toStdString() + "}");
    });
    RyHttpHandler upload = [](const RyHttpRequest& r) {
        std::string parts = "[";
        for (const RyHttpMultipartPart& part : r.multipartParts) {
            if (parts.size() > 1)
                parts += ",";
            std::uint64_t size = 0;
            const std::string digest = part.storedOnDisk ? fileSha256(part.tempFilePath.toStdString(), size)
                                                         : sha256(part.data.data(), part.data.size());
            if (!part.storedOnDisk)
                size = part.data.size();
            parts += "{\"name\":" + jsonText(part.name.toStdString()) + ",\"filename\":" +
                     jsonText(part.filename.toStdString()) + ",\"size\":" + std::to_string(size) +
                     ",\"storedOnDisk\":" + (part.storedOnDisk ? "true" : "false") + ",\"sha256\":" +
                     jsonText(digest) + "}";
        }
        auto seq = r.headers.find("x-seq");
        return json("{\"parts\":" + parts + "],\"bodySize\":" + std::to_string(r.body.size()) +
                    ",\"bodySha256\":" + jsonText(sha256(r.body.data(), r.body.size())) + ",\"seq\":" +
                    jsonText(seq != r.headers.end() ? seq->second.toStdString() : "") + "}");
    };
    if (uploadHoldMs > 0) {
        server.addAsyncRoute("upload", "POST", "/upload",
                             [upload, uploadHoldMs](const RyHttpRequest& r, RyHttpResponder responder) {
                                 RyHttpResponse answer = upload(r);
                                 RyTimer::singleShot(uploadHoldMs, [responder, answer] { responder(answer); });
                             });
    } else {
        server.addRoute("POST", "/upload", upload);
    }
    server.setRouteBodyLimit("POST", "/upload", 536870912);
    server.setRouteBodyLimit("PUT", "/state", 1024 * 1024);
    const std::string bearer = "Bearer " + token;
    server.setHeadCheck([bearer](const RyHttpRequest& head, RyHttpResponse& response) {
        if (head.path != "/upload")
            return true;
        auto it = head.headers.find("authorization");
        if (it != head.headers.end() && it->second.toStdString() == bearer)
            return true;
        response = makeTextResponse(401, "Unauthorized", "text/plain; charset=utf-8");
        response.headers["www-authenticate"] = "Bearer";
        return false;
    });
    server.addAsyncRoute("wait", "GET", "/wait", [](const RyHttpRequest& r, RyHttpResponder responder) {
        auto ms = r.queryParams.find("ms");
        auto mode = r.queryParams.find("mode");
        const int wait = ms != r.queryParams.end() ? std::atoi(ms->second.c_str()) : 100;
        const bool fiber = mode != r.queryParams.end() && mode->second == "fiber";
        if (fiber) {
            RyEventLoop loop;  // parks this handler's fiber
            loop.exec(wait);
            responder(makeTextResponse(200, "waited fiber", "text/plain"));
            return;
        }
        RyTimer::singleShot(wait, [responder] { responder(makeTextResponse(200, "waited loop", "text/plain")); });
    });
    server.addRoute("GET", "/stream", [&broadcaster](const RyHttpRequest& r) {
        RyHttpContext context(&r);
        context.takeOverSocket([&broadcaster](RyAbstractSocket* socket) { broadcaster.add(socket); });
        return context.response;
    });
    server.addRoute("GET", "/file", [spool](const RyHttpRequest& r) {
        auto bytes = r.queryParams.find("bytes");
        const std::uint64_t n = bytes != r.queryParams.end() ? std::strtoull(bytes->second.c_str(), nullptr, 10) : 0;
        const std::string path = spool + "_file.bin";
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (std::uint64_t i = 0; i < n; ++i)
                out.put(static_cast<char>((i * 131) % 251));
        }
        RyHttpResponse response;
        response.fileBody = true;
        response.filePath = RyString(path);
        response.fileLength = n;
        auto slice = r.queryParams.find("slice");
        if (slice != r.queryParams.end())
            response.fileChunkSize = std::strtoull(slice->second.c_str(), nullptr, 10);
        return response;
    });
    server.addRoute("GET", "/chunked", [](const RyHttpRequest&) {
        RyHttpResponse response;
        response.chunked = true;
        response.chunks = {RyByteArray("one ", 4), RyByteArray("two ", 4), RyByteArray("three", 5)};
        return response;
    });
    server.addRoute("GET", "/close", [](const RyHttpRequest&) {
        RyHttpResponse response = makeTextResponse(200, "bye", "text/plain");
        response.closeConnection = true;
        return response;
    });
    server.addAsyncRoute("async", "GET", "/async", [](const RyHttpRequest&, RyHttpResponder responder) {
        std::thread([responder] { responder(makeTextResponse(200, "async", "text/plain")); }).detach();
    });
    // Made once before listening, so no request waits for it; sparse, so
    // every start costs neither disk space nor time (the body reads as zeros).
    bigPath = spool + "_big.bin";
    constexpr std::uint64_t bigSize = 64ull * 1024 * 1024;
    {
        std::ofstream create(bigPath, std::ios::binary | std::ios::trunc);
    }
    if (::truncate(bigPath.c_str(), static_cast<off_t>(bigSize)) != 0) {
        std::fprintf(stderr, "cannot size %s\n", bigPath.c_str());
        return 1;
    }
    server.addRoute("GET", "/big", [bigPath](const RyHttpRequest&) {
        const std::string& path = bigPath;
        const std::uint64_t size = bigSize;
        RyHttpResponse response;
        response.fileBody = true;
        response.filePath = RyString(path);
        response.fileLength = size;  // the session's default slices
        return response;
    });
    }

    const bool tls = !tlsCert.empty();
    if (tls) {
        std::string error;
        SslContextTable* context = ry::test::buildServerContext(tlsCert, tlsKey, &error);
        if (context == nullptr) {
            std::fprintf(stderr, "TLS context: %s\n", error.c_str());
            return 1;
        }
        server.sslServer()->setHandshakeTimeoutMs(handshakeMs);
        server.sslServer()->setFirstByteTimeoutMs(firstByteMs);
        server.sslServer()->setMaxHandshakesPerSource(perSource);
        if (!server.listenTls("127.0.0.1", 0, context)) {
            std::fprintf(stderr, "TLS listen failed\n");
            return 1;
        }
    }
    // The server's plain listen would close the TLS listener again.
    if (!(tls ? server.tcpServer()->listen("127.0.0.1", 0) : server.listen("127.0.0.1", 0))) {
        std::fprintf(stderr, "listen failed\n");
        return 1;
    }
    std::fprintf(stdout, "PORT %u\nSPOOL %s\n", static_cast<unsigned>(server.tcpServer()->boundPort()), spool.c_str());
    if (tls)
        std::fprintf(stdout, "TLSPORT %u\n", static_cast<unsigned>(server.sslServer()->boundPort()));
    std::fflush(stdout);
    std::thread([&app] {
        char buffer[256];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        app.quit();
    }).detach();
    app.exec();
    server.close();
    if (!bigPath.empty())
        ::unlink(bigPath.c_str());
    return 0;
}
