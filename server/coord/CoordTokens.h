// CoordTokens: the texts the coordination service hands out and keeps for
// bearer tokens and records: fresh tokens, their stored hash and masked
// form, RFC 3339 times and record ids.
//
// Static functions without state, safe on any thread. Randomness comes from
// ry::plat::randomBytes (tests pin it with ScopedRandomSource); a failing
// generator gives the empty text, which every caller treats as a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class CoordTokens {
public:
    // 32 random bytes as base64url without padding: 43 characters of
    // [A-Za-z0-9_-]. Empty when the generator fails.
    static std::string newToken();

    // `byteCount` random bytes as base64url without padding (generated
    // passwords). Empty when the generator fails.
    static std::string randomText(std::size_t byteCount);

    // What the store keeps of a token: the lower-case hex SHA-256 of its text.
    static std::string hashToken(std::string_view token);

    // "****" followed by the token's last four characters (all of a shorter
    // token's characters).
    static std::string maskToken(std::string_view token);

    // RFC 3339 UTC with milliseconds, "2026-05-09T07:35:25.123Z", from Unix
    // milliseconds (before 1970 counts backwards); no local-time call.
    static std::string rfc3339(std::int64_t unixMs);

    // `prefix` (such as "u-", "ws-", "hs-") followed by 16 lower-case hex
    // digits of random bytes: only URL-safe characters. Empty when the
    // generator fails.
    static std::string newId(std::string_view prefix);

    // Equality of two texts in time that depends only on their lengths.
    static bool equalConstantTime(std::string_view a, std::string_view b) noexcept;
};
