/*
 * Drives the process-wide logger through its public calls and compares what comes out of each sink
 * with exact text or patterns. The fixture gives the shared instance a fixed app name and version
 * before a test and clears rules, filter, file and socket afterwards. Typically a test sets rules
 * or a filter, writes through writeLine, and checks the lines a LineSink recorded against stdout,
 * stderr, a file or a loopback connection. The closing group runs its bodies in child processes,
 * because environment rules and callback numbering can only be observed before the logger exists.
 */
#include "core/base/RyLogger.h"

#include "core/base/FrameworkLockDepth.h"
#include "core/base/RyLogStream.h"
#include "LockTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Lines handed to callbacks while it lives.
class LineSink {
public:
    // The registered callback holds `this`, so the object must stay at one address while
    // registered; the deleted copy operations see to that.
    LineSink()
    {
        // The mutex is needed because a line may be delivered on a different thread from the one
        // that later reads lines(), as in the test that logs from a GuardedThread.
        id_ = RyLogger::instance().addCallback([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    // Unregisters in the destructor body, which runs before mutex_ and lines_ are destroyed, so
    // the callback is taken out of the logger while its members still exist.
    ~LineSink() { RyLogger::instance().removeCallback(id_); }
    LineSink(const LineSink&) = delete;
    LineSink& operator=(const LineSink&) = delete;

    // Returns a copy made under the lock, so the caller can index it while more lines arrive. Two
    // calls give two separate vectors.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    std::int64_t id_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

using locktest::writeLine;

// The logger is one per process: every test leaves it as it found it (no
// rules, no filter, no file, idle socket) and keeps the console quiet.
class RyLoggerTest : public ::testing::Test {
protected:
    // The fixed name and version make the JSON lines predictable byte for byte.
    void SetUp() override
    {
        RyLogger& logger = RyLogger::instance();
        logger.setConsoleEnabled(false);
        logger.setAppName("TestApp");
        logger.setVersion("1.2.3");
    }
    // gtest runs this even when a body stops at a failed ASSERT, so one failing test does not hand
    // its rules, filter or sinks to the next.
    void TearDown() override
    {
        RyLogger& logger = RyLogger::instance();
        logger.parseRules("");
        logger.setFilter("");
        // The file sink is switched off before its path is emptied, so it is never enabled without
        // a path in between.
        logger.setFileLoggingEnabled(false).setLogFile("");
        logger.TEST_setSocketSink("", 0, false);
        logger.setAppName("UnknownApp");
        logger.setVersion("0.0.1");
        logger.setConsoleEnabled(true);
    }

    // mkdtemp overwrites the six X characters in place and returns a pointer into the same buffer,
    // so `pattern` must be writable and must live until the path is built. On failure a test
    // failure is recorded and an empty path returned. The caller removes the folder.
    static std::filesystem::path makeTempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "rylogger-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        return made == nullptr ? std::filesystem::path() : std::filesystem::path(made);
    }
};

// A loopback TCP listener for the socket sink.
class LoopbackListener {
public:
    // Port 0 lets the kernel pick a free port, which port() then reports; a fixed port serves to
    // listen again where an earlier listener was. If any of the three calls below fails, fd_
    // becomes -1 and valid() returns false.
    explicit LoopbackListener(std::uint16_t port = 0)
    {
        // Close-on-exec keeps the descriptor out of programs started from this process, such as
        // re-executed death-test children.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Address reuse lets a second listener bind the port while connections of the first still
        // linger in the kernel; the reconnect test depends on it.
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t len = sizeof addr;
        // The short circuit matters: getsockname runs only once the socket is bound and listening,
        // and overwrites addr with the port really in use.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::uint16_t port() const { return port_; }

    // True when a connection waits to be accepted within `ms`.
    bool pending(int ms) const
    {
        // A listening socket becomes readable when a connection is queued. With 0 ms this is a
        // plain check that does not wait.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // Accepts one connection; fails loudly when none arrives.
    void accept()
    {
        // poll takes milliseconds, hence the guard's count times 1000.
        if (!pending(static_cast<int>(locktest::kHangGuard.count() * 1000)))
            locktest::reportHang("a connection from the socket sink");
        // The listening socket stays open beside the accepted one, so pending() can still see
        // later connections.
        peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // Reads up to and including the next '\n' from the accepted peer.
    std::string readLine()
    {
        // Looks in the buffer before reading, since one read may bring several lines or part of
        // one. If a read delivers "a\nb", this call returns "a\n" and "b" stays in buffer_ until
        // its newline arrives.
        for (;;) {
            const std::size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(locktest::kHangGuard.count() * 1000)) != 1)
                locktest::reportHang("a line on the socket sink");
            char chunk[4096];
            const ssize_t n = ::read(peer_, chunk, sizeof chunk);
            // End of stream or a read error gives an empty string, which cannot be mistaken for a
            // line because a line contains at least its '\n'.
            if (n <= 0)
                return std::string();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Both descriptors end up as -1, so a further call, for instance from the destructor, does
    // nothing. The leading :: selects the system call instead of this method.
    void close()
    {
        if (peer_ >= 0)
            ::close(peer_);
        if (fd_ >= 0)
            ::close(fd_);
        peer_ = fd_ = -1;
    }

private:
    int fd_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
    std::string buffer_;
};

const std::regex kStampedLine(R"(^\[\d{6}\.\d{6}\] .*\n$)");

}  // namespace

// Each row replaces the whole rule set and then asks about several category and level pairs, so
// rows do not build on one another.
TEST_F(RyLoggerTest, RulesDecidePerCategoryAndLevel)
{
    struct Check {
        const char* category;
        RyLogLevel level;
        bool enabled;
    };
    struct Row {
        const char* name;
        const char* rules;
        std::vector<Check> checks;
    };
    // A level beyond the named ones. The table expects it to be on by default and to follow Error
    // rules, not Warning rules.
    const RyLogLevel five = static_cast<RyLogLevel>(5);
    // Without a matching rule a named category has Debug off and the higher levels on, while a
    // null or empty category passes whatever the rules say. In "a.*=true;a.b.*=false" the category
    // a.b.c matches both entries and the later one turns it off; a.c matches just the first and is
    // on. For "a*b*c", the text aXbYbc matches only if the second star can move past the first b
    // it could stop at, and a trailing d breaks the match.
    const Row rows[] = {
        {"no rules", "",
         {{"a.b", Debug, false}, {"a.b", Warning, true}, {"a.b", Error, true}, {"a.b", five, true},
          {nullptr, Debug, true}, {"", Debug, true}}},
        {"last match wins", "a.*=true;a.b.*=false", {{"a.b.c", Debug, false}, {"a.c", Debug, true}}},
        {"swapped", "a.b.*=false;a.*=true", {{"a.b.c", Debug, true}, {"a.c", Debug, true}}},
        {"level word and value in any case", "ry.core.io.ryfile.ERROR=No",
         {{"ry.core.io.ryfile", Error, false}, {"ry.core.io.ryfile", Warning, true}}},
        {"2 is no value word", "ry.core.io.ryfile=2", {{"ry.core.io.ryfile", Debug, false}}},
        {"no level word: a Debug rule for the whole key", "ry.core.io.ryfile=1",
         {{"ry.core.io.ryfile", Debug, true}, {"ry.core.io.ryfile", Warning, true}, {"ry.core.io", Debug, false}}},
        {"pattern covers the whole category", "ry.core=true", {{"ry.core.io.ryfile", Debug, false}}},
        {"trailing star", "ry.core*=true", {{"ry.core.io.ryfile", Debug, true}, {"ry.cor", Debug, false}}},
        {"all levels off", "*.all=0",
         {{"x", Debug, false}, {"x", Warning, false}, {"x", Error, false}, {"", Warning, true}}},
        {"comment", "#ry.core.*=true", {{"ry.core.x", Debug, false}}},
        {"critical is error", "ry.core.*.critical=no",
         {{"ry.core.x", Error, false}, {"ry.core.x", five, false}, {"ry.core.x", Warning, true}}},
        {"other levels follow the error rules", "x.error=off;x.warning=off", {{"x", five, false}}},
        {"invalid entries skipped, the rest kept",
         "noequals; =true; .debug=1; a.b=maybe\n  ry.a = Yes \r\n ry.b.warning=OFF ;ry.c.debug=on",
         {{"ry.a", Debug, true}, {"ry.b", Warning, false}, {"ry.c", Debug, true}, {"a.b", Debug, false}}},
        {"middle wildcard with backtracking", "a*b*c=true",
         {{"aXbYbc", Debug, true}, {"abc", Debug, true}, {"aXbYbcd", Debug, false}}},
    };
    RyLogger& logger = RyLogger::instance();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logger.parseRules(row.rules);
        for (const Check& check : row.checks) {
            SCOPED_TRACE(std::string(check.category ? check.category : "(null)") + " level "
                         + std::to_string(static_cast<int>(check.level)));
            EXPECT_EQ(logger.isEnabled(check.category, check.level), check.enabled);
        }
    }
    // Null is accepted as rule text, and Debug for a named category is off afterwards.
    logger.parseRules(nullptr);
    EXPECT_FALSE(logger.isEnabled("a.b", Debug));
}

// Stripping goes from the left: white space, one time stamp with or without brackets, one level
// tag, then the white space after it. "[WARNING][ERROR] w" therefore keeps its second tag. A stamp
// with five leading digits or a letter among them does not count as one, and [INFO] is not a
// recognised tag, so those texts come back unchanged.
TEST_F(RyLoggerTest, NormalizeStripsOneStampAndOneTag)
{
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"  [DEBUG] x", "x"},
        {"[123456.654321] [ERROR] y", "y"},
        {"123456.654321 z", "z"},
        {"[WARNING][ERROR] w", "[ERROR] w"},
        {"\r\n\t[WARNING]\t v", "v"},
        {"[12345.654321] a", "[12345.654321] a"},
        {"12345a.654321 b", "12345a.654321 b"},
        {"[INFO] c", "[INFO] c"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(RyLogger::normalizeMessage(row.in), row.out);
    }
}

// The comparison is byte for byte, including key order and the final newline that ends a record on
// the socket. A null and an empty category both drop the "category" key altogether, and a level
// outside the named ones is written as UNKNOWN.
TEST_F(RyLoggerTest, JsonLineBytes)
{
    RyLogger& logger = RyLogger::instance();
    EXPECT_EQ(logger.formatJsonLine(Warning, "ry.core.x", "hi"),
              "{\"type\":\"log\",\"level\":\"WARNING\",\"category\":\"ry.core.x\",\"appName\":\"TestApp\","
              "\"version\":\"1.2.3\",\"message\":\"hi\"}\n");
    EXPECT_EQ(logger.formatJsonLine(static_cast<RyLogLevel>(5), nullptr, "m"),
              "{\"type\":\"log\",\"level\":\"UNKNOWN\",\"appName\":\"TestApp\",\"version\":\"1.2.3\","
              "\"message\":\"m\"}\n");
    EXPECT_EQ(logger.formatJsonLine(Debug, "", "m"),
              "{\"type\":\"log\",\"level\":\"DEBUG\",\"appName\":\"TestApp\",\"version\":\"1.2.3\","
              "\"message\":\"m\"}\n");

    // Both fields are std::string so that a zero byte can be part of the input; a plain C string
    // would end there.
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"\x01", "\\u0001"},
        {"\x1f", "\\u001f"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\xC3\xA9/\x7f", "\xC3\xA9/\x7f"},
        {std::string("a\0b", 3), "a\\u0000b"},
    };
    for (const Row& row : rows) {
        // The trace shows the escaped form because the raw input may hold control characters or a
        // zero byte.
        SCOPED_TRACE(row.out);
        EXPECT_EQ(RyLogger::jsonEscape(row.in), row.out);
    }
}

// The same four lines are taken from the callback and from the console, which allows an exact
// comparison although the time stamps are not known in advance.
TEST_F(RyLoggerTest, TextLinesAndConsoleStreams)
{
    RyLogger& logger = RyLogger::instance();
    EXPECT_TRUE(std::regex_match(RyLogger::logTimeStampText(), std::regex(R"(\d{6}\.\d{6})")));
    EXPECT_STREQ(RyLogger::levelName(Debug), "DEBUG");
    EXPECT_STREQ(RyLogger::levelName(Warning), "WARNING");
    EXPECT_STREQ(RyLogger::levelName(Error), "ERROR");
    EXPECT_STREQ(RyLogger::levelName(static_cast<RyLogLevel>(-1)), "UNKNOWN");

    // Debug is off by default, so the third line needs this rule to appear at all.
    logger.parseRules("cat.debug=on");
    logger.setConsoleEnabled(true);
    // Registered before the first write, so its entries match the console lines one to one.
    LineSink sink;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The message brings its own [ERROR] tag, which is stripped; the line must show the real
    // level, WARNING.
    writeLine(Warning, "cat", "[ERROR] msg");
    writeLine(static_cast<RyLogLevel>(5), "cat", "five");
    writeLine(Debug, "cat", "dbg");
    writeLine(Error, nullptr, "no category");
    // Both captures end before the first check, so that gtest's own failure output is not
    // swallowed.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    logger.setConsoleEnabled(false);

    const std::vector<std::string> lines = sink.lines();
    // Fatal on purpose: the loop below uses the line index on a four-element array.
    ASSERT_EQ(lines.size(), 4u);
    // In text lines an unnamed level has no level tag, unlike the UNKNOWN in JSON, and a null
    // category has no category tag.
    const std::regex expected[] = {
        std::regex(R"(^\[\d{6}\.\d{6}\] \[WARNING\] \[cat\] msg\n$)"),
        std::regex(R"(^\[\d{6}\.\d{6}\] \[cat\] five\n$)"),
        std::regex(R"(^\[\d{6}\.\d{6}\] \[DEBUG\] \[cat\] dbg\n$)"),
        std::regex(R"(^\[\d{6}\.\d{6}\] \[ERROR\] no category\n$)"),
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::regex_match(lines[i], expected[i]));
    }
    // Debug goes to stdout. The other three, including the unnamed level, go to stderr in the
    // order they were written.
    EXPECT_EQ(out, lines[2]);
    EXPECT_EQ(err, lines[0] + lines[1] + lines[3]);
}

// One filter decision holds for console, file and callbacks: a line that passes appears
// identically in all three, and a rejected one in none.
TEST_F(RyLoggerTest, FilterGatesEverySinkAndCallback)
{
    RyLogger& logger = RyLogger::instance();
    const std::filesystem::path folder = makeTempFolder();
    const std::filesystem::path file = folder / "filtered.log";
    logger.setLogFile(file.string());
    logger.setFileLoggingEnabled(true);
    logger.parseRules("f.debug=on");
    // The filter searches the text and is not a level threshold: the Warning line passes because
    // its message contains ERROR.
    logger.setFilter("ERROR");
    logger.setConsoleEnabled(true);
    LineSink sink;

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    writeLine(Warning, "f", "an ERROR inside");
    // The rule above enables Debug for this category, so the filter is what drops this line.
    writeLine(Debug, "f", "nothing to see");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    logger.setConsoleEnabled(false);

    const std::vector<std::string> lines = sink.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("an ERROR inside"), std::string::npos);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, lines[0]);
    // Read while the file sink is still configured, so this also requires the line to be in the
    // file by the time the write has returned.
    std::ifstream in(file);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, lines[0]);

    // The body includes the level prefix and category, not the time stamp.
    logger.setFilter(R"(^\[WARNING\] \[f\] )");
    // The body is "[WARNING] [f] prefixed", so the anchored expression matches.
    writeLine(Warning, "f", "prefixed");
    // The delivered line does begin with "[" and six digits, but the body does not, so this write
    // is rejected and the count stays at two.
    logger.setFilter(R"(^\[\d{6})");
    writeLine(Warning, "f", "stamp is not in the body");
    ASSERT_EQ(sink.lines().size(), 2u);
    EXPECT_NE(sink.lines()[1].find("prefixed"), std::string::npos);

    // An expression that does not compile leaves filtering off.
    logger.setFilter("(");
    // The unclosed parenthesis above cannot be compiled, so this line must arrive as the third.
    writeLine(Warning, "f", "unfiltered");
    EXPECT_EQ(sink.lines().size(), 3u);

    // Back-references are matched too (over the start of the body).
    logger.setFilter(R"((o)\1)");
    // The expression needs two o's in a row: "foo" has them and "fo" does not, so just one of
    // these two lines is added.
    writeLine(Warning, "f", "foo");
    writeLine(Warning, "f", "fo");
    ASSERT_EQ(sink.lines().size(), 4u);
    EXPECT_NE(sink.lines()[3].find("foo"), std::string::npos);

    std::filesystem::remove_all(folder);
}

