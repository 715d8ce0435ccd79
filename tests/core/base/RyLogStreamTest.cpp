/*
 * Checks the streaming log macros by capturing the finished lines that the logger hands to a
 * callback. The fixture registers that callback before each test and silences the console, then
 * undoes both, because the logger is shared by the whole process. Tests compare only line endings,
 * so whatever precedes the level is left open.
 */
#include "core/base/RyLogStream.h"

#include "core/base/RyLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

class RyLogStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RyLogger::instance().setConsoleEnabled(false);
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override
    {
        // The callback captures this fixture, so it has to be removed before the fixture is
        // destroyed.
        RyLogger::instance().removeCallback(id_);
        RyLogger::instance().parseRules("");
        RyLogger::instance().setConsoleEnabled(true);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

int formatted = 0;
int sideEffect()
{
    ++formatted;
    return 42;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size check comes first, because otherwise the subtraction would wrap around for a short
    // line.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(RyLogStreamTest, InsertsWithStandardFormattingAndNoSeparators)
{
    // Default stream formatting keeps six significant digits, so 1234567.0 becomes 1.23457e+06,
    // and true prints as 1.
    RY_LOG_WARNING("ry.core.test") << "a" << 1 << ' ' << 2.5 << ' ' << 1234567.0 << ' ' << true;
    RY_LOG(RyLogLevel::Error, "ry.core.test") << "[RyThing] failed: " << -3;
    const auto all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(endsWith(all[0], "[WARNING] [ry.core.test] a1 2.5 1.23457e+06 1\n")) << all[0];
    EXPECT_TRUE(endsWith(all[1], "[ERROR] [ry.core.test] [RyThing] failed: -3\n")) << all[1];
}

TEST_F(RyLogStreamTest, DisabledStatementFormatsNothing)
{
    formatted = 0;
    // The counter shows whether the operand was evaluated at all, which a missing line alone would
    // not prove.
    RY_LOG_DEBUG("ry.core.test") << sideEffect();
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(lines().empty());

    RyLogger::instance().parseRules("ry.core.test.debug=true");
    RY_LOG_DEBUG("ry.core.test") << sideEffect();
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(endsWith(lines()[0], "[DEBUG] [ry.core.test] 42\n"));
}

TEST_F(RyLogStreamTest, MacroBindsAsOneStatement)
{
    // An unbraced if/else around a statement keeps its meaning.
    bool elseRan = false;
    const bool condition = false;
    if (condition)
        RY_LOG_ERROR("ry.core.test") << "never";
    else
        elseRan = true;
    EXPECT_TRUE(elseRan);
    EXPECT_TRUE(lines().empty());
}
