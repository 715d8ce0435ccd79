#include "core/fs/RyFileInfoPlatform.h"

#include "core/fs/RyLinuxFileInfoPlatform.h"

RyFileInfoPlatform::~RyFileInfoPlatform() = default;

RyFileInfoPlatform& RyFileInfoPlatform::instance()
{
    // Never destroyed, so static destructors and exit handlers can still use it.
    static RyFileInfoPlatform* const platform = new RyLinuxFileInfoPlatform;
    return *platform;
}
