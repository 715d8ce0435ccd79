/*
 * Pins down what the JSON object type promises its callers: which lookups insert, the order keys
 * iterate in, how merging and path insertion treat existing members, and when references and
 * iterators stay valid. The tests are independent and build their own values, either from
 * initializer lists or through the document parser where the way members were allocated could
 * matter. Many checks compare addresses as well as contents, since a member that was copied or
 * moved would still hold the right value. A closing test covers the bounds check of the array
 * type.
 */
#include "core/types/RyJsonObject.h"

#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(RyJsonObjectTest, AtReturnsSharedNullAndInsertsNothing)
{
    RyJsonObject members;
    // Reading through a const reference makes sure that only const overloads run, so nothing in
    // this block can insert by accident.
    const RyJsonObject& view = members;
    const RyJsonValue& missing = view.at("k");
    EXPECT_TRUE(missing.isNull());
    // Two different missing keys give the same address, which proves one shared null rather than a
    // fresh value per lookup.
    EXPECT_EQ(&missing, &view.at("other"));
    EXPECT_FALSE(members.contains("k"));
    EXPECT_EQ(members.size(), 0u);
    EXPECT_TRUE(view.at(std::string("k")).isNull());
    EXPECT_TRUE(view.at(static_cast<const char*>(nullptr)).isNull());

    // Merely naming a key with operator[] on a mutable object creates the member, holding null.
    members["k"];
    EXPECT_TRUE(members.contains("k"));
    EXPECT_TRUE(members["k"].isNull());
    EXPECT_EQ(members.size(), 1u);

    // A null key pointer stands for the empty key, so the value stored here is found under "" as
    // well.
    members[static_cast<const char*>(nullptr)] = RyJsonValue(1);
    EXPECT_TRUE(members.contains(""));
    EXPECT_TRUE(members.contains(static_cast<const char*>(nullptr)));
    EXPECT_EQ(view.at("").toInt(), 1);
}

TEST(RyJsonObjectTest, KeysIterateInByteOrder)
{
    RyJsonObject members;
    members["\xC3\xA9"] = RyJsonValue(1);
    members["z"] = RyJsonValue(2);
    members["a"] = RyJsonValue(3);
    members["ab"] = RyJsonValue(4);
    members["B"] = RyJsonValue(5);
    std::vector<std::string> keys;
    for (auto it = members.begin(); it != members.end(); ++it)
        keys.push_back(it.key().toStdString());
    // Bytes compare as unsigned: B is 0x42, a is 0x61, z is 0x7A and the accented letter starts
    // with 0xC3. Signed comparison would put that last key first. The prefix "a" comes before
    // "ab".
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "z", "\xC3\xA9"}));

    // Assigning to an existing key replaces its value, so the size stays at 5.
    members["a"] = RyJsonValue(6);
    EXPECT_EQ(members.size(), 5u);
    EXPECT_EQ(members.at("a").toInt(), 6);
    EXPECT_TRUE(members.remove("a"));
    EXPECT_FALSE(members.remove("a"));
}

TEST(RyJsonObjectTest, MergeFromSelfAndNested)
{
    RyJsonObject target{{"a", RyJsonObject{{"y", 2}}}, {"b", 3}};
    // Both sides hold an object under "a", so their members are combined instead of one replacing
    // the other. "b" stays untouched, and the null under "c" is still added as a member.
    target.mergeFrom(RyJsonObject{{"a", RyJsonObject{{"x", 1}}}, {"c", RyJsonValue()}});
    const RyJsonObject expected{{"a", RyJsonObject{{"x", 1}, {"y", 2}}}, {"b", 3}, {"c", RyJsonValue()}};
    EXPECT_TRUE(jsonValuesEqual(RyJsonValue(target), RyJsonValue(expected)));
    // Source and target are the same object here, so the merge reads what it is writing and must
    // leave the contents unchanged.
    target.mergeFrom(target);
    EXPECT_TRUE(jsonValuesEqual(RyJsonValue(target), RyJsonValue(expected)));
}

