/*
 * Checks how RyAny stores value types and converts between them, from the static registries up to
 * the converted values. Constructing a RyAny fills those registries, so a test that reads them
 * directly constructs one first. Failed text conversions yield a fallback value, so they are
 * observed through captured log lines. The last test repeats the first construction from several
 * threads in a fresh process and checks the registration totals there.
 */
#include "core/types/RyBuiltinConversions.h"

#include "core/types/CapturedLogLines.h"
#include "core/types/RyAny.h"
#include "core/types/RyEnums.h"
#include "core/types/RyFlagSet.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using StringList = std::vector<std::string>;
// Failed text conversions log under this category; capturing it lets a test tell a fallback result
// from a parsed value.
const char* const kStringCategory = "ry.core.types.rystring";

// The converted object is a temporary, so the value is returned by copy. For a pointer target only
// the pointer is copied, and the characters must live elsewhere.
template <typename T>
T convertTo(const RyAny& value)
{
    return value.convert<T>().template get<T>();
}

TEST(RyBuiltinConversionsTest, StorageRegistrations)
{
    // Built for its side effect of filling the registries; without it the lookups below would
    // depend on whether an earlier test in the same process had constructed a RyAny.
    RyAny().isEmpty();
    const std::vector<std::string> names = {
        ry::plat::typeNameOf<RyString>(),
        ry::plat::typeNameOf<RyJsonValue>(),
        ry::plat::typeNameOf<RyJsonObject>(),
        ry::plat::typeNameOf<RyJsonArray>(),
        ry::plat::typeNameOf<RyJsonDocument>(),
        ry::plat::typeNameOf<StringList>(),
        ry::plat::typeNameOf<RyFlagSet<DrawTextFormat>>(),
        ry::plat::typeNameOf<RyFlagSet<WindowFlag>>(),
        ry::plat::typeNameOf<RyFlagSet<EntryType>>(),
        ry::plat::typeNameOf<CursorType>(),
        ry::plat::typeNameOf<FocusPolicyEnum>(),
        ry::plat::typeNameOf<EchoModeEnum>(),
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(RyAny::copyRegistry().count(name), 1u);
        EXPECT_EQ(RyAny::destroyRegistry().count(name), 1u);
        EXPECT_EQ(RyAny::dataAccessorRegistry().count(name), 1u);
        EXPECT_EQ(RyAny::dynamicTypeRegistry().count(name), 1u);
    }
    EXPECT_EQ(ry::plat::typeNameOf<RyFlagSet<DrawTextFormat>>(), "RyFlagSet<DrawTextFormat>");
    static_assert(sizeof(RyFlagSet<DrawTextFormat>) == 4);
    static_assert(sizeof(CursorType) == 4);

    // A copied RyAny must have its own storage, hence different data pointers with equal bits.
    // fromVoidPtr gets an untyped address, so the name passed along says which type lies there.
    const RyAny flags(RyFlagSet<DrawTextFormat>::fromBits(36));
    const RyAny copy(flags);
    EXPECT_NE(copy.data(), flags.data());
    EXPECT_EQ(copy.get<RyFlagSet<DrawTextFormat>>().bits(), 36u);
    const RyFlagSet<WindowFlag> window = RyFlagSet<WindowFlag>::fromBits(5);
    EXPECT_EQ(RyAny::fromVoidPtr(&window, ry::plat::typeNameOf<RyFlagSet<WindowFlag>>())
                  .get<RyFlagSet<WindowFlag>>()
                  .bits(),
              5u);
    const RyJsonDocument document(RyJsonObject{{"k", 1}});
    EXPECT_TRUE(RyAny(document).get<RyJsonDocument>().isObject());
}

