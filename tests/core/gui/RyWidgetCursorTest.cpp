// Cursor shapes through the fake platform: each type's cursor-font name,
// Default and unknown values as the arrow, and no second request for the
// shape a window already shows.
#include "core/gui/events/MouseEvent.h"
#include "core/gui/base/RyWidget.h"
#include "core/gui/base/RyWidgetPlatform.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int cursorWindowTag = 0;

TEST(RyWidgetCursorTest, ShapeNames)
{
    struct Case {
        CursorType type;
        const char* name;
    };
    const Case cases[] = {
        {CursorType::Arrow, "left_ptr"},
        {CursorType::Hand, "hand2"},
        {CursorType::IBeam, "xterm"},
        {CursorType::Cross, "crosshair"},
        {CursorType::Wait, "watch"},
        {CursorType::SizeAll, "fleur"},
        {CursorType::SizeNS, "sb_v_double_arrow"},
        {CursorType::SizeWE, "sb_h_double_arrow"},
        {CursorType::SizeNWSE, "bottom_right_corner"},
        {CursorType::SizeNESW, "bottom_left_corner"},
        {CursorType::Default, "left_ptr"},
        {static_cast<CursorType>(42), "left_ptr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(cursorShapeName(c.type), c.name);
    }
}

TEST(RyWidgetCursorTest, ThroughTheFakeOnlyChangesReachTheWindow)
{
    FakeGuiPlatform platform;
    RyWidget root;
    root.setNativeWindow({&cursorWindowTag, nullptr});
    root.setCursor(CursorType::Hand);
    root.setCursor(CursorType::Default);  // shows the arrow
    root.setCursor(CursorType::Arrow);    // the arrow is shown already: no request
    EXPECT_EQ(platform.cursorRequests, (std::vector<std::string>{"hand2", "left_ptr"}));

    // The move handler applies the widget's cursor, once per change.
    root.setWindowGeometry({0, 0, 50, 50});
    root.setCursor(CursorType::IBeam);
    platform.clearRecords();
    for (int i = 0; i < 2; ++i) {
        MouseEvent move(Event::MouseMove, 5, 5, RyMouseButton::None, false, false, false);
        move.setInDispatch(true);
        (void)root.event(&move);
    }
    EXPECT_TRUE(platform.cursorRequests.empty()) << "a shape already shown was requested again";
    applyCursorShape(root.nativeWindow(), CursorType::Cross);
    applyCursorShape(root.nativeWindow(), CursorType::Cross);
    applyCursorShape({}, CursorType::Wait);  // no window: nothing
    EXPECT_EQ(platform.cursorRequests, (std::vector<std::string>{"crosshair"}));
}

}  // namespace
