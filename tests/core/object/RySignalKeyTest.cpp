/*
 * Checks that RySignalKey identifies a signal by its member pointer's type and bytes, and orders
 * keys by type first and bytes second.
 */
#include "core/object/RySignalKey.h"

#include "core/object/RyObject.h"
#include "ObjectTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <typeindex>

TEST(RySignalKeyTest, EqualityAndOrder)
{
    const RySignalKey destroyed = RySignalKey::of(&RyObject::destroyed);
    const RySignalKey ping = RySignalKey::of(&TestSender::ping);
    const RySignalKey childAdded = RySignalKey::of(&RyObject::childAdded);
    const RySignalKey childRemoved = RySignalKey::of(&RyObject::childRemoved);

    EXPECT_EQ(destroyed, RySignalKey::of(&RyObject::destroyed));
    // A base-class signal named through a subclass is the same key.
    EXPECT_EQ(RySignalKey::of(&TestSender::destroyed), destroyed);
    EXPECT_EQ(destroyed.type(), std::type_index(typeid(void (RyObject::*)())));
    // The size of a member pointer depends on the platform, so it is not written as a number.
    EXPECT_EQ(destroyed.bytes().size(), sizeof(&RyObject::destroyed));

    // Same type, different functions: differ by bytes only.
    EXPECT_EQ(childAdded.type(), childRemoved.type());
    EXPECT_FALSE(childAdded == childRemoved);
    // Exactly one direction must hold; which one depends on the functions' addresses.
    EXPECT_NE(childAdded < childRemoved, childRemoved < childAdded);

    // Different types order by the type information.
    EXPECT_FALSE(destroyed == ping);
    EXPECT_EQ(destroyed < ping, destroyed.type() < ping.type());
    // A strict order must not place a key before itself, or sorted containers break.
    EXPECT_FALSE(destroyed < destroyed);

    struct Case {
        const char* name;
        std::string a;
        std::string b;
        bool aFirst;
    };
    // One type for all cases, so the bytes alone decide.
    const std::type_index type(typeid(int));
    // Unsigned, 0x01 comes before 0xff; as signed char 0xff would be -1 and come first.
    const Case cases[] = {
        {"byte order is unsigned", std::string("\x01", 1), std::string("\xff", 1), true},
        {"shorter first when the common part is equal", std::string("ab"), std::string("abc"), true},
        {"longer with a smaller byte first", std::string("abc"), std::string("b"), true},
        {"equal", std::string("ab"), std::string("ab"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RySignalKey(type, c.a) < RySignalKey(type, c.b), c.aFirst);
    }
}
