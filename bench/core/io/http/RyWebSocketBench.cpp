// What RyWebSocket costs.
//
// Codec, over the test fake transport (no socket): building masked 64 KiB
// frames, and decoding them through the endpoint up to its
// "binaryMessageReceived" handler, each against a bare loop XORing the same
// bytes with a 4-byte key; and the per-frame cost of decoding 10,000 small
// frames from one buffer against 10 (a quadratic front removal would show
// here). Printed as counters: encode_vs_xor and decode_vs_xor (target
// >= 0.5), per_frame_10000_vs_10 (target <= 2). The fake's bytes are pushed
// before the clock starts, so only the endpoint's work is timed.
//
// Side by side over loopback, against one blocking peer thread: echo round
// trips of 64 B and 16 KiB binary messages (one in flight), and 256 MiB sent
// as 64 KiB messages to a sink that acknowledges every 64 messages (4 MiB),
// at most two acknowledgements outstanding. "<Case>/framework" is an
// RyWebSocket client on an application's loop, "<Case>/plain" the same
// exchange over RyTcpSocket with a 4-byte length prefix through the peer's
// raw echo or sink. Targets as ratios of the printed medians (framework /
// plain, time per iteration): Echo64 <= 1.43 (0.7 x the rate), Bulk256MiB
// <= 1.67 (0.6 x the bytes per second); Echo16KiB has none. BulkDeflate
// sends 64 MiB of 16 KiB JSON-like texts compressed (permessage-deflate with
// context takeover) against the same texts over plain TCP: reported, no
// target.
#include "bench/support/BenchRatio.h"
#include "bench/support/LoopbackServer.h"
#include "core/io/RyTcpSocket.h"
#include "core/io/http/RyWebSocket.h"
#include "core/io/http/RyWebSocketProtocol.h"
#include "core/runtime/RyEventLoop.h"
#include "tests/support/websocket/FakeTransport.h"

#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ry::bench::LoopbackServer;
using ry::bench::onLoop;
using ry::bench::sendAll;
// The codec's ratios are taken in processor time, so other load on the
// machine (which preempts one side and not the other) stays out of them.
double cpuNow()
{
    return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

// ---- codec over the fake transport ------------------------------------------

// An open client endpoint over the fake; the endpoint owns the transport.
struct OpenClient {
    std::shared_ptr<ry::test::FakeWire> wire = std::make_shared<ry::test::FakeWire>();
    RyWebSocket ws;
    std::uint64_t received = 0;
    OpenClient()
    {
        auto w = wire;
        ws.setCompressionEnabled(false);
        ws.setMaxMessageSize(0);
        ws.setTransportFactory([w](RyObject* parent) { return new ry::test::FakeTransport(w, parent); });
        RyObject::connectLambda(&ws, &RyWebSocket::binaryMessageReceived,
                                [this](const RyByteArray& b) { received += b.size(); });
        ws.open("ws://127.0.0.1:9/");
        wire->current->completeConnect();
        const std::size_t at = wire->written.find("Sec-WebSocket-Key: ");
        wire->current->push("HTTP/1.1 101 X\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
                            + ry::websocket::computeAccept(wire->written.substr(at + 19, 24)) + "\r\n\r\n");
        wire->current->deliver();
        wire->written.clear();
    }
    // One read handing over all of `bytes`.
    void push(const std::string& bytes) { wire->current->push(bytes, bytes.size()); }
    void deliver() { wire->current->deliver(); }
};

// The baseline: one pass XORing the buffer with a 4-byte key, eight bytes at
// a time (the plain byte loop stays scalar at -O2 and would flatter the
// ratios).
double xorSeconds(std::string& buffer, int rounds)
{
    const std::uint8_t key[8] = {1, 2, 3, 4, 1, 2, 3, 4};
    std::uint64_t word = 0;
    std::memcpy(&word, key, sizeof word);
    char* const data = buffer.data();
    const std::size_t size = buffer.size() & ~std::size_t{7};
    const double t0 = cpuNow();
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < size; i += 8) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, data + i, sizeof chunk);
            chunk ^= word;
            std::memcpy(data + i, &chunk, sizeof chunk);
        }
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    return cpuNow() - t0;
}

