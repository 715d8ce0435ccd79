// Input routing over a widget tree without any window: the grab, focus
// before delivery, bubbling through handlers that delete widgets, shortcuts,
// the wheel and the scroll-input log.
#include "core/gui/routing/RyInputRouting.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyScrollInputLog.h"
#include "core/gui/routing/RyWindowCallbackPosting.h"
#include "core/gui/routing/RyWindowRootHandlers.h"
#include "core/gui/widgets/RyShortcut.h"
#include "core/gui/base/RyWidget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A widget that logs what reaches it and accepts what it is told to.
class Probe : public RyWidget {
public:
    // The name ends up in the log lines. The log is only borrowed and must outlive the widget.
    Probe(const char* name, std::vector<std::string>* log, RyWidget* parent = nullptr) : RyWidget(parent), log_(log)
    {
        setObjectName(name);
    }
    // The accept flags start false, so by default an event is logged and passed on to the parent.
    bool acceptMouse = false;
    bool acceptKeys = false;
    bool acceptWheel = false;
    // Noted during the press itself, since looking at the focus afterwards could not tell whether
    // it came before or after delivery.
    bool focusedDuringPress = false;
    std::function<void()> onEvent;  // runs after logging, before accepting

protected:
    void mousePressEvent(MouseEvent* e) override
    {
        // Must stay ahead of mouse(): its callback may delete this widget, and writing the member
        // then would touch freed memory.
        focusedDuringPress = hasFocus();
        mouse("press", e, acceptMouse);
    }
    void mouseReleaseEvent(MouseEvent* e) override { mouse("release", e, acceptMouse); }
    void mouseMoveEvent(MouseEvent* e) override { mouse("move", e, acceptMouse); }
    void keyPressEvent(KeyEvent* e) override { note("key", e, acceptKeys); }
    void wheelEvent(WheelEvent* e) override { note("wheel", e, acceptWheel); }

private:
    void mouse(const char* what, MouseEvent* e, bool accept)
    {
        note(what, e, accept);
    }
    // `accept` comes in by value, so it can still be read after the callback has deleted the
    // widget.
    void note(const char* what, Event* e, bool accept)
    {
        // Logged before the callback, because the object name is gone once the widget is deleted.
        log_->push_back(objectName().toStdString() + ":" + what);
        // Runs from a local copy. Deleting the widget destroys the onEvent member, which would
        // otherwise be the very function being executed.
        std::function<void()> run = onEvent;
        if (run) {
            run();  // may delete this widget: nothing of it is touched after
            if (accept) {
                // The event does not belong to the widget, so it can be accepted even when the
                // widget is gone.
                e->accept();
            }
            return;
        }
        if (accept) {
            e->accept();
        }
    }
    std::vector<std::string>* log_;
};

// root (0,0 200x200) > parent (10,10 100x100) > child (20,20 30x30),
// other (150,150 40x40) under root.
struct Tree {
    // Declared first so that it is built before the widgets that store its address and destroyed
    // after them.
    std::vector<std::string> log;
    Probe root{"root", &log};
    // The pointers follow the order of declaration, parent before child, because each initializer
    // uses the one above it. They are not cleared when a test deletes a widget.
    Probe* parent = new Probe("parent", &log, &root);
    Probe* child = new Probe("child", &log, parent);
    Probe* other = new Probe("other", &log, &root);
    Tree()
    {
        // All rectangles are in window coordinates. The tests use two points: (25, 25) lies in
        // child, parent and root, and (160, 160) only in other and root.
        root.setWindowGeometry({0, 0, 200, 200});
        parent->setWindowGeometry({10, 10, 100, 100});
        child->setWindowGeometry({20, 20, 30, 30});
        other->setWindowGeometry({150, 150, 40, 40});
    }
};

MouseEvent mouse(int type, int x, int y, RyMouseButton button)
{
    return MouseEvent(type, x, y, button, false, false, false);
}

