// http_request_fuzz: the first byte picks a feed pattern and a limit profile,
// the rest is connection input. Whole and split feeds must end alike, and
// every completed request must hold only what strict parsing lets through.
#include "HttpCorpus.h"

#include "core/io/http/RyHttpText.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkRequest(const RyHttpRequest& r, const RyHttpServerLimits& limits)
{
    require(isHttpToken(r.method.view()));
    const std::string& path = r.path.toStdString();
    require(!path.empty() && path[0] == '/');
    require(path.find("//") == std::string::npos);
    for (char c : path)
        require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    require(r.body.size() <= limits.maxBodyBytes);
    for (const auto& [name, value] : r.headers) {
        require(isHttpToken(name.view()));
        require(toLowerCopy(name.view()) == name.toStdString());
        require(isCleanFieldValue(value.view()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    RyHttpServerLimits limits;
    if (control & 0x80) {
        limits.maxRequestLineBytes = 64;
        limits.maxHeaderBytes = 256;
        limits.maxHeaderCount = 8;
        limits.maxBodyBytes = 128;
        limits.maxChunkBytes = 32;
        limits.maxPipelinedRequests = 4;
    }
    std::vector<std::size_t> cuts;
    switch (control & 3) {
    case 0: break;
    case 1:
        for (std::size_t i = 1; i < input.size(); ++i)
            cuts.push_back(i);
        break;
    case 2:
        for (std::size_t i = 7; i < input.size(); i += 7)
            cuts.push_back(i);
        break;
    default:
        for (std::size_t i = 1 + (control >> 2) % 13; i < input.size(); i += 1 + (i * 31 + control) % 97)
            cuts.push_back(i);
        break;
    }
    const httpcorpus::Outcome whole = httpcorpus::runWhole(input, limits);
    const httpcorpus::Outcome split = httpcorpus::runSplit(input, limits, cuts);
    // The pipelining limit counts the requests completed in one feed, so only
    // there may whole and split feeds end differently; the requests both
    // produced must still be the same.
    const bool pipelining = whole.final == "error 400 Too many pipelined requests"
        || split.final == "error 400 Too many pipelined requests";
    require(pipelining || whole.final == split.final);
    require(pipelining || whole.requests.size() == split.requests.size());
    const std::size_t common = std::min(whole.requests.size(), split.requests.size());
    for (std::size_t i = 0; i < common; ++i)
        require(httpcorpus::describe(whole.requests[i]) == httpcorpus::describe(split.requests[i]));
    for (const RyHttpRequest& r : whole.requests)
        checkRequest(r, limits);
    // An errored parser takes nothing more.
    RyHttpRequestParser parser(limits);
    std::vector<RyHttpRequest> out;
    if (parser.feed(input.data(), input.size(), out) == RyHttpRequestParser::FeedResult::Failed) {
        std::vector<RyHttpRequest> more;
        require(parser.feed("GET / HTTP/1.1\r\n\r\n", 18, more) == RyHttpRequestParser::FeedResult::Failed &&
                more.empty());
    }
    return 0;
}
