// The tray icon on a private Xvfb against a test tray (TestTrayOwner): the
// dock request and the icon window's names, clicks through XTEST, the
// pop-up menu, the tool tip, no tray at all, and a tray that restarts.
#include "core/gui/RySystemTrayIcon.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/tray/RyTrayMenuLayout.h"
#include "core/gui/tray/RyX11TrayHost.h"
#include "core/platform/gui/NativeIcon.h"
#include "support/x11/TestTrayOwner.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the X11 tray host on a private X server with a test tray as its embedder. Two connections
// are in play: the application's own, and the probe's, which injects input and reads windows,
// properties and pixels as the server holds them. A test acts through the probe or the icon and
// then hands a condition to runUntil, which turns the GUI loop until it holds or the limit passes.
// Requests on the two connections have no order between them, so a round trip on the first comes
// before the probe reads what the application drew. An open menu blocks its caller, so the menu
// tests work on it from a short timer.
class RySystemTrayIconXvfbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first, as the application is built without a display name and has to find the
        // private server through what is set up here.
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        // Away from where the trays sit, so no case starts hovering.
        probe_->moveTo(5, 700);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the probe and the application let go of the server before the
        // display setting is withdrawn.
        probe_.reset();
        app_.reset();
        display_.reset();
    }
    RyX11PlatformIntegration& integration()
    {
        // The cast is unchecked and holds only while the application runs on the X11 integration,
        // as it does with the fixture's display.
        return *static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
    }
    static RyX11TrayHost& hostOf(RySystemTrayIcon& icon)
    {
        auto* host = dynamic_cast<RyX11TrayHost*>(icon.TEST_host());
        EXPECT_NE(host, nullptr);
        return *host;
    }
    // The GUI loop's passes until `done` holds; each wait ends on window
    // input, posted work or the next timer, never on a fixed time.
    bool runUntil(const std::function<bool()>& done, int limitMs = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            // Waiting for this reply makes the server work through the requests sent before it,
            // and events that came ahead of the reply are then queued for processEvents. The reply
            // itself is of no interest, and freeing a null one is harmless.
            std::free(xcb_get_input_focus_reply(integration().connection().raw(),
                                                xcb_get_input_focus(integration().connection().raw()), nullptr));
            (void)integration().processEvents();
            int next = 0;
            // A result of 0 means more work is due at once, so it goes round again. What is left
            // in next is the time to the next timer, or a negative number when there is none.
            while ((next = app_->processEvents(false)) == 0) {
            }
            app_->flushPendingRepaints(false);
            (void)integration().processEvents();
            // Tested after a full pass and before the deadline, so a condition that came true in
            // the last pass still counts.
            if (done()) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) {
                return false;
            }
            // No wait is longer than one second, so a change seen only through the probe, which
            // need not wake this loop, is still noticed. With next at 5000 the loop sleeps at most
            // 5000 microseconds; with a negative next it sleeps for the capped time.
            const int capped = static_cast<int>(std::min<long long>(left, 1'000'000));
            app_->waitForWork(next < 0 ? capped : std::min(next, capped));
        }
    }
    std::uint32_t parentOf(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(pc, xcb_query_tree(pc, window), nullptr);
        // A window that no longer exists gives no reply and counts as having parent 0, which makes
        // docked() go on waiting.
        const std::uint32_t parent = tree != nullptr ? tree->parent : 0;
        std::free(tree);
        return parent;
    }
    bool viewable(std::uint32_t window)
    {
        xcb_connection_t* pc = probe_->connection();
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window), nullptr);
        // Viewable means that the window and its ancestors are all mapped, so an icon mapped
        // inside an unmapped container does not pass.
        const bool result = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return result;
    }
    // Waits until the icon sits in `owner`'s container and is mapped there.
    bool docked(RySystemTrayIcon& icon, ry::test::TestTrayOwner& owner)
    {
        return runUntil([&] {
            // Asked anew in each pass, since the window is 0 while there is none and may change
            // when the icon docks again. isDocked() is the icon's own view; the parent and the map
            // state are the server's, and both have to agree.
            const std::uint32_t window = hostOf(icon).iconWindow();
            return icon.isDocked() && window != 0 && parentOf(window) == owner.container() && viewable(window);
        });
    }
    // The icon window's pixel as the server holds it (RGB; the raw value
    // on a 16-bit window).
    std::uint32_t pixelAt(std::uint32_t window, int x, int y)
    {
        // The round trip on the application's connection makes sure its earlier drawing is done.
        // Without it the probe, on another connection, could read the pixel from before the
        // drawing.
        xcb_connection_t* ic = integration().connection().raw();
        std::free(xcb_get_input_focus_reply(ic, xcb_get_input_focus(ic), nullptr));
        xcb_connection_t* pc = probe_->connection();
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            pc,
            xcb_get_image(pc, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), 1, 1, 0xFFFFFFFFu),
            nullptr);
        // Stays when no image comes back. It equals no pixel read below, as those are at most
        // 0xFFFFFF.
        std::uint32_t pixel = 0xDEADBEEF;
        // Image data is padded to four bytes, so a 16-bit pixel would also pass the next test. The
        // depth has to be asked first, or the padding would end up in the value.
        if (image != nullptr && image->depth == 16 && xcb_get_image_data_length(image) >= 2) {
            std::uint16_t value = 0;
            std::memcpy(&value, xcb_get_image_data(image), 2);
            pixel = value;
        } else if (image != nullptr && xcb_get_image_data_length(image) >= 4) {
            std::memcpy(&pixel, xcb_get_image_data(image), 4);
            // Drops the top byte, which is alpha or padding, so windows of depth 24 and 32 compare
            // against the same RGB constants.
            pixel &= 0xFFFFFFu;
        }
        std::free(image);
        return pixel;
    }
    // What an embedder sends its client: an XEmbed message, or a key event
    // forwarded while the client has the focus.
    void sendXEmbed(std::uint32_t window, std::uint32_t code)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = probe_->atom("_XEMBED");
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = code;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        xcb_send_event(probe_->connection(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        probe_->sync();
    }
    void forwardKey(std::uint32_t window, std::uint32_t keysym)
    {
        // Sent straight to the icon window, unlike the probe's keyPress, which enters as keyboard
        // input and goes where the server's focus or a grab directs it. The release below reuses
        // the same event with only its type changed.
        xcb_key_press_event_t event{};
        event.response_type = XCB_KEY_PRESS;
        event.detail = probe_->keycodeFor(keysym);
        event.time = XCB_CURRENT_TIME;
        event.root = probe_->root();
        event.event = window;
        event.child = XCB_NONE;
        event.same_screen = 1;
        xcb_send_event(probe_->connection(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        event.response_type = XCB_KEY_RELEASE;
        xcb_send_event(probe_->connection(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        probe_->sync();
    }
    // Takes root coordinates. The press goes to whatever window lies there unless a grab takes it,
    // so callers add a window's origin to positions inside it.
    void clickAt(int x, int y, std::uint8_t button)
    {
        probe_->moveTo(x, y);
        probe_->buttonPress(button);
        probe_->buttonRelease(button);
    }

    // Borrowed: TearDown drops the other three members and leaves the server alone.
    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyGuiApplication> app_;
    std::unique_ptr<ry::test::XProbe> probe_;
};

TEST_F(RySystemTrayIconXvfbTest, DocksOnceWithTheXEmbedInfoAndTheIconWindowsNames)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    EXPECT_TRUE(icon.trayAvailable());
    icon.show();
    EXPECT_TRUE(icon.isVisible());
    ASSERT_TRUE(docked(icon, owner));
    const auto requests = owner.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::uint32_t window = hostOf(icon).iconWindow();
    EXPECT_EQ(requests[0].window, window);
    EXPECT_EQ(requests[0].xembedInfo, (std::vector<std::uint32_t>{0, 1})) << "version 0, mapped";
    // WM_CLASS is two strings, each ended by a NUL: 16 + 1 and 29 + 1 bytes make 47. The length is
    // given because std::string would otherwise stop at the first NUL.
    EXPECT_EQ(probe_->propertyText(window, "WM_CLASS"),
              std::string("RySystemTrayIcon\0RySystemTrayIconMessageWindow\0", 47));
    EXPECT_EQ(probe_->propertyText(window, "_NET_WM_NAME"), "RySystemTrayIcon");
    // The tray made it 24 x 24: the icon follows the embedder's size.
    EXPECT_TRUE(runUntil([&] { return hostOf(icon).iconSide() == ry::test::TestTrayOwner::kSide; }));
    EXPECT_FALSE(hostOf(icon).argb()) << "no tray visual: ParentRelative and a shape mask";
    // Without an ARGB window only pixels with alpha >= 128 show: the left
    // half of this icon, and one column at 128 beside it.
    ry::plat::gui::NativeIcon halves;
    halves.width = halves.height = ry::test::TestTrayOwner::kSide;
    for (int y = 0; y < halves.height; ++y) {
        for (int x = 0; x < halves.width; ++x) {
            // Columns 0 to 10 are opaque, column 11 sits on the threshold with 128 and column 12
            // just below it with 127. If the limit were off by one, the visible width would be 11
            // or 13 instead of 12.
            const std::uint32_t alpha = x < 11 ? 255 : x == 11 ? 128 : x == 12 ? 127 : 0;
            halves.argb.push_back(alpha << 24 | 0x3366CC);
        }
    }
    hostOf(icon).setIcon(halves);
    // A round trip of the integration's connection: the server carried out
    // the new shape before the probe asks.
    xcb_connection_t* ic = integration().connection().raw();
    std::free(xcb_get_input_focus_reply(ic, xcb_get_input_focus(ic), nullptr));
    xcb_connection_t* pc = probe_->connection();
    xcb_shape_get_rectangles_reply_t* shape = xcb_shape_get_rectangles_reply(
        pc, xcb_shape_get_rectangles(pc, window, XCB_SHAPE_SK_BOUNDING), nullptr);
    ASSERT_NE(shape, nullptr);
    int area = 0;
    int right = 0;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(shape);
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(shape); ++i) {
        // The server may describe the shape with several rectangles that do not overlap, so their
        // areas add up. An area of 12 x 24 = 288 together with a right edge at 12 leaves only the
        // 12 leftmost columns, without gaps.
        area += rects[i].width * rects[i].height;
        right = std::max(right, rects[i].x + rects[i].width);
    }
    std::free(shape);
    EXPECT_EQ(area, 12 * ry::test::TestTrayOwner::kSide);
    EXPECT_EQ(right, 12);

    icon.hide();
    EXPECT_TRUE(runUntil([&] { return !probe_->windowExists(window); })) << "hide destroys the icon window";
    icon.hide();
    EXPECT_FALSE(icon.isVisible());
}

TEST_F(RySystemTrayIconXvfbTest, ATrayVisualGivesAnArgbIconWindow)
{
    // The last argument makes this tray offer a visual of its own, which the icon has to take over
    // for its window.
    ry::test::TestTrayOwner owner(server_->display(), 600, 10, true);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    EXPECT_TRUE(hostOf(icon).argb());
    xcb_connection_t* pc = probe_->connection();
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(pc, xcb_get_geometry(pc, hostOf(icon).iconWindow()), nullptr);
    ASSERT_NE(geometry, nullptr);
    // Read from the server, so it confirms independently what argb() claims about the window.
    EXPECT_EQ(geometry->depth, 32);
    std::free(geometry);
}

TEST_F(RySystemTrayIconXvfbTest, ClicksEmitActivatedAndADoubleClickBetween)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    std::vector<std::string> seen;
    RyObject context;
    RyObject::connectWithContext(&icon, &RySystemTrayIcon::activated, &context, [&seen] { seen.push_back("a"); });
    RyObject::connectWithContext(&icon, &RySystemTrayIcon::doubleClicked, &context,
                                 [&seen] { seen.push_back("d"); });
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    const int x = owner.x() + ry::test::TestTrayOwner::kSide / 2;
    const int y = owner.y() + ry::test::TestTrayOwner::kSide / 2;
    clickAt(x, y, 1);
    // Waits for the first click's signal before the second click is sent, so the check below sees
    // the single click alone.
    ASSERT_TRUE(runUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen, std::vector<std::string>{"a"}) << "a single click activates";
    // The second click, at once: within 500 ms and 2 px of the first.
    clickAt(x, y, 1);
    // The second click adds two entries, the double click and another activation. Waiting for a
    // size of 2 could stop between them.
    ASSERT_TRUE(runUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "d", "a"}));
}

