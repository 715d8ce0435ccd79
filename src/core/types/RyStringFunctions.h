// Free functions on plain byte strings: the hash and hex form behind
// shared-memory and secret-file names, fixed-size field copies for the
// shared registry tables, configuration path joining and normalising, and
// small text classifiers.
//
// Every function is pure (no shared state, no locale: character classes and
// case mapping are the C library's in the C locale, bytes taken as unsigned),
// safe on any thread, and never fails except by the standard allocation
// exception. Texts are taken as std::string_view, so a RyString, a
// std::string or a string literal may be passed; results are std::string,
// which converts implicitly to RyString.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The framework's 64-bit FNV-1a hash of the bytes of `text`.
// The offset basis is 0x14650fb0739d0383, deliberately not the published
// 0xcbf29ce484222325: shared-memory type ids, signal mapping names and the
// names of stored secret files all depend on this exact value. The empty
// text gives the basis itself.
constexpr std::uint64_t ryFnv1a64(std::string_view text) noexcept
{
    std::uint64_t hash = 0x14650fb0739d0383ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Exactly 16 lower-case hex digits, zero-padded (0 gives "0000000000000000").
std::string formatHex64(std::uint64_t value);

// A copy of the C string; null gives the empty string.
std::string copyCString(const char* text);

// Writes `text` into the fixed-size character field `destination` of `size`
// bytes: at most size - 1 bytes are copied, always followed by one NUL.
// Nothing is written when `destination` is null or `size` is 0.
void copyToFixedBuffer(char* destination, std::size_t size, std::string_view text) noexcept;

// True for an optional leading '-' followed by one or more ASCII digits.
// "" and "-" are false.
bool isIntegerText(std::string_view text) noexcept;

// True for an optional leading '-' followed by ASCII digits with exactly one
// '.', and at least one digit: "-1.5", "1." and ".5" qualify; "15", "1.2.3",
// "." and "-" do not.
bool isDecimalText(std::string_view text) noexcept;

// Joins a configuration prefix and a key with '/'. In a copy of the prefix
// backslashes become '/', then leading and then trailing slashes are removed;
// when nothing is left the key is returned unchanged (the key itself is never
// normalised), otherwise prefix + "/" + key.
// "\a\b\" + "k" -> "a/b/k"; "///" + "k" -> "k"; "" + "/k" -> "/k".
std::string joinConfigPath(std::string_view prefix, std::string_view key);

// joinConfigPath(prefix, key) + "#" + name: the key of a configuration entry
// that carries a name after its path.
std::string joinConfigPathWithName(std::string_view prefix, std::string_view key, std::string_view name);

// A copy with every byte passed through tolower in the C locale (ASCII
// letters only change).
std::string toLowerCopy(std::string_view text);

// The path trimmed of leading and trailing ' ', '\t', '\n', '\r', every
// backslash turned into '/', runs of slashes collapsed to one, and leading
// and trailing slashes removed. A path made only of slashes (or blanks)
// gives the empty text, which callers treat as "no path".
// " \a//b\ " -> "a/b".
std::string normalizeConfigPath(std::string_view path);
