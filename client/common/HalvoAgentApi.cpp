/*
 * Builds the interface table from kMethods, so its names, order and type ids follow that one list.
 */
#include "client/common/HalvoAgentApi.h"

#include "core/remote/TypeIdentity.h"

namespace halvo::api {

std::uint64_t requestTypeId(MethodShape shape)
{
    using Id = std::uint64_t;
    using Pid = std::uint32_t;
    // The first RyString is the client name, so None still has one text and ThreeTexts has four.
    // The types must keep the order of the record's fields.
    switch (shape) {
    case MethodShape::None:
        return ry::ipc::payloadTypeId<Id, Pid, RyString>();
    case MethodShape::OneText:
        return ry::ipc::payloadTypeId<Id, Pid, RyString, RyString>();
    case MethodShape::TwoTexts:
        return ry::ipc::payloadTypeId<Id, Pid, RyString, RyString, RyString>();
    case MethodShape::ThreeTexts:
        return ry::ipc::payloadTypeId<Id, Pid, RyString, RyString, RyString, RyString>();
    case MethodShape::TextsFlag:
        return ry::ipc::payloadTypeId<Id, Pid, RyString, RyString, RyString, bool>();
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

ry::ipc::RemoteInterfaceTable interfaceTable()
{
    ry::ipc::RemoteInterfaceTable table;
    for (const MethodSpec& method : kMethods)
        table.append({RyString(method.name), requestTypeId(method.shape)});
    return table;
}

}  // namespace halvo::api