void BM_CodecRatios(benchmark::State& state)
{
    // On an application's loop: transports the endpoint releases are then
    // deleted on this thread.
    onLoop([&] {
        constexpr std::size_t kFrame = 64 * 1024;
        constexpr int kRounds = 256;
        constexpr int kPerRead = 16;
        std::string payload(kFrame, 'z');
        const std::uint8_t key[4] = {9, 8, 7, 6};
        double encode = 0, decode = 0, bare = 0;
        OpenClient client;
        const std::string serverFrame = ry::websocket::buildFrame(2, payload, false, true, false, key);
        std::string batch;
        for (int i = 0; i < kPerRead; ++i)
            batch += serverFrame;
        for (auto _ : state) {
            bare += xorSeconds(payload, kRounds);
            double t0 = cpuNow();
            std::string out;
            for (int r = 0; r < kRounds; ++r) {
                out.clear();
                ry::websocket::appendFrame(out, 2, payload.data(), payload.size(), true, true, false, key);
                benchmark::DoNotOptimize(out.data());
            }
            encode += cpuNow() - t0;
            for (int r = 0; r < kRounds / kPerRead; ++r) {
                client.push(batch);
                t0 = cpuNow();
                client.deliver();
                decode += cpuNow() - t0;
            }
        }
        if (client.received != state.iterations() * kRounds * kFrame)
            std::abort();
        state.counters["encode_vs_xor"] = bare / encode;
        state.counters["decode_vs_xor"] = bare / decode;
    });
}
BENCHMARK(BM_CodecRatios)->Iterations(20)->Unit(benchmark::kMillisecond);

double decodeSmallFrames(int count)
{
    OpenClient client;
    const std::uint8_t key[4] = {0, 0, 0, 0};
    const std::string one = ry::websocket::buildFrame(2, std::string(32, 's'), false, true, false, key);
    std::string buffer;
    for (int i = 0; i < count; ++i)
        buffer += one;
    client.push(buffer);
    const double t0 = cpuNow();
    client.deliver();
    const double s = cpuNow() - t0;
    return s / count;
}

void BM_SmallFramesPerFrame(benchmark::State& state)
{
    onLoop([&] {
        double small = 0, large = 0;
        for (auto _ : state) {
            double tens = 0;
            for (int i = 0; i < 100; ++i)
                tens += decodeSmallFrames(10);
            small += tens / 100;
            large += decodeSmallFrames(10000);
        }
        state.counters["per_frame_10000_vs_10"] = large / small;
    });
}
BENCHMARK(BM_SmallFramesPerFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---- the loopback peer --------------------------------------------------------
//
// The first byte of a connection names its role: 'E' raw echo, 'K' raw sink
// (one byte back per kAckMessages prefixed messages of kBulkMessage bytes),
// 'G' the start of a WebSocket upgrade request. Its path: "/echo" echoes
// each message, "/sink" answers a 1-byte binary message per kAckMessages
// messages, "/deflate" is that sink with permessage-deflate accepted.

constexpr std::size_t kBulkMessage = 64u << 10;
constexpr std::size_t kBulkTotal = 256u << 20;
constexpr std::size_t kDeflateMessage = 16u << 10;
constexpr std::size_t kDeflateTotal = 64u << 20;
constexpr std::size_t kAckMessages = 64;
constexpr std::size_t kWindowAcks = 2;
constexpr benchmark::IterationCount kEchoBatch = 500;

// Buffered blocking reads from the peer's side of a connection.
struct Reader {
    int fd;
    std::vector<char> buffer = std::vector<char>(256u << 10);
    std::size_t at = 0;
    std::size_t end = 0;

    bool fill()
    {
        at = 0;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        end = n > 0 ? static_cast<std::size_t>(n) : 0;
        return n > 0;
    }
    // Copies the next `n` bytes to `out`, or skips them when `out` is null.
    bool take(char* out, std::size_t n)
    {
        while (n > 0) {
            if (at == end && !fill())
                return false;
            const std::size_t k = std::min(n, end - at);
            if (out != nullptr) {
                std::memcpy(out, buffer.data() + at, k);
                out += k;
            }
            at += k;
            n -= k;
        }
        return true;
    }
};

void rawEcho(Reader& in)
{
    for (;;) {
        if (in.at == in.end && !in.fill())
            return;
        if (!sendAll(in.fd, in.buffer.data() + in.at, in.end - in.at))
            return;
        in.at = in.end;
    }
}

// Counts whole prefixed messages (their sizes may differ) and answers "k"
// per kAckMessages of them.
void rawSink(Reader& in)
{
    for (std::size_t messages = 0;;) {
        unsigned char prefix[4];
        if (!in.take(reinterpret_cast<char*>(prefix), 4))
            return;
        const std::size_t size = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16)
                                 | (std::size_t{prefix[2]} << 8) | prefix[3];
        if (!in.take(nullptr, size))
            return;
        if (++messages % kAckMessages == 0 && !sendAll(in.fd, "k", 1))
            return;
    }
}

