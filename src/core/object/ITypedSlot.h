// ITypedSlot: a slot that accepts one argument list.
//
// Args are the signal's parameter types without reference and const (a
// signal taking const RyString& has slots over RyString). An emission only
// calls a slot that is, at run time, an ITypedSlot over exactly its own
// argument types; a slot made for another list is never called.
#pragma once

#include "core/object/ISlotBase.h"

template <typename... Args>
class ITypedSlot : public ISlotBase {
public:
    // Runs the slot with the arguments, which stay valid for the call only.
    // They are passed on by const reference: a callable taking one by value
    // makes the only copy.
    virtual void invoke(const Args&... args) = 0;

    // `slot` as a slot over exactly Args, null when it is null or takes
    // another list. Every delivery asks, so this compares the type recorded
    // at construction (one pointer compare when the type information is
    // merged, the name otherwise) instead of walking the class hierarchy.
    static ITypedSlot* over(ISlotBase* slot) noexcept
    {
        if (slot == nullptr) {
            return nullptr;
        }
        const std::type_info* list = slot->argumentList();
        if (list == nullptr || (list != &typeid(ITypedSlot) && *list != typeid(ITypedSlot))) {
            return nullptr;
        }
        return static_cast<ITypedSlot*>(slot);
    }

protected:
    ITypedSlot() noexcept : ISlotBase(&typeid(ITypedSlot)) {}
};
