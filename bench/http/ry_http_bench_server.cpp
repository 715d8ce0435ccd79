// ry_http_bench_server: the HTTP server under load for run_http_bench.sh.
//
// One RyHttpServer on 127.0.0.1, Inline dispatch, everything on the main
// loop thread (plus the dispatcher's wait thread). Prints "PORT <n>" and
// "SPOOL <dir>" and serves until killed (SIGTERM) or, with --stdin-quit,
// until stdin closes.
//
// Options: --port N (0: the system picks), --spool DIR (multipart folder;
// default a fresh mkdtemp folder), --sse-rate N (events per second for
// every /sse client; 0: keepalives only), --sse-keepalive-ms N (default
// 15000), --sse-line-bytes N (length of each event's log line, default 160).
//
// Routes: GET /small ("hello", text/plain), GET /json (a 1 KiB JSON object),
// POST /upload (multipart streamed to disk; answers each part's name and
// size), GET /sse (immediate take-over; the stream's head, a "ready" event,
// then "log" events from one broadcaster, each carrying its CLOCK_MONOTONIC
// send time in ns; a client whose write fails, the 1 MiB bound of a
// taken-over socket among the causes, is dropped), GET /stats (JSON:
// sessions, rejectedSessions, lingering, streamClients, sseSent, sseDropped (write
// refused), sseEnded (client went away), fds, rssKiB, cpuMs), GET /ws (a
// WebSocket echo of every text and binary message, compression off).
#include "core/io/RyAbstractSocket.h"
#include "core/io/RyTcpServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpServer.h"
#include "core/io/http/RyWebSocket.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "tests/support/http/ProcessFigures.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

RyHttpResponse jsonResponse(const std::string& body)
{
    RyHttpResponse response = makeTextResponse(200, RyString(body), "application/json");
    response.reason = reasonPhrase(200);
    return response;
}

// A compact JSON object of exactly `size` bytes (size at least 64).
std::string jsonOfSize(std::size_t size)
{
    std::string body = "{\"service\":\"bench\",\"status\":\"ok\",\"items\":[";
    for (int i = 0; body.size() + 40 < size; ++i)
        body += (i > 0 ? "," : "") + std::string("{\"id\":") + std::to_string(i) + ",\"v\":\"abcdefgh\"}";
    body += "],\"pad\":\"";
    body += std::string(size - body.size() - 2, 'x');
    return body + "\"}";
}

// One broadcaster for every /sse client: each event is formatted once and
// the same bytes are written to every client.
class Broadcaster {
public:
    Broadcaster(int rate, int keepaliveMs, std::size_t lineBytes)
        : rate_(rate), keepaliveMs_(keepaliveMs), lineBytes_(lineBytes)
    {
    }
    std::size_t clientCount() const { return clients_.size(); }
    std::uint64_t sent() const { return sent_; }
    // Clients refused a write (the pending bound among the causes), and
    // clients that went away by themselves.
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t ended() const { return ended_; }

    void add(RyAbstractSocket* socket)
    {
        static const RyString head("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\n"
                                   "cache-control: no-cache\r\nconnection: keep-alive\r\nx-accel-buffering: no\r\n\r\n");
        const RyString ready("event: ready\ndata: {\"backlogCount\":0,\"heartbeatMs\":" + std::to_string(keepaliveMs_) +
                             ",\"mode\":\"sse\"}\n\n");
        if (!socket->write(head) || !socket->write(ready)) {
            ++dropped_;
            drop(socket);
            return;
        }
        RyObject::connectWithContext(socket, &RyAbstractSocket::disconnected, socket,
                                     [this, socket] {
                                         gone_.insert(socket);
                                         ++ended_;
                                     });
        clients_.push_back(socket);
        startTimers();
    }

private:
    void startTimers()
    {
        if (eventTimer_ == nullptr && rate_ > 0) {
            // A tick every 1000/rate ms (at least 1 ms); each tick sends the
            // events due since the start, so the rate holds when ticks are late.
            eventTimer_ = new RyTimer();
            eventTimer_->setInterval(std::max(1, 1000 / rate_));
            RyObject::connectLambda(eventTimer_, &RyTimer::timeout, [this] { tick(); });
            startNs_ = monotonicNs();
            eventTimer_->start();
        }
        if (keepaliveTimer_ == nullptr && keepaliveMs_ > 0) {
            keepaliveTimer_ = new RyTimer();
            keepaliveTimer_->setInterval(keepaliveMs_);
            RyObject::connectLambda(keepaliveTimer_, &RyTimer::timeout,
                                    [this] { broadcast(RyString(": keepalive\n\n"), false); });
            keepaliveTimer_->start();
        }
    }

