// The parser and writer against the first implementation (RyJsonReferenceCodec)
// on a large generated corpus: every text must read to the same tree with the
// same error text, and every tree must be written to the same bytes.
#include "core/types/RyJsonReferenceCodec.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Random = std::mt19937_64;

// Gives a number from 0 to n - 1; n must not be zero. The slight bias of the remainder does not
// matter for test data.
std::uint64_t below(Random& random, std::uint64_t n)
{
    return random() % n;
}

// Doubles from every region the writer's digit rule distinguishes: random bit
// patterns (NaN, infinities, subnormals included), short decimals, values
// near 2^53 and 2^63, and integral values.
double anyDouble(Random& random)
{
    switch (below(random, 8)) {
    case 0: {
        const std::uint64_t bits = random();
        double d;
        // Copying the bytes turns any 64-bit pattern into a double without breaking aliasing
        // rules.
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    case 1:
        // Thousandths from -1000.000 to 999.999.
        return static_cast<double>(static_cast<std::int64_t>(below(random, 2000000)) - 1000000) / 1000.0;
    case 2:
        // Most sevenths have no finite binary or decimal form, so they need many digits.
        return static_cast<double>(below(random, 1000)) / 7.0;
    case 3:
        return std::ldexp(1.0 + static_cast<double>(below(random, 1000)) / 1024.0,
                          static_cast<int>(below(random, 140)) - 70);
    case 4:
        // Gives plus or minus 2^63 shifted by -2048, 0 or 2048, around the limits of a 64-bit
        // integer.
        return 9223372036854775808.0 * (below(random, 2) ? 1.0 : -1.0) +
               static_cast<double>(below(random, 3)) * 2048.0 - 2048.0;
    case 5:
        // The random shift spreads whole numbers over all bit lengths; an unshifted one would
        // nearly always be huge.
        return static_cast<double>(random() >> below(random, 64));
    case 6:
        // Takes the double right next to a one-decimal value such as 0.3, which must not be
        // written as that short value.
        return std::nextafter(static_cast<double>(below(random, 100)) / 10.0, below(random, 2) ? 1e9 : -1e9);
    default:
        // Covers the whole exponent range: the smallest scales give subnormals or zero, and the
        // largest overflow to infinity.
        return std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(below(random, 2100)) - 1100);
    }
}

std::string anyText(Random& random)
{
    // Strings that look like numbers or keywords, where a codec could confuse a text with the
    // value it spells.
    static const char* const kShapes[] = {"",     "true", "false", "null", "0",    "007",  "-012", "00.5",
                                          "12",   "-3",   "1.5",   "-.5",  "5.",   "1e5",  "1.2.3", "abc",
                                          "9223372036854775808",   "-9223372036854775808", "0.1", "-0"};
    if (below(random, 4) == 0)
        return kShapes[below(random, sizeof kShapes / sizeof kShapes[0])];
    std::string text;
    const std::uint64_t length = below(random, 40);
    for (std::uint64_t i = 0; i < length; ++i) {
        // One character in ten is a random byte, which may be NUL or invalid UTF-8, and one in ten
        // needs care in escaping. The rest are a two-byte letter or plain ones.
        const std::uint64_t kind = below(random, 10);
        if (kind == 0)
            text += static_cast<char>(below(random, 256));
        else if (kind == 1)
            text += "\"\\/\b\f\n\r\t"[below(random, 8)];
        else if (kind == 2)
            text += "\xc3\xa9";
        else
            text += static_cast<char>('a' + below(random, 26));
    }
    return text;
}

