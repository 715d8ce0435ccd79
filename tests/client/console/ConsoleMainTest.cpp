// The console's assembly: the connection table, the start-up values from
// the stored settings, the previous-failure notice with live timers (over
// a fake window layer), and the two start modes and the missing
// notification area under Xvfb with openbox.
#include "client/console/ConsoleCrashReports.h"
#include "client/console/ConsoleMain.h"
#include "client/console/ConsoleSessionState.h"
#include "client/console/TrayWindow.h"

#include "core/fs/RySettingsStore.h"
#include "core/gui/RySystemTrayIcon.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/itemviews/RyCompleter.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/gui/text/RyCodeEditor.h"
#include "core/gui/widgets/RyCheckBox.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RyLoadingOverlay.h"
#include "core/gui/widgets/RyMessageBox.h"
#include "core/runtime/RyCrashHandler.h"
#include "support/console/ConsoleScratch.h"
#include "support/files/TestFiles.h"
#include "support/gui/FakeWindowIntegration.h"
#include "support/x11/TestTrayOwner.h"
#include "support/x11/XProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace {

// Hands the base folder to mainTestCrashLookup, which as a free function has no captures to keep
// it in. A test fills it before it installs the lookup.
std::string mainTestCrashBase;

RyString mainTestCrashLookup(int)
{
    // Answers with the same base whatever location number is asked for.
    return RyString(mainTestCrashBase);
}

void useFakeWindows(ConsoleScope& scope)
{
    // Has to run before assemble(), which is where the windows get built. The X11 tests leave the
    // factory alone, because viewable() and managed() need real X windows.
    scope.integrationFactory = [] { return std::make_unique<ry::test::FakeWindowIntegration>(); };
}

void assemble(ConsoleScope& scope, std::vector<const char*> arguments)
{
    // Puts the program name in the argv[0] slot, so tests list just their options:
    // {"--background=1"} becomes a count of 2 and {} a count of 1.
    arguments.insert(arguments.begin(), "HalvoVpnConsole");
    assembleConsole(scope, static_cast<int>(arguments.size()), arguments.data());
}

// Runs the application's loop in short rounds until `done` holds.
bool runUntil(ConsoleScope& scope, const std::function<bool()>& done, int limitMs = 20000)
{
    // The condition is tested before the clock, so one that already holds returns true without
    // running the loop at all. The limit is looked at between rounds, so a wait can overrun it by
    // one round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Timers and window events are handled inside these rounds. Without them the conditions
        // the tests wait for would not move on.
        scope.application->exec(20000);
    }
    return true;
}

std::string logText(const ConsoleScope& scope)
{
    // A console without a log view reads as empty text, so callers can compare or search the
    // result without a check of their own.
    return scope.ui.logView == nullptr ? std::string() : scope.ui.logView->toPlainText();
}

class ConsoleMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The scratch home comes first because test bodies store settings and build crash paths
        // before they assemble a console.
        home_ = std::make_unique<ry::test::ConsoleScratchHome>();
    }
    void TearDown() override
    {
        // Both hooks outlive a test unless they are replaced here. The notice hook holds a
        // reference to a local of its test body, which is gone by now, so a later notice must not
        // reach it.
        TEST_setConsoleNoticeOpenedHook(nullptr);
        TEST_setCrashBaseLocationLookup(nullptr);
        home_.reset();
    }

    // Held by pointer so that SetUp and TearDown decide when the home comes and goes, not the
    // fixture's own lifetime.
    std::unique_ptr<ry::test::ConsoleScratchHome> home_;
};

