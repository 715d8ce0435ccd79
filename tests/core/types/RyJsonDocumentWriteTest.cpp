/*
 * Checks the exact text toJson writes and that the parser reads it back to the same values, then
 * covers access by path and by root kind. Values go through written(), which wraps them in a
 * document, and come back through parsedBack(), which must get the same key. The access tests also
 * capture the log, because a failed lookup returns a null or empty value and explains itself only
 * there.
 */
#include "core/types/RyJsonDocument.h"

#include "core/types/CapturedLogLines.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::string written(const RyJsonValue& value, int format = 0, const RyString& key = RyString())
{
    return RyJsonDocument(value).toJson(format, key).toStdString();
}

// Quoted text is typed by its content here, so a string such as "true" comes back as a Bool. A
// failed parse is recorded and the root still returned, so the caller's own checks run too.
RyJsonValue parsedBack(const std::string& text, const RyString& key = RyString())
{
    RyJsonDocument document;
    RyString error;
    EXPECT_TRUE(document.parse(RyString(text), error, key)) << text << ": " << error;
    return document.root();
}

// Format 0 puts a blank after the colon but none after the comma, and 1 puts each item on its own
// line, two blanks deeper per level. 7 gives the same text as 0.
TEST(RyJsonDocumentWriteTest, Layouts)
{
    const RyJsonValue sample(RyJsonObject{{"a", RyJsonArray{1, 2.5, "x"}}, {"b", RyJsonObject()}});
    EXPECT_EQ(written(sample), "{\"a\": [1,2.5,\"x\"],\"b\": {}}");
    EXPECT_EQ(written(sample, 1), "{\n  \"a\": [\n    1,\n    2.5,\n    \"x\"\n  ],\n  \"b\": {}\n}");
    EXPECT_EQ(written(sample, 7), written(sample, 0));

    // Members come out sorted by key and not in input order.
    const RyJsonValue unordered = RyJsonDocument::fromJson("{\"b\":1,\"a\":2}").root();
    EXPECT_EQ(written(unordered), "{\"a\": 2,\"b\": 1}");
    EXPECT_EQ(written(unordered, 1), "{\n  \"a\": 2,\n  \"b\": 1\n}");

    const RyJsonValue empties(RyJsonArray{RyJsonObject(), RyJsonArray()});
    EXPECT_EQ(written(empties, 1), "[\n  {},\n  []\n]");
    EXPECT_EQ(written(RyJsonValue(RyJsonObject()), 1), "{}");
    // A null object pointer still counts as an object and is written as an empty one, not as null.
    EXPECT_EQ(written(RyJsonValue(std::shared_ptr<RyJsonObject>{})), "{}");
    EXPECT_EQ(written(RyJsonValue()), "null");
    EXPECT_EQ(written(RyJsonValue(false)), "false");
    EXPECT_EQ(written(RyJsonValue(-5)), "-5");
}

TEST(RyJsonDocumentWriteTest, Numbers)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double value;
        const char* text;
    };
    // Digits are added only when needed: 0.1 stays short, while its neighbour takes 17 digits to
    // read back as itself. The exponent form starts below 0.0001. Whole values are written as
    // integers, 2^62 among them, but from 2^63 on, and at -2^63, the exponent form is used.
    // Negative zero loses its sign, and NaN and the infinities, which JSON cannot express, become
    // null.
    const Case cases[] = {
        {"3.14159265", 3.14159265, "3.14159265"},
        {"0.00001", 0.00001, "1e-05"},
        {"2.0", 2.0, "2"},
        {"1/3", 1.0 / 3, "0.33333333333333331"},
        {"-0.0", -0.0, "0"},
        {"1e19", 1e19, "1e+19"},
        {"1234567.5", 1234567.5, "1234567.5"},
        {"2^63", 9223372036854775808.0, "9.2233720368547758e+18"},
        {"-2^63", -9223372036854775808.0, "-9.2233720368547758e+18"},
        {"2^62", 4611686018427387904.0, "4611686018427387904"},
        {"0.1", 0.1, "0.1"},
        {"2.5", 2.5, "2.5"},
        {"-1.5e-7", -1.5e-7, "-1.5e-07"},
        {"0.0001", 0.0001, "0.0001"},
        {"0.00012345", 0.00012345, "0.00012345"},
        {"15 digits", 123456.789012345, "123456.789012345"},
        {"-0.0625", -0.0625, "-0.0625"},
        {"8 decimals", 0.12345678, "0.12345678"},
        {"8 significant digits", -12345.678, "-12345.678"},
        {"15 digits, 4 decimals", 12345678901.2345, "12345678901.2345"},
        {"below 10^-4", 0.00009, "9e-05"},
        {"a neighbour of 0.1", std::nextafter(0.1, 1.0), "0.10000000000000002"},
        {"a neighbour of 2.5", std::nextafter(2.5, 0.0), "2.4999999999999996"},
        {"1.5e-300", 1.5e-300, "1.5e-300"},
        {"subnormal", -4.7673460246535099e-310, "-4.76734602465351e-310"},
        {"NaN", nan, "null"},
        {"inf", inf, "null"},
        {"-inf", -inf, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(RyJsonValue(c.value)), c.text);
    }
    // A whole Double does not keep its type: 2.0 is written as 2 and read back as an Integer.
    EXPECT_TRUE(parsedBack(written(RyJsonValue(2.0))).isInteger());
    EXPECT_EQ(written(RyJsonValue(-9223372036854775807LL - 1)), "-9223372036854775808");
}

