// setFocus through the window focus table: who takes focus, the order of
// the two FocusChanged signals, a handler moving the focus elsewhere, and a
// handler deleting the widget about to be focused.
#include "core/gui/routing/RyFocusTracking.h"
#include "core/gui/base/RyWidget.h"
#include "support/gui/FakeGuiPlatform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs RyWidget focus changes on a root with three sibling children and compares the logged
// signals and the final focus holder with the expected ones. A shared struct builds the tree and
// logs a gain as "A+" and a loss as "A-". Each table row acts on a fresh struct, so no focus
// carries over. The tool tip test builds its own smaller tree.
int focusWindowTag = 0;

// Member order matters: the platform and the log are built before root and destroyed after it, so
// a signal sent while the widgets go away still finds the log. The lambdas in watch hold this, so
// the struct must stay where it was built.
struct FocusWindow {
    FakeGuiPlatform platform;
    std::vector<std::string> log;
    RyWidget root;
    RyWidget* a = new RyWidget(&root);
    RyWidget* b = new RyWidget(&root);
    RyWidget* c = new RyWidget(&root);
    FocusWindow()
    {
        root.setNativeWindow({&focusWindowTag, nullptr});
        watch(a, "A");
        watch(b, "B");
        watch(c, "C");
    }
    void watch(RyWidget* w, const std::string& name)
    {
        RyObject::connectLambda(w, &RyWidget::FocusChanged, [this, name](bool on) {
            log.push_back(name + (on ? "+" : "-"));
        });
    }
};

TEST(RyWidgetFocusTest, FocusTable)
{
    struct Case {
        const char* name;
        std::function<void(FocusWindow&)> act;
        std::vector<std::string> log;
        int focused;  // 0 none, 1 a, 2 b, 3 c
    };
    const Case cases[] = {
        {"a disabled widget takes nothing",
         [](FocusWindow& w) {
             w.a->setEnable(false);
             w.a->setFocus(true);
         },
         {},
         0},
        {"a NoFocus widget takes nothing",
         [](FocusWindow& w) {
             w.a->setFocusPolicy(FocusPolicyEnum::NoFocus);
             w.a->setFocus(true);
         },
         {},
         0},
        {"A then B: A loses before B gains",
         [](FocusWindow& w) {
             w.a->setFocus(true);
             w.b->setFocus(true);
         },
         {"A+", "A-", "B+"},
         2},
        {"A's handler moves the focus to C",
         [](FocusWindow& w) {
             w.a->setFocus(true);
             // Connected after watch's logger and after A's gain, so it runs only for the loss.
             // The focus goes to C while B's setFocus is still under way, and B must then give up:
             // no "B+" is logged.
             RyObject::connectLambda(w.a, &RyWidget::FocusChanged, [&w](bool on) {
                 if (!on) {
                     w.c->setFocus(true);
                 }
             });
             w.b->setFocus(true);
         },
         {"A+", "A-", "C+"},
         3},
        {"focusing the focused widget emits nothing",
         [](FocusWindow& w) {
             w.a->setFocus(true);
             w.a->setFocus(true);
         },
         {"A+"},
         1},
        {"clearing an unfocused widget is silent",
         [](FocusWindow& w) {
             w.a->setFocus(true);
             w.b->setFocus(false);
             w.b->clearFocus();
         },
         {"A+"},
         1},
        {"disabling the focused widget drops it at once",
         [](FocusWindow& w) {
             w.a->setFocus(true);
             w.a->setEnable(false);
         },
         {"A+", "A-"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FocusWindow w;
        c.act(w);
        EXPECT_EQ(w.log, c.log);
        // Slot 0 is null, so a row expecting no focus also demands that hasFocus is false for all
        // three.
        RyWidget* expected[] = {nullptr, w.a, w.b, w.c};
        EXPECT_EQ(ry::gui::focusWidgetOf(&w.root), expected[c.focused]);
        for (RyWidget* widget : {w.a, w.b, w.c}) {
            EXPECT_EQ(widget->hasFocus(), widget == expected[c.focused]);
        }
    }
}

TEST(RyWidgetFocusTest, SlotDeletingTheNextFocusWidget)
{
    FocusWindow w;
    w.a->setFocus(true);
    RyWidget* b = w.b;
    // Taken while b is alive: after the delete the address alone could match a new object, so
    // isAlive gets the serial too.
    const std::uint64_t serial = b->serial();
    RyObject::connectLambda(w.a, &RyWidget::FocusChanged, [b](bool on) {
        if (!on) {
            // This runs inside b's own setFocus, which must not touch b once A's loss has been
            // signalled.
            delete b;
        }
    });
    b->setFocus(true);
    EXPECT_FALSE(RyObject::isAlive(b, serial));
    EXPECT_EQ(ry::gui::focusWidgetOf(&w.root), nullptr);
    EXPECT_FALSE(w.a->hasFocus());
}

TEST(RyWidgetFocusTest, ToolTipOwnerSkipsAHiddenChild)
{
    FakeGuiPlatform platform;
    RyWidget root;
    auto* parent = new RyWidget(&root);
    auto* child = new RyWidget(parent);
    parent->setToolTips(RyString("parent tip"));
    child->setToolTips(RyString("child tip"));
    EXPECT_EQ(toolTipOwnerOf(child), child);
    child->hide();
    EXPECT_EQ(toolTipOwnerOf(child), parent);
    parent->setToolTips(RyString());
    EXPECT_EQ(toolTipOwnerOf(child), nullptr);
    EXPECT_EQ(toolTipOwnerOf(nullptr), nullptr);
}

TEST(RyWidgetFocusTest, FocusIfAccepting)
{
    FocusWindow w;
    // A widget that takes the focus gives null and one that refuses is handed back. A null
    // argument also gives null, so null alone does not prove that focus moved.
    EXPECT_EQ(focusIfAccepting(w.a), nullptr);
    EXPECT_TRUE(w.a->hasFocus());
    w.b->setFocusPolicy(FocusPolicyEnum::NoFocus);
    EXPECT_EQ(focusIfAccepting(w.b), w.b);
    EXPECT_EQ(focusIfAccepting(nullptr), nullptr);
}

}  // namespace
