// The combo box's in-window drop-down, headless: placement, the overlay's
// presses and their replay, the list's input, the keys on the open list,
// and the handlers that delete the box on the way.
#include "core/gui/widgets/RyComboBox.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/base/RyWidgetStyleHelpers.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A widget that takes every press and counts it.
class FallbackPressCounter : public RyWidget {
public:
    explicit FallbackPressCounter(RyWidget* parent) : RyWidget(parent) {}
    int presses = 0;
    // Optional; when left empty a press is only counted.
    std::function<void()> onPress;

protected:
    void mousePressEvent(MouseEvent* event) override
    {
        // Accepting makes the counter the end of the press's way, so pressAt() returns true when
        // it arrives here.
        event->accept();
        ++presses;
        // Called last, after the count is updated, so that a test can delete other widgets from
        // it.
        if (onPress)
            onPress();
    }
};

// Sets up a top-level widget with a press counter over its whole area and a combo box in front.
// Presses that get past the drop-down and the box end up in the counter, which makes a replayed
// press visible.
struct FallbackHarness {
    explicit FallbackHarness(int boxX = 20, int boxY = 20, int topWidth = 400, int topHeight = 300)
    {
        top.resize(topWidth, topHeight);
        // Both children are owned by top through the parent link, so the harness does not delete
        // them.
        under = new FallbackPressCounter(&top);
        under->move(0, 0);
        under->resize(topWidth, topHeight);
        box = new RyComboBox(&top);
        box->move(boxX, boxY);
        recorder.record(box, "activated", &RyComboBox::activated);
        recorder.record(box, "currentIndexChanged", &RyComboBox::currentIndexChanged);
    }
    void fill(int n)
    {
        for (int i = 0; i < n; ++i)
            box->addItem(RyString("item " + std::to_string(i)));
    }
    bool pressAt(int x, int y)
    {
        // The press enters at the top level, in its coordinates, and is routed as real input would
        // be, so an open overlay gets it first. Events sent to popupList() directly use the list's
        // own coordinates instead.
        const MouseEvent press(Event::MouseButtonPress, x, y, RyMouseButton::Left, false, false, false);
        return ry::gui::dispatchMouseEvent(&top, press);
    }
    // Valid only once showPopup() has created the list and while the box still exists.
    RyRect listRect() const { return box->popupList()->geometry(); }

    // Members are destroyed in reverse order, so the widgets go before the platform they run on.
    FakeGuiPlatform platform;
    RyWidget top;
    FallbackPressCounter* under = nullptr;
    RyComboBox* box = nullptr;
    SignalRecorder recorder;
};

}  // namespace

TEST(RyComboBoxFallbackTest, TreeWalks)
{
    RyObject holder;
    RyWidget outer;
    auto* inner = new RyWidget(&outer);
    auto* leaf = new RyWidget(inner);
    EXPECT_EQ(topLevelWidgetOf(leaf), &outer);
    EXPECT_EQ(windowRootWidgetOf(leaf), &outer);
    EXPECT_EQ(topLevelWidgetOf(nullptr), nullptr);
    EXPECT_EQ(windowRootWidgetOf(nullptr), nullptr);
    // A plain object with no widget above it has no top level.
    EXPECT_EQ(topLevelWidgetOf(&holder), nullptr);

    // A widget under a plain object under a widget: the two walks differ.
    RyWidget window;
    // windowRootWidgetOf stops where the direct parent is no widget, so it ends at below.
    // topLevelWidgetOf climbs through the plain object and finds window.
    auto* middle = new RyObject(&window);
    auto* below = new RyWidget();
    below->setParent(middle);
    EXPECT_EQ(topLevelWidgetOf(below), &window);
    EXPECT_EQ(windowRootWidgetOf(below), below);
}