RyJsonValue anyValue(Random& random, int depth)
{
    // Below depth 4 only the six scalar kinds remain, which ends the recursion.
    const std::uint64_t kind = below(random, depth > 4 ? 6 : 9);
    switch (kind) {
    case 0:
        return RyJsonValue();
    case 1:
        return RyJsonValue(below(random, 2) == 0);
    case 2: {
        static const long long kEdges[] = {0, -1, 1, std::numeric_limits<long long>::min(),
                                           std::numeric_limits<long long>::max()};
        if (below(random, 5) == 0)
            return RyJsonValue(kEdges[below(random, 5)]);
        return RyJsonValue(static_cast<long long>(random() >> below(random, 64)) * (below(random, 2) ? 1 : -1));
    }
    case 3:
        return RyJsonValue(anyDouble(random));
    case 4:
    case 5:
        return RyJsonValue(RyString(anyText(random)));
    case 6:
    case 7: {
        RyJsonObject object;
        // Up to seven members with mostly twenty possible names, so a name can be assigned twice
        // in one object.
        const std::uint64_t members = below(random, 8);
        for (std::uint64_t i = 0; i < members; ++i)
            object[RyString(below(random, 3) == 0 ? anyText(random) : "k" + std::to_string(below(random, 20)))] =
                anyValue(random, depth + 1);
        // One object in ten is replaced by a value made from a null object pointer, a state the
        // writers must also agree on.
        return below(random, 10) == 0 ? RyJsonValue(std::shared_ptr<RyJsonObject>()) : RyJsonValue(object);
    }
    default: {
        RyJsonArray array;
        const std::uint64_t elements = below(random, 8);
        for (std::uint64_t i = 0; i < elements; ++i)
            array.append(anyValue(random, depth + 1));
        return RyJsonValue(std::move(array));
    }
    }
}

// Same type and payload, doubles bit for bit, members in the same order.
bool sameTree(const RyJsonValue& a, const RyJsonValue& b)
{
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case RyJsonValue::Null:
        return true;
    case RyJsonValue::Bool:
        return a.toBool() == b.toBool();
    case RyJsonValue::Integer:
        return a.toLongLong() == b.toLongLong();
    case RyJsonValue::Double: {
        const double x = a.toDouble();
        const double y = b.toDouble();
        // Comparing bytes tells 0.0 from -0.0 and accepts a NaN with the same bits, both of which
        // == would get wrong here.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case RyJsonValue::String:
        return a.toString() == b.toString();
    case RyJsonValue::Object: {
        const RyJsonObject left = a.toObject();
        const RyJsonObject right = b.toObject();
        // Equal sizes are required first, since the loop below tests only the left iterator for
        // its end.
        if (left.size() != right.size())
            return false;
        for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
            if (l.key() != r.key() || !sameTree(*l, *r))
                return false;
        }
        return true;
    }
    case RyJsonValue::Array: {
        const RyJsonArray left = a.toArray();
        const RyJsonArray right = b.toArray();
        if (left.size() != right.size())
            return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!sameTree(left.at(i), right.at(i)))
                return false;
        }
        return true;
    }
    }
    return false;
}

void expectSameParse(const std::string& text, const RyString& key = RyString())
{
    RyJsonValue expected;
    RyString expectedError;
    const bool expectedOk = RyJsonReferenceCodec::parse(RyString(text), expectedError, key, expected);
    RyJsonDocument document;
    RyString error;
    const bool ok = document.parse(RyString(text), error, key);
    // A failed assertion leaves only this helper, so the calling loop goes on with its next text.
    ASSERT_EQ(ok, expectedOk) << text;
    ASSERT_EQ(error, expectedError) << text;
    // The trees are compared after a failed parse too, so what each side leaves as the result is
    // part of the check.
    ASSERT_TRUE(sameTree(document.root(), expected)) << text;
}

// Texts the writer never produces: other spacing, trailing commas, a byte-order
// mark, repeated keys, escapes, number spellings and plain errors.
std::string handWrittenText(Random& random, int depth)
{
    static const char* const kSpaces[] = {"", " ", "\n", "\t", "\v", "\f", "\r\n  "};
    auto space = [&random] { return std::string(kSpaces[below(random, 7)]); };
    static const char* const kScalars[] = {
        "0",        "-0",      "-0.0",     "1e400",     "-1e400",    "1e-400",       "4.9e-324", "2.2250738585072011e-308",
        "123",      "1.5e+3",  "1E-2",     "0.1",       "-12.75",    "9223372036854775807",     "9223372036854775808",
        "-9223372036854775809", "01",      "1.",        ".5",        "-",            "1e",       "1e+",
        "true",     "false",   "null",     "nul",       "tru",       "truex",        "\"\\u00e9\"", "\"\\ud83d\\ude00\"",
        "\"\\ud83d\"", "\"\\ude00\"", "\"\\uZZZZ\"", "\"\\u12\"", "\"a\\qb\"", "\"tab\there\"", "\"007\"", "\"-5\"",
        "\"2.50\"", "\"true\"", "\"1e5\"",  "\"abc",      "x",         "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\""};
    // Scalars make up half of the values near the top and all of them beyond depth 3.
    const std::uint64_t kind = depth > 3 ? 0 : below(random, 4);
    if (kind <= 1)
        return kScalars[below(random, sizeof kScalars / sizeof kScalars[0])];
    std::string text;
    if (kind == 2) {
        text = "{";
        const std::uint64_t members = below(random, 5);
        // Up to four members share the names k0 to k3, so repeated keys are common.
        for (std::uint64_t i = 0; i < members; ++i) {
            if (i != 0)
                text += space() + ",";
            text += space() + "\"k" + std::to_string(below(random, 4)) + "\"" + space() + ":" + space() +
                    handWrittenText(random, depth + 1);
        }
        // Added even when there are no members, which gives texts such as "{,}".
        if (below(random, 4) == 0)
            text += ",";
        return text + space() + "}";
    }
    text = "[";
    const std::uint64_t elements = below(random, 5);
    for (std::uint64_t i = 0; i < elements; ++i) {
        if (i != 0)
            text += space() + ",";
        text += space() + handWrittenText(random, depth + 1);
    }
    if (below(random, 4) == 0)
        text += ",";
    return text + space() + "]";
}