TEST(RyJsonDocumentWriteTest, RandomDoublesRoundTrip)
{
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937_64 random(20261215);
    RyJsonArray values;
    for (int i = 0; i < 4000; ++i) {
        std::uint64_t bits = random();
        double d = 0;
        // Random bits taken as a double reach all sizes of exponent, which a uniform range of
        // values would hardly do.
        std::memcpy(&d, &bits, sizeof d);
        // NaN and the infinities are written as null and could not come back as numbers.
        if (!std::isfinite(d))
            continue;
        values.append(RyJsonValue(d));
    }
    values.append(RyJsonValue(std::numeric_limits<double>::denorm_min()));
    values.append(RyJsonValue(-std::numeric_limits<double>::denorm_min() * 12345));
    values.append(RyJsonValue(std::numeric_limits<double>::max()));
    values.append(RyJsonValue(std::numeric_limits<double>::min()));
    const RyJsonValue original(values);
    const RyJsonValue back = parsedBack(written(original));
    ASSERT_TRUE(back.isArray());
    ASSERT_EQ(back.toArray().size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(written(values.at(i)));
        EXPECT_EQ(back.toArray().at(i).toDouble(), values.at(i).toDouble());
    }
}

TEST(RyJsonDocumentWriteTest, Escapes)
{
    struct Case {
        const char* name;
        std::string text;
        std::string json;
    };
    // The last three cases place the escape by position: none in eight bytes, one at index 10,
    // past the first eight, and one at index 14, the end of a seven-byte tail. The slash, 7F and
    // bytes above it are written raw.
    const Case cases[] = {
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"0x01", "\x01", "\"\\u0001\""},
        {"0x1F upper-case hex", "\x1F", "\"\\u001F\""},
        {"NUL", std::string("\0", 1), "\"\\u0000\""},
        {"raw bytes", "\x7F/\xC3\xA9", "\"\x7F/\xC3\xA9\""},
        {"eight plain bytes", "abcdefgh", "\"abcdefgh\""},
        {"escape in the second word", "abcdefghij\tk", "\"abcdefghij\\tk\""},
        {"fifteen bytes, quote last", "abcdefghijklmn\"", "\"abcdefghijklmn\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(RyJsonValue(RyString(c.text))), c.json);
        // None of these texts spells a number, a boolean or null, so typing by content leaves them
        // strings.
        const RyJsonValue back = parsedBack(c.json);
        EXPECT_EQ(back.toString().toStdString(), c.text);
        // Keys take the same escapes.
        EXPECT_EQ(written(RyJsonValue(RyJsonObject{{RyString(c.text), 1}})), "{" + c.json + ": 1}");
    }
}

