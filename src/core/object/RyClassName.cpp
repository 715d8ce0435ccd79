#include "core/object/RyClassName.h"

#include <cstring>
#include <string_view>

RyString typeNameWithoutKeyword(const char* typeName)
{
    if (typeName == nullptr) {
        return RyString();
    }
    const char* blank = std::strchr(typeName, ' ');
    if (blank == nullptr) {
        return RyString(typeName);
    }
    return RyString(blank + 1);
}

RyString classNameFromTypeName(const std::string& typeName)
{
    // MSVC's type information spells "class X" / "struct X"; the demangled
    // g++ name has no keyword. Either way the result is the declared name.
    for (std::string_view keyword : {std::string_view("class "), std::string_view("struct ")}) {
        if (typeName.compare(0, keyword.size(), keyword) == 0) {
            return RyString(typeName.substr(keyword.size()));
        }
    }
    return RyString(typeName);
}
