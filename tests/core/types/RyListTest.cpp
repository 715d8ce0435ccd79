/*
 * Checks the list type on valid positions, on invalid ones and after copying. Contents are
 * compared through toStdVector, so each check sees the whole list in order. Failed calls must
 * throw with a fixed text and change nothing.
 */
#include "core/types/RyList.h"
#include "support/expect/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::vector<int> items(const RyList<int>& list)
{
    return list.toStdVector();
}

using ry::test::expectThrowText;

TEST(RyListTest, AppendInsertRemove)
{
    RyList<int> list{1, 3};
    list.append(4);
    list.insert(1, 2);
    list.insert(list.size(), 5);  // at the size: appends
    list.insert(0, 0);
    EXPECT_EQ(items(list), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Each index refers to the list left by the call before: 0 to 5 loses 0, then index 2 removes
    // 3, then the last index removes 5.
    list.removeAt(0);
    list.removeAt(2);
    list.removeAt(list.size() - 1);
    EXPECT_EQ(items(list), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(list.first(), 1);
    // first() returns a reference, so the element can be assigned through it.
    list.first() = 9;
    EXPECT_EQ(list[0], 9);
}

TEST(RyListTest, BadPositionsThrowAndLeaveTheListUnchanged)
{
    RyList<std::string> list{"a", "b"};
    struct Case {
        const char* name;
        std::function<void()> action;
    };
    // The huge index is the largest size_t; a check that added 1 to it would wrap to 0 and let it
    // pass.
    const Case outOfRange[] = {
        {"insert past the size", [&] { list.insert(3, "x"); }},
        {"insert at a huge index", [&] { list.insert(static_cast<std::size_t>(-1), "x"); }},
        {"remove at the size", [&] { list.removeAt(2); }},
        {"remove at a huge index", [&] { list.removeAt(static_cast<std::size_t>(-1)); }},
    };
    for (const Case& c : outOfRange) {
        SCOPED_TRACE(c.name);
        expectThrowText<std::out_of_range>(c.action, "Index out of range");
        EXPECT_EQ(list.toStdVector(), (std::vector<std::string>{"a", "b"}));
    }
    RyList<std::string> empty;
    expectThrowText<std::runtime_error>([&] { (void)empty.first(); },
                                        "Cannot access first element of an empty container");
    // The const overload of first() must fail in the same way.
    const RyList<std::string>& constEmpty = empty;
    expectThrowText<std::runtime_error>([&] { (void)constEmpty.first(); },
                                        "Cannot access first element of an empty container");
    expectThrowText<std::out_of_range>([&] { empty.removeAt(0); }, "Index out of range");
    EXPECT_TRUE(empty.isEmpty());
}

TEST(RyListTest, CopiesAreIndependent)
{
    RyList<std::string> a{"x"};
    RyList<std::string> b = a;
    b.append("y");
    // Writing through the copy must not reach the list it was made from.
    b.first() = "z";
    EXPECT_EQ(a.toStdVector(), (std::vector<std::string>{"x"}));
    EXPECT_EQ(b.size(), 2u);
    EXPECT_FALSE(a == b);
    b.clear();
    EXPECT_TRUE(b.isEmpty());
}

}  // namespace
