// The folders an application uses for documents, data, configuration, cache
// and temporary files, by location id.
//
// Every operation is static. Folders come from the process-wide provider
// (RyLinuxStandardLocationProvider: XDG directories, HOME, TMPDIR) and are
// read again on every call, so changes of the environment show at once.
// Entries use '/' and, except Temporary and Runtime (which end in '/'), carry
// no trailing separator. Nothing is created outside test mode, nothing is
// logged or thrown. Callers append their own organisation and application
// folders.
//
// Locations and their lists on Linux (duplicates left out, byte-exact):
//   Desktop, Documents, Pictures, Music, Videos, Downloads: the user folder
//   Applications: <data>/applications, /usr/local/share/applications,
//                 /usr/share/applications
//   Fonts: <data>/fonts, /usr/local/share/fonts, /usr/share/fonts
//   Home and ids outside 0-16: home
//   Temporary, Runtime: the temporary folder, ending in '/'
//   Data, ApplicationData, ApplicationConfig: config, data
//   Config: config;  ApplicationLocalData: data;  Cache: cache, data
// where config, data and cache are $XDG_CONFIG_HOME, $XDG_DATA_HOME and
// $XDG_CACHE_HOME when absolute, else ~/.config, ~/.local/share, ~/.cache.
// A list whose folders all answer empty falls back to config; it is empty
// only when even that is missing (no home can be found).
//
// Test mode (testMode() = true, process-wide) redirects every location to
// "<base>/<display name>", created when missing, where <base> is a private
// folder (mode 0700) made once per process with mkdtemp as
// "<Temporary>/RyStandardPathsTest-XXXXXX" (else under Home, else under the
// current directory). When no base can be made, every list is empty.
//
// Threads: the operations may be called from any thread. Switch test mode on
// the main thread before other threads read locations.
#pragma once

#include "core/types/RyList.h"
#include "core/types/RyString.h"

class RyStandardLocationProvider;

class RyStandardPaths {
public:
    enum StandardLocation {
        Desktop = 0,
        Documents = 1,
        Pictures = 2,
        Music = 3,
        Videos = 4,
        Downloads = 5,
        Applications = 6,
        Fonts = 7,
        Home = 8,
        Temporary = 9,
        Data = 10,
        Config = 11,
        ApplicationData = 12,
        ApplicationConfig = 13,
        ApplicationLocalData = 14,
        Cache = 15,
        Runtime = 16,
    };

    // The folders of `location` (any int; unknown ids answer home), distinct,
    // in the order above; empty only on a system without a home.
    static RyList<RyString> standardLocations(int location);

    // The first entry of standardLocations; empty text when there is none.
    // The folder is not created (outside test mode).
    static RyString writableLocation(int location);

    // "Desktop", "Documents", "Pictures", "Music", "Videos", "Downloads",
    // "Applications", "Fonts", "Home", "Temporary", "Data", "Config",
    // "Application Data", "Application Config", "Application Local Data",
    // "Cache", "Runtime" for 0 to 16; "Unknown" for any other id.
    static RyString locationName(int location);

    // `name` alone when `folder` is empty, `folder` alone when `name` is
    // empty, otherwise folder + "/" + name, the "/" left out when `folder`
    // already ends with '/' or '\'.
    static RyString joinPath(const RyString& folder, const RyString& name);

    // The process-wide test-mode switch (off at start).
    static bool isTestModeEnabled();
    static bool& testMode();

    // `path` with every '\' turned into '/' (provider form 0); empty text
    // unchanged.
    static RyString toNativePath(const RyString& path);

    // Direct calls of the provider's two operations.
    static RyString providerLocation(int providerNumber);
    static RyString convertPath(const RyString& path, int form);

    // The process-wide provider, created on first use (thread-safe), never
    // destroyed.
    static const RyStandardLocationProvider& provider();

private:
    static RyList<RyString> locationsOutsideTestMode_(int location);
    static RyString primaryLocation_(int location);
    static void extraLocations_(int location, RyList<RyString>& list);
    static void appendUnique_(RyList<RyString>& list, const RyString& folder);
    static void addProviderLocation_(RyList<RyString>& list, int providerNumber);
    static const RyString& testBase_();
    static bool ensurePathExists_(const RyString& path);
    static RyString environmentValue_(const RyString& name);
};
