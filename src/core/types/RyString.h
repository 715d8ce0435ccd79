// The framework's text type: a thin value over one std::string holding UTF-8
// bytes, with number formatting and parsing under fixed rules, place-marker
// substitution, sub-strings, splitting, trimming, case-insensitive search and
// UTF-16 conversion.
//
// All positions and lengths are byte counts; nothing here decodes UTF-8
// except the UTF-16 conversions. Copies are deep. Equality is same length and
// same bytes; ordering is byte-wise on unsigned bytes, a proper prefix first,
// so RyString can key std::map and std::unordered_map (std::hash below).
//
// Threads: a plain value without locking; one instance may be read from
// several threads at once but must not be written while another thread uses
// it. No operation sets or reads a locale: character classes and case mapping
// are the C library's in the C locale, numbers use '.' as decimal point.
//
// Failure: number parsing never throws; it answers 0, clears the optional
// success flag and logs one Error line in category "ry.core.types.rystring"
// (texts below). The UTF-16 conversions never fail. Allocation failure
// propagates as std::bad_alloc.
#pragma once

#include "core/types/RyChar.h"
#include "core/types/RyList.h"
#include "core/types/RyStringFunctions.h"

#include <compare>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class RyByteArray;

class RyString {
public:
    // ---- construction -------------------------------------------------

    // The empty text.
    RyString() = default;
    // A copy of the bytes.
    RyString(const std::string& text) : text_(text) {}
    RyString(std::string&& text) noexcept : text_(std::move(text)) {}
    // Up to the first NUL; a null pointer gives the empty text.
    RyString(const char* text) : text_(text ? text : "") {}
    // `ch` repeated `count` times.
    RyString(std::size_t count, char ch) : text_(count, ch) {}
    // Exactly the bytes of the view.
    explicit RyString(std::string_view text) : text_(text) {}
    // The empty text when the array is null, has no data pointer or has
    // length 0; otherwise a copy of its length bytes (NULs included).
    explicit RyString(const RyByteArray& bytes);

    RyString(const RyString&) = default;
    RyString(RyString&&) noexcept = default;
    RyString& operator=(const RyString&) = default;
    RyString& operator=(RyString&&) noexcept = default;

    // Null gives the empty text; a negative length means up to the first
    // NUL; otherwise exactly `length` bytes, NULs included.
    static RyString fromChars(const char* chars, std::ptrdiff_t length = -1);
    // Exactly `length` bytes; a null pointer gives the empty text.
    static RyString fromBytes(const void* bytes, std::size_t length);

    // ---- raw access ---------------------------------------------------

