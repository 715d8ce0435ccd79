#include "core/types/RyAny.h"

#include "core/types/CapturedLogLines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// The capture helper keeps only lines containing this text, so log output from elsewhere does not
// disturb the counts.
const char* const kCategory = "ry.core.types.ryany";

// Types of this test only: three chained by converters (A -> B -> C), one
// that counts its live instances and is never registered.
struct ChainA {
    // The three defaults differ on purpose: a ChainB converted from a ChainA carries 1, while one
    // that was merely default-constructed would carry 2.
    int v = 1;
};
struct ChainB {
    int v = 2;
};
struct ChainC {
    int v = 3;
};
// Declaring the copy constructor suppresses the implicit move, so moving one counts as a copy as
// well and `live` stays exact. It has to remain unregistered, or copies would no longer share one
// cell.
struct Counted {
    static inline std::atomic<int> live{0};
    Counted() { ++live; }
    Counted(const Counted&) { ++live; }
    ~Counted() { --live; }
};
struct Convertible {
    int v = 0;
};
struct NullAddressed {};

void registerTestTypes()
{
    // The initializer of a local static runs once, so the fixture can call this before each test
    // without registering anything twice.
    static const bool done = [] {
        registerMetaType<ChainA>();
        registerMetaType<ChainB>();
        registerMetaType<ChainC>();
        registerConverter<ChainA, ChainB>([](const ChainA& a) { return ChainB{a.v}; });
        registerConverter<ChainB, ChainC>([](const ChainB& b) { return ChainC{b.v}; });
        registerMetaType<Convertible>();
        registerConverter<Convertible, int>([](const Convertible& c) { return c.v; });
        registerConverter<Convertible, long long>([](const Convertible& c) { return static_cast<long long>(c.v); });
        registerConverter<Convertible, bool>([](const Convertible& c) { return c.v != 0; });
        registerConverter<Convertible, double>([](const Convertible& c) { return c.v + 0.5; });
        registerConverter<Convertible, RyString>([](const Convertible& c) { return RyString::number(c.v); });
        // A type whose address function answers null, as a broken
        // registration would.
        registerMetaType<NullAddressed>();
        // Set after the registration, so that this accessor is the one left in place for the type.
        RyAny::dataAccessorRegistry()[ry::plat::typeNameOf<NullAddressed>()] = [](const RyAny&) -> void* {
            return nullptr;
        };
        return true;
    }();
    (void)done;
}

class RyAnyTest : public ::testing::Test {
protected:
    void SetUp() override { registerTestTypes(); }
};

TEST_F(RyAnyTest, EmptyValue)
{
    RyAny empty;
    EXPECT_TRUE(empty.typeName().empty());
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(empty.data(), nullptr);
    // Caught by hand rather than with EXPECT_THROW, because the message is checked too: it tells a
    // wrong type from missing storage.
    try {
        empty.get<int>();
        FAIL() << "get on an empty value must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Type mismatch in RyAny::get");
    }
    RyAny copy(empty);
    EXPECT_TRUE(copy.isEmpty());
}

TEST_F(RyAnyTest, GetChecksTypeAndStorage)
{
    RyAny number(7);
    EXPECT_EQ(number.get<int>(), 7);
    EXPECT_THROW(number.get<double>(), std::runtime_error);

    // The type matches here, so the first check passes and the null address from the accessor is
    // what has to be caught.
    RyAny broken(NullAddressed{});
    try {
        broken.get<NullAddressed>();
        FAIL() << "a null address must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Null storage in RyAny::get");
    }
}

TEST_F(RyAnyTest, InlineAndHeapTypeNames)
{
    EXPECT_EQ(RyAny(true).typeName(), "bool");
    EXPECT_EQ(RyAny(1).typeName(), "int");
    EXPECT_EQ(RyAny(1u).typeName(), "unsigned int");
    EXPECT_EQ(RyAny(1.5f).typeName(), "float");
    EXPECT_EQ(RyAny(1.5).typeName(), "double");
    EXPECT_EQ(RyAny(RyString("x")).typeName(), "RyString");
    // A literal is stored as a pointer and not as text, so its type differs from both string
    // classes.
    EXPECT_EQ(RyAny("x").typeName(), "char const*");
    EXPECT_EQ(RyAny(std::string("x")).get<std::string>(), "x");
    EXPECT_EQ(RyAny(std::vector<std::uint8_t>{1, 2}).get<std::vector<std::uint8_t>>().size(), 2u);
}

