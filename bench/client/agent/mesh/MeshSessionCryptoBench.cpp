// Sealing one packet into a whole frame: the one-thread path (a fresh cipher
// context per seal, then the frame encoded) against MeshSessionCrypto's kept
// context sealing straight into the frame buffer, at typical packet sizes.
#include "client/agent/mesh/MeshSession.h"
#include "client/agent/mesh/MeshSessionCrypto.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Runs both ways of sealing on the same fixed session and a packet of state.range(0) patterned
// bytes, so the two results differ by the work of sealing and not by the input. Each pass takes a
// new counter value, from a local variable in one case and from takeSendCounter() in the other.
// Both report packet bytes per second, without the bytes that framing adds.
RyByteArray sessionBenchBytes(std::size_t size, char seed)
{
    RyByteArray bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes.append(static_cast<char>(seed + i * 11));
    return bytes;
}

MeshSession sessionBenchSession()
{
    MeshSession session;
    session.peerClientId = "bench-peer-0123456789";
    session.sessionId = "0123456789abcdef0123456789abcdef";
    session.sendKey = sessionBenchBytes(32, 's');
    session.receiveKey = sessionBenchBytes(32, 'r');
    session.keysReady = true;
    session.established = true;
    return session;
}

void SealFreshContext(benchmark::State& state)
{
    const MeshSession session = sessionBenchSession();
    const RyByteArray packet = sessionBenchBytes(static_cast<std::size_t>(state.range(0)), 'p');
    // Goes up by one per seal, so no two packets are sealed under the same key with the same
    // counter.
    std::uint64_t counter = 1;
    for (auto _ : state) {
        MeshV2DataFrame frame;
        frame.sourceClientId = "bench-self-0123456789";
        frame.targetClientId = session.peerClientId;
        frame.sessionId = session.sessionId;
        frame.counter = counter++;
        // The header has to be encoded before the seal because sealPacket takes it as an input. It
        // is therefore told the sealed length in advance: the packet plus 16, so 80 for a 64-byte
        // packet.
        const RyByteArray header = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(packet.size() + 16));
        if (!MeshV2Crypto::sealPacket(session.sendKey, frame.counter, header, packet, frame.ciphertext))
            state.SkipWithError("seal failed");
        const RyByteArray bytes = encodeMeshV2DataFrame(frame);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void SealKeptContext(benchmark::State& state)
{
    std::shared_ptr<MeshSessionCrypto> crypto = MeshSessionCrypto::create("bench-self-0123456789", sessionBenchSession());
    const RyByteArray packet = sessionBenchBytes(static_cast<std::size_t>(state.range(0)), 'p');
    // Sized once for this packet length and reused in each pass, so the loop does not pay for
    // allocating the output.
    std::vector<std::uint8_t> frame(crypto->frameSize(packet.size()));
    for (auto _ : state) {
        const std::size_t n = crypto->sealFrame(MeshCryptoSlot::Tun, crypto->takeSendCounter(),
                                                reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(),
                                                frame.data(), frame.size());
        if (n == 0)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(SealFreshContext)->Arg(64)->Arg(1420);
BENCHMARK(SealKeptContext)->Arg(64)->Arg(1420);