    const std::string& toStdString() const noexcept { return text_; }
    // A read-only view of the bytes, valid until the string changes; lets a
    // RyString be passed wherever a std::string_view is taken.
    operator std::string_view() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }
    const char* c_str() const noexcept { return text_.c_str(); }
    const char* constData() const noexcept { return text_.c_str(); }
    const char* data() const noexcept { return text_.data(); }
    char* data() noexcept { return text_.data(); }

    std::size_t size() const noexcept { return text_.size(); }
    std::size_t length() const noexcept { return text_.size(); }
    bool isEmpty() const noexcept { return text_.empty(); }
    bool empty() const noexcept { return text_.empty(); }
    void clear() noexcept { text_.clear(); }
    void reserve(std::size_t n) { text_.reserve(n); }

    // Unchecked byte access, as std::string.
    char operator[](std::size_t i) const noexcept { return text_[i]; }
    char& operator[](std::size_t i) noexcept { return text_[i]; }

    std::string::iterator begin() noexcept { return text_.begin(); }
    std::string::iterator end() noexcept { return text_.end(); }
    std::string::const_iterator begin() const noexcept { return text_.begin(); }
    std::string::const_iterator end() const noexcept { return text_.end(); }

    // ---- concatenation ------------------------------------------------

    // Append in place and return *this; a null C string counts as empty.
    RyString& append(const char* text);
    RyString& append(const RyString& text);
    RyString& append(char ch);
    RyString& operator+=(const char* text) { return append(text); }
    RyString& operator+=(const RyString& text) { return append(text); }
    RyString& operator+=(char ch) { return append(ch); }

    // Left bytes, then right bytes; a null C string counts as empty.
    friend RyString operator+(const RyString& left, const RyString& right);
    friend RyString operator+(const RyString& left, const char* right);
    friend RyString operator+(const char* left, const RyString& right);
    friend RyString operator+(RyString&& left, const RyString& right);
    friend RyString operator+(RyString&& left, const char* right);

    // ---- comparison ---------------------------------------------------

    // Same length and same bytes. A null C string compares as empty.
    friend bool operator==(const RyString& a, const RyString& b) noexcept { return a.text_ == b.text_; }
    friend bool operator==(const RyString& a, const std::string& b) noexcept { return a.text_ == b; }
    friend bool operator==(const RyString& a, const char* b) noexcept
    {
        return a.text_ == std::string_view(b ? b : "");
    }
    // Byte-wise on unsigned bytes, a proper prefix first.
    friend std::strong_ordering operator<=>(const RyString& a, const RyString& b) noexcept
    {
        return a.text_.compare(b.text_) <=> 0;
    }

    // ---- numbers ------------------------------------------------------

    // The value in `base` (2-36; any other base is taken as 10), digits
    // "0123456789abcdefghijklmnopqrstuvwxyz", no prefix, no padding; zero is
    // "0"; a negative value is "-" and its magnitude (the minimum is exact:
    // "-9223372036854775808"). Overloads cover int, long (int64_t here),
    // long long and their unsigned forms (size_t here) so none is ambiguous.
    static RyString number(int value, int base = 10);
    static RyString number(unsigned value, int base = 10);
    static RyString number(long value, int base = 10);
    static RyString number(unsigned long value, int base = 10);
    static RyString number(long long value, int base = 10);
    static RyString number(unsigned long long value, int base = 10);

    // The value through a classic-locale stream: 'f'/'F' fixed, 'e'/'E'
    // scientific, anything else general notation (as printf's %g with that
    // precision: trailing zeros dropped); 'E' and 'G' give an upper-case
    // exponent letter. A negative precision means 6.
    // number(1234567.0) -> "1.23457e+06"; number(0.5, 'f', 2) -> "0.50".
    static RyString number(double value, char format = 'g', int precision = 6);

    // A copy in which the first place marker ("%" followed by a run of ASCII
    // digits, e.g. "%1" or "%12") is replaced, at every textual occurrence,
    // by `value`. Only the first marker found is used, whatever its number;
    // the replacement is textual, so "%1" also hits the start of "%10"
    // ("%1 of %10".arg("x") -> "x of x0"). Without a marker the copy is
    // unchanged ("100%").
    RyString arg(const RyString& value) const;

    // Integer text rules: trimmed (trim set below), every '_' deleted, an
    // optional sign, then "0b"/"0B" binary, or strtoll base 0 ("0x" hex, a
    // leading "0" octal, else decimal; characters after the number are
    // ignored: "12abc" is 12). "", a lone sign, "0b" and bad binary digits
    // fail, as does a value outside the range.
    // On failure each answers 0, stores false in *ok (when ok is not null)
    // and logs at Error level, category "ry.core.types.rystring", the text as
    // passed (untrimmed) after:
    //   toInt      "Invalid int conversion in RyString: "
    //   toLongLong "Invalid long long conversion in RyString: " (only when ok
    //              is null: a caller that asks for the flag gets no line)
    //   toFloat    "Invalid float conversion in RyString: "
    //   toDouble   "Invalid double conversion in RyString: "
    // On success *ok is set to true.
    int toInt(bool* ok = nullptr) const;
    long long toLongLong(bool* ok = nullptr) const;
    // Number text rules: trimmed, '_' deleted; a text holding '.', 'e' or
    // 'E' is read by strtod (C locale): a value too large fails, an
    // underflow gives strtod's value (0 or a subnormal) with success. Other
    // texts take the integer rules; failing those, strtod once more, which
    // reads the C library's infinity and NaN spellings ("inf", "nan").
    double toDouble(bool* ok = nullptr) const;
    // toDouble's rules narrowed to float with round-to-nearest; a finite
    // value beyond the float range gives +/-infinity with success ("1e39" ->
    // inf), except one that rounds down to FLT_MAX ("3.4028235e38").
    float toFloat(bool* ok = nullptr) const;

    // ---- sub-strings and searching ------------------------------------

    // The first n bytes; n < 0 counts as 0, n > size() as size().
    RyString left(int n) const;
    // Empty when position < 0 or position >= size(); when length < 0 or
    // position + length > size(), everything from position on; otherwise
    // `length` bytes from position.
    RyString mid(int position, int length = -1) const;
    // The byte at position as a RyChar (unsigned value); RyChar(0) when
    // position < 0 or position >= size().
    RyChar at(int position) const noexcept;

    // Sensitivity 1 compares exact bytes; any other value compares ASCII
    // lower-cased bytes. A text longer than the string gives false; the empty
    // text gives true.
    bool startsWith(const RyString& text, int sensitivity = 1) const noexcept;
    bool endsWith(const RyString& text, int sensitivity = 1) const noexcept;
    // False for the empty string; otherwise compares the last byte.
    bool endsWith(char ch, int sensitivity = 1) const noexcept;
    // False for a null pointer, true for the empty text; sensitivity as above.
    bool contains(const char* text, int sensitivity = 1) const;
    bool contains(const RyString& text, int sensitivity = 1) const;
    // -1, 0 or 1. Sensitivity 1: the order of the unsigned bytes, a proper
    // prefix first. Any other value: both sides lower-cased byte by byte in
    // ASCII (never the locale), then compared as signed 8-bit values, so a
    // UTF-8 lead byte (0x80 and above) orders before every ASCII byte; at an
    // equal common part the shorter text orders first.
    int compare(const RyString& other, int sensitivity = 1) const noexcept;

    // Each separator closes the current piece (possibly empty); the rest
    // after the last separator is added only when not empty. Pieces are not
    // trimmed: "a,,b" -> {"a", "", "b"}; ",a" -> {"", "a"}; "a," -> {"a"};
    // "," -> {""}; "" -> {}.
    RyList<RyString> split(char separator) const;
    // As above with a multi-byte separator; a null or empty separator gives
    // an empty list; each piece is cut at its first NUL byte.
    RyList<RyString> split(const char* separator) const;

    // In place: each hit of `before`, scanning left to right, is replaced and
    // the scan resumes after the inserted text (never rescanned, no
    // overlaps): "aaaa" replacing "aa" by "a" gives "aa". An empty `before`
    // changes nothing. Returns *this.
    RyString& replace(const RyString& before, const RyString& after);

    // In place: removes leading and trailing C white space (space, \t, \n,
    // \v, \f, \r). Returns *this.
    RyString& trim();
    // A copy without leading and trailing characters of the trim set, which
    // is exactly space, \t, \n and \r (\v and \f stay, unlike trim()).
    RyString trimmed() const;
    // Lower-cases ASCII letters in place. Returns *this.
    RyString& toLowerInPlace();

    // ---- AES text encryption -----------------------------------------

    // This text encrypted with AES-ECB under `key` (used as is when exactly
    // 32 bytes long, otherwise its SHA-256), as base64; decryptAES reverses
    // it. Deterministic and unauthenticated: kept for the keyed JSON format
    // only (RyCrypto.h). Neither throws: a failure logs "Encryption error: "
    // or "Decryption error: " and the reason at Error, category
    // "ry.core.types.rystring", and answers the empty text. Defined beside
    // RyCrypto.
    RyString encryptAES(const RyString& key) const;
    RyString decryptAES(const RyString& key) const;

    // ---- UTF-16 -------------------------------------------------------

    // The UTF-16 form. Never fails: each maximal invalid UTF-8 subpart
    // becomes one U+FFFD. Empty gives empty.
    std::u16string toStdWString() const;
    // UTF-8 from UTF-16, stopping at the first NUL; a lone surrogate becomes
    // U+FFFD; null gives the empty text. Never fails.
    static RyString fromWide(const char16_t* text);
    static RyString fromWide(const std::u16string& text);

private:
    std::string text_;
};

// Writes the bytes unchanged, so log statements and test output can insert a
// RyString directly.
std::ostream& operator<<(std::ostream& out, const RyString& text);

template <>
struct std::hash<RyString> {
    std::size_t operator()(const RyString& text) const noexcept
    {
        return std::hash<std::string_view>{}(text.view());
    }
};