TEST_F(RySystemTrayIconXvfbTest, RightClickMenuRunsTheEntryChosenByPointerOrKeysAndNothingOnEscapeOrOutside)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    std::vector<std::string> ran;
    icon.addMenuAction("Show", [&ran] { ran.push_back("Show"); });
    icon.addMenuSeparator();
    icon.addMenuAction("Quit", [&ran] { ran.push_back("Quit"); });
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    RyX11TrayHost& host = hostOf(icon);
    const int x = owner.x() + ry::test::TestTrayOwner::kSide / 2;
    const int y = owner.y() + ry::test::TestTrayOwner::kSide / 2;
    // The rows lie where the layout says, whatever the texts' widths.
    const RyRect quitRow = RyTrayMenuLayout({false, true, false}, {}).row(2);

    struct Case {
        const char* name;
        // Acts on the open menu (its window's root origin given).
        std::function<void(int menuX, int menuY)> act;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"a click on the third row runs Quit",
         [&](int mx, int my) { clickAt(mx + quitRow.x + quitRow.width / 2, my + quitRow.y + quitRow.height / 2, 1); },
         {"Quit"}},
        {"Escape closes it", [&](int, int) {
             // The keycode is looked up from the keysym, as it depends on the server's keyboard
             // mapping.
             const std::uint8_t escape = probe_->keycodeFor(0xFF1B);
             probe_->keyPress(escape);
             probe_->keyRelease(escape);
         },
         {}},
        {"a click outside closes it", [&](int, int) { clickAt(20, 700, 1); }, {}},
        {"Down, Down and Return step over the separator to Quit", [&](int, int) {
             // The first Down lights row 0, the second skips the separator in row 1 and lights row
             // 2, and Return runs that row. Had the separator taken a step, Return would not run
             // Quit.
             for (const std::uint32_t keysym : {0xFF54u, 0xFF54u, 0xFF0Du}) {
                 const std::uint8_t key = probe_->keycodeFor(keysym);
                 probe_->keyPress(key);
                 probe_->keyRelease(key);
             }
         },
         {"Quit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        // The timer keeps firing while the menu is open, so this flag lets the action happen once.
        // It also keeps the time before the menu opens, when menuWindow() is 0 as well, from being
        // taken for closed.
        bool acted = false;
        bool closed = false;
        // The menu waits nested inside the right click's handling: the steps
        // run from a timer of the loop it keeps running.
        const int ticker = app_->addTimer(
            [&] {
                const std::uint32_t menu = host.menuWindow();
                // The window can exist before it is mapped, and a click sent then would land on
                // what lies beneath it.
                if (!acted && menu != 0 && viewable(menu)) {
                    xcb_connection_t* pc = probe_->connection();
                    // Turns the menu's own corner into root coordinates, so the case does not
                    // depend on where the host chose to place the menu.
                    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
                        pc, xcb_translate_coordinates(pc, menu, probe_->root(), 0, 0), nullptr);
                    ASSERT_NE(at, nullptr);
                    const int mx = at->dst_x;
                    const int my = at->dst_y;
                    std::free(at);
                    acted = true;
                    c.act(mx, my);
                } else if (acted && menu == 0) {
                    closed = true;
                }
            },
            5'000, false, 1);
        clickAt(x, y, 3);
        EXPECT_TRUE(runUntil([&] { return closed; }));
        // The callback refers to locals of this round, so it must be gone before they are. The
        // wait above uses EXPECT and not ASSERT so that a timeout still gets here.
        app_->removeTimer(ticker);
        EXPECT_EQ(ran, c.expected);
        // Takes the pointer off the icon and the menu, so the next case starts as the first did.
        probe_->moveTo(5, 700);
    }
}

