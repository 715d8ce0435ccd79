// The X11 integration: images without a display, screens from RandR, the
// layer queue's quit record, the shutdown of the window table and the
// clipboard against xclip.
#include "core/gui/platform/RyX11PlatformIntegration.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/platform/RyPlatformImage.h"
#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/platform/RyX11PlatformWindow.h"
#include "core/platform/gui/XClipboard.h"
#include "core/platform/gui/XWindow.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/PeerProcess.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

namespace {

using ry::plat::gui::MonitorInfo;
using ry::plat::gui::WindowMessage;

// Lines carry no padding: format 1 at 10 x 2 gives 10 * 3 = 30 bytes a line and 60 in all, so an
// image that aligned its lines to 4 bytes (32) would fail here.
TEST(RyX11PlatformIntegration, CreateImageRules)
{
    struct Case {
        const char* name;
        RyPlatformSize size;
        int format;
        int expectedFormat;
        int bytesPerLine;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"format 0 becomes 3", {10, 2}, 0, 3, 40, 80},
        {"format 1 takes 3 bytes", {10, 2}, 1, 1, 30, 60},
        {"format 2 takes 3 bytes", {4, 3}, 2, 2, 12, 36},
        {"other formats take 4", {4, 3}, 7, 7, 16, 48},
        {"empty", {0, 5}, 3, 3, 0, 0},
        {"negative side gives no pixels", {-4, 3}, 3, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = RyX11PlatformIntegration::makeImage(c.size, c.format);
        EXPECT_EQ(image->format(), c.expectedFormat);
        // The size is kept as asked even when there are no pixels: {-4, 3} reads back as {-4, 3}
        // with 0 bytes a line.
        EXPECT_EQ(image->size(), c.size);
        EXPECT_EQ(image->bytesPerLine(), c.bytesPerLine);
        // An assert, because the loop below indexes the pixels up to the expected count and must
        // not run past a shorter buffer.
        ASSERT_EQ(image->byteCount(), c.bytes);
        for (std::size_t i = 0; i < c.bytes; ++i) {
            ASSERT_EQ(image->constBits()[i], 0);
        }
    }
    // Past 256 MiB an image is empty rather than a throw or a huge buffer.
    const auto huge = RyX11PlatformIntegration::makeImage({70000, 70000}, 3);
    // 70000 * 70000 is 4,900,000,000 pixels, which no longer fits 32 bits even before the bytes
    // per pixel are counted. The size still reads back, so a caller has to test the pointer, not
    // the size, to learn that there are no pixels.
    EXPECT_EQ(huge->size(), RyPlatformSize(70000, 70000));
    EXPECT_EQ(huge->constBits(), nullptr);
}

TEST(RyX11PlatformIntegration, NoDisplayNoIntegration)
{
    const char* old = std::getenv("DISPLAY");
    // Copied before the variable is removed, since the pointer from getenv may not outlive
    // unsetenv. An empty optional means DISPLAY was not set at all, which differs from being set
    // to an empty string.
    const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("DISPLAY");
    try {
        RyX11PlatformIntegration integration;
        ADD_FAILURE() << "an integration came up without DISPLAY";
    } catch (const std::runtime_error& error) {
        // A failed EXPECT does not leave the function, so the restore of DISPLAY below still runs
        // and later tests find the environment as it was.
        EXPECT_STREQ(error.what(), "No platform integration available");
    }
    if (saved) {
        ::setenv("DISPLAY", saved->c_str(), 1);
    }
}

TEST(RyX11PlatformIntegration, PrimaryMonitorChoice)
{
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        int primary;
    };
    // The rules in order: the server's flag, then the monitor covering the point (0, 0), then the
    // first. In the second case B starts at (-5, -5) and is 10 wide and high, so it covers the
    // origin although its corner is elsewhere.
    const Case cases[] = {
        {"flagged by the server", {{"A", 0, 0, 10, 10, false}, {"B", 10, 0, 10, 10, true}}, 1},
        {"none flagged: the one at the origin", {{"A", 100, 0, 10, 10, false}, {"B", -5, -5, 10, 10, false}}, 1},
        {"none at the origin: the first", {{"A", 100, 0, 10, 10, false}, {"B", 200, 0, 10, 10, false}}, 0},
    };
    // Taken by value because choosePrimaryMonitor sets the flags in the list it is given, and the
    // table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        ry::plat::gui::choosePrimaryMonitor(c.monitors);
        for (std::size_t i = 0; i < c.monitors.size(); ++i) {
            // Each entry is compared, not just the chosen one, so a second monitor left flagged
            // fails too.
            EXPECT_EQ(c.monitors[i].primary, static_cast<int>(i) == c.primary) << i;
        }
    }
}

