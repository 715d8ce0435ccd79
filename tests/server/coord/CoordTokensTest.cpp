/*
 * Pins the texts CoordTokens produces to exact values. Random bytes come from a source the test
 * can replace for a scope: a counting one makes tokens and ids predictable, a failing one shows
 * the error path, and one test keeps the default source to see that fresh tokens differ. Time
 * texts and the constant-time comparison need no source.
 */
#include "server/coord/CoordTokens.h"

#include "core/platform/crypto/RandomBytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// Counting bytes 0, 1, 2, ... from the start of each request.
bool countingSource(void* out, std::size_t size)
{
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    return true;
}

bool failingSource(void*, std::size_t)
{
    return false;
}

}  // namespace

TEST(CoordTokensTest, KnownTokenTextHashAndMask)
{
    ry::plat::ScopedRandomSource source(countingSource);
    const std::string token = CoordTokens::newToken();
    // 32 bytes are 256 bits, at 6 bits a character 43 characters with no padding.
    EXPECT_EQ(token, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(CoordTokens::hashToken(token), "ea866a757e4c38babfa8127cbe9a409d3e1f93a00ff1488ff735fcf917afffd0");
    EXPECT_EQ(CoordTokens::maskToken(token), "****dHh8");
    EXPECT_EQ(CoordTokens::maskToken("ab"), "****ab");
    EXPECT_EQ(CoordTokens::randomText(18), "AAECAwQFBgcICQoLDA0ODxAR");
    // The count restarts for this request, so the eight bytes 0 to 7 become 16 hex digits.
    EXPECT_EQ(CoordTokens::newId("hs-"), "hs-0001020304050607");
}

TEST(CoordTokensTest, FailingGeneratorGivesEmptyTexts)
{
    ry::plat::ScopedRandomSource source(failingSource);
    // A failed source shows as an empty text, without even the prefix for an id.
    EXPECT_EQ(CoordTokens::newToken(), "");
    EXPECT_EQ(CoordTokens::newId("u-"), "");
}

TEST(CoordTokensTest, FreshTokensAreUrlSafeAndDiffer)
{
    const std::string a = CoordTokens::newToken();
    const std::string b = CoordTokens::newToken();
    EXPECT_NE(a, b);
    for (const std::string& token : {a, b, CoordTokens::newId("ws-")}) {
        SCOPED_TRACE(token);
        EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
    }
}

TEST(CoordTokensTest, Rfc3339Texts)
{
    struct Row {
        const char* name;
        std::int64_t ms;
        const char* text;
    };
    // 2147483648 s is one past the signed 32-bit range; -1 ms must round down into the previous
    // second, not towards zero.
    const Row rows[] = {
        {"the epoch", 0, "1970-01-01T00:00:00.000Z"},
        {"a leap day", 1709210096789, "2024-02-29T12:34:56.789Z"},
        {"past 32-bit seconds", 2147483648000, "2038-01-19T03:14:08.000Z"},
        {"an ordinary day", 1778312125123, "2026-05-09T07:35:25.123Z"},
        {"before the epoch", -1, "1969-12-31T23:59:59.999Z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CoordTokens::rfc3339(row.ms), row.text);
    }
}

TEST(CoordTokensTest, ConstantTimeEquality)
{
    EXPECT_TRUE(CoordTokens::equalConstantTime("abc", "abc"));
    EXPECT_FALSE(CoordTokens::equalConstantTime("abc", "abd"));
    EXPECT_FALSE(CoordTokens::equalConstantTime("abc", "abcd"));
    EXPECT_TRUE(CoordTokens::equalConstantTime("", ""));
}
