// Parse costs of the HTTP request parser. With RY_NGINX_NS_PER_REQUEST and
// RY_NGINX_PUT_BYTES_PER_SEC in the environment (nginx_reference.sh measures
// them), each case also reports its ratio against that reference.
#include "core/io/http/RyHttpMultipartFunctions.h"
#include "core/io/http/RyHttpRequestParser.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <vector>

namespace {

double envNumber(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::atof(v) : 0.0;
}

const std::string kSmallGet = "GET /small HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

std::string twelveFieldRequest()
{
    return "GET /api/launch/status?unit=web&verbose=1 HTTP/1.1\r\n"
           "Host: 127.0.0.1:8443\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
           "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
           "Accept-Language: en-US,en;q=0.9,fr;q=0.8\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Connection: keep-alive\r\n"
           "Authorization: Bearer 2f6a0c1e9b7d4a5c8e3f1b2d6a9c0e7f4b1d8a3c\r\n"
           "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "Referer: https://127.0.0.1:8443/console/units\r\n"
           "X-Request-Id: 7d9c1b2a-4f3e-4a6b-9c8d-1e2f3a4b5c6d\r\n"
           "Cookie: session=abcdef0123456789; theme=dark; lang=en\r\n\r\n";
}

void feedAll(RyHttpRequestParser& parser, const std::string& input, std::size_t piece, std::vector<RyHttpRequest>& out)
{
    for (std::size_t at = 0; at < input.size(); at += piece)
        (void)parser.feed(input.data() + at, std::min(piece, input.size() - at), out);
}

void reportPerRequest(benchmark::State& state, std::size_t requestsPerIteration)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * requestsPerIteration));
    const double nginx = envNumber("RY_NGINX_NS_PER_REQUEST");
    if (nginx > 0)
        state.counters["x_nginx_time"] = benchmark::Counter(
            static_cast<double>(state.iterations() * requestsPerIteration) * nginx * 1e-9,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void reportBytes(benchmark::State& state, std::size_t bytesPerIteration)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerIteration));
    const double nginx = envNumber("RY_NGINX_PUT_BYTES_PER_SEC");
    if (nginx > 0)
        state.counters["x_nginx_put"] =
            benchmark::Counter(static_cast<double>(state.iterations() * bytesPerIteration) / nginx, benchmark::Counter::kIsRate);
}

void BM_SmallGetWhole(benchmark::State& state)
{
    RyHttpRequestParser parser;
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        out.clear();
        (void)parser.feed(kSmallGet.data(), kSmallGet.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    reportPerRequest(state, 1);
}
BENCHMARK(BM_SmallGetWhole);

void BM_TwelveFields(benchmark::State& state)
{
    const std::string input = twelveFieldRequest();
    const auto piece = static_cast<std::size_t>(state.range(0));
    RyHttpRequestParser parser;
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        out.clear();
        feedAll(parser, input, piece, out);
        benchmark::DoNotOptimize(out.data());
    }
    reportPerRequest(state, 1);
}
BENCHMARK(BM_TwelveFields)->Arg(1 << 20)->Arg(64);

void BM_SixteenPipelinedGets(benchmark::State& state)
{
    std::string input;
    for (int i = 0; i < 16; ++i)
        input += kSmallGet;
    RyHttpRequestParser parser;
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        out.clear();
        (void)parser.feed(input.data(), input.size(), out);
        benchmark::DoNotOptimize(out.data());
    }
    reportPerRequest(state, 16);
}
BENCHMARK(BM_SixteenPipelinedGets);