TEST(InputRouting, GrabTable)
{
    using B = RyMouseButton;
    struct Step {
        int type;
        int x;
        int y;
        B button;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> log;
        bool grabbedAfter;
        // Bit mask of the buttons still held: left is 1, right is 2 and middle is 4.
        unsigned buttonsAfter;
    };
    const Case cases[] = {
        {"an accepting parent becomes the grabber and gets moves anywhere",
         {{Event::MouseButtonPress, 25, 25, B::Left}, {Event::MouseMove, 160, 160, B::None}},
         {"child:press", "parent:press", "parent:move"},
         true,
         1},
        {"left then right: the release of left keeps the grab",
         {{Event::MouseButtonPress, 25, 25, B::Left},
          {Event::MouseButtonPress, 160, 160, B::Right},
          {Event::MouseButtonRelease, 160, 160, B::Left},
          {Event::MouseMove, 160, 160, B::None}},
         {"child:press", "parent:press", "parent:press", "parent:release", "parent:move"},
         true,
         2},
        {"releasing both ends the grab",
         {{Event::MouseButtonPress, 25, 25, B::Left},
          {Event::MouseButtonPress, 25, 25, B::Right},
          {Event::MouseButtonRelease, 25, 25, B::Right},
          {Event::MouseButtonRelease, 25, 25, B::Left},
          {Event::MouseMove, 160, 160, B::None}},
         {"child:press", "parent:press", "parent:press", "parent:release", "parent:release", "other:move",
          "root:move"},
         false,
         0},
        {"a release of button 0 changes nothing",
         {{Event::MouseButtonPress, 25, 25, B::Middle},
          {Event::MouseButtonRelease, 25, 25, B::None},
          {Event::MouseMove, 160, 160, B::None}},
         {"child:press", "parent:press", "parent:release", "parent:move"},
         true,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case, so that no grab or log entry carries over.
        Tree t;
        // Only the parent accepts. The child therefore sees the first press, passes it up, and the
        // parent becomes the grabber; later events go straight to the parent without visiting the
        // child.
        t.parent->acceptMouse = true;
        for (const Step& s : c.steps) {
            (void)ry::gui::dispatchMouseEvent(&t.root, mouse(s.type, s.x, s.y, s.button));
        }
        EXPECT_EQ(t.log, c.log);
        EXPECT_EQ(t.root.mouseGrabber() != nullptr, c.grabbedAfter);
        // In the second case left gives 1 and right makes it 3. Releasing left leaves 2, which is
        // not zero, so the move over `other` still goes to the parent.
        EXPECT_EQ(t.root.grabButtons(), c.buttonsAfter);
    }
}

TEST(InputRouting, HiddenOrReplacedGrabberIsDropped)
{
    {
        Tree t;
        t.parent->acceptMouse = true;
        (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 25, 25, RyMouseButton::Left));
        // Hiding must end the grab by itself, with the button still down and no release sent.
        t.parent->setVisible(false);
        EXPECT_EQ(t.root.mouseGrabber(), nullptr) << "hiding the grabber kept the grab";
        EXPECT_EQ(t.root.grabButtons(), 0u);
    }
    {
        // The grabber dies and a new widget may take its address: the
        // grab must not pass to it.
        Tree t;
        t.other->acceptMouse = true;
        (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 160, 160, RyMouseButton::Left));
        // The grab has to exist before the deletion, or the check after it would prove nothing.
        ASSERT_EQ(t.root.mouseGrabber(), t.other);
        delete t.other;
        // The allocator may hand out the address just freed. A grab kept as a bare pointer would
        // then seem to belong to this widget, although it never saw a press.
        auto* newcomer = new Probe("newcomer", &t.log, &t.root);
        newcomer->setWindowGeometry({150, 150, 40, 40});  // where the grabber was, away from the move
        EXPECT_EQ(t.root.mouseGrabber(), nullptr);
        // Drops the entry of the press, so that the log holds only the move.
        t.log.clear();
        (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseMove, 25, 25, RyMouseButton::None));
        // With no grab left the move goes to the widget under the pointer, and as nobody accepts
        // it, it climbs to the root.
        EXPECT_EQ(t.log, (std::vector<std::string>{"child:move", "parent:move", "root:move"}));
    }
}

