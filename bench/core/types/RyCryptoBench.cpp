// Digest and AES throughput: link checksums, file checksums and the keyed
// JSON values go through these, so per-call overhead (short inputs) and bulk
// speed (long inputs) are both measured.
#include "core/types/RyCrypto.h"
#include "core/types/RyHasher.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::uint8_t> input(std::size_t length)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

void BM_Hash(benchmark::State& state)
{
    const auto type = static_cast<RyCrypto::HashType>(state.range(0));
    const std::vector<std::uint8_t> bytes = input(static_cast<std::size_t>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(RyCrypto::hash(bytes, type));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_Hash)
    ->ArgNames({"type", "bytes"})
    ->ArgsProduct({{RyCrypto::Md5, RyCrypto::Sha1, RyCrypto::Sha256, RyCrypto::Sha512}, {64, 4096, 1 << 20}});

// A file checksum's pattern: one hasher fed 64 KiB chunks.
void BM_HasherChunked(benchmark::State& state)
{
    const std::vector<std::uint8_t> chunk = input(64 * 1024);
    const std::int64_t chunks = state.range(0);
    for (auto _ : state) {
        RyHasher hasher(RyCrypto::Sha256);
        for (std::int64_t i = 0; i < chunks; ++i)
            hasher.update(chunk);
        benchmark::DoNotOptimize(hasher.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunks *
                            static_cast<std::int64_t>(chunk.size()));
}
BENCHMARK(BM_HasherChunked)->ArgName("chunks")->Arg(16)->Arg(256);

void BM_AesEncrypt(benchmark::State& state)
{
    const std::vector<std::uint8_t> key = input(32);
    const std::vector<std::uint8_t> bytes = input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(RyCrypto::aes(bytes, key, true));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesEncrypt)->ArgName("bytes")->Arg(16)->Arg(4096)->Arg(1 << 20);

// The keyed JSON writer's unit of work: one short value, key derived each time.
void BM_EncryptAesText(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(RyCrypto::encryptAES("a configuration value", "key text"));
}
BENCHMARK(BM_EncryptAesText);

}  // namespace
