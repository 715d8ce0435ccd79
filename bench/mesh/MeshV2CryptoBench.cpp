// Per-packet cost of the Mesh V2 seal and open: "framework" is
// MeshV2Crypto::sealPacket / openPacket, which keep a keyed context per key
// and thread; "plain" is one AeadContext keyed once, the floor a per-session
// context can reach. Frame encoding and decoding are measured beside them,
// and a whole frame's seal as the agent's own send builds it.
#include "bench/support/BenchRatio.h"
#include "core/platform/crypto/PeerCryptoProvider.h"
#include "mesh/wire/MeshV2Crypto.h"
#include "mesh/wire/MeshV2DataFrame.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Equals a benchFrame header: 23 fixed bytes, as the relay stub counts them, plus ids of 36, 36
// and 32 characters, 23 + 36 + 36 + 32 = 127.
constexpr int kAadSize = 127;

// Byte i is seed + 13 * i cut to 8 bits, so runs are repeatable without a random source: 'k' (107)
// gives 107, 120, 133 and so on. Since 13 is odd, the pattern repeats only after 256 bytes.
RyByteArray filled(std::size_t size, char seed)
{
    RyByteArray bytes;
    for (std::size_t i = 0; i < size; ++i)
        bytes.append(static_cast<char>(seed + i * 13));
    return bytes;
}

// Built on the first call and returned by reference, so calls inside the timed loops cost little
// more than a check of the static. Seal and open must use these same 32 bytes or authentication
// fails.
const RyByteArray& benchKey()
{
    static const RyByteArray key = filled(32, 'k');
    return key;
}

