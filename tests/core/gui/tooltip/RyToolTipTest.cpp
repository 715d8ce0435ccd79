// The tool-tip controller and its popup: the size rules through the
// measurement seam, targeting and the show delay on a GUI loop over the
// fake integration, placement at the edges, and the lifetimes of owner,
// popup and show timer.
#include "core/gui/tooltip/RyToolTip.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/platform/RyRecordingPainter.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/tooltip/RyTextWidthSeam.h"
#include "core/gui/tooltip/RyToolTipPopup.h"
#include "core/gui/tooltip/RyToolTipText.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeRepaintIntegration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using ry::test::FakeRepaintApp;

// Tip texts by widget, attached as the text source for one test.
class TipTexts {
public:
    // The source captures this object, so it must stay alive and in place while attached. A widget
    // missing from the map gives an empty text, which the controller takes as no tip.
    TipTexts()
    {
        previous_ = RyToolTipText::setSource([this](const RyWidget* w) {
            const auto it = texts.find(w);
            return it != texts.end() ? RyString(it->second) : RyString();
        });
    }
    ~TipTexts() { RyToolTipText::setSource(std::move(previous_)); }
    // The widgets are keys by address only and are not followed, so an entry may outlive its
    // widget.
    std::map<const RyWidget*, std::string> texts;

private:
    RyToolTipText::Source previous_;
};

class ToolTipWidths {
public:
    // Replaces the measure for one scope, here with a function that can give each text its own
    // width. The destructor puts the former one back.
    explicit ToolTipWidths(RyTextWidthSeam::Measure measure)
    {
        previous_ = RyTextWidthSeam::setMeasure(std::move(measure));
    }
    ~ToolTipWidths() { RyTextWidthSeam::setMeasure(std::move(previous_)); }

private:
    RyTextWidthSeam::Measure previous_;
};

// A window root (400 x 300) with a panel that has a tip, a button inside
// the panel without one, and a label with a tip of its own.
struct TipTree {
    // The order of these members matters: each widget is created with a parent that must already
    // exist. Only the root is deleted in the destructor; the others hang below it.
    RyWidget* root = new RyWidget();
    RyWidget* panel = new RyWidget(root);
    RyWidget* button = new RyWidget(panel);
    RyWidget* label = new RyWidget(root);
    TipTree(TipTexts& tips)
    {
        root->setWindowGeometry(RyRect(0, 0, 400, 300));
        panel->setWindowGeometry(RyRect(0, 0, 200, 200));
        // The point (20, 20) used in most cases lies in this button and so in the panel too, (300,
        // 20) lies in the label, and (380, 280) in the root alone.
        button->setWindowGeometry(RyRect(10, 10, 80, 30));
        label->setWindowGeometry(RyRect(250, 0, 100, 40));
        tips.texts[panel] = "Panel tip";
        tips.texts[label] = "Label tip";
    }
    ~TipTree() { delete root; }
};

// The controller back to idle before and after each case, with a short
// show delay.
class ToolTipReset {
public:
    // All cases share the one controller, so target, popup and counters left by an earlier case
    // would show up here. A case that wants another delay must set it after this object is built.
    ToolTipReset()
    {
        RyToolTip::controller().TEST_reset();
        RyToolTip::controller().TEST_setShowDelay(1);
    }
    ~ToolTipReset() { RyToolTip::controller().TEST_reset(); }
};

// Runs the loop until `done` holds; false after 10 s.
template <typename Done>
bool runTipLoopUntil(RyCoreApplication& app, Done done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the clock, so one that already holds returns true without
    // running the loop. The limit is looked at only between two rounds of events.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        (void)app.processEvents(true);
    }
    return true;
}

// Both parts are needed: the popup is null once its owner has died, and a popup that exists may be
// hidden.
bool tipShown()
{
    RyToolTip::Popup* p = RyToolTip::controller().popup();
    return p != nullptr && p->isVisible();
}

