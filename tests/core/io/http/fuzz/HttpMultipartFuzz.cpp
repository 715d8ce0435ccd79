// http_multipart_fuzz: the input is the body of a multipart/form-data
// request, streamed into one private folder per process. No spool file may
// survive that no completed request holds.
#include "HttpCorpus.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The function-local static runs its lambda once per process, so each input uses the same folder
// and a file left by one would still be there for the next.
const std::string& spoolFolder()
{
    static const std::string folder = [] {
        // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
        // string. It creates only the parent; the spool subfolder is just named here.
        std::string pattern = (std::filesystem::temp_directory_path() / "ry_http_fuzz_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern + "/spool";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    RyHttpServerLimits limits;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = RyString(spoolFolder());
    // Low limits let short inputs reach the limit paths, for example a ninth part or a 65-byte
    // field.
    limits.maxMultipartParts = 8;
    limits.maxMultipartFieldBytes = 64;
    limits.maxMultipartPartHeaderBytes = 128;
    const std::string input = "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::size_t> cuts;
    // Uneven steps of 5 to 15 bytes move the cuts around: 5, 15, 24, 31, 45.
    for (std::size_t i = 5; i < input.size(); i += 5 + i % 11)
        cuts.push_back(i);
    const httpcorpus::Outcome whole = httpcorpus::runWhole(input, limits);
    const httpcorpus::Outcome split = httpcorpus::runSplit(input, limits, cuts);
    if (whole.final != split.final || whole.requests.size() != split.requests.size())
        std::abort();
    // Both runs spool into the same folder, so the files held by either must go before the
    // emptiness check; whatever remains belongs to no completed request.
    for (const httpcorpus::Outcome* outcome : {&whole, &split}) {
        for (const RyHttpRequest& r : outcome->requests) {
            for (const RyHttpMultipartPart& p : r.multipartParts) {
                if (p.storedOnDisk)
                    std::filesystem::remove(p.tempFilePath.toStdString());
            }
        }
    }
    if (std::filesystem::exists(spoolFolder()) && !std::filesystem::is_empty(spoolFolder()))
        std::abort();
    return 0;
}
