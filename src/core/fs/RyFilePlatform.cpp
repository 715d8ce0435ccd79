#include "core/fs/RyFilePlatform.h"

#include "core/fs/RyLinuxFilePlatform.h"

RyFilePlatform::~RyFilePlatform() = default;

RyFilePlatform& RyFilePlatform::instance()
{
    // Never destroyed, so static destructors and exit handlers can still copy.
    static RyFilePlatform* const platform = new RyLinuxFilePlatform;
    return *platform;
}
