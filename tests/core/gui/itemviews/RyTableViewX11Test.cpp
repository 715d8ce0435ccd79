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
#include <functional>
#include <string>
#include <memory>
#include <utility>

namespace {

// A table view over a 5 x 3 grid (column 1 editable) filling a real 400 x
// 300 window that has the keyboard.
class RyTableViewX11Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        RY_REQUIRE_XVFB_DISPLAY(server_, display_);
        app_ = std::make_unique<RyGuiApplication>();
        probe_ = std::make_unique<ry::test::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
        model_.setEditableColumn(1);
        window_ = std::make_unique<RyMainWindow>("Halvo rules", 400, 300);
        view_ = new RyTableView(window_.get());
        view_->setGeometry(0, 0, 400, 300);
        view_->setModel(&model_);
        delegate_ = new CountingEditorDelegate();
        view_->setItemDelegate(delegate_);
        window_->show();
        id_ = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window_->nativeWindow().handle));
        ASSERT_NE(id_, 0u);
        ry::test::settleIntegration(integration());
        xcb_set_input_focus(probe_->connection(), XCB_INPUT_FOCUS_POINTER_ROOT, id_, XCB_CURRENT_TIME);
        probe_->sync();
    }
    void TearDown() override
    {
        window_.reset();
        probe_.reset();
        app_.reset();
        display_.reset();
    }
    RyX11PlatformIntegration& integration()
    {
        return *static_cast<RyX11PlatformIntegration*>(app_->platformIntegration());
    }
    bool pumpUntil(const std::function<bool()>& done)
    {
        return ry::test::pumpIntegrationUntil(integration(), *app_, done);
    }

    ry::test::XvfbServer* server_ = nullptr;
    std::unique_ptr<ry::test::ScopedDisplay> display_;
    std::unique_ptr<RyGuiApplication> app_;
    std::unique_ptr<ry::test::XProbe> probe_;
    GridTestModel model_{5, 3};
    std::unique_ptr<RyMainWindow> window_;
    RyTableView* view_ = nullptr;
    CountingEditorDelegate* delegate_ = nullptr;
    std::uint32_t id_ = 0;
};

TEST_F(RyTableViewX11Test, ClickOutsideTheEditorCommitsAndClosesIt)
{
    ASSERT_TRUE(view_->edit(model_.index(0, 1)));
    RyPointer<RyWidget> editor(view_->editor());
    ASSERT_FALSE(editor.isNull());
    // A press on the view's frame, left of the body: outside the editor.
    probe_->clickAt(id_, 2, 150);
    EXPECT_TRUE(pumpUntil([&] { return view_->editor() == nullptr; })) << "the click never closed the editor";
    EXPECT_EQ(delegate_->modelData, 1);
    EXPECT_EQ(model_.written[std::make_pair(0, 1)].toStdString(), "0,1");
    EXPECT_TRUE(pumpUntil([&] { return editor.isNull(); })) << "the editor was never deleted";

    // Over the handle between the header's first two sections.
    const std::pair<int, int> origin = probe_->windowOrigin(id_);
    probe_->moveTo(origin.first + 6 + 160, origin.second + 6 + 10);
    EXPECT_TRUE(pumpUntil([&] { return window_->platformWindow()->cursor() == CursorType::SizeWE; }))
        << "the resize cursor never showed";
    probe_->moveTo(origin.first + 6 + 80, origin.second + 6 + 10);
    EXPECT_TRUE(pumpUntil([&] { return window_->platformWindow()->cursor() == CursorType::Arrow; }));
}

TEST_F(RyTableViewX11Test, ReturnCommitsAndEscapeCancelsTheOpenEditor)
{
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
        ASSERT_TRUE(view_->edit(model_.index(c.row, 1)));
        RyPointer<RyWidget> editor(view_->editor());
        ASSERT_FALSE(editor.isNull());
        probe_->tap('x');
        const std::string typed = std::to_string(c.row) + ",1x";
        ASSERT_TRUE(pumpUntil([&] { return model_.written[std::make_pair(c.row, 1)].toStdString() == typed; }))
            << "the typed key never reached the model";
        probe_->tap(c.keysym);
        EXPECT_TRUE(pumpUntil([&] { return view_->editor() == nullptr; })) << "the key never closed the editor";
        EXPECT_EQ(model_.written[std::make_pair(c.row, 1)].toStdString(), c.stored);
        EXPECT_TRUE(pumpUntil([&] { return editor.isNull(); })) << "the editor was never deleted";
        EXPECT_TRUE(view_->hasFocus()) << "the keyboard did not come back to the view";
    }
    // The keys work on the view again: Return opens the current cell.
    view_->selectionModel()->setCurrentIndex(model_.index(2, 1), true, true);
    probe_->tap(0xff0d);
    EXPECT_TRUE(pumpUntil([&] { return view_->editor() != nullptr && view_->editingIndex() == model_.index(2, 1); }))
        << "Return on the view opened no editor";
}

}  // namespace