TEST(RyComboBoxFallbackTest, Placement)
{
    struct Case {
        const char* name;
        int boxX, boxY, topWidth, topHeight, items;
        int offsetPx;
        RyRect list;
    };
    // The list is 28 per item plus 16 high, so 3 items give 100, and it starts at the box's lower
    // edge, 20 + 34 = 54. Limits keep it 2 px from the window's edges: 300 - 240 - 2 = 58 at the
    // bottom, 300 - 220 - 2 = 78 at the right. In a 100 px window both limits would be negative
    // and become 0.
    const Case cases[] = {
        {"below the box", 20, 20, 400, 300, 3, 0, {20, 54, 220, 100}},
        {"near the bottom of a 300 px window: up over the box", 20, 250, 400, 300, 8, 0, {20, 58, 220, 240}},
        {"the right edge clamp", 150, 20, 300, 300, 2, 0, {78, 54, 220, 72}},
        {"cx 1 or less gives 2", 1, 20, 400, 300, 2, 0, {2, 54, 220, 72}},
        {"popup-offset moves it down", 20, 20, 400, 300, 2, 7, {20, 61, 220, 72}},
        {"no items: 16 px", 20, 20, 400, 300, 0, 0, {20, 54, 220, 16}},
        {"a window too small: both limits 0", 20, 20, 100, 100, 8, 0, {0, 0, 220, 240}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FallbackHarness h(c.boxX, c.boxY, c.topWidth, c.topHeight);
        if (c.offsetPx != 0)
            h.box->setStyleSheet(RyString("RyComboBox { popup-offset: " + std::to_string(c.offsetPx) + "px; }"));
        h.fill(c.items);
        h.box->showPopup();
        ASSERT_NE(h.box->popupList(), nullptr);
        EXPECT_EQ(h.box->popupOverlay()->geometry(), RyRect(0, 0, c.topWidth, c.topHeight));
        EXPECT_EQ(h.listRect(), c.list);
        EXPECT_EQ(h.box->popupOverlay()->parent(), &h.top);
        // The list is a child of the overlay, which starts at 0, 0, so its geometry can be read as
        // window coordinates.
        EXPECT_EQ(h.box->popupList()->parent(), h.box->popupOverlay());
    }

    // The box's own resize and addItem keep the list in place, also hidden.
    FallbackHarness h;
    h.fill(2);
    h.box->showPopup();
    h.box->hidePopup();
    // Position and width follow the box even while the list is hidden: y is 20 + 40 = 60 and the
    // width 180; the third item makes the height 3 * 28 + 16 = 100.
    h.box->resize(180, 40);
    h.box->addItem("third");
    EXPECT_EQ(h.listRect(), RyRect(20, 60, 180, 100));
    EXPECT_FALSE(h.box->popupOverlay()->getVisible());
}

TEST(RyComboBoxFallbackTest, OverlayPresses)
{
    {
        SCOPED_TRACE("outside the list and the box: closed, and the widget under it gets the press");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        // The list covers x 20 to 240 and y 54 to 154, so this point is clear of it and of the
        // box. The overlay takes the press, closes, and sends it on to the widget below.
        EXPECT_TRUE(h.pressAt(350, 250));
        EXPECT_FALSE(h.box->isPopupVisible());
        EXPECT_FALSE(h.box->popupOverlay()->getVisible());
        EXPECT_EQ(h.under->presses, 1);
    }
    {
        SCOPED_TRACE("on the box: closed only");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        // This point is on the box, which spans y 20 to 54. The press is used up by closing;
        // passed on, it would reach the box as a new press.
        EXPECT_TRUE(h.pressAt(30, 30));
        EXPECT_FALSE(h.box->isPopupVisible());
        EXPECT_EQ(h.under->presses, 0);
        EXPECT_FALSE(h.box->getPressed()) << "the box did not get the press";
    }
    {
        SCOPED_TRACE("inside the list's inset: the highlight stays");
        FallbackHarness h;
        h.fill(3);
        // Opening starts the highlight at the current item, so 1 is the value that must survive.
        h.box->setCurrentIndex(1);
        h.box->showPopup();
        const RyRect list = h.listRect();
        (void)h.pressAt(list.x + 3, list.y + 3);
        EXPECT_TRUE(h.box->isPopupVisible());
        EXPECT_EQ(h.box->highlightedIndex(), 1);
        // The first 8 px inside the list's edge belong to no row, so neither the press nor this
        // move changes anything, yet the list still takes the move.
        MouseEvent move(Event::MouseMove, 3, 3, RyMouseButton::None, false, false, false);
        h.box->popupList()->event(&move);
        EXPECT_TRUE(move.isAccepted()) << "a move over the inset is taken";
        EXPECT_EQ(h.box->highlightedIndex(), 1);
        EXPECT_EQ(h.recorder.count("activated"), 0);
    }
    {
        SCOPED_TRACE("a row: picked and closed");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        const RyRect list = h.listRect();
        // In list coordinates y is 8 + 56 + 5 = 69, and (69 - 8) / 28 gives row 2.
        MouseEvent move(Event::MouseMove, 20, 8 + 2 * 28 + 5, RyMouseButton::None, false, false, false);
        h.box->popupList()->event(&move);
        EXPECT_EQ(h.box->highlightedIndex(), 2);
        (void)h.pressAt(list.x + 20, list.y + 8 + 28 + 5);
        // The press picks the row under it, 1, not row 2, which the move had highlighted.
        EXPECT_EQ(h.box->currentIndex(), 1);
        EXPECT_EQ(h.recorder.count("activated"), 1);
        EXPECT_FALSE(h.box->isPopupVisible());
    }
}

TEST(RyComboBoxFallbackTest, KeysWheelAndPaintOfTheOpenList)
{
    FallbackHarness h;
    for (const char* t : {"alpha", "beta", "bravo", "charlie"})
        h.box->addItem(t);
    h.box->showPopup();
    ASSERT_TRUE(h.box->getFocus()) << "opening takes the focus";
    // Keys go to the box, not the list, because the box holds the focus while the list is open.
    // Code 0 with a text character tests the type-ahead.
    auto key = [&h](int code, char16_t text = 0) {
        KeyEvent e(code, false, false, false, text, false, Event::KeyPress);
        h.box->event(&e);
        return e.isAccepted();
    };
    EXPECT_TRUE(key(0, u'b'));
    EXPECT_EQ(h.box->highlightedIndex(), 1);
    // The search begins after the highlighted row, so the same letter again moves from beta to
    // bravo.
    EXPECT_TRUE(key(0, u'b'));
    EXPECT_EQ(h.box->highlightedIndex(), 2);
    EXPECT_EQ(h.box->currentIndex(), 0) << "the current item waits for Enter";
    // This character is 233, above the limit, so the key is left unaccepted.
    EXPECT_FALSE(key(0, u'\u00e9')) << "the open list's type-ahead stops at 127";
    // Code 35 jumps to the last row and 36 to the first.
    EXPECT_TRUE(key(35));
    EXPECT_EQ(h.box->highlightedIndex(), 3);
    EXPECT_TRUE(key(36));
    EXPECT_EQ(h.box->highlightedIndex(), 0);

    // One wheel step of -120 moves the highlight down by one row, from 0 to 1.
    WheelEvent down(10, 20, -120, false, false, false);
    h.box->popupList()->event(&down);
    EXPECT_TRUE(down.isAccepted());
    EXPECT_EQ(h.box->highlightedIndex(), 1);
    // Not taken, so the highlight stays on row 1, as the painting below confirms.
    WheelEvent sideways(10, 20, -120, false, true, false);
    h.box->popupList()->event(&sideways);
    EXPECT_FALSE(sideways.isAccepted());

    RecordingPainter painter;
    PaintEvent paint(&painter, h.box->popupList()->rect());
    h.box->popupList()->event(&paint);
    // Current and highlighted rows are drawn differently: alpha, the current one, has the narrow
    // bar at y 8 + 6 = 14, while beta has the filled row at y 8 + 28 = 36. The fill has to come
    // before beta's text, or it would cover it.
    EXPECT_EQ(painter.lines(), (std::vector<std::string>{
                                   "fillRoundedRect 0 0 220 128 12 ffffff c8c8c8 1",
                                   "drawText 8 8 204 28 36 181c24 alpha",
                                   "fillRoundedRect 14 14 4 16 2 0078d7 0078d7 0",
                                   "fillRoundedRect 8 36 204 28 8 f4f6fa f4f6fa 0",
                                   "drawText 8 36 204 28 36 1e1e1e beta",
                                   "drawText 8 64 204 28 36 1e1e1e bravo",
                                   "drawText 8 92 204 28 36 1e1e1e charlie",
                               }));

    // Enter turns the highlight into the current item, sends activated and closes the list.
    EXPECT_TRUE(key(13));
    EXPECT_EQ(h.box->currentIndex(), 1);
    EXPECT_FALSE(h.box->isPopupVisible());
    h.box->showPopup();
    // Escape closes without picking, so the count below is still the one from Enter.
    EXPECT_TRUE(key(27));
    EXPECT_FALSE(h.box->isPopupVisible());
    EXPECT_EQ(h.recorder.count("activated"), 1);
}

TEST(RyComboBoxFallbackTest, ResizeOfTheTopLevelClosesTheList)
{
    FallbackHarness h;
    h.fill(3);
    h.box->showPopup();
    // The overlay gets its size on opening, so a resize closes the list rather than leaving part
    // of the window uncovered.
    h.top.resize(500, 400);
    EXPECT_FALSE(h.box->isPopupVisible());
    h.box->showPopup();
    EXPECT_EQ(h.box->popupOverlay()->geometry(), RyRect(0, 0, 500, 400)) << "the next opening covers the new size";
}

TEST(RyComboBoxFallbackTest, HandlersThatDeleteTheBox)
{
    {
        SCOPED_TRACE("an activated slot, from a press on a row");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        RyComboBox* box = h.box;
        // The slot captures the pointer by value and deletes the box while the press on its list
        // is still being handled. After that h.box is stale and the harness must not use it.
        RyObject::connectWithContext(box, &RyComboBox::activated, &h.recorder, [box](int) { delete box; });
        // Read before the press, because the list is gone afterwards.
        const RyRect list = h.listRect();
        EXPECT_TRUE(h.pressAt(list.x + 20, list.y + 8 + 5));
        // The box and the overlay with its list are both gone.
        EXPECT_EQ(h.top.childWidgets().size(), 1u) << "only the widget underneath is left";
        // The same spot now reaches the counter, so no invisible overlay is left to swallow
        // presses.
        EXPECT_TRUE(h.pressAt(list.x + 20, list.y + 8 + 5));
        EXPECT_EQ(h.under->presses, 1);
    }
    {
        SCOPED_TRACE("the replayed press's handler");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        RyComboBox* box = h.box;
        // The overlay closes first and then replays the press, so the box dies inside the replay
        // and the code that returns from it must not touch the box again.
        h.under->onPress = [&h, box] {
            delete box;
            h.under->onPress = nullptr;
        };
        EXPECT_TRUE(h.pressAt(350, 250));
        EXPECT_EQ(h.under->presses, 1);
        EXPECT_EQ(h.top.childWidgets().size(), 1u);
    }
    {
        SCOPED_TRACE("a highlighted slot, from a move over the list");
        FallbackHarness h;
        h.fill(3);
        h.box->showPopup();
        RyComboBox* box = h.box;
        RyObject::connectWithContext(box, &RyComboBox::highlighted, &h.recorder, [box](int) { delete box; });
        // A guarded pointer that turns null when the list is destroyed, so it can be asked
        // afterwards.
        RyPointer<RyWidget> list(h.box->popupList());
        MouseEvent move(Event::MouseMove, 20, 8 + 2 * 28 + 5, RyMouseButton::None, false, false, false);
        // The move highlights row 2, whose slot deletes the box and with it the list that is still
        // handling this event.
        list->event(&move);
        EXPECT_TRUE(list.isNull());
    }
}