TEST_F(RyLoggerTest, LongLineFilterOnASmallStack)
{
    // The size of a pooled fiber's stack: the filter's search depth must not
    // grow with the line.
    constexpr std::size_t kFiberStack = 128 * 1024;
    RyLogger& logger = RyLogger::instance();
    // This pattern runs over the whole line. With 65537 characters on a 131072-byte stack there
    // are about two bytes per character, so a matcher that recursed once per character would
    // overrun it.
    logger.setFilter(".*x");
    LineSink sink;
    const std::string line = std::string(64 * 1024, 'a') + "x";
    locktest::runOnStack(kFiberStack, [&] { writeLine(Error, "", line); });
    ASSERT_EQ(sink.lines().size(), 1u);
    // The stamp has a fixed width, so zeros serve for measuring: 16 characters of stamp, 8 of
    // level tag and the newline make 25, or 65562 with the message. The empty category adds
    // nothing.
    EXPECT_EQ(sink.lines()[0].size(), line.size() + std::string("[000000.000000] [ERROR] \n").size());

    // A back-reference expression on the same stack stays bounded as well.
    logger.setFilter(R"((a)\1x|(a)\2)");
    // The second alternative needs just two adjacent a's, which stand right after the level tag,
    // so the line passes and the count becomes two.
    locktest::runOnStack(kFiberStack, [&] { writeLine(Error, "", line); });
    EXPECT_EQ(sink.lines().size(), 2u);
}

