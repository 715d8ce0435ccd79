/*
 * Pins the contract of a byte buffer that tells null from empty, keeps a NUL after its last byte
 * and takes arbitrary content, embedded NULs included. Writes turn a null array into an empty one,
 * reject a null pointer with a positive length, and accept source bytes that lie in the array
 * itself. Reads return new arrays and clamp their arguments, giving null when nothing is selected.
 * Ordering, equality and hashing look at the bytes alone, so there null and empty count as the
 * same.
 */
#include "core/types/RyByteArray.h"

#include "core/types/RyString.h"
#include "support/expect/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

std::string textOf(const RyByteArray& array)
{
    return std::string(array.data(), array.size());
}

RyByteArray arrayOf(const std::string& text)
{
    return RyByteArray(text.data(), text.size());
}

using ry::test::expectThrowText;

// Reads the byte just past the content through data(), because operator[] throws at that index.
// The terminator is required of null arrays too.
void expectTerminated(const RyByteArray& array)
{
    EXPECT_EQ(array.data()[array.size()], '\0');
}

}  // namespace

TEST(RyByteArrayTest, ConstructionDistinguishesNullFromEmpty)
{
    const char bytes[] = "abc";
    struct Case {
        const char* name;
        RyByteArray array;
        bool null;
        std::string content;
    };
    // With a pointer and a length, null results from a null pointer and length 0; a real pointer
    // with length 0 gives an empty array that is not null. Empty text also counts as not null.
    const Case cases[] = {
        {"default", RyByteArray(), true, ""},
        {"null pointer, length 0", RyByteArray(nullptr, 0), true, ""},
        {"pointer, length 0", RyByteArray(bytes, 0), false, ""},
        {"pointer, length 3", RyByteArray(bytes, 3), false, "abc"},
        {"embedded NUL", RyByteArray("a\0b", 3), false, std::string("a\0b", 3)},
        {"empty text", RyByteArray(RyString("")), false, ""},
        {"text", RyByteArray(RyString("hello")), false, "hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.array.isNull(), c.null);
        EXPECT_EQ(textOf(c.array), c.content);
        // Even a null array returns a usable pointer. The assertion is fatal because the next
        // check dereferences it.
        ASSERT_NE(c.array.data(), nullptr);
        expectTerminated(c.array);
    }
    expectThrowText<std::invalid_argument>([] { RyByteArray(nullptr, 3); }, "RyByteArray: null data with length.");
}

TEST(RyByteArrayTest, CopyAndMoveKeepBytesAndNullFlag)
{
    const RyByteArray source = arrayOf("payload");
    RyByteArray copy(source);
    EXPECT_EQ(textOf(copy), "payload");
    copy[0] = 'P';
    EXPECT_EQ(textOf(source), "payload");

    RyByteArray assigned = arrayOf("x");
    assigned = RyByteArray();
    EXPECT_TRUE(assigned.isNull());
    EXPECT_EQ(assigned.size(), 0u);
    expectTerminated(assigned);

    RyByteArray moved(std::move(copy));
    EXPECT_EQ(textOf(moved), "Payload");
    // Reading the source after the move is deliberate: the class leaves it null, with size 0 and
    // still terminated, which is more than a merely destructible state.
    EXPECT_TRUE(copy.isNull());
    EXPECT_EQ(copy.size(), 0u);
    expectTerminated(copy);

    RyByteArray target = arrayOf("old");
    target = std::move(moved);
    EXPECT_EQ(textOf(target), "Payload");
    EXPECT_TRUE(moved.isNull());
    expectTerminated(moved);

    // A moved-from array is usable again.
    moved.append("ok", 2);
    EXPECT_EQ(textOf(moved), "ok");
    EXPECT_FALSE(moved.isNull());
}

TEST(RyByteArrayTest, WritingTurnsNullIntoEmpty)
{
    struct Case {
        const char* name;
        void (*write)(RyByteArray&);
    };
    // None of these calls adds or removes a byte, yet each counts as a write and clears the null
    // state. An early return for zero lengths would therefore have to come after that step. A null
    // pointer is accepted because the length is 0.
    const Case cases[] = {
        {"append null pointer, length 0", [](RyByteArray& a) { a.append(nullptr, 0); }},
        {"insert pointer, length 0", [](RyByteArray& a) { a.insert(0, "x", 0); }},
        {"assign null pointer, length 0", [](RyByteArray& a) { a.assign(nullptr, 0); }},
        {"resize to 0", [](RyByteArray& a) { a.resize(0); }},
        {"remove nothing", [](RyByteArray& a) { a.remove(0, 0); }},
        {"ensureNotNull_", [](RyByteArray& a) { a.ensureNotNull_(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyByteArray array;
        c.write(array);
        EXPECT_FALSE(array.isNull());
        EXPECT_EQ(array.size(), 0u);
        expectTerminated(array);
    }
}

TEST(RyByteArrayTest, FailedWritesLeaveContent)
{
    RyByteArray array = arrayOf("abc");
    // A write that throws must leave abc as it was. Position 4 is out of range for three bytes,
    // whereas 3, the end, would be valid.
    expectThrowText<std::invalid_argument>([&] { array.append(nullptr, 2); },
                                           "RyByteArray: null pointer with positive length.");
    expectThrowText<std::invalid_argument>([&] { array.insert(1, nullptr, 2); },
                                           "RyByteArray: null pointer with positive length.");
    expectThrowText<std::invalid_argument>([&] { array.assign(nullptr, 2); }, "RyByteArray: null pointer with data.");
    expectThrowText<std::out_of_range>([&] { array.insert(4, "x", 1); }, "RyByteArray::insert position out of range.");
    EXPECT_EQ(textOf(array), "abc");
    expectTerminated(array);

    // A throwing insert must not make the array non-null either, so its range check has to take
    // effect before null turns into empty.
    RyByteArray null;
    expectThrowText<std::out_of_range>([&] { null.insert(1, "x", 1); }, "RyByteArray::insert position out of range.");
    EXPECT_TRUE(null.isNull());
    expectThrowText<std::invalid_argument>([&] { null.append(nullptr, 2); },
                                           "RyByteArray: null pointer with positive length.");
    EXPECT_EQ(null.size(), 0u);
}

TEST(RyByteArrayTest, InsertAppendAndAssign)
{
    RyByteArray array;
    // The content grows as ace, abce, abcde, >abcde, >abcde< and >abcde<!. Inserting at size() is
    // allowed and equals appending.
    array.append("ace", 3);
    array.insert(1, "b", 1);
    array.insert(3, "d", 1);
    array.insert(0, ">", 1);
    array.insert(array.size(), "<", 1);
    array.append('!');
    EXPECT_EQ(textOf(array), ">abcde<!");
    expectTerminated(array);

    array.assign("xy", 2);
    EXPECT_EQ(textOf(array), "xy");
    expectTerminated(array);
    array.assign("", 0);
    EXPECT_EQ(textOf(array), "");
    EXPECT_FALSE(array.isNull());
}

TEST(RyByteArrayTest, SourceInsideOwnBytes)
{
    struct Case {
        const char* name;
        void (*write)(RyByteArray&);
        std::string expected;
    };
    // The source pointer refers to the array that is being changed. For the front insert, de has
    // to be taken as it was before the content shifts, giving de + abcde; shifting first and then
    // reading through the old pointer would pick up other bytes.
    const Case cases[] = {
        {"append bytes 1-3 to itself", [](RyByteArray& a) { a.append(a.data() + 1, 3); }, "abcdebcd"},
        {"append all of itself", [](RyByteArray& a) { a.append(a.data(), a.size()); }, "abcdeabcde"},
        {"insert own tail at the front", [](RyByteArray& a) { a.insert(0, a.data() + 3, 2); }, "deabcde"},
        {"assign own middle", [](RyByteArray& a) { a.assign(a.data() + 1, 2); }, "bc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyByteArray array = arrayOf("abcde");
        c.write(array);
        EXPECT_EQ(textOf(array), c.expected);
        expectTerminated(array);
    }

    // Growth forces reallocation while the source still points into the old storage.
    RyByteArray grown = arrayOf("0123456789");
    for (int i = 0; i < 12; ++i)
        grown.append(grown.data(), grown.size());
    // Each pass doubles the length, so 10 bytes become 10 * 4096 = 40960 after twelve. The last
    // ten bytes belong to the final copy and show whether it read the right source.
    EXPECT_EQ(grown.size(), 10u << 12);
    EXPECT_EQ(textOf(grown).substr(grown.size() - 10), "0123456789");
}

TEST(RyByteArrayTest, ResizeAndRemove)
{
    RyByteArray array = arrayOf("ab");
    array.resize(5, 'x');
    EXPECT_EQ(textOf(array), "abxxx");
    expectTerminated(array);
    // Shrinking has to write a new terminator at index 1, where b stood before.
    array.resize(1);
    EXPECT_EQ(textOf(array), "a");
    EXPECT_EQ(array.data()[1], '\0');
    // Growing again fills with the new byte, never with the stale tail.
    array.resize(3, 'y');
    EXPECT_EQ(textOf(array), "ayy");
    // Without a fill byte, growth adds NULs, and these count as content: the size is now 4.
    array.resize(4);
    EXPECT_EQ(textOf(array), std::string("ayy\0", 4));

    struct Case {
        const char* name;
        std::int64_t position;
        std::int64_t count;
        std::string expected;
    };
    // remove clamps where insert throws. A negative position becomes 0 while the count stays as
    // given, so -5 with count 1 removes a and leaves bc. A start at or past the end, or a count of
    // 0 or less, changes nothing.
    const Case cases[] = {
        {"count past the end", 1, 100, "a"},
        {"middle", 1, 1, "ac"},
        {"front", 0, 2, "c"},
        {"negative position clamps to 0", -5, 1, "bc"},
        {"position at the end", 3, 1, "abc"},
        {"position past the end", 9, 1, "abc"},
        {"count 0", 1, 0, "abc"},
        {"negative count", 1, -1, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyByteArray text = arrayOf("abc");
        text.remove(c.position, c.count);
        EXPECT_EQ(textOf(text), c.expected);
        expectTerminated(text);
    }
}

TEST(RyByteArrayTest, IndexAccessIsChecked)
{
    RyByteArray array = arrayOf("abc");
    array[1] = 'B';
    EXPECT_EQ(textOf(array), "aBc");
    const RyByteArray& view = array;
    EXPECT_EQ(view[2], 'c');
    // Index 3 holds the terminator in memory but lies outside the content, so the const and the
    // non-const operator both throw there. A null array has no valid index at all.
    expectThrowText<std::out_of_range>([&] { (void)array[3]; }, "RyByteArray::operator[] out of range.");
    expectThrowText<std::out_of_range>([&] { (void)view[3]; }, "RyByteArray::operator[] out of range.");
    RyByteArray null;
    expectThrowText<std::out_of_range>([&] { (void)null[0]; }, "RyByteArray::operator[] out of range.");
}

TEST(RyByteArrayTest, ReadsIntoNewArrays)
{
    const RyByteArray abc = arrayOf("abc");
    const RyByteArray empty("", 0);
    const RyByteArray null;
    struct Case {
        const char* name;
        RyByteArray result;
        bool null;
        std::string content;
    };
    // A result without bytes is null, even when the source is empty but not null; this differs
    // from constructing with a real pointer and length 0. Negative positions become 0 with the
    // count unchanged, so mid(-1, 2) yields ab, and counts stop at the end, so copyRange(2, 50)
    // yields c.
    const Case cases[] = {
        {"left 0", abc.left(0), true, ""},
        {"left negative", abc.left(-1), true, ""},
        {"left 2", abc.left(2), false, "ab"},
        {"left past the end", abc.left(10), false, "abc"},
        {"left of empty", empty.left(3), true, ""},
        {"left of null", null.left(3), true, ""},
        {"mid 5 of 3 bytes", abc.mid(5), true, ""},
        {"mid at the end", abc.mid(3), true, ""},
        {"mid -1, 2", abc.mid(-1, 2), false, "ab"},
        {"mid 1", abc.mid(1), false, "bc"},
        {"mid 1, 1", abc.mid(1, 1), false, "b"},
        {"mid 1, 100", abc.mid(1, 100), false, "bc"},
        {"mid of null", null.mid(0), true, ""},
        {"copyRange count 0", abc.copyRange(0, 0), true, ""},
        {"copyRange 1, 2", abc.copyRange(1, 2), false, "bc"},
        {"copyRange count past the end clamps", abc.copyRange(2, 50), false, "c"},
        {"copyRange position past the end clamps", abc.copyRange(7, 2), true, ""},
        {"copyRange negative position clamps", abc.copyRange(-4, 2), false, "ab"},
        {"copyRange negative count", abc.copyRange(0, -2), true, ""},
        {"copyRange of null", null.copyRange(0, 1), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result.isNull(), c.null);
        EXPECT_EQ(textOf(c.result), c.content);
        expectTerminated(c.result);
    }
}

TEST(RyByteArrayTest, ToBase64)
{
    // Encoding carries the null state through: null gives null, and empty gives empty.
    EXPECT_TRUE(RyByteArray().toBase64().isNull());
    const RyByteArray empty = RyByteArray("", 0).toBase64();
    EXPECT_FALSE(empty.isNull());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(textOf(arrayOf("foobar").toBase64()), "Zm9vYmFy");
    EXPECT_EQ(textOf(arrayOf("foob").toBase64()), "Zm9vYg==");
    // The bytes 00 FF, filled up with two zero bits, form the 6-bit values 0, 15 and 60, hence A,
    // P, 8 and one padding sign.
    EXPECT_EQ(textOf(arrayOf(std::string("\0\xff", 2)).toBase64()), "AP8=");
}

TEST(RyByteArrayTest, IndexOf)
{
    const RyByteArray hay = arrayOf(std::string("ab\0cab--x", 9));
    const RyByteArray null;
    const RyByteArray empty("", 0);
    struct Case {
        const char* name;
        // Held by reference, so the arrays named in the table must outlive it; the needle is held
        // by value and may come from a temporary.
        const RyByteArray& array;
        RyByteArray needle;
        std::int64_t from;
        std::int64_t expected;
    };
    // hay has 9 bytes, with the NUL at 2 and the second ab at 4. From 6 only three bytes remain,
    // too few for the four of --xy. An empty or null needle matches at the start position clamped
    // to 0..size, so 50 gives 9 and -3 gives 0.
    const Case cases[] = {
        {"first occurrence", hay, arrayOf("ab"), 0, 0},
        {"from skips the first", hay, arrayOf("ab"), 1, 4},
        {"needle with NUL", hay, arrayOf(std::string("b\0c", 3)), 0, 1},
        {"at the very end", hay, arrayOf("-x"), 0, 7},
        {"absent", hay, arrayOf("abc"), 0, -1},
        {"needle longer than the rest", hay, arrayOf("--xy"), 6, -1},
        {"negative from counts as 0", hay, arrayOf("c"), -5, 3},
        {"from at the end", hay, arrayOf("x"), 9, -1},
        {"from past the end", hay, arrayOf("x"), 50, -1},
        {"empty needle gives clamped from", hay, arrayOf(""), 50, 9},
        {"null needle gives clamped from", hay, RyByteArray(), -3, 0},
        {"null array", null, arrayOf("a"), 0, -1},
        {"null array, empty needle", null, arrayOf(""), 4, 0},
        {"empty array", empty, arrayOf("a"), 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.array.indexOf(c.needle, c.from), c.expected);
    }
}

TEST(RyByteArrayTest, OrderEqualityAndHashAgree)
{
    struct Row {
        const char* name;
        RyByteArray a;
        RyByteArray b;
        bool less;      // a < b
        bool greater;   // b < a
    };
    // Bytes compare as unsigned, so 7F comes before 80; as signed char the second would be
    // negative and sort first. The first difference decides before length does, and a proper
    // prefix comes first when no byte differs.
    const Row rows[] = {
        {"null and null", RyByteArray(), RyByteArray(), false, false},
        {"null and empty", RyByteArray(), arrayOf(""), false, false},
        {"null before a byte", RyByteArray(), arrayOf("a"), true, false},
        {"empty before a byte", arrayOf(""), arrayOf(std::string(1, '\0')), true, false},
        {"proper prefix first", arrayOf("a"), arrayOf("ab"), true, false},
        {"unsigned bytes", arrayOf("\x7f"), arrayOf("\x80"), true, false},
        {"first difference decides", arrayOf("ab\xff"), arrayOf("b"), true, false},
        {"equal bytes", arrayOf(std::string("k\0y", 3)), arrayOf(std::string("k\0y", 3)), false, false},
        {"embedded NUL counts", arrayOf(std::string("k\0a", 3)), arrayOf(std::string("k\0b", 3)), true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.a < row.b, row.less);
        EXPECT_EQ(row.b < row.a, row.greater);
        // Neither side being less means equal. Equal arrays, null and empty among them, must share
        // a hash, or hashed containers could treat them as different keys. Distinct hashes are not
        // demanded of unequal arrays, since collisions are allowed.
        const bool equal = !row.less && !row.greater;
        EXPECT_EQ(row.a == row.b, equal);
        EXPECT_EQ(row.a != row.b, !equal);
        if (equal) {
            EXPECT_EQ(std::hash<RyByteArray>()(row.a), std::hash<RyByteArray>()(row.b));
        }
    }
}