// The key is handed over with every packet, so finding the keyed context is part of the measured
// time. The counter rises per iteration because a nonce must not repeat under one key within the
// run.
void SealFramework(benchmark::State& state)
{
    const RyByteArray aad = filled(kAadSize, 'a');
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    RyByteArray out;
    std::uint64_t counter = 1;
    for (auto _ : state) {
        if (!MeshV2Crypto::sealPacket(benchKey(), counter++, aad, plain, out))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    // Counts plaintext only: a 1320-byte packet adds 1320, without the 127 associated bytes or the
    // 16-byte tag.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Creating and keying the context stay outside the loop. The nonce is still derived per packet, as
// each counter needs its own.
void SealPlain(benchmark::State& state)
{
    const RyByteArray aad = filled(kAadSize, 'a');
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    std::unique_ptr<ry::plat::AeadContext> context = ry::plat::PeerCryptoProvider::system().createAead();
    context->setKey(reinterpret_cast<const std::uint8_t*>(benchKey().data()), 32);
    // The context gets a bare pointer and no capacity, so the room for the 16-byte tag must exist
    // beforehand: 1320 bytes of plaintext need 1336.
    std::vector<std::uint8_t> out(plain.size() + 16);
    std::uint64_t counter = 1;
    for (auto _ : state) {
        const RyByteArray nonce = MeshV2Crypto::packetNonce(counter++);
        if (!context->seal(reinterpret_cast<const std::uint8_t*>(nonce.data()), 12,
                           reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(),
                           reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), out.data()))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Opens one packet over and over, so the loop relies on counter 9 being accepted repeatedly.
// Counter, key and associated data must match those of the seal above the loop.
void OpenFramework(benchmark::State& state)
{
    const RyByteArray aad = filled(kAadSize, 'a');
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    RyByteArray sealed;
    MeshV2Crypto::sealPacket(benchKey(), 9, aad, plain, sealed);
    RyByteArray out;
    for (auto _ : state) {
        if (!MeshV2Crypto::openPacket(benchKey(), 9, aad, sealed, out))
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void OpenPlain(benchmark::State& state)
{
    const RyByteArray aad = filled(kAadSize, 'a');
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    RyByteArray sealed;
    MeshV2Crypto::sealPacket(benchKey(), 9, aad, plain, sealed);
    std::unique_ptr<ry::plat::AeadContext> context = ry::plat::PeerCryptoProvider::system().createAead();
    context->setKey(reinterpret_cast<const std::uint8_t*>(benchKey().data()), 32);
    std::vector<std::uint8_t> out(plain.size());
    // The counter is fixed here, so one nonce serves the whole loop and its derivation is not
    // timed, unlike in SealPlain.
    const RyByteArray nonce = MeshV2Crypto::packetNonce(9);
    for (auto _ : state) {
        if (context->open(reinterpret_cast<const std::uint8_t*>(nonce.data()), 12,
                          reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size(),
                          reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size(), out.data())
            != ry::plat::AeadOpenResult::Ok)
            state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

MeshV2DataFrame benchFrame()
{
    MeshV2DataFrame frame;
    frame.sourceClientId = "3f2a9c1e-7b44-4d1a-9e0f-6a5b4c3d2e1f";
    frame.targetClientId = "8c7d6e5f-4a3b-4c2d-8e1f-0a9b8c7d6e5f";
    frame.sessionId = "0123456789abcdef0123456789abcdef";
    frame.counter = 42;
    // 1336 is a 1320-byte packet plus its 16-byte tag, the size the FrameSeal benchmarks produce.
    frame.ciphertext = filled(1336, 'c');
    return frame;
}

// The array is created anew in each iteration, so its allocation belongs to the measured cost.
void FrameEncode(benchmark::State& state)
{
    const MeshV2DataFrame frame = benchFrame();
    for (auto _ : state) {
        RyByteArray bytes = encodeMeshV2DataFrame(frame);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void FrameDecode(benchmark::State& state)
{
    const RyByteArray bytes = encodeMeshV2DataFrame(benchFrame());
    MeshV2DataFrame frame;
    RyByteArray aad;
    for (auto _ : state) {
        // Asking for the associated data as well times what a receiver needs before it can call
        // openPacket.
        if (!decodeMeshV2DataFrame(bytes, frame, &aad))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(frame.ciphertext.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// A whole frame for a packet of state.range(0) bytes, as the agent's own
// send makes it: "Encoded" seals into a ciphertext array and encodes the
// frame around it (a second header and a copy); "InPlace" seals behind the
// header in the one buffer that is sent.
void FrameSealEncoded(benchmark::State& state)
{
    MeshV2DataFrame frame = benchFrame();
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    for (auto _ : state) {
        // Raised before the header is encoded, so header and seal use the same counter; the first
        // packet has 43.
        ++frame.counter;
        // The header is the associated data, so the ciphertext length has to be known before
        // sealing: plaintext plus 16.
        const RyByteArray header =
            encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(plain.size() + 16));
        if (!MeshV2Crypto::sealPacket(benchKey(), frame.counter, header, plain, frame.ciphertext))
            state.SkipWithError("seal failed");
        RyByteArray bytes = encodeMeshV2DataFrame(frame);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void FrameSealInPlace(benchmark::State& state)
{
    MeshV2DataFrame frame = benchFrame();
    // The header call takes the length as an argument and the sealed bytes go into the send
    // buffer, so this array stays empty.
    frame.ciphertext = RyByteArray();
    const RyByteArray plain = filled(static_cast<std::size_t>(state.range(0)), 'p');
    const auto size = static_cast<std::size_t>(plain.size());
    for (auto _ : state) {
        ++frame.counter;
        RyByteArray bytes = encodeMeshV2DataFrameHeader(frame, static_cast<std::uint32_t>(size + 16));
        const auto headerSize = static_cast<std::size_t>(bytes.size());
        // Resize before taking the pointer, since growing may move the buffer. With 1320 bytes of
        // plaintext it holds 127 + 1320 + 16 = 1463.
        bytes.resize(headerSize + size + 16);
        auto* at = reinterpret_cast<std::uint8_t*>(bytes.data());
        // The header at the front is read as associated data while ciphertext and tag are written
        // right behind it, so the two ranges must not overlap.
        if (!MeshV2Crypto::sealPacket(benchKey(), frame.counter, at, headerSize,
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), size, at + headerSize))
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(FrameEncode);
BENCHMARK(FrameDecode);
BENCHMARK(FrameSealEncoded)->Arg(1320);
BENCHMARK(FrameSealInPlace)->Arg(1320);

}  // namespace

int main(int argc, char** argv)
{
    // One name per size, so the ratio pairs each size's two variants.
    struct Variant {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Variant variants[] = {{"SealPacket/%d/framework", SealFramework},
                                {"SealPacket/%d/plain", SealPlain},
                                {"OpenPacket/%d/framework", OpenFramework},
                                {"OpenPacket/%d/plain", OpenPlain}};
    for (const int size : {64, 1320, 1420}) {
        for (const Variant& variant : variants) {
            char name[64];
            std::snprintf(name, sizeof name, variant.name, size);
            // The size goes in twice: into the name for pairing, and through Arg to
            // state.range(0), which sets the packet length. The library keeps its own copy of the
            // name, so the local buffer may be reused.
            benchmark::RegisterBenchmark(name, variant.run)->Arg(size)->Repetitions(5);
        }
    }
    return ry::bench::runWithRatios(argc, argv);
}
