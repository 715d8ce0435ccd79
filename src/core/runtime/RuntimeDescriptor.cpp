/*
 * Builds a descriptor from raw settings, replacing an empty role or label by its default.
 */
#include "core/runtime/RuntimeDescriptor.h"

#include <string>

RuntimeDescriptor RuntimeDescriptor::describe(std::uint64_t instanceNumber, std::uint64_t threadHash,
                                              const RyString& role, const RyString& label, std::int64_t tag)
{
    RuntimeDescriptor descriptor;
    descriptor.instanceNumber = instanceNumber;
    descriptor.threadHash = threadHash;
    descriptor.role = role.isEmpty() ? RyString("core") : role;
    // The role must be settled first: an empty role and label with instance number 3 give "core
    // runtime #3".
    descriptor.label = label.isEmpty()
                           ? RyString(descriptor.role.toStdString() + " runtime #" + std::to_string(instanceNumber))
                           : label;
    descriptor.tag = tag;
    return descriptor;
}