void webSocketPeer(Reader& in)
{
    std::string head = "G";
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c = 0;
        if (head.size() > 8192 || !in.take(&c, 1))
            return;
        head += c;
    }
    const std::size_t k = head.find("Sec-WebSocket-Key: ");
    if (k == std::string::npos)
        return;
    const bool deflate = head.compare(0, 13, "GET /deflate ") == 0;
    const bool sink = deflate || head.compare(0, 10, "GET /sink ") == 0;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: "
                         + ry::websocket::computeAccept(head.substr(k + 19, 24)) + "\r\n";
    if (deflate)
        answer += "Sec-WebSocket-Extensions: permessage-deflate\r\n";
    answer += "\r\n";
    if (!sendAll(in.fd, answer.data(), answer.size()))
        return;
    const std::uint8_t none[4] = {0, 0, 0, 0};
    std::vector<char> payload;
    std::string frame;
    for (std::size_t messages = 0;;) {
        unsigned char h[2];
        if (!in.take(reinterpret_cast<char*>(h), 2))
            return;
        std::uint64_t length = h[1] & 0x7F;
        if (length == 126 || length == 127) {
            unsigned char ext[8];
            const std::size_t n = length == 126 ? 2 : 8;
            if (!in.take(reinterpret_cast<char*>(ext), n))
                return;
            length = 0;
            for (std::size_t i = 0; i < n; ++i)
                length = (length << 8) | ext[i];
        }
        unsigned char mask[4];
        if (!in.take(reinterpret_cast<char*>(mask), 4))
            return;
        const int opcode = h[0] & 0x0F;
        if (opcode >= 8) {
            if (!in.take(nullptr, length))
                return;
            if (opcode == 8) {
                sendAll(in.fd, "\x88\x00", 2);
                return;
            }
            continue;
        }
        if (sink) {
            if (!in.take(nullptr, length))
                return;
            if ((h[0] & 0x80) != 0 && ++messages % kAckMessages == 0 && !sendAll(in.fd, "\x82\x01k", 3))
                return;
            continue;
        }
        payload.resize(length);
        if (!in.take(payload.data(), length))
            return;
        ry::websocket::applyMask(payload.data(), payload.size(), mask);
        frame.clear();
        ry::websocket::appendFrame(frame, opcode, payload.data(), payload.size(), false, true, false, none);
        if (!sendAll(in.fd, frame.data(), frame.size()))
            return;
    }
}

void serveOne(int fd)
{
    Reader in{fd};
    char role = 0;
    if (!in.take(&role, 1))
        return;
    if (role == 'E')
        rawEcho(in);
    else if (role == 'K')
        rawSink(in);
    else if (role == 'G')
        webSocketPeer(in);
}

LoopbackServer& peer()
{
    static LoopbackServer instance(serveOne);
    return instance;
}

// Runs the loop of `loop` until `done` holds; each exec is bounded so a quit
// that came before the exec cannot strand it.
void waitFor(RyEventLoop*& running, const bool& done)
{
    RyEventLoop loop;
    running = &loop;
    while (!done)
        loop.exec(1000);
    running = nullptr;
}

// A JSON-like text of `size` bytes, different per message so the kept
// compression context cannot simply repeat the previous one.
std::string jsonText(std::size_t size, std::size_t serial)
{
    std::string text = "[";
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += "{\"id\":" + std::to_string(serial * 1000 + i) + ",\"name\":\"node-" + std::to_string((serial + i) % 97)
                + "\",\"online\":" + ((i & 1) != 0 ? "true" : "false") + ",\"rx\":" + std::to_string(i * 7919 % 100003)
                + "},";
    }
    text.resize(size - 1);
    text += "]";
    return text;
}

// ---- framework: an RyWebSocket client ----------------------------------------