TEST(RyJsonObjectTest, InsertByPath)
{
    struct Case {
        const char* name;
        const char* key;
        RyJsonObject start;
        RyJsonObject expected;
    };
    // Slash and backslash both separate segments and empty segments are dropped, so "\a//b\" means
    // a, then b. A path with no segment left changes nothing. The inserted value is 5 in every
    // row.
    const Case cases[] = {
        {"plain", "k", {}, {{"k", 5}}},
        {"nested, created", "a/b/c", {}, {{"a", RyJsonObject{{"b", RyJsonObject{{"c", 5}}}}}}},
        {"backslashes and empty segments", "\\a//b\\", {}, {{"a", RyJsonObject{{"b", 5}}}}},
        {"non-object member replaced", "a/b", {{"a", 1}}, {{"a", RyJsonObject{{"b", 5}}}}},
        {"siblings kept", "a/b", {{"a", RyJsonObject{{"x", 1}}}}, {{"a", RyJsonObject{{"b", 5}, {"x", 1}}}}},
        {"no segments", "//", {{"a", 1}}, {{"a", 1}}},
        {"empty key", "", {{"a", 1}}, {{"a", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyJsonObject members = c.start;
        insertByPath(c.key, RyJsonValue(5), members);
        EXPECT_TRUE(jsonValuesEqual(RyJsonValue(members), RyJsonValue(c.expected)));
    }
    RyJsonObject members{{"a", RyJsonObject{{"b", 1}}}};
    // The inserted value is a reference into the tree being changed. The result must hold "a" as
    // it was before the call, {"b": 1}, and not an object that contains itself.
    insertByPath("a/c", members.at("a"), members);
    EXPECT_TRUE(jsonValuesEqual(RyJsonValue(members),
                                RyJsonValue(RyJsonObject{{"a", RyJsonObject{{"b", 1}, {"c", RyJsonObject{{"b", 1}}}}}})));
}

TEST(RyJsonObjectTest, ReferencesAndIteratorsSurviveOtherInsertionsAndRemovals)
{
    // Built by the parser (one block) and by single insertions alike.
    for (const bool parsed : {true, false}) {
        SCOPED_TRACE(parsed ? "parsed" : "inserted");
        RyJsonObject object = parsed ? RyJsonDocument::fromJson("{\"m\": 1, \"c\": 2, \"x\": 3}").object()
                                     : RyJsonObject{{"m", 1}, {"c", 2}, {"x", 3}};
        RyJsonValue& m = object["m"];
        const RyJsonValue* address = &m;
        auto it = object.find("m");
        // 7919 shares no factor with 500, so the product modulo 500 hits each of 0 to 499 exactly
        // once, in scattered order. Insertions therefore land all over the key range.
        for (int i = 0; i < 500; ++i)
            object[std::to_string((i * 7919) % 500)] = i;
        object.remove("c");
        object["a"] = RyJsonValue("before");
        EXPECT_EQ(&object["m"], address);
        EXPECT_EQ(m.toInt(), 1);
        EXPECT_EQ(it.key(), "m");
        EXPECT_EQ(&*it, address);
        // The iterator steps from its member's place now, not its old one.
        auto next = it;
        ++next;
        EXPECT_EQ(next.key(), "x");
        --next;
        EXPECT_EQ(next.key(), "m");
        // "c" is gone and "a" was added after the iterator was taken, so "a" is now the neighbour
        // before "m".
        --next;
        EXPECT_EQ(next.key(), "a");
        // 3 initial members plus 500 numbered ones, minus "c", plus "a".
        EXPECT_EQ(object.size(), 503u);
        // Slots of removed members are taken again; the order stays bytewise.
        for (int i = 0; i < 500; ++i)
            object.remove(RyString(std::to_string(i)));
        object["b"] = 5;
        std::vector<std::string> keys;
        for (auto k = object.begin(); k != object.end(); ++k)
            keys.push_back(k.key().toStdString());
        EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "m", "x"}));
        EXPECT_EQ(&object["m"], address);
        // Erasing returns the iterator to the following member.
        EXPECT_EQ(object.erase(object.find("m")).key(), "x");
    }
}

TEST(RyJsonObjectTest, MembersSurviveAMoveOutOfTheirValueWhicheverGoesFirst)
{
    // A value's object may share one allocation with the value's pointer
    // record; a member reference must still survive moving the object out
    // and the value's end, in either order (the sanitizer build sees a use
    // after free or a leak).
    struct Case {
        const char* name;
        RyJsonValue (*make)();
        bool valueEndsFirst;
    };
    // Static storage lets the lambdas below use it without a capture, which they need to convert
    // to plain function pointers.
    static const RyJsonValue copied = RyJsonObject{{"m", "member text longer than inline"}, {"x", 2}};
    const Case cases[] = {
        {"parsed, value ends first",
         [] { return RyJsonDocument::fromJson("{\"x\": 2, \"m\": \"member text longer than inline\"}").root(); },
         true},
        {"parsed, object ends first",
         [] { return RyJsonDocument::fromJson("{\"x\": 2, \"m\": \"member text longer than inline\"}").root(); },
         false},
        {"copied value, value ends first", [] { return RyJsonValue(copied); }, true},
        {"copied value, object ends first", [] { return RyJsonValue(copied); }, false},
        {"from an object, value ends first", [] { return RyJsonValue(copied.toObject()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = std::make_unique<RyJsonValue>(c.make());
        ASSERT_TRUE(value->isObject());
        RyJsonObject& held = *value->objectPointer();
        RyJsonValue& m = held["m"];
        // Only the object's contents move; the value still owns an object, now empty.
        auto taken = std::make_unique<RyJsonObject>(std::move(held));
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(&(*taken)["m"], &m);
        if (c.valueEndsFirst)
            value.reset();
        // These insertions make the moved object grow, in half the layouts after the value it came
        // from has ended.
        for (int i = 0; i < 100; ++i)
            (*taken)[std::to_string(i)] = i;
        EXPECT_EQ(m.toString(), "member text longer than inline");
        EXPECT_EQ(&(*taken)["m"], &m);
        EXPECT_EQ((*taken)["x"].toInt(), 2);
        taken.reset();
        // In the object-first cases the value outlives the contents and must still hold a usable
        // empty object.
        if (value != nullptr) {
            EXPECT_TRUE(value->toObject().empty());
            value.reset();
        }
    }
    // A copy of a value is independent of the original.
    RyJsonValue original = RyJsonDocument::fromJson("{\"a\": {\"b\": 1}}").root();
    // The nested object must be copied too, or the assignment below would show through in the
    // original.
    RyJsonValue copy = original;
    (*copy.objectPointer())["a"] = 5;
    EXPECT_EQ(original.toObject().at("a").toObject().at("b").toInt(), 1);
    EXPECT_EQ(copy.toObject().at("a").toInt(), 5);
}

TEST(RyJsonArrayTest, AtChecksTheIndex)
{
    RyJsonArray values{1, "two"};
    EXPECT_EQ(values.at(1).toString(), "two");
    try {
        values.at(2);
        FAIL() << "index == size must throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index out of bounds");
    }
    // The const overload is checked separately from the mutable one.
    const RyJsonArray& view = values;
    EXPECT_THROW(view.at(100), std::out_of_range);
}

}  // namespace
