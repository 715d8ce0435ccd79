/*
 * Checks how layered JSON configuration is named, merged, read and stored. The global and local
 * layers plus defaults form a factory document; overlayUserLayer reduces a candidate to what
 * differs from it or was touched, and mergeConfigLayers lays that over the factory again. Touched
 * paths travel in the __ryconfig__ member, which serializeConfigDocument adds and
 * extractConfigMeta strips. The file tests work inside a TempFolder and steer write failures
 * through a HookGuard, whose settings are globals. The last test runs the chain on a fiber at the
 * greatest nesting depth.
 */
#include "core/remote/RyConfigDocuments.h"

#include "core/platform/fs/DurableReplace.h"
#include "core/runtime/RyFiberPool.h"
#include "core/types/RyJsonArray.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "support/files/TestFiles.h"
#include "support/json/JsonTestText.h"
#include "support/loop/LoopFixture.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using ry::test::parsed;
using ry::test::compact;
using ry::test::readFile;

// Owns a fresh directory and deletes it with its contents at scope end. The path stays empty when
// creation fails, so a test asserts on it before building file names from it.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable
        // string.
        std::string pattern = ::testing::TempDir() + "ry_config_XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder()
    {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Steps seen and the one step to fail, for the durable replace's hook.
std::atomic<int> gFailStep{-1};
std::atomic<int> gRenames{0};

// Called by the durable replace at its steps; a nonzero result makes that step fail with this
// errno. Renames are counted before the failure is decided, so a rename made to fail counts too.
int faultHook(ry::plat::DurableReplaceStep step, std::string_view)
{
    if (step == ry::plat::DurableReplaceStep::Rename)
        gRenames.fetch_add(1);
    return static_cast<int>(step) == gFailStep.load() ? ENOSPC : 0;
}

// Installs faultHook for one scope. The step and the counter are set before the hook goes in, so a
// write never sees values of an earlier guard. Guards must not overlap, because they share the
// globals and the destructor removes the hook altogether.
class HookGuard {
public:
    explicit HookGuard(int failStep)
    {
        gFailStep = failStep;
        gRenames = 0;
        ry::plat::TEST_setDurableReplaceFaultHook(&faultHook);
    }
    ~HookGuard() { ry::plat::TEST_setDurableReplaceFaultHook(nullptr); }
};

using ry::test::nested;

}  // namespace

TEST(RyConfigDocumentsTest, FileNamesAndRoots)
{
    struct Row {
        const char* name;
        const char* input;
        const char* fileName;
        const char* pathToken;
    };
    // The two columns differ only at the edges. A path token loses its outer separators and
    // underscores before other bytes are replaced: "/_a/b_/" becomes a_b, while the trailing
    // underscore of "a_b_c_", which stands for a star, stays. Replacement goes byte by byte, so a
    // two-byte letter gives two underscores. A name with nothing left becomes root.
    const Row rows[] = {
        {"empty", "", "root", "root"},
        {"plain", "HalvoVpnAgent", "HalvoVpnAgent", "HalvoVpnAgent"},
        {"object path", "tunvpn/HalvoVpnAgent", "tunvpn_HalvoVpnAgent", "tunvpn_HalvoVpnAgent"},
        {"backslash", "a\\b", "a_b", "a_b"},
        {"edges trimmed", "/_a/b_/", "__a_b__", "a_b"},
        {"only separators", "//__\\", "_____", "root"},
        {"blank and punctuation", "a b:c*", "a_b_c_", "a_b_c_"},
        {"multi-byte", "\xC3\xA9t\xC3\xA9", "__t__", "__t__"},
        {"kept bytes", "A-z.0_9", "A-z.0_9", "A-z.0_9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sanitizeFileName(row.input), row.fileName);
        EXPECT_EQ(sanitizePathToken(row.input), row.pathToken);
    }

    struct RootRow {
        const char* name;
        const char* root;
        const char* expected;
    };
    // Drive and share paths count as absolute on this platform too, while a lone letter without a
    // colon is a relative name. The trailing slash of the working directory is not doubled.
    const RootRow roots[] = {
        {"default", "", "/cwd/systemConfig"},
        {"relative", "cfg/x", "/cwd/cfg/x"},
        {"absolute", "/abs", "/abs"},
        {"drive", "C:\\x", "C:\\x"},
        {"share", "\\\\srv\\s", "\\\\srv\\s"},
        {"one letter", "c", "/cwd/c"},
    };
    for (const RootRow& row : roots) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(configRootPathFor(row.root, "/cwd/"), row.expected);
    }

    EXPECT_EQ(globalConfigFilePath("/r", "HalvoVpnAgent"), "/r/global/HalvoVpnAgent.json");
    // Scope and object are made into tokens separately and joined with an underscore, so tunvpn
    // shows up twice when the object path repeats it.
    EXPECT_EQ(scopeConfigFilePath("/r", "user", "tunvpn", "tunvpn/HalvoVpnAgent"),
              "/r/user/tunvpn_tunvpn_HalvoVpnAgent.json");
    EXPECT_EQ(scopeConfigFilePath("/r", "local", "a/b", "x\\y"), "/r/local/a_b_x_y.json");
    EXPECT_EQ(scopeConfigFilePath("/r", "user", "", "Obj"), "/r/user/root_Obj.json");
}

