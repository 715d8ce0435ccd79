// The identity of a payload signature: its type id, written into shared
// mappings and registry entries and compared by the other side before it uses
// a channel, and its type name, shown beside the id.
//
// Both come from canonical texts built from a fixed table of argument names,
// never from the compiler's own spelling, because every program of the system
// (whatever compiler built it) must compute the same ids. The spellings
// "unsigned __int64" and "class RyString" stay exactly as they are for that
// reason. Supported argument types: std::uint64_t, std::uint32_t,
// std::int32_t, bool and RyString.
//
// Thread-safe: each signature's id and name are computed once, at first use.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace ry::ipc::detail {

template <typename T>
struct IpcArgName;  // only the five wire types below have a name

template <>
struct IpcArgName<std::uint64_t> {
    static constexpr const char* value = "unsigned __int64";
};
template <>
struct IpcArgName<std::uint32_t> {
    static constexpr const char* value = "unsigned int";
};
template <>
struct IpcArgName<std::int32_t> {
    static constexpr const char* value = "int";
};
template <>
struct IpcArgName<bool> {
    static constexpr const char* value = "bool";
};
template <>
struct IpcArgName<RyString> {
    static constexpr const char* value = "class RyString";
};

// The argument names joined by single commas, no blanks.
template <typename... Args>
std::string ipcJoinedArgNames()
{
    std::string joined;
    ((joined += (joined.empty() ? "" : ","), joined += IpcArgName<std::remove_cvref_t<Args>>::value), ...);
    return joined;
}

// "unsigned __int64 __cdecl ry::ipc::detail::type_id<" + names + ">(void)".
template <typename... Args>
std::string typeIdText()
{
    return "unsigned __int64 __cdecl ry::ipc::detail::type_id<" + ipcJoinedArgNames<Args...>() + ">(void)";
}

// ryFnv1a64 of typeIdText, computed once per signature and process.
template <typename... Args>
std::uint64_t type_id()
{
    static const std::uint64_t id = ryFnv1a64(typeIdText<Args...>());
    return id;
}

// "class RyString __cdecl ry::ipc::detail::type_name<" + names + ">(void)",
// used exactly as built.
template <typename... Args>
RyString type_name()
{
    static const RyString name(
        std::string("class RyString __cdecl ry::ipc::detail::type_name<" + ipcJoinedArgNames<Args...>() + ">(void)"));
    return name;
}

}  // namespace ry::ipc::detail

namespace ry::ipc {

// The type id the remote layer writes for a channel of these payload types;
// a program that names a channel's signature itself (a request shape it
// checks against the registry) uses this value.
template <typename... Args>
std::uint64_t payloadTypeId()
{
    return detail::type_id<Args...>();
}

}  // namespace ry::ipc
