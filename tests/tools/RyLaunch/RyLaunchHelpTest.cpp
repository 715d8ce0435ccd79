/*
 * Checks the launcher's help in its different forms: topic names and their aliases, the printed
 * texts, the version line, the help option and the JSON help document. The wording is pinned once,
 * against text files read by golden(). The option and document tests then compare with the text
 * functions themselves, so they check which text is picked. Just the last test needs a controller,
 * and it asks for the document before and after start to see the listening port appear.
 */
#include "tools/RyNode/RyLaunch/RyLaunchHelp.h"

#include "LaunchTestSupport.h"

#include "core/runtime/RyCoreApplication.h"
#include "support/loop/LoopFixture.h"
#include "tools/RyNode/RyLaunch/RyLaunchController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

// Read in binary so line ends are compared as stored. A file that cannot be opened gives empty
// text, so a missing golden file shows up as a mismatch with nothing.
std::string golden(const std::string& name)
{
    std::ifstream in(std::string(RY_LAUNCH_GOLDEN_DIR) + "/" + name + ".txt", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The result is ordered by key, so the order of pairs in a row is lost. When both h and help are
// given, the order they were written in cannot decide which one wins.
std::map<RyString, RyString> arguments(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    std::map<RyString, RyString> out;
    for (const auto& [key, value] : pairs)
        out[RyString(key)] = RyString(value);
    return out;
}

}  // namespace

TEST(RyLaunchHelpTest, TopicsAndAliases)
{
    struct Case {
        const char* written;
        const char* normalised;
        const char* firstLine;  // of the text; "" when the topic does not exist
    };
    // Normalising trims, lowers the case and turns dashes and spaces into underscores, so "
    // Control-API " becomes "control_api"; aliases are then mapped, as "SSE" to "logs". An unknown
    // name is still normalised but has no text. The last row starts with a capital letter outside
    // ASCII, whose bytes must pass through unchanged.
    const Case cases[] = {
        {" Control-API ", "control_api", "RyLaunch help: control_api"},
        {"SSE", "logs", "RyLaunch help: logs"},
        {"put-state", "state_api", "RyLaunch help: state_api"},
        {"SHA256", "checksum", "RyLaunch help: checksum"},
        {"files", "paths", "RyLaunch help: paths"},
        {"general", "general", "RyLaunch"},
        {"", "", "RyLaunch"},
        {"all", "all", "RyLaunch"},
        {"no such topic", "no_such_topic", ""},
        {"\xC3\x89tat", "\xC3\x89tat", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(RyLaunchHelp::normalizeHelpTopic(c.written), c.normalised);
        const std::string text = RyLaunchHelp::helpTopicText(c.written);
        // When there is no newline, find returns npos and substr takes the whole text, so an empty
        // text compares as "".
        EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    }
    EXPECT_EQ(RyLaunchHelp::helpTopicNames().size(), 11u);
}

// The texts are an interface: a change here is a change for every reader.
TEST(RyLaunchHelpTest, TextsMatchTheirFrozenForm)
{
    EXPECT_EQ(RyLaunchHelp::helpOverviewText(), golden("overview"));
    // Builds the expected text for "all": the overview, then each topic in the order of
    // helpTopicNames with a newline before it. Reordering the names therefore changes that text as
    // well.
    std::string all = golden("overview");
    for (const std::string& topic : RyLaunchHelp::helpTopicNames()) {
        SCOPED_TRACE(topic);
        EXPECT_EQ(RyLaunchHelp::helpTopicText(topic), golden(topic));
        all += "\n" + golden(topic);
    }
    EXPECT_EQ(RyLaunchHelp::helpTopicText("all"), all);
}

TEST(RyLaunchHelpTest, VersionText)
{
    EXPECT_EQ(RyLaunchHelp::launcherVersionText(), "1.0.0 (git halvo-client)");
    // An empty or "unknown" revision drops the bracketed part entirely, and white space around a
    // revision is trimmed.
    EXPECT_EQ(RyLaunchHelp::launcherVersionText(""), "1.0.0");
    EXPECT_EQ(RyLaunchHelp::launcherVersionText("unknown"), "1.0.0");
    EXPECT_EQ(RyLaunchHelp::launcherVersionText(" x \n"), "1.0.0 (git x)");
}

TEST(RyLaunchHelpTest, HelpOptionKeys)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> arguments;
        bool handled;
        int exitCode;
        std::string output;
    };
    // An unknown topic still counts as handled, but gives exit code 2 and prints the overview
    // after an echo of the name in its original spelling, "No-Such" and not "no_such". A help key
    // with an empty value is a plain request for the overview.
    const std::vector<Case> cases = {
        {"no help key", {{"sys", "x"}}, false, 0, ""},
        {"key without a value", {{"help", ""}}, true, 0, RyLaunchHelp::helpOverviewText()},
        {"h wins over help", {{"help", "deploy"}, {"h", "logs"}}, true, 0, RyLaunchHelp::helpTopicText("logs")},
        {"topic as the value", {{"help", "deploy"}}, true, 0, RyLaunchHelp::helpTopicText("deploy")},
        {"unknown topic echoed as typed", {{"help", "No-Such"}}, true, 2,
         "Unknown RyLaunch help topic: No-Such\n\n" + RyLaunchHelp::helpOverviewText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1 so that the expected 0 proves the call set it, even in the row without a
        // help key.
        int exitCode = -1;
        ::testing::internal::CaptureStdout();
        const bool handled = RyLaunchHelp::handleHelpOption(arguments(c.arguments), exitCode);
        // Capturing ends before the checks, so their failure messages reach the real output.
        const std::string output = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(output, c.output);
    }
}

TEST(RyLaunchHelpTest, HelpDocument)
{
    // Chosen up front so the port reported after start can be compared with a known number.
    const std::uint16_t port = launchtest::freeLoopbackPort();
    ry::test::runInLoop([&] {
        RyObject holder;
        auto* controller = new RyLaunchController(RyCoreApplication::instance(), RyJsonObject(), RyString("/tmp"),
                                                  RyString(), RyString("demo"), 0, true, RyString(), port,
                                                  RyString("launch-test-token"), &holder);
        // An empty topic is reported as "overview", and that document carries the route list. The
        // enabled flag is already true here although the port is still 0.
        const RyJsonObject before = RyLaunchHelp::buildHelpDocument(*controller, "");
        EXPECT_EQ(before.at("topic").toString().toStdString(), "overview");
        EXPECT_EQ(before.at("routes").toArray().size(), 7u);
        EXPECT_TRUE(before.at("controlApi").toObject().at("enabled").toBool());
        EXPECT_EQ(before.at("controlApi").toObject().at("port").toInt(), 0) << "not listening yet";
        EXPECT_EQ(before.at("version").toString().toStdString(), "1.0.0");
        EXPECT_EQ(before.at("capabilities").toArray().size(), 13u);
        RyString error;
        // A failed ASSERT returns from the lambda alone, which is enough to skip the checks that
        // need a started controller.
        ASSERT_TRUE(controller->start(error)) << error;
        // The topic goes through the same normalising as in the text functions, so " SSE " selects
        // "logs".
        const RyJsonObject logs = RyLaunchHelp::buildHelpDocument(*controller, " SSE ");
        EXPECT_EQ(logs.at("topic").toString().toStdString(), "logs");
        EXPECT_EQ(logs.at("text").toString().toStdString(), RyLaunchHelp::helpTopicText("logs"));
        // A topic document leaves the route list out but still reports the state of the control
        // API.
        EXPECT_FALSE(logs.contains("routes"));
        EXPECT_EQ(logs.at("controlApi").toObject().at("port").toInt(), port);
        EXPECT_EQ(logs.at("features").toObject().at("logHeartbeatMs").toInt(), 15000);
        // Members in sorted order, as the writer keeps them.
        std::vector<std::string> keys;
        for (auto it = logs.begin(); it != logs.end(); ++it)
            keys.push_back(it.key().toStdString());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    });
}
