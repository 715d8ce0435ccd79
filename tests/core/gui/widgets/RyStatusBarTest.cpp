// RyStatusBar: construction, the layout arithmetic (table), messages and
// their time-outs, and a permanent widget deleted before the bar.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyStatusBar.h"
#include "core/gui/widgets/RyStatusLight.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The thread's application for the test's timers, made here and freed at
// the end when the thread has none (one made on demand would outlive the
// test).
struct StatusBarCoreApp {
    std::unique_ptr<RyCoreApplication> app;
    StatusBarCoreApp()
    {
        if (RyCoreApplication::instance() == nullptr) {
            app = std::make_unique<RyCoreApplication>();
        }
    }
};

// A permanent widget with a fixed size hint.
class StatusHintWidget : public RyWidget {
public:
    StatusHintWidget(int hintWidth) : hintWidth_(hintWidth) {}
    // Only the width matters to the layout: the height of 10 is ignored, and the widgets get the
    // bar's inner height.
    RySize sizeHint() const override { return {hintWidth_, 10}; }

private:
    int hintWidth_;
};

TEST(RyStatusBarTest, Construction)
{
    // Declared before the bar and so destroyed after it; the other tests keep this order.
    FakeGuiPlatform platform;
    RyStatusBar bar;
    EXPECT_EQ(bar.classHierarchy(), (RyList<RyString>{"RyStatusBar", "RyFrame", "RyWidget", "RyObject"}));
    EXPECT_EQ(bar.size(), (RySize{520, 26}));
    EXPECT_EQ(bar.getFocusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(bar.getCursor(), CursorType::Arrow);
    EXPECT_EQ(bar.frameShape(), 0);
    EXPECT_EQ(bar.getStyleSheet().toStdString(), std::string(RyStatusBar::kDefaultStyleSheet));
    ASSERT_NE(bar.messageLabel(), nullptr);
    EXPECT_EQ(bar.messageLabel()->parentWidget(), &bar);
    EXPECT_EQ(bar.messageLabel()->getAlignment().toInt(), 36);
    // Compared character by character, indentation included, so reformatting the label's sheet
    // breaks this check.
    EXPECT_EQ(bar.messageLabel()->getStyleSheet().toStdString(),
              "\n            RyLabel {\n                background-color: rgba(0,0,0,0);\n"
              "                border-width: 0px;\n                color: rgb(51, 65, 85);\n"
              "                font-size: 12px;\n            }\n        ");
    // No timer exists until a message asks for a time-out.
    EXPECT_EQ(bar.TEST_messageTimer(), nullptr);
}

// Content is inset by the border width plus 4. Permanent widgets run from the right edge
// leftwards, the last added outermost, 6 px apart and each at least 24 wide; the label takes the
// rest, less one more gap. With hints 100 and 10 in 520, the second sits at 520 - 4 - 24 = 492,
// the first at 492 - 6 - 100 = 386, and the label is 386 - 6 - 4 = 376 wide.
TEST(RyStatusBarTest, LayoutTable)
{
    struct Case {
        const char* name;
        RySize size;
        const char* sheet;  // null: the default
        std::vector<int> hints;  // -14: a status light of diameter 14
        // One rectangle for each hint, in the order of adding; a shorter list would be read past
        // its end.
        std::vector<RyRect> widgets;
        RyRect label;
    };
    // Border 3 makes the inset 7, so the height is 26 - 14 = 12. A border style of none takes the
    // width out of the sum, while a sheet that names no width counts 1: 500 - 5 - 24 = 471. A bar
    // 8 high has nothing left between its insets, and the height is 0.
    const Case cases[] = {
        {"one light of diameter 14", {520, 26}, nullptr, {-14}, {{492, 4, 24, 18}}, {4, 4, 482, 18}},
        {"hints of 100 and 10", {520, 26}, nullptr, {100, 10}, {{386, 4, 100, 18}, {492, 4, 24, 18}}, {4, 4, 376, 18}},
        {"border 3", {520, 26}, "RyStatusBar { border-width: 3px; }", {10}, {{489, 7, 24, 12}}, {7, 7, 476, 12}},
        {"border style none", {520, 26}, "RyStatusBar { border-width: 3px; border-style: none; }", {10},
         {{492, 4, 24, 18}}, {4, 4, 482, 18}},
        {"no width in the style counts 1", {500, 28}, "RyStatusBar { color: red; }", {10}, {{471, 5, 24, 18}},
         {5, 5, 460, 18}},
        {"too low for content", {300, 8}, nullptr, {10}, {{272, 4, 24, 0}}, {4, 4, 262, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyStatusBar bar;
        if (c.sheet != nullptr) {
            bar.setStyleSheet(RyString(c.sheet));
        }
        std::vector<RyWidget*> added;
        for (const int hint : c.hints) {
            if (hint < 0) {
                auto* light = new RyStatusLight();
                light->setDiameter(-hint);
                added.push_back(light);
            } else {
                added.push_back(new StatusHintWidget(hint));
            }
            bar.addPermanentWidget(added.back());
            EXPECT_EQ(added.back()->parentWidget(), &bar);
        }
        bar.resize(c.size.width, c.size.height);
        // 520 by 26 is also the bar's initial size, so in those cases the resize changes nothing
        // and the layout is asked for directly.
        bar.layoutWidgets();
        for (std::size_t i = 0; i < added.size(); ++i) {
            EXPECT_EQ(added[i]->geometry(), c.widgets[i]) << "permanent widget " << i;
        }
        EXPECT_EQ(bar.messageLabel()->geometry(), c.label);
    }
}

TEST(RyStatusBarTest, MessagesAndTheirTimeOuts)
{
    // The test fires the time-outs itself instead of waiting for them.
    const StatusBarCoreApp application;
    FakeGuiPlatform platform;
    RyStatusBar bar;
    // A null widget is dropped, so no empty entry is left for a later layout to follow.
    bar.addPermanentWidget(nullptr);
    EXPECT_TRUE(bar.permanentWidgets().empty());

    bar.showMessage(RyString("ready"));
    EXPECT_EQ(bar.messageLabel()->getText(), RyString("ready"));
    EXPECT_EQ(bar.TEST_messageTimer(), nullptr) << "a message without a time-out made a timer";

    bar.showMessage(RyString("A"), 1000);
    // The pointer is kept for the rest of the test: the bar restarts this one timer for later
    // messages instead of making another.
    RyTimer* timer = bar.TEST_messageTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    // The time-out is given in milliseconds and the timer counts in microseconds, so 1000 becomes
    // 1000000.
    EXPECT_EQ(timer->intervalUs(), 1000000);
    bar.showMessage(RyString("B"), 3000);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->intervalUs(), 3000000) << "B must run on its own deadline, not A's";

    timer->timeout();
    EXPECT_TRUE(bar.messageLabel()->getText().isEmpty()) << "the time-out did not clear the message";
    EXPECT_FALSE(timer->isActive());

    bar.showMessage(RyString("C"), 500);
    // C's time-out is still pending here. Left running, it would clear D after 500 ms.
    bar.showMessage(RyString("D"), 0);
    EXPECT_FALSE(timer->isActive()) << "a message without a time-out kept the earlier one's";
    EXPECT_EQ(bar.messageLabel()->getText(), RyString("D"));

    bar.clearMessage();
    EXPECT_TRUE(bar.messageLabel()->getText().isEmpty());
}

TEST(RyStatusBarTest, PermanentWidgetDeletedFirst)
{
    FakeGuiPlatform platform;
    RyStatusBar bar;
    auto* light = new RyStatusLight();
    auto* other = new StatusHintWidget(50);
    bar.addPermanentWidget(other);
    bar.addPermanentWidget(light);
    // Deleted while the bar still lists it: the bar has to drop the pointer by itself, before the
    // resize lays out the widgets again.
    delete light;
    bar.resize(400, 26);
    EXPECT_EQ(bar.permanentWidgets(), (std::vector<RyWidget*>{other}));
    // 400 - 4 - 50 = 346, as if the light had never been added.
    EXPECT_EQ(other->geometry(), RyRect(346, 4, 50, 18));
    EXPECT_EQ(bar.messageLabel()->geometry(), RyRect(4, 4, 336, 18)) << "the label takes the width";
    delete other;
    bar.resize(300, 26);
    // With no permanent widget left, no gap is taken off either: 300 - 4 - 4 = 292.
    EXPECT_EQ(bar.messageLabel()->geometry(), RyRect(4, 4, 292, 18));
}

TEST(RyStatusBarTest, PaintsItsTopLineAndChildren)
{
    FakeGuiPlatform platform;
    RyStatusBar bar;
    bar.showMessage(RyString("hi"));
    RecordingPainter painter;
    PaintEvent event(&painter, bar.rect());
    (void)bar.event(&event);
    ASSERT_GE(painter.lines().size(), 3u);
    // The line along the top comes before the label's text. The label paints at its offset of 4, 4
    // and is 520 - 8 = 512 wide, as no permanent widget shares the bar.
    EXPECT_EQ(painter.lines().front(), "drawLine 0 0 520 0 dadada 1");
    EXPECT_EQ(painter.lines()[1], "drawText 4 4 512 18 36 334155 hi") << "the label, at its place in the bar";
    EXPECT_EQ(painter.lines().back(), "flush");
}

TEST(RyStatusBarTest, AVisibleSheetBackgroundFillsTheBarFirst)
{
    FakeGuiPlatform platform;
    RyStatusBar bar;
    bar.setStyleSheet(RyString("RyStatusBar { background-color: rgb(243, 246, 247); border-width: 0px; }"));
    RecordingPainter painter;
    PaintEvent event(&painter, bar.rect());
    (void)bar.event(&event);
    ASSERT_GE(painter.lines().size(), 2u);
    // f3f6f7 is rgb(243, 246, 247) in hex. The fill covers the whole bar, so painted later it
    // would hide the line, which is drawn even with a border width of 0.
    EXPECT_EQ(painter.lines()[0], "fillRect 0 0 520 26 f3f6f7 f3f6f7 0");
    EXPECT_EQ(painter.lines()[1], "drawLine 0 0 520 0 dadada 1");
}

}  // namespace