TEST(RyConfigDocumentsTest, LayersDefaultsAndOverlay)
{
    const RyJsonValue global = parsed(R"({"ws": {"port": 80, "host": "g"}, "list": [1]})");
    const RyJsonValue local = parsed(R"({"ws": {"port": 81}})");
    const RyJsonValue user = parsed(R"({"ws": {"host": "u"}})");
    const RyJsonValue notObject = parsed("[1, 2]");
    // Later layers win member by member, not object by object: port 81 comes from local, host u
    // from user, and list survives from global. The array in third place is skipped rather than
    // replacing what was merged before it.
    EXPECT_EQ(compact(mergeConfigLayers({&global, &local, &notObject, &user})),
              R"({"list": [1],"ws": {"host": "u","port": 81}})");
    EXPECT_EQ(compact(mergeConfigLayers({})), "{}");

    const ConfigDefaultList defaults = {
        {"tun/mtu", RyJsonValue(1400)},
        {"ws/port", RyJsonValue(1)},
        {"", RyJsonValue(7)},
    };
    // Defaults only fill gaps: tun/mtu is added, ws/port stays 81 instead of becoming 1, and the
    // entry with an empty path adds nothing.
    const RyJsonValue factory = factoryConfigDocument(global, local, defaults);
    EXPECT_EQ(compact(factory), R"({"list": [1],"tun": {"mtu": 1400},"ws": {"host": "g","port": 81}})");

    struct Row {
        const char* name;
        const char* candidate;
        std::set<RyString> touched;
        const char* expected;
    };
    // A value equal to the factory one is dropped unless its path was touched. Touching keeps a
    // choice explicit even if it equals the current default, and touching an object such as ws
    // keeps all its members. A candidate that is not an object yields an empty layer.
    const Row rows[] = {
        {"equal to factory, untouched", R"({"ws": {"port": 81}, "tun": {"mtu": 1400}})", {}, "{}"},
        {"local value, touched", R"({"ws": {"port": 81}})", {"ws/port"}, R"({"ws": {"port": 81}})"},
        {"default value, touched", R"({"tun": {"mtu": 1400.0}})", {"tun/mtu"}, R"({"tun": {"mtu": 1400}})"},
        {"global value, touched", R"({"ws": {"host": "g"}})", {"ws/host"}, R"({"ws": {"host": "g"}})"},
        {"different value", R"({"ws": {"port": 9900}})", {}, R"({"ws": {"port": 9900}})"},
        {"new subtree kept whole", R"({"new": {"a": 1, "b": {}}})", {}, R"({"new": {"a": 1,"b": {}}})"},
        {"touched object kept whole", R"({"ws": {"port": 81, "host": "g"}})", {"ws"},
         R"({"ws": {"host": "g","port": 81}})"},
        {"not an object", "5", {}, "{}"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(compact(overlayUserLayer(parsed(row.candidate), factory, row.touched)), row.expected);
    }

    // A root that is not an object is replaced by one, and a scalar in the way of the path gives
    // way to an object, so a: 1 becomes a: {b: 2}. A path of separators only names nothing and
    // leaves the document as it was.
    EXPECT_EQ(compact(withConfigValue(RyJsonValue(), "\\a//b/", RyJsonValue(2))), R"({"a": {"b": 2}})");
    EXPECT_EQ(compact(withConfigValue(parsed(R"({"a": 1})"), "a/b", RyJsonValue(2))), R"({"a": {"b": 2}})");
    EXPECT_EQ(compact(withConfigValue(parsed(R"({"a": 1})"), "//", RyJsonValue(2))), R"({"a": 1})");

    // Numbers compare by value, so 1 equals 1.0, but a number never equals a bool here even though
    // true reads as 1 through configIntAt.
    EXPECT_TRUE(jsonEquals(parsed(R"({"a": 1})"), parsed(R"({"a": 1.0})")));
    EXPECT_FALSE(jsonEquals(parsed(R"({"a": 1})"), parsed(R"({"a": true})")));
    EXPECT_FALSE(jsonEquals(parsed("{}"), RyJsonValue()));
}

TEST(RyConfigDocumentsTest, TouchedPathsAndMeta)
{
    struct Row {
        const char* name;
        const char* value;
        const char* prefix;
        std::set<RyString> expected;
    };
    // An array is one leaf, whatever it contains, so a/c is listed but nothing below it. A null is
    // a leaf as well. Empty objects have no leaf and leave no trace, and a bare root value has no
    // path to record without a prefix.
    const Row rows[] = {
        {"leaves", R"({"a": {"b": 1, "c": [1, {"d": 2}]}, "e": null})", "", {"a/b", "a/c", "e"}},
        {"empty objects add nothing", R"({"a": {}, "b": {"c": {}}})", "", {}},
        {"meta skipped", R"({"__ryconfig__": {"touched": ["x"]}, "y": 1})", "", {"y"}},
        {"root leaf without prefix", "5", "", {}},
        {"prefix normalised", R"({"k": 1})", " /p\\q/", {"p/q/k"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::set<RyString> touched;
        flattenConfigPaths(parsed(row.value), row.prefix, touched);
        EXPECT_EQ(touched, row.expected);
    }

    // Extraction removes the meta member and adds its paths to the set without clearing it, so
    // "old" remains. Paths are normalised first; the number and the entries that normalise to
    // nothing are left out.
    RyJsonValue document = parsed(R"({"a": 1, "__ryconfig__": {"touched": [" /x//y/ ", 5, "", "/", "z"], "v": 1}})");
    std::set<RyString> touched{"old"};
    extractConfigMeta(document, &touched);
    EXPECT_EQ(compact(document), R"({"a": 1})");
    EXPECT_EQ(touched, (std::set<RyString>{"old", "x/y", "z"}));

    RyJsonValue withoutSet = parsed(R"({"__ryconfig__": {"touched": ["q"]}})");
    // The set is optional; with null the member is still removed.
    extractConfigMeta(withoutSet, nullptr);
    EXPECT_EQ(compact(withoutSet), "{}");

    // Only an array is read as a path list: the nested array is skipped, and an object holding
    // "touched" adds nothing because it must be unwrapped beforehand.
    std::set<RyString> fromArray;
    readTouchedPaths(parsed(R"(["a", ["b"], "c"])"), fromArray);
    readTouchedPaths(parsed(R"({"touched": "d"})"), fromArray);
    EXPECT_EQ(fromArray, (std::set<RyString>{"a", "c"}));

    // Defaults missing from the effective document are filled in on output, so a/name appears
    // while a/num keeps 42. The touched list is written as given, including b, which has no value.
    const ConfigDefaultList defaults = {{"a/num", RyJsonValue(5)}, {"a/name", RyJsonValue("x")}};
    const RyJsonValue effective = parsed(R"({"a": {"num": 42}})");
    EXPECT_EQ(serializeConfigDocument(effective, defaults, {"a/num", "b"}, 0),
              R"({"__ryconfig__": {"touched": ["a/num","b"],"v": 1},"a": {"name": "x","num": 42}})");
    EXPECT_EQ(serializeConfigDocument(RyJsonValue(), {}, {}, 0), R"({"__ryconfig__": {"touched": [],"v": 1}})");
    // The last argument switches to indented text, which carries no final newline, unlike the text
    // in a written file.
    const std::string indented = serializeConfigDocument(RyJsonValue(), {}, {}, 1).toStdString();
    EXPECT_NE(indented.find('\n'), std::string::npos);
    EXPECT_NE(indented.back(), '\n');
}

TEST(RyConfigDocumentsTest, Getters)
{
    const RyJsonValue effective = parsed(R"({
        "t": true, "f": false, "pos": 2.9, "neg": -2.9, "huge": 1e300, "tiny": -1e300, "wide": 4294967297,
        "hex": "0x10", "abc": "abc", "arr": [], "obj": {}, "zero": 0, "half": 2.5, "txtTrue": "true",
        "txtUpper": "TRUE", "five": 5, "s": "text", "n": {"k": 3}})");
    struct IntRow {
        const char* path;
        int expected;
    };
    // Fractions are cut toward zero, so -2.9 gives -2. A value as large as 1e300 saturates, but
    // 4294967297, which is 2^32 + 1, gives its low 32 bits, 1. Text is parsed with its base
    // prefix; text without a number, containers and missing paths give the default.
    const IntRow ints[] = {
        {"t", 1}, {"pos", 2}, {"neg", -2}, {"huge", INT_MAX}, {"tiny", INT_MIN}, {"wide", 1},
        {"hex", 16}, {"abc", -7}, {"arr", -7}, {"obj", -7}, {"missing", -7}, {"/n//k/", 3},
    };
    for (const IntRow& row : ints) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(configIntAt(effective, row.path, -7), row.expected);
    }
    struct BoolRow {
        const char* path;
        bool defaultValue;
        bool expected;
    };
    // Text is compared case-sensitively: "TRUE" reads as false even with a default of true. Only
    // containers and missing paths fall back to the default.
    const BoolRow bools[] = {
        {"zero", true, false}, {"half", false, true}, {"txtTrue", false, true}, {"txtUpper", true, false},
        {"obj", true, true},   {"obj", false, false}, {"f", true, false},      {"missing", true, true},
    };
    for (const BoolRow& row : bools) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(configBoolAt(effective, row.path, row.defaultValue), row.expected);
    }
    // No conversion happens for strings: the number 5 gives the default, not "5".
    EXPECT_EQ(configStringAt(effective, "five", "dflt"), "dflt");
    EXPECT_EQ(configStringAt(effective, "s", "dflt"), "text");
    EXPECT_EQ(configStringAt(effective, "missing", "dflt"), "dflt");
}

TEST(RyConfigDocumentsTest, FileWriteIsDurableAndPrivate)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // Neither user nor sub exists yet, so the write has to create the parent folders.
    const std::string path = folder.path() + "/user/sub/o.json";
    const RyJsonValue first = parsed(R"({"a": {"b": 1}, "__ryconfig__": {"touched": ["a/b"], "v": 1}})");

    {
        HookGuard hook(-1);
        int error = 0;
        ASSERT_TRUE(writeConfigFile(first, RyString(path), 1, &error));
        // Exactly one rename shows that the content went through the durable replace.
        EXPECT_EQ(gRenames.load(), 1);
    }
    const std::string written = readFile(path);
    // The meta member is left out of the file, and the text ends in a newline.
    EXPECT_EQ(written, "{\n  \"a\": {\n    \"b\": 1\n  }\n}\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    RyJsonValue read;
    ASSERT_TRUE(readConfigFile(RyString(path), read));
    EXPECT_EQ(compact(read), R"({"a": {"b": 1}})");

    // A failure at any of these steps must leave the old content in place and no temporary file
    // behind, hence the single directory entry.
    const ry::plat::DurableReplaceStep failing[] = {
        ry::plat::DurableReplaceStep::Create, ry::plat::DurableReplaceStep::Write,
        ry::plat::DurableReplaceStep::Sync, ry::plat::DurableReplaceStep::Rename};
    for (ry::plat::DurableReplaceStep step : failing) {
        SCOPED_TRACE(static_cast<int>(step));
        HookGuard hook(static_cast<int>(step));
        int error = 0;
        EXPECT_FALSE(writeConfigFile(parsed(R"({"c": 2})"), RyString(path), 0, &error));
        EXPECT_EQ(error, 112);  // ENOSPC as the framework numbers it
        EXPECT_EQ(readFile(path), written);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path() + "/user/sub"),
                                std::filesystem::directory_iterator()),
                  1);
    }

    // A value that is not an object is stored as an empty object, so the file stays readable by
    // readConfigFile.
    EXPECT_TRUE(writeConfigFile(RyJsonValue(5), RyString(path), 0));
    EXPECT_EQ(readFile(path), "{}\n");

    EXPECT_TRUE(removeConfigFile(RyString(path)));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Removing a file that is already gone counts as success.
    EXPECT_TRUE(removeConfigFile(RyString(path)));
    int error = 0;
    // The folder still contains sub, so it cannot be removed and the failure is reported through
    // the error.
    EXPECT_FALSE(removeConfigFile(RyString(folder.path() + "/user"), &error));
    EXPECT_NE(error, 0);
}