TEST(RyToolTip, SizeTable)
{
    ToolTipReset reset;
    struct Case {
        const char* name;
        const char* text;
        std::map<std::string, int> widths;  // empty: every measurement fails
        int width;
        int height;
    };
    // The width is the widest line plus 20, kept within 40 to 540: "abc" gives 21 + 20 = 41, while
    // one character gives 27 and is raised to 40. A line breaks at 520, so both 600 and 1040 take
    // two lines and 520 takes one. The height is 18 per line plus 12, and an empty text counts as
    // one line.
    const std::vector<Case> cases = {
        {"two lines, 7 per character", "a\nb", {}, 40, 48},
        {"empty text", "", {}, 40, 30},
        {"three characters", "abc", {}, 41, 30},
        {"a line of 1040", "long", {{"long", 1040}}, 540, 48},
        {"a line of 600", "long", {{"long", 600}}, 540, 48},
        {"widest of two lines", "x\nyy", {{"x", 100}, {"yy", 300}}, 320, 48},
        {"a line of exactly 520", "w", {{"w", 520}}, 540, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The font is checked inside the measure, so each width the popup asks for must be asked
        // with the tip's own font.
        ToolTipWidths widths([&c](const RyFont& font, const RyString& text, void*) -> std::optional<int> {
            EXPECT_EQ(font, RyFont(RyString("Segoe UI"), 9, 400));
            const auto it = c.widths.find(text.toStdString());
            if (it == c.widths.end()) {
                return std::nullopt;
            }
            return it->second;
        });
        RyToolTip::Popup popup(nullptr);
        // The hint before any text is 120 x 32, a size none of the cases expects, so the result
        // below must come from updateSize.
        EXPECT_EQ(popup.sizeHint(), (RySize{120, 32}));
        popup.setText(RyString(c.text));
        popup.updateSize();
        EXPECT_EQ(popup.sizeHint(), (RySize{c.width, c.height}));
    }
}

TEST(RyToolTip, PlacementKeepsTheMarginsTable)
{
    ToolTipReset reset;
    struct Case {
        const char* name;
        int px;
        int py;
        RyRect expected;
    };
    // Owner 400 x 300, popup 100 x 30.
    const std::vector<Case> cases = {
        {"room everywhere", 50, 50, RyRect(66, 72, 100, 30)},
        {"right edge", 380, 50, RyRect(294, 72, 100, 30)},
        {"bottom edge", 50, 290, RyRect(66, 264, 100, 30)},
        {"top left corner", -40, -40, RyRect(6, 6, 100, 30)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tip goes 16 right of and 22 below the pointer, then is kept 6 from the edges. At the
        // right that gives 400 - 100 - 6 = 294, at the bottom 300 - 30 - 6 = 264, and -40 + 16 =
        // -24 is raised to 6.
        EXPECT_EQ(RyToolTip::placement(c.px, c.py, 400, 300, 100, 30), c.expected);
    }
    // Here the far limits are negative, 60 - 100 - 6 = -46 and 20 - 30 - 6 = -16, so the near
    // margin of 6 has to win over them.
    EXPECT_EQ(RyToolTip::placement(50, 50, 60, 20, 100, 30), RyRect(6, 6, 100, 30))
        << "an owner smaller than the tip pushed it above or left of 6";
}

TEST(RyToolTip, AChildWithoutATipShowsItsParentsAfterTheDelay)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    TipTree tree(tips);
    RyToolTip& tip = RyToolTip::controller();
    // No hovered widget is passed, so the controller has to find it from the root and the point.
    // It meets the button, which has no text, and goes up to the panel.
    tip.updateHover(tree.root, nullptr, 20, 20);
    EXPECT_EQ(tip.target(), tree.panel);
    EXPECT_EQ(tip.text(), RyString("Panel tip"));
    // The loop has not run since the hover, so the show timer has had no chance to fire, however
    // short the delay.
    EXPECT_FALSE(tipShown()) << "shown before the delay";
    ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown)) << "the tip never showed";
    RyToolTip::Popup* popup = tip.popup();
    // The popup is a child of the window root and not of the target, which is why it can extend
    // past the panel and why it dies with the root.
    EXPECT_EQ(popup->parent(), tree.root);
    EXPECT_EQ(popup->text(), RyString("Panel tip"));
    EXPECT_EQ(popup->className(), RyString("RyToolTip::Popup"));
    EXPECT_EQ(popup->focusPolicy(), FocusPolicyEnum::NoFocus);
    // The place is 20 + 16 = 36 and 20 + 22 = 42. The size is taken from the popup itself, because
    // no width is injected here and it depends on the measure in use.
    EXPECT_EQ(popup->windowGeometry(), RyRect(36, 42, popup->popupWidth(), popup->popupHeight()));
}

