/*
 * Checks how readable class names are derived, first from literal type-name strings and then from
 * live objects. The string tables cover names with and without a leading keyword, so the
 * expectations do not depend on how one compiler spells types. The object test then compares
 * className and classHierarchy for a plain object, a two-level subclass and a template instance
 * built from the classes declared here.
 */
#include "core/object/RyClassName.h"

#include "core/object/RyObject.h"

#include <gtest/gtest.h>

#include <string>

// Test classes live in the global namespace, as framework classes do.
class ClassNameLevelOne : public RyObject {
public:
    RY_OBJECT_CLASS(ClassNameLevelOne, RyObject)
};

class ClassNameLevelTwo : public ClassNameLevelOne {
public:
    RY_OBJECT_CLASS(ClassNameLevelTwo, ClassNameLevelOne)
};

// Two parameters put a comma and a blank inside the class name, which keyword removal must leave
// alone.
template <typename A, typename B>
class ClassNameBox : public RyObject {
public:
    RY_OBJECT_CLASS(ClassNameBox, RyObject)
};

struct ClassNameArgument {};

TEST(RyClassNameTest, TypeNameWithoutKeyword)
{
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    // The cut comes after the first blank: "class Box<class A,int>" loses its leading "class " but
    // keeps the inner one. Null gives an empty name, as empty text does.
    const Case cases[] = {
        {"no blank", "int", "int"},
        {"class keyword", "class RyObject", "RyObject"},
        {"only the first blank counts", "class Box<class A,int>", "Box<class A,int>"},
        {"empty", "", ""},
        {"null", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(typeNameWithoutKeyword(c.input), c.expected);
    }
}

TEST(RyClassNameTest, ClassNameFromTypeName)
{
    struct Case {
        const char* name;
        const char* input;
        const char* expected;
    };
    // Unlike in the table above, a blank alone is no reason to cut: "Box<int, char>" stays whole,
    // and "classy" stays because no blank follows "class".
    const Case cases[] = {
        {"demangled name", "RyObject", "RyObject"},
        {"class keyword", "class RyFile", "RyFile"},
        {"struct keyword", "struct RyPoint", "RyPoint"},
        {"template with a blank", "Box<int, char>", "Box<int, char>"},
        {"keyword and template", "class Box<class A,int>", "Box<class A,int>"},
        {"keyword-like prefix kept", "classy", "classy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classNameFromTypeName(c.input), c.expected);
    }
}

TEST(RyClassNameTest, ClassNameAndHierarchy)
{
    RyObject plain;
    ClassNameLevelTwo two;
    ClassNameBox<int, ClassNameArgument> box;
    // Reading through a base reference shows that the name follows the object's dynamic type, not
    // the static one.
    const RyObject& viaBase = two;

    struct Case {
        const char* name;
        const RyObject* object;
        RyString className;
        RyList<RyString> hierarchy;
    };
    // Hierarchies run from the most derived class to RyObject, which is included.
    const Case cases[] = {
        {"RyObject", &plain, "RyObject", {"RyObject"}},
        {"two-level subclass", &viaBase, "ClassNameLevelTwo", {"ClassNameLevelTwo", "ClassNameLevelOne", "RyObject"}},
        {"class template with two arguments", &box, "ClassNameBox<int, ClassNameArgument>",
         {"ClassNameBox<int, ClassNameArgument>", "RyObject"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.object->className(), c.className);
        EXPECT_EQ(c.object->classHierarchy(), c.hierarchy);
    }
    EXPECT_EQ(classNameText<ClassNameLevelOne>(), "ClassNameLevelOne");
}