TEST(RyBuiltinConversionsTest, ConversionsAreRegisteredInOrder)
{
    RyAny().isEmpty();
    using ry::plat::typeNameOf;
    // Comparing whole vectors makes order and completeness part of the contract: a converter added
    // to RyString or registered at another place changes this list.
    const std::vector<std::string> fromText = {
        typeNameOf<CursorType>(),  typeNameOf<FocusPolicyEnum>(),         typeNameOf<EchoModeEnum>(),
        typeNameOf<std::string>(), typeNameOf<const char*>(),             typeNameOf<std::vector<std::uint8_t>>(),
        typeNameOf<int>(),         typeNameOf<long long>(),               typeNameOf<float>(),
        typeNameOf<double>(),      typeNameOf<bool>(),                    typeNameOf<StringList>(),
    };
    EXPECT_EQ(RyAny::converterGraph()[typeNameOf<RyString>()], fromText);
    EXPECT_EQ(RyAny::converterGraph()[typeNameOf<CursorType>()],
              (std::vector<std::string>{typeNameOf<RyString>(), typeNameOf<std::string>()}));
    EXPECT_EQ(RyAny::converterGraph()[typeNameOf<int>()],
              (std::vector<std::string>{typeNameOf<RyString>(), typeNameOf<long long>()}));
    // No converter for unsigned values.
    EXPECT_EQ(RyAny::converterGraph().count(typeNameOf<unsigned int>()), 0u);
}

TEST(RyBuiltinConversionsTest, Enumerations)
{
    struct Case {
        const char* text;
        const char* enumeration;
        int expected;
        std::size_t errorLines;
    };
    // Names match without regard to case, outer blanks, hyphens or underscores, so I-Beam and
    // ibeam both give 2. Text that is no name is read as an integer, as 7 shows. If that fails
    // too, one line is logged and the fallback is used: Default (10) for the cursor, 0 for the
    // other two.
    const Case cases[] = {
        {" Hand ", "cursor", 1, 0},
        {"I-Beam", "cursor", 2, 0},
        {"ibeam", "cursor", 2, 0},
        {"7", "cursor", 7, 0},
        {"pointer", "cursor", 10, 1},
        {"SIZENESW", "cursor", 9, 0},
        {"no-focus", "focus", 2, 0},
        {"No_Focus", "focus", 2, 0},
        {"bogus", "focus", 0, 1},
        {"PasswordEchoOnEdit", "echo", 3, 0},
        {"", "echo", 0, 1},
    };
    for (const Case& c : cases) {
        // Both source types must give the same value and the same number of log lines, with a new
        // capture for each pass.
        for (int form = 0; form < 2; ++form) {
            SCOPED_TRACE(std::string(c.text) + (form == 0 ? " as RyString" : " as std::string"));
            CapturedLogLines log(kStringCategory);
            const RyAny text = form == 0 ? RyAny(RyString(c.text)) : RyAny(std::string(c.text));
            int value = -1;
            if (std::string(c.enumeration) == "cursor")
                value = static_cast<int>(convertTo<CursorType>(text));
            else if (std::string(c.enumeration) == "focus")
                value = static_cast<int>(convertTo<FocusPolicyEnum>(text));
            else
                value = static_cast<int>(convertTo<EchoModeEnum>(text));
            EXPECT_EQ(value, c.expected);
            EXPECT_EQ(log.count(), c.errorLines);
        }
    }
    CapturedLogLines log(kStringCategory);
    EXPECT_TRUE(convertTo<CursorType>(RyAny(RyString("pointer"))) == CursorType::Default);
    EXPECT_TRUE(log.onlyLineContains("Invalid int conversion in RyString: pointer"));

    EXPECT_EQ(convertTo<RyString>(RyAny(static_cast<CursorType>(42))), "42");
    EXPECT_EQ(convertTo<RyString>(RyAny(CursorType::IBeam)), "IBeam");
    EXPECT_EQ(convertTo<std::string>(RyAny(FocusPolicyEnum::NoFocus)), "NoFocus");
    EXPECT_EQ(convertTo<RyString>(RyAny(EchoModeEnum::PasswordEcho)), "PasswordEcho");
    EXPECT_EQ(RyAny(CursorType::Hand).toString(), "Hand");
}