TEST(RyToolTip, MovesWithinTheTargetNeitherRestartNorMove)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    TipTree tree(tips);
    RyToolTip& tip = RyToolTip::controller();
    tip.updateHover(tree.root, nullptr, 20, 20);
    tip.updateHover(tree.root, nullptr, 30, 25);
    EXPECT_EQ(tip.TEST_delayStarts(), 1) << "a move within the target restarted the delay";
    // The pointer position is still followed while the delay runs, so the tip opens where the
    // pointer is by then.
    EXPECT_EQ(tip.x(), 30);
    ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown));
    const RyRect where = tip.popup()->windowGeometry();
    // This point is in the panel but outside the button: the widget under the pointer changes
    // while the target stays the same.
    tip.updateHover(tree.root, nullptr, 100, 150);
    EXPECT_EQ(tip.popup()->windowGeometry(), where) << "a shown tip followed the pointer";
    EXPECT_TRUE(tipShown());
    EXPECT_EQ(tip.TEST_delayStarts(), 1);
}

TEST(RyToolTip, PressKeyLeaveAndAnotherTextHide)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    TipTree tree(tips);
    RyToolTip& tip = RyToolTip::controller();
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    // The first three steps go through the window root handlers, so they also prove that those
    // handlers reach the controller. The last one hovers the label, which has a text of its own.
    const std::vector<Step> steps = {
        {"press", [&] { ry::gui::handleWindowMousePress(tree.root, RyMouseEvent{20, 20, RyMouseButton::Left}); }},
        {"key press", [&] { ry::gui::handleWindowKeyPress(tree.root, RyKeyEvent{0x41}); }},
        {"leave", [&] { ry::gui::handleWindowMouseLeave(tree.root); }},
        {"a widget with another text", [&] { tip.updateHover(tree.root, nullptr, 300, 20); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Each round starts without a target, so the hover that follows counts as a new one and
        // starts the delay again.
        tip.hideText();
        tip.updateHover(tree.root, nullptr, 20, 20);
        ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown));
        // Counted only once the tip is up, so the comparison below sees the starts caused by the
        // step alone.
        const int starts = tip.TEST_delayStarts();
        step.act();
        EXPECT_FALSE(tipShown());
        // Press, key and leave may end without a target. When one remains it must be the label,
        // now waiting for its own delay.
        if (tip.target() != nullptr) {
            EXPECT_EQ(tip.target(), tree.label);
            EXPECT_EQ(tip.text(), RyString("Label tip"));
            EXPECT_EQ(tip.TEST_delayStarts(), starts + 1) << "another text did not restart the delay";
        }
    }
}

TEST(RyToolTip, NoTipOverWidgetsWithoutText)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    TipTree tree(tips);
    RyToolTip& tip = RyToolTip::controller();
    tip.updateHover(tree.root, nullptr, 380, 280);
    EXPECT_EQ(tip.target(), nullptr);
    EXPECT_EQ(tip.TEST_delayStarts(), 0);
    tree.panel->setVisible(false);
    // The hovered widget is named this time. The way up from the button leads to the panel, whose
    // text must not count while it is hidden.
    tip.updateHover(tree.root, tree.button, 20, 20);
    EXPECT_EQ(tip.target(), nullptr) << "a hidden widget's tip was taken";
}

