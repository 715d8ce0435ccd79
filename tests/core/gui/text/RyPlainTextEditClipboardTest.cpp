// The plain-text edit's paste and copy against xclip, the real other
// clipboard owner, under the program's private Xvfb.
#include "core/gui/text/RyPlainTextEdit.h"

#include "core/gui/events/MouseEvent.h"
#include "core/gui/text/RyCodeEditor.h"

#include "core/base/RyLogger.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/platform/RyPlatformWindowCallbacks.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/platform/RyX11PlatformWindow.h"

#include "support/x11/IntegrationPump.h"
#include "support/x11/PeerProcess.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/FixedAdvanceTextMeasurer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Maps a keycode without keysyms to `keysym` on the server (before the
// integration reads the keymap); 0 when none is free.
std::uint8_t mapSpareKeycode(ry::test::XProbe& probe, std::uint32_t keysym)
{
    xcb_connection_t* c = probe.connection();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t first = setup->min_keycode;
    // Both ends of the range count, hence the + 1. X keycodes lie between 8 and 255, so the result
    // is at most 248 and fits the byte.
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
    if (reply == nullptr)
        return 0;
    const int per = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    std::uint8_t spare = 0;
    // Searches from the highest keycode down. Keycode first + k owns the `per` entries from syms[k
    // * per], and it is free when all of them are 0, which is NoSymbol.
    for (int k = count - 1; k >= 0 && spare == 0; --k) {
        bool empty = true;
        for (int j = 0; j < per; ++j)
            empty = empty && syms[k * per + j] == 0;
        if (empty)
            spare = static_cast<std::uint8_t>(first + k);
    }
    // `syms` points into the reply, so the reply can be released only after the search.
    std::free(reply);
    if (spare == 0)
        return 0;
    // The same keysym goes into the plain and the shifted place, so the state of Shift does not
    // change what the key types.
    const xcb_keysym_t mapped[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(c, 1, spare, 2, mapped);
    probe.sync();
    return spare;
}

// Connects a plain-text edit to a real X clipboard, with xclip as the other side. The tests send
// keys and mouse events straight to the widgets, while the clipboard traffic goes through the
// integration, which has to be pumped for anything to arrive.
class RyPlainTextEditClipboardTest : public ::testing::Test {
protected:
    static constexpr const char* kXclip = "/usr/bin/xclip";

    // The display has to exist before the application, whose platform integration connects to it.
    // A machine without xclip skips the tests here, before an application is created.
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        if (!ry::test::PeerProcess::available(kXclip))
            GTEST_SKIP() << "xclip not found (install the package xclip)";
        app_ = std::make_unique<RyGuiApplication>();
        integration_ = dynamic_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
        ASSERT_NE(integration_, nullptr);
        platform_ = std::make_unique<FakeGuiPlatform>();
        edit_ = std::make_unique<RyPlainTextEdit>();
        edit_->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21));
        edit_->setFocusState(true);
    }
    // Runs in the reverse order of SetUp: the edit goes before the application, and the
    // application before the display it is connected to. After a skipped SetUp the pointers are
    // null and resetting them does nothing.
    void TearDown() override
    {
        edit_.reset();
        platform_.reset();
        app_.reset();
        display_.reset();
    }
    bool pumpUntil(const std::function<bool()>& done, int alsoWake = -1)
    {
        return ry::test::pumpIntegrationUntil(*integration_, *app_, done, 60000, alsoWake);
    }
    // Ctrl+V until `done` holds, at most five times, each time with a fresh
    // xclip owning `text`: the platform gives an owner 500 ms per answer,
    // which a loaded machine may miss, and a missed answer pastes nothing.
    bool pasteFromXclipUntil(const std::string& text, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            // `owner` lives until the end of this round, so xclip is still there to answer while
            // the paste is handled.
            const auto owner = ownWithXclip(text);
            // The key must be accepted even when the answer is missed; whether text arrived is
            // left to `done`.
            EXPECT_TRUE(ctrlKey('V'));
            if (done())
                return true;
        }
        return false;
    }
    bool ctrlKey(char key)
    {
        KeyEvent event(key, true, false, false, 0, false, Event::KeyPress);
        // Starts the event as ignored, so a true result can only come from the edit accepting it.
        event.ignore();
        edit_->event(&event);
        return event.accepted();
    }
    // xclip owning the clipboard with `text` (this side owns first, so the
    // take-over arrives as this side's SelectionClear).
    std::unique_ptr<ry::test::PeerProcess> ownWithXclip(const std::string& text)
    {
        integration_->setClipboardText(RyString("placeholder"));
        // With -quiet xclip stays in the foreground instead of forking, so the returned object
        // holds the very process that serves the clipboard. It has to be kept for as long as the
        // text is needed.
        auto owner = std::make_unique<ry::test::PeerProcess>(
            std::vector<std::string>{kXclip, "-selection", "clipboard", "-i", "-quiet"}, text);
        EXPECT_TRUE(owner->started());
        EXPECT_TRUE(pumpUntil([this] { return !integration_->clipboard().ownsSelection(); }))
            << "xclip never took the clipboard";
        return owner;
    }
    // This process owns the selection and must answer xclip's request itself. Waiting for xclip
    // without pumping would leave both sides waiting for each other, so the pump also wakes on the
    // reader's exit.
    std::string readWithXclip(const char* selection = "clipboard")
    {
        ry::test::PeerProcess reader({kXclip, "-selection", selection, "-o"});
        EXPECT_TRUE(reader.started());
        EXPECT_TRUE(pumpUntil([&reader] { return reader.finished(); }, reader.exitDescriptor()))
            << "xclip -o never finished";
        return reader.output();
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyGuiApplication> app_;
    // Borrowed from app_, so it must not be used once app_ is reset.
    RyX11PlatformIntegration* integration_ = nullptr;
    std::unique_ptr<FakeGuiPlatform> platform_;
    std::unique_ptr<RyPlainTextEdit> edit_;
};

}  // namespace

