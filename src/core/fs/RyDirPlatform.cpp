#include "core/fs/RyDirPlatform.h"

#include "core/fs/RyLinuxDirPlatform.h"

RyDirPlatform::~RyDirPlatform() = default;

RyDirPlatform& RyDirPlatform::instance()
{
    // Never destroyed, so static destructors and exit handlers can still use it.
    static RyDirPlatform* const platform = new RyLinuxDirPlatform;
    return *platform;
}
