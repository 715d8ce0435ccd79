/*
 * Exercises the small text readers for lengths, tokens and paths, then the request parser that is
 * fed raw bytes. The parser keeps its state between feeds and appends finished requests to the
 * caller's vector; each feed reports whether it needs more, completed something or failed. A head
 * hook, set before feeding, can continue with a body limit, refuse the request or hold it, and a
 * parser that is held or in error completes nothing further. The tests give exact counts, states
 * and error texts on both sides of each limit.
 */
#include "core/io/http/RyHttpRequestParser.h"
#include "core/io/http/RyHttpText.h"

#include "HttpTestFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// The outcome of one feed call. Errors are not copied here; they are read from the parser itself.
struct Fed {
    RyHttpRequestParser::FeedResult result = RyHttpRequestParser::FeedResult::NeedMore;
    std::vector<RyHttpRequest> requests;
};

// Starts with an empty vector each time, so requests holds only what this call completed, while
// the parser carries partial input over to the next call.
Fed feed(RyHttpRequestParser& parser, const std::string& bytes)
{
    Fed fed;
    fed.result = parser.feed(bytes.data(), bytes.size(), fed.requests);
    return fed;
}

std::string getRequest(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
}

TEST(RyHttpTextTest, ContentLengthReader)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Up to 19 digits are accepted, which cannot overflow 64 bits. The 20-digit
    // 10000000000000000000 would still fit, but is refused by its length. A leading zero does not
    // mean octal: "010" is 10.
    const Case cases[] = {
        {"0", 0},
        {"010", 10},
        {"9999999999999999999", 9999999999999999999ull},
        {"10000000000000000000", std::nullopt},
        {"+5", std::nullopt},
        {"-5", std::nullopt},
        {"0x10", std::nullopt},
        {"1_0", std::nullopt},
        {"5, 5", std::nullopt},
        {" 5", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at a value no row expects, so a reader that reports success without storing a
        // result is noticed.
        std::uint64_t value = 77;
        EXPECT_EQ(readContentLength(c.text, value), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(value, *c.value);
        }
    }
}

TEST(RyHttpTextTest, ChunkSizeReader)
{
    // text is a std::string here because one row contains a NUL byte, which needs an explicit
    // length of 4.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    // Sixteen hex digits are the most that fit into 64 bits; a seventeenth is refused. Text after
    // ";" does not change the size, but control bytes in it other than a tab are refused. Blanks
    // around a bare size are accepted, yet a blank between the size and ";" is not.
    const Case cases[] = {
        {"ffffffffffffffff", 0xffffffffffffffffull},
        {"FFFFFFFFFFFFFFFF", 0xffffffffffffffffull},
        {"10000000000000000", std::nullopt},
        {"1FFFFFFFFFFFFFFFF", std::nullopt},
        {"0;x", 0},
        {"a;name=\"v\"", 10},
        {" 5 ", 5},
        {"5\t", 5},
        {";x", std::nullopt},
        {"", std::nullopt},
        {"5 ;x", std::nullopt},
        {"5;a\x01", std::nullopt},
        {std::string("5;a\0", 4), std::nullopt},
        {"5;a\tb", 5},
        {"0x5", std::nullopt},
        {"g", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t value = 77;
        EXPECT_EQ(readChunkSizeLine(c.text, value), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(value, *c.value);
        }
    }
}

TEST(RyHttpTextTest, CaseTokensAndPaths)
{
    // Only ASCII letters change case. The two bytes of the UTF-8 letter pass through untouched,
    // whatever the locale would make of them.
    EXPECT_EQ(toUpperCopy("get\xc3\xa9z"), "GET\xc3\xa9Z");
    EXPECT_EQ(toLowerCopy("HOST\xc3\x89"), "host\xc3\x89");
    EXPECT_TRUE(isHttpToken("X-Custom_1.!#$%&'*+^`|~"));
    EXPECT_FALSE(isHttpToken(""));
    EXPECT_FALSE(isHttpToken("a b"));
    EXPECT_FALSE(isHttpToken("a:"));
    EXPECT_FALSE(isHttpToken("\xc3\xa9"));
    struct Case {
        const char* in;
        const char* out;
    };
    // A leading slash is added when missing and runs of slashes shrink to one. A trailing slash
    // survives, so "/a/b/" and "/a/b" remain different paths.
    const Case paths[] = {{"", "/"}, {"a/b", "/a/b"}, {"//a///b//", "/a/b/"}, {"/", "/"}, {"///", "/"}};
    for (const Case& c : paths) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(normalizeRoutePath(c.in), c.out);
    }
}

