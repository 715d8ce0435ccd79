/*
 * Looks folders up by number through ry::plat and converts separators for forms 0 to 3; with
 * another form the path comes back as given.
 */
#include "core/fs/RyLinuxStandardLocationProvider.h"

#include "core/platform/fs/PathNames.h"
#include "core/platform/fs/StandardFolders.h"

RyString RyLinuxStandardLocationProvider::location(int providerNumber) const
{
    return RyString(ry::plat::standardFolder(providerNumber));
}

RyString RyLinuxStandardLocationProvider::convertPath(const RyString& path, int form) const
{
    if (form < 0 || form > 3)
        return path;
    return RyString(ry::plat::toNativeSeparators(path.view()));
}
