/*
 * Stamps a slot with its receiver's serial, looked up through RyObject.
 */
#include "core/object/ISlotBase.h"

#include "core/object/RyObject.h"

ISlotBase::~ISlotBase() = default;

void ISlotBase::recordReceiver(const RyObject* receiver)
{
    receiverSerial_ = RyObject::serialOf(receiver);
}