// Both slashes separate keys. A lookup without the create flag returns a null value and logs one
// line that names the part where it stopped.
TEST(RyJsonDocumentWriteTest, Find)
{
    RyJsonDocument document(RyJsonObject{{"a", 5}});
    {
        CapturedLogLines log("ry.core.types.ryjsondocument");
        RyJsonValue& missing = document.find("a/b");
        EXPECT_TRUE(missing.isNull());
        EXPECT_TRUE(log.onlyLineContains("Path not found: 'b' - Current value is not an object."));
        log.clear();
        EXPECT_TRUE(document.find("x").isNull());
        EXPECT_TRUE(log.onlyLineContains("Path not found: 'x' - Key does not exist."));
        log.clear();
        // A leading slash makes an empty first key, which is looked up like any other; a trailing
        // slash, as in a/ below, adds none.
        EXPECT_TRUE(document.find("/a").isNull());
        EXPECT_TRUE(log.onlyLineContains("Path not found: '' - Key does not exist."));
    }
    EXPECT_EQ(document.find("a").toInt(), 5);
    EXPECT_EQ(&document.find("a/"), &document.find("a"));
    EXPECT_EQ(&document.find(""), &document.root());

    // With the flag set, the 5 under a is replaced by an object to make room for b, and the new
    // end of the path starts as an empty object. The returned reference is the member itself, so
    // assigning to it changes the tree.
    RyJsonValue& created = document.find("a/b", true);
    EXPECT_TRUE(created.isObject());
    EXPECT_EQ(written(document.root()), "{\"a\": {\"b\": {}}}");
    created = RyJsonValue(7);
    EXPECT_EQ(document.find("a\\b").toInt(), 7);
    EXPECT_EQ(&document.find("a\\b"), &document.find("a/b"));
    // The path splits into four keys, "", x, "" and y, so the doubled slash adds a level of its
    // own.
    document.find("/x//y", true) = RyJsonValue(true);
    EXPECT_EQ(written(document.root()), "{\"\": {\"x\": {\"\": {\"y\": true}}},\"a\": {\"b\": 7}}");

    RyJsonDocument scalar(RyJsonValue(3));
    // Even a scalar root gives way to an object when a path is created.
    scalar.find("k", true) = RyJsonValue(1);
    EXPECT_EQ(written(scalar.root()), "{\"k\": 1}");
}

TEST(RyJsonDocumentWriteTest, ObjectAndArrayAccess)
{
    CapturedLogLines log("ry.core.types.ryjsondocument");
    const RyJsonDocument array(RyJsonValue(RyJsonArray{1}));
    EXPECT_TRUE(array.object().isEmpty());
    EXPECT_TRUE(log.onlyLineContains("Root is not a JSON object."));
    EXPECT_EQ(array.array().size(), 1u);
    log.clear();
    const RyJsonDocument object(RyJsonObject{{"a", 1}});
    EXPECT_TRUE(object.array().isEmpty());
    EXPECT_TRUE(log.onlyLineContains("Root is not a JSON array."));
    EXPECT_EQ(object.object().size(), 1u);
    log.clear();
    // A null object pointer passes as an object root, so the result is empty but nothing is
    // logged.
    EXPECT_TRUE(RyJsonDocument(RyJsonValue(std::shared_ptr<RyJsonObject>{})).object().isEmpty());
    EXPECT_EQ(log.count(), 0u);
}

TEST(RyJsonDocumentWriteTest, KeyedRoundTrip)
{
    const RyString key("k");
    const RyJsonValue original(RyJsonObject{
        {"text", "hello"},
        {"flag", true},
        {"count", 42},
        {"ratio", 0.1},
        {"third", 1.0 / 3},
        {"nothing", RyJsonValue()},
        {"quotedTrue", "true"},
        {"list", RyJsonArray{1, "x"}},
    });
    // Keys and null stay readable while the other values are encrypted, with quotes kept around
    // text only. Comparing with encryptAES works because the same text and key give the same
    // output each time.
    const std::string text = written(original, 0, key);
    EXPECT_EQ(text.find("hello"), std::string::npos);
    EXPECT_NE(text.find("\"nothing\": null"), std::string::npos);
    EXPECT_NE(text.find("\"flag\": " + RyString("true").encryptAES(key).toStdString()), std::string::npos);
    EXPECT_NE(text.find("\"text\": \"" + RyString("hello").encryptAES(key).toStdString() + "\""),
              std::string::npos);

    const RyJsonObject back = parsedBack(text, key).toObject();
    EXPECT_EQ(back.at("text").toString(), "hello");
    EXPECT_TRUE(back.at("flag").isBool() && back.at("flag").toBool());
    EXPECT_TRUE(back.at("count").isInteger());
    EXPECT_EQ(back.at("count").toInt(), 42);
    EXPECT_EQ(back.at("ratio").toDouble(), 0.1);
    EXPECT_EQ(back.at("third").toDouble(), 1.0 / 3);
    EXPECT_TRUE(back.contains("nothing") && back.at("nothing").isNull());
    // The string "true" does not survive as a string: once decrypted, its content makes it a Bool.
    EXPECT_TRUE(back.at("quotedTrue").isBool());
    EXPECT_TRUE(jsonValuesEqual(back.at("list"), RyJsonValue(RyJsonArray{1, "x"})));
}

}  // namespace