// The icon takes the keyboard the XEmbed way: a click asks the embedder
// for the focus, the embedder's FOCUS_IN and WINDOW_ACTIVATE draw the focus
// frame, a forwarded Return or space opens the menu (the key select of the
// click rules) at the icon, below a row of icons and beside a column
// (_NET_SYSTEM_TRAY_ORIENTATION), and FOCUS_OUT takes the frame away.
TEST_F(RySystemTrayIconXvfbTest, KeyboardFocusComesByXEmbed)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    icon.addMenuAction("Show", [] {});
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    RyX11TrayHost& host = hostOf(icon);
    const std::uint32_t window = host.iconWindow();
    constexpr std::uint32_t kBlue = 0x3366CC;
    ry::plat::gui::NativeIcon solid;
    solid.width = solid.height = ry::test::TestTrayOwner::kSide;
    solid.argb.assign(static_cast<std::size_t>(solid.width * solid.height), 0xFF000000u | kBlue);
    // The image is set only after the icon has the tray's size, so its pixels map one to one and
    // the positions read below are exact.
    ASSERT_TRUE(runUntil([&] { return host.iconSide() == ry::test::TestTrayOwner::kSide; }));
    host.setIcon(solid);
    EXPECT_EQ(pixelAt(window, 0, 0), kBlue) << "a frame without the focus";

    constexpr std::uint32_t kRequestFocus = 3;
    clickAt(owner.x() + ry::test::TestTrayOwner::kSide / 2, owner.y() + ry::test::TestTrayOwner::kSide / 2, 1);
    const auto asked = [&] {
        // Counts the focus requests alone, since the tray may have received other XEmbed messages
        // as well.
        const std::vector<std::uint32_t> got = owner.xembedReceived();
        return std::count(got.begin(), got.end(), kRequestFocus);
    };
    ASSERT_TRUE(runUntil([&] { return asked() == 1; })) << "a click did not ask the embedder for the focus";

    constexpr std::uint32_t kWindowActivate = 1;
    constexpr std::uint32_t kFocusIn = 4;
    constexpr std::uint32_t kFocusOut = 5;
    // The focus is sent before the activation on purpose: between the two the icon has the focus
    // but must not draw the frame yet.
    sendXEmbed(window, kFocusIn);
    ASSERT_TRUE(runUntil([&] { return host.iconFocused(); }));
    EXPECT_FALSE(host.iconFocusShown()) << "a frame while the embedder's window is inactive";
    sendXEmbed(window, kWindowActivate);
    ASSERT_TRUE(runUntil([&] { return host.iconFocusShown(); }));
    // From the corner inwards: a light pixel at 0, a dark one at 1, and the icon's own colour
    // again at 5.
    EXPECT_EQ(pixelAt(window, 0, 0), 0xFFFFFFu) << "no light focus ring";
    EXPECT_EQ(pixelAt(window, 1, 1), 0x1F2937u) << "no dark focus ring";
    EXPECT_EQ(pixelAt(window, 5, 5), kBlue) << "the ring covers the icon";

    // A forwarded Return opens the menu at the icon, out of the tray's line
    // (the pointer is elsewhere). The menu waits nested inside the key's
    // handling: it is read and closed with Escape from a timer of the loop
    // it keeps running.
    const auto menuOpenedByKey = [&](std::uint32_t keysym) {
        bool opened = false;
        bool closed = false;
        // Matches no expected position, so a menu that never opened, or whose origin could not be
        // read, fails the comparison.
        std::pair<int, int> at(-1, -1);
        const int ticker = app_->addTimer(
            [&] {
                const std::uint32_t menu = host.menuWindow();
                if (!opened && menu != 0 && viewable(menu)) {
                    opened = true;
                    xcb_connection_t* pc = probe_->connection();
                    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
                        pc, xcb_translate_coordinates(pc, menu, probe_->root(), 0, 0), nullptr);
                    if (origin != nullptr) {
                        at = {origin->dst_x, origin->dst_y};
                    }
                    std::free(origin);
                    const std::uint8_t escape = probe_->keycodeFor(0xFF1B);
                    probe_->keyPress(escape);
                    probe_->keyRelease(escape);
                } else if (opened && menu == 0) {
                    closed = true;
                }
            },
            5'000, false, 1);
        forwardKey(window, keysym);
        EXPECT_TRUE(runUntil([&] { return closed; })) << "a forwarded key did not open the menu";
        // Removed on a timeout too, because the callback refers to this lambda's locals.
        app_->removeTimer(ticker);
        return at;
    };
    // With the pointer parked far off, a menu placed at the pointer could not be mistaken for one
    // placed at the icon.
    probe_->moveTo(5, 700);
    const int side = ry::test::TestTrayOwner::kSide;
    // In a row the menu starts at the icon's left edge and one side further down; in a column,
    // below, it keeps the top edge and moves one side to the right.
    EXPECT_EQ(menuOpenedByKey(0xFF0D), std::make_pair(owner.x(), owner.y() + side)) << "Return in a row of icons";
    owner.setOrientation(1);
    // The new orientation reaches the host through the loop, so a key forwarded before this holds
    // could still get the placement for a row.
    ASSERT_TRUE(runUntil([&] { return host.trayVertical(); })) << "the new orientation was not read";
    EXPECT_EQ(menuOpenedByKey(0x0020), std::make_pair(owner.x() + side, owner.y())) << "space in a column of icons";

    sendXEmbed(window, kFocusOut);
    ASSERT_TRUE(runUntil([&] { return !host.iconFocused(); }));
    EXPECT_EQ(pixelAt(window, 0, 0), kBlue) << "the focus ring outlived the focus";
    probe_->moveTo(5, 700);
}

