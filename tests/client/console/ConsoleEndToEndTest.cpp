// The console and the agent as a user starts them, end to end: one mkdtemp
// environment (HOME, XDG_*, TMPDIR, one RY_IPC_DIR) holds the agent
// (`HalvoVpnAgent --sys=tunvpn`, no adapter opened) and the console under
// the test's Xvfb with openbox and a tray; the coordination service is the
// scripted double on loopback TLS. The test signs in through the sign-in
// window with XTEST, reads the VPN list and the log view off the main
// window's pixels (relations, never whole pictures), and ends with "Quit"
// from the tray menu, which shuts the agent down too.
//
// Every wait ends on the line, window or exit it waits for, within a bound.
#include "support/console/ConsoleScratch.h"
#include "support/console/RealAgent.h"
#include "support/files/TestFiles.h"
#include "support/x11/TestTrayOwner.h"
#include "support/x11/XProbe.h"

#include "core/platform/proc/ChildSpawn.h"
#include "support/net/PeerProcess.h"
#include "support/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

#ifndef HALVO_VPN_CONSOLE_PATH
#error "HALVO_VPN_CONSOLE_PATH names the program under test"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for `done`, looking again every 20 ms.
bool e2eWaitUntil(std::chrono::seconds limit, const std::function<bool()>& done)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool e2eFileHolds(const std::string& path, const std::string& text)
{
    std::error_code error;
    return std::filesystem::exists(path, error) && ry::test::readFile(path).find(text) != std::string::npos;
}

// One program of the test, started from its command line with its output
// in a file; the destructor kills what still runs.
class E2eProgram {
public:
    E2eProgram(const std::string& program, std::vector<std::string> arguments, std::vector<std::string> environment,
               const std::string& workingDirectory, const std::string& outputPath)
        : outputPath_(outputPath)
    {
        const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ry::plat::proc::ChildSpec spec;
        spec.program = program;
        spec.arguments = std::move(arguments);
        spec.workingDirectory = workingDirectory;
        spec.environment = std::move(environment);
        spec.stdoutFd = out;
        spec.stderrFd = out;
        ry::plat::proc::SpawnResult spawned = ry::plat::proc::spawnChild(spec);
        if (out >= 0)
            ::close(out);
        if (spawned.ok())
            child_ = std::move(spawned.child);
    }
    ~E2eProgram()
    {
        if (child_.valid()) {
            child_.kill();
            child_.reapBlocking();
        }
    }
    E2eProgram(const E2eProgram&) = delete;
    E2eProgram& operator=(const E2eProgram&) = delete;

    bool started() const noexcept { return child_.valid() || exitCode_.has_value(); }
    bool running() const { return child_.valid() && !ry::plat::proc::descriptorShowsExit(child_.descriptor()); }
    std::string output() const { return ry::test::readFile(outputPath_); }
    // The exit code once it ended within `limit`.
    std::optional<int> waitForExit(std::chrono::seconds limit)
    {
        if (child_.valid()) {
            pollfd watched{child_.descriptor(), POLLIN, 0};
            const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
            if (::poll(&watched, 1, ms) <= 0)
                return std::nullopt;
            exitCode_ = child_.reapBlocking();
        }
        return exitCode_;
    }

private:
    std::string outputPath_;
    ry::plat::proc::ChildProcess child_;
    std::optional<int> exitCode_;
};

struct E2eRgb {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool near(E2eRgb other, int tolerance = 6) const
    {
        return std::abs(red - other.red) <= tolerance && std::abs(green - other.green) <= tolerance &&
               std::abs(blue - other.blue) <= tolerance;
    }
};

// A window's pixels as X GetImage gives them (24-bit depth, 32 bits a
// pixel).
struct E2eShot {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    E2eRgb at(int x, int y) const
    {
        const std::uint32_t p = pixels[static_cast<std::size_t>(y) * width + x];
        return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
    }
};