// Some platforms define std::int64_t as long, which is a distinct type in C++. The variant has to
// store both under the one name "long long", or a value stored as one could not be read as the
// other.
TEST_F(RyAnyTest, Int64AndLongLongAreOneType)
{
    const RyAny fromInt64(std::int64_t{5});
    const RyAny fromLongLong(5LL);
    EXPECT_EQ(fromInt64.typeName(), fromLongLong.typeName());
    EXPECT_EQ(fromInt64.typeName(), "long long");
    EXPECT_EQ(fromInt64.get<long long>(), 5);
    EXPECT_EQ(fromLongLong.get<long long>(), 5);
    EXPECT_EQ(fromInt64.get<std::int64_t>(), 5);
}

TEST_F(RyAnyTest, CopiesOfHeapValuesAreIndependent)
{
    // Allocated with new so that the original can be deleted while its copy is still in use;
    // storage shared by mistake would then show.
    auto* first = new RyAny(RyString("hello"));
    RyAny second(*first);
    EXPECT_NE(first->data(), second.data());
    // get answers a reference into the cell, so this changes the original in place, and the copy
    // must not follow.
    first->get<RyString>() = "changed";
    EXPECT_EQ(second.get<RyString>(), "hello");
    delete first;
    EXPECT_EQ(second.get<RyString>(), "hello");

    RyAny assigned;
    assigned = second;
    EXPECT_EQ(assigned.get<RyString>(), "hello");

    RyAny& self = assigned;
    // Assigning a value to itself must not release the storage before copying from it.
    assigned = self;
    EXPECT_EQ(assigned.get<RyString>(), "hello");

    RyAny text(std::string("inline"));
    RyAny& sameText = text;
    text = sameText;
    EXPECT_EQ(text.get<std::string>(), "inline");

    // Storing a value read from the same variant.
    RyAny nested(RyString("abc"));
    // The argument refers to the very cell that is being replaced, so the new value has to be
    // taken before the old one is released.
    nested.setValue(nested.get<RyString>());
    EXPECT_EQ(nested.get<RyString>(), "abc");
}

TEST_F(RyAnyTest, UnregisteredHeapCellsAreSharedAndFreedByTheLastCopy)
{
    // The counter is shared by the whole process, so the exact counts below only hold if it starts
    // at zero.
    ASSERT_EQ(Counted::live.load(), 0);
    {
        RyAny a{Counted{}};
        // The temporary passed in is already gone by now, which leaves the stored instance alone.
        EXPECT_EQ(Counted::live.load(), 1);
        RyAny b(a);
        RyAny c;
        c = b;
        EXPECT_EQ(a.data(), b.data());
        EXPECT_EQ(a.data(), c.data());
        EXPECT_EQ(Counted::live.load(), 1);
        // Two of the three owners let go, and the third still keeps the instance alive. It is
        // freed when the last one leaves the block.
        a = RyAny(3);
        b = RyAny();
        EXPECT_EQ(Counted::live.load(), 1);
    }
    EXPECT_EQ(Counted::live.load(), 0);
}

TEST_F(RyAnyTest, ConstCharPointerCellsKeepTheCallersCharacters)
{
    static const char text[] = "caller's text";
    auto* value = new RyAny(text);
    // Comparing pointers with EXPECT_EQ compares addresses, so this checks that the variant kept
    // the caller's pointer and did not duplicate the text. EXPECT_STREQ further down compares
    // characters.
    EXPECT_EQ(value->get<const char*>(), text);
    RyAny copy(*value);
    EXPECT_EQ(copy.get<const char*>(), text);
    *value = RyAny("other");
    EXPECT_STREQ(value->get<const char*>(), "other");
    delete value;
    // The array is static and belongs to the caller; releasing the first variant frees its cell
    // but not the characters.
    EXPECT_EQ(copy.get<const char*>(), text);
    // The leak check of the sanitizer build covers the cells released here.
    EXPECT_EQ(RyAny::copyRegistry().count(ry::plat::typeNameOf<const char*>()), 0u);
}

TEST_F(RyAnyTest, ConvertToOwnNameCopiesAndToUnknownLogs)
{
    CapturedLogLines log(kCategory);
    const RyAny text(RyString("abc"));
    RyAny same = text.convert("RyString");
    EXPECT_EQ(same.get<RyString>(), "abc");
    // Converting to the type it already has gives a copy with storage of its own, not a second
    // view of the same cell.
    EXPECT_NE(same.data(), text.data());
    EXPECT_EQ(log.count(), 0u);

    // An unknown target gives an empty value and a single log line instead of an exception.
    RyAny none = text.convert("NoSuchType");
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(log.onlyLineContains("No conversion rule registered from RyString to NoSuchType"));
}