// Replaces the monitor query so that screens() formats a list the test chooses. The base
// constructor still runs and still needs a display. With `faked` left empty it stands for a server
// that reports no monitors.
class FakedMonitors : public RyX11PlatformIntegration {
public:
    std::vector<MonitorInfo> faked;

protected:
    std::vector<MonitorInfo> monitorInfo() override { return faked; }
};

TEST(RyX11PlatformIntegration, Screens)
{
    RY_REQUIRE_XVFB(server);
    // Declared before the integrations, so it is destroyed after them and they never outlive the
    // display setting they were built under.
    ry::test::ScopedDisplay display(server->display());
    RyX11PlatformIntegration integration;
    EXPECT_STREQ(integration.name(), "x11");
    const RyList<RyString> screens = integration.screens();
    ASSERT_EQ(screens.size(), 1u);
    const std::string text = screens[0].toStdString();
    EXPECT_NE(text.find("(1280x800)"), std::string::npos) << text;
    // The length is tested first because size() is unsigned: for a text of 4 characters, size() -
    // 10 would wrap and substr would throw instead of the check failing. The suffix with its
    // leading space is 10 characters long.
    EXPECT_TRUE(text.size() > 10 && text.substr(text.size() - 10) == " [Primary]") << text;

    FakedMonitors empty;
    const RyList<RyString> none = empty.screens();
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], "Primary Display");

    FakedMonitors two;
    // The flag is on the monitor away from the origin, so a choice by position would mark the
    // wrong line. The order of the list is expected to stay as given.
    two.faked = {{"DP-1", 0, 0, 800, 600, false}, {"DP-2", 800, 0, 1024, 768, true}};
    const RyList<RyString> both = two.screens();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], "DP-1 (800x600)");
    EXPECT_EQ(both[1], "DP-2 (1024x768) [Primary]");
}

// Fonts are sized at the screen's pixels per inch: the desktop's Xft.dpi
// when it sets one, else the screen's size (the test server says 96).
TEST(RyX11PlatformIntegration, FontsFollowXftDpiElseTheScreensSize)
{
    struct Resource {
        const char* text;
        int dpi;
    };
    // An answer of 0 means no usable setting. The key has to match as a whole, so Xft.dpiScale is
    // not taken for Xft.dpi. Fractions round (144.5 gives 145), a last line needs no newline, and
    // words or values out of range such as 12 and 5000 count as not set.
    const Resource table[] = {
        {"Xft.dpi:\t192\n", 192},
        {"Xcursor.size: 24\nXft.dpi: 144.5\nXft.hinting: 1\n", 145},
        {"Xft.dpi:96", 96},
        {"Xft.dpiScale: 2\n", 0},
        {"Xft.dpi: lots\n", 0},
        {"Xft.dpi: 5000\n", 0},
        {"Xft.dpi: 12\n", 0},
        {"", 0},
    };
    for (const Resource& r : table)
        EXPECT_EQ(ry::plat::gui::xftDpiOf(r.text), r.dpi) << r.text;

    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    xcb_connection_t* pc = probe.connection();
    const std::string resources = "Xft.antialias: 1\nXft.dpi:\t192\n";
    xcb_change_property(pc, XCB_PROP_MODE_REPLACE, probe.root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(resources.size()), resources.data());
    // The probe has a connection of its own, and the server keeps no order between clients.
    // Without this round trip the application could read the root window before the property is
    // there.
    probe.sync();
    {
        // The inner scope ends this application before the property is removed and the second one
        // is built, so each is constructed under the setting it is checked against.
        RyGuiApplication app;
        ASSERT_NE(app.platformIntegration(), nullptr);
        EXPECT_EQ(app.platformIntegration()->logicalDpi(), 192);
        // 10 points at 192 per inch: 10 * 192 / 72, rounded.
        EXPECT_EQ(RyFont(RyString("Sans"), 10, 400).handlePixelSize(), 27);
    }
    xcb_delete_property(pc, probe.root(), XCB_ATOM_RESOURCE_MANAGER);
    probe.sync();
    RyGuiApplication app;
    EXPECT_EQ(app.platformIntegration()->logicalDpi(), 96) << "from the screen's size";
    // 10 * 96 / 72 is 13.33, which rounds to 13.
    EXPECT_EQ(RyFont(RyString("Sans"), 10, 400).handlePixelSize(), 13);
}