TEST_F(ConsoleMainTest, ConnectionsAreMadeInTheTablesOrder)
{
    ConsoleScope scope;
    useFakeWindows(scope);
    assemble(scope, {"--background=1"});
    // Each row is sender, signal, handler. Order counts: row i is compared with row i, so a
    // connection inserted in the middle makes the rows after it fail too, and a new one must be
    // added here at the same place.
    const std::vector<ConsoleConnection> expected = {
        {"vpnView", "hotspotActivatedHandler", "inspectHotspot"},
        {"vpnView", "hotspotToggleHandler", "setLocalVpnEnabled"},
        {"endpointView", "endpointToggleHandler", "setEndpointVpnEnabled"},
        {"customBaseUrlCheck", "toggled", "refreshHeaderStatus"},
        {"emailCompleter", "activated", "acceptEmailCompletion"},
        {"emailEdit", "FocusChanged", "refreshOrHideEmailCompleter"},
        {"emailEdit", "TextChanged", "RyCompleter::refreshForWidget"},
        {"signInButton", "clicked", "signIn"},
        {"filteringActiveCheck", "toggled", "onFilteringActiveToggled"},
        {"protocolCombo", "currentIndexChanged", "pushFilterSettings"},
        {"forwardModeCombo", "currentIndexChanged", "pushFilterSettings"},
        {"sourceIpEdit", "TextChanged", "pushFilterSettings"},
        {"destinationIpEdit", "TextChanged", "pushFilterSettings"},
        {"portMinSpin", "valueChanged", "pushFilterSettings"},
        {"portMaxSpin", "valueChanged", "pushFilterSettings"},
        {"routeAllCheck", "toggled", "pushFilterSettings"},
        {"meshTransportCombo", "currentIndexChanged", "onMeshTransportChanged"},
        {"rangeModeCombo", "currentIndexChanged", "pushFilterSettings"},
        {"allowRangesEdit", "TextChanged", "pushFilterSettings"},
        {"blockRangesEdit", "TextChanged", "pushFilterSettings"},
        {"clearLogButton", "clicked", "clearLogAndCounters"},
        {"proxy browser", "remoteAppeared", "connectBackend"},
        {"proxy browser", "remoteDisappeared", "onBackendLost"},
        {"progress timer", "timeout", "advanceProgressTick"},
        {"probe timer", "timeout", "probeBackend"},
        {"Logout", "triggered", "signOut"},
        {"Show", "triggered", "showWindowForState"},
        {"Quit", "triggered", "requestBackendShutdown"},
        {"tray icon", "doubleClicked", "showWindowForState"},
        {"tray icon", "trayAvailableChanged", "followTrayAvailability"},
    };
    const std::vector<ConsoleConnection>& made = consoleConnectionTable(scope);
    // A fatal check, because the loop below indexes both tables by the expected size and would run
    // past the end of a shorter one.
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(made[i], expected[i]) << "row " << i << ": " << made[i].sender.toStdString() << " "
                                        << made[i].signal.toStdString() << " " << made[i].handler.toStdString();
    }
}

TEST_F(ConsoleMainTest, StoredLoginSettingsSetTheSignInForm)
{
    struct Row {
        const char* name;
        const char* storedUrl;
        bool customChecked;
    };
    const Row rows[] = {
        {"nothing stored", "", false},
        {"the default stored", "https://127.0.0.1:9800", false},
        {"another URL", "https://10.1.2.3:9800", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The store lives in its own block and is synced, so the values are written and the
            // object is gone before the console reads them. Both names must match the ones the
            // console opens, or the form would stay at its defaults.
            RySettingsStore store("HALVO", "HalvoVpnConsole");
            store.beginGroup("login");
            store.setValue("baseUrl", RyAny(RyString(row.storedUrl)));
            store.setValue("lastEmail", RyAny(RyString("last@example.com")));
            store.setValue("emailHistory", RyAny(RyString("last@example.com\nother@example.com")));
            store.endGroup();
            store.sync();
        }
        ConsoleScope scope;
        useFakeWindows(scope);
        assemble(scope, {"--background=1"});
        EXPECT_EQ(scope.ui.customBaseUrlCheck->isChecked(), row.customChecked);
        EXPECT_EQ(scope.ui.emailEdit->getText().toStdString(), "last@example.com");
        ASSERT_EQ(scope.state->emailHistory.size(), 2u);
        EXPECT_EQ(scope.state->emailHistory[1].toStdString(), "other@example.com");
        // A background start has no window to choose, so its choice counts as settled as soon as
        // the console is assembled. The visible starts below expect the opposite.
        EXPECT_TRUE(scope.state->windowChoiceSettled);
    }
}

