/*
 * Checks how a JSON manifest becomes an ordered set of unit records, and the path rules
 * underneath. Tests that touch the disk build a ManifestFolder and pass its path as the base
 * folder, so relative executables in the manifest resolve to files the test made. The parse tests
 * cover validation, order and record contents. The others call the helpers for executables, path
 * text and the .exe preference directly, so a failing parse can be traced to the rule behind it.
 */
#include "tools/RyNode/RyLaunch/RyLaunchManifest.h"

#include "core/platform/fs/StandardFolders.h"
#include "core/types/RyJsonDocument.h"
#include "support/json/JsonTestText.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A mkdtemp folder with the test's files, removed afterwards.
class ManifestFolder {
public:
    ManifestFolder()
    {
        path_ = ry::plat::makeUniqueDirectory((fs::temp_directory_path() / "ry-manifest-").string());
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor.
        EXPECT_FALSE(path_.empty());
    }
    // The removal reports errors through the code object instead of throwing, since an exception
    // leaving a destructor would end the whole test program.
    ~ManifestFolder()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    // Creates the missing parent folders, marks the file executable for its owner and returns its
    // full path, which tests use as the expected result.
    std::string file(const std::string& name) const
    {
        const fs::path p = fs::path(path_) / name;
        fs::create_directories(p.parent_path());
        // The stream closes at the end of this statement, so the content is on disk before the
        // permissions are set.
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

private:
    std::string path_;
};

using ry::test::parsedObject;

// A parse error is recorded with the offending text but does not stop the test; the caller goes on
// with whatever the document holds.
RyJsonArray parseArray(const std::string& text)
{
    RyString error;
    RyJsonDocument document;
    EXPECT_TRUE(document.parse(RyString(text), error)) << text << ": " << error;
    return document.root().toArray();
}

// Reads orderedKeys and not the units themselves, because the tables check the order in which
// units were accepted.
std::vector<std::string> keysOf(const DesiredUnitSet& set)
{
    std::vector<std::string> keys;
    for (const RyString& key : set.orderedKeys)
        keys.push_back(key.toStdString());
    return keys;
}

}  // namespace

