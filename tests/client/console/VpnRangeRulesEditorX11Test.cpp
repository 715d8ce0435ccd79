// The rules table of the range editor in a real window under the private
// Xvfb (no window manager), typed into through XTEST: the State pill on the
// screen follows the typed range while the cell editor is still open,
// Return keeps the range and closes the editor, Escape brings back the
// range the editor opened with.
#include "client/console/VpnRangeRules.h"
#include "client/console/VpnRangeRulesEditor.h"

#include "core/gui/RyMainWindow.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

constexpr std::uint32_t kStoredFill = 0x3c4b54;   // rgb(60, 75, 84)
constexpr std::uint32_t kInvalidFill = 0x7b3b3b;  // rgb(123, 59, 59)

TEST(VpnRangeRulesEditorX11Test, ThePillFollowsTheTypedRangeAndReturnAndEscapeCloseTheEditor)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    auto& integration = *static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    const auto pumpUntil = [&](const std::function<bool()>& done) { return ry::test::runApplicationUntil(app, done); };
    const auto type = [&](const std::string& text) {
        for (const char ch : text)
            probe.tap(static_cast<unsigned char>(ch));
    };

    RyMainWindow window("Halvo ranges", 900, 420);
    RyLineEdit allowEdit;
    RyLineEdit blockEdit;
    allowEdit.setText(RyString("10.44.0.0/24"));
    auto* editor = new VpnRangeRulesEditor(&window);
    editor->setGeometry(0, 0, 900, 420);
    editor->setRangeEdits(&allowEdit, &blockEdit);
    editor->setEditingEnabled(true);
    window.show();
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window.nativeWindow().handle));
    ASSERT_NE(id, 0u);
    ry::test::settleIntegration(integration);
    xcb_set_input_focus(probe.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
    probe.sync();
    RyTableView* table = editor->rulesTable();
    VpnRangeRulesModel* model = editor->rulesModel();
    // The left part of row `row`'s State pill, in window coordinates.
    const auto pillFill = [&](int row) {
        const RyRect cell = table->visualRect(editor->rulesProxy()->index(row, 2));
        return probe.pixel(id, table->windowX() + cell.x + 6 + 4, table->windowY() + cell.y + cell.height / 2);
    };

    // A new rule, typed into through its open editor.
    editor->newRule(true);
    ASSERT_NE(table->editor(), nullptr);
    type("10.9.8.0");
    ASSERT_TRUE(pumpUntil([&] { return allowEdit.getText() == "10.44.0.0/24, 10.9.8.0/32"; }))
        << "the typed range never reached the range text: " << allowEdit.getText().toStdString();
    EXPECT_EQ(model->stateText(1).toStdString(), "Stored");
    EXPECT_NE(table->editor(), nullptr);
    EXPECT_TRUE(pumpUntil([&] { return pillFill(1) == kStoredFill; }))
        << "the open editor's row shows pill " << std::hex << pillFill(1);
    type("/");
    EXPECT_TRUE(pumpUntil([&] { return pillFill(1) == kInvalidFill; }))
        << "an unfinished range shows pill " << std::hex << pillFill(1);
    type("24");
    probe.tap(0xff0d);
    ASSERT_TRUE(pumpUntil([&] { return table->editor() == nullptr; })) << "Return never closed the editor";
    EXPECT_EQ(allowEdit.getText().toStdString(), "10.44.0.0/24, 10.9.8.0/24");
    EXPECT_TRUE(table->hasFocus());
    EXPECT_TRUE(pumpUntil([&] { return pillFill(1) == kStoredFill; })) << std::hex << pillFill(1);

    // Escape: the first rule typed over, then its range as it was.
    editor->editRule(0, 1);
    ASSERT_NE(table->editor(), nullptr);
    probe.tap(0xff08);  // Backspace at the end of the selected text clears it
    type("192.168.1.1");
    ASSERT_TRUE(pumpUntil([&] { return allowEdit.getText() == "192.168.1.1/32, 10.9.8.0/24"; }))
        << allowEdit.getText().toStdString();
    probe.tap(0xff1b);
    ASSERT_TRUE(pumpUntil([&] { return table->editor() == nullptr; })) << "Escape never closed the editor";
    EXPECT_EQ(allowEdit.getText().toStdString(), "10.44.0.0/24, 10.9.8.0/24");
    EXPECT_EQ(model->ruleAt(0)->text.toStdString(), "10.44.0.0/24");
}

}  // namespace
