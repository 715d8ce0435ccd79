// The tray icon over a fake tray host and a fake notifier: states, the
// menu's command ids through a real menu answer, the balloon rules, and a
// tray owner that goes and comes back.
#include "core/gui/RySystemTrayIcon.h"

#include "core/gui/tray/RyTrayHost.h"
#include "core/platform/gui/Notifier.h"
#include "support/gui/FakeWindowIntegration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives RySystemTrayIcon without a display: one fake records what the icon asks of its tray,
// another what it sends as notifications. The fixture builds the application with a factory for
// the fake integration, whose createTrayHost hands out hosts that write into the integration's one
// State. A test calls the icon or fires the callbacks stored in State::events, then reads the
// counters, the last menu and the requests. As State belongs to the integration and not to a host,
// a test can take the owner away before an icon exists.
class FakeTrayHost : public RyTrayHost {
public:
    struct State {
        bool owner = true;
        int docks = 0;
        int undocks = 0;
        bool docked = false;
        std::u16string toolTip;
        int iconPushes = 0;
        int menuAnswer = 0;
        std::vector<MenuItem> lastMenu;
        Events events;
    };
    explicit FakeTrayHost(State* state) : state_(state) {}
    void setEvents(Events events) override { state_->events = std::move(events); }
    bool available() override { return state_->owner; }
    bool dock(const ry::plat::gui::NativeIcon&, const std::u16string& toolTip) override
    {
        // Refused before anything is counted, so docks holds successful docks only.
        if (!state_->owner) {
            return false;
        }
        ++state_->docks;
        state_->docked = true;
        state_->toolTip = toolTip;
        return true;
    }
    void undock() override
    {
        ++state_->undocks;
        state_->docked = false;
    }
    void setIcon(const ry::plat::gui::NativeIcon&) override { ++state_->iconPushes; }
    void setToolTip(const std::u16string& toolTip) override { state_->toolTip = toolTip; }
    int popupMenu(const std::vector<MenuItem>& items) override
    {
        state_->lastMenu = items;
        return state_->menuAnswer;
    }

private:
    // Borrowed from the TrayIntegration that made this host, which has to outlive it.
    State* state_;
};

class TrayIntegration : public ry::test::FakeWindowIntegration {
public:
    std::unique_ptr<RyTrayHost> createTrayHost() override { return std::make_unique<FakeTrayHost>(&state); }
    FakeTrayHost::State state;
};

class FakeNotifier : public ry::plat::gui::Notifier {
public:
    void notify(const ry::plat::gui::NotificationRequest& request, Done done) override
    {
        requests.push_back(request);
        // Answers inside the call with 41, then 42 and so on, so the icon already knows the first
        // balloon's id when the second is sent.
        done(nextId++);
    }
    std::vector<ry::plat::gui::NotificationRequest> requests;
    std::uint32_t nextId = 41;
};

struct TrayFixture : ::testing::Test {
    TrayFixture()
    {
        app = std::make_unique<RyGuiApplication>([this] {
            auto made = std::make_unique<TrayIntegration>();
            // Taken before the ownership moves into the application. The tests use it unchecked,
            // and it is good only as long as app lives.
            integration = made.get();
            return std::unique_ptr<RyPlatformIntegration>(std::move(made));
        });
        RySystemTrayIcon::TEST_setNotifier(&notifier);
    }
    // The hook is static and holds the address of a member. This body runs before the members are
    // destroyed, so no later test is left with a dead notifier.
    ~TrayFixture() override { RySystemTrayIcon::TEST_setNotifier(nullptr); }
    TrayIntegration* integration = nullptr;
    std::unique_ptr<RyGuiApplication> app;
    FakeNotifier notifier;
};

using RySystemTrayIconFakeTest = TrayFixture;

TEST_F(RySystemTrayIconFakeTest, StatesAndPushes)
{
    RySystemTrayIcon tray;
    EXPECT_EQ(tray.className(), RyString("RySystemTrayIcon"));
    // Set while hidden, the text is kept until the dock. Of its 200 characters 127 reach the host,
    // as the size check after show() tells.
    tray.setToolTip(RyString(std::string(200, 't')));
    EXPECT_EQ(integration->state.docks, 0);
    tray.show();
    tray.show();
    EXPECT_TRUE(tray.isVisible());
    EXPECT_EQ(integration->state.docks, 1);
    EXPECT_EQ(integration->state.toolTip.size(), 127u);
    tray.setToolTip(RyString("Halvo"));
    EXPECT_EQ(integration->state.toolTip, u"Halvo");
    tray.setIcon(RyIcon::applicationIcon());
    EXPECT_EQ(integration->state.iconPushes, 1);
    tray.hide();
    tray.hide();
    EXPECT_FALSE(tray.isVisible());
    EXPECT_EQ(integration->state.undocks, 1);
    tray.setIcon(RyIcon());
    EXPECT_EQ(integration->state.iconPushes, 1) << "a hidden icon pushes nothing";
}

TEST_F(RySystemTrayIconFakeTest, WithoutAnOwnerShowStaysHidden)
{
    integration->state.owner = false;
    RySystemTrayIcon tray;
    EXPECT_FALSE(tray.trayAvailable());
    tray.show();
    EXPECT_FALSE(tray.isVisible());
    // On a hidden icon showMessage shows it first. Without an owner that fails, and then no
    // balloon may go out either.
    tray.showMessage(RyString("t"), RyString("x"));
    EXPECT_TRUE(notifier.requests.empty());
}

