// One RyHttpSession over a raw loopback peer, its requests dispatched through
// a route table, with the log counter and request/answer texts its tests share.
#pragma once

#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyHttpContext.h"
#include "core/io/http/RyHttpRouteTable.h"
#include "core/io/http/RyHttpSession.h"
#include "core/object/RyPointer.h"
#include "core/base/RyLogger.h"

#include "support/loop/LoopFixture.h"
#include "support/net/RawHttpPeer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Forwards to session members whose names end in an underscore, so a test can read the queued byte
// count or run the timeout check by a direct call.
class RyHttpSessionTestAccess {
public:
    static std::uint64_t queuedBodyBytes(const RyHttpSession& session) { return session.queuedBodyBytes_(); }
    static std::uint64_t fileSliceBytes(std::uint64_t requested, std::uint64_t maxChunkBytes)
    {
        return RyHttpSession::fileSliceBytes_(requested, maxChunkBytes);
    }
    static void runTimeoutWatch(RyHttpSession& session) { session.onTimeoutWatch_(); }
};

namespace sessiontest {

// Lines of one log text while alive.
class LogLines {
public:
    // The callback captures this, so the object has to stay where it was built until the
    // destructor takes the callback back.
    explicit LogLines(std::string needle) : needle_(std::move(needle))
    {
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(needle_) == std::string::npos)
                return;
            // A line may be logged on another thread than the one calling count(), so both take
            // the lock. The needle is read outside it because nothing changes it after
            // construction.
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
    // Only stores the settings. There is no session until start(), so a test can fill the table
    // first.
    explicit Rig(RyHttpServerLimits limits = RyHttpServerLimits(),
                 RyHttpServerTimeouts timeouts = RyHttpServerTimeouts())
        : limits(limits), timeouts(timeouts)
    {
    }
    ~Rig()
    {
        // Null when start() was never called.
        if (RyHttpSession* s = session.data()) {
            s->close();
        }
        // The closed handler only queues the deletion. These turns of the loop let it run while
        // the table and the peer still exist, since members go after this body.
        ry::test::spinLoop(5);
    }

    void start(bool viaHandler = true)
    {
        auto* socket = peer.takeServerSocket();
        serverSocket = socket;
        // The session keeps working with this rig's table by address, so the rig must not move
        // while it lives.
        auto* s = new RyHttpSession(socket, &table, limits, timeouts, false, 8080);
        session = s;
        // Without the handler the session has only the table given to its constructor, and
        // dispatched stays 0.
        if (viaHandler) {
            s->setRequestHandler([this](RyHttpRequest&& request, RyHttpResponder responder) {
                ++dispatched;
                table.dispatch(request, responder);
                return std::shared_ptr<RyHttpExchange>();
            });
        }
        // Called by the session about itself, hence deleteLater() and not delete.
        s->setClosedHandler([this](RyHttpSession* closing) {
            ++closedCalls;
            closing->deleteLater();
        });
        // Last, once the handlers are set: bytes the peer sent earlier may already be waiting, and
        // this call reads them.
        s->onReadyRead();
    }

    RyHttpServerLimits limits;
    RyHttpServerTimeouts timeouts;
    RyHttpRouteTable table;
    ry::test::RawHttpPeer peer;
    RyPointer<RyHttpSession> session;
    RyTcpSocket* serverSocket = nullptr;  // the session's; valid until it closes
    int closedCalls = 0;
    int dispatched = 0;
};

inline RyHttpResponse plain(const std::string& body)
{
    RyHttpResponse response;
    response.body = RyByteArray(body.data(), body.size());
    return response;
}

inline std::string okHead(std::size_t length, const char* connection = "keep-alive")
{
    return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(length) + "\r\nconnection: " + connection +
           "\r\n\r\n";
}

// Each line in extra must bring its own CRLF, as the final one here ends the head.
inline std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nhost: x\r\n" + extra + "\r\n";
}

// The search resumes one byte on, so overlapping hits count: "aa" occurs twice in "aaa".
inline std::size_t countOf(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace sessiontest