// A destroyed callback that deletes its own window (forgets its entry)
// while shutdown walks the table. Run on a thread so a deadlock fails the
// case instead of hanging the program.
TEST(RyX11PlatformIntegration, ShutdownSurvivesADestroyedCallbackDeletingItsWindow)
{
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    std::vector<std::uint32_t> order;
    // Inserted out of order, so that the ascending order checked at the end can't be mistaken for
    // the order of insertion.
    for (std::uint32_t handle : {0x300u, 0x100u, 0x200u}) {
        const std::uint64_t serial = table.nextOwnerSerial();
        auto callbacks = std::make_shared<RyWin32WindowCallbacks>();
        // Calls back into the table that is being emptied. A lock held across the callback would
        // block here if it is not recursive, and a loop over live entries would lose its place
        // when forget removes one. The handle and serial are captured by value because they end
        // with each loop pass.
        callbacks->destroyed = [&table, &order, handle, serial] {
            order.push_back(handle);
            (void)table.forget(handle, serial);
            (void)table.find(handle);
        };
        table.insert(handle, serial, callbacks);
    }
    // Set by hand so that the last check shows the release clearing it.
    table.setClassRegistered(true);
    // A packaged task rather than std::async: the future of std::async waits in its destructor, so
    // a deadlock would hang the test after all.
    std::packaged_task<void()> task([] { RyX11PlatformIntegration::releaseAllPlatformWindows(); });
    // The future has to be taken before the task is moved into the thread, since the moved-from
    // task no longer has a result to hand out.
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    const bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        // A thread object destroyed while still joinable ends the program through std::terminate.
        // Detaching lets the failure be reported instead.
        worker.detach();
        FAIL() << "releasing the windows deadlocked in a destroyed callback";
    }
    worker.join();
    EXPECT_EQ(order, (std::vector<std::uint32_t>{0x100, 0x200, 0x300})) << "not in handle order";
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.classRegistered());
}

TEST(RyX11PlatformIntegration, TableEntriesBelongToTheirOwner)
{
    // X hands out freed ids again, so a handle alone does not say whose entry it is. The serial
    // does: the second insert under 0x500 takes the entry over, and from then on calls with the
    // old serial have to return false and leave it untouched.
    RyPlatformWindowTable& table = RyPlatformWindowTable::instance();
    const std::uint64_t oldOwner = table.nextOwnerSerial();
    const std::uint64_t newOwner = table.nextOwnerSerial();
    table.insert(0x500, oldOwner, std::make_shared<RyWin32WindowCallbacks>());
    // The id was freed and handed to a new window.
    auto fresh = std::make_shared<RyWin32WindowCallbacks>();
    table.insert(0x500, newOwner, fresh);
    EXPECT_FALSE(table.forget(0x500, oldOwner));
    EXPECT_FALSE(table.replace(0x500, oldOwner, std::make_shared<RyWin32WindowCallbacks>()));
    // Compares the pointer itself, so an entry swapped for another set of callbacks would fail
    // even if both were empty.
    EXPECT_EQ(table.find(0x500), fresh);
    // The table is shared by the whole process, so this also keeps the entry from reaching later
    // tests.
    EXPECT_TRUE(table.forget(0x500, newOwner));
    EXPECT_EQ(table.find(0x500), nullptr);
}

// The window layer's dispatch, recorded.
class RecordingIntegration : public RyX11PlatformIntegration {
public:
    std::vector<std::uint32_t> dispatched;

protected:
    // Does not call the base, so the records are only noted and no real window is needed behind
    // them.
    void dispatchRecord(const WindowMessage& record) override { dispatched.push_back(record.message); }
};