// A 16-bit root takes two bytes a pixel: the icon is written in its
// visual's layout (red 5, green 6, blue 5 bits), not as 32-bit pixels the
// server refuses.
TEST_F(RySystemTrayIconXvfbTest, OnASixteenBitRootTheIconIsInTheRootsPixels)
{
    // SetUp tied both to the 24 or 32-bit capable fixture display; this case needs them on a
    // server of its own.
    probe_.reset();
    app_.reset();
    std::unique_ptr<ry::test::XvfbServer> server = ry::test::XvfbServer::startWithScreen("640x480x16");
    ASSERT_NE(server, nullptr) << ry::test::XvfbServer::lastError();
    {
        // The setting has to be there before the application is built and last until it is gone,
        // hence the inner block and the resets at its end.
        ry::test::ScopedDisplay display(server->display());
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server->display());
        ASSERT_TRUE(probe_->ok());
        ry::test::TestTrayOwner owner(server->display(), 300, 10);
        ASSERT_TRUE(owner.ready());
        RySystemTrayIcon icon;
        icon.show();
        ASSERT_TRUE(docked(icon, owner));
        RyX11TrayHost& host = hostOf(icon);
        ASSERT_TRUE(runUntil([&] { return host.iconSide() == ry::test::TestTrayOwner::kSide; }));
        ry::plat::gui::NativeIcon solid;
        solid.width = solid.height = ry::test::TestTrayOwner::kSide;
        solid.argb.assign(static_cast<std::size_t>(solid.width * solid.height), 0xFF3366CCu);
        host.setIcon(solid);
        // 0x33, 0x66, 0xCC in 5, 6 and 5 bits: 6, 25, 25.
        EXPECT_EQ(pixelAt(host.iconWindow(), 12, 12), (6u << 11) | (25u << 5) | 25u);
        // The icon object outlives the application in this block, so it is hidden while the
        // connection is still open.
        icon.hide();
        probe_.reset();
        app_.reset();
    }
}