TEST(RyLaunchManifestTest, ValidationTable)
{
    ManifestFolder dir;
    dir.file("bin/prog");
    struct Case {
        const char* name;
        std::string manifest;
        std::string error;                // empty: success
        std::vector<std::string> keys;    // in order, also after a failure
    };
    // Shared member text for a valid executable. It carries no closing brace, so each row that
    // uses it closes the entry itself.
    const std::string p = R"("executable": "bin/prog")";
    // Containers are handled before nodes, which decides both the order of keys and which error is
    // reported when both groups are wrong. The key includes the kind but the runtime id does not:
    // a node a/b and a container a/b have different keys yet clash on "a/b", and the container,
    // read first, is the one that stays. An empty ns counts as absent and lets namespace step in,
    // while a JSON null is read as the text "null".
    const std::vector<Case> cases = {
        {"empty manifest", "{}", "", {}},
        {"containers an object, nodes wrong too", R"({"containers": {}, "nodes": 3})",
         "field 'containers' must be an array", {}},
        {"nodes not an array", R"({"nodes": "x"})", "field 'nodes' must be an array", {}},
        {"entry not an object", R"({"nodes": [3]})", "every node entry must be an object", {}},
        {"container entry not an object", R"({"containers": [null]})", "every container entry must be an object", {}},
        {"unit sys differs", R"({"nodes": [{"sys": "other", "ns": "a", "name": "b", )" + p + "}]}",
         "unit sys mismatch for kind=node", {}},
        {"unit sys empty counts as absent", R"({"nodes": [{"sys": "", "ns": "a", "name": "b", )" + p + "}]}", "",
         {"node:a/b"}},
        {"unit sys equal", R"({"containers": [{"sys": "demo", "ns": "a", "name": "b", )" + p + "}]}", "",
         {"container:a/b"}},
        {"no name", R"({"nodes": [{"ns": "a", )" + p + "}]}", "unit identity requires ns/name for kind=node", {}},
        {"empty ns", R"({"containers": [{"ns": "", "name": "b", )" + p + "}]}",
         "unit identity requires ns/name for kind=container", {}},
        {"aliases namespace and object", R"({"nodes": [{"ns": "", "namespace": "a", "object": "b", )" + p + "}]}",
         "", {"node:a/b"}},
        {"ns null reads null", R"({"nodes": [{"ns": null, "name": "b", )" + p + "}]}", "", {"node:null/b"}},
        {"no executable", R"({"nodes": [{"ns": "a", "name": "b"}]})", "missing executable for node:a/b", {}},
        {"executable not found", R"({"nodes": [{"ns": "a", "name": "b", "executable": "bin/none"}]})",
         "failed to resolve executable for node:a/b", {}},
        {"two nodes with one key",
         R"({"nodes": [{"ns": "a", "name": "b", )" + p + R"(}, {"ns": "a", "name": "b", )" + p + "}]}",
         "duplicate managed unit key: node:a/b", {"node:a/b"}},
        {"node and container with one runtime id",
         R"({"nodes": [{"ns": "a", "name": "b", )" + p + R"(}], "containers": [{"ns": "a", "name": "b", )" + p + "}]}",
         "duplicate runtime id: a/b", {"container:a/b"}},
        {"containers first, each group in array order",
         R"({"nodes": [{"ns": "n", "name": "2", )" + p + R"(}, {"ns": "n", "name": "1", )" + p +
             R"(}], "containers": [{"ns": "c", "name": "9", )" + p + R"(}, {"ns": "c", "name": "0", )" + p + "}]}",
         "", {"container:c/9", "container:c/0", "node:n/2", "node:n/1"}},
        {"records before a failure stay",
         R"({"nodes": [{"ns": "a", "name": "1", )" + p + R"(}, {"ns": "a", "name": "2"}]})",
         "missing executable for node:a/2", {"node:a/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DesiredUnitSet set;
        // Old content in both outputs: the parse has to clear them, or "stale" would show up in
        // the comparisons below.
        set.orderedKeys.append(RyString("stale"));
        RyString error("stale");
        const bool ok =
            RyLaunchManifest::parseDesiredUnits_(parsedObject(c.manifest), RyString(dir.path()), RyString("demo"), true,
                                                 set, error);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(error.toStdString(), c.error);
        // Checked after failures too, where the set holds the units accepted before the bad entry.
        EXPECT_EQ(keysOf(set), c.keys);
        // The map and the key list must stay in step; a record without a listed key, or the
        // reverse, would change one of the sizes.
        EXPECT_EQ(set.units.size(), c.keys.size());
    }
}

TEST(RyLaunchManifestTest, RecordFields)
{
    ManifestFolder dir;
    const std::string program = dir.file("bin/prog");
    fs::create_directories(fs::path(dir.path()) / "work");
    DesiredUnitSet set;
    RyString error;
    const RyJsonObject root = parsedObject(R"({"nodes": [{"ns": "a", "name": "b", "executable": "bin/prog"},
        {"ns": "a", "name": "c", "executable": "bin/prog", "workingDirectory": "./bin/../work"}]})");
    // Must stop the test on failure, as the lookups with at() below need both records to exist.
    ASSERT_TRUE(RyLaunchManifest::parseDesiredUnits_(root, RyString(dir.path()), RyString("demo"), true, set, error))
        << error;
    const LaunchUnitRecord& b = set.units.at(RyString("node:a/b"));
    EXPECT_EQ(b.kind.toStdString(), "node");
    EXPECT_EQ(b.runtimeId.toStdString(), "a/b");
    EXPECT_EQ(b.executable.toStdString(), program);
    // With no workingDirectory given, the folder of the executable is used, for the artifact root
    // as well.
    EXPECT_EQ(b.workingDirectory.toStdString(), dir.path() + "/bin");
    EXPECT_EQ(b.artifactRoot.toStdString(), dir.path() + "/bin");
    EXPECT_EQ(b.spec.at("name").toString().toStdString(), "b");
    const LaunchUnitRecord& c = set.units.at(RyString("node:a/c"));
    // The given "./bin/../work" is taken relative to the base folder and reduced to "work". The
    // artifact root follows the working directory here, not the executable in bin.
    EXPECT_EQ(c.workingDirectory.toStdString(), dir.path() + "/work");
    EXPECT_EQ(c.artifactRoot.toStdString(), dir.path() + "/work");

    RyString kindError;
    LaunchUnitRecord record;
    // The kind is matched with its case, so "Node" is refused. root has no ns or name of its own,
    // so getting the kind message shows that the kind is checked before the identity.
    EXPECT_FALSE(RyLaunchManifest::normalizeUnitSpec_(RyString("Node"), root, RyString(dir.path()), RyString("demo"),
                                                      true, record, kindError));
    EXPECT_EQ(kindError.toStdString(), "unsupported unit kind: Node");
}