struct WsClient {
    RyWebSocket ws;
    std::function<void()> onMessage;
    RyEventLoop* running = nullptr;
    bool open = false;

    WsClient(const char* path, bool compression)
    {
        ws.setCompressionEnabled(compression);
        ws.setMaxMessageSize(0);
        RyObject::connectLambda(&ws, &RyWebSocket::binaryMessageReceived, [this](const RyByteArray&) {
            if (onMessage)
                onMessage();
        });
        RyObject::connectLambda(&ws, &RyWebSocket::connected, [this] {
            open = true;
            if (running != nullptr)
                running->quit();
        });
        RyObject::connectLambda(&ws, &RyWebSocket::errorOccurred, [](int code) {
            std::fprintf(stderr, "websocket error %d\n", code);
            std::abort();
        });
        ws.open(RyString("ws://127.0.0.1:" + std::to_string(peer().port()) + path));
        waitFor(running, open);
        if (compression != ws.compressionActive())
            std::abort();
    }
    ~WsClient() { ws.abort(); }

    // Runs until `done` holds; a message handler quits the loop through it.
    void runUntil(const bool& done) { waitFor(running, done); }
    void wake()
    {
        if (running != nullptr)
            running->quit();
    }
};

void echoFramework(benchmark::State& state, std::size_t size)
{
    onLoop([&] {
        WsClient client("/echo", false);
        const RyByteArray message(std::string(size, 'm').data(), size);
        while (state.KeepRunningBatch(kEchoBatch)) {
            bool done = false;
            benchmark::IterationCount left = kEchoBatch;
            client.onMessage = [&] {
                if (--left == 0) {
                    done = true;
                    client.wake();
                } else {
                    client.ws.sendBinaryMessage(message);
                }
            };
            client.ws.sendBinaryMessage(message);
            client.runUntil(done);
        }
        client.onMessage = nullptr;
    });
    state.SetItemsProcessed(state.iterations());
}

// Sends `total` bytes as messages of `messageSize` with kWindowAcks
// acknowledgements outstanding at most; send(ws, i) hands message i on.
template <typename Send>
void bulkFramework(benchmark::State& state, const char* path, bool compression, std::size_t messageSize,
                   std::size_t total, Send send)
{
    const std::size_t count = total / messageSize;
    onLoop([&] {
        WsClient client(path, compression);
        for (auto _ : state) {
            bool done = false;
            std::size_t sent = 0;
            std::size_t acks = 0;
            const auto burst = [&] {
                for (std::size_t i = 0; i < kAckMessages && sent < count; ++i, ++sent)
                    send(client.ws, sent);
            };
            client.onMessage = [&] {
                if (++acks * kAckMessages >= count) {
                    done = true;
                    client.wake();
                } else {
                    burst();
                }
            };
            for (std::size_t w = 0; w < kWindowAcks; ++w)
                burst();
            client.runUntil(done);
        }
        client.onMessage = nullptr;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * messageSize));
}

// ---- plain: RyTcpSocket with a 4-byte length prefix ---------------------------

struct TcpClient {
    RyTcpSocket socket;
    std::size_t received = 0;
    std::function<void()> onBytes;
    RyEventLoop* running = nullptr;

    explicit TcpClient(char role)
    {
        RyObject::connectLambda(&socket, &RyAbstractSocket::readyRead, [this] {
            while (socket.state() == RyAbstractSocket::ConnectedState) {
                const RyString bytes = socket.read(0);
                if (bytes.isEmpty())
                    break;
                received += bytes.size();
            }
            if (onBytes)
                onBytes();
        });
        if (!socket.connectToHost("127.0.0.1", peer().port()) || !socket.waitForConnected(5000))
            std::abort();
        socket.write(RyString(1, role));
    }

    void runUntil(const bool& done) { waitFor(running, done); }
    void wake()
    {
        if (running != nullptr)
            running->quit();
    }
};

std::string prefixed(const std::string& body)
{
    std::string m(4, '\0');
    for (int i = 0; i < 4; ++i)
        m[static_cast<std::size_t>(i)] = static_cast<char>((body.size() >> (24 - 8 * i)) & 0xFF);
    return m + body;
}