TEST(NativeWindowBinding, QuitRecordMidQueueStopsThePump)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RecordingIntegration* integration = nullptr;
    RyGuiApplication app([&integration] {
        auto made = std::make_unique<RecordingIntegration>();
        // The plain pointer is taken before the move, which empties `made`. It is valid only as
        // long as the application keeps the integration it was given.
        integration = made.get();
        return std::unique_ptr<RyPlatformIntegration>(std::move(made));
    });
    // The first processEvents dispatches Paint, meets the quit with code 7 and stops, leaving Size
    // in the queue. The second call dispatches Size, so the quit ends one pass and does not
    // discard what was posted after it.
    integration->postRecord({1, ry::plat::gui::msg::Paint, 0, 0});
    integration->postQuit(7);
    integration->postRecord({1, ry::plat::gui::msg::Size, 0, 0});
    (void)integration->processEvents();
    EXPECT_EQ(integration->dispatched, (std::vector<std::uint32_t>{ry::plat::gui::msg::Paint}));
    EXPECT_FALSE(app.isRunning());
    EXPECT_EQ(app.exitCode(), 7);
    EXPECT_EQ(integration->queuedRecordCount(), 1u) << "the record behind the quit was not kept";
    (void)integration->processEvents();
    EXPECT_EQ(integration->dispatched,
              (std::vector<std::uint32_t>{ry::plat::gui::msg::Paint, ry::plat::gui::msg::Size}));
}