// The rectangle of a window of the console, in root coordinates.
struct E2eWindow {
    std::uint32_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class ConsoleEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = std::make_unique<ry::test::ConsoleScratchHome>();
        RY_CONSOLE_REQUIRE_X11(server);
        RY_SKIP_UNLESS_REAL_AGENT();
        server_ = server;
        RY_REQUIRE_OPENBOX(openbox_, server_->display());
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        probe_->moveTo(1270, 790);
    }
    void TearDown() override
    {
        console_.reset();
        agent_.reset();
        service_.reset();
        probe_.reset();
        openbox_.reset();
        home_.reset();
    }

    std::string root() const { return home_->root(); }
    std::string agentLog() const { return root() + "/agent.log"; }
    std::string consoleOutput() const { return root() + "/console.out"; }

    // The service double with the routes a sign-in and the catalogue take:
    // two VPNs, no users on them.
    bool startService()
    {
        const ry::test::TlsCertificates& certs = ry::test::TlsCertificates::get();
        service_ = std::make_unique<ry::test::PeerProcess>(
            RY_TEST_PEERS_DIR "/coord_fake_service.py",
            std::vector<std::string>{"--cert", certs.localhostA.cert, "--key", certs.localhostA.key});
        if (service_->port() == 0)
            return false;
        baseUrl_ = "https://127.0.0.1:" + std::to_string(service_->port());
        for (const std::string& route : {
                 std::string(R"(ROUTE POST /api/auth/login 200 {"token": "tok-e2e-1", "subject": {"email": ")") +
                     kEmail + R"("}})",
                 std::string(R"(ROUTE GET /api/app/me 200 {"email": ")") + kEmail +
                     R"(", "workspaceId": "ws-1", "role": "member"})",
                 std::string("ROUTE GET /api/workspaces 200 []"),
                 std::string(R"(ROUTE GET /api/workspaces/ws-1/hotspots 200 [)"
                             R"({"id": "hs-lab", "name": "Lab", "subnet": "10.77.0.0/24", "ownerLabel": "Ada"}, )"
                             R"({"id": "hs-office", "name": "Office", "subnet": "10.78.0.0/24", "ownerLabel": "Ada"}])"),
                 std::string("ROUTE GET /api/workspaces/ws-1/hotspots/hs-lab/devices 200 []"),
                 std::string("ROUTE GET /api/workspaces/ws-1/hotspots/hs-office/devices 200 []"),
                 std::string("ROUTE POST /api/auth/logout 200 {}")}) {
            if (!service_->writeLine(route))
                return false;
            bool acknowledged = false;
            for (std::string answer = service_->readLine(30000); !answer.empty() && !acknowledged;
                 answer = acknowledged ? std::string() : service_->readLine(30000))
                acknowledged = answer.rfind("SCRIPTED ", 0) == 0;
            if (!acknowledged)
                return false;
        }
        return true;
    }

    // The environment of both programs; the console's adds the display and
    // the pinned fonts.
    std::vector<std::string> environment(const std::string& display) const
    {
        std::vector<std::string> entries = home_->childEnvironment(display);
        std::filesystem::create_directories(root() + "/runtime");
        std::filesystem::permissions(root() + "/runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        entries.push_back("XDG_RUNTIME_DIR=" + root() + "/runtime");
        // No bus of the desktop's: notifications and the sleep block fail at
        // once.
        entries.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + root() + "/no-bus");
        entries.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root() + "/no-bus");
        entries.push_back("RY_SSL_CA_FILE=" + ry::test::TlsCertificates::get().caA);
        if (!display.empty() && std::filesystem::exists(RY_TEST_FONTS_CONF))
            entries.push_back(std::string("FONTCONFIG_FILE=") + RY_TEST_FONTS_CONF);
        return entries;
    }

    void startAgent()
    {
        std::vector<std::string> env = environment("");
        // The agent's leaks are its own suite's business.
        for (std::string& entry : env)
            if (entry.rfind("ASAN_OPTIONS=", 0) == 0)
                entry += ":detect_leaks=0";
        agent_ = std::make_unique<E2eProgram>(
            ry::test::RealAgent::agentPath(),
            std::vector<std::string>{"--sys=tunvpn", "--config_root=" + root() + "/agent-root",
                                     R"(--config_json={"tun/dns":"","log/to_file":true,"log/file_path":")" + agentLog() +
                                         R"("})"},
            std::move(env), home_->root() + "/home", root() + "/agent.out");
    }

    void startConsole()
    {
        console_ = std::make_unique<E2eProgram>(HALVO_VPN_CONSOLE_PATH, std::vector<std::string>{},
                                                environment(server_->display()), home_->root() + "/home",
                                                consoleOutput());
    }

    // The console's managed, viewable window titled `title` (the sign-in
    // and the connecting window share theirs: `width` tells them apart).
    std::optional<E2eWindow> consoleWindow(const std::string& title, int width)
    {
        xcb_connection_t* c = probe_->connection();
        for (std::uint32_t id : probe_->property32(probe_->root(), "_NET_CLIENT_LIST")) {
            if (probe_->propertyText(id, "WM_CLASS") != std::string("HalvoVpnConsole\0HalvoVpnConsole\0", 32) ||
                probe_->propertyText(id, "_NET_WM_NAME") != title)
                continue;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr);
            const bool viewable = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            if (!viewable)
                continue;
            xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr);
            xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
                c, xcb_translate_coordinates(c, id, probe_->root(), 0, 0), nullptr);
            std::optional<E2eWindow> found;
            if (geometry != nullptr && origin != nullptr && geometry->width == width)
                found = E2eWindow{id, origin->dst_x, origin->dst_y, geometry->width, geometry->height};
            std::free(geometry);
            std::free(origin);
            if (found)
                return found;
        }
        return std::nullopt;
    }
    std::optional<E2eWindow> waitForWindow(const std::string& title, int width, int limitMs)
    {
        std::optional<E2eWindow> found;
        probe_->waitForProperty(probe_->root(), limitMs, [&] {
            found = consoleWindow(title, width);
            return found.has_value();
        });
        return found;
    }

    // The part of the window on the screen (GetImage refuses the rest).
    E2eShot grab(const E2eWindow& window)
    {
        E2eShot shot;
        xcb_connection_t* c = probe_->connection();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const int width = std::min(window.width, int(screen->width_in_pixels) - std::max(window.x, 0));
        const int height = std::min(window.height, int(screen->height_in_pixels) - std::max(window.y, 0));
        if (width <= 0 || height <= 0 || window.x < 0 || window.y < 0)
            return shot;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), ~0u),
            nullptr);
        if (image != nullptr && xcb_get_image_data_length(image) == width * height * 4) {
            const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
            shot.width = width;
            shot.height = height;
            shot.pixels.assign(data, data + std::size_t(width) * height);
        }
        std::free(image);
        return shot;
    }

    void click(const E2eWindow& window, int x, int y)
    {
        probe_->moveTo(window.x + x, window.y + y);
        probe_->buttonPress(1);
        probe_->buttonRelease(1);
    }
    void pressKey(std::uint32_t keysym, bool control = false)
    {
        const std::uint8_t controlKey = probe_->keycodeFor(0xFFE3);
        if (control)
            probe_->keyPress(controlKey);
        const std::uint8_t key = probe_->keycodeFor(keysym);
        probe_->keyPress(key);
        probe_->keyRelease(key);
        if (control)
            probe_->keyRelease(controlKey);
    }
    // Types ASCII text, with Shift for the characters on a key's second
    // level.
    void typeText(const std::string& text)
    {
        xcb_connection_t* c = probe_->connection();
        const xcb_setup_t* setup = xcb_get_setup(c);
        const std::uint8_t first = setup->min_keycode;
        const int count = setup->max_keycode - first + 1;
        xcb_get_keyboard_mapping_reply_t* map =
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
        ASSERT_NE(map, nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int per = map->keysyms_per_keycode;
        const std::uint8_t shift = probe_->keycodeFor(0xFFE1);
        for (const char ch : text) {
            int keycode = 0;
            bool shifted = false;
            for (int k = 0; k < count && keycode == 0; ++k) {
                for (int level = 0; level < std::min(per, 2); ++level) {
                    if (syms[k * per + level] == static_cast<unsigned char>(ch)) {
                        keycode = first + k;
                        shifted = level == 1;
                        break;
                    }
                }
            }
            ASSERT_NE(keycode, 0) << "no key for " << ch;
            if (shifted)
                probe_->keyPress(shift);
            probe_->keyPress(static_cast<std::uint8_t>(keycode));
            probe_->keyRelease(static_cast<std::uint8_t>(keycode));
            if (shifted)
                probe_->keyRelease(shift);
        }
        std::free(map);
    }

    // The tray's pop-up menu is mapped.
    bool menuShown()
    {
        xcb_connection_t* c = probe_->connection();
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, probe_->root()), nullptr);
        if (tree == nullptr)
            return false;
        bool shown = false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !shown; ++i) {
            if (probe_->propertyText(children[i], "WM_CLASS").rfind("RySystemTrayIconMenu", 0) != 0)
                continue;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            shown = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
        }
        std::free(tree);
        return shown;
    }

    std::string failureText() const
    {
        return "console output:\n" + ry::test::readFile(consoleOutput()) + "\nagent output:\n" +
               ry::test::readFile(root() + "/agent.out") + "\nagent log:\n" + ry::test::readFile(agentLog());
    }

    static constexpr const char* kEmail = "ada@example.test";
    static constexpr const char* kPassword = "pw-e2e-Secret1";

    std::unique_ptr<ry::test::ConsoleScratchHome> home_;
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<ry::test::XProbe> probe_;
    std::unique_ptr<ry::test::PeerProcess> service_;
    std::unique_ptr<E2eProgram> agent_;
    std::unique_ptr<E2eProgram> console_;
    std::string baseUrl_;
};

