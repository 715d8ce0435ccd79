/*
 * Scales the platform's 100 ns wall clock down to Unix milliseconds.
 */
#include "server/coord/CoordClock.h"

#include "core/platform/clock/Clock.h"

std::int64_t CoordClock::nowMs() const
{
    return ry::plat::wallClock100ns() / 10000;
}
