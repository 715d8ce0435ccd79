/*
 * Checks how the launcher turns its command-line options and its JSON manifest into settings, by
 * calling the helpers of RyLaunchEntry directly, with no launcher started. Options reach the
 * helpers as a string map built by argumentMap, manifests as parsed objects or as a file under
 * base_. The tests share no state of their own and can run in any order. Most are tables whose
 * rows name the expected value for absent, empty, malformed and out-of-range input, so a changed
 * fallback shows up as one named row.
 */
#include "tools/RyNode/RyLaunch/RyLaunchEntry.h"

#include "LaunchTestSupport.h"

#include "core/base/RyLogger.h"
#include "core/fs/RyDirPlatform.h"

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace launchtest;

namespace {

// Lets the tables hold plain std::string pairs and converts them late. A key listed twice keeps
// its last value, since operator[] assigns over the earlier one.
std::map<RyString, RyString> argumentMap(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::map<RyString, RyString> out;
    for (const auto& [key, value] : pairs)
        out[RyString(key)] = RyString(value);
    return out;
}

}  // namespace

class RyLaunchEntryTest : public LaunchEnvironment {};

TEST_F(RyLaunchEntryTest, SettingsFromTheManifestAndTheCommandLine)
{
    // The columns after error describe the resolved settings and are compared when ok is true. In
    // a failing row they are mere fillers.
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<std::pair<std::string, std::string>> arguments;
        bool ok;
        std::string error;
        std::string sys;
        int durationMs;
        std::string bind;
        int port;
        std::string token;
    };
    const std::vector<Case> cases = {
        {"nothing given", "{}", {}, true, "", "demo", 0, "127.0.0.1", 0, ""},
        {"sys empty in the manifest", R"({"sys": ""})", {}, true, "", "", 0, "127.0.0.1", 0, ""},
        {"sys option empty", R"({"sys": "m"})", {{"sys", ""}}, true, "", "", 0, "127.0.0.1", 0, ""},
        {"duration as a string", R"({"duration_ms": "abc"})", {}, true, "", "demo", 0, "127.0.0.1", 0, ""},
        {"duration option wins", R"({"duration_ms": 1500})", {{"duration_ms", "700"}}, true, "", "demo", 700,
         "127.0.0.1", 0, ""},
        {"control_api empty", R"({"control_api": {}})", {}, true, "", "demo", 0, "127.0.0.1", 0, ""},
        {"port 65535", R"({"control_api": {"port": 65535, "bind": ""}})", {}, true, "", "demo", 0, "127.0.0.1",
         65535, ""},
        {"port not a number", "{}", {{"control_port", "abc"}}, true, "", "demo", 0, "127.0.0.1", 0, ""},
        {"empty bind option handed on", R"({"control_api": {"bind": "10.0.0.1"}})", {{"control_bind", ""}}, true, "",
         "demo", 0, "", 0, ""},
        {"token only from the option", R"({"control_token": "M", "control_api": {"token": "M"}})",
         {{"control_token", "T"}}, true, "", "demo", 0, "127.0.0.1", 0, "T"},
        {"token in the manifest ignored", R"({"control_token": "M"})", {}, true, "", "demo", 0, "127.0.0.1", 0, ""},
        {"control_api null", R"({"control_api": null})", {}, false,
         "field 'control_api' must be an object when present", "", 0, "", 0, ""},
        {"port 65536", "{}", {{"control_port", "65536"}}, false, "control_port must be between 0 and 65535", "", 0,
         "", 0, ""},
        {"port -1 in the manifest", R"({"control_api": {"port": -1}})", {}, false,
         "control_port must be between 0 and 65535", "", 0, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row, so a value resolved for one row cannot satisfy the next.
        RyLaunchSettings settings;
        RyString error;
        EXPECT_EQ(RyLaunchEntry::resolveSettings_(argumentMap(c.arguments), parseObject(c.manifest), settings, error),
                  c.ok);
        // Compared on success too: a successful call must leave the error text empty.
        EXPECT_EQ(error.toStdString(), c.error);
        if (!c.ok)
            continue;
        EXPECT_EQ(settings.sys.toStdString(), c.sys);
        EXPECT_EQ(settings.durationMs, c.durationMs);
        EXPECT_EQ(settings.controlBind.toStdString(), c.bind);
        EXPECT_EQ(settings.controlPort, c.port);
        EXPECT_EQ(settings.controlToken.toStdString(), c.token);
    }
}

