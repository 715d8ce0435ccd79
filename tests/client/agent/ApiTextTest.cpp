/*
 * Checks the text helpers that prepare requests (path segments, base URLs, JSON bodies) and those
 * that read replies (error texts, names, mail addresses, the missing workspace answer). No context
 * or event loop is needed: reply builds an answer with a status and a body, failure builds a
 * request that ended without one, and both go straight into the helper under test. The longer rule
 * sets are tables whose rows print their name or URL when they fail.
 */
#include "client/agent/ApiText.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// completed is set for any status, a 500 included, since it says that an answer arrived and not
// that it was a good one. The body goes in by pointer and size, so its length does not hang on a
// terminating zero.
UserHttpResult_ reply(int status, const std::string& body)
{
    UserHttpResult_ result;
    result.completed = true;
    result.statusCode = status;
    result.body = RyByteArray(body.data(), body.size());
    return result;
}

// Only the code is set, and the rows built from it expect texts without an HTTP status.
UserHttpResult_ failure(int code)
{
    UserHttpResult_ result;
    result.errorCode = code;
    return result;
}

TEST(ApiTextTest, EncodePathSegmentKeepsOnlyTheUnreservedSet)
{
    // The slash is escaped so that it cannot split the segment, and the percent sign so that it is
    // not read as the start of an escape.
    EXPECT_EQ(apitext::encodePathSegment("a b/c%d"), RyString("a%20b%2Fc%25d"));
    // The character is two bytes in UTF-8, and each byte is escaped by itself.
    EXPECT_EQ(apitext::encodePathSegment("\xC3\xA9"), RyString("%C3%A9"));
    const RyString unreserved("ABCXYZabcxyz0189-._~");
    EXPECT_EQ(apitext::encodePathSegment(unreserved), unreserved);
    EXPECT_EQ(apitext::encodePathSegment(RyString("\x7F\x01")), RyString("%7F%01"));
}

