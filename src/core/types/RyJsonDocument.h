// A JSON document: one root RyJsonValue, with the parser that reads JSON text
// into it and the writer that turns it back into text.
//
// The parser follows RFC 8259 with these differences: vertical tab and form
// feed count as white space; a trailing comma in arrays and objects is
// accepted; a leading UTF-8 byte-order mark is skipped; a repeated key keeps
// its last value; any value may be the root; numbers must fit a signed 64-bit
// integer (without fraction or exponent) or a double (a value too small for a
// double reads as its subnormal or as a signed zero); text is bytes, UTF-8 is
// never validated. Nesting is limited to 128 arrays and objects: the bracket
// that would open level 129 fails with "Maximum nesting depth exceeded".
//
// Quoted values are typed: a string that is exactly true, false or null reads
// as that literal; one that is an optional '-' and decimal digits reads as an
// Integer when it fits 64 bits; one with digits and exactly one '.' reads as
// a Double when it converts. A number spelled with a leading zero ("010",
// "-012", "00.5") and one that does not fit stay Strings, so ids and codes
// keep their text. Object keys are never typed.
//
// A document is a value: copies are independent, const use from several
// threads is safe, mutation needs one owner. Parsing touches no shared state.
//
// Failure: parse never throws; it answers false with a Null root and an error
// text, the first error only:
//     <message> (index N) near "<raw bytes N-20 .. N+20, clipped>"
// except "Unexpected characters at the end of JSON." (no index), which keeps
// the value read. The excerpt copies raw input: callers parsing
// secret-bearing text log withoutExcerpt(error) instead. The writer never
// fails. find, object and array log at Error under
// "ry.core.types.ryjsondocument".
//
// Keyed form: with a non-empty key text every string, bool and number is
// stored as the base64 text of its AES-ECB encryption (RyCrypto), keys,
// structure and null stay plain. It exists to read and write that format
// only; it is unauthenticated and deterministic, so nothing new should use it.
#pragma once

#include "core/types/RyJsonValue.h"
#include "core/types/RyString.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

class RyByteArray;
class RyJsonArray;
class RyJsonObject;

// How a parse reads quoted values: Typed as described above, Kept leaves
// every one a String (for callers that echo or forward what they were sent,
// where "7" must stay "7").
enum class RyJsonQuotedText { Typed, Kept };

class RyJsonDocument {
public:
    // Root Null.
    RyJsonDocument() = default;
    // Root an Object holding a deep copy of object.
    explicit RyJsonDocument(const RyJsonObject& object);
    // Root a deep copy of root.
    explicit RyJsonDocument(const RyJsonValue& root);
    // Root the value itself, taken over without a copy; `root` is left Null.
    explicit RyJsonDocument(RyJsonValue&& root) noexcept;

    RyJsonDocument(const RyJsonDocument&) = default;
    RyJsonDocument& operator=(const RyJsonDocument&) = default;
    RyJsonDocument(RyJsonDocument&&) noexcept = default;
    RyJsonDocument& operator=(RyJsonDocument&&) noexcept = default;

    const RyJsonValue& root() const noexcept { return root_; }
    // The root itself, moved out without a copy; the document is left Null.
    RyJsonValue takeRoot() noexcept { return std::move(root_); }
    // Replaces the root with a deep copy of value.
    void setRoot(const RyJsonValue& value) { root_ = value; }

    bool isNull() const noexcept { return root_.isNull(); }
    bool isObject() const noexcept { return root_.isObject(); }
    bool isArray() const noexcept { return root_.isArray(); }

    // Replaces the root with the value read from text (key: see Keyed form).
    // True when text is one JSON value with only white space around it; on
    // failure error holds the text described above.
    bool parse(const RyString& text, RyString& error, const RyString& key = RyString());
    // The keyless parse with the quoted values read as `quoted` says; the
    // byte-order mark, the depth cap and the error texts are the same.
    bool parse(const RyString& text, RyString& error, RyJsonQuotedText quoted);
    // A document parsed from text; the error text is dropped (the root is
    // Null after a failed parse, or the value read when only trailing
    // characters failed).
    static RyJsonDocument fromJson(const RyString& text, const RyString& key = RyString());
    // The same, with the parse error text (empty on success) in `error`. No
    // default arguments, so the two forms never compete for a call.
    static RyJsonDocument fromJson(const RyString& text, RyString& error, const RyString& key);
    // A document parsed from the bytes without key; a null or empty array
    // gives a Null root.
    static RyJsonDocument fromJsonBytes(const RyByteArray& bytes);

    // error up to (not including) its ` near "` excerpt: message and index
    // only.
    static RyString withoutExcerpt(const RyString& error);

    // The root's JSON text: format 1 the indented layout (2 blanks per level),
    // any other value the compact one; a blank follows every colon in both,
    // none follows a comma; members in key order; no final line break. NaN and
    // infinities are written as null. A Double is written with the fewest of
    // 6, 15 or 17 significant digits that read back to the same value; one
    // without fraction below 2^63 as an integer ("2"). A non-empty key writes
    // the keyed form.
    RyString toJson(int format = 0, const RyString& key = RyString()) const;

    // The value at a slash path inside the root ('\' counts as '/'; empty
    // segments are keys: "/a" looks up "" first; a trailing '/' adds nothing;
    // the empty path is the root). With create, a value on the way that is not
    // an Object becomes an empty Object and missing members are added as empty
    // Objects. Without create a miss logs "Path not found: '<segment>' -
    // Current value is not an object." or "... - Key does not exist." and
    // answers a shared Null that callers must only read.
    RyJsonValue& find(const RyString& path, bool create = false);

    // A copy of the root's members / elements; a root of another type logs
    // "Root is not a JSON object." / "Root is not a JSON array." and gives an
    // empty container (an empty pointer gives one without a line).
    RyJsonObject object() const;
    RyJsonArray array() const;

private:
    class MemberStack;
    struct ParseState;

    static RyJsonValue parseValue_(ParseState& state);
    static RyJsonValue parseScalar_(ParseState& state);
    static bool openSlot_(ParseState& state, RyJsonValue& value);
    static RyJsonValue closeContainer_(ParseState& state);
    static RyJsonText parseString_(ParseState& state);
    static RyJsonValue parseNumber_(ParseState& state);
    static bool parseEncryptedToken_(ParseState& state, RyJsonValue& value);
    static RyJsonValue valueFromPlainText_(const std::string& text);
    static RyJsonValue typeQuotedText_(RyJsonText&& text);
    bool parse_(const RyString& text, RyString& error, const RyString& key, RyJsonQuotedText quoted);

    struct WriteBuffer;

    static void writeValue_(const RyJsonValue& value, WriteBuffer& out, bool indented, int level,
                            const RyString& key);
    static void writeString_(std::string_view text, WriteBuffer& out, const RyString& key);
    static void writeString_(const RyJsonText& text, WriteBuffer& out, const RyString& key);

    RyJsonValue root_;
};

// Records the first parse error of a parse: message, " (index N)", and
// ` near "` with the raw bytes [N-20, N+20) of text clipped to it, and `"`.
// Does nothing when error is already set.
void setJsonParseError(RyString& error, const std::string& text, std::uint64_t position, const char* message);