TEST_F(RySystemTrayIconFakeTest, MenuAnswersRunTheNamedEntry)
{
    RySystemTrayIcon tray;
    std::vector<std::string> ran;
    tray.addMenuAction(RyString("Show"), [&ran] { ran.push_back("Show"); });
    tray.addMenuSeparator();
    tray.addAction(RyString("Quit"), [&ran] { ran.push_back("Quit"); });
    tray.show();
    struct Case {
        int answer;
        std::vector<std::string> ran;
    };
    // Ids count up from 1000 and a separator uses one too: Show is 1000, the separator 1001, Quit
    // 1002. The separator's id, 0 and 1003, one past the end, run nothing.
    const Case cases[] = {{1002, {"Quit"}}, {1001, {}}, {0, {}}, {1003, {}}, {1000, {"Show"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        ran.clear();
        integration->state.menuAnswer = c.answer;
        // The menu is asked and answered within this call, so the answer must be set before it and
        // ran can be compared right after it.
        integration->state.events.input(0x0205);
        EXPECT_EQ(ran, c.ran);
    }
    ASSERT_EQ(integration->state.lastMenu.size(), 3u);
    EXPECT_EQ(integration->state.lastMenu[0].text, u"Show");
    EXPECT_TRUE(integration->state.lastMenu[1].separator);
    EXPECT_EQ(integration->state.lastMenu[2].text, u"Quit");
}

TEST_F(RySystemTrayIconFakeTest, InputEmitsTheSignals)
{
    RySystemTrayIcon tray;
    tray.show();
    std::vector<std::string> seen;
    RyObject context;
    RyObject::connectWithContext(&tray, &RySystemTrayIcon::activated, &context, [&seen] { seen.push_back("a"); });
    RyObject::connectWithContext(&tray, &RySystemTrayIcon::doubleClicked, &context,
                                 [&seen] { seen.push_back("d"); });
    // Five codes give four signals: 0x0202 activates, 0x0203 is the double click, 0x0202 activates
    // again, and the last two codes together add one more activation.
    for (const std::uint32_t code : {0x0202u, 0x0203u, 0x0202u, 0x0204u, 0x0400u}) {
        integration->state.events.input(code);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "d", "a", "a"}));
}

TEST_F(RySystemTrayIconFakeTest, ShowMessageRules)
{
    RySystemTrayIcon tray;
    tray.setToolTip(RyString("Halvo VPN"));
    // An empty title falls back to the tool tip, kind 2 picks the warning icon, and a timeout of 0
    // goes out as -1.
    tray.showMessage(RyString(), RyString("Connected"), 2, 0);
    EXPECT_TRUE(tray.isVisible()) << "a hidden icon is shown first";
    ASSERT_EQ(notifier.requests.size(), 1u);
    const auto& first = notifier.requests[0];
    EXPECT_EQ(first.appName, "HalvoVpnConsole");
    EXPECT_EQ(first.summary, "Halvo VPN");
    EXPECT_EQ(first.body, "Connected");
    EXPECT_EQ(first.icon, "dialog-warning");
    EXPECT_EQ(first.timeoutMs, -1);
    EXPECT_EQ(first.replacesId, 0u);

    tray.showMessage(RyString("Title"), RyString());
    EXPECT_EQ(notifier.requests.size(), 1u) << "an empty text sends nothing";

    // The title of 70 characters is cut to 63, while a positive timeout passes through as given.
    tray.showMessage(RyString(std::string(70, 'T')), RyString("<b>&"), 3, 5000);
    ASSERT_EQ(notifier.requests.size(), 2u);
    const auto& second = notifier.requests[1];
    EXPECT_EQ(second.replacesId, 41u) << "the second balloon replaces the first";
    EXPECT_EQ(second.summary.size(), 63u);
    EXPECT_EQ(second.body, "<b>&") << "plain text; the notifier escapes for a markup server";
    EXPECT_EQ(second.icon, "dialog-error");
    EXPECT_EQ(second.timeoutMs, 5000);

    struct Kind {
        int kind;
        const char* icon;
    };
    // Kind 0 sends no icon name, and the out-of-range 7 is treated like 1. The timeout of -3
    // becomes -1, as 0 did above.
    for (const Kind k : {Kind{0, ""}, Kind{1, "dialog-information"}, Kind{7, "dialog-information"}}) {
        tray.showMessage(RyString("t"), RyString("x"), k.kind, -3);
        EXPECT_EQ(notifier.requests.back().icon, std::string(k.icon));
        EXPECT_EQ(notifier.requests.back().timeoutMs, -1);
    }
}

TEST_F(RySystemTrayIconFakeTest, OwnerRestartDocksAgainWhileVisible)
{
    RySystemTrayIcon tray;
    std::vector<bool> changes;
    RyObject context;
    RyObject::connectWithContext(&tray, &RySystemTrayIcon::trayAvailableChanged, &context,
                                 [&changes](const bool& available) { changes.push_back(available); });
    tray.show();
    integration->state.owner = false;
    integration->state.events.availabilityChanged(false);
    EXPECT_TRUE(tray.isVisible());
    EXPECT_FALSE(tray.isDocked());
    // Has to change before the callback: docking again goes through dock(), which fails while the
    // flag is false.
    integration->state.owner = true;
    integration->state.events.availabilityChanged(true);
    EXPECT_TRUE(tray.isDocked());
    // One dock from show() and one from the owner's return; the caller did not call show() again.
    EXPECT_EQ(integration->state.docks, 2);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

}  // namespace