TEST(RyHttpRequestParserTest, HeadHookDecides)
{
    struct Case {
        const char* name;
        RyHttpHeadDecision decision;
        std::string input;
        RyHttpRequestParser::FeedResult result;
        RyHttpRequestParser::State state;
        int status;
        const char* text;
        std::size_t requests;
    };
    const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    using enum RyHttpRequestParser::FeedResult;
    // With a limit of 10, a length of 11 fails on the head alone. Chunks of 6 and 5 fail at the
    // second size line, as 6 + 5 = 11, before its data arrives. A hook can lower the server's
    // limit but not raise it: 8388609 fails although the hook allows 1 << 30. In the hold row the
    // GET behind the body must not count as a second request.
    const Case cases[] = {
        {"go on, length 10 fits", RyHttpHeadDecision::goOn(10),
         "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", Completed, RyHttpRequestParser::State::RequestLine, 0, "", 1},
        {"go on, length 11 refused at once", RyHttpHeadDecision::goOn(10), "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n",
         Failed, RyHttpRequestParser::State::Error, 413, "Body too large", 0},
        {"go on, chunks of 6 and 5", RyHttpHeadDecision::goOn(10), chunked + "6\r\nabcdef\r\n5\r\n", Failed,
         RyHttpRequestParser::State::Error, 413, "Body too large", 0},
        {"limit above the server's is ignored", RyHttpHeadDecision::goOn(1u << 30),
         "POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", Failed, RyHttpRequestParser::State::Error, 413, "Body too large", 0},
        {"fail", RyHttpHeadDecision::fail(401, "x"), "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Failed,
         RyHttpRequestParser::State::Error, 401, "x", 0},
        {"hold", RyHttpHeadDecision::hold(), "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET / HTTP/1.1\r\n\r\n", Completed,
         RyHttpRequestParser::State::RequestLine, 0, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyHttpRequestParser parser;
        int calls = 0;
        // 99 cannot come from any of these inputs before the hook runs, so a hook that was never
        // called is not mistaken for an empty body.
        std::size_t bodyAtCall = 99;
        parser.setHeadHook([&](const RyHttpRequest& head, RyHttpBodyFraming, std::uint64_t) {
            ++calls;
            bodyAtCall = head.body.size();
            return c.decision;
        });
        const Fed fed = feed(parser, c.input);
        EXPECT_EQ(fed.result, c.result);
        EXPECT_EQ(parser.state(), c.state);
        // Status 0 with an empty text means that no error occurred.
        EXPECT_EQ(parser.errorStatus(), c.status);
        EXPECT_EQ(parser.errorText(), c.text);
        EXPECT_EQ(fed.requests.size(), c.requests);
        // Once is right for the hold row too, although its input contains a second request head.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(bodyAtCall, 0u);
    }
}

TEST(RyHttpRequestParserTest, HookSeesFramingBeforeAnyBodyByteAndHoldStopsTheParser)
{
    RyHttpRequestParser parser;
    std::vector<std::pair<RyHttpBodyFraming, std::uint64_t>> seen;
    parser.setHeadHook([&](const RyHttpRequest& head, RyHttpBodyFraming framing, std::uint64_t length) {
        seen.emplace_back(framing, length);
        return head.path == "/hold" ? RyHttpHeadDecision::hold() : RyHttpHeadDecision::goOn();
    });
    // Holds one head for each kind of framing, then a held request whose five body bytes must be
    // dropped.
    const std::string input = "GET /a HTTP/1.1\r\n\r\n"
                              "POST /b HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"
                              "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"
                              "POST /hold HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    // Fed one byte at a time the hook must still run once per head.
    std::vector<RyHttpRequest> requests;
    for (char ch : input)
        (void)parser.feed(&ch, 1, requests);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].first, RyHttpBodyFraming::None);
    EXPECT_EQ(seen[1], std::make_pair(RyHttpBodyFraming::ContentLength, std::uint64_t{4}));
    EXPECT_EQ(seen[2].first, RyHttpBodyFraming::Chunked);
    EXPECT_EQ(seen[3], std::make_pair(RyHttpBodyFraming::ContentLength, std::uint64_t{5}));
    // The held request is delivered as well, but with its head only. The hook saw its announced
    // length of 5, while its body stays empty.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].body.size(), 4u);
    EXPECT_EQ(requests[3].path, "/hold");
    EXPECT_TRUE(requests[3].body.isEmpty());
    EXPECT_TRUE(parser.isHeld());
    EXPECT_FALSE(parser.requestInProgress());
    // Bytes that arrive during a hold are not an error. They yield NeedMore and no request, even
    // when they form a complete one.
    const Fed later = feed(parser, getRequest("/after"));
    EXPECT_EQ(later.result, RyHttpRequestParser::FeedResult::NeedMore);
    EXPECT_TRUE(later.requests.empty());
}