// The runs of rows (first, last) down column `x` whose pixel is within
// `tolerance` of `fill`, at least `least` rows long.
std::vector<std::pair<int, int>> e2eRuns(const E2eShot& shot, int x, E2eRgb fill, int least, int tolerance = 6)
{
    std::vector<std::pair<int, int>> runs;
    int start = -1;
    for (int y = 0; y <= shot.height; ++y) {
        const bool inside = y < shot.height && shot.at(x, y).near(fill, tolerance);
        if (inside && start < 0)
            start = y;
        if (!inside && start >= 0) {
            if (y - start >= least)
                runs.emplace_back(start, y - 1);
            start = -1;
        }
    }
    return runs;
}

TEST_F(ConsoleEndToEndTest, SignsInThroughTheAgentShowsTheVpnsAndTheLogAndQuitEndsBoth)
{
    ry::test::TestTrayOwner tray(server_->display(), 1240, 10);
    ASSERT_TRUE(tray.ready());
    ASSERT_TRUE(startService());
    startAgent();
    ASSERT_TRUE(agent_->started());
    startConsole();
    ASSERT_TRUE(console_->started());

    ASSERT_TRUE(e2eWaitUntil(std::chrono::seconds(60), [&] {
        return e2eFileHolds(consoleOutput(), "Backend auto-connected: tunvpn/HalvoVpnAgent");
    })) << failureText();

    const std::optional<E2eWindow> signIn = waitForWindow("HALVO VPN", 440, 60000);
    ASSERT_TRUE(signIn.has_value()) << failureText();
    // The three edits are the runs of the edit fill down a column right of
    // their texts, inside the card; the button is the run of its orange
    // below them. A window just mapped paints a moment later: the test
    // waits for the picture.
    const int column = signIn->width * 3 / 4;
    std::vector<std::pair<int, int>> edits;
    std::vector<std::pair<int, int>> buttons;
    EXPECT_TRUE(e2eWaitUntil(std::chrono::seconds(30), [&] {
        const E2eShot form = grab(*signIn);
        if (form.width <= column)
            return false;
        // The edits' fill is the window's too: only runs inside the card's
        // fill count.
        const std::vector<std::pair<int, int>> card = e2eRuns(form, column, E2eRgb{20, 37, 46}, 4);
        edits.clear();
        for (const std::pair<int, int>& run : e2eRuns(form, column, E2eRgb{11, 24, 31}, 20))
            if (!card.empty() && run.first > card.front().first && run.second < card.back().second)
                edits.push_back(run);
        buttons = e2eRuns(form, column, E2eRgb{220, 154, 84}, 20, 24);
        return edits.size() == 3 && buttons.size() == 1;
    }));
    ASSERT_EQ(edits.size(), 3u) << "the base URL, e-mail and password edits";
    ASSERT_EQ(buttons.size(), 1u) << "the Sign In button";
    ASSERT_GT(buttons[0].first, edits[2].second);
    const auto middle = [](const std::pair<int, int>& run) { return (run.first + run.second) / 2; };

    // "Custom base URL" (the row under the first edit) makes the base URL
    // editable; its box turns orange.
    const int checkRow = edits[0].second + 20;
    click(*signIn, column, checkRow);
    EXPECT_TRUE(e2eWaitUntil(std::chrono::seconds(30), [&] {
        const E2eShot form = grab(*signIn);
        for (int x = 0; x < std::min(form.width, 120) && checkRow < form.height; ++x)
            if (form.at(x, checkRow).near(E2eRgb{220, 154, 84}, 10))
                return true;
        return false;
    })) << "the box of Custom base URL never showed checked";
    // A click moves the focus a moment later: keys wait for the edit's
    // focus border.
    const auto focus = [&](const std::pair<int, int>& edit) {
        click(*signIn, column, middle(edit));
        return e2eWaitUntil(std::chrono::seconds(30), [&] {
            const E2eShot form = grab(*signIn);
            return form.height > edit.first && form.at(column, edit.first - 1).near(E2eRgb{59, 130, 246}, 10);
        });
    };
    ASSERT_TRUE(focus(edits[0])) << "the base URL edit never took the focus";
    pressKey(0xFF57);  // End
    for (int i = 0; i < 64; ++i)
        pressKey(0xFF08);  // BackSpace
    typeText(baseUrl_);
    ASSERT_TRUE(focus(edits[1])) << "the e-mail edit never took the focus";
    typeText(kEmail);
    ASSERT_TRUE(focus(edits[2])) << "the password edit never took the focus";
    typeText(kPassword);
    click(*signIn, column, middle(buttons[0]));

    // The main window shows only once the agent reports "ready" (its
    // status bar then reads "Signed in"), after the service took the typed
    // sign-in.
    const std::optional<E2eWindow> main = waitForWindow("HALVO VPN Console", 1260, 60000);
    ASSERT_TRUE(main.has_value()) << failureText();
    bool loginSeen = false;
    for (std::string line = service_->readLine(5000); !line.empty() && !loginSeen; line = service_->readLine(5000))
        loginSeen = line.rfind("REQUEST POST /api/auth/login ", 0) == 0;
    EXPECT_TRUE(loginSeen);
    // The VPN list: one card per VPN down a column between the detail text
    // and the badge, 60 rows apart, each with the name's ink.
    const E2eRgb cardFill{16, 31, 40};
    const int rowColumn = 250;
    std::vector<std::pair<int, int>> rows;
    E2eShot shot;
    EXPECT_TRUE(e2eWaitUntil(std::chrono::seconds(60), [&] {
        shot = grab(*main);
        rows.clear();
        if (shot.width <= rowColumn)
            return false;
        for (const std::pair<int, int>& run : e2eRuns(shot, rowColumn, cardFill, 40))
            if (run.second - run.first < 56)
                rows.push_back(run);
        return rows.size() == 2;
    })) << failureText();
    ASSERT_EQ(rows.size(), 2u) << "a painted row per VPN of the service";
    EXPECT_EQ(rows[1].first - rows[0].first, 60);
    for (const std::pair<int, int>& row : rows) {
        // The card's own left edge (its border, found above the texts) and
        // the name's ink 12 px in.
        int left = rowColumn;
        while (left > 0 && shot.at(left - 1, row.first + 3).near(cardFill, 12))
            --left;
        int ink = 0;
        for (int y = row.first + 8; y < row.first + 30; ++y)
            for (int x = left + 12; x < left + 100; ++x)
                ink += shot.at(x, y).red > 150 ? 1 : 0;
        EXPECT_GT(ink, 20) << "the name of the VPN in its row at " << row.first;
    }
    // The catalogue card, 320 px wide: its border crossed on a row below
    // the VPNs.
    {
        const int y = rows[1].second + 100;
        std::vector<int> borders;
        for (int x = 0; x < 400 && x < shot.width; ++x)
            if (shot.at(x, y).near(E2eRgb{47, 72, 82}, 8) && (borders.empty() || x > borders.back() + 2))
                borders.push_back(x);
        ASSERT_GE(borders.size(), 2u);
        EXPECT_EQ(borders[1] - borders[0] + 1, 320);
    }

    // The "Monitor" tab, the third label of the tab row (the row of ink
    // between the menu bar and the catalogue's top, 40 to 60 px down): the
    // log view's background then fills the page, with text on it.
    std::vector<std::pair<int, int>> labels;
    for (int x = 0; x < 400 && x < shot.width; ++x) {
        bool ink = false;
        for (int y = 40; y < 60 && y < shot.height && !ink; ++y)
            ink = shot.at(x, y).green > 110;
        if (ink && (labels.empty() || x > labels.back().second + 10))
            labels.emplace_back(x, x);
        else if (ink)
            labels.back().second = x;
    }
    ASSERT_EQ(labels.size(), 3u) << "VPNs, Filtering and Monitor";
    click(*main, (labels[2].first + labels[2].second) / 2, 50);
    const E2eRgb logBackground{11, 24, 31};
    EXPECT_TRUE(e2eWaitUntil(std::chrono::seconds(30), [&] {
        shot = grab(*main);
        return shot.width > 630 && shot.height > 600 && shot.at(630, 600).near(logBackground, 4);
    })) << "the log view never showed";
    int logInk = 0;
    for (int y = 100; y < 400 && y < shot.height; ++y)
        for (int x = 20; x < 600 && x < shot.width; ++x)
            logInk += shot.at(x, y).near(logBackground, 30) ? 0 : 1;
    EXPECT_GT(logInk, 200) << "text in the log view";
    // The log view holds the agent's own lines (they start with its time
    // of day and two blanks); each line of the view is in the console's
    // output too.
    const std::string consoleLines = ry::test::readFile(consoleOutput());
    bool agentLine = false;
    for (std::size_t at = consoleLines.find("[DEBUG] "); at != std::string::npos && !agentLine;
         at = consoleLines.find("[DEBUG] ", at + 1)) {
        const std::string line = consoleLines.substr(at + 8, 10);
        agentLine = line.size() == 10 && line[2] == ':' && line[5] == ':' && line.substr(8) == "  ";
    }
    EXPECT_TRUE(agentLine) << consoleLines;

    // "Quit" from the tray menu: Down, Down (over the separator), Return.
    probe_->moveTo(tray.x() + ry::test::TestTrayOwner::kSide / 2, tray.y() + ry::test::TestTrayOwner::kSide / 2);
    probe_->buttonPress(3);
    probe_->buttonRelease(3);
    ASSERT_TRUE(e2eWaitUntil(std::chrono::seconds(30), [&] { return menuShown(); })) << "no tray menu";
    pressKey(0xFF54);
    pressKey(0xFF54);
    pressKey(0xFF0D);
    const std::optional<int> consoleExit = console_->waitForExit(std::chrono::seconds(60));
    const std::optional<int> agentExit = agent_->waitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(consoleExit.has_value()) << failureText();
    ASSERT_TRUE(agentExit.has_value()) << failureText();
    EXPECT_EQ(*consoleExit, 0) << failureText();
    EXPECT_EQ(*agentExit, 0) << failureText();
    EXPECT_TRUE(e2eFileHolds(consoleOutput(), "Requesting backend shutdown...")) << failureText();
}

}  // namespace
