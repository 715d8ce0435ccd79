// Properties by name: reading the declared table before the dynamic map,
// the miss warning, and the checked set that never hands a setter a value
// of the wrong type.
#include "core/base/RyLogger.h"
#include "core/object/RyObject.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Outside the anonymous namespace, so its owner name reads plainly.
class PropertyCounter : public RyObject {
public:
    PropertyCounter()
    {
        // Member initializers run before this body, so count_ already holds 7 when its address is
        // registered. The setter lambda captures this and goes through setCount, so a set by name
        // emits CountChanged just as a direct call does.
        countRegistered_ =
            registerProperty<PropertyCounter>("Count", &count_, [this](const int& v) { setCount(v); });
    }
    int count() const { return count_; }
    void setCount(int value)
    {
        // An equal value returns before the signal: setting 7 on a fresh object would emit
        // nothing, while the 2 and then 5 used below emit once per change.
        if (value == count_) {
            return;
        }
        count_ = value;
        CountChanged(value);
    }
    void CountChanged(int value)
    {
        emitSignalByNameAndKey("CountChanged", RySignalKey::of(&PropertyCounter::CountChanged), value);
    }

private:
    int count_ = 7;
    bool countRegistered_ = false;
};

namespace {


// Collects the logger's lines that mention `needle` while alive.
class PropertyLogLines {
public:
    explicit PropertyLogLines(std::string needle) : needle_(std::move(needle))
    {
        // The callback captures this, so the destructor has to remove it by id before lines and
        // needle_ go away. Lines logged before this point are not collected, which is why the
        // tests build the collector ahead of the call they watch.
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            if (line.find(needle_) != std::string::npos) {
                lines.push_back(line);
            }
        });
    }
    ~PropertyLogLines() { RyLogger::instance().removeCallback(id_); }
    std::vector<std::string> lines;

private:
    std::string needle_;
    std::int64_t id_ = 0;
};

// Restores the rules the process started with.
void restoreLoggingRules()
{
    // An empty RY_LOGGING_RULES counts as unset, and RY_DEBUG_RULES is then read in its place.
    const char* rules = std::getenv("RY_LOGGING_RULES");
    RyLogger::instance().parseRules(rules != nullptr && rules[0] != '\0' ? rules : std::getenv("RY_DEBUG_RULES"));
}

TEST(RyObjectPropertyTest, ReadTable)
{
    struct Case {
        const char* name;
        const char* property;
        bool dynamicToo;
        bool found;
        int value;
    };
    const Case cases[] = {
        {"declared", "Count", false, true, 7},
        {"dynamic only", "Extra", true, true, 99},
        {"declared hides the dynamic one", "Count", true, true, 7},
        {"missing", "Nothing", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyCounter object;
        if (c.dynamicToo) {
            // Written straight into the map, past the checked set. The value 99 differs from the
            // declared 7, so the value read back tells which store answered.
            object.dynamicProperties()[c.property] = RyAny(99);
        }
        PropertyLogLines log("Property not found: ");
        const RyAny value = object.property(c.property);
        // This runs while the collector is alive, so the one line expected in the missing row also
        // shows that hasProperty added none.
        EXPECT_EQ(object.hasProperty(c.property), c.found);
        EXPECT_EQ(value.isEmpty(), !c.found);
        if (c.found) {
            EXPECT_EQ(value.toInt(), c.value);
            EXPECT_TRUE(log.lines.empty());
        } else {
            // An ASSERT, because the next check indexes lines[0].
            ASSERT_EQ(log.lines.size(), 1u);
            EXPECT_NE(log.lines[0].find("[ry.core.object.ryobject] Property not found: Nothing"), std::string::npos)
                << log.lines[0];
        }
    }
    // hasProperty never logs; the category switched off silences the miss.
    PropertyCounter object;
    PropertyLogLines log("Property not found: ");
    EXPECT_FALSE(object.hasProperty("Nothing"));
    // The rules belong to the shared logger and outlast this test's objects, so they must be put
    // back before the test ends.
    RyLogger::instance().parseRules("ry.core.object.ryobject.warning=false");
    EXPECT_TRUE(object.property("Nothing").isEmpty());
    restoreLoggingRules();
    EXPECT_TRUE(log.lines.empty());
}

TEST(RyObjectPropertyTest, CheckedSetRefusesWhatItCannotConvert)
{
    PropertyCounter object;
    int emissions = 0;
    RyObject::connectLambda(&object, &PropertyCounter::CountChanged, [&emissions](int) { ++emissions; });
    {
        PropertyLogLines log("Property type mismatch: ");
        EXPECT_FALSE(object.setProperty("Count", RyAny(std::vector<std::uint8_t>{1, 2})));
        EXPECT_FALSE(object.setProperty("Unknown", RyAny(3)));
        EXPECT_FALSE(object.setProperty("Count", RyAny()));
        EXPECT_EQ(object.count(), 7);
        EXPECT_EQ(emissions, 0);
        // Three refusals give three lines. The unknown name gets the mismatch text too, not a
        // message of its own, and an empty RyAny is refused like a wrong type.
        ASSERT_EQ(log.lines.size(), 3u);
        EXPECT_NE(log.lines[0].find("Property type mismatch: Count"), std::string::npos);
        EXPECT_NE(log.lines[1].find("Property type mismatch: Unknown"), std::string::npos);
    }
    EXPECT_TRUE(object.setProperty("Count", RyAny(2LL))) << "a long long converts to the registered int";
    EXPECT_EQ(object.count(), 2);
    EXPECT_EQ(emissions, 1);
    EXPECT_TRUE(object.setProperty("Count", RyAny(5)));
    EXPECT_EQ(object.count(), 5);
    EXPECT_EQ(emissions, 2);
    EXPECT_EQ(object.propertyOwners().at("Count"), "PropertyCounter");
}

}  // namespace
