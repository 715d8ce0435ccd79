// The agent's log file: every line is in the file while the file is still
// open (a user tails it while the agent runs), in the order appended, after
// the line the open itself writes; the file is private.
#include "client/agent/AgentLog.h"

#include "tests/support/fs/FsTestSupport.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The texts of the file's lines, the "HH:MM:SS  " stamp cut off.
std::vector<std::string> textsIn(const std::string& path)
{
    std::vector<std::string> texts;
    std::istringstream in(readWholeFile(path));
    for (std::string line; std::getline(in, line);)
        texts.push_back(line.size() > 10 ? line.substr(10) : line);
    return texts;
}

}  // namespace

TEST(AgentLogTest, EachLineIsInTheFileBeforeAppendReturnsInOrderAndTheFileIsPrivate)
{
    ScopedHome home("ry_agentlog");
    const std::string path = home.root() + "/agent.log";
    std::vector<std::string> published;
    AgentLog log([&](const RyString& line) { published.push_back(line.toStdString()); });

    log.openFile(RyString(path));
    ASSERT_TRUE(log.fileOpen());
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(textsIn(path), (std::vector<std::string>{"Logging to file: " + path}));

    log.append("first");
    EXPECT_EQ(textsIn(path).size(), 2u) << "the first line was not in the file while it was open";
    log.append("WARNING: second");
    log.append("third");
    EXPECT_EQ(textsIn(path),
              (std::vector<std::string>{"Logging to file: " + path, "first", "WARNING: second", "third"}));
    EXPECT_EQ(published.size(), 4u);

    log.stopFile();
    log.append("after the stop");
    const std::vector<std::string> finalTexts = textsIn(path);
    ASSERT_EQ(finalTexts.size(), 4u) << "lines after the stop reached the file";
    EXPECT_EQ(published.back().substr(10), "after the stop");
}

TEST(AgentLogTest, AFileThatCannotBeOpenedIsSaidOnTheConsoleAndNothingIsWritten)
{
    ScopedHome home("ry_agentlog");
    std::vector<std::string> published;
    AgentLog log([&](const RyString& line) { published.push_back(line.toStdString()); });

    const std::string path = home.root() + "/missing/agent.log";
    log.openFile(RyString(path));
    EXPECT_FALSE(log.fileOpen());
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].substr(10), "ERROR: Cannot open log file: " + path);
}
