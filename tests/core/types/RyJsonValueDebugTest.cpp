/*
 * Checks two outputs of the JSON types: the debug text of a value and the result of parsing a
 * text. The first test compares a table of values with fixed strings. The second sends one error
 * string through good and bad parses in turn, so its steps depend on their order.
 */
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

TEST(RyJsonValueTest, ToDebugStringTable)
{
    struct Case {
        const char* name;
        RyJsonValue value;
        const char* expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Doubles are shown with six significant digits, so 1234567.0 gives 1.23457e+06. NaN and the
    // infinities give null, and containers show only their kind.
    const std::vector<Case> cases = {
        {"true", RyJsonValue(true), "true"},
        {"false", RyJsonValue(false), "false"},
        {"INT64_MIN", RyJsonValue(static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {"0.1", RyJsonValue(0.1), "0.1"},
        {"1e21", RyJsonValue(1e21), "1e+21"},
        {"1234567.0", RyJsonValue(1234567.0), "1.23457e+06"},
        {"1e-5", RyJsonValue(1e-5), "1e-05"},
        {"-0.0", RyJsonValue(-0.0), "-0"},
        {"NaN", RyJsonValue(std::numeric_limits<double>::quiet_NaN()), "null"},
        {"+inf", RyJsonValue(inf), "null"},
        {"-inf", RyJsonValue(-inf), "null"},
        {"string with quote, backslash and 0x01", RyJsonValue(RyString(std::string("a\"b\\c\x01", 6))),
         "\"a\\\"b\\\\c\\u0001\""},
        {"object", RyJsonValue(RyJsonObject()), "RyJsonValue(Object)"},
        {"array", RyJsonValue(RyJsonArray()), "RyJsonValue(Array)"},
        {"null", RyJsonValue(), "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toDebugString().toStdString(), c.expected);
    }
}

TEST(RyJsonDocumentTest, FromJsonWithErrorText)
{
    // Starting with text in the error string proves that a successful parse clears it.
    RyString error("stale");
    RyJsonDocument valid = RyJsonDocument::fromJson(RyString("{\"a\": 1}"), error, RyString());
    EXPECT_TRUE(valid.isObject());
    EXPECT_TRUE(error.isEmpty());

    RyJsonDocument broken = RyJsonDocument::fromJson(RyString("{\"a\": "), error, RyString());
    EXPECT_TRUE(broken.isNull());
    EXPECT_FALSE(error.isEmpty());

    // One level more than the 128 that the parser accepts.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    RyJsonDocument tooDeep = RyJsonDocument::fromJson(RyString(deep), error, RyString());
    EXPECT_TRUE(tooDeep.isNull());
    EXPECT_NE(error.toStdString().find("Maximum nesting depth exceeded"), std::string::npos) << error.toStdString();

    // The error string still holds the depth message here, so the final check also proves that the
    // parser clears its own earlier error.
    const std::string allowed = std::string(128, '[') + std::string(128, ']');
    RyJsonDocument deepest = RyJsonDocument::fromJson(RyString(allowed), error, RyString());
    EXPECT_TRUE(deepest.isArray());
    EXPECT_TRUE(error.isEmpty());
}

}  // namespace
