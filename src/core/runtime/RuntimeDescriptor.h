// RuntimeDescriptor: how one application names itself to runtime observers.
//
// A value, built by RyCoreApplication::runtimeDescriptor(); copies are
// independent and usable on any thread.
#pragma once

#include "core/types/RyString.h"

#include <cstdint>

struct RuntimeDescriptor {
    std::uint64_t instanceNumber = 0;
    std::uint64_t threadHash = 0;
    RyString role;   // "core" when the application's role is empty
    RyString label;  // when empty: role + " runtime #" + instance number
    std::int64_t tag = 0;
    bool gui = false;  // set by an application that also pumps window input
    bool flag = false;  // the flag given with the role (setRuntimeRole(role, flag))

    // Applies the two defaults above to the given settings.
    static RuntimeDescriptor describe(std::uint64_t instanceNumber, std::uint64_t threadHash, const RyString& role,
                                      const RyString& label, std::int64_t tag);
};

inline bool operator==(const RuntimeDescriptor& a, const RuntimeDescriptor& b)
{
    return a.instanceNumber == b.instanceNumber && a.threadHash == b.threadHash && a.role == b.role &&
           a.label == b.label && a.tag == b.tag && a.gui == b.gui && a.flag == b.flag;
}
