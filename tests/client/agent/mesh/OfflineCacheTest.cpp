/*
 * Exercises the offline cache on a real file below a test home: where it lies, what loading
 * accepts, what saving filters out and how the file is replaced. Saving and loading apply the same
 * kind of checks to members and assignments, so several tests read or write the raw bytes to see
 * one side alone. Hooks into the durable replace count, fail or kill at a chosen step. Those hooks
 * and the location source are set globally and have to be reset before the next test.
 */
#include "client/agent/mesh/OfflineCache.h"

#include "client/agent/mesh/MeshSignatureMemo.h"
#include "core/platform/fs/DurableReplace.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"
#include "core/fs/RyStandardPaths.h"
#include "support/fs/FsTestSupport.h"
#include "support/mesh/TestOfflineSigner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace ry_mesh_offline;

constexpr const char* kOrganisation = "HALVO";
constexpr const char* kApplication = "HalvoVpnAgent";

// Outlives each test, so a test that counts must set it to zero first.
std::atomic<int> cacheCreateSteps{0};

// Returning 0 lets the replace go on undisturbed. Create steps stand for rewrites, because a save
// that skips the write never reaches one.
int countCreateSteps(ry::plat::DurableReplaceStep step, std::string_view)
{
    if (step == ry::plat::DurableReplaceStep::Create)
        ++cacheCreateSteps;
    return 0;
}

// A nonzero return makes the step fail with that error, here as if the disk were full.
int failCacheWrite(ry::plat::DurableReplaceStep step, std::string_view)
{
    return step == ry::plat::DurableReplaceStep::Write ? ENOSPC : 0;
}

// SIGKILL cannot be caught, so no cleanup code runs: the temporary file is already there and the
// target has not yet been replaced. Use it only in a forked child.
int killAtCacheRename(ry::plat::DurableReplaceStep step, std::string_view)
{
    if (step == ry::plat::DurableReplaceStep::Rename)
        ::raise(SIGKILL);
    return 0;
}

// Withholds just the two application locations and passes other requests on, which forces the
// fallback to the home folder.
RyString noApplicationLocations(int location)
{
    if (location == RyStandardPaths::ApplicationConfig || location == RyStandardPaths::ApplicationData)
        return RyString();
    return RyStandardPaths::writableLocation(location);
}

RyString noLocationAtAll(int)
{
    return RyString();
}

// Both relative and ending in a slash, so the caller has to make it absolute and avoid a doubled
// separator.
RyString relativeConfigLocation(int)
{
    return "relative/config/";
}

// Installs a hook for one scope. The destructor sets no hook rather than the previous one, so
// these objects must not be nested.
class ScopedReplaceHook {
public:
    explicit ScopedReplaceHook(ry::plat::DurableReplaceFaultHook hook) { ry::plat::TEST_setDurableReplaceFaultHook(hook); }
    ~ScopedReplaceHook() { ry::plat::TEST_setDurableReplaceFaultHook(nullptr); }
};

std::string compactText(const RyJsonValue& value)
{
    return RyJsonDocument(value).toJson(0).toStdString();
}

// Supplies the test home, a signer and builders for valid records. Tests take a valid record and
// spoil one detail, so a rejection points to that detail.
class OfflineCacheTest : public ::testing::Test {
protected:
    // Spelled out by hand instead of calling offlineDataDirectory, so that the Location test
    // compares against an independent value.
    std::string folder() const { return home_.config() + "/HALVO/HalvoVpnAgent"; }
    std::string path() const { return folder() + "/mesh-offline-cache.json"; }

    // Writes raw bytes past saveOfflineCache, which would filter out the broken entries that
    // loading has to cope with.
    void writeCacheFile(const std::string& bytes)
    {
        std::filesystem::create_directories(folder());
        writeWholeFile(path(), bytes);
    }