namespace {

// Undoes the gamma curve of each sRGB channel and weights the results, giving 0 for black and 1
// for white. Green counts most and blue least.
double relativeLuminance(std::uint32_t rgb)
{
    const auto linear = [](std::uint32_t v) {
        const double x = v / 255.0;
        return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear((rgb >> 16) & 0xFF) + 0.7152 * linear((rgb >> 8) & 0xFF) + 0.0722 * linear(rgb & 0xFF);
}

// The order of the colours does not matter. Equal colours give 1, and white on black gives 1.05 /
// 0.05 = 21.
double contrast(std::uint32_t a, std::uint32_t b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

// The lit row of the menu is the toolkit's pale band under dark text, read
// at 4.5:1 or better, on the menu's white box.
TEST_F(RySystemTrayIconXvfbTest, TheLitMenuRowIsReadable)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    icon.addMenuAction("Show", [] {});
    icon.addMenuAction("Quit", [] {});
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    RyX11TrayHost& host = hostOf(icon);
    const RyRect first = RyTrayMenuLayout({false, false}, {}).row(0);
    // Each tick moves at most one step: wait for the menu and press Down, wait for the highlight
    // and read the pixels, then wait for the menu to go. The reading therefore happens once, and
    // only on a lit row.
    enum class Step { Open, Lit, Closing, Closed } step = Step::Open;
    std::uint32_t box = 0;
    std::uint32_t band = 0;
    double bestContrast = 0;
    const int ticker = app_->addTimer(
        [&] {
            const std::uint32_t menu = host.menuWindow();
            if (step == Step::Open && menu != 0 && viewable(menu)) {
                step = Step::Lit;
                const std::uint8_t down = probe_->keycodeFor(0xFF54);
                probe_->keyPress(down);
                probe_->keyRelease(down);
            } else if (step == Step::Lit && host.menuHighlight() == 0) {
                step = Step::Closing;
                box = pixelAt(menu, 1, 1);
                // Three pixels in from the row's left edge, before the text inset, so the sample
                // is the band and not a letter.
                band = pixelAt(menu, first.x + 3, first.y + first.height / 2);
                // The text's darkest pixel against the band.
                for (int x = first.x + RyTrayMenuLayout::kTextInset; x < first.x + first.width / 2; ++x) {
                    for (int y = first.y + 4; y < first.y + first.height - 4; ++y) {
                        // Letter edges are blended with the band and have less contrast than their
                        // solid strokes, so the best value over the area stands for the text
                        // colour. The area leaves out 4 pixels at the top and bottom of the row.
                        bestContrast = std::max(bestContrast, contrast(pixelAt(menu, x, y), band));
                    }
                }
                const std::uint8_t escape = probe_->keycodeFor(0xFF1B);
                probe_->keyPress(escape);
                probe_->keyRelease(escape);
            } else if (step == Step::Closing && menu == 0) {
                step = Step::Closed;
            }
        },
        5'000, false, 1);
    clickAt(owner.x() + ry::test::TestTrayOwner::kSide / 2, owner.y() + ry::test::TestTrayOwner::kSide / 2, 3);
    EXPECT_TRUE(runUntil([&] { return step == Step::Closed; })) << "the menu never closed";
    // The callback refers to this test's locals and must not outlive them, whether or not the menu
    // closed in time.
    app_->removeTimer(ticker);
    EXPECT_EQ(box, 0xFFFFFFu) << "the menu's box";
    EXPECT_EQ(band, 0xF1F5F9u) << "the lit row's band";
    EXPECT_GE(bestContrast, 4.5) << "the lit row's text";
    probe_->moveTo(5, 700);
}

TEST_F(RySystemTrayIconXvfbTest, ToolTipAfterRestingOnTheIconHiddenOnLeave)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    icon.setToolTip("Halvo: connected");
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    RyX11TrayHost& host = hostOf(icon);
    EXPECT_FALSE(host.toolTipShown());
    probe_->moveTo(owner.x() + 12, owner.y() + 12);
    // Asks the host and the server, so a tool tip the host believes shown but that is not yet
    // mapped does not pass.
    ASSERT_TRUE(runUntil([&] { return host.toolTipShown() && viewable(host.toolTipWindow()); }));
    // Again two strings with their NULs: 23 + 1 and 9 + 1 bytes make 34.
    EXPECT_EQ(probe_->propertyText(host.toolTipWindow(), "WM_CLASS"),
              std::string("RySystemTrayIconToolTip\0RyToolTip\0", 34));
    probe_->moveTo(5, 700);
    EXPECT_TRUE(runUntil([&] { return !host.toolTipShown(); }));
}

TEST_F(RySystemTrayIconXvfbTest, WithoutATrayShowStaysHidden)
{
    // No TestTrayOwner is created here, so the server has no tray to offer.
    RySystemTrayIcon icon;
    EXPECT_FALSE(icon.trayAvailable());
    icon.show();
    EXPECT_FALSE(icon.isVisible());
    // The refused show() must not leave an icon window behind.
    EXPECT_EQ(hostOf(icon).iconWindow(), 0u);
}

TEST_F(RySystemTrayIconXvfbTest, ASecondTrayAfterTheFirstWasKilledGetsTheIconAgain)
{
    // Held by pointer so that the tray can be destroyed in the middle of the test while the icon
    // lives on.
    auto first = std::make_unique<ry::test::TestTrayOwner>(server_->display(), 600, 10);
    ASSERT_TRUE(first->ready());
    RySystemTrayIcon icon;
    std::vector<bool> changes;
    RyObject context;
    RyObject::connectWithContext(&icon, &RySystemTrayIcon::trayAvailableChanged, &context,
                                 [&changes](bool available) { changes.push_back(available); });
    icon.show();
    ASSERT_TRUE(docked(icon, *first));
    first.reset();
    ASSERT_TRUE(runUntil([&] { return !changes.empty(); }));
    EXPECT_EQ(changes, std::vector<bool>{false});
    EXPECT_FALSE(icon.isDocked());
    EXPECT_TRUE(icon.isVisible()) << "the icon stays visible to the caller";

    ry::test::TestTrayOwner second(server_->display(), 640, 10);
    ASSERT_TRUE(second.ready());
    // show() is not called again: the icon has to find the new tray by itself. docked() compares
    // with the second tray's container, so a stale parent would not pass.
    ASSERT_TRUE(docked(icon, second));
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));
}

}  // namespace