TEST(RyConfigDocumentsTest, ReadRefusals)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    struct Row {
        const char* name;
        std::string content;
        bool ok;
    };
    // nested(127, "{}") puts 127 levels around the innermost object, 128 in total, which is the
    // last depth accepted.
    const Row rows[] = {
        {"object with byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", true},
        {"array", "[1]", false},
        {"broken", "{\"a\": ", false},
        {"empty", "", false},
        {"128 levels", nested(127, "{}"), true},
        {"129 levels", nested(128, "{}"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = folder.path() + "/f.json";
        // The temporary stream closes at the end of this statement, so the content is on file
        // before it is read back.
        std::ofstream(path, std::ios::binary) << row.content;
        // Starting from a number makes a refused read visible: the output must still not be an
        // object afterwards.
        RyJsonValue out(7);
        EXPECT_EQ(readConfigFile(RyString(path), out), row.ok);
        EXPECT_EQ(out.isObject(), row.ok);
    }
    RyJsonValue out(7);
    EXPECT_FALSE(readConfigFile(RyString(folder.path() + "/missing.json"), out));
    EXPECT_FALSE(readConfigFile(RyString(folder.path()), out));
    EXPECT_EQ(out.toInt(), 7);
}

// Every walk recurses once per level; at the parser's cap of 128 levels the
// whole save and publish path must fit a pooled fiber's default stack.
TEST(RyConfigDocumentsTest, DeepestDocumentFitsAPooledFiber)
{
    RyFiberPool::Config pool = ry::test::smallLoopPool();
#if defined(RY_SANITIZE)
    // Sanitized frames are several times larger.
    pool.fiberStackSize = 1024 * 1024;
#else
    // The stack size is taken from a default Config, so the test measures the real default and not
    // whatever the small test pool sets.
    pool.fiberStackSize = RyFiberPool::Config{}.fiberStackSize;
#endif
    ry::test::runInLoop(
        [] {
            const RyJsonValue deep = parsed(nested(127, R"({"v": 1})"));
            const RyJsonValue factory = factoryConfigDocument(deep, deep, {{"x/y", RyJsonValue(1)}});
            std::set<RyString> touched;
            flattenConfigPaths(deep, "", touched);
            // The 128 nested objects hold a single leaf, v, so exactly one path is recorded.
            EXPECT_EQ(touched.size(), 1u);
            const RyJsonValue user = overlayUserLayer(deep, factory, touched);
            // The candidate equals the factory value at its only leaf and survives just because
            // that path is touched. The default x/y is in the factory only, so it does not appear
            // in the user layer.
            EXPECT_TRUE(jsonEquals(user, deep));
            const RyJsonValue effective = mergeConfigLayers({&factory, &user});
            const RyString text = serializeConfigDocument(effective, {}, touched, 0);
            RyJsonDocument back;
            RyString error;
            // The meta object adds no level beyond the deepest member.
            EXPECT_TRUE(back.parse(text, error)) << error.toStdString();
            EXPECT_FALSE(configFileText(user, 1).isEmpty());
        },
        std::chrono::milliseconds(60000), pool);
}
