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
};
