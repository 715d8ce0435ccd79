/*
 * Turns a location id into an ordered list of distinct folders, driven by a table of provider
 * numbers. Outside test mode the primary folder goes in first, then the further ones, each
 * converted to '/' form and dropped when empty or already listed; writableLocation simply takes
 * the head of that list, so table order decides where callers write. In test mode the table is
 * bypassed and the id's display name becomes a subfolder of one base made once per process. The
 * only state kept here is the provider, the test switch and that base.
 */
#include "core/fs/RyStandardPaths.h"

#include "core/fs/RyDirPlatform.h"
#include "core/fs/RyLinuxStandardLocationProvider.h"
#include "core/platform/fs/StandardFolders.h"

#include <string>

namespace {

// One location's recipe. Only the first furtherCount entries of further are read, so the count
// must match the numbers listed. Repeating the first number is harmless because appendUnique_
// drops the second copy: {12, {12, 9}, 2} gives the folders of 12 and 9.
struct LocationRow {
    int first;            // provider number of the first folder
    int further[4];       // provider numbers of further folders
    int furtherCount;
};

// Indexed by location id 0-16; the order of the numbers is the order of the
// resulting list.
constexpr LocationRow kLocationTable[] = {
    {0, {}, 0},               // Desktop
    {1, {}, 0},               // Documents
    {4, {}, 0},               // Pictures
    {3, {}, 0},               // Music
    {5, {}, 0},               // Videos
    {2, {}, 0},               // Downloads
    {24, {24, 25, 26, 27}, 4},// Applications
    {30, {}, 0},              // Fonts (further folders: the system's font folders)
    {6, {}, 0},               // Home
    {7, {}, 0},               // Temporary
    {8, {8, 9, 10}, 3},       // Data
    {12, {}, 0},              // Config
    {8, {10, 9}, 2},          // Application Data
    {12, {12, 9}, 2},         // Application Config
    {9, {9}, 1},              // Application Local Data
    {11, {11, 9}, 2},         // Cache
    {7, {}, 0},               // Runtime
};
constexpr int kLocationCount = static_cast<int>(sizeof kLocationTable / sizeof kLocationTable[0]);
constexpr int kHomeProvider = 6;
// Last resort of locationsOutsideTestMode_, used when none of a location's own numbers answers.
constexpr int kRoamingProvider = 8;

RyString firstOf(const RyList<RyString>& list)
{
    return list.isEmpty() ? RyString() : list[0];
}

// Display names, which double as folder names under the test base. They are indexed like
// kLocationTable and the StandardLocation enum.
constexpr const char* kLocationNames[] = {
    "Desktop", "Documents", "Pictures", "Music", "Videos", "Downloads",
    "Applications", "Fonts", "Home", "Temporary", "Data", "Config",
    "Application Data", "Application Config", "Application Local Data", "Cache", "Runtime",
};
// Only the lengths are compared. A new id also needs its row and its name at the index equal to
// its enum value, or lookups answer for the wrong location.
static_assert(sizeof kLocationNames / sizeof kLocationNames[0] == kLocationCount);

}  // namespace

const RyStandardLocationProvider& RyStandardPaths::provider()
{
    // Deliberately never deleted, so code running in static destructors at exit can still ask for
    // folders.
    static const RyStandardLocationProvider* const instance = new RyLinuxStandardLocationProvider;
    return *instance;
}

RyList<RyString> RyStandardPaths::standardLocations(int location)
{
    if (!isTestModeEnabled())
        return locationsOutsideTestMode_(location);

    RyList<RyString> list;
    const RyString& base = testBase_();
    if (base.isEmpty())
        return list;
    // Ids outside the table all share the folder "Unknown" here, whereas outside test mode they
    // answer home.
    const RyString folder = joinPath(base, locationName(location));
    (void)ensurePathExists_(folder);
    list.append(toNativePath(folder));
    return list;
}

RyString RyStandardPaths::writableLocation(int location)
{
    return firstOf(standardLocations(location));
}

RyString RyStandardPaths::locationName(int location)
{
    if (location < 0 || location >= kLocationCount)
        return "Unknown";
    return kLocationNames[location];
}

RyString RyStandardPaths::joinPath(const RyString& folder, const RyString& name)
{
    if (folder.isEmpty())
        return name;
    if (name.isEmpty())
        return folder;
    // Both separators count, since a folder may arrive before toNativePath has run: "/tmp/" and
    // "x" give "/tmp/x", without a doubled slash.
    const char last = folder[folder.size() - 1];
    if (last == '/' || last == '\\')
        return folder + name;
    return folder + RyDirPlatform::instance().separator() + name;
}

bool RyStandardPaths::isTestModeEnabled()
{
    return testMode();
}

