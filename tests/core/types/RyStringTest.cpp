/*
 * Fixes the behaviour of the string type and of the free text functions around it: number parsing
 * and formatting, search and replacement, slicing, UTF-16 conversion, hashing and config paths.
 * The parsing tests use a fixture that collects log lines, because a failed conversion is seen in
 * the returned value, in the flag and in the log. Most other tests compare a table of results with
 * literal text. Strings are treated as bytes throughout, with embedded NULs and non-ASCII bytes
 * among the inputs.
 */
#include "core/types/RyString.h"

#include "core/types/RyByteArray.h"
#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Gives each case the error lines RyString wrote since the previous call.
class RyStringLogCapture : public ::testing::Test {
protected:
    // Copies the lines before clearing the log, so each call returns only what was logged since
    // the one before. The loops call it once per case, even when no line is expected, so that
    // lines do not leak into the next row.
    std::vector<std::string> takeLines()
    {
        std::vector<std::string> lines = log_.lines();
        log_.clear();
        return lines;
    }

private:
    CapturedLogLines log_{"[ry.core.types.rystring]"};
};

// The time stamp changes from run to run, so everything up to the first "] " is dropped. A line
// without that mark is kept whole, and one final newline is removed.
std::string tail(const std::string& line)
{
    // "[stamp] [ERROR] [category] message\n" -> "[ERROR] [category] message"
    const std::size_t start = line.find("] ");
    std::string rest = start == std::string::npos ? line : line.substr(start + 2);
    if (!rest.empty() && rest.back() == '\n')
        rest.pop_back();
    return rest;
}

// ---- number parsing ----------------------------------------------------

enum class IntConv { Int, LongLong, LongLongNoFlag };

struct IntCase {
    const char* name;
    IntConv conv;
    std::string input;
    long long expected;
    // Expected state of the flag after the call; it has no meaning for the conversion that is
    // called without one.
    bool ok;
    const char* logLine;  // the one expected line, or null for none
};

using RyStringIntParseTest = RyStringLogCapture;

