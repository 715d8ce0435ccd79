/*
 * Routes both calls by the constant mode_, so an unlock reaches the member that lock took.
 */
#include "core/base/RyMutex.h"

void RyMutex::lock()
{
    if (mode_ == 1)
        recursive_.lock();
    else
        gate_.lock();
}

void RyMutex::unlock()
{
    if (mode_ == 1)
        recursive_.unlock();
    else
        gate_.unlock();
}
