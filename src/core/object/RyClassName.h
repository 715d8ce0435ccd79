// Class names of framework classes, for run-time type tests by name.
//
// className() of every RyObject class is exactly its declared name
// ("RyObject", "RyFile", "Box<int, char>"), computed once per process from the
// platform's canonical type name and then only copied. Safe on any thread.
//
// A class C deriving from B takes part by writing, in its public section,
//     RY_OBJECT_CLASS(C, B)
// which overrides className() with classNameText<C>() and classHierarchy()
// with B's list (B's version, called non-virtually) with C's name in front.
#pragma once

#include "core/platform/text/TypeName.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

// The text after the first blank of a type name ("class RyFile" -> "RyFile");
// a text without blank is answered whole, null gives the empty text. Only the
// first blank counts, so keywords inside a template's argument list stay.
RyString typeNameWithoutKeyword(const char* typeName);

// The declared class name in a canonical type name: a leading "class " or
// "struct " is dropped, nothing else, so a name is never cut at a blank
// inside a template argument list.
RyString classNameFromTypeName(const std::string& typeName);

// The class name of C, computed on first use and kept until process exit;
// each call answers a copy.
template <typename C>
RyString classNameText()
{
    static const RyString name = classNameFromTypeName(ry::plat::typeNameOf<C>());
    return name;
}

// C's class hierarchy: Base's list (called non-virtually on `self`) with C's
// name inserted at the front.
template <typename C, typename Base>
RyList<RyString> classHierarchyOf(const C* self)
{
    RyList<RyString> names = self->Base::classHierarchy();
    names.insert(0, classNameText<C>());
    return names;
}

#define RY_OBJECT_CLASS(Class, Base)                                                     \
    RyString className() const override { return ::classNameText<Class>(); }            \
    RyList<RyString> classHierarchy() const override                                    \
    {                                                                                    \
        return ::classHierarchyOf<Class, Base>(this);                                    \
    }