    MeshOfflineBundle bundleFor(const RyString& clientId, const RyString& address, const RyString& hotspot = "hs-1")
    {
        return signer_.signedBundle(TestOfflineSigner::fields(clientId, address, hotspot));
    }
    RyJsonObject memberFor(const RyString& clientId, const RyString& address, const RyString& hotspot = "hs-1")
    {
        return TestOfflineSigner::memberObject(bundleFor(clientId, address, hotspot));
    }
    // The mtu and prefix arguments change only the outer record; the signed bundle inside stays
    // intact. A rejected assignment(575) is therefore due to the outer mtu.
    OfflineAssignment assignment(std::int32_t mtu = 1280, std::int32_t prefix = 24)
    {
        const MeshOfflineBundle bundle = bundleFor("self", "10.7.0.9");
        OfflineAssignment record;
        record.ip = bundle.reservedIp;
        record.subnet = bundle.subnet;
        record.gateway = bundle.gateway;
        record.prefix = prefix;
        record.mtu = mtu;
        record.offlineBundle = bundle.toSignedJson();
        return record;
    }
    // Built anew on each call. Tests compare the text of two separate calls, which works only
    // while signing the same fields gives the same signature.
    OfflineCache sampleCache()
    {
        OfflineCache cache;
        // An extra key that the cache does not know, nested to show that whole values are kept.
        RyJsonObject extra = memberFor("client-b", "10.7.0.3");
        extra.insert("custom", RyJsonValue(RyJsonObject{{"nested", RyJsonValue(7)}}));
        cache.peersByHotspot["hs-1"] = RyJsonArray{RyJsonValue(memberFor("client-a", "10.7.0.2")), RyJsonValue(extra)};
        cache.localAssignmentsByHotspot["hs-1"] = assignment();
        return cache;
    }

    ScopedHome home_{"ry_offline_cache"};
    TestOfflineSigner signer_;
};

}  // namespace

