/*
 * Checks that a cached list of class names keeps up with an object whose class name changes while
 * it is being constructed. The base constructor asks the cache for the names and stores the
 * answer. The test then asks again on the finished object and compares the list, the rebuilt flag
 * and the build count.
 */
#include "core/gui/style/RyStyleClassNameCache.h"

#include "core/gui/style/RyStyleSheet.h"
#include "core/object/RyObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A base whose constructor reads its style, as a widget's setGeometry does,
// and a subclass styled by its own name.
class StyleCacheBase : public RyObject {
public:
    RY_OBJECT_CLASS(StyleCacheBase, RyObject)
    StyleCacheBase()
    {
        // C++ treats the object as a StyleCacheBase until this body ends, even when a
        // StyleCacheDerived is being made, so the list built here cannot start with the subclass.
        bool rebuilt = false;
        namesSeenInConstructor = cache.namesFor(*this, &rebuilt);
        rebuiltInConstructor = rebuilt;
    }
    RyStyleClassNameCache cache;
    RyList<RyString> namesSeenInConstructor;
    bool rebuiltInConstructor = false;
};

class StyleCacheDerived : public StyleCacheBase {
public:
    RY_OBJECT_CLASS(StyleCacheDerived, StyleCacheBase)
};

namespace {

std::vector<std::string> cacheNames(const RyList<RyString>& list)
{
    std::vector<std::string> out;
    for (const RyString& s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

TEST(RyStyleClassNameCacheTest, ListFollowsTheClassNameAfterConstruction)
{
    StyleCacheDerived widget;
    EXPECT_TRUE(widget.rebuiltInConstructor);
    EXPECT_EQ(cacheNames(widget.namesSeenInConstructor),
              (std::vector<std::string>{"StyleCacheBase", "RyObject", "RyWidget"}));

    bool rebuilt = false;
    const RyList<RyString>& names = widget.cache.namesFor(widget, &rebuilt);
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(cacheNames(names),
              (std::vector<std::string>{"StyleCacheDerived", "StyleCacheBase", "RyObject", "RyWidget"}));
    RyStyleSheet sheet;
    sheet.parse("StyleCacheDerived { color: mine } StyleCacheBase { color: base }");
    // The nearer class wins although the base rule comes later in the sheet.
    EXPECT_EQ(sheet.lookup(names, "", 0, "color"), "mine");

    // Later reads keep the list.
    widget.cache.namesFor(widget, &rebuilt);
    EXPECT_FALSE(rebuilt);
    // One build came from the constructor and one from the first read above; the repeated read
    // adds none.
    EXPECT_EQ(widget.cache.TEST_buildCount(), 2);
    widget.cache.reset();
    widget.cache.namesFor(widget, &rebuilt);
    EXPECT_TRUE(rebuilt);
    EXPECT_EQ(widget.cache.TEST_buildCount(), 3);
}
