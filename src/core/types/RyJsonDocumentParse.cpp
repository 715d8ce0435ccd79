// The JSON parser of RyJsonDocument: one pass over bytes, with the open
// containers on a stack of its own.

#include "core/types/RyJsonDocument.h"

#include "core/types/RyCrypto.h"
#include "core/types/RyJsonBytes.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonTextRoom.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

namespace {

// Arrays and objects open at once; each costs a few bytes of heap.
constexpr std::size_t kMaximumDepth = 128;

bool isJsonSpace(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

bool isLetter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Writes the code point's UTF-8 bytes at out (room for 4) and answers how
// many.
std::size_t putUtf8(char* out, std::uint32_t codePoint) noexcept
{
    if (codePoint <= 0x7F) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint <= 0x7FF) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint <= 0xFFFF) {
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (codePoint & 0x3F));
    return 4;
}

// A number text read as strtod reads it. Only overflow fails: an underflow
// keeps glibc's subnormal, or a zero with the text's sign, since the writer
// can produce such values and they must read back. from_chars rounds exactly
// as strtod does; anything it declines (range errors, forms it does not
// take) goes through strtod itself.
bool readDoubleSlow(const std::string& text, double& value)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size())
        return false;
    if (errno == ERANGE && std::isinf(v))
        return false;
    value = (v == 0.0 && !text.empty() && text[0] == '-') ? -0.0 : v;
    return true;
}

bool readDouble(std::string_view text, double& value)
{
    double v = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error == std::errc() && end == text.data() + text.size() && std::isfinite(v) && v != 0.0) {
        value = v;
        return true;
    }
    return readDoubleSlow(std::string(text), value);
}

// strtoll of a whole text, for decrypted plain texts, whose forms the C
// library decides (leading blanks and '+' included).
bool readIntegerAsC(const std::string& text, long long& value)
{
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
        return false;
    value = v;
    return true;
}

// A validated integer text ('-' and digits only).
bool readInteger(std::string_view text, long long& value)
{
    if (text.empty())
        return false;
    long long v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (error != std::errc() || end != text.data() + text.size())
        return false;
    value = v;
    return true;
}

// "0" followed by a digit after an optional '-': such quoted numbers are ids
// or codes, not numbers.
bool hasLeadingZero(std::string_view text) noexcept
{
    const std::size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > first + 1 && text[first] == '0' && isDigit(text[first + 1]);
}

}  // namespace

// The members of the objects being read, in raw storage: an object takes
// its run bit for bit when it closes (leaving the sources zero), so the run
// is dropped without a destructor per member. What a failed parse leaves
// is destroyed with the stack.
class RyJsonDocument::MemberStack {
public:
    using Member = RyJsonObject::Member;

    MemberStack() = default;
    MemberStack(const MemberStack&) = delete;
    MemberStack& operator=(const MemberStack&) = delete;
    ~MemberStack()
    {
        for (std::size_t i = 0; i < size_; ++i)
            at(i).~Member();
    }

    std::size_t size() const noexcept { return size_; }
    Member& at(std::size_t i) noexcept { return *std::launder(reinterpret_cast<Member*>(slots_[i].bytes)); }
    Member& back() noexcept { return at(size_ - 1); }
    // A member under key with a Null value.
    void push(RyJsonText&& key)
    {
        if (size_ == capacity_)
            grow_();
        new (slots_[size_].bytes) Member{std::move(key), RyJsonValue()};
        ++size_;
    }
    // Forgets the members from mark on; they were handed over and are zero.
    void dropFrom(std::size_t mark) noexcept { size_ = mark; }

private:
    struct Slot {
        alignas(Member) unsigned char bytes[sizeof(Member)];
    };
    static_assert(std::is_trivially_copyable_v<Slot>, "the storage moves as bytes when it grows");
    static constexpr std::size_t kFirstCapacity = 64;

    void grow_()
    {
        const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
        auto slots = std::make_unique_for_overwrite<Slot[]>(capacity);
        if (size_ != 0)
            std::memcpy(static_cast<void*>(slots.get()), static_cast<const void*>(slots_.get()), size_ * sizeof(Slot));
        slots_ = std::move(slots);
        capacity_ = capacity;
    }