bool& RyStandardPaths::testMode()
{
    // A function-local static returned by reference, so callers switch the mode by assigning to
    // the result. It is a plain bool without synchronisation.
    static bool enabled = false;
    return enabled;
}

RyString RyStandardPaths::toNativePath(const RyString& path)
{
    if (path.isEmpty())
        return path;
    return provider().convertPath(path, 0);
}

RyString RyStandardPaths::providerLocation(int providerNumber)
{
    return provider().location(providerNumber);
}

RyString RyStandardPaths::convertPath(const RyString& path, int form)
{
    return provider().convertPath(path, form);
}

RyList<RyString> RyStandardPaths::locationsOutsideTestMode_(int location)
{
    RyList<RyString> list;
    appendUnique_(list, primaryLocation_(location));
    extraLocations_(location, list);
    // Reached only when the primary and all further folders came back empty; a partly answered
    // list is left as it is.
    if (list.isEmpty())
        addProviderLocation_(list, kRoamingProvider);
    return list;
}

RyString RyStandardPaths::primaryLocation_(int location)
{
    // The bounds test comes before the table access, so any int is accepted and a negative or too
    // large id reads the home folder.
    const int number = location >= 0 && location < kLocationCount ? kLocationTable[location].first
                                                                   : kHomeProvider;
    const RyString folder = provider().location(number);
    return folder.isEmpty() ? folder : toNativePath(folder);
}

void RyStandardPaths::extraLocations_(int location, RyList<RyString>& list)
{
    // Unknown ids get no further folders, leaving home as their single entry.
    if (location < 0 || location >= kLocationCount)
        return;
    const LocationRow& row = kLocationTable[location];
    for (int i = 0; i < row.furtherCount; ++i)
        addProviderLocation_(list, row.further[i]);
    if (location == Fonts) {
        for (const std::string& folder : ry::plat::systemFontFolders())
            appendUnique_(list, toNativePath(RyString(folder)));
    }
}

void RyStandardPaths::appendUnique_(RyList<RyString>& list, const RyString& folder)
{
    if (folder.isEmpty())
        return;
    // The first occurrence keeps its place, so adding a duplicate never changes which folder
    // writableLocation picks. The scan is linear, which suits lists of a few entries.
    for (const RyString& entry : list) {
        if (entry == folder)
            return;
    }
    list.append(folder);
}

void RyStandardPaths::addProviderLocation_(RyList<RyString>& list, int providerNumber)
{
    const RyString folder = provider().location(providerNumber);
    if (!folder.isEmpty())
        appendUnique_(list, toNativePath(folder));
}

const RyString& RyStandardPaths::testBase_()
{
    // Made once with mkdtemp: a fixed name in a shared folder could be
    // created beforehand, or planted with a link, by another user.
    static const RyString base = [] {
        // These lookups must go through locationsOutsideTestMode_. standardLocations would call
        // testBase_ again in test mode, re-entering the initialiser of this same static.
        const RyString starts[] = {
            firstOf(locationsOutsideTestMode_(Temporary)),
            firstOf(locationsOutsideTestMode_(Home)),
            RyString("./"),
        };
        // The first start where a directory can be made wins. The outcome is cached either way, so
        // an empty result also stays for the rest of the process.
        for (const RyString& start : starts) {
            if (start.isEmpty())
                continue;
            const std::string made =
                ry::plat::makeUniqueDirectory(joinPath(start, "RyStandardPathsTest-").view());
            if (!made.empty())
                return toNativePath(RyString(made));
        }
        return RyString();
    }();
    return base;
}

bool RyStandardPaths::ensurePathExists_(const RyString& path)
{
    if (path.isEmpty())
        return false;
    const RyDirPlatform& dirs = RyDirPlatform::instance();
    const RyString native = toNativePath(path);
    if (dirs.isDir(native))
        return true;

    // A leading '/' starts the built path; without it the walk would build
    // the tree under the current directory.
    RyString built = native[0] == '/' ? RyString("/") : RyString();
    // Creates the path one level at a time: "/a//b" visits "/a" and then "/a/b", the empty
    // segments being skipped. The separator is added only when built does not already end in one,
    // which keeps the root from becoming "//a". A failing step stops the walk and leaves the
    // levels already made.
    for (const RyString& segment : native.split('/')) {
        if (segment.isEmpty())
            continue;
        if (!built.isEmpty() && !built.endsWith('/') && !built.endsWith('\\'))
            built += '/';
        built += segment;
        const RyString step = toNativePath(built);
        if (!dirs.isDir(step) && !dirs.mkpath(step))
            return false;
    }
    return true;
}

RyString RyStandardPaths::environmentValue_(const RyString& name)
{
    return RyString(ry::plat::environmentValue(name.view()));
}