TEST(InputRouting, FocusIsSetBeforeThePressIsDelivered)
{
    Tree t;
    // The child does not accept the press, yet it still gets the focus: taking focus depends on
    // the policy, not on acceptance.
    t.child->setFocusPolicy(FocusPolicyEnum::Strong);
    (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 25, 25, RyMouseButton::Left));
    EXPECT_TRUE(t.child->focusedDuringPress);
    EXPECT_EQ(ry::gui::keyFocusTarget(&t.root), t.child);

    // A press on a widget that takes no focus leaves the focus alone.
    t.other->setFocusPolicy(FocusPolicyEnum::NoFocus);
    (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 160, 160, RyMouseButton::Left));
    // `other` is outside the focused branch, so a focus change caused by the second press would be
    // visible here.
    EXPECT_EQ(ry::gui::keyFocusTarget(&t.root), t.child);
}

TEST(InputRouting, HandlersDeletingWidgetsOnTheWay)
{
    struct Case {
        const char* name;
        // Prepares the tree before `send` delivers the event. The callbacks refer to the Tree
        // itself, which lives until the end of the loop round.
        std::function<void(Tree&)> arm;
        std::function<void(Tree&)> send;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"the child deletes its parent (a dialog closing itself) on a press",
         [](Tree& t) { t.child->onEvent = [&t] { delete t.parent; }; },
         [](Tree& t) {
             (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 25, 25, RyMouseButton::Left));
         },
         {"child:press"}},
        {"the child deletes its parent on a key",
         [](Tree& t) {
             // Keys go to the focus widget and not to a position, so the child needs the focus to
             // be the first to see this one.
             t.child->setFocus(true);
             t.child->onEvent = [&t] { delete t.parent; };
         },
         [](Tree& t) {
             ry::gui::handleWindowKeyPress(&t.root, RyKeyEvent{0x41, false, false, false, false, u'a', true});
         },
         {"child:key"}},
        {"the child deletes itself on a wheel turn",
         [](Tree& t) { t.child->onEvent = [&t] { delete t.child; }; },
         [](Tree& t) {
             (void)ry::gui::dispatchWheelEvent(&t.root, WheelEvent(25, 25, 120, false, false, false));
         },
         {"child:wheel", "parent:wheel", "root:wheel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case leaves a partly deleted tree behind, so none can be used twice.
        Tree t;
        // In the first two cases the child's parent goes too, so not even the root is asked. In
        // the wheel case only the child dies, and parent and root still get the event.
        c.arm(t);
        c.send(t);
        // The walk ends with the deleted part of the tree; a live parent
        // still gets its turn.
        EXPECT_EQ(t.log, c.log);
    }
}