TEST_F(RyAnyTest, CanConvertToCountsDirectConversionsOnly)
{
    const RyAny a{ChainA{}};
    EXPECT_TRUE(a.canConvertTo(ry::plat::typeNameOf<ChainA>()));
    EXPECT_TRUE(a.canConvertTo(ry::plat::typeNameOf<ChainB>()));
    // Reaching ChainC would take two steps, by way of ChainB, and converters are not chained.
    EXPECT_FALSE(a.canConvertTo(ry::plat::typeNameOf<ChainC>()));
    EXPECT_FALSE(RyAny().canConvertTo(""));
    EXPECT_FALSE(RyAny().canConvertTo("int"));
    // The 1 comes from the ChainA; a fresh ChainB would hold 2.
    EXPECT_EQ(a.convert(ry::plat::typeNameOf<ChainB>()).get<ChainB>().v, 1);
    EXPECT_TRUE(RyAny(RyString("1")).canConvert<int>());
    EXPECT_TRUE(RyAny(RyString("1")).canConvert<std::int64_t>());
}

// The expected value is a long long so that the int and the long long tests can share this type.
// `ok` is what the reader must report through its flag.
struct ReaderCase {
    const char* name;
    RyAny value;
    long long expected;
    bool ok;
};

TEST_F(RyAnyTest, ToBool)
{
    struct Case {
        const char* name;
        RyAny value;
        bool expected;
    };
    // Text is trimmed and compared without regard to case, and "y" is not among the accepted
    // words. Floating values count as false when they are close enough to zero: 1e-17 is, 1e-15 is
    // not. The sign plays no part, so -0.5 is true.
    const Case cases[] = {
        {"RyString ' Yes '", RyAny(RyString(" Yes ")), true},
        {"RyString 'TRUE'", RyAny(RyString("TRUE")), true},
        {"RyString 'y'", RyAny(RyString("y")), false},
        {"std::string ' on'", RyAny(std::string(" on")), true},
        {"std::string '1'", RyAny(std::string("1")), true},
        {"std::string 'no'", RyAny(std::string("no")), false},
        {"double 1e-17", RyAny(1e-17), false},
        {"double 1e-15", RyAny(1e-15), true},
        {"float 1e-8", RyAny(1e-8f), false},
        {"float -0.5", RyAny(-0.5f), true},
        {"int 0", RyAny(0), false},
        {"long long -1", RyAny(-1LL), true},
        {"unsigned 2", RyAny(2u), true},
        {"converted", RyAny(Convertible{4}), true},
        {"no conversion", RyAny(ChainA{}), false},
        {"empty", RyAny(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.toBool(), c.expected);
    }
}

TEST_F(RyAnyTest, ToInt)
{
    // A number that does not fit gives 0 with the flag false, never a wrapped or clamped value.
    // Fractions are cut toward zero, so -2.9 gives -2. Yet 2147483647.5 is refused although
    // cutting it would give INT_MAX: the range is checked before the cut.
    const ReaderCase cases[] = {
        {"int", RyAny(-7), -7, true},
        {"long long 2147483648", RyAny(2147483648LL), 0, false},
        {"long long -2147483648", RyAny(-2147483648LL), INT_MIN, true},
        {"unsigned 2147483647", RyAny(2147483647u), INT_MAX, true},
        {"unsigned 2147483648", RyAny(2147483648u), 0, false},
        {"bool", RyAny(true), 1, true},
        {"float 2147483648.0", RyAny(2147483648.0f), 0, false},
        {"float -2.9", RyAny(-2.9f), -2, true},
        {"double -2147483648.0", RyAny(-2147483648.0), INT_MIN, true},
        {"double 2147483647.5", RyAny(2147483647.5), 0, false},
        {"double NaN", RyAny(std::nan("")), 0, false},
        {"double inf", RyAny(std::numeric_limits<double>::infinity()), 0, false},
        {"RyString '0x10'", RyAny(RyString("0x10")), 16, true},
        {"std::string '12'", RyAny(std::string("12")), 12, true},
        {"converted", RyAny(Convertible{9}), 9, true},
        {"no conversion", RyAny(ChainA{}), 0, false},
        {"empty", RyAny(), 0, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected flag, so a reader that never sets it fails in
        // both directions.
        bool ok = !c.ok;
        EXPECT_EQ(c.value.toInt(&ok), c.expected);
        EXPECT_EQ(ok, c.ok);
        // The flag is optional, and leaving it out must not change the result.
        EXPECT_EQ(c.value.toInt(), c.expected);
    }
}

TEST_F(RyAnyTest, ToLongLong)
{
    // The range is not symmetric in doubles: -2^63 is exactly LLONG_MIN and passes, while 2^63 is
    // one above LLONG_MAX and fails. The text 9223372036854775807 has to come back to the last
    // digit, which a detour through double would round to 2^63.
    const ReaderCase cases[] = {
        {"long long min", RyAny(LLONG_MIN), LLONG_MIN, true},
        {"int", RyAny(-3), -3, true},
        {"unsigned 4294967295", RyAny(4294967295u), 4294967295LL, true},
        {"bool", RyAny(false), 0, true},
        {"double 9223372036854775808.0", RyAny(9223372036854775808.0), 0, false},
        {"double -9223372036854775808.0", RyAny(-9223372036854775808.0), LLONG_MIN, true},
        {"double NaN", RyAny(std::nan("")), 0, false},
        {"float 1e19", RyAny(1e19f), 0, false},
        {"float 2.5", RyAny(2.5f), 2, true},
        {"RyString '9223372036854775807'", RyAny(RyString("9223372036854775807")), LLONG_MAX, true},
        {"std::string 'x'", RyAny(std::string("x")), 0, false},
        {"converted", RyAny(Convertible{-4}), -4, true},
        {"no conversion", RyAny(ChainB{}), 0, false},
    };
    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = !c.ok;
        EXPECT_EQ(c.value.toLongLong(&ok), c.expected);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST_F(RyAnyTest, ToDoubleAndToString)
{
    struct Case {
        const char* name;
        RyAny value;
        double expected;
    };
    // Text is read as far as it forms a number, so " 2.5x" gives 2.5. A number too large for a
    // double gives 0.0 and not infinity.
    const Case cases[] = {
        {"empty", RyAny(), 0.0},
        {"float", RyAny(0.5f), 0.5},
        {"bool", RyAny(true), 1.0},
        {"long long", RyAny(1LL << 40), 1099511627776.0},
        {"unsigned", RyAny(4294967295u), 4294967295.0},
        {"RyString '1.5e3'", RyAny(RyString("1.5e3")), 1500.0},
        {"std::string ' 2.5x'", RyAny(std::string(" 2.5x")), 2.5},
        {"std::string '1e999' out of range", RyAny(std::string("1e999")), 0.0},
        {"std::string 'abc'", RyAny(std::string("abc")), 0.0},
        {"converted", RyAny(Convertible{2}), 2.5},
        {"no conversion", RyAny(ChainC{}), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exact comparison works here because each expected value, such as 0.5 or 1500, has an
        // exact binary form.
        EXPECT_EQ(c.value.toDouble(), c.expected);
    }
    EXPECT_EQ(RyAny(RyString("t")).toString(), "t");
    // Goes through the registered RyString converter, whereas ChainA has none and gives an empty
    // string.
    EXPECT_EQ(RyAny(Convertible{12}).toString(), "12");
    EXPECT_EQ(RyAny(42).toString(), "42");
    EXPECT_EQ(RyAny(ChainA{}).toString(), "");
}

TEST_F(RyAnyTest, FromVoidPtr)
{
    {
        // Limited to this block, so that only the two refused calls are counted.
        CapturedLogLines log(kCategory);
        EXPECT_TRUE(RyAny::fromVoidPtr(nullptr, "int").isEmpty());
        int x = 5;
        EXPECT_TRUE(RyAny::fromVoidPtr(&x, "").isEmpty());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u);
        for (const std::string& line : lines)
            EXPECT_NE(line.find("Error: Null pointer or empty type name provided to fromVoidPtr."), std::string::npos);
    }
    {
        int x = 5;
        EXPECT_EQ(RyAny::fromVoidPtr(&x, "int").get<int>(), 5);
        const std::string s = "copied";
        EXPECT_EQ(RyAny::fromVoidPtr(&s, ry::plat::typeNameOf<std::string>()).get<std::string>(),
                  "copied");
        const RyString text("heap");
        RyAny built = RyAny::fromVoidPtr(&text, "RyString");
        EXPECT_EQ(built.get<RyString>(), "heap");
        // The value is copied out of the caller's object, so the variant does not depend on how
        // long that object lives.
        EXPECT_NE(built.data(), &text);
    }
    {
        CapturedLogLines log(kCategory);
        int x = 5;
        EXPECT_TRUE(RyAny::fromVoidPtr(&x, "Unknown").isEmpty());
        const auto lines = log.lines();
        const auto& registered = RyAny::dynamicTypeRegistry();
        // Two fixed lines, the error and the heading, then one line for each registered type. The
        // count is read from the registry because it depends on what has been registered in this
        // process.
        ASSERT_EQ(lines.size(), 2 + registered.size());
        EXPECT_NE(lines[0].find("Error: Type 'Unknown' not found in dynamic type map."), std::string::npos);
        EXPECT_NE(lines[1].find("Available types in the map:"), std::string::npos);
        // The logger trims the leading blanks of "  - <name>".
        std::size_t i = 2;
        // Walks the same map that the log listed, so the names are expected in the same order as
        // the lines.
        for (const auto& entry : registered)
            EXPECT_NE(lines[i++].find("- " + entry.first), std::string::npos);
    }
}

}  // namespace