TEST(RyLaunchManifestTest, ExecutableTable)
{
    ManifestFolder dir;
    const std::string onlyExe = dir.file("a/onlyexe.exe");
    const std::string onlyBare = dir.file("a/onlybare");
    const std::string bothExe = dir.file("a/both.exe");
    const std::string both = dir.file("a/both");
    const std::string script = dir.file("a/run.sh");
    fs::create_directories(fs::path(dir.path()) / "a/folder");
    // The link must come back under its own path, not that of the program it points to.
    fs::create_symlink(onlyBare, fs::path(dir.path()) / "a/link");
    // prefer is the choice between the .exe and the bare form of a name. An empty expected text
    // means nothing was found.
    struct Case {
        const char* name;
        std::string text;
        bool prefer;
        std::string expected;
    };
    // The preference matters when both forms exist: "a/both" gives both.exe with it and both
    // without. With one form on disk, that one is found either way, and a written .exe in any case
    // may fall back to the bare name. Other extensions get no such help: "a/run" does not find
    // run.sh. Directories do not count as programs.
    const std::vector<Case> cases = {
        {"bare name, only .exe, preference off", "a/onlyexe", false, onlyExe},
        {"bare name, only .exe, preference on", "a/onlyexe", true, onlyExe},
        {"bare name, only bare", "a/onlybare", true, onlyBare},
        {"both, preference on", "a/both", true, bothExe},
        {"both, preference off", "a/both", false, both},
        {"x.exe with only x on disk", "a/onlybare.exe", true, onlyBare},
        {"X.EXE case-blind", "a/onlybare.EXE", true, onlyBare},
        {"other extension only exactly", "a/run.sh", true, script},
        {"other extension not stripped", "a/run", true, ""},
        {"a directory", "a/folder", true, ""},
        {"absolute path", onlyBare, true, onlyBare},
        {"relative path with ..", "a/folder/../onlybare", true, onlyBare},
        {"symbolic link to a program", "a/link", true, dir.path() + "/a/link"},
        {"empty", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyLaunchManifest::resolveExecutable_(RyString(dir.path()), RyString(c.text), c.prefer).toStdString(),
                  c.expected);
    }
    DesiredUnitSet set;
    RyString error;
    // The same rule seen through the whole parse: a directory gives the same message as a file
    // that is not there.
    EXPECT_FALSE(RyLaunchManifest::parseDesiredUnits_(
        parsedObject(R"({"nodes": [{"ns": "a", "name": "b", "executable": "a/folder"}]})"), RyString(dir.path()),
        RyString("demo"), true, set, error));
    EXPECT_EQ(error.toStdString(), "failed to resolve executable for node:a/b");
}