    std::unique_ptr<Slot[]> slots_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

struct RyJsonDocument::ParseState {
    const std::string& text;
    std::uint64_t position;
    const RyString& key;
    RyString& error;
    RyJsonQuotedText quoted;
    // Where the tree's texts, objects and array records are carved from.
    RyJsonArena arena;
    // Members and elements of the containers being read, innermost last:
    // each container takes its own run off the top when it closes, so a
    // document costs a handful of allocations for these, not one per level.
    MemberStack members;
    std::vector<RyJsonValue> elements;
    // The containers being read, innermost last, with where their run of
    // members or elements starts.
    struct Open {
        bool object;
        std::size_t mark;
    };
    std::vector<Open> open;
    // The bytes of a text with escapes, while they are decoded.
    std::string scratch;
    RyJsonTextRoom decoded{scratch};

    // The text's bytes and length, held here so that each step reads them
    // without going through the string.
    const char* bytes = text.data();
    std::uint64_t size = text.size();

    bool atEnd() const noexcept { return position >= size; }
    char current() const noexcept { return bytes[position]; }
    bool failed() const noexcept { return !error.isEmpty(); }
    void skipSpace() noexcept
    {
        while (!atEnd() && isJsonSpace(current()))
            ++position;
    }
    void fail(std::uint64_t at, const char* message) { setJsonParseError(error, text, at, message); }
};

void setJsonParseError(RyString& error, const std::string& text, std::uint64_t position, const char* message)
{
    if (!error.isEmpty())
        return;
    const std::uint64_t size = text.size();
    const std::uint64_t from = position > 20 ? position - 20 : 0;
    const std::uint64_t to = position + 20 < size ? position + 20 : size;
    std::string composed(message);
    composed += " (index ";
    composed += std::to_string(position);
    composed += ") near \"";
    if (from < to)
        composed.append(text, from, to - from);
    composed += '"';
    error = RyString(std::move(composed));
}

bool RyJsonDocument::parse(const RyString& text, RyString& error, const RyString& key)
{
    return parse_(text, error, key, RyJsonQuotedText::Typed);
}

bool RyJsonDocument::parse(const RyString& text, RyString& error, RyJsonQuotedText quoted)
{
    return parse_(text, error, RyString(), quoted);
}

bool RyJsonDocument::parse_(const RyString& text, RyString& error, const RyString& key, RyJsonQuotedText quoted)
{
    error.clear();
    const std::string& bytes = text.toStdString();
    std::uint64_t start = 0;
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        start = 3;
    ParseState state{bytes, start, key, error, quoted, {}, {}, {}, {}, {}};
    root_ = parseValue_(state);
    if (!state.failed()) {
        state.skipSpace();
        if (!state.atEnd()) {
            error = RyString("Unexpected characters at the end of JSON.");
            return false;
        }
        return true;
    }
    root_ = RyJsonValue();
    return false;
}

RyJsonValue RyJsonDocument::parseValue_(ParseState& state)
{
    // Containers are tracked in state.open rather than by recursion: the
    // call stack stays the same at any depth, so the depth cap alone bounds
    // what a document from outside costs, on a fiber's small stack too.
    // A value moves as few times as it can: a scalar is built where it is
    // read, then moved once into its container's run, and the run once into
    // the container when it closes.
    const auto handOver = [](RyJsonValue& to, RyJsonValue& from) noexcept {
        if (from.type_ == RyJsonValue::String || from.type_ == RyJsonValue::Object ||
            from.type_ == RyJsonValue::Array) {
            to.movePayload_(from);
            return;
        }
        to.integer_ = from.integer_;
        to.type_ = from.type_;
        from.type_ = RyJsonValue::Null;
        from.integer_ = 0;
    };
    while (true) {
        state.skipSpace();
        if (state.atEnd()) {
            state.fail(state.position, "Unexpected end of JSON input");
            return RyJsonValue();
        }
        const char c = state.current();
        const bool container = c == '{' || c == '[';
        if (container) {
            if (state.open.size() >= kMaximumDepth) {
                state.fail(state.position, "Maximum nesting depth exceeded");
                return RyJsonValue();
            }
            ++state.position;
            const bool object = c == '{';
            state.open.push_back(ParseState::Open{object, object ? state.members.size() : state.elements.size()});
        }
        RyJsonValue value = container ? RyJsonValue() : parseScalar_(state);
        bool complete = !container || openSlot_(state, value);
        if (state.failed())
            return RyJsonValue();
        // Hand each finished value to the container around it; a container
        // that closes here is in turn the finished value of its own.
        while (complete) {
            if (state.open.empty())
                return value;
            const ParseState::Open& top = state.open.back();
            // The member's value is still null: it takes the payload as is
            // (a scalar's is plain bits).
            if (top.object)
                handOver(state.members.back().value, value);
            else
                state.elements.emplace_back(std::move(value));
            state.skipSpace();
            if (state.atEnd()) {
                state.fail(state.position, top.object ? "Unterminated JSON object" : "Unterminated JSON array");
                return RyJsonValue();
            }
            if (state.current() == ',') {
                ++state.position;
                complete = openSlot_(state, value);
            } else if (state.current() == (top.object ? '}' : ']')) {
                ++state.position;
                // value was handed on above and is null.
                RyJsonValue closed = closeContainer_(state);
                value.movePayload_(closed);
            } else {
                state.fail(state.position, top.object ? "Expected ',' or '}' in object" : "Expected ',' or ']' in array");
                return RyJsonValue();
            }
            if (state.failed())
                return RyJsonValue();
        }
    }
}

bool RyJsonDocument::openSlot_(ParseState& state, RyJsonValue& value)
{
    const bool object = state.open.back().object;
    state.skipSpace();
    if (state.atEnd()) {
        state.fail(state.position, object ? "Unterminated JSON object" : "Unterminated JSON array");
        return false;
    }
    if (state.current() == (object ? '}' : ']')) {
        ++state.position;
        // value is null here (fresh, or handed on to its container).
        RyJsonValue closed = closeContainer_(state);
        value.movePayload_(closed);
        return true;
    }
    if (!object)
        return false;
    if (state.current() != '"') {
        state.fail(state.position, "Expected string key in object");
        return false;
    }
    RyJsonText key = parseString_(state);
    if (state.failed())
        return false;
    state.skipSpace();
    if (state.atEnd() || state.current() != ':') {
        state.fail(state.position, "Expected ':' after object key");
        return false;
    }
    ++state.position;
    // The member's value is filled in once it is read; it starts null in
    // place rather than as a moved-in temporary.
    state.members.push(std::move(key));
    return false;
}

RyJsonValue RyJsonDocument::closeContainer_(ParseState& state)
{
    const ParseState::Open top = state.open.back();
    state.open.pop_back();
    if (top.object) {
        const std::size_t count = state.members.size() - top.mark;
        auto object = RyJsonObject::makeSharedFrom_(count == 0 ? nullptr : &state.members.at(top.mark),
                                                    count == 0 ? nullptr : &state.members.at(top.mark) + count,
                                                    &state.arena);
        state.members.dropFrom(top.mark);
        return RyJsonValue(std::move(object));
    }
    const auto first = state.elements.begin() + static_cast<std::ptrdiff_t>(top.mark);
    auto array = std::allocate_shared<RyJsonArray>(
        RyJsonArena::RecordAllocator<RyJsonArray>(state.arena),
        std::vector<RyJsonValue>(std::make_move_iterator(first), std::make_move_iterator(state.elements.end())));
    state.elements.erase(first, state.elements.end());
    return RyJsonValue::adoptArray_(std::move(array));
}

RyJsonValue RyJsonDocument::parseScalar_(ParseState& state)
{
    const char c = state.current();
    if (c == '"') {
        RyJsonText text = parseString_(state);
        if (state.failed())
            return RyJsonValue();
        if (!state.key.isEmpty()) [[unlikely]] {
            try {
                text = RyJsonText(RyCrypto::decryptFromBase64(text.view(), state.key.view()));
            } catch (const std::exception&) {
                state.fail(state.position, "Unable to decrypt string value");
                return RyJsonValue();
            }
        }
        if (state.quoted == RyJsonQuotedText::Kept)
            return RyJsonValue(std::move(text));
        return typeQuotedText_(std::move(text));
    }
    const bool keyed = !state.key.isEmpty();
    if (isDigit(c) || c == '-' || c == 'f' || c == 'n' || c == 't' || keyed) {
        if (keyed) {
            RyJsonValue decrypted;
            if (parseEncryptedToken_(state, decrypted))
                return decrypted;
        }
        if (c == 't' || c == 'f' || c == 'n') {
            const std::uint64_t start = state.position;
            while (!state.atEnd() && isLetter(state.current()))
                ++state.position;
            const std::string_view word = std::string_view(state.text).substr(start, state.position - start);
            if (c == 'n') {
                if (word == "null")
                    return RyJsonValue();
                state.fail(state.position, "Invalid literal, expected 'null'");
                return RyJsonValue();
            }
            if (word == "true")
                return RyJsonValue(true);
            if (word == "false")
                return RyJsonValue(false);
            state.fail(state.position, "Invalid boolean literal");
            return RyJsonValue();
        }
        return parseNumber_(state);
    }
    state.fail(state.position, "Invalid JSON token");
    return RyJsonValue();
}

RyJsonText RyJsonDocument::parseString_(ParseState& state)
{
    const std::string& text = state.text;
    ++state.position;
    // Most texts hold no escape: find the closing quote and take the bytes
    // in one piece.
    {
        const char* begin = text.data() + state.position;
        const char* end = text.data() + text.size();
        const char* at = findJsonSpecialByte(begin, end);
        if (at != end && *at == '"') {
            const auto length = static_cast<std::size_t>(at - begin);
            state.position += length + 1;
            constexpr std::ptrdiff_t kReadable = 16;
            if (end - begin >= kReadable)
                return RyJsonText::fromReadableBytes(begin, length, state.arena);
            return RyJsonText(std::string_view(begin, length), state.arena);
        }
        // The plain bytes up to the first escape are known already.
        const auto plain = static_cast<std::size_t>(at - begin);
        state.decoded.length = 0;
        std::memcpy(state.decoded.room(plain), begin, plain);
        state.decoded.length = plain;
        state.position += plain;
    }
    // Reads four hex digits at the position into unit; false after recording
    // the error.
    auto readUnit = [&state, &text](std::uint32_t& unit) {
        if (text.size() - state.position < 4) {
            state.fail(state.position, "Incomplete Unicode escape sequence");
            return false;
        }
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(text[state.position]);
            if (digit < 0) {
                state.fail(state.position, "Invalid hex digit in Unicode escape");
                return false;
            }
            unit = unit * 16 + static_cast<std::uint32_t>(digit);
            ++state.position;
        }
        return true;
    };
    while (true) {
        if (state.atEnd()) {
            state.fail(state.position, "Unterminated string literal");
            return RyJsonText();
        }
        const char c = state.current();
        if (c == '"') {
            ++state.position;
            return RyJsonText(std::string_view(state.scratch.data(), state.decoded.length), state.arena);
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            state.fail(state.position, "Unescaped control character in string");
            return RyJsonText();
        }
        if (c != '\\') {
            // Copy the run of plain bytes at once.
            const char* from = text.data() + state.position;
            const char* to = findJsonSpecialByte(from + 1, text.data() + text.size());
            const auto run = static_cast<std::size_t>(to - from);
            std::memcpy(state.decoded.room(run), from, run);
            state.decoded.length += run;
            state.position += run;
            continue;
        }
        ++state.position;
        if (state.atEnd()) {
            state.fail(state.position, "Invalid escape sequence in string");
            return RyJsonText();
        }
        const char escape = state.current();
        // The two-character escapes, by their letter.
        static constexpr auto kDecoded = [] {
            std::array<char, 128> table{};
            table['"'] = '"';
            table['/'] = '/';
            table['\\'] = '\\';
            table['b'] = '\b';
            table['f'] = '\f';
            table['n'] = '\n';
            table['r'] = '\r';
            table['t'] = '\t';
            return table;
        }();
        const auto letter = static_cast<unsigned char>(escape);
        if (letter < kDecoded.size() && kDecoded[letter] != 0) {
            *state.decoded.room(1) = kDecoded[letter];
            ++state.decoded.length;
            ++state.position;
            continue;
        }
        switch (escape) {
        case 'u': {
            ++state.position;
            std::uint32_t unit = 0;
            if (!readUnit(unit))
                return RyJsonText();
            std::uint32_t codePoint = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (text.size() - state.position < 2 || text[state.position] != '\\' ||
                    text[state.position + 1] != 'u') {
                    state.fail(state.position, "Missing low surrogate after high surrogate");
                    return RyJsonText();
                }
                state.position += 2;
                std::uint32_t low = 0;
                if (!readUnit(low))
                    return RyJsonText();
                if (low < 0xDC00 || low > 0xDFFF) {
                    state.fail(state.position, "Invalid low surrogate in Unicode escape");
                    return RyJsonText();
                }
                codePoint = ((unit - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                state.fail(state.position, "Unexpected low surrogate without leading high surrogate");
                return RyJsonText();
            }
            constexpr std::size_t kLongestUtf8 = 4;
            state.decoded.length += putUtf8(state.decoded.room(kLongestUtf8), codePoint);
            continue;
        }
        default:
            state.fail(state.position, "Invalid escape character in string");
            return RyJsonText();
        }
    }
}

RyJsonValue RyJsonDocument::parseNumber_(ParseState& state)
{
    const std::string& text = state.text;
    const std::uint64_t start = state.position;
    // The scan runs on locals: a store to state.position inside the loops
    // would be reloaded after every byte read (a char may alias it).
    const char* const bytes = text.data();
    const std::uint64_t size = text.size();
    std::uint64_t at = start;
    auto digitAt = [bytes, size](std::uint64_t index) { return index < size && isDigit(bytes[index]); };
    auto failAt = [&state, &at](std::uint64_t where, const char* message) {
        state.position = at;
        state.fail(where, message);
        return RyJsonValue();
    };
    const bool negative = at < size && bytes[at] == '-';
    if (negative)
        ++at;
    if (!digitAt(at))
        return failAt(at, "Expected digit in number literal");
    if (bytes[at] == '0' && digitAt(at + 1))
        return failAt(at + 1, "Leading zeros are not allowed in JSON numbers");
    // The digits are summed while they are scanned; the sum only counts
    // while there are few enough of them to fit (see kSummedDigits).
    std::uint64_t mantissa = 0;
    const std::uint64_t integerStart = at;
    while (digitAt(at)) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(bytes[at] - '0');
        ++at;
    }
    std::uint64_t significant = at - integerStart;
    bool floating = false;
    std::uint64_t fractionDigits = 0;
    if (at < size && bytes[at] == '.') {
        floating = true;
        ++at;
        if (!digitAt(at))
            return failAt(at, "Expected digit after decimal point");
        const std::uint64_t fractionStart = at;
        while (digitAt(at)) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(bytes[at] - '0');
            ++at;
        }
        fractionDigits = at - fractionStart;
        significant += fractionDigits;
    }
    std::int64_t exponent = 0;
    if (at < size && (bytes[at] == 'e' || bytes[at] == 'E')) {
        floating = true;
        ++at;
        bool exponentNegative = false;
        if (at < size && (bytes[at] == '+' || bytes[at] == '-')) {
            exponentNegative = bytes[at] == '-';
            ++at;
        }
        if (!digitAt(at))
            return failAt(at, "Expected digit in exponent");
        // Beyond this the exact path is out of reach anyway; the text
        // itself goes to the full conversion.
        constexpr std::int64_t kExponentCap = 100000;
        while (digitAt(at)) {
            if (exponent < kExponentCap)
                exponent = exponent * 10 + (bytes[at] - '0');
            ++at;
        }
        if (exponentNegative)
            exponent = -exponent;
    }
    state.position = at;
    const std::string_view number = std::string_view(text).substr(start, state.position - start);
    // Up to 18 digits cannot overflow 63 bits, up to 19 not 64.
    constexpr std::uint64_t kIntegerDigits = 18;
    constexpr std::uint64_t kSummedDigits = 19;
    if (floating) {
        // A mantissa below 2^53 and a power of ten up to 10^22 are both
        // exact doubles, so one multiplication or division rounds once,
        // to the same double that strtod gives.
        constexpr std::uint64_t kExactMantissa = std::uint64_t{1} << 53;
        constexpr std::int64_t kExactPower = 22;
        static constexpr double kPowersOfTen[kExactPower + 1] = {
            1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::int64_t power = exponent - static_cast<std::int64_t>(fractionDigits);
        if (significant <= kSummedDigits && mantissa <= kExactMantissa && power >= -kExactPower &&
            power <= kExactPower) {
            double value = static_cast<double>(mantissa);
            value = power < 0 ? value / kPowersOfTen[-power] : value * kPowersOfTen[power];
            return RyJsonValue(negative ? -value : value);
        }
        double value = 0.0;
        if (!readDouble(number, value)) {
            state.fail(start, "Invalid floating-point number");
            return RyJsonValue();
        }
        return RyJsonValue(value);
    }
    if (significant <= kIntegerDigits) {
        const auto sum = static_cast<long long>(mantissa);
        return RyJsonValue(negative ? -sum : sum);
    }
    long long value = 0;
    if (!readInteger(number, value)) {
        state.fail(start, "Invalid integer number");
        return RyJsonValue();
    }
    return RyJsonValue(value);
}

