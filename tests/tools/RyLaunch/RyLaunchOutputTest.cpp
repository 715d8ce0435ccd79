#include "tools/RyNode/RyLaunch/RyLaunchOutput.h"

#include "core/base/RyLogger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The (level, message) pairs of forwarded lines ("[u/1]..." messages) written
// while it lives.
class ForwardedLines {
public:
    ForwardedLines()
    {
        id_ = RyLogger::instance().addListener([this](const std::string& line) {
            // "[hhmmss.uuuuuu] [LEVEL] message\n"
            const std::size_t levelStart = line.find("] [");
            if (levelStart == std::string::npos)
                return;
            const std::size_t levelEnd = line.find("] ", levelStart + 3);
            if (levelEnd == std::string::npos)
                return;
            std::string message = line.substr(levelEnd + 2);
            if (!message.empty() && message.back() == '\n')
                message.pop_back();
            if (message.rfind("[u/1]", 0) != 0)
                return;
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line.substr(levelStart + 3, levelEnd - levelStart - 3), message);
        });
    }
    ~ForwardedLines() { RyLogger::instance().removeListener(id_); }
    std::vector<std::pair<std::string, std::string>> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> lines_;
};

using Rows = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST(RyLaunchOutputTest, EdgeCaseTable)
{
    RyLogger::setConsoleEnabled(false);
    struct Case {
        const char* name;
        bool isStdErr;
        std::vector<std::string> chunks;
        Rows expected;
    };
    const std::vector<Case> cases = {
        {"CR LF pairs", false, {"one\r\ntwo\r\n"}, {{"DEBUG", "[u/1] one"}, {"DEBUG", "[u/1] two"}}},
        {"blank lines only", false, {"\n  \n\t\r\n\r\n"}, {}},
        {"empty chunk", true, {""}, {}},
        {"untagged standard error", true, {"oops\n"}, {{"WARNING", "[u/1][stderr] oops"}}},
        {"[ERROR] on standard error", true, {"[ERROR] bad\n"}, {{"ERROR", "[u/1] bad"}}},
        {"[WARNING] on standard output", false, {"[WARNING] hm"}, {{"WARNING", "[u/1] hm"}}},
        {"[DEBUG] without a blank", false, {"[DEBUG]text\n"}, {{"DEBUG", "[u/1] text"}}},
        {"lower-case tag not recognised", true, {"[debug] x\n"}, {{"WARNING", "[u/1][stderr] [debug] x"}}},
        {"five digits before the point", false, {"[12345.123456] [ERROR] x\n"},
         {{"DEBUG", "[u/1] [12345.123456] [ERROR] x"}}},
        {"bare stamp before [ERROR]", false, {"123456.123456 [ERROR] gone\n"}, {{"ERROR", "[u/1] gone"}}},
        {"bracketed stamp and tag", true, {"  [123456.123456]  [WARNING]\t[cat.x] text\n"},
         {{"WARNING", "[u/1] [cat.x] text"}}},
        {"only a bracketed stamp", false, {"[123456.123456]\n"}, {{"DEBUG", "[u/1] "}}},
        {"a line split over two chunks", false, {"hel", "lo\n"}, {{"DEBUG", "[u/1] hel"}, {"DEBUG", "[u/1] lo"}}},
        {"one carriage return removed", false, {"a\r\r\n"}, {{"DEBUG", "[u/1] a\r"}}},
        {"mixed standard error", true, {"plain\n[ERROR] e\n[DEBUG] d\n[WARNING] w\nlast"},
         {{"WARNING", "[u/1][stderr] plain"},
          {"ERROR", "[u/1] e"},
          {"DEBUG", "[u/1] d"},
          {"WARNING", "[u/1] w"},
          {"WARNING", "[u/1][stderr] last"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForwardedLines seen;
        for (const std::string& chunk : c.chunks)
            RyLaunchOutput::forwardChildChunk_(RyString("u/1"), c.isStdErr, RyString(chunk));
        EXPECT_EQ(seen.lines(), c.expected);
    }
}

TEST(RyLaunchOutputTest, DetectChildLevel)
{
    struct Case {
        const char* name;
        std::string line;
        int level;
        std::string rest;
    };
    const std::vector<Case> cases = {
        {"no tag", "  plain", 0, "plain"},
        {"bare stamp without tag", "123456.654321  x", 0, "x"},
        {"tag after stamp", "[123456.654321] [ERROR]  y", 3, "y"},
        {"bare 13 characters only", "123456.654321", 0, ""},
        {"tag not at the start", "x [ERROR]", 0, "x [ERROR]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line = c.line;
        EXPECT_EQ(RyLaunchOutput::detectChildLevel_(line), c.level);
        EXPECT_EQ(line, c.rest);
    }
}

TEST(RyLaunchOutputTest, LongPiecesAreCutBetweenCharacters)
{
    RyLogger::setConsoleEnabled(false);
    // 40 KiB of two-byte and three-byte characters, placed so that a cut at
    // exactly 16 KiB would land inside one.
    std::string line = "a";
    while (line.size() < 40 * 1024)
        line += "\xC3\xA9\xE2\x82\xAC";
    ForwardedLines seen;
    RyLaunchOutput::forwardChildChunk_(RyString("u/1"), true, RyString("[ERROR] " + line + "\n"));
    const Rows rows = seen.lines();
    ASSERT_EQ(rows.size(), 3u);
    std::string joined;
    for (const auto& [level, message] : rows) {
        EXPECT_EQ(level, "ERROR");
        ASSERT_EQ(message.rfind("[u/1] ", 0), 0u);
        const std::string text = message.substr(6);
        EXPECT_LE(text.size(), RyLaunchOutput::kMaxMessageBytes);
        EXPECT_NE(static_cast<unsigned char>(text.front()) & 0xC0, 0x80) << "a piece begins inside a character";
        joined += text;
    }
    EXPECT_EQ(joined, line);
}

TEST(RyLaunchOutputTest, Utf8CutPoint)
{
    const std::string text = "ab\xE2\x82\xAC" "cd";
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(text, 2), 2u);
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(text, 3), 2u);
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(text, 4), 2u);
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(text, 5), 5u);
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(text, 99), text.size());
    // Continuation bytes only: cut where asked, nothing is lost.
    EXPECT_EQ(RyLaunchOutput::utf8CutPoint_(std::string(8, '\x80'), 5), 5u);
}