TEST_F(OfflineCacheTest, Location)
{
    EXPECT_EQ(offlineDataDirectory(kOrganisation, kApplication), folder());
    EXPECT_EQ(offlineCacheFilePath(kOrganisation, kApplication), path());
    struct Row {
        const char* input;
        const char* expected;
    };
    // Outer blanks are trimmed first, then each slash or backslash becomes an underscore: " a/b\c
    // " gives "a_b_c". A name with nothing left becomes "default".
    const Row rows[] = {{" a/b\\c ", "a_b_c"}, {" \t", "default"}, {"", "default"}, {"HALVO", "HALVO"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(sanitizePathComponent(row.input), row.expected);
    }
    EXPECT_EQ(offlineDataDirectory(" a/b ", ""), home_.config() + "/a_b/default");

    // The results are collected under each replaced source and compared only after the normal
    // source is back.
    setLocationSourceForTesting(noApplicationLocations);
    const RyString homePath = offlineCacheFilePath(kOrganisation, kApplication);
    setLocationSourceForTesting(relativeConfigLocation);
    const RyString relativeFolder = offlineDataDirectory(kOrganisation, kApplication);
    setLocationSourceForTesting(noLocationAtAll);
    const RyString nowhere = offlineCacheFilePath(kOrganisation, kApplication);
    const bool savedNowhere = saveOfflineCache(kOrganisation, kApplication, OfflineCache());
    // Null restores the normal source; without this, later tests in the process would get no
    // location.
    setLocationSourceForTesting(nullptr);
    // Without application locations the path falls back to the home root. A relative location is
    // resolved against the current directory, and with no location at all the path is empty and
    // the save fails.
    EXPECT_EQ(homePath, home_.root() + "/HALVO/HalvoVpnAgent/mesh-offline-cache.json");
    EXPECT_EQ(relativeFolder, std::filesystem::current_path().string() + "/relative/config/HALVO/HalvoVpnAgent");
    EXPECT_EQ(nowhere, "");
    EXPECT_FALSE(savedNowhere);
}

TEST_F(OfflineCacheTest, LoadEdgeTable)
{
    const RyJsonObject valid = memberFor("client-a", "10.7.0.2");
    RyJsonObject noBundle = valid;
    noBundle.remove("offlineBundle");
    RyJsonObject otherAddress = valid;
    otherAddress.insert("reservedIp", RyJsonValue("10.7.0.99"));
    RyJsonObject otherFingerprint = valid;
    RyJsonObject identity = valid.at("meshV2").toObject();
    identity.insert("e2eeFingerprint", RyJsonValue("fp-other"));
    otherFingerprint.insert("meshV2", RyJsonValue(identity));
    // Consistent in itself; it is wrong only when listed under a hotspot other than hs-2.
    const RyJsonObject otherHotspot = memberFor("client-c", "10.7.0.4", "hs-2");
    const RyJsonValue one = RyJsonValue(RyJsonArray{RyJsonValue(valid)});

    auto file = [](const RyJsonObject& peers, const RyJsonObject& assignments = RyJsonObject()) {
        return compactText(RyJsonObject{{"peersByHotspot", RyJsonValue(peers)},
                                        {"localAssignmentsByHotspot", RyJsonValue(assignments)}});
    };
    struct Row {
        const char* name;
        std::optional<std::string> file;  // none: no file
        // The text "hs-1=0" means the hotspot is kept with an empty list, while "" means the
        // hotspot is missing altogether.
        const char* peers;                // hotspot=count;... of the loaded lists
        const char* assignments;          // hotspots with an assignment
    };
    // Bad members drop out one by one, but a value that is not a list loses its hotspot. Under a
    // blank hotspot id the hotspot check is skipped: the keys "" and " " sort in that order and
    // print as "=1;  =1".
    const Row rows[] = {
        {"no file", std::nullopt, "", ""},
        {"an empty array", std::string("[]"), "", ""},
        {"blanks", std::string("  \n\t "), "", ""},
        {"unparsable", std::string("{\"peersByHotspot\": {"), "", ""},
        {"a list that is an object", file({{"hs-1", RyJsonValue(valid)}}), "", ""},
        {"a number beside a member", file({{"hs-1", RyJsonValue(RyJsonArray{RyJsonValue(5), RyJsonValue(valid)})}}),
         "hs-1=1", ""},
        {"a member without bundle", file({{"hs-1", RyJsonValue(RyJsonArray{RyJsonValue(noBundle)})}}), "hs-1=0",
         ""},
        {"a bundle for another address", file({{"hs-1", RyJsonValue(RyJsonArray{RyJsonValue(otherAddress)})}}),
         "hs-1=0", ""},
        {"another fingerprint", file({{"hs-1", RyJsonValue(RyJsonArray{RyJsonValue(otherFingerprint)})}}),
         "hs-1=0", ""},
        {"a bundle of another hotspot", file({{"hs-1", RyJsonValue(RyJsonArray{RyJsonValue(otherHotspot)})}}),
         "hs-1=0", ""},
        {"a blank hotspot id compares no hotspot",
         file({{" ", RyJsonValue(RyJsonArray{RyJsonValue(otherHotspot)})}, {"", one}}), "=1;  =1", ""},
        {"assignments", file({}, {{"mtu575", RyJsonValue(assignment(575).toJson())},
                                  {"mtu576", RyJsonValue(assignment(576).toJson())},
                                  {"prefix0", RyJsonValue(assignment(1280, 0).toJson())},
                                  {"text", RyJsonValue("x")}}),
         "", "mtu576"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clears the previous row's file, so that a row without a file really finds none. Removing
        // a missing file is no error.
        std::filesystem::remove(path());
        if (row.file)
            writeCacheFile(*row.file);
        const OfflineCache cache = loadOfflineCache(kOrganisation, kApplication);
        std::string peers;
        for (const auto& [hotspot, list] : cache.peersByHotspot)
            peers += (peers.empty() ? "" : "; ") + hotspot.toStdString() + "=" + std::to_string(list.size());
        EXPECT_EQ(peers, row.peers);
        std::string assignments;
        for (const auto& [hotspot, record] : cache.localAssignmentsByHotspot)
            assignments += (assignments.empty() ? "" : ",") + hotspot.toStdString();
        EXPECT_EQ(assignments, row.assignments);
    }
}

TEST_F(OfflineCacheTest, SaveFiltersAndRoundTrips)
{
    OfflineCache cache = sampleCache();
    RyJsonObject stale = memberFor("client-x", "10.7.0.8");
    // Breaks the agreement with the signed address, so the save must leave this member out.
    stale.insert("reservedIp", RyJsonValue("10.7.0.200"));
    cache.peersByHotspot["hs-1"].append(RyJsonValue(stale));
    // Both entries are rejected, yet the hotspot itself stays with an empty list.
    cache.peersByHotspot["hs-empty"] = RyJsonArray{RyJsonValue(stale), RyJsonValue("x")};
    // Unlike a peer list, an invalid assignment disappears together with its key.
    cache.localAssignmentsByHotspot["hs-bad"] = assignment(575);

    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, cache));
    EXPECT_EQ(modeOf(path()) & 0777, 0600u);
    EXPECT_EQ(modeOf(folder()) & 0777, 0700u) << "the folder the save created is private";
    // Parses the raw file because loadOfflineCache filters too and would hide anything the save
    // had wrongly let through.
    const RyJsonObject written = RyJsonDocument::fromJson(RyString(readWholeFile(path()))).object();
    EXPECT_EQ(compactText(written.at("peersByHotspot").toObject().at("hs-empty")), "[]");
    EXPECT_FALSE(written.at("localAssignmentsByHotspot").toObject().contains("hs-bad"));

    const OfflineCache loaded = loadOfflineCache(kOrganisation, kApplication);
    ASSERT_EQ(loaded.peersByHotspot.size(), 2u);
    EXPECT_TRUE(loaded.peersByHotspot.at("hs-empty").isEmpty());
    // Neither the rejected member nor the unknown "custom" key of client-b may make a difference:
    // the stored list must equal a freshly built sample.
    const OfflineCache expected = sampleCache();
    EXPECT_EQ(compactText(RyJsonValue(loaded.peersByHotspot.at("hs-1"))),
              compactText(RyJsonValue(expected.peersByHotspot.at("hs-1"))))
        << "members keep their other members";
    ASSERT_EQ(loaded.localAssignmentsByHotspot.size(), 1u);
    EXPECT_EQ(compactText(RyJsonValue(loaded.localAssignmentsByHotspot.at("hs-1").toJson())),
              compactText(RyJsonValue(expected.localAssignmentsByHotspot.at("hs-1").toJson())));

    // A revoked member disappears at the next save.
    OfflineCache revoked = loaded;
    // Entry 0 is client-a. Setting its revocation date leaves only client-b, hence the size of 1
    // after the next load.
    RyJsonObject member = revoked.peersByHotspot["hs-1"].at(0).toObject();
    RyJsonObject identity = member.at("meshV2").toObject();
    identity.insert("e2eeRevokedAt", RyJsonValue("2026-06-01"));
    member.insert("meshV2", RyJsonValue(identity));
    revoked.peersByHotspot["hs-1"].at(0) = RyJsonValue(member);
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, revoked));
    EXPECT_EQ(loadOfflineCache(kOrganisation, kApplication).peersByHotspot.at("hs-1").size(), 1u);
}

