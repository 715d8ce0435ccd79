/*
 * Keeps one process-wide flag object, created on first use.
 */
#include "core/gui/platform/RyGdiPlusEngine.h"

RyGdiPlusEngine& RyGdiPlusEngine::instance()
{
    static RyGdiPlusEngine engine;
    return engine;
}

RyGdiPlusEngine::~RyGdiPlusEngine()
{
    shutdown();
}
