#include "core/runtime/RyIoDispatcher.h"

RyIoDispatcher::~RyIoDispatcher()
{
    stop();
}

void RyIoDispatcher::stop()
{
    stopping_.store(true, std::memory_order_release);
}