namespace {

TEST_F(RySystemTrayIconXvfbTest, ATrayThatTakesTheSelectionOverGetsTheIcon)
{
    ry::test::TestTrayOwner first(server_->display(), 600, 10);
    ASSERT_TRUE(first.ready());
    RySystemTrayIcon icon;
    icon.show();
    ASSERT_TRUE(docked(icon, first));
    // The first tray lives on; the second replaces it as the owner.
    ry::test::TestTrayOwner second(server_->display(), 640, 10);
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(docked(icon, second));
    // The change of owner must not make the icon ask the first tray again, even though that one is
    // still running.
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
}

}  // namespace

// A host that sizes icons by their hints reads WM_NORMAL_HINTS: the icon
// asks for 22 x 22 at least and takes input (WM_HINTS). Shown as a sliver
// (a host that ignores the hints, 1 x 26), the icon cannot be clicked: the
// tray counts as absent until the host gives the icon room again.
TEST_F(RySystemTrayIconXvfbTest, TheIconAsksFor22PixelsAndASliverCountsAsNoTray)
{
    ry::test::TestTrayOwner owner(server_->display(), 600, 10);
    ASSERT_TRUE(owner.ready());
    RySystemTrayIcon icon;
    std::vector<bool> reports;
    RyObject::connectLambda(&icon, &RySystemTrayIcon::trayAvailableChanged,
                            [&reports](bool available) { reports.push_back(available); });
    icon.show();
    ASSERT_TRUE(docked(icon, owner));
    const std::uint32_t window = hostOf(icon).iconWindow();
    // WM_SIZE_HINTS: flags, x, y, width, height, min w/h, max w/h, ... base w/h.
    const std::vector<std::uint32_t> normal = probe_->property32(window, "WM_NORMAL_HINTS");
    ASSERT_GE(normal.size(), 17u);
    // The flag tells whether the minimum size fields count at all; without it the 22s at indexes 5
    // and 6 would mean nothing to a host.
    EXPECT_NE(normal[0] & 16u, 0u) << "PMinSize";
    EXPECT_EQ(normal[5], 22u);
    EXPECT_EQ(normal[6], 22u);
    const std::vector<std::uint32_t> wmHints = probe_->property32(window, "WM_HINTS");
    ASSERT_GE(wmHints.size(), 2u);
    EXPECT_NE(wmHints[0] & 1u, 0u) << "InputHint";
    EXPECT_EQ(wmHints[1], 1u) << "input true";

    struct Step {
        const char* what;
        std::uint32_t width;
        std::uint32_t height;
        bool available;
    };
    // The expected value flips with each step, so the last report can match only after a new one
    // has come in. 26 x 15 is wide enough but one pixel too low, which shows that both sides need
    // at least 16.
    const Step steps[] = {
        {"1 x 26", 1, 26, false},
        {"24 x 24 again", 24, 24, true},
        {"26 x 15", 26, 15, false},
        {"16 x 16, the smallest usable", 16, 16, true},
    };
    xcb_connection_t* pc = probe_->connection();
    for (const Step& step : steps) {
        const std::uint32_t size[2] = {step.width, step.height};
        // The probe resizes the icon's window from outside, the way an embedder does, so the host
        // learns of it only from the server.
        xcb_configure_window(pc, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        probe_->sync();
        EXPECT_TRUE(runUntil([&] { return !reports.empty() && reports.back() == step.available; }))
            << step.what << ": no availability report " << step.available;
        EXPECT_EQ(icon.trayAvailable(), step.available) << step.what;
    }
}