void BM_ContentLengthBody8MiB(benchmark::State& state)
{
    const std::string body(8u << 20, 'b');
    const std::string input = "PUT /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        RyHttpRequestParser parser;
        out.clear();
        feedAll(parser, input, 65536, out);
        if (out.size() != 1) {
            state.SkipWithError(parser.errorText().c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, body.size());
}
BENCHMARK(BM_ContentLengthBody8MiB)->Unit(benchmark::kMillisecond);

void BM_ChunkedBody8MiB(benchmark::State& state)
{
    std::string input = "PUT /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(8192, 'c');
    for (int i = 0; i < 1024; ++i)
        input += "2000\r\n" + chunk + "\r\n";
    input += "0\r\n\r\n";
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        RyHttpRequestParser parser;
        out.clear();
        feedAll(parser, input, 65536, out);
        if (out.size() != 1) {
            state.SkipWithError(parser.errorText().c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, 8u << 20);
}
BENCHMARK(BM_ChunkedBody8MiB)->Unit(benchmark::kMillisecond);

std::string multipartUpload(std::size_t size, const std::string& boundary)
{
    std::string data(size, 'm');
    for (std::size_t i = 0; i < data.size(); i += 97)
        data[i] = static_cast<char>(i);
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
                             "Content-Type: application/zip\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    return "POST /api/launch/deploy HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=" + boundary
        + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void BM_MultipartInMemory8MiB(benchmark::State& state)
{
    const std::string input = multipartUpload((8u << 20) - 4096, "----RyBench7MA4YWxkTrZu0gW");
    std::vector<RyHttpRequest> out;
    for (auto _ : state) {
        RyHttpRequestParser parser;
        out.clear();
        feedAll(parser, input, 65536, out);
        RyString error;
        if (out.size() != 1 || !prepareMultipart(out[0], parser.limits(), error)) {
            state.SkipWithError("multipart body not parsed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportBytes(state, input.size());
}
BENCHMARK(BM_MultipartInMemory8MiB)->Unit(benchmark::kMillisecond);

std::string makeFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ry_http_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

std::size_t heapInUse()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void streamedUpload(benchmark::State& state, std::size_t size)
{
    const std::string folder = makeFolder();
    RyHttpServerLimits limits;
    limits.maxBodyBytes = 536870912 + 65536;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = RyString(folder + "/spool");
    const std::string boundary = "----RyBench7MA4YWxkTrZu0gW";
    // The body is produced piece by piece so the input itself stays small.
    const std::string partHead = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b.zip\"\r\n"
                                 "Content-Type: application/zip\r\n\r\n";
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    const std::string request = "POST /api/launch/deploy HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary="
        + boundary + "\r\nContent-Length: " + std::to_string(partHead.size() + size + tail.size()) + "\r\n\r\n" + partHead;
    std::string piece(65536, 'u');
    std::size_t peakGrowth = 0;
    for (auto _ : state) {
        RyHttpRequestParser parser(limits);
        std::vector<RyHttpRequest> out;
        const std::size_t before = heapInUse();
        (void)parser.feed(request.data(), request.size(), out);
        for (std::size_t done = 0; done < size; done += piece.size()) {
            (void)parser.feed(piece.data(), std::min(piece.size(), size - done), out);
            peakGrowth = std::max(peakGrowth, heapInUse() - std::min(heapInUse(), before));
        }
        (void)parser.feed(tail.data(), tail.size(), out);
        if (out.size() != 1 || out[0].multipartParts.empty()) {
            state.SkipWithError(parser.errorText().c_str());
            break;
        }
        std::filesystem::remove(out[0].multipartParts[0].tempFilePath.toStdString());
    }
    std::filesystem::remove_all(folder);
    state.counters["peak_heap_growth_bytes"] = static_cast<double>(peakGrowth);
    reportBytes(state, size);
}

void BM_MultipartStreamed64MiB(benchmark::State& state)
{
    streamedUpload(state, 64u << 20);
}
BENCHMARK(BM_MultipartStreamed64MiB)->Unit(benchmark::kMillisecond);

void BM_MultipartStreamed512MiB(benchmark::State& state)
{
    streamedUpload(state, 512u << 20);
}
BENCHMARK(BM_MultipartStreamed512MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