TEST_F(RyPlainTextEditClipboardTest, PasteTurnsLineEndsIntoLineFeedsAndCopyIsReadBack)
{
    EXPECT_TRUE(pasteFromXclipUntil("a\r\nb\rc", [this] { return !edit_->isEmpty(); }));
    EXPECT_EQ(edit_->text(), "a\nb\nc");

    // In "a\nb\nc" the bytes from 2 up to but not including 5 are "b\nc", so the copy spans a line
    // end.
    edit_->setSelection(2, 5);
    EXPECT_TRUE(ctrlKey('C'));
    EXPECT_EQ(readWithXclip(), "b\nc");
}

TEST_F(RyPlainTextEditClipboardTest, AnOfferAboveTheCapLeavesTheTextWithOneLogLine)
{
    edit_->setPlainText("kept");
    // Guards `lines` between the log callback and the checks. The condition below takes the lock
    // after the key event has been handled, so it is not held while the edit logs.
    std::mutex mutex;
    std::vector<std::string> lines;
    const std::int64_t id = RyLogger::instance().addCallback([&](const std::string& line) {
        std::lock_guard<std::mutex> hold(mutex);
        if (line.find("Paste refused") != std::string::npos)
            lines.push_back(line);
    });
    // 70 MiB: above the edit's 64 MiB and the platform's own 16 MiB.
    EXPECT_TRUE(pasteFromXclipUntil(std::string(std::size_t(70) << 20, 'x'), [&] {
        std::lock_guard<std::mutex> hold(mutex);
        // A changed text ends the retries too, so a paste that should have been refused fails at
        // once in the comparison below.
        return !lines.empty() || edit_->text() != "kept";
    }));
    // The callback refers to local variables and has to be gone before they are.
    RyLogger::instance().removeCallback(id);
    EXPECT_EQ(edit_->text(), "kept");
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RyPlainTextEditClipboardTest, AnOfferBetweenThePlatformCapAndTheEditCapIsPasted)
{
    // 20 MiB: more than the platform reads for callers without a cap.
    const std::string big(std::size_t(20) << 20, 'y');
    EXPECT_TRUE(pasteFromXclipUntil(big, [this] { return !edit_->isEmpty(); }));
    // The text has no line ends to convert, so each byte offered must be there: 20971520 of them.
    EXPECT_EQ(edit_->length(), big.size());
}

