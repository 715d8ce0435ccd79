// The line edit's copy and paste against xclip, the real other clipboard
// owner, under the program's private Xvfb: copied text read back, a large
// offer pasted as its first mebibyte, invalid bytes pasted as U+FFFD, and
// a selection that never takes PRIMARY.
#include "core/gui/widgets/RyLineEdit.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"

#include "support/x11/IntegrationPump.h"
#include "support/x11/PeerProcess.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include "../../../support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

class RyLineEditClipboardTest : public ::testing::Test {
protected:
    static constexpr const char* kXclip = "/usr/bin/xclip";

    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        if (!ry::test::PeerProcess::available(kXclip))
            GTEST_SKIP() << "xclip not found (install the package xclip)";
        app_ = std::make_unique<RyGuiApplication>();
        integration_ = dynamic_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
        ASSERT_NE(integration_, nullptr);
        platform_ = std::make_unique<FakeGuiPlatform>();
        edit_ = std::make_unique<RyLineEdit>();
        edit_->setFocusState(true);
    }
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
    bool ctrlKey(char key)
    {
        KeyEvent event(key, true, false, false, 0, false, Event::KeyPress);
        event.ignore();
        edit_->event(&event);
        return event.accepted();
    }
    // Ctrl+V until the text is no longer empty, at most five times: the
    // platform gives an owner 500 ms per answer, which a loaded machine may
    // miss, and a missed answer pastes nothing.
    bool pasteUntilText()
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            EXPECT_TRUE(ctrlKey('V'));
            if (!edit_->getText().isEmpty())
                return true;
        }
        return false;
    }
    // xclip owning the clipboard with `bytes` as UTF8_STRING (this side owns
    // first, so the take-over arrives as this side's SelectionClear).
    std::unique_ptr<ry::test::PeerProcess> ownWithXclip(const std::string& bytes)
    {
        integration_->setClipboardText(RyString("placeholder"));
        auto owner = std::make_unique<ry::test::PeerProcess>(
            std::vector<std::string>{kXclip, "-selection", "clipboard", "-t", "UTF8_STRING", "-i", "-quiet"}, bytes);
        EXPECT_TRUE(owner->started());
        EXPECT_TRUE(pumpUntil([this] { return !integration_->clipboard().ownsSelection(); }))
            << "xclip never took the clipboard";
        return owner;
    }
    std::string readWithXclip()
    {
        ry::test::PeerProcess reader({kXclip, "-selection", "clipboard", "-o"});
        EXPECT_TRUE(reader.started());
        EXPECT_TRUE(pumpUntil([&reader] { return reader.finished(); }, reader.exitDescriptor()))
            << "xclip -o never finished";
        return reader.output();
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyGuiApplication> app_;
    RyX11PlatformIntegration* integration_ = nullptr;
    std::unique_ptr<FakeGuiPlatform> platform_;
    std::unique_ptr<RyLineEdit> edit_;
};

}  // namespace

TEST_F(RyLineEditClipboardTest, CopiedTextIsReadBackByXclip)
{
    const std::string text = "h\xC3\xA9llo \xE2\x9C\x93";  // "héllo ✓"
    edit_->setText(RyString(text));
    edit_->selectAllToEnd();
    EXPECT_TRUE(ctrlKey('C'));
    EXPECT_EQ(readWithXclip(), text);
}

TEST_F(RyLineEditClipboardTest, ALargeOfferPastesItsFirstMebibyteCutAtACharacter)
{
    // "a" then two-byte characters: byte 2^20 falls inside one of them.
    std::string big = "a";
    while (big.size() < (std::size_t(2) << 20))
        big += "\xC3\xA9";
    const auto owner = ownWithXclip(big);
    EXPECT_TRUE(pasteUntilText());
    ASSERT_EQ(edit_->getText().size(), RyLineEdit::kMaxPasteBytes - 1);
    EXPECT_TRUE(edit_->getText().toStdString() == big.substr(0, RyLineEdit::kMaxPasteBytes - 1));
}

TEST_F(RyLineEditClipboardTest, InvalidBytesPasteAsReplacementCharacters)
{
    const auto owner = ownWithXclip("a\xFF" "b");
    EXPECT_TRUE(pasteUntilText());
    EXPECT_EQ(edit_->getText().toStdString(), "a\xEF\xBF\xBD" "b");
}

TEST_F(RyLineEditClipboardTest, ASelectionLeavesPrimaryUnowned)
{
    ry::test::XProbe probe(server_->display());
    ASSERT_TRUE(probe.ok());
    const auto primaryOwner = [&probe] {
        xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
            probe.connection(), xcb_get_selection_owner(probe.connection(), XCB_ATOM_PRIMARY), nullptr);
        const std::uint32_t owner = reply != nullptr ? reply->owner : 0xffffffffu;
        std::free(reply);
        return owner;
    };
    ASSERT_EQ(primaryOwner(), std::uint32_t{XCB_NONE});
    edit_->setText(RyString("select me"));
    EXPECT_TRUE(ctrlKey('A'));
    edit_->selectWordAtCursor();
    EXPECT_TRUE(ctrlKey('C'));
    (void)readWithXclip();
    EXPECT_EQ(primaryOwner(), std::uint32_t{XCB_NONE}) << "the line edit took PRIMARY";
}
