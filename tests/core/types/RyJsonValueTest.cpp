/*
 * Pins down the rules of the JSON value type: what each constructor makes, when storage is shared
 * or copied, how values compare and convert, and how trees are searched, diffed and merged. Most
 * tests run a table of named cases, and the case name is traced so that a failure shows its row.
 * The two helpers build the nested values for these tables. Output arguments are filled with a
 * marker value before many calls, which shows whether a failed call left them alone. Several tests
 * also use one value as both input and output.
 */
#include "core/types/RyJsonValue.h"

#include "core/types/RyAny.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonObject.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Calls can be nested, so a whole tree is written as one expression, such as object({{"a",
// object({{"b", 1}})}}).
RyJsonValue object(std::initializer_list<std::pair<RyString, RyJsonValue>> members)
{
    return RyJsonValue(RyJsonObject(members));
}

// The list is wrapped as an array first, so array({1}) stays an array with one element and does
// not turn into the number 1.
RyJsonValue array(std::initializer_list<RyJsonValue> values)
{
    return RyJsonValue(RyJsonArray(values));
}

TEST(RyJsonValueTest, ConstructorsSetTypeAndClearTheRest)
{
    struct Case {
        const char* name;
        RyJsonValue value;
        RyJsonValue::Type type;
    };
    const Case cases[] = {
        {"none", RyJsonValue(), RyJsonValue::Null},
        {"bool", RyJsonValue(true), RyJsonValue::Bool},
        {"int", RyJsonValue(-1), RyJsonValue::Integer},
        {"int64_t", RyJsonValue(std::int64_t{1} << 40), RyJsonValue::Integer},
        {"long long", RyJsonValue(5LL), RyJsonValue::Integer},
        {"unsigned", RyJsonValue(4294967295u), RyJsonValue::Integer},
        {"double", RyJsonValue(0.5), RyJsonValue::Double},
        {"RyString", RyJsonValue(RyString("x")), RyJsonValue::String},
        {"C string", RyJsonValue("x"), RyJsonValue::String},
        {"null C string", RyJsonValue(static_cast<const char*>(nullptr)), RyJsonValue::String},
        {"object", RyJsonValue(RyJsonObject()), RyJsonValue::Object},
        {"array", RyJsonValue(RyJsonArray()), RyJsonValue::Array},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.type(), c.type);
    }
    // The unsigned maximum must be widened as an unsigned number. Passing through a signed 32-bit
    // int would turn it into -1.
    EXPECT_EQ(RyJsonValue(-1).toLongLong(), -1);
    EXPECT_EQ(RyJsonValue(4294967295u).toLongLong(), 4294967295LL);
    // A null C string is stored as an empty string and not as JSON null, so the default "d" is not
    // used.
    EXPECT_EQ(RyJsonValue(static_cast<const char*>(nullptr)).toString("d"), "");
    // Fixes the number behind the enumerator. Adding a type before Array without an explicit value
    // would shift it and fail here.
    EXPECT_EQ(RyJsonValue::Type::Array, 6);
}

// Changes are made on each side in turn, first to the copy, then to an extracted object, then to
// the source, and the other side must keep its old content.
TEST(RyJsonValueTest, CopiesAreDeepBothWays)
{
    RyJsonValue source = object({{"a", object({{"b", 1}})}, {"list", array({1, 2})}});
    RyJsonValue copy(source);
    RyJsonObject members = copy.toObject();
    members["a"] = RyJsonValue(2);
    copy = RyJsonValue(members);
    EXPECT_TRUE(jsonValuesEqual(source, object({{"a", object({{"b", 1}})}, {"list", array({1, 2})}})));

    // toObject hands out a separate object, so a member added to it does not reach the value it
    // came from.
    RyJsonObject extracted = source.toObject();
    extracted["new"] = RyJsonValue(true);
    EXPECT_FALSE(source.toObject().contains("new"));

    RyJsonValue assigned;
    assigned = source;
    // Here the source changes after the assignment: it loses "list", while the value assigned
    // earlier must still have it.
    RyJsonObject changed = source.toObject();
    changed.remove("list");
    source = RyJsonValue(changed);
    EXPECT_TRUE(assigned.toObject().contains("list"));
    EXPECT_NE(assigned.objectPointer(), source.objectPointer());

    // A copy of a value taken from inside the destination's own tree.
    RyJsonValue tree = object({{"inner", object({{"x", 1}})}});
    // The right-hand side is a member of the object that this assignment replaces. The result must
    // be {x:1} whatever happens to the old tree during the assignment.
    tree = *tree.objectPointer()->find("inner");
    EXPECT_TRUE(jsonValuesEqual(tree, object({{"x", 1}})));
}

