// What RyWebSocket's framing costs: building masked 64 KiB frames and
// decoding them through the endpoint (over the test fake transport, so no
// socket is involved), each against a bare loop XORing the same bytes with
// a 4-byte key; and the per-frame cost of decoding 10,000 small frames from
// one buffer against 10 (a quadratic front removal would show here).
// Printed as counters: encode_vs_xor and decode_vs_xor (target >= 0.5),
// per_frame_10000_vs_10 (target <= 2).
#include "core/io/RyWebSocket.h"
#include "core/io/RyWebSocketProtocol.h"
#include "tests/support/websocket/FakeTransport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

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
                            + ry_websocket::computeAccept(wire->written.substr(at + 19, 24)) + "\r\n\r\n");
        wire->current->deliver();
        wire->written.clear();
    }
    void feed(const std::string& bytes)
    {
        wire->current->push(bytes, bytes.size());
        wire->current->deliver();
    }
};

double xorSeconds(std::string& buffer, int rounds)
{
    const std::uint8_t key[4] = {1, 2, 3, 4};
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<char>(buffer[i] ^ key[i & 3]);
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    return seconds(t0, Clock::now());
}

void BM_CodecRatios(benchmark::State& state)
{
    constexpr std::size_t kFrame = 64 * 1024;
    constexpr int kRounds = 200;
    std::string payload(kFrame, 'z');
    const std::uint8_t key[4] = {9, 8, 7, 6};
    double encode = 0, decode = 0, bare = 0;
    OpenClient client;
    const std::string serverFrame = ry_websocket::buildFrame(2, payload, false, true, false, key);
    std::string batch;
    for (int i = 0; i < 16; ++i)
        batch += serverFrame;
    for (auto _ : state) {
        bare += xorSeconds(payload, kRounds);
        auto t0 = Clock::now();
        std::string out;
        for (int r = 0; r < kRounds; ++r) {
            out.clear();
            ry_websocket::appendFrame(out, 2, payload.data(), payload.size(), true, true, false, key);
            benchmark::DoNotOptimize(out.data());
        }
        encode += seconds(t0, Clock::now());
        t0 = Clock::now();
        for (int r = 0; r < kRounds / 16; ++r)
            client.feed(batch);
        decode += seconds(t0, Clock::now());
    }
    state.counters["encode_vs_xor"] = bare / encode;
    const double bareRate = static_cast<double>(kRounds) / bare;
    const double decodeRate = static_cast<double>(kRounds / 16 * 16) / decode;
    state.counters["decode_vs_xor"] = decodeRate / bareRate;
    state.counters["decoded_MiB"] = static_cast<double>(client.received) / (1 << 20);
}
BENCHMARK(BM_CodecRatios)->Iterations(5)->Unit(benchmark::kMillisecond);

double decodeSmallFrames(int count)
{
    OpenClient client;
    const std::uint8_t key[4] = {0, 0, 0, 0};
    const std::string one = ry_websocket::buildFrame(2, std::string(32, 's'), false, true, false, key);
    std::string buffer;
    for (int i = 0; i < count; ++i)
        buffer += one;
    const auto t0 = Clock::now();
    client.feed(buffer);
    const double s = seconds(t0, Clock::now());
    return s / count;
}

void BM_SmallFramesPerFrame(benchmark::State& state)
{
    double small = 0, large = 0;
    for (auto _ : state) {
        // Ten buffers of 10 frames against one of 10,000, so both sides
        // include the same number of reads per frame at most.
        double tens = 0;
        for (int i = 0; i < 100; ++i)
            tens += decodeSmallFrames(10);
        small += tens / 100;
        large += decodeSmallFrames(10000);
    }
    state.counters["per_frame_10000_vs_10"] = large / small;
}
BENCHMARK(BM_SmallFramesPerFrame)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
