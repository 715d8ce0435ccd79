// The client and server test rig of RyWebSocket over the fake transport: the
// endpoint with every signal recorded as an event, the handshake answer that
// fits the key it sent, and raw deflate both ways for compressed frames.
#pragma once

#include "core/io/http/RyWebSocket.h"

#include "support/websocket/FakeTransport.h"
#include "support/websocket/WsFrames.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/platform/crypto/RawDeflate.h"
#include "core/base/RyLogger.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wstest {

// Makes the payload of a compressed message as permessage-deflate wants it: raw deflate,
// sync-flushed, without the flush marker at the end. inflateRaw() is the inverse.
inline std::string compressRaw(const std::string& in, int bits = 15)
{
    ry::plat::RawDeflateStream d;
    EXPECT_TRUE(d.begin(bits));
    d.setInput(in.data(), in.size());
    std::string out;
    char buf[4096];
    for (;;) {
        std::size_t n = 0;
        const auto st = d.syncFlushPass(buf, sizeof buf, &n);
        out.append(buf, n);
        // A pass that fills the buffer may have more to give. With 5000 bytes of output the first
        // pass returns 4096 and the loop goes on; the second returns 904 and ends it.
        if (st != ry::plat::FlateStatus::Ok || n < sizeof buf)
            break;
    }
    // A sync flush ends with the four bytes 00 00 ff ff, which the extension leaves off the wire.
    return out.substr(0, out.size() - 4);
}

inline std::string inflateRaw(const std::string& in, int bits = 15)
{
    ry::plat::RawInflateStream i;
    EXPECT_TRUE(i.begin(bits));
    // Puts back the marker that compressRaw() cut off. The explicit length 4 is needed because the
    // literal begins with a zero byte and would otherwise give an empty string.
    const std::string data = in + std::string("\x00\x00\xff\xff", 4);
    i.setInput(data.data(), data.size());
    std::string out;
    char buf[4096];
    for (;;) {
        std::size_t n = 0;
        const auto st = i.syncFlushPass(buf, sizeof buf, &n);
        out.append(buf, n);
        // Used-up input is not enough to stop: a full buffer can mean that output is still
        // pending. After a failure the bytes decoded so far are returned.
        if (st == ry::plat::FlateStatus::Failed || (i.inputLeft() == 0 && n < sizeof buf))
            break;
    }
    return out;
}

// Lines logged under the WebSocket's category while it lives.
struct LogCapture {
    LogCapture()
    {
        // Members are initialised before the constructor body runs, so mutex and lines are ready
        // for the first call. The lambda does no filtering of its own and keeps this, so the
        // object must stay in place.
        id = RyLogger::instance().addCallback([this](const RyString& line) {
            std::lock_guard<std::mutex> g(mutex);
            lines.push_back(line.toStdString());
        });
    }
    // Runs before the members are destroyed, so the callback is gone before the mutex and lines
    // are.
    ~LogCapture() { RyLogger::instance().removeCallback(id); }
    bool has(const std::string& text)
    {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Guards lines, as logging may happen on other threads; read through has() while the capture
    // is active.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::int64_t id = 0;
};

// The wire is the shared state: the endpoint's transport writes into it, and the helpers read the
// handshake and frames back from it. The signal handlers capture this, so a harness must not be
// copied or moved.
struct Harness {
    std::shared_ptr<ry::test::FakeWire> wire = std::make_shared<ry::test::FakeWire>();
    // Before the endpoint: its destructor still emits.
    std::vector<std::string> events;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    RyWebSocket ws;

