// The table view in a real window under the private Xvfb (no window
// manager), driven by XTEST: a click outside the open editor writes it and
// closes it, Return in the editor commits and closes it, Escape puts the
// opening value back and closes it, and the resize cursor shows over a
// header handle.
#include "core/gui/RyMainWindow.h"
#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyTableView.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/platform/RyX11PlatformIntegration.h"
#include "core/object/RyPointer.h"
#include "support/gui/GridTestModel.h"
#include "support/gui/TableViewHarness.h"
#include "support/x11/IntegrationPump.h"
#include "support/x11/XProbe.h"
#include "support/x11/XvfbServer.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <memory>
#include <utility>

namespace {

// The screen position of a window's client origin.
std::pair<int, int> tableWindowOrigin(ry::test::XProbe& probe, std::uint32_t window)
{
    xcb_connection_t* c = probe.connection();
    xcb_translate_coordinates_reply_t* at =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, probe.root(), 0, 0), nullptr);
    std::pair<int, int> origin(0, 0);
    if (at != nullptr)
        origin = {at->dst_x, at->dst_y};
    std::free(at);
    return origin;
}

TEST(RyTableViewX11Test, ClickOutsideTheEditorCommitsAndClosesIt)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    auto& integration = *static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        return ry::test::pumpIntegrationUntil(integration, app, done);
    };

    GridTestModel model(5, 3);
    model.setEditableColumn(1);
    RyMainWindow window("Halvo rules", 400, 300);
    auto* view = new RyTableView(&window);
    view->setGeometry(0, 0, 400, 300);
    view->setModel(&model);
    auto* delegate = new CountingEditorDelegate();
    view->setItemDelegate(delegate);
    window.show();
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window.nativeWindow().handle));
    ASSERT_NE(id, 0u);
    ry::test::settleIntegration(integration);
    const std::pair<int, int> origin = tableWindowOrigin(probe, id);

    ASSERT_TRUE(view->edit(model.index(0, 1)));
    RyPointer<RyWidget> editor(view->editor());
    ASSERT_FALSE(editor.isNull());
    // A press on the view's frame, left of the body: outside the editor.
    probe.moveTo(origin.first + 2, origin.second + 150);
    probe.buttonPress(1);
    probe.buttonRelease(1);
    EXPECT_TRUE(pumpUntil([&] { return view->editor() == nullptr; })) << "the click never closed the editor";
    EXPECT_EQ(delegate->modelData, 1);
    EXPECT_EQ(model.written[std::make_pair(0, 1)].toStdString(), "0,1");
    EXPECT_TRUE(pumpUntil([&] { return editor.isNull(); })) << "the editor was never deleted";

    // Over the handle between the header's first two sections.
    probe.moveTo(origin.first + 6 + 160, origin.second + 6 + 10);
    EXPECT_TRUE(pumpUntil([&] { return window.platformWindow()->cursor() == CursorType::SizeWE; }))
        << "the resize cursor never showed";
    probe.moveTo(origin.first + 6 + 80, origin.second + 6 + 10);
    EXPECT_TRUE(pumpUntil([&] { return window.platformWindow()->cursor() == CursorType::Arrow; }));
}

TEST(RyTableViewX11Test, ReturnCommitsAndEscapeCancelsTheOpenEditor)
{
    RY_REQUIRE_XVFB(server);
    const ry::test::ScopedDisplay display(server->display());
    RyGuiApplication app;
    ry::test::XProbe probe(server->display());
    ASSERT_TRUE(probe.ok());
    auto& integration = *static_cast<RyX11PlatformIntegration*>(app.platformIntegration());
    const auto pumpUntil = [&](const std::function<bool()>& done) {
        return ry::test::pumpIntegrationUntil(integration, app, done);
    };
    const auto tap = [&](std::uint32_t keysym) {
        const std::uint8_t key = probe.keycodeFor(keysym);
        probe.keyPress(key);
        probe.keyRelease(key);
    };

    GridTestModel model(5, 3);
    model.setEditableColumn(1);
    RyMainWindow window("Halvo rules", 400, 300);
    auto* view = new RyTableView(&window);
    view->setGeometry(0, 0, 400, 300);
    view->setModel(&model);
    auto* delegate = new CountingEditorDelegate();
    view->setItemDelegate(delegate);
    window.show();
    const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window.nativeWindow().handle));
    ASSERT_NE(id, 0u);
    ry::test::settleIntegration(integration);
    xcb_set_input_focus(probe.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, id, XCB_CURRENT_TIME);
    probe.sync();

    struct Case {
        const char* name;
        int row;
        std::uint32_t keysym;
        const char* stored;  // what the model holds once the editor closed
    };
    const Case cases[] = {
        {"Return keeps the typed text", 0, 0xff0d, "0,1x"},
        {"Escape puts the opening text back", 1, 0xff1b, "1,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(view->edit(model.index(c.row, 1)));
        RyPointer<RyWidget> editor(view->editor());
        ASSERT_FALSE(editor.isNull());
        tap('x');
        const std::string typed = std::to_string(c.row) + ",1x";
        ASSERT_TRUE(pumpUntil([&] { return model.written[std::make_pair(c.row, 1)].toStdString() == typed; }))
            << "the typed key never reached the model";
        tap(c.keysym);
        EXPECT_TRUE(pumpUntil([&] { return view->editor() == nullptr; })) << "the key never closed the editor";
        EXPECT_EQ(model.written[std::make_pair(c.row, 1)].toStdString(), c.stored);
        EXPECT_TRUE(pumpUntil([&] { return editor.isNull(); })) << "the editor was never deleted";
        EXPECT_TRUE(view->hasFocus()) << "the keyboard did not come back to the view";
    }
    // The keys work on the view again: Return opens the current cell.
    view->selectionModel()->setCurrentIndex(model.index(2, 1), true, true);
    tap(0xff0d);
    EXPECT_TRUE(pumpUntil([&] { return view->editor() != nullptr && view->editingIndex() == model.index(2, 1); }))
        << "Return on the view opened no editor";
}

}  // namespace