TEST(RyJsonDifferentialTest, WriterBytesMatchTheReference)
{
    // The fixed seed repeats the same sequence on each run, so the tree number in a failure
    // message leads back to the same tree.
    Random random(20261215);
    for (int i = 0; i < 3000; ++i) {
        const RyJsonValue root = anyValue(random, 0);
        for (const int format : {0, 1}) {
            const RyString expected = RyJsonReferenceCodec::write(root, format, RyString());
            ASSERT_EQ(RyJsonDocument(root).toJson(format), expected) << "tree " << i << " format " << format;
        }
    }
}

TEST(RyJsonDifferentialTest, NumberTextsMatchTheReference)
{
    Random random(7);
    // Single numbers are cheap to write, so far more of them are tried than whole trees.
    for (int i = 0; i < 200000; ++i) {
        const RyJsonValue value(anyDouble(random));
        ASSERT_EQ(RyJsonDocument(value).toJson(0), RyJsonReferenceCodec::write(value, 0, RyString()))
            << value.toDouble();
    }
}

TEST(RyJsonDifferentialTest, KeyedFormMatchesTheReference)
{
    Random random(11);
    const RyString key("differential-key");
    for (int i = 0; i < 150; ++i) {
        // Starting at depth 2 keeps the trees smaller than in the other tests.
        const RyJsonValue root = anyValue(random, 2);
        const RyString expected = RyJsonReferenceCodec::write(root, 0, key);
        // Comparing the keyed texts directly works only because the same tree and key give the
        // same text each time.
        ASSERT_EQ(RyJsonDocument(root).toJson(0, key), expected);
        expectSameParse(expected.toStdString(), key);
    }
}

TEST(RyJsonDifferentialTest, ParseResultsMatchTheReference)
{
    Random random(3);
    for (int i = 0; i < 3000; ++i) {
        const RyJsonValue root = anyValue(random, 0);
        // Alternates between the two output formats, so that both layouts are parsed.
        const std::string written = RyJsonReferenceCodec::write(root, static_cast<int>(i % 2), RyString()).toStdString();
        expectSameParse(written);
        // The same text cut short or with one byte changed: error texts and
        // positions must match too.
        if (!written.empty()) {
            // The cut length is below the full size, so at least one byte is lost, and the result
            // may be empty.
            expectSameParse(written.substr(0, below(random, written.size())));
            std::string changed = written;
            // The literal has 15 characters, and index 15 picks its closing NUL, so a zero byte
            // can be put in as well.
            changed[below(random, changed.size())] = "{}[]\",:\\ 0a-.e\x01"[below(random, 16)];
            expectSameParse(changed);
        }
    }
    for (int i = 0; i < 5000; ++i) {
        std::string text = handWrittenText(random, 0);
        // One text in ten starts with the UTF-8 byte-order mark.
        if (below(random, 10) == 0)
            text = "\xEF\xBB\xBF" + text;
        // Adds stray text after the value, which the two parsers must treat the same way.
        if (below(random, 10) == 0)
            text += " x";
        expectSameParse(text);
    }
}

}  // namespace
