// ISlot: a typed slot bound to a receiver class (void for none).
//
// receiver() is target() seen as an RyObject; invoke() calls call() with
// target() and the arguments.
#pragma once

#include "core/object/ITypedSlot.h"

#include <type_traits>

template <typename Receiver, typename... Args>
class ISlot : public ITypedSlot<Args...> {
public:
    RyObject* receiver() const override
    {
        if constexpr (std::is_void_v<Receiver>) {
            return nullptr;
        } else {
            return static_cast<RyObject*>(target());
        }
    }

    void invoke(const Args&... args) override { call(target(), args...); }

    // Runs the held callable with the arguments; the receiver is not passed on.
    virtual void call(Receiver* receiver, const Args&... args) = 0;

    // The typed receiver, null without one.
    virtual Receiver* target() const = 0;
};
