/*
 * Checks which lines the logger's regular-expression filter lets through, and where console output
 * goes. A listener collects the lines that pass while a test sets a pattern and writes through the
 * full logging path. Further tests match very long lines on a small stack, swap patterns while
 * several threads log, and capture the standard streams. Filter and console switch belong to the
 * one shared logger, so the fixture resets them after each test.
 */
#include "core/base/RyLogger.h"

#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class Lines {
public:
    Lines()
    {
        // The lock is needed because lines can arrive from several threads at once. The listener
        // captures this object, so the destructor must deregister it before the members go away.
        id_ = RyLogger::instance().addListener([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~Lines() { RyLogger::instance().removeListener(id_); }
    std::vector<std::string> get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool has(const std::string& text) const
    {
        // Loops over a copy, so the lock is not held during the search and logging threads are not
        // blocked by it.
        for (const std::string& line : get()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using locktest::writeLine;

class RyLoggerFilterTest : public ::testing::Test {
protected:
    void SetUp() override { RyLogger::setConsoleEnabled(false); }
    void TearDown() override
    {
        RyLogger::instance().setFilter("");
        RyLogger::setConsoleEnabled(true);
    }
};

TEST_F(RyLoggerFilterTest, PatternTable)
{
    struct Case {
        const char* name;
        const char* pattern;
        std::vector<std::pair<std::string, bool>> lines;  // message, written
    };
    const std::vector<Case> cases = {
        {"a plain word filters", "launcher", {{"launcher up", true}, {"agent up", false}}},
        {"an unbalanced parenthesis writes everything", "(", {{"one", true}, {"two", true}}},
        {"an empty text switches it off", "", {{"three", true}}},
        {"the level word and category are searched", "^\\[ERROR\\] \\[ry.test\\] x", {{"x", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyLogger::instance().setFilterPattern(c.pattern);
        // A fresh collector for each row keeps lines from earlier rows out of the check.
        Lines lines;
        for (const auto& [message, written] : c.lines) {
            writeLine(RyLogLevel::Error, "ry.test", message);
            // The leading bracket and space tie the message to the end of the line's header, so a
            // short message such as "x" cannot match by chance elsewhere.
            EXPECT_EQ(lines.has("] " + message + "\n"), written) << message;
        }
    }
    {
        SCOPED_TRACE("a new pattern applies from the next line");
        Lines lines;
        RyLogger::instance().setFilterRegex("alpha");
        writeLine(RyLogLevel::Error, "ry.test", "alpha 1");
        writeLine(RyLogLevel::Error, "ry.test", "beta 1");
        RyLogger::instance().setFilterRegex("beta");
        writeLine(RyLogLevel::Error, "ry.test", "alpha 2");
        writeLine(RyLogLevel::Error, "ry.test", "beta 2");
        EXPECT_TRUE(lines.has("alpha 1"));
        EXPECT_FALSE(lines.has("beta 1"));
        EXPECT_FALSE(lines.has("alpha 2"));
        EXPECT_TRUE(lines.has("beta 2"));
    }
}

TEST_F(RyLoggerFilterTest, LongLinesOnASmallStack)
{
    constexpr std::size_t kFiberStack = 128 * 1024;
    // The line is 65536 + 8 + 64 + 1 = 65609 characters long, and its only "c" after the leading
    // run of "a" is in "launcher" or at the very end.
    const std::string longLine = std::string(64 * 1024, 'a') + "launcher" + std::string(64, 'b') + "c";
    const std::string noMatch(64 * 1024, 'a');
    struct Case {
        const char* name;
        const char* pattern;
        const std::string* message;
        bool written;
    };
    const std::vector<Case> cases = {
        {"(a|b)*c found", "(a|b)*c", &longLine, true},
        {"(a|b)*c not found", "(a|b)*c", &noMatch, false},
        {".*launcher.* found", ".*launcher.*", &longLine, true},
        {".*launcher.* not found", ".*launcher.*", &noMatch, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RyLogger::instance().setFilter(c.pattern);
        Lines lines;
        // The stack has 131072 bytes, about two for each character of the line, so a matcher that
        // recursed once per character would overflow it.
        locktest::runOnStack(kFiberStack, [&] { writeLine(RyLogLevel::Error, "", *c.message); });
        EXPECT_EQ(lines.get().size(), c.written ? 1u : 0u);
    }
    {
        SCOPED_TRACE("a catastrophic pattern reaches a limit and writes the line");
        // The trailing "b" makes a match impossible, yet 40 letters can be split into groups in
        // 2^39 ways, which a backtracking matcher would try. The line is expected anyway, so
        // giving up counts as letting it through.
        RyLogger::instance().setFilter("(a+)+$");
        Lines lines;
        const std::string line = std::string(40, 'a') + "b";
        locktest::runOnStack(kFiberStack, [&] { writeLine(RyLogLevel::Error, "", line); });
        EXPECT_EQ(lines.get().size(), 1u);
    }
}

TEST_F(RyLoggerFilterTest, PatternSwapsWhileThreadsLog)
{
    Lines lines;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop, t] {
            for (int i = 0; i < 300 && !stop.load(); ++i)
                writeLine(RyLogLevel::Error, "ry.test", "writer " + std::to_string(t) + " line " + std::to_string(i));
        });
    }
    std::thread swapper([&] {
        const char* patterns[] = {"writer 1", "line", "(", "", "writer [02]"};
        // Each of the five patterns is set 100 times, including the unbalanced one, so failed
        // compilations also happen while others log.
        for (int i = 0; i < 500; ++i)
            RyLogger::instance().setFilter(patterns[i % 5]);
    });
    for (std::thread& w : writers)
        w.join();
    stop.store(true);
    swapper.join();
    // How many lines pass depends on timing, so only their content is checked: each one must still
    // carry its writer's text.
    for (const std::string& line : lines.get())
        EXPECT_NE(line.find("writer "), std::string::npos);
}

TEST_F(RyLoggerFilterTest, StaticConsoleSwitch)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    RyLogger& logger = RyLogger::setConsoleEnabled(true);
    EXPECT_EQ(&logger, &RyLogger::instance());
    writeLine(RyLogLevel::Error, "ry.test", "shown on stderr");
    writeLine(RyLogLevel::Debug, "", "shown on stdout");
    // Switched off while the capture is still running, so the next line would show up in the
    // captured text if it leaked.
    RyLogger::instance().setConsoleEnabled(false);
    writeLine(RyLogLevel::Error, "ry.test", "hidden");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] [ry.test] shown on stderr\n"), std::string::npos);
    // An empty category leaves no empty brackets: the message follows the level directly.
    EXPECT_NE(out.find("[DEBUG] shown on stdout\n"), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
}

}  // namespace
