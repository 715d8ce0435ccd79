// SlotFunction: a slot without receiver that holds one callable.
//
// It is never skipped or removed because an object died, and Auto always
// delivers it on the emitting thread. Calling it with an empty callable throws
// std::bad_function_call.
#pragma once

#include "core/object/ISlot.h"

#include <functional>
#include <utility>

template <typename... Args>
class SlotFunction : public ISlot<void, Args...> {
public:
    explicit SlotFunction(std::function<void(const Args&...)> callable) : callable_(std::move(callable)) {}

    void call(void* /*receiver*/, const Args&... args) override { callable_(args...); }
    void* target() const override { return nullptr; }

private:
    std::function<void(const Args&...)> callable_;
};