TEST(InputRouting, ShortcutTable)
{
    struct Case {
        const char* name;
        // Selects which key the shortcut stands for. Kind 1 compares `character`; the rows for 9
        // and 12 leave it at 0.
        int kind;
        // A lower-case 'a' (0x61) matches key 0x41, so letters are compared without regard to
        // case. Where char is signed, 0xC4 is stored as -60 and equals key 196 only after
        // conversion to unsigned.
        char character;
        bool ctrl;
        // Puts the shortcut on the parent while the focus stays on the child, to show that the
        // search climbs from the focus widget.
        bool onAncestor;
        bool enabled;
        int key;
        bool keyCtrl;
        bool matches;
    };
    const Case cases[] = {
        {"kind 1 'a' matches VK 0x41", 1, 'a', true, false, true, 0x41, true, true},
        {"exact modifiers: a missing ctrl", 1, 'a', true, false, true, 0x41, false, false},
        {"exact modifiers: an extra ctrl", 1, 'a', false, false, true, 0x41, true, false},
        {"on an ancestor of the focus widget", 9, 0, false, true, true, 0x1B, false, true},
        {"disabled never matches", 8, 0, false, false, false, 0x0D, false, false},
        {"a character above 0x7f compares unsigned", 1, static_cast<char>(0xC4), false, false, true, 0xC4, false,
         true},
        {"kind 0 never matches", 0, 0, false, false, true, 0, false, false},
        {"kind 12 is Space", 12, 0, false, false, true, 0x20, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        // The search for shortcuts starts at the focus widget, so the child must have the focus.
        t.child->setFocus(true);
        auto* shortcut = new RyShortcut(c.onAncestor ? static_cast<RyObject*>(t.parent) : t.child);
        shortcut->kind = c.kind;
        shortcut->character = c.character;
        shortcut->ctrl = c.ctrl;
        shortcut->enabled = c.enabled;
        int activations = 0;
        RyObject::connectLambda(shortcut, &RyShortcut::activated, [&activations] { ++activations; });
        // No probe accepts keys here, so the key bubbles through unused, and only then are the
        // shortcuts tried.
        ry::gui::handleWindowKeyPress(&t.root, RyKeyEvent{c.key, c.keyCtrl, false, false, false, 0, false});
        // A count instead of a flag, so that firing twice fails as well.
        EXPECT_EQ(activations, c.matches ? 1 : 0);
    }
    // An accepted key never reaches the shortcuts.
    Tree t;
    t.child->setFocus(true);
    // Acceptance ends the handling before the shortcut on this same widget gets its turn.
    t.child->acceptKeys = true;
    auto* shortcut = new RyShortcut(t.child);
    shortcut->kind = 8;
    int activations = 0;
    RyObject::connectLambda(shortcut, &RyShortcut::activated, [&activations] { ++activations; });
    ry::gui::handleWindowKeyPress(&t.root, RyKeyEvent{0x0D, false, false, false, false, 0, false});
    EXPECT_EQ(activations, 0);
}

TEST(InputRouting, WheelGoesUnderThePointerDuringAGrab)
{
    Tree t;
    // Makes the parent the grabber on the press at (25, 25). A mouse move to (160, 160) would now
    // go to it, but the wheel must reach `other`.
    t.parent->acceptMouse = true;
    t.other->acceptWheel = true;
    (void)ry::gui::dispatchMouseEvent(&t.root, mouse(Event::MouseButtonPress, 25, 25, RyMouseButton::Left));
    // Removes the entries of the press, which also passed through the child.
    t.log.clear();
    ry::gui::handleWindowWheel(&t.root, RyMouseEvent{160, 160, RyMouseButton::None, false, true, false, 120, 1});
    EXPECT_EQ(t.log, (std::vector<std::string>{"other:wheel"}));
}

// Sets one environment variable for a scope and then puts back the earlier value, or removes the
// variable if there was none. The environment belongs to the whole process, so leaving a value
// behind would change later tests.
class ScopedEnv {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Not copied, so the name must outlive the object; a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(InputRouting, ScrollInputLog)
{
    // The line begins with a space and ends with CR LF, and an empty note leaves out the "note="
    // part altogether.
    EXPECT_EQ(ry::gui::scrollInputLogLine("dispatch", "wheel-horizontal", 3, -4, 120, false, true, false, ""),
              " [dispatch] wheel-horizontal x=3 y=-4 delta=120 ctrl=0 shift=1 alt=0\r\n");
    // Null names are written as empty text, which leaves two spaces after the brackets.
    EXPECT_EQ(ry::gui::scrollInputLogLine(nullptr, nullptr, 0, 0, 0, true, false, true, "n"),
              " []  x=0 y=0 delta=0 ctrl=1 shift=0 alt=1 note=n\r\n");

    char folderTemplate[] = "/tmp/ry_scroll_log_XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::filesystem::path folder(folderTemplate);
    {
        // Sends the log into the private folder, away from the real temporary directory.
        ScopedEnv tmp("TMPDIR", folder.string());
        ScopedEnv on("RY_DEBUG_SCROLL_INPUT", "1");
        // The setting is remembered once it has been read, so it must be reset after the variables
        // are set, or an earlier answer would still hold.
        ry::gui::TEST_resetScrollInputLogSetting();
        ry::gui::logScrollInput("win32", "WM_VSCROLL", 1, 2, -120, false, false, false);
        std::ifstream in(folder / "ry_scroll_input.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Searched for and not compared as a whole, so text in front of the entry does not matter.
        EXPECT_NE(text.find(" [win32] WM_VSCROLL x=1 y=2 delta=-120 ctrl=0 shift=0 alt=0\r\n"), std::string::npos)
            << text;
        const auto mode = std::filesystem::status(folder / "ry_scroll_input.log").permissions();
        // Exactly 0600: the owner may read and write, and no one else has access.
        EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

        // A link planted at the path is neither followed nor replaced.
        std::filesystem::remove(folder / "ry_scroll_input.log");
        const std::filesystem::path victim = folder / "victim";
        { std::ofstream(victim) << "keep"; }
        std::filesystem::create_symlink(victim, folder / "ry_scroll_input.log");
        // The log path is now a link to `victim`. Writing through it would add a line to that
        // file; replacing it would make the link check fail.
        ry::gui::logScrollInput("win32", "WM_HSCROLL", 1, 2, 3, false, false, false);
        std::ifstream check(victim);
        std::string victimText((std::istreambuf_iterator<char>(check)), std::istreambuf_iterator<char>());
        EXPECT_EQ(victimText, "keep");
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "ry_scroll_input.log"));
    }
    // Run after the scope has restored the variables, so the next use reads the real environment
    // instead of the value set here.
    ry::gui::TEST_resetScrollInputLogSetting();
    std::filesystem::remove_all(folder);
}

TEST(InputRouting, AdaptersBuildTheRecords)
{
    RyPlatformWindowCallbacks owner;
    std::vector<RyMouseEvent> mice;
    std::vector<RyPlatformPaintEvent> paints;
    // Only three callbacks are filled in; the others stay empty to show that an event without a
    // receiver is dropped quietly.
    owner.mouseDoubleClick = [&](const RyMouseEvent& e) { mice.push_back(e); };
    owner.wheel = [&](const RyMouseEvent& e) { mice.push_back(e); };
    owner.paint = [&](const RyPlatformPaintEvent& e) { paints.push_back(e); };
    // The size callback returns a negative width on purpose, to see it raised to 0 in the paint
    // record.
    const RyWin32WindowCallbacks w =
        ry::gui::adaptWindowCallbacks(owner, [](void*) { return RyPlatformSize(-3, 40); });
    // The native double click carries no count, so the adapter has to fill in 2.
    w.mouseDoubleClick(1, 2, RyMouseButton::Right, true, false, false);
    w.wheel(3, 4, -120, false, true, false);
    w.mousePress(1, 1, RyMouseButton::Left, false, false, false);  // empty member: nothing
    int window = 0;
    // The dirty width of -1 must become 0, while position and height pass through unchanged.
    w.paint(&window, nullptr, RyRect(5, 6, -1, 7));
    // Two records from three mouse calls: the press had no receiver.
    ASSERT_EQ(mice.size(), 2u);
    EXPECT_EQ(mice[0].clickCount, 2);
    EXPECT_EQ(mice[0].button, RyMouseButton::Right);
    EXPECT_EQ(mice[1].wheelDelta, -120);
    // A wheel turn has no button, and its click count stays at the default of 1.
    EXPECT_EQ(mice[1].button, RyMouseButton::None);
    EXPECT_EQ(mice[1].clickCount, 1);
    ASSERT_EQ(paints.size(), 1u);
    EXPECT_EQ(paints[0].dirty, RyRect(5, 6, 0, 7));
    EXPECT_EQ(paints[0].clientSize, RyPlatformSize(0, 40));
    EXPECT_EQ(paints[0].nativeWindow, &window);
    // An empty paint callback stays empty after adapting instead of turning into a wrapper that
    // does nothing. The missing size callback is accepted too.
    EXPECT_FALSE(ry::gui::adaptWindowCallbacks(RyPlatformWindowCallbacks{}, nullptr).paint);
}

}  // namespace