// Missing parent folders must be created for the configured path, and the second line must follow
// the first instead of replacing it.
TEST_F(RyLoggerTest, FileSinkCreatesItsFolderAndAppends)
{
    RyLogger& logger = RyLogger::instance();
    const std::filesystem::path folder = makeTempFolder();
    struct Row {
        const char* name;
        std::string path;  // as configured
        std::filesystem::path written;
    };
    // Backslashes in a configured path act as separators: "\c\d\log.txt" behind the folder has to
    // end up in c/d/log.txt, not in a file with backslashes in its name.
    const Row rows[] = {
        {"slashes", (folder / "a" / "b" / "log.txt").string(), folder / "a" / "b" / "log.txt"},
        {"backslashes", folder.string() + "\\c\\d\\log.txt", folder / "c" / "d" / "log.txt"},
    };
    logger.setFileLoggingEnabled(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        logger.setLogFile(row.path);
        // A fresh sink for each row, so the count of two covers this row's lines alone.
        LineSink sink;
        writeLine(Warning, "file", "first");
        writeLine(Error, "file", "second");
        const std::vector<std::string> lines = sink.lines();
        ASSERT_EQ(lines.size(), 2u);
        std::ifstream in(row.written);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written, lines[0] + lines[1]);
    }

    // A file where the folder should be: the line skips the file and still
    // reaches the callbacks.
    std::ofstream(folder / "blocker") << "x";
    logger.setLogFile((folder / "blocker" / "log.txt").string());
    LineSink sink;
    writeLine(Warning, "file", "no folder");
    EXPECT_EQ(sink.lines().size(), 1u);
    // A path below a regular file counts as not found, so exists() returns false here and does not
    // throw.
    EXPECT_FALSE(std::filesystem::exists(folder / "blocker" / "log.txt"));

    std::filesystem::remove_all(folder);
}