    void tick()
    {
        const std::int64_t now = monotonicNs();
        const std::uint64_t due = static_cast<std::uint64_t>((now - startNs_) / (1000000000 / rate_));
        // Late ticks catch up without skipping an id (the client counts
        // gaps); at most one second of events per tick keeps the loop free.
        for (int burst = 0; sequence_ < due && burst < rate_; ++burst) {
            ++sequence_;
            broadcast(formatEvent(sequence_, monotonicNs()), true);
        }
    }

    RyString formatEvent(std::uint64_t seq, std::int64_t sentNs) const
    {
        const std::string n = std::to_string(seq);
        std::string line = "[bench] [INFO] sse event " + n + " ";
        if (line.size() < lineBytes_)
            line.append(lineBytes_ - line.size(), 'x');
        return RyString("id: " + n + "\nevent: log\ndata: {\"line\":\"" + line + "\",\"sentNs\":\"" +
                        std::to_string(sentNs) + "\",\"seq\":\"" + n + "\"}\n\n");
    }

    void broadcast(const RyString& frame, bool counted)
    {
        std::vector<RyAbstractSocket*> keep;
        keep.reserve(clients_.size());
        for (RyAbstractSocket* socket : clients_) {
            if (gone_.count(socket) != 0) {
                drop(socket);
                continue;
            }
            if (!socket->write(frame)) {
                ++dropped_;
                drop(socket);
                continue;
            }
            keep.push_back(socket);
        }
        if (counted)
            sent_ += keep.size();
        clients_.swap(keep);
        gone_.clear();
    }

    void drop(RyAbstractSocket* socket)
    {
        RyObject::disconnect(socket, socket);
        socket->close();
        socket->deleteLater();
    }

    std::vector<RyAbstractSocket*> clients_;
    std::set<RyAbstractSocket*> gone_;
    RyTimer* eventTimer_ = nullptr;
    RyTimer* keepaliveTimer_ = nullptr;
    std::int64_t startNs_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t ended_ = 0;
    int rate_;
    int keepaliveMs_;
    std::size_t lineBytes_;
};

// The WebSocket echo: the endpoint deletes itself once its connection ends.
void adoptEcho(RyAbstractSocket* socket, const std::string& path, const std::map<std::string, std::string>& headers)
{
    constexpr std::int64_t kEchoMaxMessage = 16 * 1024 * 1024;
    auto* tcp = dynamic_cast<RyTcpSocket*>(socket);
    if (tcp == nullptr) {
        socket->close();
        socket->deleteLater();
        return;
    }
    auto* ws = new RyWebSocket();
    ws->setCompressionEnabled(false);
    ws->setMaxMessageSize(kEchoMaxMessage);
    RyObject::connectLambda(ws, &RyWebSocket::binaryMessageReceived,
                            [ws](const RyByteArray& bytes) { (void)ws->sendBinaryMessage(bytes); });
    RyObject::connectLambda(ws, &RyWebSocket::textMessageReceived,
                            [ws](const RyString& text) { (void)ws->sendTextMessage(text); });
    RyObject::connectLambda(ws, &RyWebSocket::disconnected, [ws] { ws->deleteLater(); });
    if (!ws->acceptUpgradedConnection(tcp, false, path, headers))
        ws->deleteLater();
}

}  // namespace