    Harness()
    {
        // The factory holds its own share of the wire and does not reach through this.
        auto w = wire;
        ws.setTransportFactory([w](RyObject* parent) { return new ry::test::FakeTransport(w, parent); });
        ws.setCloseTimeoutMs(0);
        ws.setCloseLingerMs(0);
        RyObject::connectLambda(&ws, &RyWebSocket::connected, [this] { events.push_back("connected"); });
        RyObject::connectLambda(&ws, &RyWebSocket::disconnected, [this] { events.push_back("disconnected"); });
        RyObject::connectLambda(&ws, &RyWebSocket::stateChanged,
                                [this](int s) { events.push_back("state " + std::to_string(s)); });
        RyObject::connectLambda(&ws, &RyWebSocket::errorOccurred,
                                [this](int e) { events.push_back("error " + std::to_string(e)); });
        RyObject::connectLambda(&ws, &RyWebSocket::aboutToClose, [this] { events.push_back("aboutToClose"); });
        // The payload goes to texts and a bare marker to events, so the order relative to other
        // signals can be checked apart from the content.
        RyObject::connectLambda(&ws, &RyWebSocket::textMessageReceived, [this](const RyString& t) {
            texts.push_back(t.toStdString());
            events.push_back("text");
        });
        RyObject::connectLambda(&ws, &RyWebSocket::binaryMessageReceived, [this](const RyByteArray& b) {
            binaries.emplace_back(b.data(), b.size());
            events.push_back("binary");
        });
    }
    ry::test::FakeTransport* t() const { return wire->current; }
    std::string key() const
    {
        // The header name with colon and space is 19 characters; the key is 16 bytes in base64,
        // which makes 24. Once wire->written has been cleared the result is empty, so answer() has
        // to be built before that.
        const std::size_t at = wire->written.find("Sec-WebSocket-Key: ");
        return at == std::string::npos ? std::string() : wire->written.substr(at + 19, 24);
    }
    // Each line in extra needs its own line end; the last one added here closes the header block.
    std::string answer(const std::string& extra = std::string()) const
    {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: "
               + ry::websocket::computeAccept(key()) + "\r\n" + extra + "\r\n";
    }
    void start(const std::string& url = "ws://127.0.0.1:9000/chat")
    {
        ws.open(RyString(url));
        // open() must create the transport at once, through the factory. The connection then
        // completes only when the test says so.
        ASSERT_NE(t(), nullptr);
        t()->completeConnect();
    }
    // Open client connection; the written bytes are cleared.
    void openClient(const std::string& extra = std::string(), const std::string& tail = std::string())
    {
        start();
        // tail arrives together with the handshake answer, for frames sent right behind it.
        // Replies to them are wiped by the clear below.
        feed(answer(extra) + tail);
        wire->written.clear();
    }
    void feed(const std::string& bytes, std::size_t chunk = 1024)
    {
        // The endpoint may have dropped its transport after an earlier feed; further bytes are
        // then ignored.
        if (t() == nullptr)
            return;
        t()->push(bytes, chunk);
        t()->deliver();
    }
    // One byte per readiness.
    void feedSlowly(const std::string& bytes)
    {
        for (char c : bytes) {
            // Checked again for each byte, since any of them can end the connection.
            if (t() == nullptr)
                return;
            feed(std::string(1, c));
        }
    }
    bool saw(const std::string& e) const
    {
        for (const auto& x : events)
            if (x == e)
                return true;
        return false;
    }
    int count(const std::string& e) const
    {
        int n = 0;
        for (const auto& x : events)
            n += x == e;
        return n;
    }
    // Parses everything written so far, so handshake text must be cleared first. openClient() does
    // that, accept() does not.
    std::vector<ry::test::ParsedFrame> frames() const { return ry::test::parseWsFrames(wire->written); }
    // Server role over a fresh fake.
    ry::test::FakeTransport* accept(const std::string& request)
    {
        auto* fake = new ry::test::FakeTransport(wire, nullptr);
        fake->setConnected();
        // The request is queued before the endpoint takes the transport, so it is there to be read
        // from the start.
        fake->push(request);
        EXPECT_TRUE(ws.acceptConnection(fake, false));
        // Returns the wire's current transport and not fake, which the endpoint may have given up
        // during the call.
        return wire->current;
    }
};

// Ends without the blank line that closes the headers, so a test can add more headers and must
// then add the final line end itself.
inline constexpr const char* kRequest = "GET /chat?x=1 HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\n"
                       "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

}  // namespace wstest
