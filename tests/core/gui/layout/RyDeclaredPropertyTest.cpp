// The one-line property declaration: the set rule, the order hook, by-name
// slot, by-member slot, reads by name, per-object tables and typed sets.
#include "core/gui/widgets/RyDeclaredProperty.h"

#include "core/types/RyAny.h"
#include "core/types/RyEnums.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Outside the anonymous namespace, so its class name reads plainly.
class DeclaredPropertySample : public RyObject {
public:
    // This name is what propertyOwners() reports for "Active" in ReadsByNameWithTypeAndOwner.
    RY_OBJECT_CLASS(DeclaredPropertySample, RyObject)

    std::vector<std::string> log;

    // Each declaration gives a getter, a setter, a by-name entry and a "<Name>Changed" signal. The
    // hooked form on the next line also needs its onHoverIndexChanged body, which is defined below
    // the class.
    RY_PROPERTY(bool, Active, false)
    RY_PROPERTY_HOOKED(int, HoverIndex, -1)
    RY_PROPERTY(RyString, Caption, RyString("abc"))
    RY_PROPERTY(FocusPolicyEnum, Policy, FocusPolicyEnum::Accept)
};

// Reads the property back inside the hook. The value is stored before the hook runs, so both
// numbers in the log line agree, as in "hook 2 stored 2".
void DeclaredPropertySample::onHoverIndexChanged(const int& value)
{
    log.push_back("hook " + std::to_string(value) + " stored " + std::to_string(getHoverIndex()));
}

namespace {

TEST(RyDeclaredPropertyTest, NewValueStoresThenHookThenByNameThenByMember)
{
    DeclaredPropertySample sample;
    // Both slots write to the log the hook also writes to, so one vector records the order across
    // the hook and the two kinds of connection.
    connectToFunctionSlot<int>(&sample, "HoverIndexChanged",
                               [&sample](const int& v) { sample.log.push_back("name " + std::to_string(v)); });
    RyObject::connectLambda(&sample, &DeclaredPropertySample::HoverIndexChanged,
                            [&sample](const int& v) { sample.log.push_back("member " + std::to_string(v)); });
    sample.setHoverIndex(2);
    EXPECT_EQ(sample.log, (std::vector<std::string>{"hook 2 stored 2", "name 2", "member 2"}));

    sample.log.clear();
    // 2 is already stored, so neither the setter nor the by-name route reports a change.
    // setProperty still returns true: the result means the value was accepted, not that it
    // differed.
    sample.setHoverIndex(2);
    EXPECT_TRUE(sample.setProperty("HoverIndex", RyAny(2)));
    EXPECT_TRUE(sample.log.empty()) << "the same value runs no hook and emits nothing";

    EXPECT_TRUE(sample.setProperty("HoverIndex", RyAny(5)));
    EXPECT_EQ(sample.log, (std::vector<std::string>{"hook 5 stored 5", "name 5", "member 5"}));
}

TEST(RyDeclaredPropertyTest, ReadsByNameWithTypeAndOwner)
{
    DeclaredPropertySample sample;
    const RyAny index = sample.property("HoverIndex");
    EXPECT_EQ(index.typeName(), ry::plat::typeNameOf<int>());
    // Nothing has been set yet, so this is the default from the declaration.
    EXPECT_EQ(index.get<int>(), -1);
    EXPECT_EQ(sample.property("Caption").get<RyString>(), RyString("abc"));
    EXPECT_EQ(sample.property("Policy").get<FocusPolicyEnum>(), FocusPolicyEnum::Accept);
    EXPECT_FALSE(sample.property("Active").get<bool>());
    EXPECT_EQ(sample.propertyOwners().at("Active"), "DeclaredPropertySample");
    EXPECT_EQ(sample.propertyTypes().at("Caption"), RyString(ry::plat::typeNameOf<RyString>()));
}

TEST(RyDeclaredPropertyTest, EachObjectHasItsOwnEntries)
{
    DeclaredPropertySample first;
    DeclaredPropertySample second;
    int secondChanges = 0;
    // The slot sits on the second object while the first one is changed, so a table shared between
    // objects would show up in the count.
    connectToFunctionSlot<bool>(&second, "ActiveChanged", [&secondChanges](const bool&) { ++secondChanges; });
    EXPECT_TRUE(first.setProperty("Active", RyAny(true)));
    EXPECT_TRUE(first.getActive());
    EXPECT_FALSE(second.getActive());
    EXPECT_EQ(secondChanges, 0);
}

TEST(RyDeclaredPropertyTest, TextOfTheSameLengthWithOtherBytesIsAChange)
{
    DeclaredPropertySample sample;
    std::vector<RyString> seen;
    connectToFunctionSlot<RyString>(&sample, "CaptionChanged", [&seen](const RyString& v) { seen.push_back(v); });
    // The same three bytes arrive through a std::string instead of a literal. Equal content counts
    // as no change, however the text was built.
    sample.setCaption(RyString(std::string("abc")));
    EXPECT_TRUE(seen.empty());
    // Still three characters, with a different last byte. A comparison by length alone would miss
    // this change.
    sample.setCaption(RyString("abd"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], RyString("abd"));
    EXPECT_EQ(sample.getCaption(), RyString("abd"));
}

TEST(RyDeclaredPropertyTest, WrongTypeIsRefusedAndChangesNothing)
{
    DeclaredPropertySample sample;
    int changes = 0;
    connectToFunctionSlot<FocusPolicyEnum>(&sample, "PolicyChanged", [&changes](const FocusPolicyEnum&) { ++changes; });
    // A byte vector converts to neither the enum nor the int. The refusal comes before the store,
    // so the old values stay and no signal goes out.
    EXPECT_FALSE(sample.setProperty("Policy", RyAny(std::vector<std::uint8_t>{1, 2})));
    EXPECT_FALSE(sample.setProperty("HoverIndex", RyAny(std::vector<std::uint8_t>{1})));
    EXPECT_EQ(sample.getPolicy(), FocusPolicyEnum::Accept);
    EXPECT_EQ(sample.getHoverIndex(), -1);
    EXPECT_EQ(changes, 0);
    // A valid value does reach the slot, which proves the zero count above was not due to a dead
    // connection.
    EXPECT_TRUE(sample.setProperty("Policy", RyAny(FocusPolicyEnum::NoFocus)));
    EXPECT_EQ(changes, 1);
}

TEST(RyDeclaredPropertyTest, HookDeletingTheObjectStopsTheSignal)
{
    class SelfDeleting : public RyObject {
    public:
        RY_PROPERTY(bool, Armed, false)
    };
    struct Deleter : SelfDeleting {
        // The plain declaration also has a virtual hook, which a subclass may override. After this
        // returns the setter is running on a dead object, so it must notice that before it emits.
        void onArmedChanged(const bool&) override { delete this; }
    };
    auto* object = new Deleter;
    int signals = 0;
    connectToFunctionSlot<bool>(object, "ArmedChanged", [&signals](const bool&) { ++signals; });
    // The hook frees the object here, so the test has no delete of its own and reads nothing but
    // the local counter afterwards.
    object->setArmed(true);
    EXPECT_EQ(signals, 0);
}

}  // namespace
