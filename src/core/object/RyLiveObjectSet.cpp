/*
 * Keeps the table of live objects, each object's own serial copy and the removal count in step,
 * under the exclusive lock its callers hold.
 */
#include "core/object/RyLiveObjectSet.h"

#include "core/object/RyObject.h"

RyLiveObjectSet& RyLiveObjectSet::instance()
{
    static RyLiveObjectSet* const set = new RyLiveObjectSet;
    return *set;
}

void RyLiveObjectSet::enterLocked(RyObject* object, std::uint64_t serial)
{
    objects[object] = serial;
    object->liveSerial_.store(serial, std::memory_order_release);
}

void RyLiveObjectSet::leaveLocked(RyObject* object)
{
    // Only a call that really erased an entry raises the count.
    if (objects.erase(object) != 0) {
        object->liveSerial_.store(0, std::memory_order_release);
        departures.fetch_add(1, std::memory_order_release);
    }
}

RyLiveObjectSet::Objects::iterator RyLiveObjectSet::leaveLocked(Objects::iterator it)
{
    // Every key is the address of an RyObject entered by its constructor.
    auto* object = static_cast<RyObject*>(const_cast<void*>(it->first));
    // Writes into the object, so its memory must still be valid here.
    object->liveSerial_.store(0, std::memory_order_release);
    departures.fetch_add(1, std::memory_order_release);
    return objects.erase(it);
}