TEST_F(ConsoleMainTest, TimersKeepRunningWhileThePreviousFailureNoticeIsOpen)
{
    // The base is set before the lookup that returns it, and the lookup before the crash handler
    // is installed, so the handler cannot pick up a folder outside the scratch home.
    mainTestCrashBase = home_->root() + "/data/";
    TEST_setCrashBaseLocationLookup(mainTestCrashLookup);
    installCrashHandler("HalvoVpnConsole");
    std::filesystem::create_directories(home_->crashFolder());
    // This planted report is what makes the console open its notice. The test later expects it to
    // be gone, so that the same failure is not shown at the next start.
    ry::test::writeFile(home_->crashFolder() + "/last_startup_failure.txt", "stage=opening\nmessage=earlier\n");

    // Doubles as the "notice is open" flag: the hook sets it when the box appears and the probe
    // handler clears it again.
    RyMessageBox* openBox = nullptr;
    TEST_setConsoleNoticeOpenedHook([&openBox](RyMessageBox* box) { openBox = box; });
    bool probedWhileOpen = false;
    ConsoleScope scope;
    useFakeWindows(scope);
    scope.installHandlers = [&](ConsoleScope& s) {
        // The probe timer calls this handler. If it runs while openBox is set, the timers were
        // alive behind the notice.
        s.handlers.probeBackend = [&] {
            if (openBox != nullptr) {
                probedWhileOpen = true;
                RyMessageBox* box = openBox;
                // Cleared before the box is closed, so a further probe tick cannot call done() on
                // a box that is already finished.
                openBox = nullptr;
                box->done(1);
            }
        };
    };
    // The notice opens and closes inside this call, which is why the results are checked right
    // after it without running the loop. Nothing else in the test closes the box, so timers that
    // stood still would leave the call waiting.
    assemble(scope, {});
    EXPECT_TRUE(probedWhileOpen);
    EXPECT_FALSE(std::filesystem::exists(home_->crashFolder() + "/last_startup_failure.txt"));
    EXPECT_FALSE(scope.state->windowChoiceSettled);
}

// ---- under Xvfb with openbox -------------------------------------------------------