TEST(RyBuiltinConversionsTest, Numbers)
{
    CapturedLogLines log(kStringCategory);
    EXPECT_EQ(convertTo<RyString>(RyAny(5)), "5");
    EXPECT_EQ(convertTo<RyString>(RyAny(-9223372036854775807LL - 1)), "-9223372036854775808");
    // Narrowing to int is range-checked: 2147483648 is one above the maximum and gives 0 instead
    // of wrapping, while -2147483648 still fits. Neither case logs a line.
    EXPECT_EQ(convertTo<int>(RyAny(std::int64_t{2147483648})), 0);
    EXPECT_EQ(convertTo<int>(RyAny(std::int64_t{-2147483648})), -2147483648);
    EXPECT_EQ(convertTo<long long>(RyAny(-3)), -3);
    EXPECT_EQ(convertTo<long long>(RyAny(RyString("0x7fffffffffffffff"))), 9223372036854775807LL);
    EXPECT_EQ(log.count(), 0u);

    EXPECT_EQ(convertTo<int>(RyAny(RyString("abc"))), 0);
    EXPECT_TRUE(log.onlyLineContains("Invalid int conversion in RyString: abc"));

    struct Case {
        const char* name;
        RyAny value;
        const char* text;
    };
    // Float text has ten significant digits: 0.1f is stored as 0.10000000149 and rounds to
    // 0.1000000015. The float nearest to 1234567890 is 1234567936, since neighbours are 128 apart
    // there. Doubles keep all fifteen digits of 123456789012345.
    const Case cases[] = {
        {"double 0.1", RyAny(0.1), "0.1"},
        {"float 0.1", RyAny(0.1f), "0.1000000015"},
        {"double 1e20", RyAny(1e20), "1e+20"},
        {"double 1e-5", RyAny(1e-5), "1e-05"},
        {"double 123456789012345", RyAny(123456789012345.0), "123456789012345"},
        {"float 1234567890", RyAny(1234567890.0f), "1234567936"},
        {"double 2.5", RyAny(2.5), "2.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convertTo<RyString>(c.value), c.text);
    }
    EXPECT_EQ(convertTo<double>(RyAny(RyString("0.1"))), 0.1);
    EXPECT_EQ(convertTo<float>(RyAny(RyString("0.1"))), 0.1f);
}

TEST(RyBuiltinConversionsTest, TextBytesAndPointers)
{
    EXPECT_EQ(convertTo<RyString>(RyAny(static_cast<const char*>(nullptr))), "");
    EXPECT_EQ(convertTo<RyString>(RyAny("chars")), "chars");
    EXPECT_EQ(convertTo<RyString>(RyAny(std::string("std"))), "std");
    EXPECT_EQ(convertTo<std::string>(RyAny(RyString("ry"))), "ry");
    EXPECT_EQ(convertTo<std::vector<std::uint8_t>>(RyAny(RyString("ab"))), (std::vector<std::uint8_t>{'a', 'b'}));

    // The pointer is read after the RyAny that produced it is gone, and again after another thread
    // has converted its own text, so the characters cannot sit in a buffer shared between threads.
    // The other thread copies its result before it ends.
    const char* first = convertTo<const char*>(RyAny(RyString("one")));
    EXPECT_STREQ(first, "one");
    std::string onOtherThread;
    std::thread([&] { onOtherThread = convertTo<const char*>(RyAny(RyString("two"))); }).join();
    EXPECT_EQ(onOtherThread, "two");
    EXPECT_STREQ(first, "one");
}

TEST(RyBuiltinConversionsTest, BoolsAndLists)
{
    // Conversion to bool is strict: a capital letter or a leading blank already makes the text
    // false. toBool follows a looser rule that trims and also takes yes, so the two are not
    // interchangeable.
    EXPECT_FALSE(convertTo<bool>(RyAny(RyString("True"))));
    EXPECT_TRUE(convertTo<bool>(RyAny(RyString("true"))));
    EXPECT_FALSE(convertTo<bool>(RyAny(RyString(" true"))));
    EXPECT_TRUE(RyAny(RyString(" yes ")).toBool());
    EXPECT_EQ(convertTo<RyString>(RyAny(false)), "false");

    struct Case {
        const char* text;
        StringList expected;
    };
    // Entries are trimmed, and an empty one is kept between commas but dropped at the end. The
    // first text splits into a, b and an empty tail, which leaves two entries; empty text is
    // nothing but an empty tail and gives none.
    const Case cases[] = {
        {" a , b ,", {"a", "b"}},
        {" a ,, b", {"a", "", "b"}},
        {"", {}},
        {"x", {"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(convertTo<StringList>(RyAny(RyString(c.text))), c.expected);
    }
    EXPECT_EQ(convertTo<RyString>(RyAny(StringList{"a", "b"})), "a,b");
    EXPECT_EQ(convertTo<RyString>(RyAny(StringList{})), "");
}

TEST(RyBuiltinConversionsTest, FromJsonValue)
{
    // JSON numbers come out as double even when built from an int.
    const RyAny integer = fromJsonValue(RyJsonValue(3));
    EXPECT_EQ(integer.typeName(), "double");
    EXPECT_EQ(integer.get<double>(), 3.0);
    EXPECT_TRUE(fromJsonValue(RyJsonValue()).isEmpty());
    EXPECT_EQ(fromJsonValue(RyJsonValue(true)).get<bool>(), true);
    EXPECT_EQ(fromJsonValue(RyJsonValue(0.5)).get<double>(), 0.5);
    EXPECT_EQ(fromJsonValue(RyJsonValue("s")).get<RyString>(), "s");

    // A null object pointer becomes an empty object, so there is still a RyJsonObject to get.
    const RyAny emptyObject = fromJsonValue(RyJsonValue(std::shared_ptr<RyJsonObject>{}));
    EXPECT_EQ(emptyObject.get<RyJsonObject>().size(), 0u);
    // The RyAny holds its own copy of the members: setting k to 2 through it must leave the source
    // at 1.
    const RyJsonValue members(RyJsonObject{{"k", 1}});
    RyAny object = fromJsonValue(members);
    object.get<RyJsonObject>()["k"] = RyJsonValue(2);
    EXPECT_EQ(members.toObject().at("k").toInt(), 1);
    EXPECT_EQ(fromJsonValue(RyJsonValue(RyJsonArray{1, 2})).get<RyJsonArray>().size(), 2u);
}

// Run in a fresh process so that these threads are the first to construct a
// RyAny there.
void constructOnManyThreadsAndCheck()
{
    constexpr int kThreads = 8;
    // Each thread counts the latch down and waits for the rest, so the eight first constructions
    // start close together and compete to register.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&start, i] {
            start.arrive_and_wait();
            RyAny value(i);
            (void)value.toString();
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Exit code 2 means that a target is listed twice for one source, 1 that the totals differ.
    // The expected 31 is the 12 targets of RyString plus 19 for the other sources, with one
    // registered converter per edge. _Exit ends the process without running static destructors.
    std::size_t edges = 0;
    for (const auto& [source, targets] : RyAny::converterGraph()) {
        const std::set<std::string> distinct(targets.begin(), targets.end());
        if (distinct.size() != targets.size())
            std::_Exit(2);
        edges += targets.size();
    }
    std::_Exit(edges == 12 + 19 && RyAny::converterRegistry().size() == 31 ? 0 : 1);
}

TEST(RyBuiltinConversionsTest, ConcurrentFirstUseRegistersEachPairOnce)
{
    // The threadsafe style re-runs the program for this test alone, so the
    // child starts without registrations.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The flag is process-wide, so the previous style is put back below for later tests.
    // EXPECT_EXIT does not leave the test on failure, so the restoring line is still reached.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(constructOnManyThreadsAndCheck(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