TEST_F(RyLoggerTest, SocketSinkSendsJsonLinesAndReconnects)
{
    RyLogger& logger = RyLogger::instance();
    // Held by pointer so that the listener can be destroyed in mid-test while its port number is
    // kept for the second one.
    auto first = std::make_unique<LoopbackListener>();
    ASSERT_TRUE(first->valid());
    const std::uint16_t port = first->port();
    logger.TEST_setSocketSink("127.0.0.1", port, true);

    // The kernel completes the connection from the listen queue, so the sink can connect and send
    // before accept() is called.
    writeLine(Warning, "ry.core.sock", "one \"quoted\"");
    first->accept();
    EXPECT_EQ(first->readLine(),
              "{\"type\":\"log\",\"level\":\"WARNING\",\"category\":\"ry.core.sock\",\"appName\":\"TestApp\","
              "\"version\":\"1.2.3\",\"message\":\"one \\\"quoted\\\"\"}\n");
    writeLine(Error, "", "two");
    EXPECT_EQ(first->readLine(),
              "{\"type\":\"log\",\"level\":\"ERROR\",\"appName\":\"TestApp\",\"version\":\"1.2.3\","
              "\"message\":\"two\"}\n");

    // The peer goes away; lines written now have nowhere to go and are dropped.
    first.reset();
    writeLine(Warning, "ry.core.sock", "lost");

    // Listens on the port the sink is still configured for; the sink's settings are not touched
    // between the two listeners.
    LoopbackListener second(port);
    ASSERT_TRUE(second.valid()) << "could not listen on port " << port << " again";
    int attempt = 0;
    // TCP may accept a write locally after the peer has gone, so one line may not be enough for
    // the sink to notice. The loop keeps writing until a new connection is queued, and gives up
    // after 1000 lines.
    while (!second.pending(0)) {
        ASSERT_LT(attempt, 1000) << "the sink never reconnected";
        writeLine(Warning, "ry.core.sock", "after " + std::to_string(attempt++));
    }
    second.accept();
    const std::string line = second.readLine();
    // Which attempt gets through first depends on timing, so the number is not checked. As the
    // first line on the new connection, it also shows that "lost" is not sent again.
    EXPECT_NE(line.find("\"message\":\"after "), std::string::npos) << line;

    // Unconfigured or half-configured sinks stay idle.
    logger.TEST_setSocketSink("127.0.0.1", 0, true);
    writeLine(Warning, "ry.core.sock", "idle");
    // This port belongs to `second`, which is still listening, so a connection made in spite of
    // the empty host could show up in its queue.
    logger.TEST_setSocketSink("", port, true);
    writeLine(Warning, "ry.core.sock", "idle");
    logger.TEST_setSocketSink("127.0.0.1", port, false);
    writeLine(Warning, "ry.core.sock", "idle");
    // The earlier connection has already been accepted, so anything pending now would come from
    // one of the idle lines.
    EXPECT_FALSE(second.pending(0));
}

