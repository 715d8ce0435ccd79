#include "tools/RyNode/RyLaunch/RyLaunchTraceConfig.h"

#include "LaunchTestSupport.h"

#include "core/base/RyLogStream.h"
#include "core/base/RyLogger.h"
#include "support/loop/LoopFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace launchtest;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// The logger is the process's: every case gives back its settings.
class RyLaunchTraceConfigTest : public LaunchEnvironment {
protected:
    void TearDown() override
    {
        RyLogger::instance().setFilterRegex("");
        RyLogger::instance().setFileLoggingEnabled(false);
        RyLogger::setConsoleEnabled(std::getenv("RY_LAUNCH_TEST_CONSOLE") != nullptr);
        LaunchEnvironment::TearDown();
    }
};

TEST_F(RyLaunchTraceConfigTest, ConsoleOnlyByDefaultAndTheFileWhenAsked)
{
    const std::string logFile = base_ + "/log/RyLaunch.log";
    ry::test::runInLoop([&] {
        RyObject holder;
        auto* trace = new RyLaunchTraceConfig(RyString("tr-file"), RyString(base_ + "/systemConfig"),
                                              RyString(base_), &holder);
        EXPECT_TRUE(trace->toConsole);
        EXPECT_FALSE(trace->toFile);
        EXPECT_EQ(trace->filePath.toStdString(), logFile);
        RY_LOG_WARNING("") << "trace line before";
        EXPECT_FALSE(std::filesystem::exists(base_ + "/log")) << "a log folder without file output";
        ASSERT_TRUE(trace->setConfig<bool>(RyString("trace/to_file"), true, true));
        EXPECT_TRUE(trace->toFile);
        RY_LOG_WARNING("") << "trace line after";
    });
    const std::string text = readText(logFile);
    EXPECT_EQ(text.find("trace line before"), std::string::npos);
    EXPECT_NE(text.find("[WARNING] trace line after"), std::string::npos) << text;
    // A relative base folder still gives an absolute path.
    EXPECT_EQ(RyLaunchTraceConfig::defaultFilePath(RyString("cfg")).toStdString().front(), '/');
}

// A launcher given its configuration root writes nothing into the folder it
// was started from.
TEST_F(RyLaunchTraceConfigTest, TheConfigurationRootAloneHoldsTheScopeFolders)
{
    const std::filesystem::path work = std::filesystem::path(base_) / "work";
    std::filesystem::create_directories(work);
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    ry::test::runInLoop([&] {
        RyObject holder;
        new RyLaunchTraceConfig(RyString("tr-root"), RyString(base_ + "/root"), RyString(base_), &holder);
    });
    std::filesystem::current_path(before);
    for (const char* scope : {"global", "local", "user"})
        EXPECT_TRUE(std::filesystem::is_directory(base_ + "/root/" + scope)) << scope;
    EXPECT_TRUE(std::filesystem::is_empty(work)) << "the working folder holds the default root";
}

TEST_F(RyLaunchTraceConfigTest, TheFilterDecidesWhatListenersSee)
{
    LogRows log;
    ry::test::runInLoop([&] {
        RyObject holder;
        auto* trace = new RyLaunchTraceConfig(RyString("tr-filter"), RyString(), RyString(base_), &holder);
        ASSERT_TRUE(trace->setConfig<RyString>(RyString("trace/filter_regex"), RyString("\\[ERROR\\] "), true));
        RY_LOG_WARNING("") << "filtered warning";
        RY_LOG_ERROR("") << "passing error";
        // An expression that does not compile switches filtering off.
        ASSERT_TRUE(trace->setConfig<RyString>(RyString("trace/filter_regex"), RyString("("), true));
        RY_LOG_WARNING("") << "unfiltered warning";
    });
    EXPECT_EQ(log.count("WARNING", "filtered warning"), 0u);
    EXPECT_EQ(log.count("ERROR", "passing error"), 1u);
    EXPECT_EQ(log.count("WARNING", "unfiltered warning"), 1u);
}