TEST(RyToolTip, AnOwnerDestroyedWhileShownIsForgotten)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    // Held by pointer so that this window can be destroyed in the middle of the case. Both trees
    // add their texts to the same map without a clash, since the widgets differ.
    auto first = std::make_unique<TipTree>(tips);
    TipTree second(tips);
    RyToolTip& tip = RyToolTip::controller();
    tip.updateHover(first->root, nullptr, 20, 20);
    ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown));
    first.reset();  // the popup goes with its root
    // The controller has to notice that the popup was destroyed from outside and answer null, or
    // the calls below would work on a dead widget.
    EXPECT_EQ(tip.popup(), nullptr);
    tip.hideText();
    tip.updateHover(second.root, nullptr, 300, 20);
    ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown)) << "no tip for the second window";
    EXPECT_EQ(tip.popup()->parent(), second.root);
}

TEST(RyToolTip, ATimerFiringAfterItsOwnerDiedShowsNothing)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    auto tree = std::make_unique<TipTree>(tips);
    RyToolTip& tip = RyToolTip::controller();
    tip.updateHover(tree->root, nullptr, 20, 20);
    // The tree goes before the loop has run once, so the timer is still waiting when its owner
    // dies.
    tree.reset();
    // Waits for the show call itself. A null popup alone would prove nothing, as it is also null
    // before the timer fires.
    ASSERT_TRUE(runTipLoopUntil(*gui.app, [&] { return tip.TEST_showCalls() > 0; })) << "the show timer never fired";
    EXPECT_EQ(tip.popup(), nullptr);
}

TEST(RyToolTip, TheShowTimerEndsWithItsGuiApplication)
{
    ToolTipReset reset;
    TipTexts tips;
    TipTree tree(tips);
    RyToolTip& tip = RyToolTip::controller();
    // A delay this long keeps the timer waiting while the inner application is torn down, so the
    // timer can only end with its loop.
    tip.TEST_setShowDelay(60000);
    {
        FakeRepaintApp gui;
        tip.updateHover(tree.root, nullptr, 20, 20);
        ASSERT_TRUE(tip.timerPending());
    }
    // Asks whether the timer still exists, not only whether it is pending: a stopped timer kept
    // from the old loop would fail here.
    EXPECT_FALSE(tip.hasTimer()) << "the show timer outlived its loop";
    // Clears the target kept from the first loop. The next hover is on the same panel and has to
    // count as a new one to start a timer on the new loop.
    tip.hideText();
    FakeRepaintApp next;
    tip.TEST_setShowDelay(1);
    tip.updateHover(tree.root, nullptr, 20, 20);
    EXPECT_TRUE(runTipLoopUntil(*next.app, tipShown)) << "no tip on the next loop";
}

TEST(RyToolTip, TheTipTextIsDrawnAsPlainText)
{
    ToolTipReset reset;
    FakeRepaintApp gui;
    TipTexts tips;
    TipTree tree(tips);
    // The text is replaced before the hover, since the controller takes it from the source at that
    // moment. It holds both a tag and an entity, and neither may be interpreted.
    tips.texts[tree.panel] = "<b>&amp; x";
    RyToolTip& tip = RyToolTip::controller();
    tip.updateHover(tree.root, nullptr, 20, 20);
    ASSERT_TRUE(runTipLoopUntil(*gui.app, tipShown));
    RyToolTip::Popup* popup = tip.popup();
    RyRecordingPainter painter;
    // The event is sent straight to the popup with the recorder as its painter, so the drawing can
    // be read without a screen.
    PaintEvent event(&painter, RyRect(0, 0, popup->width(), popup->height()));
    (void)RyObject::sendEvent(popup, &event);
    const int w = popup->width();
    const int h = popup->height();
    // The text is inset by 10 at the sides and 6 above and below, hence w - 20 and h - 12: the
    // same 20 and 12 that the size rule adds around the lines.
    EXPECT_EQ(painter.operations(),
              (std::vector<std::string>{
                  "fillRoundedRect 0 0 " + std::to_string(w) + " " + std::to_string(h) + " 10 0f172a 1e293b 1",
                  "drawText 10 6 " + std::to_string(w - 20) + " " + std::to_string(h - 12) + " 16 f1f5f9 <b>&amp; x",
              }));
}

}  // namespace