TEST_F(RyLoggerTest, CallbackThatLogsAndRemovesItself)
{
    RyLogger& logger = RyLogger::instance();
    LineSink others;
    // Captured by reference because the id is known only after addCallback has returned, and the
    // callback needs it to remove itself.
    std::int64_t selfId = 0;
    int selfCalls = 0;
    // Starts at -1 to tell a callback that never ran from one that ran at depth 0.
    int depthInCallback = -1;
    selfId = logger.addCallback([&](const std::string& line) {
        ++selfCalls;
        // A depth of 0 means this thread holds no counted framework lock during delivery, so the
        // callback can log and remove itself without waiting for its own thread.
        depthInCallback = ry::runtime::frameworkLockDepth();
        // The nested line does not contain "first", so the callback does not log again and the
        // nesting ends after one level.
        if (line.find("first") != std::string::npos) {
            writeLine(Warning, "cb", "from the callback");
            RyLogger::instance().removeCallback(selfId);
        }
    });
    ASSERT_GT(selfId, 0);

    // If the nested calls blocked, the guarded join would report it by name. It also makes the
    // plain counters readable here, since the writer has ended.
    locktest::GuardedThread writer([&] {
        writeLine(Warning, "cb", "first");
        writeLine(Warning, "cb", "second");
    });
    writer.join("a write whose callback logs and removes itself");

    const std::vector<std::string> lines = others.lines();
    ASSERT_EQ(lines.size(), 3u);
    // `others` was registered first, so it sees "first" before the line
    // the self-removing callback writes from inside that delivery.
    EXPECT_NE(lines[0].find("first"), std::string::npos);
    EXPECT_NE(lines[1].find("from the callback"), std::string::npos);
    EXPECT_NE(lines[2].find("second"), std::string::npos);
    EXPECT_EQ(selfCalls, 2);  // "first" and its own nested line
    EXPECT_EQ(depthInCallback, 0);

    logger.removeCallback(123456789);  // unknown id: nothing happens
    // An empty callback is refused with id 0, which is why a real id is checked to be greater than
    // 0.
    EXPECT_EQ(logger.addCallback(RyLogger::Callback()), 0);
}

