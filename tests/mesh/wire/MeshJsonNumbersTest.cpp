/*
 * Checks how jsonIntValue, jsonInt64Value and jsonValueToInt64 turn JSON values of different kinds
 * into integers. The first two look up a key and give 0 when it is absent or not numeric; the
 * third takes a bare value and a default for that case.
 */
#include "mesh/wire/MeshJsonNumbers.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

TEST(MeshJsonNumbersTest, ReaderTable)
{
    struct Row {
        const char* name;
        std::optional<RyJsonValue> value;  // none: the key is absent
        std::int32_t int32;
        std::int64_t int64;
    };
    // This is 4294967320; its low 32 bits are 24, which the 32-bit reader must return while the
    // 64-bit one keeps the full value.
    const std::int64_t beyond32 = (std::int64_t{1} << 32) + 24;
    // Integers and doubles differ when out of range: a large integer is cut to its low bits, a
    // large double stops at the type's limit. Doubles in range drop their fraction towards zero,
    // so -2.9 gives -2 and not -3.
    const Row rows[] = {
        {"integer", RyJsonValue(24), 24, 24},
        {"negative integer", RyJsonValue(-7), -7, -7},
        {"2^32 + 24 keeps the low bits", RyJsonValue(static_cast<long long>(beyond32)), 24, beyond32},
        {"double truncated", RyJsonValue(24.9), 24, 24},
        {"negative half truncated to zero", RyJsonValue(-0.5), 0, 0},
        {"negative double truncated", RyJsonValue(-2.9), -2, -2},
        {"true", RyJsonValue(true), 1, 1},
        {"false", RyJsonValue(false), 0, 0},
        {"numeric text", RyJsonValue("24"), 0, 0},
        {"null", RyJsonValue(), 0, 0},
        {"absent", std::nullopt, 0, 0},
        {"object", RyJsonValue(RyJsonObject{{"a", RyJsonValue(1)}}), 0, 0},
        {"1e300 saturates", RyJsonValue(1e300), std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int64_t>::max()},
        {"-1e300 saturates", RyJsonValue(-1e300), std::numeric_limits<std::int32_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
        {"NaN", RyJsonValue(std::nan("")), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RyJsonObject object;
        // The second key keeps the object from being empty in the absent case, and a reader that
        // picked the wrong member would return 99.
        object.insert("other", RyJsonValue(99));
        if (row.value)
            object.insert("n", *row.value);
        EXPECT_EQ(jsonIntValue(object, "n"), row.int32);
        EXPECT_EQ(jsonInt64Value(object, "n"), row.int64);
    }
}

TEST(MeshJsonNumbersTest, ValueToInt64TakesTheDefaultForNonNumbers)
{
    struct Row {
        const char* name;
        RyJsonValue value;
        std::int64_t expected;
    };
    // Booleans count as numbers, but the text "3" is not parsed and an array holding 3 is not
    // unwrapped.
    const Row rows[] = {
        {"integer", RyJsonValue(static_cast<long long>(-5000000000LL)), -5000000000LL},
        {"true", RyJsonValue(true), 1},
        {"double", RyJsonValue(7.99), 7},
        {"array", RyJsonValue(RyJsonArray{RyJsonValue(3)}), 42},
        {"text", RyJsonValue("3"), 42},
        {"null", RyJsonValue(), 42},
        {"object", RyJsonValue(RyJsonObject()), 42},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The default of 42 differs from 0 and from the numeric results, so a row expecting it
        // shows that the default was really used.
        EXPECT_EQ(jsonValueToInt64(row.value, 42), row.expected);
    }
}