TEST(RyHttpRequestParserTest, HeldMultipartBodySpoolsNothing)
{
    HttpTestFolder folder;
    RyHttpServerLimits limits;
    limits.streamMultipartToDisk = true;
    limits.multipartTempDir = RyString(folder.path() + "/spool");
    RyHttpRequestParser parser(limits);
    // The hold is decided on the head, before multipart handling begins. The body that follows is
    // valid and would otherwise create a file.
    parser.setHeadHook([](const RyHttpRequest&, RyHttpBodyFraming, std::uint64_t) { return RyHttpHeadDecision::hold(); });
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\ndata\r\n--B--";
    const Fed fed = feed(parser, "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: "
                                     + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_FALSE(fed.requests[0].multipart);
    EXPECT_TRUE(fed.requests[0].multipartParts.empty());
    // The folder itself must not exist, which is stricter than finding it empty.
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/spool"));
}

TEST(RyHttpRequestParserTest, RequestInProgress)
{
    RyHttpRequestParser parser;
    EXPECT_FALSE(parser.requestInProgress());
    feed(parser, "\r");
    EXPECT_TRUE(parser.requestInProgress()) << "the first CR of an empty line";
    feed(parser, "\n");
    EXPECT_TRUE(parser.requestInProgress()) << "a skipped empty line still counts";
    Fed fed = feed(parser, getRequest("/a"));
    EXPECT_EQ(fed.result, RyHttpRequestParser::FeedResult::Completed);
    EXPECT_FALSE(parser.requestInProgress());
    feed(parser, "G");
    EXPECT_TRUE(parser.requestInProgress()) << "the first byte of a request line";
    // The same feed finishes /b and leaves "GE" behind, so a completed request does not by itself
    // mean that the parser is idle.
    fed = feed(parser, "ET /b HTTP/1.1\r\n\r\nGE");
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_TRUE(parser.requestInProgress()) << "a partial request behind a complete one";
    // Completes the pending request line with a bare LF, which is refused. After an error there is
    // no request in progress any more.
    feed(parser, "T / HTTP/1.1\n");
    EXPECT_EQ(parser.state(), RyHttpRequestParser::State::Error);
    EXPECT_FALSE(parser.requestInProgress());
}

TEST(RyHttpRequestParserTest, EmptyLinesBeforeARequest)
{
    // Eight empty lines ahead of a request are tolerated and the ninth is refused.
    for (int lines : {8, 9}) {
        SCOPED_TRACE(lines);
        RyHttpRequestParser parser;
        std::vector<RyHttpRequest> requests;
        RyHttpRequestParser::FeedResult result = RyHttpRequestParser::FeedResult::NeedMore;
        for (int i = 0; i < lines; ++i)
            result = parser.feed("\r\n", 2, requests);
        const std::string rest = getRequest("/");
        // Feeding continues only after success, so the result of a refused empty line is kept for
        // the check.
        if (result != RyHttpRequestParser::FeedResult::Failed)
            result = parser.feed(rest.data(), rest.size(), requests);
        EXPECT_EQ(result, lines == 8 ? RyHttpRequestParser::FeedResult::Completed
                                     : RyHttpRequestParser::FeedResult::Failed);
        EXPECT_EQ(requests.size(), lines == 8 ? 1u : 0u);
    }
}

TEST(RyHttpRequestParserTest, CompletionCountsPerFeed)
{
    // Sixteen requests are the most that one feed may complete. Each block below uses a fresh
    // parser, because an error would carry over.
    std::string sixteen;
    for (int i = 0; i < 16; ++i)
        sixteen += getRequest("/" + std::to_string(i));
    {
        RyHttpRequestParser parser;
        const Fed fed = feed(parser, sixteen);
        EXPECT_EQ(fed.result, RyHttpRequestParser::FeedResult::Completed);
        ASSERT_EQ(fed.requests.size(), 16u);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(fed.requests[static_cast<std::size_t>(i)].path, "/" + std::to_string(i));
        // The limit counts one feed: the next sixteen are fine again.
        EXPECT_EQ(feed(parser, sixteen).requests.size(), 16u);
    }
    {
        RyHttpRequestParser parser;
        // The seventeenth request makes the whole feed fail, although it is well formed itself.
        const Fed fed = feed(parser, sixteen + getRequest("/16"));
        EXPECT_EQ(fed.result, RyHttpRequestParser::FeedResult::Failed);
        EXPECT_EQ(parser.errorStatus(), 400);
        EXPECT_EQ(parser.errorText(), "Too many pipelined requests");
    }
    {
        RyHttpRequestParser parser;
        // A request completed ahead of the bad line is still delivered, so a caller has to handle
        // the requests even when the result is Failed.
        const Fed fed = feed(parser, getRequest("/ok") + "BAD\r\n\r\n");
        EXPECT_EQ(fed.result, RyHttpRequestParser::FeedResult::Failed);
        ASSERT_EQ(fed.requests.size(), 1u);
        EXPECT_EQ(fed.requests[0].path, "/ok");
        EXPECT_EQ(feed(parser, getRequest("/more")).result, RyHttpRequestParser::FeedResult::Failed) << "an errored parser takes nothing more";
    }
}

TEST(RyHttpRequestParserTest, BodyMovesIntoTheCompletedRequest)
{
    RyHttpRequestParser parser;
    const std::string body(100000, 'b');
    RyHttpServerLimits limits;
    const Fed fed = feed(parser, "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body);
    ASSERT_EQ(fed.requests.size(), 1u);
    EXPECT_EQ(std::string(fed.requests[0].body.data(), fed.requests[0].body.size()), body);
    // After the body has been handed over, the parser is back at the start and can take the next
    // request.
    EXPECT_EQ(parser.state(), RyHttpRequestParser::State::RequestLine);
}

TEST(RyHttpRequestParserTest, AbortTakesNothingMore)
{
    RyHttpRequestParser parser;
    // Only 3 of the 10 announced bytes arrive, so the abort hits the parser in the middle of a
    // body.
    feed(parser, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    parser.abort();
    EXPECT_EQ(parser.state(), RyHttpRequestParser::State::Error);
    // An abort carries no status, unlike the parse failures above, which set 400 or 413.
    EXPECT_EQ(parser.errorStatus(), 0);
    // These 7 bytes would complete the body, 3 + 7 = 10, and are still refused.
    EXPECT_EQ(feed(parser, "defghij").result, RyHttpRequestParser::FeedResult::Failed);
}

}  // namespace