// A moved-from value is defined to be null, which is more than C++ asks of moved-from objects in
// general. Code may therefore test or reuse it after the move.
TEST(RyJsonValueTest, MoveLeavesNull)
{
    RyJsonValue source = object({{"a", 1}});
    RyJsonValue target(std::move(source));
    EXPECT_TRUE(source.isNull());
    EXPECT_FALSE(source.objectPointer());
    EXPECT_TRUE(target.isObject());

    RyJsonValue text("t");
    RyJsonValue other;
    other = std::move(text);
    EXPECT_TRUE(text.isNull());
    EXPECT_EQ(text.toString(), "null");
    EXPECT_EQ(other.toString(), "t");
    // Moves the value onto itself through a reference. An assignment that took the content and
    // then set the source to null would lose "t".
    RyJsonValue& self = other;
    other = std::move(self);
    EXPECT_EQ(other.toString(), "t");
}

// Contrasts the two ways of giving an object to a value: a shared pointer is kept and stays
// shared, while a plain object is copied.
TEST(RyJsonValueTest, SharedObjectConstructorAndObjectAssignment)
{
    auto shared = std::make_shared<RyJsonObject>();
    // The value holds the same object as the caller, so the member "k" added afterwards is visible
    // through it.
    RyJsonValue value(shared);
    (*shared)["k"] = RyJsonValue(1);
    EXPECT_TRUE(value.toObject().contains("k"));

    RyJsonValue text("keep");
    RyJsonObject members{{"m", 1}};
    // Assigning an object replaces the string and its type. The later change of m to 2 touches
    // only the local object, so the value still reads 1.
    text = members;
    members["m"] = RyJsonValue(2);
    EXPECT_TRUE(text.isObject());
    EXPECT_EQ(text.toObject().at("m").toInt(), 1);

    RyJsonValue number(3);
    // ensureObject discards a value of another type: the number 3 becomes an empty object.
    number.ensureObject();
    EXPECT_TRUE(number.isObject());
    EXPECT_EQ(number.toObject().size(), 0u);
    // A value built from a null pointer already has the object type, so ensureObject leaves the
    // pointer null. It still equals {}, but code that uses objectPointer has to check for null
    // even after this call.
    RyJsonValue emptyPointer(std::shared_ptr<RyJsonObject>{});
    emptyPointer.ensureObject();
    EXPECT_FALSE(emptyPointer.objectPointer());
    EXPECT_TRUE(jsonValuesEqual(emptyPointer, RyJsonValue(RyJsonObject())));
}

