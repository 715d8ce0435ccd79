// The one spelling of a C++ type's name.
//
// The variant holder, the property tables and the inter-process type ids all
// key on this text, so it must be the same everywhere in a process and across
// processes built from the same sources: the demangled typeid name, e.g.
// "RyString", "int", "std::vector<int, std::allocator<int> >". Framework
// classes live in the global namespace, so their names carry no prefix.
// Thread-safe; the returned reference stays valid for the life of the process.
#pragma once

#include <string>
#include <typeinfo>

namespace ry::plat {

// Demangles a typeid name; answers the input unchanged when it cannot.
std::string demangleTypeName(const char* mangled);

// Cached demangled name of `info` (one cache entry per type).
const std::string& typeName(const std::type_info& info);

template <typename T>
const std::string& typeNameOf()
{
    static const std::string& name = typeName(typeid(T));
    return name;
}

}  // namespace ry::plat