TEST_F(RyLaunchEntryTest, ManifestSourceAndBaseFolder)
{
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before readManifest_ opens it.
    std::ofstream(base_ + "/launch.json") << R"({"sys": "file"})";
    RyJsonObject manifest;
    RyString configPath;
    RyString error;
    // The file wins over the inline text.
    ASSERT_TRUE(RyLaunchEntry::readManifest_(
        argumentMap({{"config_file", base_ + "/launch.json"}, {"config_json", R"({"sys": "inline"})"}}), manifest,
        configPath, error))
        << error;
    EXPECT_EQ(manifest.at("sys").toString().toStdString(), "file");
    EXPECT_EQ(configPath.toStdString(), base_ + "/launch.json");
    // manifest and configPath still hold the results of the first call. The empty path checked
    // below therefore shows that inline text clears an older path instead of leaving it alone.
    ASSERT_TRUE(RyLaunchEntry::readManifest_(argumentMap({{"config_json", R"({"sys": "inline"})"}}), manifest,
                                             configPath, error));
    EXPECT_TRUE(configPath.isEmpty());

    const std::string current = RyDirPlatform::instance().currentPath().toStdString();
    struct Case {
        const char* name;
        std::string path;
        std::string baseDir;
    };
    // Backslashes count as separators and come back as slashes, so "C:\cfg\launch.json" gives
    // "C:/cfg". A path without a folder part, or an empty one, falls back to the current folder.
    const Case cases[] = {
        {"no folder part", "launch.json", current},
        {"relative folder", "cfg/launch.json", "cfg"},
        {"absolute", "/etc/ry/launch.json", "/etc/ry"},
        {"backslashes", "C:\\cfg\\launch.json", "C:/cfg"},
        {"inline manifest", "", current},
    };
    // The fallback rows expect this closing slash, while folders cut from a path, such as "cfg" or
    // "/etc/ry", come back without one.
    EXPECT_EQ(current.back(), '/');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RyLaunchEntry::baseDirFor_(RyString(c.path)).toStdString(), c.baseDir);
    }
}

TEST_F(RyLaunchEntryTest, TokenArgumentsAreBlankedInPlace)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> after;
    };
    // A value is overwritten by as many x as it has characters, so "T0k" becomes "xxx" and no
    // argument changes its length. After a bare control_token option the blanking goes on over the
    // following words and stops at the next one that starts with a dash: "a" and "b" are blanked,
    // "-x" stays. The option name has to match in full, so control_tokens is left alone.
    const std::vector<Case> cases = {
        {"with equals", {"RyLaunch", "--control_token=T0k"}, {"RyLaunch", "--control_token=xxx"}},
        {"separate value", {"RyLaunch", "--control_token", "T0k", "--sys=a"},
         {"RyLaunch", "--control_token", "xxx", "--sys=a"}},
        {"one dash and bare words", {"RyLaunch", "-control_token", "a", "b", "-x"},
         {"RyLaunch", "-control_token", "x", "x", "-x"}},
        {"other options untouched", {"RyLaunch", "--control_tokens=a", "--sys=control_token"},
         {"RyLaunch", "--control_tokens=a", "--sys=control_token"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call writes through the pointers, so it gets a copy and the table row stays intact.
        // storage must not grow once argv is filled, or the pointers would dangle. argv has no
        // closing null pointer here, so the count alone bounds it.
        std::vector<std::string> storage = c.arguments;
        std::vector<char*> argv;
        for (std::string& a : storage)
            argv.push_back(a.data());
        RyLaunchEntry::hideTokenArguments_(static_cast<int>(argv.size()), argv.data());
        // Rebuilt from the raw pointers, up to the first NUL, so an argument cut short would show
        // as a difference.
        std::vector<std::string> after;
        for (char* a : argv)
            after.emplace_back(a);
        EXPECT_EQ(after, c.after);
    }
}

TEST_F(RyLaunchEntryTest, LoopbackAddresses)
{
    EXPECT_TRUE(RyLaunchEntry::isLoopbackAddress_(RyString("127.0.0.1")));
    // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1.
    EXPECT_TRUE(RyLaunchEntry::isLoopbackAddress_(RyString("127.5.6.7")));
    EXPECT_FALSE(RyLaunchEntry::isLoopbackAddress_(RyString("10.99.0.1")));
    EXPECT_FALSE(RyLaunchEntry::isLoopbackAddress_(RyString("0.0.0.0")));
    // Begins with the characters "127" but has another first number, so comparing that bare prefix
    // would wrongly accept it.
    EXPECT_FALSE(RyLaunchEntry::isLoopbackAddress_(RyString("1270.0.0.1")));
}