void echoPlain(benchmark::State& state, std::size_t size)
{
    onLoop([&] {
        TcpClient client('E');
        const RyString message(prefixed(std::string(size, 'm')));
        const std::size_t whole = message.size();
        while (state.KeepRunningBatch(kEchoBatch)) {
            bool done = false;
            benchmark::IterationCount left = kEchoBatch;
            client.received = 0;
            client.onBytes = [&] {
                // One message in flight: the bytes of the next cannot arrive early.
                if (client.received < whole)
                    return;
                client.received -= whole;
                if (--left == 0) {
                    done = true;
                    client.wake();
                } else {
                    client.socket.write(message);
                }
            };
            client.socket.write(message);
            client.runUntil(done);
        }
        client.onBytes = nullptr;
    });
    state.SetItemsProcessed(state.iterations());
}

void bulkPlain(benchmark::State& state, std::size_t messageSize, std::size_t total,
               const std::vector<std::string>& bodies)
{
    const std::size_t count = total / messageSize;
    std::vector<RyString> messages;
    for (const std::string& body : bodies)
        messages.emplace_back(prefixed(body));
    onLoop([&] {
        TcpClient client('K');
        for (auto _ : state) {
            bool done = false;
            std::size_t sent = 0;
            std::size_t acks = 0;
            const auto burst = [&] {
                for (std::size_t i = 0; i < kAckMessages && sent < count; ++i, ++sent)
                    client.socket.write(messages[sent % messages.size()]);
            };
            client.received = 0;
            client.onBytes = [&] {
                for (; acks < client.received && !done; ++acks) {
                    if ((acks + 1) * kAckMessages >= count) {
                        done = true;
                        client.wake();
                    } else {
                        burst();
                    }
                }
            };
            for (std::size_t w = 0; w < kWindowAcks; ++w)
                burst();
            client.runUntil(done);
        }
        client.onBytes = nullptr;
    });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(count * messageSize));
}

const std::vector<std::string>& bulkBodies()
{
    static const std::vector<std::string> bodies{std::string(kBulkMessage, 'b')};
    return bodies;
}

const std::vector<std::string>& jsonBodies()
{
    static const std::vector<std::string> bodies = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < 64; ++i)
            out.push_back(jsonText(kDeflateMessage, i));
        return out;
    }();
    return bodies;
}

void Echo64Framework(benchmark::State& state) { echoFramework(state, 64); }
void Echo64Plain(benchmark::State& state) { echoPlain(state, 64); }
void Echo16KiBFramework(benchmark::State& state) { echoFramework(state, 16u << 10); }
void Echo16KiBPlain(benchmark::State& state) { echoPlain(state, 16u << 10); }

void BulkFramework(benchmark::State& state)
{
    const RyByteArray message(bulkBodies()[0].data(), kBulkMessage);
    bulkFramework(state, "/sink", false, kBulkMessage, kBulkTotal,
                  [&](RyWebSocket& ws, std::size_t) { ws.sendBinaryMessage(message); });
}
void BulkPlain(benchmark::State& state) { bulkPlain(state, kBulkMessage, kBulkTotal, bulkBodies()); }

void BulkDeflateFramework(benchmark::State& state)
{
    std::vector<RyString> texts;
    for (const std::string& body : jsonBodies())
        texts.emplace_back(body);
    bulkFramework(state, "/deflate", true, kDeflateMessage, kDeflateTotal,
                  [&](RyWebSocket& ws, std::size_t i) { ws.sendTextMessage(texts[i % texts.size()]); });
}
void BulkDeflatePlain(benchmark::State& state) { bulkPlain(state, kDeflateMessage, kDeflateTotal, jsonBodies()); }

BENCHMARK(Echo64Framework)->Name("Echo64/framework")->Repetitions(5)->UseRealTime();
BENCHMARK(Echo64Plain)->Name("Echo64/plain")->Repetitions(5)->UseRealTime();
BENCHMARK(Echo16KiBFramework)->Name("Echo16KiB/framework")->Repetitions(5)->UseRealTime();
BENCHMARK(Echo16KiBPlain)->Name("Echo16KiB/plain")->Repetitions(5)->UseRealTime();
BENCHMARK(BulkFramework)->Name("Bulk256MiB/framework")->Repetitions(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BulkPlain)->Name("Bulk256MiB/plain")->Repetitions(5)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BulkDeflateFramework)->Name("BulkDeflate64MiB/framework")->Repetitions(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BulkDeflatePlain)->Name("BulkDeflate64MiB/plain")->Repetitions(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return ry::bench::runWithRatios(argc, argv);
}
