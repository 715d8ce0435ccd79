/*
 * Draws random bytes and writes them as URL-safe or hexadecimal text, derives the stored and
 * displayed forms of a token, and formats times. newToken() runs through randomText() and
 * base64Url(), while newId() and hashToken() share hexOf(). The calendar work in rfc3339() is
 * integer arithmetic throughout.
 */
#include "server/coord/CoordTokens.h"

#include "core/platform/crypto/RandomBytes.h"
#include "core/platform/crypto/SecretProtector.h"
#include "core/types/RyCrypto.h"

#include <cstdio>
#include <vector>

namespace {

std::string base64Url(const std::uint8_t* data, std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // The unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
    }
    // One byte left over is 8 bits and needs two characters, two bytes are 16 bits and need three;
    // the unused low bits are zero.
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
    }
    return text;
}

std::string hexOf(const std::uint8_t* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

}  // namespace

std::string CoordTokens::newToken()
{
    return randomText(32);
}

std::string CoordTokens::randomText(std::size_t byteCount)
{
    std::vector<std::uint8_t> bytes(byteCount);
    // A request for zero bytes gives the same empty text as a failing generator.
    if (byteCount == 0 || !ry::plat::randomBytes(bytes.data(), bytes.size()))
        return {};
    std::string text = base64Url(bytes.data(), bytes.size());
    ry::plat::secureWipe(bytes.data(), bytes.size());
    return text;
}

std::string CoordTokens::hashToken(std::string_view token)
{
    // No salt goes in, so a token gives the same hash each time and the store can find it by that
    // hash.
    const std::vector<std::uint8_t> digest =
        RyCrypto::hash(std::vector<std::uint8_t>(token.begin(), token.end()), RyCrypto::Sha256);
    return hexOf(digest.data(), digest.size());
}

std::string CoordTokens::maskToken(std::string_view token)
{
    return "****" + std::string(token.size() > 4 ? token.substr(token.size() - 4) : token);
}

std::string CoordTokens::rfc3339(std::int64_t unixMs)
{
    // Floor division, so times before 1970 land on the right day and second.
    std::int64_t days = unixMs / 86400000;
    // The remainder takes the sign of the dividend: -1 gives day 0 and -1 ms, corrected below to
    // day -1 and 86399999 ms, the last millisecond of 1969.
    std::int64_t msOfDay = unixMs % 86400000;
    if (msOfDay < 0) {
        msOfDay += 86400000;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date, counted in
    // 400-year eras that start on 1 March, so the leap day ends each year.
    const std::int64_t z = days + 719468;
    // Subtracting 146096 first makes the division round down for negative `z` too.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    // Removes the leap days before dividing by 365. For 1970-01-01, `z` is 719468, the era 4 and
    // dayOfEra 135080, so this gives (135080 - 92 + 3 - 0) / 365 = 369.
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months count from March = 0. Continuing the example, dayOfYear 306 gives mp 10, day 1 and
    // month 1; January and February belong to the next calendar year, so the year is 369 + 1600 +
    // 1 = 1970.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
        static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
        static_cast<long long>(msOfDay / 3600000), static_cast<long long>(msOfDay / 60000 % 60),
        static_cast<long long>(msOfDay / 1000 % 60), static_cast<long long>(msOfDay % 1000));
    return text;
}

std::string CoordTokens::newId(std::string_view prefix)
{
    std::uint8_t bytes[8];
    if (!ry::plat::randomBytes(bytes, sizeof bytes))
        return {};
    return std::string(prefix) + hexOf(bytes, sizeof bytes);
}

bool CoordTokens::equalConstantTime(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    // Differences are gathered with OR and judged after the loop, so the position of the first
    // mismatch does not shorten the work.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