// Numbers are equal by mathematical value across Integer and Double, but other types never
// convert: true differs from 1, and "1" differs from 1.
TEST(RyJsonValueTest, Equality)
{
    struct Case {
        const char* name;
        RyJsonValue a;
        RyJsonValue b;
        bool equal;
    };
    // The large numbers catch a comparison made by converting the integer to double. 2^53+1 would
    // round to 2^53, and LLONG_MAX would round to 2^63, so both pairs would wrongly look equal.
    // Array order and length count, and an object with a null pointer equals an empty one.
    const Case cases[] = {
        {"1 = 1.0", RyJsonValue(1), RyJsonValue(1.0), true},
        {"true != 1", RyJsonValue(true), RyJsonValue(1), false},
        {"'1' != 1", RyJsonValue("1"), RyJsonValue(1), false},
        {"NaN != NaN", RyJsonValue(kNaN), RyJsonValue(kNaN), false},
        {"inf = inf", RyJsonValue(kInf), RyJsonValue(kInf), true},
        {"inf != -inf", RyJsonValue(kInf), RyJsonValue(-kInf), false},
        {"1.5 = 1.5", RyJsonValue(1.5), RyJsonValue(1.5), true},
        {"2 != 2.5", RyJsonValue(2), RyJsonValue(2.5), false},
        {"2^53+1 != 2^53", RyJsonValue((1LL << 53) + 1), RyJsonValue(9007199254740992.0), false},
        {"1e19 != 2e19", RyJsonValue(1e19), RyJsonValue(2e19), false},
        {"1e19 = 1e19", RyJsonValue(1e19), RyJsonValue(1e19), true},
        {"2^63 != INT64_MAX", RyJsonValue(9223372036854775808.0), RyJsonValue(LLONG_MAX), false},
        {"-2^63 = INT64_MIN", RyJsonValue(-9223372036854775808.0), RyJsonValue(LLONG_MIN), true},
        {"null = null", RyJsonValue(), RyJsonValue(), true},
        {"null != false", RyJsonValue(), RyJsonValue(false), false},
        {"strings", RyJsonValue("a"), RyJsonValue("a"), true},
        {"{a:[1,2]} = {a:[1.0,2]}", object({{"a", array({1, 2})}}), object({{"a", array({1.0, 2})}}), true},
        {"[1,2] != [2,1]", array({1, 2}), array({2, 1}), false},
        {"[1] != [1,1]", array({1}), array({1, 1}), false},
        {"{a:1} != {b:1}", object({{"a", 1}}), object({{"b", 1}}), false},
        {"{} = empty pointer", object({}), RyJsonValue(std::shared_ptr<RyJsonObject>{}), true},
        {"{} != []", object({}), array({}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonValuesEqual(c.a, c.b), c.equal);
        // The comparison must give the same answer with its arguments swapped, which matters most
        // for the mixed integer and double rows.
        EXPECT_EQ(jsonValuesEqual(c.b, c.a), c.equal);
    }
}

// The test is on the number and not on its stored type: 3.0 held as a Double passes. NaN, infinity
// and a string of digits do not.
TEST(RyJsonValueTest, IsIntegralJsonNumber)
{
    EXPECT_TRUE(isIntegralJsonNumber(RyJsonValue(3)));
    EXPECT_TRUE(isIntegralJsonNumber(RyJsonValue(3.0)));
    EXPECT_FALSE(isIntegralJsonNumber(RyJsonValue(3.5)));
    EXPECT_FALSE(isIntegralJsonNumber(RyJsonValue(kNaN)));
    EXPECT_FALSE(isIntegralJsonNumber(RyJsonValue(kInf)));
    EXPECT_FALSE(isIntegralJsonNumber(RyJsonValue("3")));
}

// Conversions do not fail; they return a fixed result or the caller's default. Which of the two
// applies depends on the type of the value.
TEST(RyJsonValueTest, ScalarConversions)
{
    // 4294967297 is 2^32 + 1 and keeps only its low 32 bits, giving 1. Integers wrap here, whereas
    // doubles are clamped.
    EXPECT_EQ(RyJsonValue(4294967297LL).toInt(), 1);
    // toString writes doubles with six decimals, unlike toDebugString, which uses the shorter
    // general form.
    EXPECT_EQ(RyJsonValue(2.25).toString(), "2.250000");
    EXPECT_EQ(RyJsonValue(-1.5).toString(), "-1.500000");
    EXPECT_EQ(RyJsonValue(-42).toString(), "-42");
    // Null gives the text "null" even when a default is passed. Arrays and objects are the values
    // below that return the default.
    EXPECT_EQ(RyJsonValue().toString("d"), "null");
    EXPECT_EQ(RyJsonValue(false).toString(), "false");
    EXPECT_EQ(array({1}).toString("x"), "x");
    EXPECT_EQ(object({}).toString("x"), "x");
    // NaN is not equal to zero, so it counts as true, against the default of false.
    EXPECT_TRUE(RyJsonValue(kNaN).toBool(false));
    EXPECT_FALSE(RyJsonValue(0.0).toBool(true));
    // The text of a string is not read here: "true" gives back whichever default was passed. In
    // the same way "5" gives 9 when the default is 9.
    EXPECT_TRUE(RyJsonValue("true").toBool(true));
    EXPECT_FALSE(RyJsonValue("true").toBool(false));
    EXPECT_EQ(RyJsonValue("5").toLongLong(), 0);
    EXPECT_EQ(RyJsonValue("5").toInt(9), 9);
    EXPECT_EQ(RyJsonValue(true).toInt(9), 1);
    EXPECT_EQ(RyJsonValue(-2.9).toInt(), -2);
    // The second argument is the number of decimals. 0.25 lies exactly halfway between 0.2 and 0.3
    // and is rounded away from zero, to 0.3, and likewise -0.25 to -0.3.
    EXPECT_EQ(RyJsonValue(0.25).toDouble(0, 1), 0.3);
    EXPECT_EQ(RyJsonValue(-0.25).toDouble(0, 1), -0.3);
    EXPECT_EQ(RyJsonValue(7).toDouble(0, 1), 7.0);
    EXPECT_EQ(RyJsonValue(0.25).toDouble(), 0.25);
    EXPECT_EQ(RyJsonValue().toDouble(4.5), 4.5);
    EXPECT_EQ(RyJsonValue(true).toDouble(4.5), 1.0);
}

// Casting a double that is out of range to an integer is undefined behaviour in C++, so such
// values are clamped to the nearest limit and NaN gives 0. In range, the fraction is cut off:
// 2147483647.9 gives 2147483647.
TEST(RyJsonValueTest, DoubleToIntegerSaturates)
{
    struct Case {
        const char* name;
        double value;
        int asInt;
        long long asLongLong;
    };
    const Case cases[] = {
        {"1e300", 1e300, INT_MAX, LLONG_MAX},
        {"-1e300", -1e300, INT_MIN, LLONG_MIN},
        {"inf", kInf, INT_MAX, LLONG_MAX},
        {"-inf", -kInf, INT_MIN, LLONG_MIN},
        {"NaN", kNaN, 0, 0},
        {"2^63", 9223372036854775808.0, INT_MAX, LLONG_MAX},
        {"-2^63", -9223372036854775808.0, INT_MIN, LLONG_MIN},
        {"2147483647.9", 2147483647.9, INT_MAX, 2147483647},
        {"-2147483648.9", -2147483648.9, INT_MIN, -2147483648LL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyJsonValue(c.value).toInt(), c.asInt);
        EXPECT_EQ(RyJsonValue(c.value).toLongLong(), c.asLongLong);
        // Starts at a value that no row expects, so the 0 for NaN must really have been written.
        int read = 7;
        EXPECT_TRUE(readJsonAs<int>(RyJsonValue(c.value), read));
        EXPECT_EQ(read, c.asInt);
    }
    // For bool there is no range to clamp to: 1e300 is nonzero and reads as true.
    bool flag = false;
    EXPECT_TRUE(readJsonAs<bool>(RyJsonValue(1e300), flag));
    EXPECT_TRUE(flag);
}

TEST(RyJsonValueTest, ValueAtPath)
{
    const RyJsonValue root = object({{"a", object({{"b", 7}})}, {"list", array({object({{"x", 1}})})}});
    struct Case {
        const char* path;
        bool found;
        RyJsonValue expected;
    };
    // Slash and backslash both separate names, and empty parts are skipped, so "/a//b/" means a,
    // then b. A path with no names gives the root itself. Only objects are entered: "a/b/c" stops
    // at the number 7, and "list/0" does not index the array.
    const Case cases[] = {
        {"a/b", true, RyJsonValue(7)},
        {"a\\b", true, RyJsonValue(7)},
        {"/a//b/", true, RyJsonValue(7)},
        {"a", true, object({{"b", 7}})},
        {"", true, root},
        {"//", true, root},
        {"a/c", false, RyJsonValue()},
        {"a/b/c", false, RyJsonValue()},
        {"list/0", false, RyJsonValue()},
        {"missing", false, RyJsonValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A lookup that finds nothing must leave this marker in place, so callers can preset a
        // default.
        RyJsonValue out("untouched");
        EXPECT_EQ(RyJsonValue::valueAtPath(root, c.path, out), c.found);
        EXPECT_TRUE(jsonValuesEqual(out, c.found ? c.expected : RyJsonValue("untouched")));
    }
    // The same value is both the root and the output. The found member has to be copied out before
    // the root that owns it is overwritten.
    RyJsonValue self = root;
    EXPECT_TRUE(RyJsonValue::valueAtPath(self, "a", self));
    EXPECT_TRUE(jsonValuesEqual(self, object({{"b", 7}})));
}

// diffFrom keeps the parts of the overlay that differ from the base and returns whether there are
// any. Members whose path is in the touched set are kept even when they are equal to the base.
TEST(RyJsonValueTest, DiffFrom)
{
    const RyJsonValue overlay = object({{"x", 1}, {"y", object({{"z", 2}})}});
    RyJsonValue out("untouched");
    EXPECT_FALSE(overlay.diffFrom(overlay, out));
    EXPECT_EQ(out.toString(), "untouched");

    // With "y/z" touched and the overlay compared with itself, the result is {y:{z:2}}: z is kept
    // for its path, y is kept to hold it, and x is dropped as equal.
    const std::set<RyString> touched{"y/z"};
    struct Case {
        const char* name;
        RyJsonValue overlay;
        RyJsonValue base;
        const std::set<RyString>* touched;
        bool kept;
        RyJsonValue expected;
    };
    const std::set<RyString> touchedY{"y"};
    // With x equal and z at 2 against 3, only y with z is left. A base that is not an object gives
    // the whole overlay. Members found only in the base are not reported, so a diff cannot express
    // a removal.
    const Case cases[] = {
        {"touched '/y//z/' via the set", overlay, overlay, &touched, true, object({{"y", object({{"z", 2}})}})},
        {"touched object y", overlay, overlay, &touchedY, true, object({{"y", object({{"z", 2}})}})},
        {"base not an object", overlay, RyJsonValue(3), nullptr, true, overlay},
        {"changed member only", overlay, object({{"x", 1}, {"y", object({{"z", 3}})}}), nullptr, true,
         object({{"y", object({{"z", 2}})}})},
        {"member missing in base", overlay, object({{"x", 1}}), nullptr, true, object({{"y", object({{"z", 2}})}})},
        {"base-only member not reported", object({{"x", 1}}), object({{"x", 1}, {"w", 5}}), nullptr, false,
         RyJsonValue()},
        {"equal scalar", RyJsonValue(1), RyJsonValue(1.0), nullptr, false, RyJsonValue()},
        {"different scalar", RyJsonValue(1), RyJsonValue(2), nullptr, true, RyJsonValue(1)},
        {"empty overlay object", object({}), object({{"a", 1}}), nullptr, false, RyJsonValue()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyJsonValue result("untouched");
        EXPECT_EQ(c.overlay.diffFrom(c.base, result, c.touched), c.kept);
        EXPECT_TRUE(jsonValuesEqual(result, c.kept ? c.expected : RyJsonValue("untouched")));
    }
    // A path given with extra slashes is normalised before the set is asked.
    RyJsonValue leaf(2);
    RyJsonValue kept;
    // Both values are 2, so only the touched path can make this return true.
    EXPECT_TRUE(leaf.diffFrom(RyJsonValue(2), kept, &touched, "/y//z/"));
    // Backslashes are normalised too. A path made of slashes alone becomes empty and is not
    // touched, and without a set nothing is.
    EXPECT_TRUE(isTouchedPath(&touched, "\\y\\z"));
    EXPECT_FALSE(isTouchedPath(&touched, "//"));
    EXPECT_FALSE(isTouchedPath(nullptr, "y/z"));
}

// Members that are objects on both sides are merged level by level; in every other case the source
// replaces the target. Members that only the target has survive.
TEST(RyJsonValueTest, MergeFrom)
{
    struct Case {
        const char* name;
        RyJsonValue target;
        RyJsonValue source;
        RyJsonValue expected;
    };
    // In the first row x is added beside y and b stays. Arrays are replaced whole and not joined,
    // and a null in the source is stored as null rather than deleting the member.
    const Case cases[] = {
        {"nested objects merge", object({{"a", object({{"y", 2}})}, {"b", 3}}), object({{"a", object({{"x", 1}})}}),
         object({{"a", object({{"x", 1}, {"y", 2}})}, {"b", 3}})},
        {"object replaces scalar", object({{"a", 5}}), object({{"a", object({{"x", 1}})}}),
         object({{"a", object({{"x", 1}})}})},
        {"arrays replace", object({{"a", array({2, 3})}}), object({{"a", array({1})}}), object({{"a", array({1})}})},
        {"null source member replaces", object({{"a", 1}, {"b", 2}}), object({{"a", RyJsonValue()}}),
         object({{"a", RyJsonValue()}, {"b", 2}})},
        {"non-object target becomes a copy", RyJsonValue(1), object({{"a", 1}}), object({{"a", 1}})},
        {"non-object source replaces", object({{"a", 1}}), RyJsonValue("s"), RyJsonValue("s")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyJsonValue target = c.target;
        const auto before = target.objectPointer();
        target.mergeFrom(c.source);
        EXPECT_TRUE(jsonValuesEqual(target, c.expected));
        if (before && target.isObject()) {
            // The merge must put its result into a new object. Writing into the old one would also
            // change it for other holders, since an object can be shared through its pointer.
            EXPECT_NE(target.objectPointer(), before);
        }
    }
    // Source and target are the same value, so the merge must not disturb what it is still
    // reading.
    RyJsonValue self = object({{"a", object({{"b", 1}})}});
    self.mergeFrom(self);
    EXPECT_TRUE(jsonValuesEqual(self, object({{"a", object({{"b", 1}})}})));
}

TEST(RyJsonValueTest, FromAny)
{
    struct Case {
        const char* name;
        RyAny value;
        RyJsonValue expected;
        RyJsonValue::Type type;
    };
    // Types with a direct rule keep their JSON type. Others go through their RyString form, so a
    // list of strings arrives as "a,b", and a type without even that form gives null.
    const Case cases[] = {
        {"empty", RyAny(), RyJsonValue(), RyJsonValue::Null},
        {"bool", RyAny(true), RyJsonValue(true), RyJsonValue::Bool},
        {"int", RyAny(-4), RyJsonValue(-4), RyJsonValue::Integer},
        {"unsigned 4294967295", RyAny(4294967295u), RyJsonValue(4294967295LL), RyJsonValue::Integer},
        {"int64 2^40", RyAny(std::int64_t{1} << 40), RyJsonValue(1LL << 40), RyJsonValue::Integer},
        {"float 0.5", RyAny(0.5f), RyJsonValue(0.5), RyJsonValue::Double},
        {"double", RyAny(2.5), RyJsonValue(2.5), RyJsonValue::Double},
        {"RyString", RyAny(RyString("t")), RyJsonValue("t"), RyJsonValue::String},
        {"std::string", RyAny(std::string("s")), RyJsonValue("s"), RyJsonValue::String},
        {"const char* through RyString", RyAny("c"), RyJsonValue("c"), RyJsonValue::String},
        {"object", RyAny(RyJsonObject{{"k", 1}}), object({{"k", 1}}), RyJsonValue::Object},
        {"list through RyString", RyAny(std::vector<std::string>{"a", "b"}), RyJsonValue("a,b"),
         RyJsonValue::String},
        {"byte vector has no rule", RyAny(std::vector<std::uint8_t>{1}), RyJsonValue(), RyJsonValue::Null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RyJsonValue converted = RyJsonValue::fromAny(c.value);
        EXPECT_EQ(converted.type(), c.type);
        EXPECT_TRUE(jsonValuesEqual(converted, c.expected));
    }

    // The array inside the RyAny must be copied: writing 9 into the converted value leaves the
    // held element at 1.
    RyJsonArray list{1, 2};
    const RyAny held(list);
    RyJsonValue fromArray = RyJsonValue::fromAny(held);
    ASSERT_TRUE(fromArray.isArray());
    fromArray.arrayPointer()->at(0) = RyJsonValue(9);
    EXPECT_EQ(held.get<RyJsonArray>().at(0).toInt(), 1);

    // A JSON value that is already held comes out as itself.
    const RyAny jsonValue(RyJsonValue(3));
    EXPECT_TRUE(jsonValuesEqual(RyJsonValue::fromAny(jsonValue), RyJsonValue(3)));
}

// Unlike the toInt family, readJsonAs reports failure through its result and then leaves the
// output as it was.
TEST(RyJsonValueTest, ReadJsonAs)
{
    struct IntCase {
        const char* name;
        RyJsonValue value;
        bool ok;
        int expected;
    };
    // 4294967301 is 2^32 + 5, and its low 32 bits give 5. Strings are parsed here, so "42" works,
    // while the -1 in the failing rows is the untouched start value.
    const IntCase ints[] = {
        {"Integer 2^32+5 low bits", RyJsonValue(4294967301LL), true, 5},
        {"Double 2.9", RyJsonValue(2.9), true, 2},
        {"Double -2.9", RyJsonValue(-2.9), true, -2},
        {"Bool", RyJsonValue(true), true, 1},
        {"String '42'", RyJsonValue("42"), true, 42},
        {"String 'abc' fails", RyJsonValue("abc"), false, -1},
        {"Null", RyJsonValue(), false, -1},
        {"Object", object({}), false, -1},
        {"Array", array({}), false, -1},
    };
    for (const IntCase& c : ints) {
        SCOPED_TRACE(c.name);
        int out = -1;
        EXPECT_EQ(readJsonAs<int>(c.value, out), c.ok);
        EXPECT_EQ(out, c.expected);
    }

    struct BoolCase {
        const char* name;
        RyJsonValue value;
        bool ok;
        bool expected;
    };
    // A string other than "true" is a successful read of false, not a failure: see 'yes'.
    const BoolCase bools[] = {
        {"Bool false", RyJsonValue(false), true, false},
        {"Integer 2", RyJsonValue(2), true, true},
        {"Integer 0", RyJsonValue(0), true, false},
        {"Double 0.5", RyJsonValue(0.5), true, true},
        {"Double 0.0", RyJsonValue(0.0), true, false},
        {"Double NaN", RyJsonValue(kNaN), true, true},
        {"String 'true'", RyJsonValue("true"), true, true},
        {"String 'yes' reads false", RyJsonValue("yes"), true, false},
        {"Null", RyJsonValue(), false, true},
        {"Array", array({}), false, true},
    };
    for (const BoolCase& c : bools) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected result, so a read that succeeds must write it.
        // For failing rows the value is set to true below, and finding true afterwards shows that
        // nothing was written.
        bool out = !c.expected;
        if (!c.ok)
            out = true;
        EXPECT_EQ(readJsonAs<bool>(c.value, out), c.ok);
        EXPECT_EQ(out, c.expected);
    }

    // Only a String value can be read as RyString; numbers and booleans are refused instead of
    // being formatted.
    RyString text("untouched");
    EXPECT_FALSE(readJsonAs<RyString>(RyJsonValue(3), text));
    EXPECT_FALSE(readJsonAs<RyString>(RyJsonValue(true), text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(readJsonAs<RyString>(RyJsonValue("v"), text));
    EXPECT_EQ(text, "v");
}

// Copying a vector of values through this function gives every object its own storage: the
// contents are equal but the pointers differ.
TEST(RyJsonValueTest, CopyJsonValueList)
{
    const std::vector<RyJsonValue> list{object({{"a", 1}}), RyJsonValue(2)};
    std::vector<RyJsonValue> copy = copyJsonValueList(list);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(copy[0].objectPointer(), list[0].objectPointer());
    EXPECT_TRUE(jsonValuesEqual(copy[0], list[0]));
}

}  // namespace