class ConsoleMainX11Test : public ConsoleMainTest {
protected:
    void SetUp() override
    {
        // The scratch home is needed here as well, so the base part runs first. The display
        // follows, then the window manager and the probe that work on it.
        ConsoleMainTest::SetUp();
        RY_CONSOLE_REQUIRE_X11(server);
        server_ = server;
        display_ = std::make_unique<ry::test::ScopedDisplay>(server_->display());
        RY_REQUIRE_OPENBOX(openbox_, server_->display());
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override
    {
        // Takes things down in the reverse order of SetUp: the probe and the window manager leave
        // before the display setting, the scratch home goes last. GoogleTest also calls this after
        // a failed SetUp, when some pointers are still null, and reset() accepts that.
        probe_.reset();
        openbox_.reset();
        display_.reset();
        ConsoleMainTest::TearDown();
    }

    std::uint32_t windowId(TrayWindow* window) const
    {
        auto* x11 = dynamic_cast<RyX11PlatformWindow*>(window->platformWindow());
        // Zero stands for "no X window", either because the platform window is missing or because
        // it is of another kind.
        return x11 == nullptr ? 0 : x11->windowId();
    }
    bool viewable(TrayWindow* window)
    {
        xcb_connection_t* c = probe_->connection();
        // Asks the X server and waits for the reply, so the answer does not rest on what the
        // widget believes. An error, such as an unknown window id, gives a null reply and counts
        // as not viewable.
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, windowId(window)), nullptr);
        const bool result = attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // xcb hands over replies allocated with malloc, so the caller frees them; free() accepts
        // the null of a failed request.
        std::free(attributes);
        return result;
    }
    bool managed(TrayWindow* window)
    {
        // The window manager keeps this list on the root window. It is a separate check from
        // viewable(), since a window can be managed without being on screen, for instance when
        // minimised.
        for (std::uint32_t id : probe_->property32(probe_->root(), "_NET_CLIENT_LIST")) {
            if (id == windowId(window)) {
                return true;
            }
        }
        return false;
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<ry::test::OpenboxRunner> openbox_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_F(ConsoleMainX11Test, ABackgroundStartMapsNoWindowAndLogsItsLines)
{
    // Declared before the scope, so a notification area exists when the console looks for one and
    // is still there while the console is destroyed.
    ry::test::TestTrayOwner tray(server_->display(), 10, 10);
    ASSERT_TRUE(tray.ready());
    ConsoleScope scope;
    assemble(scope, {"--background=1"});
    // The whole text is compared, so an extra line, such as the warning about a missing
    // notification area, fails the test too.
    EXPECT_EQ(logText(scope),
              "HALVO VPN native console started\nSearching for HalvoVpnAgent backend...\n"
              "Console started in background mode");
    // Past the tray shot: the icon docks, and still none of the windows.
    ASSERT_TRUE(runUntil(scope, [&] { return !tray.requests().empty(); }));
    for (TrayWindow* window : {scope.mainWindow.get(), scope.signInWindow.get(), scope.connectingWindow.get()}) {
        EXPECT_FALSE(viewable(window)) << window->windowTitle().toStdString();
        EXPECT_FALSE(managed(window)) << window->windowTitle().toStdString();
    }
    EXPECT_TRUE(scope.mainWindow->hideOnClose());
    // With a tray, closing the main window only hides it.
    scope.mainWindow->show();
    ASSERT_TRUE(runUntil(scope, [&] { return viewable(scope.mainWindow.get()); }));
    // False refuses the close. The window was shown first, because otherwise finding it hidden
    // afterwards would prove nothing.
    EXPECT_FALSE(scope.mainWindow->windowCallbacks().closeRequested());
    EXPECT_FALSE(scope.mainWindow->isVisible());
}

// A host that shows the docked icon as a sliver (1 x 26) leaves nothing to
// click: the hidden console shows its window and closing it ends the
// program, as without a notification area.
TEST_F(ConsoleMainX11Test, AnIconShownAsASliverBringsTheHiddenWindowBack)
{
    ry::test::TestTrayOwner tray(server_->display(), 10, 10);
    ASSERT_TRUE(tray.ready());
    ConsoleScope scope;
    assemble(scope, {"--background=1"});
    // The icon's window id is known once its dock request has arrived, so the resize below has to
    // wait for it.
    ASSERT_TRUE(runUntil(scope, [&] { return !tray.requests().empty(); }));
    EXPECT_TRUE(scope.mainWindow->hideOnClose());
    EXPECT_FALSE(viewable(scope.connectingWindow.get()));
    const std::uint32_t icon = tray.requests().front().window;
    // xcb takes the values in the order of the mask bits, width before height, so this is 1 wide
    // and 26 high.
    const std::uint32_t sliver[2] = {1, 26};
    // The resize comes over the probe's own connection, as it would from a foreign host, and the
    // console learns of it through X events alone.
    xcb_configure_window(probe_->connection(), icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, sliver);
    probe_->sync();
    ASSERT_TRUE(runUntil(scope, [&] { return viewable(scope.connectingWindow.get()); }))
        << "the connecting window never came back";
    EXPECT_FALSE(scope.mainWindow->hideOnClose());
    EXPECT_FALSE(scope.trayIcon->trayAvailable());
}

TEST_F(ConsoleMainX11Test, AVisibleStartShowsTheConnectingWindowAndSettlesTheChoice)
{
    // With a tray present, the fallback for a missing notification area cannot be what brings the
    // window up.
    ry::test::TestTrayOwner tray(server_->display(), 10, 10);
    ConsoleScope scope;
    // Shortens the wait before the window choice settles. It is set before assembly, which starts
    // the timing.
    scope.timings.settleMs = 200;
    assemble(scope, {});
    EXPECT_FALSE(scope.state->windowChoiceSettled);
    ASSERT_TRUE(runUntil(scope, [&] { return viewable(scope.connectingWindow.get()); }));
    EXPECT_FALSE(viewable(scope.signInWindow.get()));
    EXPECT_FALSE(viewable(scope.mainWindow.get()));
    EXPECT_TRUE(scope.ui.connectingOverlay->active());
    // No agent answers here, so the choice settles by time. The page is still the connecting one,
    // because a console without an agent counts as busy.
    ASSERT_TRUE(runUntil(scope, [&] { return scope.state->windowChoiceSettled; }));
    // Not connected: the page stays the connecting window.
    EXPECT_EQ(scope.state->currentPage, kConsolePageConnecting);
    EXPECT_TRUE(viewable(scope.connectingWindow.get()));
}

// The e-mail suggestions of the sign-in window as a user picks them: keys
// typed into the e-mail field reach the pop-up first, and a single click on
// a row fills the field.
TEST_F(ConsoleMainX11Test, TheEMailSuggestionsTakeTheKeysAndAClick)
{
    constexpr std::uint32_t kKeysymDown = 0xff54;
    constexpr std::uint32_t kKeysymUp = 0xff52;
    constexpr std::uint32_t kKeysymReturn = 0xff0d;
    constexpr std::uint32_t kKeysymEscape = 0xff1b;
    {
        RySettingsStore store("HALVO", "HalvoVpnConsole");
        store.beginGroup("login");
        store.setValue("emailHistory", RyAny(RyString("first@example.com\nsecond@example.com\nthird@example.com")));
        store.endGroup();
        store.sync();
    }
    ConsoleScope scope;
    assemble(scope, {"--background=1"});
    TrayWindow* window = scope.signInWindow.get();
    RyLineEdit* edit = scope.ui.emailEdit;
    RyCompleter* completer = scope.ui.emailCompleter;
    ASSERT_NE(completer, nullptr);
    window->show();
    ASSERT_TRUE(runUntil(scope, [&] { return viewable(window); })) << "the sign-in window never mapped";
    // Focus is set directly, so the tapped keys do not depend on the window manager's focus rules.
    // X refuses focus for a window that is not viewable, hence the wait above.
    xcb_set_input_focus(probe_->connection(), XCB_INPUT_FOCUS_POINTER_ROOT, windowId(window), XCB_CURRENT_TIME);
    probe_->sync();
    // The field is emptied each time, so text left by an earlier pick cannot satisfy the next
    // check.
    const auto openSuggestions = [&] {
        edit->setText(RyString());
        edit->setFocus(true);
        completer->refreshForWidget(edit, scope.state->emailHistory);
        return runUntil(scope, [&] { return completer->isPopupVisible(); });
    };

    ASSERT_TRUE(openSuggestions()) << "the suggestions never opened";
    // The expected second address fits a list that opens on its first row: Down and Down go from
    // row 0 to 1 to 2, Up returns to 1, and Return takes that row.
    probe_->tap(kKeysymDown);
    probe_->tap(kKeysymDown);
    probe_->tap(kKeysymUp);
    probe_->tap(kKeysymReturn);
    ASSERT_TRUE(runUntil(scope, [&] { return edit->getText() == "second@example.com"; }))
        << "Down, Down, Up, Return left the field at \"" << edit->getText().toStdString() << "\"";
    EXPECT_FALSE(completer->isPopupVisible());
    EXPECT_TRUE(edit->hasFocus());

    // Escape closes the list and leaves the text as typed.
    ASSERT_TRUE(openSuggestions());
    // Moves through the list first, so an Escape that wrongly accepted the current row would show
    // up as text in the field.
    probe_->tap(kKeysymDown);
    probe_->tap(kKeysymEscape);
    ASSERT_TRUE(runUntil(scope, [&] { return !completer->isPopupVisible(); })) << "Escape never closed the list";
    EXPECT_TRUE(edit->getText().isEmpty());

    ASSERT_TRUE(openSuggestions());
    RyListView* popup = completer->popup();
    ASSERT_NE(popup, nullptr);
    int rowY = -1;
    // Finds the third row by hit test, without assuming a frame or margin. The scan stops at the
    // row's first pixel line and then adds half a row: with rows 20 high and row 2 starting at 40,
    // the click goes to 50. A value of -1 means the row was not found.
    for (int y = 0; y < popup->height() && rowY < 0; ++y) {
        const RyModelIndex at = popup->indexAt(popup->width() / 2, y);
        if (at.isValid() && at.row() == 2)
            rowY = y + popup->rowHeight() / 2;
    }
    ASSERT_GE(rowY, 0) << "no third row in the list";
    // The list is placed in the sign-in window's coordinates, so its offset is added to the row
    // position and the click is sent relative to that window.
    const RyRect g = popup->windowGeometry();
    probe_->clickAt(windowId(window), g.x + g.width / 2, g.y + rowY);
    ASSERT_TRUE(runUntil(scope, [&] { return edit->getText() == "third@example.com"; }))
        << "the click left the field at \"" << edit->getText().toStdString() << "\"";
    EXPECT_FALSE(completer->isPopupVisible());
    EXPECT_TRUE(edit->hasFocus());
}

TEST_F(ConsoleMainX11Test, WithoutANotificationAreaAHiddenStartShowsItsWindow)
{
    ConsoleScope scope;
    // No tray owner is created in this test, and the shorter check lets the console notice that
    // soon.
    scope.timings.trayCheckMs = 100;
    assemble(scope, {"--start_hidden=1"});
    // Straight after assembly the hidden start is still honoured; the window appears once the tray
    // check has run.
    EXPECT_FALSE(viewable(scope.connectingWindow.get()));
    ASSERT_TRUE(runUntil(scope, [&] { return viewable(scope.connectingWindow.get()); }));
    EXPECT_NE(logText(scope).find("WARNING: No notification area; showing the console window"), std::string::npos);
    EXPECT_FALSE(scope.mainWindow->hideOnClose());
    // Without one, a close request of the main window goes through (the
    // program then ends with its native window).
    EXPECT_TRUE(scope.mainWindow->windowCallbacks().closeRequested());
}

}  // namespace