TEST(ApiTextTest, ApiErrorTextFollowsTheFailureTable)
{
    struct Case {
        const char* name;
        UserHttpResult_ result;
        const char* fallback;
        const char* expected;
    };
    // The text of "error" is tried first, then "message", then the fallback. A present but empty
    // "error" still hides "message". The fallback gains the status for 400 and 500 but not for 204
    // or 302: "F" with 500 gives "F (HTTP 500)". A time-out adds "(timeout)" to the fallback or
    // has a text of its own, and other transport codes never show their number.
    const Case cases[] = {
        {"404 error text trimmed", reply(404, R"({"error": "  Gone away \t"})"), "F", "Gone away"},
        {"500 empty body", reply(500, ""), "F", "F (HTTP 500)"},
        {"500 empty body, no fallback", reply(500, ""), "", "HTTP request failed (HTTP 500)"},
        {"204 not JSON", reply(204, "<html>"), "F", "F"},
        {"302 without text", reply(302, ""), "Login failed", "Login failed"},
        {"empty error hides message", reply(500, R"({"error": "", "message": "m"})"), "",
         "HTTP request failed (HTTP 500)"},
        {"message when no error", reply(400, R"({"message": " m "})"), "F", "m"},
        {"array body", reply(400, R"(["error"])"), "F", "F (HTTP 400)"},
        {"time-out", failure(-1001), "Login request failed", "Login request failed (timeout)"},
        {"time-out, no fallback", failure(-1001), "", "Request timed out"},
        {"transport", failure(-9), "F", "F"},
        {"transport, no fallback", failure(-2146893048), "", "Request transport failed"},
        {"refused method", failure(-1), "", "Request transport failed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(apitext::apiErrorText(c.result, c.fallback), RyString(c.expected)) << c.name;
}

TEST(ApiTextTest, ServiceTextsAreCappedOnACharacterBoundaryWithoutControlBytes)
{
    const std::string longText(5000, 'x');
    const RyString capped = apitext::apiErrorText(reply(500, R"({"error": ")" + longText + R"("})"), "F");
    EXPECT_EQ(capped.size(), 512u);

    // "é" takes bytes 511 and 512 (1-based): it goes whole.
    const std::string straddling = std::string(511, 'a') + "\xC3\xA9" + "tail";
    // The input is 511 + 2 + 4 bytes. A flat cut at 512 would leave the lead byte C3 alone, which
    // is not valid UTF-8, so the result ends one byte below the cap.
    const RyString cut = apitext::capServiceText(RyString(straddling));
    EXPECT_EQ(cut, RyString(std::string(511, 'a')));

    // The raw string leaves the escapes to the JSON parser, so the control characters appear after
    // decoding. Each becomes one blank, which is why CR and LF leave two between a and b.
    EXPECT_EQ(apitext::apiErrorText(reply(400, R"({"error": "a\r\nb\tc\u007fd"})"), ""), RyString("a  b c d"));
    // The fallback is the agent's own and stays whole.
    const std::string longFallback(600, 'f');
    // The suffix " (HTTP 500)" is 11 characters long, so the whole text has 611 and passes the 512
    // cap that applies to service texts.
    EXPECT_EQ(apitext::apiErrorText(reply(500, ""), RyString(longFallback)).size(), 600u + 11u);
}

TEST(ApiTextTest, NormalizeBaseUrl)
{
    const RyString fallback("https://coord.default:9800");
    EXPECT_EQ(apitext::normalizeBaseUrl("", fallback), fallback);
    EXPECT_EQ(apitext::normalizeBaseUrl("  \t", fallback), fallback);
    EXPECT_EQ(apitext::normalizeBaseUrl("host:1", fallback), RyString("https://host:1"));
    EXPECT_EQ(apitext::normalizeBaseUrl("HTTPS://X/", fallback), RyString("HTTPS://X"));
    EXPECT_EQ(apitext::normalizeBaseUrl("http://x//", fallback), RyString("http://x"));
    // Trailing slashes are cut without regard to the scheme, so this input ends as "https:" and
    // not as the fallback.
    EXPECT_EQ(apitext::normalizeBaseUrl("https://", fallback), RyString("https:"));
}

TEST(ApiTextTest, PlainHttpIsRefusedOffLoopback)
{
    struct Case {
        const char* url;
        bool refused;
    };
    const Case cases[] = {
        {"http://127.5.6.7", false},         {"http://[::1]:8080/api", false},
        {"http://::1", false},               {"http://LOCALHOST:1", false},
        {"HTTP://127.0.0.1:9", false},       {"https://10.0.0.1", false},
        {"http://localhost.example", true},  {"http://127.0.0.1.example", true},
        {"http://10.0.0.1", true},           {"http://192.0.2.1:80/", true},
        {"http://127.0.0.256", true},        {"http://user@10.0.0.1", true},
        {"Http://[fe80::1]", true},          {"http://128.0.0.1", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(apitext::isInsecureRemoteUrl(c.url), c.refused) << c.url;
}

TEST(ApiTextTest, ReplyReaders)
{
    // The auth object wins over subject for the email, and the empty displayName gives way to
    // name. Both results are trimmed.
    const RyJsonObject both = RyJsonDocument::fromJson(
        R"({"auth": {"email": " a@x "}, "subject": {"email": "s@x", "displayName": "", "name": " N "}})").object();
    EXPECT_EQ(apitext::emailFromReply(both), RyString("a@x"));
    EXPECT_EQ(apitext::displayNameFromReply(both, "fb"), RyString("N"));

    // Here auth is a string and not an object, so the reader moves on to subject instead of
    // failing.
    const RyJsonObject badAuth =
        RyJsonDocument::fromJson(R"({"auth": "a@x", "subject": {"email": "s@x"}})").object();
    EXPECT_EQ(apitext::emailFromReply(badAuth), RyString("s@x"));
    EXPECT_EQ(apitext::displayNameFromReply(badAuth, " fb "), RyString("fb"));
    EXPECT_EQ(apitext::subjectField(RyJsonDocument::fromJson(R"({"subject": [1]})").object(), "email"), RyString());

    const std::string padded = R"({"error": "  No workspace available  "})";
    EXPECT_TRUE(apitext::isNoWorkspaceReply(404, RyByteArray(padded.data(), padded.size())));
    EXPECT_FALSE(apitext::isNoWorkspaceReply(403, RyByteArray(padded.data(), padded.size())));
    // The trimmed text must match in full; a longer sentence that begins the same way does not
    // count.
    const std::string other = R"({"error": "No workspace available yet"})";
    EXPECT_FALSE(apitext::isNoWorkspaceReply(404, RyByteArray(other.data(), other.size())));
}

TEST(ApiTextTest, JsonBodyIsCompactInKeyOrder)
{
    RyJsonObject object;
    object["z"] = 1;
    object["a"] = RyString("x");
    const RyByteArray body = apitext::toJsonBody(object);
    // The keys went in as z, a and come out as a, z. Tests that compare whole messages rely on
    // this order and on the blank after each colon.
    EXPECT_EQ(std::string(body.data(), body.size()), R"({"a": "x","z": 1})");
}

}  // namespace