bool RyJsonDocument::parseEncryptedToken_(ParseState& state, RyJsonValue& value)
{
    const std::string& text = state.text;
    std::uint64_t end = state.position;
    while (end < text.size() && text[end] != ',' && text[end] != ']' && text[end] != '}' && !isJsonSpace(text[end]))
        ++end;
    if (end == state.position)
        return false;
    std::string plain;
    try {
        plain = RyCrypto::decryptFromBase64(std::string_view(text).substr(state.position, end - state.position),
                                            state.key.view());
    } catch (const std::exception&) {
        return false;
    }
    value = valueFromPlainText_(plain);
    state.position = end;
    return true;
}

RyJsonValue RyJsonDocument::valueFromPlainText_(const std::string& text)
{
    if (text == "true")
        return RyJsonValue(true);
    if (text == "false")
        return RyJsonValue(false);
    if (text == "null")
        return RyJsonValue();
    if (text.empty())
        return RyJsonValue(RyString());
    if (text.find_first_of(".eE") == std::string::npos) {
        long long integer = 0;
        if (readIntegerAsC(text, integer))
            return RyJsonValue(integer);
    } else {
        double number = 0.0;
        if (readDoubleSlow(text, number))
            return RyJsonValue(number);
    }
    return RyJsonValue(RyString(text));
}

RyJsonValue RyJsonDocument::typeQuotedText_(RyJsonText&& text)
{
    const std::string_view bytes = text.view();
    // Only these bytes can start a literal or a number.
    const char first = bytes.empty() ? '\0' : bytes[0];
    if (!isDigit(first) && first != '-' && first != '.' && first != 't' && first != 'f' && first != 'n')
        return RyJsonValue(std::move(text));
    if (bytes == "true")
        return RyJsonValue(true);
    if (bytes == "false")
        return RyJsonValue(false);
    if (bytes == "null")
        return RyJsonValue();
    // The silent forms of the conversions: a quoted number that does not fit
    // is text, not an error.
    if (isIntegerText(bytes) && !hasLeadingZero(bytes)) {
        long long integer = 0;
        if (readInteger(bytes, integer))
            return RyJsonValue(integer);
    } else if (isDecimalText(bytes) && !hasLeadingZero(bytes)) {
        double number = 0.0;
        if (readDouble(bytes, number))
            return RyJsonValue(number);
    }
    return RyJsonValue(std::move(text));
}