// A selection made with the mouse in a read-only view (the log, a report)
// is what a middle click pastes elsewhere: PRIMARY, read back by xclip. An
// editable edit leaves PRIMARY alone.
TEST_F(RyPlainTextEditClipboardTest, AMouseSelectionInAReadOnlyViewIsThePrimarySelection)
{
    const std::string text(40, 'w');
    const auto send = [](RyWidget& widget, std::int32_t type, int x) {
        MouseEvent event(type, x, 10, RyMouseButton::Left, false, false, false);
        widget.event(&event);
    };
    struct Case {
        const char* what;
        bool codeEditor;
        bool readOnly;
        bool doubleClick;
    };
    const Case cases[] = {
        {"an editable plain edit, dragged", false, false, false},
        {"an editable code editor, double-clicked", true, false, true},
        {"a read-only plain edit, dragged", false, true, false},
        {"a read-only code editor, dragged", true, true, false},
        {"a read-only code editor, double-clicked", true, true, true},
    };
    for (const Case& c : cases) {
        // Fills PRIMARY anew in each round. An editable view must leave "before" in place, and a
        // selection from the previous case can't pass for this one's.
        integration_->setSelectionText(RyString("before"));
        std::unique_ptr<RyPlainTextEdit> view;
        if (c.codeEditor) {
            auto editor = std::make_unique<RyCodeEditor>();
            // Without the gutter, the same x positions fall into the text in both kinds of view.
            editor->setLineNumbersVisible(false);
            view = std::move(editor);
        } else {
            view = std::make_unique<RyPlainTextEdit>();
        }
        view->setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21));
        view->resize(300, 100);
        view->setPlainText(text);
        view->setReadOnly(c.readOnly);
        if (c.doubleClick) {
            send(*view, Event::MouseButtonDblClick, 100);
        } else {
            // The drag covers 100 px, ten characters of 10 px. The expected text is read back from
            // the view, so the check does not depend on which ten they are.
            send(*view, Event::MouseButtonPress, 25);
            send(*view, Event::MouseMove, 125);
            send(*view, Event::MouseButtonRelease, 125);
        }
        ASSERT_TRUE(view->hasSelection()) << c.what;
        const std::string selected = view->selectedText();
        EXPECT_EQ(readWithXclip("primary"), c.readOnly ? selected : std::string("before")) << c.what;
    }
}

// An astral character typed on the server: the platform posts its two UTF-16
// units as character records, and the edit inserts one 4-byte character.
TEST(RyPlainTextEditXTest, AnAstralCharacterTypedThroughXtestIsOneCharacter)
{
    RY_REQUIRE_XVFB(server);
    ry::test::ScopedDisplay display(server->display());
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    // Keysyms for Unicode characters are 0x01000000 plus the code point, here 0x1F600. The key is
    // mapped before the application is created, so its integration finds it in the keymap.
    const std::uint8_t keycode = mapSpareKeycode(probe, 0x0101F600);  // U+1F600
    if (keycode == 0)
        GTEST_SKIP() << "the server's keymap has no free keycode";

    RyGuiApplication app;
    auto* integration = dynamic_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    ASSERT_NE(integration, nullptr);
    FakeGuiPlatform platform;
    RyPlainTextEdit edit;
    edit.setTextMeasurer(std::make_shared<FixedAdvanceTextMeasurer>(10, 10, 21));
    edit.setFocusState(true);

    int records = 0;
    RyPlatformWindowCallbacks callbacks;
    // Takes the place of a top-level widget: it turns the platform's key record into a widget
    // event and passes it on. The count is used in the message if the text never arrives.
    callbacks.keyPress = [&edit, &records](const RyKeyEvent& e) {
        ++records;
        KeyEvent event(e.key, e.ctrl, e.shift, e.alt, e.text, e.separateText, Event::KeyPress);
        edit.event(&event);
    };
    RyX11PlatformWindow window(integration, RyString("edit"), 100, 100, callbacks, RyPlatformWindowFlags());
    window.show();
    xcb_connection_t* pc = probe.connection();
    // The X server refuses the input focus to a window that is not viewable yet, so the mapping
    // has to be complete before the focus request. A null reply counts as not viewable, and free
    // accepts null.
    ASSERT_TRUE(ry::test::pumpIntegrationUntil(*integration, app, [&] {
        xcb_get_window_attributes_reply_t* attrs =
            xcb_get_window_attributes_reply(pc, xcb_get_window_attributes(pc, window.windowId()), nullptr);
        const bool viewable = attrs != nullptr && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attrs);
        return viewable;
    }, 20000));
    xcb_set_input_focus(pc, XCB_INPUT_FOCUS_POINTER_ROOT, window.windowId(), XCB_CURRENT_TIME);
    probe.sync();
    probe.keyPress(keycode);
    probe.keyRelease(keycode);
    // A plain letter follows, which shows that the half-pair handling leaves the next key intact.
    probe.keyPress(probe.keycodeFor('a'));
    probe.keyRelease(probe.keycodeFor('a'));
    // Four UTF-8 bytes for the astral character and one for the letter make 5. Two units encoded
    // separately would give 3 + 3 + 1 = 7 bytes and fail the comparison that follows.
    ASSERT_TRUE(ry::test::pumpIntegrationUntil(*integration, app, [&] { return edit.text().size() >= 5; }, 20000))
        << "typed so far: " << edit.text().size() << " bytes from " << records << " records";
    EXPECT_EQ(edit.text(), "\xF0\x9F\x98\x80" "a");
}
