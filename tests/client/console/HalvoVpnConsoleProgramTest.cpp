// The console program as a user starts it: without a display it ends with
// exit code 1 and a start-up report; under Xvfb with openbox it maps the
// connecting window with its title, class and icons, keeps running hidden
// with --background=1, shows a window when no notification area exists,
// and SIGTERM ends it with exit code 0.
#include "support/console/ConsoleScratch.h"
#include "support/files/TestFiles.h"
#include "support/x11/TestTrayOwner.h"
#include "support/x11/XProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

#ifndef HALVO_VPN_CONSOLE_PATH
#error "HALVO_VPN_CONSOLE_PATH names the program under test"
#endif

namespace {

// The program in a child process of its own, output into the scratch
// folder; the destructor kills it by its pid when it still runs.
class ConsoleProgram {
public:
    // Forks and returns at once; the constructor does not wait for the program to start. The child
    // sends its standard output and error to outputPath and then replaces itself, so from here on
    // the test learns about it through pid_ and waitpid.
    ConsoleProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                   const std::string& outputPath)
    {
        std::vector<std::string> argv = {HALVO_VPN_CONSOLE_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = fork();
        if (pid_ == 0) {
            // The file is emptied on opening. dup2 copies do not inherit O_CLOEXEC, so descriptors
            // 1 and 2 survive the exec while `out` itself closes there. When the open fails, the
            // child goes on with the output it inherited.
            const int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            // execve finds the end of both arrays by a null pointer. The entries point into the
            // strings of `argv` and `environment`, which must stay unchanged until the exec.
            args.push_back(nullptr);
            std::vector<char*> env;
            for (const std::string& e : environment) {
                env.push_back(const_cast<char*>(e.c_str()));
            }
            env.push_back(nullptr);
            // The given list is the whole environment of the program, so nothing from the test's
            // own environment leaks in. execve returns only on failure; _exit then ends the child
            // without running the exit handlers or flushing the stream buffers that fork copied
            // from the test process.
            execve(args[0], args.data(), env.data());
            _exit(127);
        }
    }
    ~ConsoleProgram()
    {
        // A set status_ means the child is already reaped and its pid may belong to another
        // process, so no signal goes out then. After SIGKILL the blocking waitpid collects the
        // child, which would otherwise stay a zombie.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            int ignored = 0;
            waitpid(pid_, &ignored, 0);
        }
    }
    // Two copies would both kill and reap the same pid.
    ConsoleProgram(const ConsoleProgram&) = delete;
    ConsoleProgram& operator=(const ConsoleProgram&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool running()
    {
        if (status_) {
            return false;
        }
        int status = 0;
        // WNOHANG gives 0 while the child runs and its pid once it ended. That success comes a
        // single time because it reaps the child, so the status is kept and later calls answer
        // from status_.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }
    // The wait status once it ended within `limit`; the caller fails
    // otherwise (and the destructor kills it).
    std::optional<int> waitForEnd(std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Polls every 10 ms against the steady clock, which changes of the system time do not
        // move. The result is the raw wait status: callers check WIFEXITED before they take
        // WEXITSTATUS from it.
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::optional<std::string> findFile(const std::string& root, const std::string& name)
{
    std::error_code error;
    // With the error code, a root that cannot be opened gives an empty walk and so nullopt instead
    // of an exception. The order of the walk is unspecified, so with several files of that name
    // any one may be returned.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        if (entry.path().filename() == name) {
            return entry.path().string();
        }
    }
    return std::nullopt;
}

class HalvoVpnConsoleProgramTest : public ::testing::Test {
protected:
    // A scratch home per test keeps reports and output of one run out of the next. The program
    // object is a local of the test body and is gone before TearDown drops the home.
    void SetUp() override { home_ = std::make_unique<ry::test::ConsoleScratchHome>(); }
    void TearDown() override { home_.reset(); }

    std::string output() const { return ry::test::readFile(home_->root() + "/program.out"); }

    std::unique_ptr<ry::test::ConsoleScratchHome> home_;
};

TEST_F(HalvoVpnConsoleProgramTest, WithoutADisplayItEndsWithOneAndAStartupReport)
{
    ConsoleProgram program({}, home_->childEnvironment(""), home_->root() + "/program.out");
    const std::optional<int> status = program.waitForEnd(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    // Tells an exit of its own from death by a signal; after a crash WEXITSTATUS would mean
    // nothing.
    ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << output();
    EXPECT_EQ(WEXITSTATUS(*status), 1) << output();
    const std::optional<std::string> marker = findFile(home_->root(), "last_startup_failure.txt");
    ASSERT_TRUE(marker.has_value()) << output();
    EXPECT_NE(marker->find("/RyCrashDumps/HalvoVpnConsole/"), std::string::npos) << *marker;
    const std::string text = ry::test::readFile(*marker);
    EXPECT_NE(text.find("stage=opening\nmessage=No platform integration available\n"), std::string::npos) << text;
    const std::size_t log = text.find("log=");
    ASSERT_NE(log, std::string::npos);
    // Takes what stands between "log=" and the end of its line. For "log=/a/b\n" at position 0 the
    // newline is at 8, so 8 - 0 - 4 = 4 characters are cut out from position 4.
    const std::string reportPath = text.substr(log + 4, text.find('\n', log) - log - 4);
    // rfind with position 0 looks at the very start only, so this is a prefix test.
    EXPECT_EQ(ry::test::readFile(reportPath).rfind("HalvoVpnConsole startup failure\n", 0), 0u);
}

class HalvoVpnConsoleProgramX11Test : public HalvoVpnConsoleProgramTest {
protected:
    void SetUp() override
    {
        // The order matters: the home exists first, then the X server, then the window manager on
        // its display, and the probe connects last. TearDown goes the other way, and also runs
        // when SetUp stopped early; the resets then meet null pointers, which does no harm.
        HalvoVpnConsoleProgramTest::SetUp();
        RY_CONSOLE_REQUIRE_X11(server);
        server_ = server;
        RY_REQUIRE_OPENBOX(openbox_, server_->display());
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        probe_.reset();
        openbox_.reset();
        HalvoVpnConsoleProgramTest::TearDown();
    }

    std::unique_ptr<ConsoleProgram> start(const std::vector<std::string>& arguments)
    {
        return std::make_unique<ConsoleProgram>(arguments, home_->childEnvironment(server_->display()),
                                                home_->root() + "/program.out");
    }

    // The managed windows whose WM_CLASS is the console's.
    std::vector<std::uint32_t> consoleWindows()
    {
        std::vector<std::uint32_t> found;
        for (std::uint32_t id : probe_->property32(probe_->root(), "_NET_CLIENT_LIST")) {
            // The value holds two strings, each with its closing NUL: 2 x (15 + 1) = 32 bytes. The
            // explicit length is needed because a plain literal would end at the first NUL.
            if (probe_->propertyText(id, "WM_CLASS") == std::string("HalvoVpnConsole\0HalvoVpnConsole\0", 32)) {
                found.push_back(id);
            }
        }
        return found;
    }
    bool waitForConsoleWindow(int limitMs)
    {
        return probe_->waitForProperty(probe_->root(), limitMs, [this] { return !consoleWindows().empty(); });
    }
    // The sides of the pictures in _NET_WM_ICON, in order.
    std::vector<std::uint32_t> iconSides(std::uint32_t window)
    {
        // Read whole: the probe's own reader stops at 1024 values.
        std::vector<std::uint32_t> data;
        xcb_connection_t* c = probe_->connection();
        // The length counts 32-bit units, so 1 << 16 allows 65536 values. Sides of 16, 32 and 48
        // need 258 + 1026 + 2306 = 3590. A failed request gives a null reply.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, probe_->atom("_NET_WM_ICON"), XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 16),
            nullptr);
        if (reply != nullptr && reply->format == 32) {
            const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            // xcb reports the length in bytes, hence the division by 4. A missing property has
            // format 0 and never gets here.
            data.assign(items, items + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        std::vector<std::uint32_t> sides;
        std::size_t at = 0;
        // A picture is its width, its height and then width x height pixels. With sides 16, 32 and
        // 48 the walk stands at 0, 258 and 1284 and ends at 3590.
        while (at + 2 <= data.size()) {
            const std::uint32_t width = data[at];
            const std::uint32_t height = data[at + 1];
            // Stops at a picture that is not square or runs past the data, keeping the sides found
            // so far. The cast makes the product 64 bits wide on 64-bit builds, so large sides do
            // not wrap.
            if (width != height || at + 2 + std::size_t(width) * height > data.size()) {
                break;
            }
            sides.push_back(width);
            at += 2 + std::size_t(width) * height;
        }
        return sides;
    }
    void sendDeleteWindow(std::uint32_t window)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = probe_->atom("WM_PROTOCOLS");
        message.data.data32[0] = probe_->atom("WM_DELETE_WINDOW");
        message.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server hands the event to the client that created the
        // window, so the program gets the close request directly and not through openbox.
        xcb_send_event(probe_->connection(), 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        probe_->sync();
    }

    // Not owned; TearDown leaves it alone.
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_F(HalvoVpnConsoleProgramX11Test, ItShowsTheConnectingWindowAndSigtermEndsItWithZero)
{
    // The tray exists before the program starts and, being declared first, outlives it.
    ry::test::TestTrayOwner tray(server_->display(), 10, 10);
    std::unique_ptr<ConsoleProgram> program = start({});
    ASSERT_TRUE(waitForConsoleWindow(30000)) << output();
    const std::vector<std::uint32_t> windows = consoleWindows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(probe_->propertyText(windows[0], "_NET_WM_NAME"), "HALVO VPN");
    EXPECT_EQ(probe_->propertyText(windows[0], "WM_NAME"), "HALVO VPN");
    EXPECT_EQ(iconSides(windows[0]), (std::vector<std::uint32_t>{16, 32, 48}));
    EXPECT_TRUE(program->running());

    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    const std::optional<int> status = program->waitForEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "SIGTERM did not end it";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(HalvoVpnConsoleProgramX11Test, InTheBackgroundItMapsNothingAndKeepsRunning)
{
    ry::test::TestTrayOwner tray(server_->display(), 10, 10);
    ASSERT_TRUE(tray.ready());
    std::unique_ptr<ConsoleProgram> program = start({"--background=1"});
    // The tray shot docks the icon: the start is over by then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Three things end the wait: a docking request, the end of the program or 30 seconds. The
    // assertion after the loop lets only the first one pass.
    while (tray.requests().empty() && program->running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(tray.requests().empty()) << output();
    EXPECT_TRUE(consoleWindows().empty());
    EXPECT_TRUE(program->running());

    ASSERT_EQ(kill(program->pid(), SIGTERM), 0);
    const std::optional<int> status = program->waitForEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(HalvoVpnConsoleProgramX11Test, WithoutATrayAHiddenStartShowsAWindowAndClosingItEndsTheProgram)
{
    // No TestTrayOwner here, so the request to start hidden has no notification area to fall back
    // on.
    std::unique_ptr<ConsoleProgram> program = start({"--start_hidden=1"});
    ASSERT_TRUE(waitForConsoleWindow(30000)) << output();
    const std::vector<std::uint32_t> windows = consoleWindows();
    ASSERT_EQ(windows.size(), 1u);
    sendDeleteWindow(windows[0]);
    const std::optional<int> status = program->waitForEnd(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "closing the window did not end it";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