// Each sink appends its letter, so the resulting string shows at once who is still registered and
// in which order they are called.
TEST_F(RyLoggerTest, RemoveCallbackSinkTakesOnlyARegisteredIdAndKeepsTheOrder)
{
    RyLogger& logger = RyLogger::instance();
    std::mutex mutex;
    std::string order;
    // `name` is captured by value because the parameter is gone once the factory returns; `order`
    // and `mutex` outlive the deliveries and are captured by reference.
    auto sink = [&](char name) {
        return logger.addCallbackSink([&, name](const std::string& line) {
            // Lines of other categories are ignored, so only writes made by `delivered` add
            // letters.
            if (line.find("[sinkorder]") == std::string::npos)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            order += name;
        });
    };
    const std::int64_t a = sink('a');
    const std::int64_t b = sink('b');
    const std::int64_t c = sink('c');
    ASSERT_GT(a, 0);
    // Relies on the sinks having run by the time writeLine returns; the result is a copy of what
    // this one line produced.
    auto delivered = [&] {
        order.clear();
        writeLine(Warning, "sinkorder", "x");
        return order;
    };
    struct Step {
        const char* name;
        std::int64_t id;
        const char* expected;
    };
    // The steps build on each other. Unknown ids leave "abc" alone, removing b gives "ac",
    // removing b again changes nothing, and removing a leaves "c".
    const Step steps[] = {
        {"zero", 0, "abc"},
        {"negative", -1, "abc"},
        {"never handed out", c + 1000, "abc"},
        {"the middle one", b, "ac"},
        {"the same id again", b, "ac"},
        {"the first one", a, "c"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        logger.removeCallbackSink(step.id);
        EXPECT_EQ(delivered(), step.expected);
    }
    logger.removeCallbackSink(c);
    EXPECT_EQ(delivered(), "");
}

// The writer logs without pause while this thread adds and removes 500 sinks, so a removal can
// fall in the middle of a delivery.
TEST_F(RyLoggerTest, RemoveCallbackSinkWhileAnotherThreadLogs)
{
    RyLogger& logger = RyLogger::instance();
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    locktest::GuardedThread writer([&] {
        while (!stop.load())
            writeLine(Warning, "sinkrace", "line");
    });
    for (int i = 0; i < 500; ++i) {
        // The callback shares ownership of its counter, so the integer lives as long as any copy
        // of the callback, even after this round's own pointer is gone.
        auto counter = std::make_shared<int>(0);
        const std::int64_t id = logger.addCallbackSink([counter, &calls](const std::string&) {
            ++*counter;
            ++calls;
        });
        logger.removeCallbackSink(id);
    }
    // The writer uses `stop` and `calls` by reference, so it has to be joined before they go out
    // of scope.
    stop = true;
    writer.join("a writer logging while sinks come and go");
    // The number of deliveries depends on timing and may be zero, so it is reported and not
    // checked.
    SUCCEED() << calls.load() << " deliveries";
}

TEST_F(RyLoggerTest, ThrowingCallbackDoesNotStopTheNext)
{
    RyLogger& logger = RyLogger::instance();
    const std::int64_t thrower = logger.addCallback([](const std::string&) { throw std::runtime_error("boom"); });
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    const std::int64_t oddThrower = logger.addCallback([](const std::string&) { throw 7; });
    // Registered after both throwers, so it gets the line only if delivery goes on past each
    // exception.
    LineSink after;
    RY_LOG_WARNING("cb") << "through " << 2 << " throwers";
    logger.removeCallback(thrower);
    logger.removeCallback(oddThrower);
    ASSERT_EQ(after.lines().size(), 1u);
    EXPECT_NE(after.lines()[0].find("[WARNING] [cb] through 2 throwers\n"), std::string::npos);
}

// Fresh processes: the rules are read from the environment once, when the
// logger is created, and callback ids count from 1. Each case runs in a child
// started from scratch (the threadsafe death-test style re-executes the
// program), so nothing here may touch the logger before EXPECT_EXIT.
TEST(RyLoggerFreshProcessTest, EnvironmentRulesAreReadAtCreation)
{
    // gtest restores its flags after each test, so the tests of this group each set the style
    // themselves.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* name;
        const char* loggingRules;  // null: unset
        const char* debugRules;
        bool aEnabled;
        bool bEnabled;
    };
    // An empty RY_LOGGING_RULES is treated like an unset one. When both hold rules they are not
    // merged: b.x is on and a.x stays off.
    const Row rows[] = {
        {"empty falls back to RY_DEBUG_RULES", "", "a.*=true", true, false},
        {"unset falls back to RY_DEBUG_RULES", nullptr, "a.*=true", true, false},
        {"both set: only RY_LOGGING_RULES", "b.*=true", "a.*=true", false, true},
        {"neither", nullptr, nullptr, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The block runs in the child, so its environment changes do not reach this process, and
        // the exit code is the only result. The category c.x matches neither rule and must stay
        // off; the late "*.all=1" would turn it on if the environment were read again.
        EXPECT_EXIT(
            {
                if (row.loggingRules)
                    ::setenv("RY_LOGGING_RULES", row.loggingRules, 1);
                else
                    ::unsetenv("RY_LOGGING_RULES");
                if (row.debugRules)
                    ::setenv("RY_DEBUG_RULES", row.debugRules, 1);
                else
                    ::unsetenv("RY_DEBUG_RULES");
                RyLogger& logger = RyLogger::instance();
                // Read once: a later change has no effect.
                ::setenv("RY_LOGGING_RULES", "*.all=1", 1);
                const bool ok = logger.isEnabled("a.x", Debug) == row.aEnabled
                                && logger.isEnabled("b.x", Debug) == row.bEnabled
                                && isLogEnabled("c.x", Debug) == false;
                std::exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(RyLoggerFreshProcessTest, CallbackIdsStartAtOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The refused empty callback must not use up a number, so the next two get 1 and 2. The &&
    // chain fixes the order of the calls.
    EXPECT_EXIT(
        {
            RyLogger& logger = RyLogger::instance();
            const bool ok = logger.addCallback(RyLogger::Callback()) == 0
                            && logger.addCallback([](const std::string&) {}) == 1
                            && logger.addCallback([](const std::string&) {}) == 2;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RyLoggerFreshProcessTest, StatementsFromStaticDestructorsStillLog)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // `late` is set up before this block first calls instance(), and statics are destroyed in
    // reverse order, so a logger destroyed as an ordinary static would already be gone when
    // ~LateLogger runs. The child must still exit with 3 and print the line to stderr.
    EXPECT_EXIT(
        {
            static struct LateLogger {
                ~LateLogger() { RY_LOG_ERROR("late") << "at exit"; }
            } late;
            (void)late;
            RyLogger::instance();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), R"(\[ERROR\] \[late\] at exit)");
}