TEST(RyLaunchManifestTest, PathRules)
{
    EXPECT_TRUE(RyLaunchManifest::isAbsolutePath_(RyString("/x")));
    // A leading backslash and a drive letter count as absolute by their text alone, whatever
    // system the test runs on.
    EXPECT_TRUE(RyLaunchManifest::isAbsolutePath_(RyString("\\x")));
    EXPECT_TRUE(RyLaunchManifest::isAbsolutePath_(RyString("C:\\x")));
    EXPECT_FALSE(RyLaunchManifest::isAbsolutePath_(RyString("x/y")));
    EXPECT_TRUE(RyLaunchManifest::hasFileExtension_(RyString("a.b/c.d")));
    // Only a dot in the last path segment counts. The one in the folder name "a.b" is ignored,
    // with either kind of separator.
    EXPECT_FALSE(RyLaunchManifest::hasFileExtension_(RyString("a.b/c")));
    EXPECT_FALSE(RyLaunchManifest::hasFileExtension_(RyString("a.b\\c")));
    // An empty child stays empty and does not turn into the base folder, so a value that was not
    // given remains recognisable.
    EXPECT_EQ(RyLaunchManifest::resolveChildPath_(RyString("/base/"), RyString("")).toStdString(), "");
    // An absolute child ignores the base but is still reduced: "/abs/../x" becomes "/x".
    EXPECT_EQ(RyLaunchManifest::resolveChildPath_(RyString("/base/"), RyString("/abs/../x")).toStdString(), "/x");
    // Backslashes are turned into slashes first, so "sub\..\y" can be reduced to "y" under the
    // base.
    EXPECT_EQ(RyLaunchManifest::resolveChildPath_(RyString("/base/"), RyString("sub\\..\\y")).toStdString(),
              "/base/y");
    EXPECT_EQ(RyLaunchManifest::makeUnitKey_(RyString("node"), RyString("a"), RyString("b")).toStdString(),
              "node:a/b");
}

TEST(RyLaunchManifestTest, PreferenceTable)
{
    ManifestFolder dir;
    dir.file("exeonly.exe");
    dir.file("bareonly");
    dir.file("both");
    dir.file("both.exe");
    dir.file("null");  // what an absent member would read as text
    // The expected answer is 1 for the .exe form, -1 for the bare form and 0 when no entry gives
    // evidence.
    struct Case {
        const char* name;
        std::string units;
        int expected;
    };
    // Entries are read in order and the first with evidence decides. A written .exe answers from
    // its text alone, so "missing.EXE" gives 1 although no such file exists. A name with both
    // forms on disk, or neither, says nothing and the search goes on: in the last row "both" is
    // passed over, "bareonly" gives -1 and "exeonly" no longer matters.
    const std::vector<Case> cases = {
        {"empty", "[]", 0},
        {"upper-case .EXE text answers at once", R"([{"executable": "missing.EXE"}, {"executable": "bareonly"}])", 1},
        {"only the bare form exists", R"([{"executable": "bareonly"}])", -1},
        {"only the .exe form exists", R"([{"executable": "exeonly"}])", 1},
        {"both exist: no evidence", R"([{"executable": "both"}])", 0},
        {"neither exists: no evidence", R"([{"executable": "none"}])", 0},
        {"other extension skipped", R"([{"executable": "bareonly.sh"}, {"executable": "exeonly"}])", 1},
        {"non-objects and empty executables skipped",
         R"([3, "x", {"executable": ""}, {"name": "n"}, {"executable": "bareonly"}])", -1},
        {"an entry without executable is not the text null", R"([{"name": "n"}])", 0},
        {"first telling entry wins", R"([{"executable": "both"}, {"executable": "bareonly"}, {"executable": "exeonly"}])",
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder passed here is the base for the names in the rows, so the answers rest on the
        // files created at the top of the test.
        EXPECT_EQ(RyLaunchManifest::detectExeSuffixPreference_(parseArray(c.units), RyString(dir.path())), c.expected);
    }
}
