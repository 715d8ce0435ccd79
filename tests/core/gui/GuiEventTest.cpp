// Widget events without any window: construction defaults, retargeting
// between widgets and full clones.
#include "core/gui/events/CloseEvent.h"
#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/MoveEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/platform/RyPlatformWindow.h"
#include "core/gui/base/RyWidget.h"

#include <gtest/gtest.h>

namespace {

// A window that only knows where its client area sits on the screen.
class PlacedWindow : public RyPlatformWindow {
public:
    PlacedWindow(int x, int y) : origin_{x, y} {}
    void show() override {}
    void hide() override {}
    void update() override {}
    void resize(int, int) override {}
    void move(int, int) override {}
    void setTitle(const RyString&) override {}
    void destroy() override {}
    // The object's own address serves as the handle, so two windows never share one. The
    // const_cast is needed because the interface hands out a non-const pointer from a const
    // method.
    void* nativeHandle() const override { return const_cast<PlacedWindow*>(this); }
    // Retargeting between windows goes through the screen, and this is the offset it needs.
    Origin clientScreenOrigin() const override { return origin_; }

private:
    Origin origin_;
};

TEST(GuiEvent, RetargetingCopies)
{
    PlacedWindow leftWindow(100, 50);
    PlacedWindow rightWindow(400, 300);
    RyWidget leftRoot;
    // Each root gets its own window, so `from` and `to` share no coordinate system except the
    // screen.
    leftRoot.setNativeWindow({leftWindow.nativeHandle(), &leftWindow});
    RyWidget from(&leftRoot);
    from.setWindowGeometry({10, 20, 50, 50});
    RyWidget rightRoot;
    rightRoot.setNativeWindow({rightWindow.nativeHandle(), &rightWindow});
    RyWidget to(&rightRoot);
    to.setWindowGeometry({5, 7, 50, 50});

    struct Case {
        const char* name;
        RyWidget* from;
        RyWidget* to;
        bool accepted;
        int x;
        int y;
    };
    // Screen position of (3, 4) in `from`: 3 + 10 + 100, 4 + 20 + 50.
    const Case cases[] = {
        {"null target keeps the position", &from, nullptr, false, 3, 4},
        {"null source is a screen position", nullptr, &to, false, 3 - 5 - 400, 4 - 7 - 300},
        {"across two windows", &from, &to, false, 113 - 405, 74 - 307},
        {"accepted source gives an accepted copy", &from, &from, true, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The modifiers are ctrl on, shift off, alt on, so a mix-up of neighbouring flags would
        // show in the copy.
        MouseEvent source(Event::MouseMove, 3, 4, RyMouseButton::Left, true, false, true);
        // Deliberately unrelated to the local point: a copy that worked out the global position
        // again would give 113, not 900.
        source.setGlobalPosition(900, 901);
        source.setMovement(2, 3, 1.5, 2.5);
        source.setAccepted(c.accepted);
        // Set on the source only, since a copy must start outside any dispatch even when its
        // source is in the middle of one.
        source.setInDispatch(true);
        // Across two windows, (3, 4) becomes the screen point (113, 74). The target starts at (5 +
        // 400, 7 + 300) = (405, 307), so the copy lies at (-292, -233). Negative positions are
        // valid: the point is simply outside the target.
        const MouseEvent copy(source, c.from, c.to);
        EXPECT_EQ(copy.type(), Event::MouseMove);
        EXPECT_EQ(copy.x(), c.x);
        EXPECT_EQ(copy.y(), c.y);
        EXPECT_EQ(copy.isAccepted(), c.accepted);
        EXPECT_FALSE(copy.inDispatch());
        EXPECT_EQ(copy.button(), RyMouseButton::Left);
        EXPECT_TRUE(copy.ctrl());
        EXPECT_TRUE(copy.alt());
        EXPECT_EQ(copy.globalX(), 900) << "a copy recomputed the global position";
        EXPECT_EQ(copy.deltaY(), 3);
        EXPECT_EQ(copy.velocityX(), 1.5);

        // The wheel event has its own retargeting constructor, so it goes through the same table
        // to keep both in step.
        WheelEvent wheel(3, 4, -120, false, true, false);
        wheel.setAccepted(c.accepted);
        wheel.setInDispatch(true);
        const WheelEvent wheelCopy(wheel, c.from, c.to);
        EXPECT_EQ(wheelCopy.type(), Event::Wheel);
        EXPECT_EQ(wheelCopy.x(), c.x);
        EXPECT_EQ(wheelCopy.y(), c.y);
        EXPECT_EQ(wheelCopy.delta(), -120);
        EXPECT_TRUE(wheelCopy.shift());
        EXPECT_EQ(wheelCopy.isAccepted(), c.accepted);
        EXPECT_FALSE(wheelCopy.inDispatch());
    }
}

TEST(GuiEvent, DefaultsAndCloseAcceptedAtBirth)
{
    const RyMouseEvent mouse;
    EXPECT_EQ(mouse.clickCount, 1);
    EXPECT_EQ(mouse.button, RyMouseButton::None);
    EXPECT_EQ(mouse.wheelDelta, 0);
    const RyKeyEvent key;
    EXPECT_EQ(key.key, 0);
    EXPECT_EQ(key.text, u'\0');
    EXPECT_FALSE(key.separateText);

    const CloseEvent close;
    // Compared with plain numbers instead of the enum names, so that renumbering the types is
    // noticed.
    EXPECT_EQ(close.type(), 17);
    // A close goes ahead unless a handler calls ignore(), whereas other events such as Show start
    // unaccepted.
    EXPECT_TRUE(close.isAccepted());
    const Event shown(Event::Show);
    EXPECT_EQ(shown.type(), 15);
    EXPECT_FALSE(shown.isAccepted());
    const MouseEvent press(Event::MouseButtonPress, 7, 8, RyMouseButton::Right, false, false, false);
    // Without setGlobalPosition() the global position starts as a copy of the local one.
    EXPECT_EQ(press.globalX(), 7);
    EXPECT_EQ(press.globalY(), 8);
    EXPECT_EQ(press.deltaX(), 0);
}

// clone() keeps the class and every field, as RyEvent promises.
TEST(GuiEvent, ClonesEqualFieldByField)
{
    KeyEvent key(0x41, true, false, true, u'a', true, Event::KeyPress);
    key.setAccepted(true);
    auto keyClone = key.clone();
    // The cast gives null if clone() made only a base Event, which a comparison of type numbers
    // would miss. The pointer is borrowed: keyClone still owns the event.
    auto* k = dynamic_cast<KeyEvent*>(keyClone.get());
    ASSERT_NE(k, nullptr) << "a KeyEvent clone lost its class";
    EXPECT_EQ(k->type(), Event::KeyPress);
    EXPECT_EQ(k->key(), 0x41);
    EXPECT_TRUE(k->ctrl());
    EXPECT_FALSE(k->shift());
    EXPECT_TRUE(k->alt());
    EXPECT_EQ(k->text(), u'a');
    EXPECT_TRUE(k->separateText());
    EXPECT_TRUE(k->isAccepted());

    // Nearly every field gets a value of its own, so a clone that swaps two of them fails.
    MouseEvent mouse(Event::MouseButtonDblClick, 1, 2, RyMouseButton::Middle, false, true, false);
    mouse.setGlobalPosition(30, 40);
    mouse.setMovement(5, 6, 7.0, 8.0);
    auto mouseClone = mouse.clone();
    auto* m = dynamic_cast<MouseEvent*>(mouseClone.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type(), Event::MouseButtonDblClick);
    EXPECT_EQ(m->x(), 1);
    EXPECT_EQ(m->y(), 2);
    EXPECT_EQ(m->button(), RyMouseButton::Middle);
    EXPECT_TRUE(m->shift());
    EXPECT_EQ(m->globalX(), 30);
    EXPECT_EQ(m->globalY(), 40);
    EXPECT_EQ(m->deltaX(), 5);
    EXPECT_EQ(m->velocityY(), 8.0);

    WheelEvent wheel(9, 10, 240, true, false, false);
    auto wheelClone = wheel.clone();
    auto* w = dynamic_cast<WheelEvent*>(wheelClone.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->delta(), 240);
    EXPECT_EQ(w->x(), 9);
    EXPECT_TRUE(w->ctrl());

    // The painter may be null here because nothing is painted; only the rectangle is compared.
    PaintEvent paint(nullptr, RyRect(1, 2, 3, 4));
    auto paintClone = paint.clone();
    auto* p = dynamic_cast<PaintEvent*>(paintClone.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rect(), RyRect(1, 2, 3, 4));

    // The source is a temporary that dies with this statement, so the clone must stand on its own.
    auto moveClone = MoveEvent(11, 12).clone();
    auto* mv = dynamic_cast<MoveEvent*>(moveClone.get());
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(mv->x(), 11);
    EXPECT_EQ(mv->y(), 12);

    auto resizeClone = ResizeEvent(13, 14).clone();
    auto* rs = dynamic_cast<ResizeEvent*>(resizeClone.get());
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->width(), 13);
    EXPECT_EQ(rs->height(), 14);

    CloseEvent close;
    // Undoes the acceptance given at birth. A clone() that merely built a new CloseEvent would
    // lose this and let a refused close through.
    close.ignore();
    auto closeClone = close.clone();
    auto* c = dynamic_cast<CloseEvent*>(closeClone.get());
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->isAccepted()) << "a clone of an ignored close is accepted again";
}

TEST(GuiEvent, KeyPredicatesMatchOnlyTheirCode)
{
    using namespace ry::gui::keys;
    struct Case {
        bool (*predicate)(std::int32_t);
        std::int32_t code;
    };
    // The codes 35 to 40 are neighbours, so the checks one above and one below also catch
    // predicates that take a range: isHome must refuse 37, which is Left.
    const Case cases[] = {{isBackspace, 8}, {isReturn, 13}, {isEscape, 27}, {isEnd, 35}, {isHome, 36},
                          {isLeft, 37},     {isUp, 38},     {isRight, 39},  {isDown, 40}, {isDelete, 46}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_TRUE(c.predicate(c.code));
        EXPECT_FALSE(c.predicate(c.code + 1));
        EXPECT_FALSE(c.predicate(c.code - 1));
    }
    // 0x6 is binary 110: it contains 010 but not 001.
    EXPECT_TRUE(hasBits(0x6, 0x2));
    EXPECT_FALSE(hasBits(0x6, 0x1));
}

}  // namespace
