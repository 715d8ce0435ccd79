// ry::ipc::detail::PayloadApplier: hands a decoded record to a callback with
// its fields in record order: integers and bools by value, each text as a
// fresh copy (the record is left as it was, whatever the callback does with
// its arguments).
#pragma once

#include <tuple>
#include <utility>

namespace ry::ipc::detail {

struct PayloadApplier {
    template <typename Callback, typename... Fields>
    static void apply(Callback& callback, const std::tuple<Fields...>& record)
    {
        std::apply([&callback](const Fields&... fields) { callback(Fields(fields)...); }, record);
    }
};

}  // namespace ry::ipc::detail