TEST_F(RyStringIntParseTest, IntegerTextRules)
{
    // 2^63 in binary is a 1 followed by 63 zeros. It fits a signed 64-bit number only with the
    // minus sign, so this text is valid and the same digits without the sign are not.
    const std::string minBinary = "-0b1" + std::string(63, '0');
    const std::string overBinary = "0b1" + std::string(63, '0');
    // Underscores are dropped, blanks at the ends are trimmed, and the prefix selects the base:
    // "017" is 1*8 + 7 = 15. Decimal text may end in other characters, so "12abc" gives 12, but a
    // wrong digit makes binary text fail. Log lines quote the input as given, blanks included.
    // toInt logs a failure even with a flag, while toLongLong logs only without one.
    const IntCase cases[] = {
        {"trimmed with separators", IntConv::Int, " 1_000 ", 1000, true, nullptr},
        {"leading separator", IntConv::Int, "_5", 5, true, nullptr},
        {"hex", IntConv::Int, "0x1F", 31, true, nullptr},
        {"leading zero is octal", IntConv::Int, "017", 15, true, nullptr},
        {"binary", IntConv::Int, "0b101", 5, true, nullptr},
        {"negative binary", IntConv::Int, "-0b11", -3, true, nullptr},
        {"plus sign", IntConv::Int, "+42", 42, true, nullptr},
        {"trailing garbage ignored", IntConv::Int, "12abc", 12, true, nullptr},
        {"int minimum", IntConv::Int, "-2147483648", INT_MIN, true, nullptr},
        {"int overflow", IntConv::Int, "2147483648", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString: 2147483648"},
        {"untrimmed text in the line", IntConv::Int, " abc ", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString:  abc "},
        {"empty", IntConv::Int, "", 0, false, "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString: "},
        {"lone sign", IntConv::Int, "+", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString: +"},
        {"bare binary prefix", IntConv::Int, "0b", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString: 0b"},
        {"bad binary digit", IntConv::Int, "0b102", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid int conversion in RyString: 0b102"},
        {"binary 64-bit minimum", IntConv::LongLong, minBinary, LLONG_MIN, true, nullptr},
        {"binary beyond maximum", IntConv::LongLong, overBinary, 0, false, nullptr},
        {"decimal 64-bit maximum", IntConv::LongLong, "9223372036854775807", LLONG_MAX, true, nullptr},
        {"decimal beyond maximum, flag given: silent", IntConv::LongLong, "9223372036854775808", 0, false, nullptr},
        {"decimal beyond maximum, no flag: logged", IntConv::LongLongNoFlag, "9223372036854775808", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid long long conversion in RyString: 9223372036854775808"},
        {"not a number, no flag", IntConv::LongLongNoFlag, "x", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid long long conversion in RyString: x"},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString text(c.input);
        // Starts as the opposite of the expected flag, so a conversion that forgets to write it
        // fails the check.
        bool ok = !c.ok;
        long long value = -1;
        switch (c.conv) {
        case IntConv::Int:
            value = text.toInt(&ok);
            break;
        case IntConv::LongLong:
            value = text.toLongLong(&ok);
            break;
        case IntConv::LongLongNoFlag:
            value = text.toLongLong();
            // There is no flag to check in this mode, so the expected value is filled in to
            // satisfy the shared comparison.
            ok = c.ok;
            break;
        }
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(ok, c.ok);
        const std::vector<std::string> lines = takeLines();
        if (c.logLine) {
            // Stops the test when the count is wrong, because the next line reads the first
            // element.
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(tail(lines[0]), c.logLine);
        } else {
            // The streamed message is evaluated only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

struct FloatCase {
    const char* name;
    bool asFloat;
    const char* input;
    double expected;  // NaN: expect NaN
    bool ok;
    const char* logLine;
};

using RyStringFloatParseTest = RyStringLogCapture;

TEST_F(RyStringFloatParseTest, NumberTextRules)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double floatMax = std::numeric_limits<float>::max();
    // Text with a base prefix follows the integer rules. Overflow of the double fails with 0, but
    // underflow succeeds and keeps what is left, down to zero. For floats, 1e39 is a valid double
    // and narrows to infinity with the flag set to true, while 1e400 already fails as a double.
    const FloatCase cases[] = {
        {"scientific", false, "1.5e3", 1500, true, nullptr},
        {"fraction with separators", false, " 1_000.5\t", 1000.5, true, nullptr},
        {"hex through the integer rules", false, "0x10", 16, true, nullptr},
        {"binary through the integer rules", false, "0b11", 3, true, nullptr},
        {"beyond int64 read by the last strtod", false, "99999999999999999999", 1e20, true, nullptr},
        {"infinity spelling", false, "inf", inf, true, nullptr},
        {"negative infinity, any case", false, "-INFINITY", -inf, true, nullptr},
        {"nan spelling", false, "nan", nan, true, nullptr},
        {"not a number", false, "abc", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid double conversion in RyString: abc"},
        {"only separators", false, " _ ", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid double conversion in RyString:  _ "},
        {"overflow fails", false, "1e400", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid double conversion in RyString: 1e400"},
        {"underflow keeps the subnormal", false, "1e-310", 1e-310, true, nullptr},
        {"smallest subnormal", false, "4.9e-324", 4.9e-324, true, nullptr},
        {"underflow to zero", false, "1e-400", 0, true, nullptr},
        {"float beyond range is infinity", true, "1e39", inf, true, nullptr},
        {"negative float beyond range", true, "-1e39", -inf, true, nullptr},
        {"float just above max rounds to max", true, "3.4028235e38", floatMax, true, nullptr},
        {"float narrowing", true, "0.1", static_cast<double>(0.1f), true, nullptr},
        {"float overflow of the double fails", true, "1e400", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid float conversion in RyString: 1e400"},
        {"float not a number", true, "x1", 0, false,
         "[ERROR] [ry.core.types.rystring] Invalid float conversion in RyString: x1"},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString text(c.input);
        bool ok = !c.ok;
        const double value = c.asFloat ? static_cast<double>(text.toFloat(&ok)) : text.toDouble(&ok);
        // NaN is not equal to anything, itself included, so it needs its own check.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(value)) << value;
        } else {
            EXPECT_EQ(value, c.expected);
        }
        EXPECT_EQ(ok, c.ok);
        const std::vector<std::string> lines = takeLines();
        if (c.logLine) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(tail(lines[0]), c.logLine);
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}

// The flag pointer may be left out. Success must not depend on it or write through a null pointer.
TEST(RyStringTest, ConversionsWithoutFlagPointer)
{
    EXPECT_EQ(RyString("77").toInt(), 77);
    EXPECT_EQ(RyString("-8").toLongLong(), -8);
    EXPECT_EQ(RyString("2.5").toDouble(), 2.5);
    EXPECT_EQ(RyString("2.5").toFloat(), 2.5f);
}

// ---- number formatting -------------------------------------------------

struct TextCase {
    const char* name;
    RyString actual;
    // Not owned: the text must live until the table has been checked, as minBinary does when it is
    // passed through c_str().
    const char* expected;
};

// The results are computed when the table is built, before this loop runs, so the trace names the
// row but the calls themselves happen in the test that made it.
void expectTexts(const std::vector<TextCase>& cases)
{
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(RyStringTest, NumberFormatsIntegers)
{
    // The expected form of -2^63: a minus sign, a 1 and 63 zeros.
    const std::string minBinary = "-1" + std::string(63, '0');
    // Bases outside the usual 2 to 36 fall back to 10, as 1 and 40 show. Negative numbers get a
    // minus sign and the digits of their magnitude. For LLONG_MIN that magnitude is 2^63, which
    // does not fit a long long, so simply negating the number would overflow.
    expectTexts({
        {"negative hex", RyString::number(-255, 16), "-ff"},
        {"base 36", RyString::number(35, 36), "z"},
        {"base 1 taken as 10", RyString::number(5, 1), "5"},
        {"base 40 taken as 10", RyString::number(5, 40), "5"},
        {"zero in base 2", RyString::number(0, 2), "0"},
        {"int minimum", RyString::number(INT_MIN), "-2147483648"},
        {"unsigned binary", RyString::number(255u, 2), "11111111"},
        {"long long minimum", RyString::number(LLONG_MIN), "-9223372036854775808"},
        {"long long minimum in binary", RyString::number(LLONG_MIN, 2), minBinary.c_str()},
        {"int64_t", RyString::number(std::int64_t{-42}), "-42"},
        {"int64_t minimum", RyString::number(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {"size_t maximum", RyString::number(std::numeric_limits<std::size_t>::max()), "18446744073709551615"},
        {"uint64_t maximum in hex", RyString::number(std::numeric_limits<std::uint64_t>::max(), 16),
         "ffffffffffffffff"},
        {"unsigned long long", RyString::number(10ull, 8), "12"},
        {"short promotes", RyString::number(static_cast<short>(-7)), "-7"},
    });
}

TEST(RyStringTest, NumberFormatsDoubles)
{
    // The general form uses the precision as the count of significant digits and switches to an
    // exponent below 1e-4 or when the number has more integer digits than that: 1234567.0 has
    // seven against six. 2.25 is exactly halfway between 2.2 and 2.3 and goes to the even digit,
    // giving 2.2. An unknown format letter is treated as general.
    expectTexts({
        {"general default", RyString::number(1234567.0), "1.23457e+06"},
        {"general small", RyString::number(0.0001), "0.0001"},
        {"general exponent below -4", RyString::number(0.00001), "1e-05"},
        {"general drops trailing zeros", RyString::number(100.0), "100"},
        {"negative precision means 6", RyString::number(3.14159265, 'g', -1), "3.14159"},
        {"upper-case G", RyString::number(1234567.0, 'G', 6), "1.23457E+06"},
        {"fixed", RyString::number(0.5, 'f', 2), "0.50"},
        {"fixed upper-case", RyString::number(2.25, 'F', 1), "2.2"},
        {"scientific", RyString::number(1500.0, 'e', 2), "1.50e+03"},
        {"scientific upper-case", RyString::number(1500.0, 'E', 2), "1.50E+03"},
        {"other letter is general", RyString::number(0.1, 'x', 6), "0.1"},
        {"float argument", RyString::number(0.5f), "0.5"},
    });
}

// ---- arg, replace, split -----------------------------------------------

TEST(RyStringTest, ArgReplacesFirstMarkerTextually)
{
    // The leftmost % with digits after it decides which marker is replaced, whatever its number.
    // Every place where that marker's text occurs is then changed, even inside a longer marker: in
    // "%1 of %10" the text %1 also matches the start of %10, which leaves x0. A % without a digit
    // after it is ordinary text.
    expectTexts({
        {"marker inside a longer marker", RyString("%1 of %10").arg("x"), "x of x0"},
        {"trailing percent", RyString("100%").arg("x"), "100%"},
        {"non-digit marker skipped", RyString("%a and %2").arg("x"), "%a and x"},
        {"double percent", RyString("%%1").arg("x"), "%x"},
        {"first marker whatever its number", RyString("%2 %1 %2").arg("x"), "x %1 x"},
        {"whole digit run", RyString("x%12y").arg("Z"), "xZy"},
        {"no marker", RyString("plain").arg("x"), "plain"},
        {"empty", RyString().arg("x"), ""},
    });
}

// The search continues after the inserted text, so a replacement that contains the search text
// cannot be matched again.
TEST(RyStringTest, ReplaceNeverRescans)
{
    struct Case {
        const char* name;
        const char* text;
        const char* before;
        const char* after;
        const char* expected;
    };
    // "aaaa" holds two separate hits of "aa", so it becomes "aa". An empty search text changes
    // nothing; it would otherwise match at every position.
    const Case cases[] = {
        {"non-overlapping", "aaaa", "aa", "a", "aa"},
        {"grows without looping", "xx", "x", "xx", "xxxx"},
        {"multi-byte", "a.b.c", ".", "::", "a::b::c"},
        {"empty search", "abc", "", "x", "abc"},
        {"to empty", "a-b-c", "-", "", "abc"},
        {"no hit", "abc", "z", "y", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyString text(c.text);
        // replace works in place and returns the same string, so calls can be chained.
        RyString& self = text.replace(c.before, c.after);
        EXPECT_EQ(&self, &text);
        EXPECT_EQ(text, c.expected);
    }
    RyString self("ab");
    // The search text is the very string being changed. It must still be usable once the change
    // begins, and the one hit gives "[ab]".
    self.replace(self, RyString("[") + self + "]");
    EXPECT_EQ(self, "[ab]");
}

TEST(RyStringTest, SplitPieces)
{
    using Pieces = std::vector<std::string>;
    // Whole std::string copies are compared, so bytes behind an embedded NUL would show up as a
    // difference.
    auto pieces = [](const RyList<RyString>& list) {
        Pieces out;
        for (const RyString& piece : list)
            out.push_back(piece.toStdString());
        return out;
    };
    struct Case {
        const char* name;
        RyList<RyString> actual;
        Pieces expected;
    };
    // Empty pieces at the start and in the middle are kept, but the one after a final separator is
    // dropped: "," gives one empty piece and not two. Empty text, or a null or empty separator,
    // gives an empty list. Pieces are not trimmed, yet each ends at its first NUL, so "a\0x"
    // becomes "a".
    const Case cases[] = {
        {"empty middle piece", RyString("a,,b").split(','), {"a", "", "b"}},
        {"leading separator", RyString(",a").split(','), {"", "a"}},
        {"trailing separator", RyString("a,").split(','), {"a"}},
        {"separator alone", RyString(",").split(','), {""}},
        {"empty text", RyString().split(','), {}},
        {"no separator", RyString(" a ").split(','), {" a "}},
        {"multi-byte separator", RyString("a::b::").split("::"), {"a", "b"}},
        {"null separator", RyString("a,b").split(static_cast<const char*>(nullptr)), {}},
        {"empty separator", RyString("a,b").split(""), {}},
        {"piece cut at NUL", RyString::fromChars("a\0x::c", 6).split("::"), {"a", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pieces(c.actual), c.expected);
    }
}

// ---- bounds, trimming, searching ---------------------------------------

TEST(RyStringTest, TrimAndTrimmedDifferOnVerticalTabAndFormFeed)
{
    struct Case {
        const char* name;
        const char* text;
        const char* trimmed;
        const char* trim;
    };
    // trimmed() removes space, tab, CR and LF; trim() also removes vertical tab and form feed. In
    // the first row trimmed() changes nothing, since the outermost characters are not in its set
    // and shield the blanks behind them. The byte 0xA0 stays in both.
    const Case cases[] = {
        {"vertical tab and form feed", "\v x \f", "\v x \f", "x"},
        {"trim set", " \t\r\nx\n", "x", "x"},
        {"only trim set", " \t\r\n", "", ""},
        {"high bytes are not space", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
        {"inner blanks stay", " a b ", "a b", "a b"},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString text(c.text);
        EXPECT_EQ(text.trimmed(), c.trimmed);
        // trim() changes the string itself, so it is run on a copy, whereas trimmed() returns a
        // new string.
        RyString copy(text);
        EXPECT_EQ(&copy.trim(), &copy);
        EXPECT_EQ(copy, c.trim);
    }
}

TEST(RyStringTest, SubStringBounds)
{
    const RyString abc("abc");
    // A negative length for mid means up to the end, but a negative position gives empty text.
    // With INT_MAX as the length, position plus length would overflow an int, so the limit has to
    // be worked out from the remaining size.
    expectTexts({
        {"mid past the end", abc.mid(1, 100), "bc"},
        {"mid at size", abc.mid(3), ""},
        {"mid negative position", abc.mid(-1, 2), ""},
        {"mid huge length does not overflow", abc.mid(1, INT_MAX), "bc"},
        {"mid huge position", abc.mid(INT_MAX, INT_MAX), ""},
        {"mid exact", abc.mid(1, 1), "b"},
        {"mid zero length", abc.mid(0, 0), ""},
        {"mid negative length", abc.mid(1, -7), "bc"},
        {"left negative", abc.left(-5), ""},
        {"left inside", abc.left(2), "ab"},
        {"left past the end", abc.left(100), "abc"},
    });
    // Reading outside the text gives the zero character and does not throw.
    EXPECT_EQ(abc.at(-1), RyChar(0));
    EXPECT_EQ(abc.at(3), RyChar(0));
    EXPECT_EQ(abc.at(0), RyChar('a'));
    // at() reads single bytes and widens them without sign: 0xE9 becomes 0x00E9 and not 0xFFE9.
    EXPECT_EQ(RyString("\xE9").at(0).unicode(), 0x00E9);
}

TEST(RyStringTest, CaseSensitivityOfSearches)
{
    const RyString text("xAbcX");
    struct Case {
        const char* name;
        bool actual;
        bool expected;
    };
    // Only the value 1 is case sensitive; 0 and 2 both fold. Leaving the argument out is
    // sensitive, as the "XA" and 'x' rows show. An empty search text is found in every string
    // here, but a null one is not found.
    const Case cases[] = {
        {"contains exact", text.contains("Abc"), true},
        {"contains sensitive miss", text.contains("ABC", 1), false},
        {"contains insensitive", text.contains("ABC", 0), true},
        {"contains any other value is insensitive", text.contains("abc", 2), true},
        {"contains empty", text.contains(""), true},
        {"contains null", text.contains(static_cast<const char*>(nullptr)), false},
        {"starts exact", text.startsWith("xA"), true},
        {"starts sensitive miss", text.startsWith("XA"), false},
        {"starts insensitive", text.startsWith("XA", 0), true},
        {"starts empty", text.startsWith(""), true},
        {"starts longer", text.startsWith("xAbcXy", 0), false},
        {"ends exact", text.endsWith("cX"), true},
        {"ends insensitive", text.endsWith("CX", 0), true},
        {"ends longer", RyString("a").endsWith("ba"), false},
        {"ends char exact", text.endsWith('X'), true},
        {"ends char sensitive miss", text.endsWith('x'), false},
        {"ends char insensitive", text.endsWith('x', 0), true},
        {"ends char on empty", RyString().endsWith('x', 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
    // Only ASCII letters are lowered; the byte 0xC9 must pass through unchanged.
    RyString lower("MiXeD \xC9");
    EXPECT_EQ(&lower.toLowerInPlace(), &lower);
    EXPECT_EQ(lower, "mixed \xC9");
}

// ---- construction, comparison, concatenation ---------------------------

TEST(RyStringTest, ConstructionAndConcatenation)
{
    // A typed variable makes the calls below pass a null C string; a bare nullptr has no such
    // type.
    const char* null = nullptr;
    // Null inputs behave as empty text, even when a length is given with them. A negative length
    // in fromChars means reading up to the first NUL, so "ab\0c" gives "ab".
    expectTexts({
        {"null C string", RyString(null), ""},
        {"repeated character", RyString(3, 'z'), "zzz"},
        {"fromChars null", RyString::fromChars(nullptr, 5), ""},
        {"fromChars to NUL", RyString::fromChars("ab\0c", -1), "ab"},
        {"fromBytes null", RyString::fromBytes(nullptr, 3), ""},
        {"plus null C string", RyString("a") + null, "a"},
        {"C string plus", "x" + RyString("y"), "xy"},
        {"std::string plus", std::string("x") + RyString("y"), "xy"},
        {"append null", RyString("a").append(null).append('b').append(RyString("c")), "abc"},
        {"empty byte array", RyString(RyByteArray()), ""},
    });
    // With an explicit length the NUL is an ordinary byte and counts towards the size. Measuring
    // the text as a C string would give 2 here and 0 in the next line.
    EXPECT_EQ(RyString::fromChars("ab\0c", 4).size(), 4u);
    EXPECT_EQ(RyString::fromBytes("\0\1", 2).size(), 2u);
    EXPECT_EQ(RyString(RyByteArray("a\0b", 3)).toStdString(), std::string("a\0b", 3));
}

TEST(RyStringTest, EqualityOrderingAndHashing)
{
    const char* null = nullptr;
    EXPECT_TRUE(RyString("abc") == std::string("abc"));
    EXPECT_TRUE("abc" == RyString("abc"));
    EXPECT_TRUE(RyString() == null);
    // The lengths differ by the trailing NUL, so the strings are not equal even though they look
    // the same as C strings.
    EXPECT_FALSE(RyString("ab") == RyString::fromChars("ab\0", 3));
    EXPECT_TRUE(RyString("abc") != "abd");
    // Unsigned bytes: a non-ASCII lead byte sorts after every ASCII letter.
    EXPECT_LT(RyString("z"), RyString("\xC3\xA9"));
    EXPECT_LT(RyString("ab"), RyString("abc"));
    EXPECT_LT(RyString(""), RyString("a"));

    // The map depends on the same unsigned byte order: entries inserted as b, é, a come out with
    // "a" first and the é last.
    std::map<RyString, int> ordered{{"b", 2}, {"\xC3\xA9", 3}, {"a", 1}};
    EXPECT_EQ(ordered.begin()->first, "a");
    EXPECT_EQ(ordered.rbegin()->first, "\xC3\xA9");
    // The lookup uses a newly built key, so equal strings must also have equal hashes.
    std::unordered_map<RyString, int> hashed{{"k", 7}};
    EXPECT_EQ(hashed.at(RyString("k")), 7);

    std::ostringstream out;
    out << RyString("log ") << RyString::number(5);
    EXPECT_EQ(out.str(), "log 5");
}

// ---- UTF-16 ------------------------------------------------------------

TEST(RyStringTest, Utf16Conversions)
{
    struct Case {
        const char* name;
        std::string utf8;
        std::u16string utf16;
        bool roundTrips;
    };
    // A sequence that starts correctly but is cut short gives one replacement character, as for E2
    // 82. Bytes that cannot form a valid start give one each, so the encoded surrogate gives
    // three. The literals before "A" are split because a hex escape would otherwise take the A as
    // another digit.
    const Case cases[] = {
        {"empty", "", u"", true},
        {"ascii", "ab", u"ab", true},
        {"e acute", "\xC3\xA9", u"\u00E9", true},
        {"astral plane as surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
        {"invalid byte", "\xFF", u"\xFFFD", false},
        {"truncated sequence", "\xE2\x82", u"\xFFFD", false},
        {"truncated sequence then ASCII", "\xE2\x82" "A", u"\xFFFD" "A", false},
        {"overlong form", "\xC0\xAF", u"\xFFFD\xFFFD", false},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyString text(c.utf8);
        EXPECT_EQ(text.toStdWString(), c.utf16);
        // Replacement characters have lost the original bytes, so only well-formed text can be
        // turned back into the same string.
        if (c.roundTrips) {
            EXPECT_EQ(RyString::fromWide(text.toStdWString()), text);
        }
    }
    // 0xD800 is the first half of a pair with no second half. It becomes U+FFFD, which is EF BF BD
    // in UTF-8.
    const char16_t loneSurrogate[] = {0xD800, 0};
    EXPECT_EQ(RyString::fromWide(loneSurrogate), "\xEF\xBF\xBD");
    EXPECT_EQ(RyString::fromWide(static_cast<const char16_t*>(nullptr)), "");
    // Conversion from UTF-16 stops at the first NUL, even though the source string knows its full
    // length.
    EXPECT_EQ(RyString::fromWide(std::u16string(u"a\0b", 3)), "a");
    EXPECT_EQ(RyString::fromWide(u"\u00E9x"), "\xC3\xA9x");
}

// ---- free functions ----------------------------------------------------

static_assert(ryFnv1a64("") == 0x14650fb0739d0383ull);

TEST(RyStringFunctionsTest, HashAndHexVectors)
{
    struct Case {
        const char* name;
        const char* text;
        const char* hex;
    };
    // Empty text gives the start value of the hash, since no byte has been mixed in. The other
    // rows fix the results, so a change of the algorithm would be noticed by any code that relies
    // on stored hashes.
    const Case cases[] = {
        {"empty gives the basis", "", "14650fb0739d0383"},
        {"one byte", "a", "44bd8ad473cd9906"},
        {"signal name", "demo|HalvoVpnAgent|logLine", "9c7c2f8eaf4322df"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatHex64(ryFnv1a64(c.text)), c.hex);
        // All overloads must agree, so a hash does not depend on the string type that holds the
        // text.
        EXPECT_EQ(ryFnv1a64(RyString(c.text)), ryFnv1a64(std::string(c.text)));
    }
    // One step written out: XOR with the byte, then multiply modulo 2^64. The byte must be taken
    // as unsigned, because a sign-extended 0xFF would flip the upper bits as well.
    EXPECT_EQ(ryFnv1a64("\xFF"), (0x14650fb0739d0383ull ^ 0xFFu) * 0x100000001b3ull);
    // The output always has 16 lower-case digits, padded with zeros on the left.
    EXPECT_EQ(formatHex64(0), "0000000000000000");
    EXPECT_EQ(formatHex64(0xABCull), "0000000000000abc");
    EXPECT_EQ(formatHex64(~0ull), "ffffffffffffffff");
}

// Copies at most size - 1 bytes and then one NUL. For size 6 and "abcdef" that is "abcde" and the
// NUL.
TEST(RyStringFunctionsTest, CopyToFixedBufferCutsAndTerminates)
{
    struct Case {
        const char* name;
        std::size_t size;
        const char* text;
        std::string expected;  // the whole 8-byte field afterwards
    };
    const Case cases[] = {
        {"cut to size - 1", 4, "abcdef", std::string("abc\0#####", 8)},
        {"size 1 writes only NUL", 1, "abcdef", std::string("\0#######", 8)},
        {"size 0 writes nothing", 0, "abcdef", "########"},
        {"exact fit", 7, "abcdef", std::string("abcdef\0#", 8)},
        {"text of size bytes is cut", 6, "abcdef", std::string("abcde\0##", 8)},
        {"empty text", 8, "", std::string("\0#######", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char field[8];
        // The filler shows which bytes were written: those after the NUL must still be # because
        // the rest of the field is not cleared.
        std::fill(std::begin(field), std::end(field), '#');
        copyToFixedBuffer(field, c.size, c.text);
        // The string is built from the full field size, so the comparison does not stop at the
        // NUL.
        EXPECT_EQ(std::string(field, sizeof field), c.expected);
    }
    copyToFixedBuffer(nullptr, 8, "abc");  // must not crash
}

TEST(RyStringFunctionsTest, ConfigPaths)
{
    struct Case {
        const char* name;
        std::string actual;
        const char* expected;
    };
    // Joining strips slashes at both ends of the prefix and turns its backslashes into slashes,
    // but keeps inner double slashes and copies the key as it is. An empty prefix adds no
    // separator. Normalising also removes blanks at the ends and reduces inner runs to one slash.
    // In "\v/a" the vertical tab is not trimmed, so the slash after it is not a leading one and
    // stays.
    const Case cases[] = {
        {"join backslashes", joinConfigPath("\\a\\b\\", "k"), "a/b/k"},
        {"join slashes only", joinConfigPath("///", "k"), "k"},
        {"join empty prefix keeps key", joinConfigPath("", "/k"), "/k"},
        {"join keeps inner runs", joinConfigPath("/a//b/", "k\\x"), "a//b/k\\x"},
        {"join with name", joinConfigPathWithName("ws/", "url", "main"), "ws/url#main"},
        {"join with name, empty prefix", joinConfigPathWithName("", "url", "n"), "url#n"},
        {"normalize", normalizeConfigPath(" \\a//b\\ "), "a/b"},
        {"normalize slashes only", normalizeConfigPath("///"), ""},
        {"normalize empty", normalizeConfigPath(""), ""},
        {"normalize trim set", normalizeConfigPath("\t/x/\r\n"), "x"},
        {"normalize keeps vertical tab", normalizeConfigPath("\v/a"), "\v/a"},
        {"normalize inner runs", normalizeConfigPath("a\\\\//b///c"), "a/b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.actual, c.expected);
    }
}

TEST(RyStringFunctionsTest, TextClassifiers)
{
    struct Case {
        const char* text;
        bool integer;
        bool decimal;
    };
    // The two classes do not overlap: decimal text needs exactly one point and at least one digit
    // on either side of it, so "15" is only an integer and "1." only a decimal. A single leading
    // minus is allowed, but a plus sign, an exponent or a blank is not.
    const Case cases[] = {
        {"", false, false},   {"-", false, false},    {"15", true, false},   {"-15", true, false},
        {"-1.5", false, true}, {"1.", false, true},    {".5", false, true},   {"-.5", false, true},
        {".", false, false},  {"1.2.3", false, false}, {"+1", false, false},  {"1e5", false, false},
        {" 1", false, false}, {"--1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isIntegerText(c.text), c.integer);
        EXPECT_EQ(isDecimalText(c.text), c.decimal);
    }
    // Null is accepted and gives an empty string, which spares callers a check before the copy.
    EXPECT_EQ(copyCString(nullptr), "");
    EXPECT_EQ(copyCString("x"), "x");
    const std::string original = "AbC\xC9z";
    // Returns a new string and lowers ASCII letters only, so the byte 0xC9 and the original text
    // both stay as they were.
    EXPECT_EQ(toLowerCopy(original), "abc\xC9z");
    EXPECT_EQ(original, "AbC\xC9z");
}

}  // namespace