int main(int argc, char** argv)
{
    int port = 0;
    std::string spool;
    int sseRate = 100;
    int keepaliveMs = 15000;
    std::size_t lineBytes = 160;
    bool stdinQuit = false;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--stdin-quit") {
            stdinQuit = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n", key.c_str());
            return 2;
        }
        const std::string value = argv[++i];
        if (key == "--port")
            port = std::atoi(value.c_str());
        else if (key == "--spool")
            spool = value;
        else if (key == "--sse-rate")
            sseRate = std::clamp(std::atoi(value.c_str()), 0, 100000);
        else if (key == "--sse-keepalive-ms")
            keepaliveMs = std::max(0, std::atoi(value.c_str()));
        else if (key == "--sse-line-bytes")
            lineBytes = static_cast<std::size_t>(std::clamp(std::atoi(value.c_str()), 0, 65536));
        else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port\n");
        return 2;
    }
    if (spool.empty()) {
        char dir[] = "/tmp/ry_http_bench_XXXXXX";
        if (::mkdtemp(dir) == nullptr)
            return 2;
        spool = dir;
    }

    RyCoreApplication app(argc, argv);
    RyHttpServer server;
    server.setDispatchMode(RyHttpDispatchMode::Inline);
    RyHttpServerLimits limits;
    const std::uint64_t uploadLimit = 1024ull * 1024 * 1024;
    limits.maxBodyBytes = uploadLimit;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = RyString(spool);
    server.setLimits(limits);
    Broadcaster broadcaster(sseRate, keepaliveMs, lineBytes);

    server.addRoute("GET", "/small", [](const RyHttpRequest&) {
        return makeTextResponse(200, "hello", "text/plain");
    });
    // 1 MiB held in memory and shared by every response: each sends the
    // same bytes, none copies them.
    const auto mebibyte = std::make_shared<const RyByteArray>(std::string(1024 * 1024, 'x').c_str(), 1024 * 1024);
    server.addRoute("GET", "/mib", [mebibyte](const RyHttpRequest&) {
        return makeSharedResponse(200, mebibyte, "application/octet-stream");
    });
    const std::string jsonBody = jsonOfSize(1024);
    server.addRoute("GET", "/json", [jsonBody](const RyHttpRequest&) { return jsonResponse(jsonBody); });
    server.setRouteBodyLimit("POST", "/upload", uploadLimit);
    server.addRoute("POST", "/upload", [](const RyHttpRequest& r) {
        std::string parts = "[";
        for (const RyHttpMultipartPart& part : r.multipartParts) {
            if (parts.size() > 1)
                parts += ",";
            const std::uint64_t size = part.storedOnDisk ? part.size : part.data.size();
            parts += "{\"name\":" + jsonText(part.name.toStdString()) + ",\"size\":" + std::to_string(size) +
                     ",\"storedOnDisk\":" + (part.storedOnDisk ? "true" : "false") + "}";
        }
        return jsonResponse("{\"parts\":" + parts + "]}");
    });
    server.addRoute("GET", "/sse", [&broadcaster](const RyHttpRequest& r) {
        RyHttpContext context(&r);
        context.takeOverSocket([&broadcaster](RyAbstractSocket* socket) { broadcaster.add(socket); });
        return context.response;
    });
    server.addRoute("GET", "/ws", [](const RyHttpRequest& r) {
        std::map<std::string, std::string> headers;
        for (const auto& [name, value] : r.headers)
            headers[name.toStdString()] = value.toStdString();
        const std::string path = r.target.toStdString();
        RyHttpContext context(&r);
        context.takeOverSocket([headers, path](RyAbstractSocket* socket) { adoptEcho(socket, path, headers); });
        return context.response;
    });
    server.addRoute("GET", "/stats", [&server, &broadcaster](const RyHttpRequest&) {
        return jsonResponse("{\"sessions\":" + std::to_string(server.sessions().size()) + ",\"rejectedSessions\":" +
                            std::to_string(server.stats().rejectedSessions) + ",\"lingering\":" +
                            std::to_string(RyTcpSocket::lingeringCount()) + ",\"streamClients\":" +
                            std::to_string(broadcaster.clientCount()) + ",\"sseSent\":" +
                            std::to_string(broadcaster.sent()) + ",\"sseDropped\":" +
                            std::to_string(broadcaster.dropped()) + ",\"sseEnded\":" +
                            std::to_string(broadcaster.ended()) + processFigures() + "}");
    });

    if (!server.listen("127.0.0.1", static_cast<std::uint16_t>(port))) {
        std::fprintf(stderr, "listen failed\n");
        return 1;
    }
    std::fprintf(stdout, "PORT %u\nSPOOL %s\n", static_cast<unsigned>(server.tcpServer()->boundPort()),
                 spool.c_str());
    std::fflush(stdout);
    if (stdinQuit) {
        std::thread([&app] {
            char buffer[256];
            while (::read(0, buffer, sizeof buffer) > 0) {
            }
            app.quit();
        }).detach();
    }
    return app.exec();
}
