#include "core/object/RyLiveObjectSet.h"

RyLiveObjectSet& RyLiveObjectSet::instance()
{
    static RyLiveObjectSet* const set = new RyLiveObjectSet;
    return *set;
}