TEST_F(OfflineCacheTest, SymbolicLinkAtThePathIsReplaced)
{
    std::filesystem::create_directories(folder());
    // The mode of a folder made here depends on the process umask, so it is recorded instead of
    // assumed.
    const mode_t folderMode = modeOf(folder()) & 0777;
    const std::string target = home_.root() + "/elsewhere.json";
    writeWholeFile(target, "outside");
    std::filesystem::create_symlink(target, path());
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, sampleCache()));
    // The link itself has to give way to a regular file. Writing through it would have changed the
    // target outside the folder.
    EXPECT_FALSE(std::filesystem::is_symlink(path()));
    EXPECT_TRUE(std::filesystem::is_regular_file(path()));
    EXPECT_EQ(readWholeFile(target), "outside");
    EXPECT_EQ(modeOf(path()) & 0777, 0600u);
    EXPECT_EQ(modeOf(folder()) & 0777, folderMode) << "an existing folder is checked, never changed";
}

TEST_F(OfflineCacheTest, EqualContentIsNotRewritten)
{
    const OfflineCache cache = sampleCache();
    cacheCreateSteps = 0;
    // Installed before the first save so that the initial creation counts as 1.
    ScopedReplaceHook hook(countCreateSteps);
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, cache));
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, cache));
    EXPECT_EQ(cacheCreateSteps.load(), 1) << "the second save found the same bytes in the file";

    // Another writer changed the file: the same cache is written again.
    writeWholeFile(path(), readWholeFile(path()) + " ");
    // A trailing blank leaves the parsed content unchanged, so this rewrite shows that the file's
    // actual bytes are compared, not its meaning or a memory of the last save.
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, cache));
    EXPECT_EQ(cacheCreateSteps.load(), 2);
    OfflineCache changed = cache;
    // Changed content in the cache itself must also cause a write, which brings the count to 3.
    changed.peersByHotspot.erase("hs-1");
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, changed));
    EXPECT_EQ(cacheCreateSteps.load(), 3);
}

