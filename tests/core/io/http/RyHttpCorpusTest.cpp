// Replays every corpus case whole, byte by byte and in odd splits; every
// pattern must give the expected requests and final state. Stream cases also
// run spooled into a private folder and must give the parts of the in-memory
// parse.
#include "HttpCorpus.h"
#include "HttpTestFolder.h"

#include "core/io/http/RyHttpMultipartFunctions.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Runs while GoogleTest builds the parameter list, outside any test body.
std::vector<httpcorpus::Case> corpusCases()
{
    return httpcorpus::loadCorpus(RY_HTTP_CORPUS_PATH);
}

// Flattens what must agree between the in-memory and the spooled parse into one string, so a
// mismatch prints both sides. storedOnDisk and tempFilePath are left out because they differ by
// design. Bytes are read through partBytes and shown in hex, so binary content stays readable.
std::string partsOf(const RyHttpRequest& r)
{
    std::string out = "multipart=" + std::to_string(r.multipart);
    for (const RyHttpMultipartPart& p : r.multipartParts) {
        out += " [" + p.name.toStdString() + "|" + p.filename.toStdString() + "|" + p.contentType.toStdString() + "|"
            + std::to_string(p.size) + "|" + std::to_string(p.isFile) + "|" + httpcorpus::toHex(httpcorpus::partBytes(p)) + "]";
    }
    for (const auto& [k, v] : r.formFields)
        out += " f:" + k.toStdString() + "=" + v.toStdString();
    return out;
}

class RyHttpRequestParserCorpusTest : public ::testing::TestWithParam<httpcorpus::Case> {};

TEST_P(RyHttpRequestParserCorpusTest, EveryFeedPatternGivesTheExpectedRequests)
{
    const httpcorpus::Case& c = GetParam();
    SCOPED_TRACE("corpus line " + std::to_string(c.line));
    const RyHttpServerLimits limits = httpcorpus::limitsFor(c);
    httpcorpus::Outcome whole = httpcorpus::runWhole(c.input, limits);
    // prepareMultipart fills in the parts of each request in place. It has to run before
    // matchRequest and partsOf look at them.
    if (c.stream) {
        for (RyHttpRequest& r : whole.requests) {
            RyString error;
            ASSERT_TRUE(prepareMultipart(r, limits, error)) << error.toStdString();
        }
    }
    EXPECT_EQ(whole.final, c.expectedFinal);
    // This is an assertion because the loop below indexes expectedRequests with the same i.
    ASSERT_EQ(whole.requests.size(), c.expectedRequests.size());
    for (std::size_t i = 0; i < whole.requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(httpcorpus::matchRequest(c.expectedRequests[i], whole.requests[i]), "");
    }
    // Leaving here also skips the spooled runs further down.
    if (c.wholeOnly)
        return;
    // The input is run a second time because prepareMultipart has changed the requests in whole
    // for stream cases, while the split requests are never prepared.
    std::vector<std::string> wholeRendered;
    for (const RyHttpRequest& r : httpcorpus::runWhole(c.input, limits).requests)
        wholeRendered.push_back(httpcorpus::describe(r));
    for (const auto& [name, cuts] : httpcorpus::splitPatterns(c.input.size(), 20261215u)) {
        SCOPED_TRACE(name);
        const httpcorpus::Outcome split = httpcorpus::runSplit(c.input, limits, cuts);
        EXPECT_EQ(split.final, whole.final);
        std::vector<std::string> rendered;
        for (const RyHttpRequest& r : split.requests)
            rendered.push_back(httpcorpus::describe(r));
        EXPECT_EQ(rendered, wholeRendered);
    }
    if (!c.stream)
        return;
    HttpTestFolder folder;
    RyHttpServerLimits streaming = limits;
    streaming.streamMultipartToDisk = true;
    streaming.multipartTempDir = RyString((std::filesystem::path(folder.path()) / "spool").string());
    // An empty cut list feeds the input in one piece.
    std::vector<std::pair<std::string, std::vector<std::size_t>>> patterns = {{"whole", {}}};
    for (auto& p : httpcorpus::splitPatterns(c.input.size(), 7u))
        patterns.push_back(std::move(p));
    for (const auto& [name, cuts] : patterns) {
        SCOPED_TRACE("streamed, " + name);
        const httpcorpus::Outcome streamed = httpcorpus::runSplit(c.input, streaming, cuts);
        EXPECT_EQ(streamed.final, whole.final);
        ASSERT_EQ(streamed.requests.size(), whole.requests.size());
        for (std::size_t i = 0; i < streamed.requests.size(); ++i) {
            const RyHttpRequest& r = streamed.requests[i];
            EXPECT_EQ(partsOf(r), partsOf(whole.requests[i]));
            for (const RyHttpMultipartPart& p : r.multipartParts) {
                // Only file parts go to disk; text fields stay in p.data.
                EXPECT_EQ(p.storedOnDisk, p.isFile);
                if (p.storedOnDisk) {
                    EXPECT_TRUE(p.data.isEmpty());
                    EXPECT_TRUE(std::filesystem::path(p.tempFilePath.toStdString()).is_absolute());
                    // The file of a completed request is left to its receiver. It is removed only
                    // after partsOf has read it, and it must go for the folder check below to
                    // hold.
                    std::filesystem::remove(p.tempFilePath.toStdString());
                }
            }
        }
        // The folder may be absent when nothing was spooled. A file still in it now belongs to no
        // completed request.
        if (std::filesystem::exists(streaming.multipartTempDir.toStdString())) {
            EXPECT_TRUE(std::filesystem::is_empty(streaming.multipartTempDir.toStdString()));
        }
    }
}

// GoogleTest allows only letters, digits and underscores in a parameter name and wants the names
// unique. Corpus names that differ only in punctuation would collide: "a-b" and "a b" both become
// "a_b".
std::string caseName(const ::testing::TestParamInfo<httpcorpus::Case>& info)
{
    std::string name = info.param.name;
    for (char& ch : name) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, RyHttpRequestParserCorpusTest, ::testing::ValuesIn(corpusCases()), caseName);

}  // namespace