TEST(RyX11PlatformIntegration, ClipboardTextRepair)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string utf8;
    };
    // Each byte that can't be part of a valid sequence becomes its own U+FFFD (ef bf bd), not one
    // for the whole sequence: the cut pair e2 9c gives two, the surrogate's three bytes give
    // three. The literals are split before "b" because a hex escape would otherwise take the b in
    // as another digit.
    const Case cases[] = {
        {"valid text is kept", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80"},
        {"a stray continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
        {"a cut sequence at the end", "a\xe2\x9c", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ry::plat::gui::sanitizeUtf8(c.bytes), c.utf8);
    }
    EXPECT_EQ(ry::plat::gui::latin1ToUtf8("h\xe9llo"), "h\xc3\xa9llo");
    // U+00E9 fits in one Latin-1 byte, e9. The check mark U+2713 has no Latin-1 form and becomes a
    // question mark.
    EXPECT_EQ(ry::plat::gui::utf8ToLatin1("h\xc3\xa9llo \xe2\x9c\x93"), "h\xe9llo ?");
}

// The clipboard against xclip, the real peer: each side owning in turn.
class X11Clipboard : public ::testing::Test {
protected:
    static constexpr const char* kXclip = "/usr/bin/xclip";

    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        if (!ry::test::PeerProcess::available(kXclip)) {
            // GoogleTest still calls TearDown after a skip in SetUp, with the application and the
            // integration not yet made; resetting an empty pointer does nothing.
            GTEST_SKIP() << "xclip not found (install the package xclip)";
        }
        app_ = std::make_unique<RyCoreApplication>();
        integration_ = std::make_unique<RyX11PlatformIntegration>();
    }
    void TearDown() override
    {
        // Taken down in the reverse order of SetUp, so the integration goes while the application
        // and the display setting are still there.
        integration_.reset();
        app_.reset();
        display_.reset();
    }
    bool pumpUntil(const std::function<bool()>& done, int alsoWake = -1)
    {
        // The last argument is a further descriptor that ends a wait early, such as a child's exit
        // or the probe's connection, so the condition is tested again without waiting for an event
        // on this side. -1 stands for none.
        return ry::test::pumpIntegrationUntil(*integration_, *app_, done, 20000, alsoWake);
    }
    // xclip reading the clipboard while this side serves it.
    std::string readWithXclip()
    {
        ry::test::PeerProcess reader({kXclip, "-selection", "clipboard", "-o"});
        EXPECT_TRUE(reader.started());
        // Pumped rather than simply waited for: xclip gets the text from this process, so a
        // blocking wait would leave its request unanswered and neither side would go on.
        EXPECT_TRUE(pumpUntil([&reader] { return reader.finished(); }, reader.exitDescriptor()))
            << "xclip -o never finished";
        return reader.output();
    }
    // xclip owning the clipboard with `text`: this side owns first, so
    // xclip's taking over arrives as this side's SelectionClear.
    std::unique_ptr<ry::test::PeerProcess> ownWithXclip(const std::string& text, const char* type = nullptr)
    {
        integration_->setClipboardText(RyString("placeholder"));
        // With -quiet xclip stays in the foreground instead of forking, so the process held here
        // is the one that owns the selection and can later be stopped and resumed.
        std::vector<std::string> argv{kXclip, "-selection", "clipboard", "-i", "-quiet"};
        if (type != nullptr) {
            argv.insert(argv.end(), {"-t", type});
        }
        auto owner = std::make_unique<ry::test::PeerProcess>(argv, text);
        EXPECT_TRUE(owner->started());
        // Works only because this side owned first; otherwise the condition would hold at once,
        // before xclip had taken anything.
        EXPECT_TRUE(pumpUntil([this] { return !integration_->clipboard().ownsSelection(); }))
            << "xclip never took the clipboard";
        // The caller has to keep the process for as long as it reads, since X stores no copy: the
        // owner supplies the data at each request.
        return owner;
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyCoreApplication> app_;
    std::unique_ptr<RyX11PlatformIntegration> integration_;
};

TEST_F(X11Clipboard, TextBothWays)
{
    const std::string text = "h\xc3\xa9llo \xe2\x9c\x93";
    integration_->setClipboardText(RyString(text));
    EXPECT_EQ(integration_->clipboardText().toStdString(), text) << "the own text is not answered at once";
    EXPECT_EQ(readWithXclip(), text);

    // The text differs from the one set above, so an answer from this side's own earlier copy
    // can't pass for xclip's.
    const auto owner = ownWithXclip(text + " 2");
    EXPECT_EQ(integration_->clipboardText().toStdString(), text + " 2");
}

TEST_F(X11Clipboard, EmptyTextIsOwnedAndServed)
{
    integration_->setClipboardText(RyString());
    // Needed beside the read: with no owner at all, xclip's output would be empty as well.
    EXPECT_TRUE(integration_->clipboard().ownsSelection());
    EXPECT_EQ(readWithXclip(), "");
}

TEST_F(X11Clipboard, OneMebibyteThroughIncrBothWays)
{
    std::string big;
    // The 17 extra bytes keep the length from being a multiple of a power-of-two chunk, so the
    // last piece is a short one. The 26-letter pattern does not line up with such chunks either,
    // so a lost or swapped piece shows in the content.
    big.reserve((1u << 20) + 17);
    for (std::size_t i = 0; big.size() < (1u << 20) + 17; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    integration_->setClipboardText(RyString(big));
    // Makes sure the text is above the limit for a single transfer; otherwise the checks below
    // would pass without touching the incremental path.
    ASSERT_LT(integration_->clipboard().incrementalThreshold(), big.size());
    const std::string read = readWithXclip();
    EXPECT_EQ(read.size(), big.size());
    // Compared inside EXPECT_TRUE so that a failure doesn't print a megabyte of text twice.
    EXPECT_TRUE(read == big) << "the text xclip read differs";

    // xclip sends this much in INCR chunks too.
    const auto owner = ownWithXclip(big);
    const std::string got = integration_->clipboardText().toStdString();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the text read from xclip differs";
}

TEST_F(X11Clipboard, ImageOnlyOwnerGivesEmptyText)
{
    // The only data on offer is of type image/png, so a text read has to come back empty rather
    // than hand the image bytes over as text.
    const auto owner = ownWithXclip(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    EXPECT_EQ(integration_->clipboardText().toStdString(), "");
}

// A read that gave up on an incremental offer, either because the owner
// answered after the wait or because the offer passed the read's cap, must
// not leave that owner inside the transfer nor its late items to the next
// read: later reads from the same owner, and from a new one, get their
// text.
TEST_F(X11Clipboard, AnAbandonedIncrementalReadLeavesLaterReadsWorking)
{
    // Three MiB and a little is well above the 1 MiB cap used below, yet the later reads without
    // that cap have to return all of it.
    std::string big;
    for (std::size_t i = 0; big.size() < (std::size_t(3) << 20) + 17; ++i) {
        big += static_cast<char>('a' + i % 26);
    }
    struct Case {
        const char* name;
        bool answerLate;
    };
    const Case cases[] = {
        {"the owner answered after the wait", true},
        {"the offer passed the read's cap", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto owner = ownWithXclip(big);
        ry::plat::gui::XClipboard& clipboard = integration_->clipboard();
        ry::test::XProbe probe(server_->display());
        ASSERT_TRUE(probe.ok());
        xcb_connection_t* pc = probe.connection();
        // The probe sees the owner's writes into this side's window.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        // Event masks are kept per client, so this selection leaves the integration's own mask on
        // the window as it was.
        xcb_change_window_attributes(pc, clipboard.window(), XCB_CW_EVENT_MASK, &mask);
        // The mask has to be in force before the owner is resumed, or its write could come and go
        // unseen.
        probe.sync();
        if (c.answerLate) {
            // A stopped xclip keeps the selection but can't answer, so the read runs into its time
            // limit. The request stays queued, and xclip answers it once resumed, after the read
            // has given up.
            ASSERT_TRUE(owner->stop());
            EXPECT_EQ(clipboard.text(), "") << "a stopped owner answered";
            ASSERT_TRUE(owner->resume());
            bool written = false;
            EXPECT_TRUE(pumpUntil(
                [&] {
                    // Drains all that has been read so far: an event already in xcb's buffer no
                    // longer makes the descriptor readable, so one left there might not wake the
                    // pump. Each event is allocated by xcb and has to be freed.
                    while (xcb_generic_event_t* e = xcb_poll_for_event(pc)) {
                        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                        // The mask 0x7f strips the bit that marks events sent by another client.
                        // The type is tested before the other fields because they hold meaning
                        // only for a PropertyNotify, and the state rules out the notification of a
                        // deletion.
                        written = written || ((e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY &&
                                              p->window == clipboard.window() && p->state == XCB_PROPERTY_NEW_VALUE);
                        std::free(e);
                    }
                    return written;
                },
                xcb_get_file_descriptor(pc)))
                << "the resumed owner never answered";
        } else {
            bool tooLarge = false;
            // The offer of over 3 MiB passes the cap of 1 MiB, so the text is empty; `tooLarge` is
            // what tells this from a clipboard without text.
            EXPECT_EQ(clipboard.text(std::size_t(1) << 20, &tooLarge), "");
            EXPECT_TRUE(tooLarge);
        }
        // A loaded machine may miss the 500 ms answer limit: three reads.
        std::string got;
        for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
            got = integration_->clipboardText().toStdString();
        }
        EXPECT_EQ(got.size(), big.size()) << "the same owner's next offer";
        EXPECT_TRUE(got == big) << "the text read differs";

        // Takes the selection back first and then lets another xclip have it, so leftovers of the
        // big transfer would show up in this short text.
        const auto next = ownWithXclip("after");
        got.clear();
        for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
            got = integration_->clipboardText().toStdString();
        }
        EXPECT_EQ(got, "after") << "a new owner's offer";
    }
}

// An owner that never answers: empty text after the bounded wait, and the
// events that came in meanwhile, and posted work, are all still handled.
TEST_F(X11Clipboard, SilentOwnerGivesEmptyTextAndKeepsOtherEvents)
{
    ry::test::XProbe probe(server_->display());
    ASSERT_TRUE(probe.ok());
    int closeAsked = 0;
    RyPlatformWindowCallbacks callbacks;
    callbacks.closeRequested = [&closeAsked] {
        ++closeAsked;
        // Refuses the close, so the window lives on and the count can show a request delivered
        // twice.
        return false;
    };
    // A local, so it is destroyed before TearDown resets the integration it points to.
    RyX11PlatformWindow window(integration_.get(), RyString("w"), 40, 40, callbacks, RyPlatformWindowFlags());
    integration_->setClipboardText(RyString("mine"));
    xcb_connection_t* pc = probe.connection();
    const std::uint32_t silent = xcb_generate_id(pc);
    // Owning a selection takes no more than a window, and nothing reads the probe's events here,
    // so requests sent to this owner stay unanswered.
    xcb_create_window(pc, XCB_COPY_FROM_PARENT, silent, probe.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(pc, silent, probe.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    probe.sync();
    // Until the loss of the selection has been handled, a read would be answered with this side's
    // own "mine" and never reach the silent owner.
    ASSERT_TRUE(pumpUntil([this] { return !integration_->clipboard().ownsSelection(); }));

    // Sent before the read: it reaches the connection while the read waits.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.windowId();
    message.type = probe.atom("WM_PROTOCOLS");
    message.data.data32[0] = probe.atom("WM_DELETE_WINDOW");
    // With an empty event mask X delivers the event to the client that created the window,
    // whatever that client has selected. This is how a window manager asks for a close.
    xcb_send_event(pc, 0, window.windowId(), XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    probe.sync();
    bool posted = false;
    app_->postEventOnLane([&posted] { posted = true; }, 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(integration_->clipboardText().toStdString(), "");
    const auto waited = std::chrono::steady_clock::now() - start;
    // Far above the 500 ms bound: only a wait that never ends fails here.
    EXPECT_LT(waited, std::chrono::seconds(10));
    // Both were under way before the read, so this fails if the wait swallowed either one. The
    // count must be exactly 1: a message handled both during the wait and after it would give 2.
    EXPECT_TRUE(pumpUntil([&] { return posted && closeAsked == 1; }))
        << "posted work ran: " << posted << ", close asked " << closeAsked << " times";
    xcb_destroy_window(pc, silent);
    probe.sync();
}

// Layer timers: Timer records with their id from the application's timers,
// replaced by id, gone with the kill or the window.
TEST(RyX11PlatformIntegration, LayerTimersPostTimerRecords)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    RyCoreApplication app;
    class TimerRecords : public RyX11PlatformIntegration {
    public:
        std::vector<std::uint64_t> timers;

    protected:
        void dispatchRecord(const WindowMessage& record) override
        {
            if (record.message == ry::plat::gui::msg::Timer) {
                // For a Timer record wParam carries the id given to setTimer.
                timers.push_back(record.wParam);
            }
            // Passed on to the base, unlike in RecordingIntegration, so the layer's normal
            // handling of the record runs as well.
            RyX11PlatformIntegration::dispatchRecord(record);
        }
    } integration;
    auto window = std::make_unique<RyX11PlatformWindow>(&integration, RyString("t"), 10, 10,
                                                        RyPlatformWindowCallbacks(), RyPlatformWindowFlags());
    const std::uint32_t handle = window->windowId();
    EXPECT_FALSE(integration.setTimer(0x7fffff, 1, 5)) << "a timer for no window";
    ASSERT_TRUE(integration.setTimer(handle, 7, 1));
    ASSERT_TRUE(integration.setTimer(handle, 9, 1));
    ASSERT_TRUE(integration.setTimer(handle, 9, 2));  // replaces the first 9
    EXPECT_EQ(integration.timerCount(), 2u);
    const auto seen = [&integration](std::uint64_t id) {
        return std::count(integration.timers.begin(), integration.timers.end(), id);
    };
    // Timers wake the loop themselves; the pump is told to wait for them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waiting for two of each id shows that the timers repeat. The application's pass lets them
    // fire and post their records; the integration's pass then dispatches those to the override
    // above. The deadline keeps a timer that never fires from hanging the test.
    while ((seen(7) < 2 || seen(9) < 2) && std::chrono::steady_clock::now() < deadline) {
        (void)app.processEvents(true);
        (void)integration.processEvents();
    }
    EXPECT_GE(seen(7), 2);
    EXPECT_GE(seen(9), 2);
    EXPECT_TRUE(integration.killTimer(handle, 7));
    // The second kill finds nothing, which shows that the first one removed the timer and did not
    // merely silence it.
    EXPECT_FALSE(integration.killTimer(handle, 7));
    // Timer 9 is still set at this point, so the count can reach 0 only if destroying the window
    // removes its timers.
    window.reset();
    EXPECT_EQ(integration.timerCount(), 0u) << "the window's timers outlived it";
}

}  // namespace
