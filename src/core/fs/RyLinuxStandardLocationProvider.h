// The Linux provider of standard folders: the XDG base and user directories,
// HOME (or the account's home) and TMPDIR, read on every call. The provider
// numbers and what each answers are listed in
// core/platform/fs/StandardFolders.h (0-5 user folders, 6 home, 7 temporary
// ending in '/', 8/10/12 config, 9 data, 11 cache, 24-27 application menus,
// 30 fonts, any other the desktop). Stateless; safe on any thread.
#pragma once

#include "core/fs/RyStandardLocationProvider.h"

class RyLinuxStandardLocationProvider : public RyStandardLocationProvider {
public:
    RyString location(int providerNumber) const override;
    RyString convertPath(const RyString& path, int form) const override;
};