TEST_F(OfflineCacheTest, FailedWriteLeavesTheOldFile)
{
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, sampleCache()));
    const std::string before = readWholeFile(path());
    // Comes after the good save, which would otherwise fail as well.
    ScopedReplaceHook hook(failCacheWrite);
    // The empty cache differs from the stored one. Equal content would skip the write and never
    // reach the failing step.
    EXPECT_FALSE(saveOfflineCache(kOrganisation, kApplication, OfflineCache()));
    EXPECT_EQ(readWholeFile(path()), before);
    // The temporary file of the failed attempt must be gone as well.
    EXPECT_EQ(namesIn(folder()), std::vector<std::string>{"mesh-offline-cache.json"});
}

TEST_F(OfflineCacheTest, KilledSaveKeepsTheOldFileAndTheNextLoadClearsItsLitter)
{
    ASSERT_TRUE(saveOfflineCache(kOrganisation, kApplication, sampleCache()));
    const std::string before = readWholeFile(path());
    // The kill has to hit a separate process; the parent survives to inspect what is left on disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the parent's own hook stays unset.
        ry::plat::TEST_setDurableReplaceFaultHook(killAtCacheRename);
        saveOfflineCache(kOrganisation, kApplication, OfflineCache());
        ::_exit(3);  // the hook never fired
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells death by signal from exit code 3, which would mean that the save finished without
    // reaching the rename.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(readWholeFile(path()), before);
    const std::vector<std::string> names = namesIn(folder());
    // The old file plus one temporary file. The name starting with a dot is expected first, since
    // '.' sorts before 'm'.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].rfind(".mesh-offline-cache.json.tmp-", 0), 0u) << names[0];

    // A look-alike of another letter case is not ours to remove.
    writeWholeFile(folder() + "/.MESH-offline-cache.json.tmp-keep", "x");
    // Loading returns the old two members and also removes the leftover temporary file; the
    // upper-case look-alike stays.
    const OfflineCache loaded = loadOfflineCache(kOrganisation, kApplication);
    EXPECT_EQ(loaded.peersByHotspot.at("hs-1").size(), 2u);
    EXPECT_EQ(namesIn(folder()), (std::vector<std::string>{".MESH-offline-cache.json.tmp-keep", "mesh-offline-cache.json"}));
}
