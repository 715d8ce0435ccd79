// The endpoint list: the fill from the agent's device array, the switch's
// hit area and its posted handler, the switch drawing, and the painted card,
// switch and texts on image surfaces under the pinned test fonts (compared
// by relations, never as whole pictures).
#include "client/console/VpnEndpointList.h"

#include "core/gui/events/MouseEvent.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/types/RyJsonDocument.h"
#include "core/types/RyJsonObject.h"
#include "core/types/RyJsonValue.h"

#include "../../support/gui/FakeGuiPlatform.h"
#include "../../support/gui/PinnedFonts.h"
#include "../../support/gui/RecordingPainter.h"
#include "../../support/gui/RelationCanvas.h"
#include "../../support/loop/LoopPasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

RyJsonArray endpointItems(const char* json)
{
    return RyJsonDocument::fromJson(json).array();
}

// One expected row. The fill test reads the members back through the model's roles 101, 0, 100,
// 102 and 103, in this order.
struct EndpointExpect {
    std::string id;
    std::string title;
    std::string detail;
    bool vpnEnabled;
    bool controlOnline;
};

// Devices "dev0".."dev<count-1>", online; the first one's VPN on.
void fillEndpoints(VpnEndpointListModel& model, int count, bool online = true)
{
    RyJsonArray items;
    for (int i = 0; i < count; ++i) {
        RyJsonObject object;
        object.insert("id", RyString("dev" + std::to_string(i)));
        object.insert("machineName", RyString("Machine " + std::to_string(i)));
        // Only dev0 is on, so the toggle tests can see from the negated state which row was hit.
        object.insert("vpnEnabled", RyJsonValue(i == 0));
        object.insert("controlOnline", RyJsonValue(online));
        items.append(RyJsonValue(object));
    }
    model.fillEndpointModel(items);
}

bool releaseOnEndpoints(RyWidget* view, int x, int y)
{
    // A release alone, without a press before it, is enough for the switch. sendEvent delivers it
    // before it returns, so the accepted flag can be read right after and the event may live on
    // the stack.
    MouseEvent event(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false);
    (void)RyObject::sendEvent(view, &event);
    return event.isAccepted();
}

std::vector<std::string> recordEndpointRow(VpnEndpointItemDelegate& delegate, const VpnEndpointListModel& model,
                                           int row, int width)
{
    RecordingPainter painter;
    RyItemPaintOption option;
    // The row starts at 0, 0, so the recorded numbers are offsets within the row and need no
    // margin or scroll position taken off.
    option.rect = RyRect(0, 0, width, 60);
    delegate.paint(&painter, option, model.index(row, 0));
    return painter.lines();
}

int countEndpointTexts(const std::vector<std::string>& lines)
{
    int n = 0;
    // rfind at position 0 matches lines that begin with drawText, not ones that merely contain it.
    for (const std::string& line : lines)
        n += line.rfind("drawText", 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace

TEST(VpnEndpointListTest, FillBuildsTitlesAndDetails)
{
    // The title is the machine name, else the user, else the id, else "Unknown device". The detail
    // joins platform, address and user with "  |  " and leaves out empty parts; the user appears
    // there only when the machine name took the title. currentIp goes before reservedIp and id
    // before clientId, spaces around an address are trimmed, and a numeric id becomes text.
    const struct {
        const char* name;
        const char* json;
        std::vector<EndpointExpect> rows;
    } cases[] = {
        {"machine, user, platform and address",
         R"([{"id":"d1","machineName":"Laptop","username":"ann","platform":"linux","currentIp":"10.44.0.2"}])",
         {{"d1", "Laptop", "linux  |  10.44.0.2  |  ann", false, false}}},
        {"user only: the title, not in the detail", R"([{"id":"d2","username":"bob","platform":"mac"}])",
         {{"d2", "bob", "mac", false, false}}},
        {"neither name: the id", R"([{"clientId":"c3","reservedIp":"10.44.0.9"}])",
         {{"c3", "c3", "10.44.0.9", false, false}}},
        {"nothing at all", R"([{"platform":"win"}])", {{"", "Unknown device", "win", false, false}}},
        {"currentIp hides reservedIp", R"([{"id":"d","currentIp":"1.1.1.1","reservedIp":"2.2.2.2"}])",
         {{"d", "d", "1.1.1.1", false, false}}},
        {"the address alone", R"([{"id":"d","reservedIp":" 2.2.2.2 "}])", {{"d", "d", "2.2.2.2", false, false}}},
        {"the user after the address only with a machine name", R"([{"id":"d","machineName":"m","username":"u"}])",
         {{"d", "m", "u", false, false}}},
        {"id over clientId, numbers as text", R"([{"id":7,"clientId":"c"}])", {{"7", "7", "", false, false}}},
        {"elements that are not objects are skipped", R"([true,[],"s",{"id":"x","controlOnline":true}])",
         {{"x", "x", "", false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VpnEndpointListModel model;
        int resets = 0;
        RyObject::connectLambda(&model, &RyAbstractItemModel::modelReset, [&resets] { ++resets; });
        model.fillEndpointModel(endpointItems(c.json));
        // A fill reports itself as one reset however many rows it brings, and skipped elements
        // cause none of their own.
        EXPECT_EQ(resets, 1);
        ASSERT_EQ(model.rowCount(), static_cast<int>(c.rows.size()));
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const RyModelIndex index = model.index(static_cast<int>(i), 0);
            // The roles used here are 101 for the id, 0 for the title, 100 for the detail, 102 for
            // the VPN flag and 103 for the online flag.
            EXPECT_EQ(model.data(index, 101).toString().toStdString(), c.rows[i].id);
            EXPECT_EQ(model.data(index, 0).toString().toStdString(), c.rows[i].title);
            EXPECT_EQ(model.data(index, 100).toString().toStdString(), c.rows[i].detail);
            EXPECT_EQ(model.data(index, 102).get<bool>(), c.rows[i].vpnEnabled);
            EXPECT_EQ(model.data(index, 103).get<bool>(), c.rows[i].controlOnline);
        }
    }
}

TEST(VpnEndpointListTest, FlagsReadAsTheAgentProxyReadsThem)
{
    // A flag is on for true and for any number other than 0, which includes NaN because it does
    // not compare equal to 0. Text is off even when it reads "true" or "1", and so are null and
    // arrays.
    const struct {
        const char* name;
        RyJsonValue value;
        bool expected;
    } cases[] = {
        {"true", RyJsonValue(true), true},
        {"false", RyJsonValue(false), false},
        {"1", RyJsonValue(1), true},
        {"0", RyJsonValue(0), false},
        {"1.0", RyJsonValue(1.0), true},
        {"0.0", RyJsonValue(0.0), false},
        {"NaN", RyJsonValue(std::numeric_limits<double>::quiet_NaN()), true},
        {"text true", RyJsonValue("true"), false},
        {"text 1", RyJsonValue("1"), false},
        {"null", RyJsonValue(), false},
        {"array", RyJsonValue(RyJsonArray{RyJsonValue(true)}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RyJsonObject object;
        object.insert("id", RyJsonValue("d"));
        // Both flags get the same value, so one table covers the two and a difference in how they
        // are read would show.
        object.insert("vpnEnabled", c.value);
        object.insert("controlOnline", c.value);
        VpnEndpointListModel model;
        model.fillEndpointModel(RyJsonArray{RyJsonValue(object)});
        ASSERT_NE(model.endpointAt(0), nullptr);
        EXPECT_EQ(model.endpointAt(0)->vpnEnabled, c.expected);
        EXPECT_EQ(model.endpointAt(0)->controlOnline, c.expected);
    }
    // A missing key reads as off, the same as null.
    VpnEndpointListModel missing;
    missing.fillEndpointModel(endpointItems(R"([{"id":"d"}])"));
    EXPECT_FALSE(missing.endpointAt(0)->vpnEnabled);
    EXPECT_FALSE(missing.endpointAt(0)->controlOnline);
}

TEST(VpnEndpointListTest, IndexesRolesAndRowAccess)
{
    VpnEndpointListModel model;
    fillEndpoints(model, 2);
    EXPECT_EQ(model.columnCount(), 1);
    // The model is a flat list of one column: a second column, a row past the end and a parent all
    // give invalid indexes.
    EXPECT_FALSE(model.index(0, 1).isValid());
    EXPECT_FALSE(model.index(2, 0).isValid());
    EXPECT_FALSE(model.parent(model.index(0, 0)).isValid());
    // 104 is the first number after the roles in use; an unknown role and an invalid index both
    // give an empty value instead of failing.
    EXPECT_TRUE(model.data(model.index(0, 0), 104).isEmpty());
    EXPECT_TRUE(model.data(RyModelIndex(), 0).isEmpty());
    // Rows outside the list give null, so callers have to test the pointer before they use it.
    EXPECT_EQ(model.endpointAt(-1), nullptr);
    EXPECT_EQ(model.endpointAt(2), nullptr);
    ASSERT_NE(model.endpointAt(0), nullptr);
    EXPECT_TRUE(model.endpointAt(0)->vpnEnabled);
    EXPECT_EQ(model.classHierarchy().first().toStdString(), "VpnEndpointListModel");
}

TEST(VpnEndpointListTest, ViewSettingsAndRowRect)
{
    FakeGuiPlatform platform;
    VpnEndpointListModel model;
    fillEndpoints(model, 20);
    VpnEndpointListView view;
    EXPECT_EQ(view.rowHeight(), 60);
    EXPECT_EQ(view.viewportMargin(), 5);
    EXPECT_EQ(view.spacing(), 0);
    EXPECT_TRUE(view.uniformRowHeights());
    EXPECT_EQ(view.classHierarchy().first().toStdString(), "VpnEndpointListView");

    view.resize(300, 200);
    // Values other than the defaults show that the row rectangle follows the settings and not
    // fixed numbers.
    view.setViewportMargin(6);
    view.setRowHeight(34);
    view.setModel(&model);
    view.verticalScrollBar()->setValue(50);
    // The top is margin + row x height - scroll = 6 + 3 x 34 - 50 = 58, and the width is 300 - 2 x
    // 6 = 288. The rectangle is not narrowed for the scroll bar, although 20 rows of 34 do not fit
    // into 200 pixels.
    const RyRect r = view.rowRect(model.index(3, 0));
    EXPECT_EQ(r.x, 6);
    EXPECT_EQ(r.y, 58);
    EXPECT_EQ(r.width, 288);
    EXPECT_EQ(r.height, 34);
    // An index with the right row but no model behind it does not belong to this view and gives an
    // empty rectangle.
    const RyRect none = view.rowRect(RyModelIndex(3, 0, nullptr, nullptr));
    EXPECT_EQ(none.x + none.y + none.width + none.height, 0);
}

TEST(VpnEndpointListTest, SwitchReleaseCallsTheHandlerOnceWithTheNegatedState)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnEndpointListModel model;
    fillEndpoints(model, 3);
    VpnEndpointListView view;
    view.resize(300, 400);
    view.setModel(&model);
    // Three rows need 3 x 60 + 2 x 5 = 190 of the 400 pixels. A visible scroll bar would move the
    // switch and spoil the points below.
    ASSERT_FALSE(view.verticalScrollBar()->getVisible());
    std::vector<std::pair<std::string, bool>> calls;
    view.endpointToggleHandler = [&calls](const RyString& id, bool on) { calls.emplace_back(id.toStdString(), on); };

    // Row r's top is 5 + 60 r; the painted row ends at 295.
    const int right = 295;
    // The points stand on both sides of the switch's edges. In its row it covers 40 x 22 pixels: x
    // from 295 - 54 = 241 up to but not including 281, y from 19 up to but not including 41.
    const struct {
        const char* name;
        int row;
        int dx;
        int dy;
        bool hit;
    } points[] = {
        {"switch's top left", 0, -54, 19, true},   {"switch's bottom right", 0, -15, 40, true},
        {"left of it", 0, -55, 30, false},         {"right of it", 0, -14, 30, false},
        {"above it", 0, -30, 18, false},           {"below it", 0, -30, 41, false},
        {"second row's switch", 1, -30, 30, true}, {"on the title", 1, -200, 20, false},
    };
    for (const auto& p : points) {
        SCOPED_TRACE(p.name);
        calls.clear();
        const bool accepted = releaseOnEndpoints(&view, right + p.dx, 5 + 60 * p.row + p.dy);
        // The view accepts the release only on the switch; elsewhere it stays unaccepted.
        EXPECT_EQ(accepted, p.hit);
        EXPECT_TRUE(calls.empty()) << "nothing runs before the release returns";
        // The handler is posted, so it runs when the loop does. A handler that refills the model
        // or deletes the view therefore does not pull them away from under the mouse event.
        ry::test::runPasses(app);
        if (!p.hit) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first, "dev" + std::to_string(p.row));
        // dev0 is on and is asked to go off; the others are off and are asked to go on.
        EXPECT_EQ(calls[0].second, p.row != 0) << "the negated state";
    }
}

TEST(VpnEndpointListTest, OfflineEmptyIdScrollBarAndAGoneView)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnEndpointListModel model;
    // The first device has no controlOnline and so counts as offline, but its VPN flag of 1 is on.
    // The second has no id that a handler could be given.
    model.fillEndpointModel(endpointItems(R"([{"id":"off","vpnEnabled":1},{"machineName":"no id"}])"));
    // On the heap because the test deletes the view while a call is still waiting in the loop.
    auto* view = new VpnEndpointListView;
    view->resize(300, 400);
    view->setModel(&model);
    std::vector<std::pair<std::string, bool>> calls;
    view->endpointToggleHandler = [&calls](const RyString& id, bool on) { calls.emplace_back(id.toStdString(), on); };

    EXPECT_TRUE(releaseOnEndpoints(view, 295 - 30, 5 + 30)) << "an offline device's switch still reacts";
    EXPECT_FALSE(releaseOnEndpoints(view, 295 - 30, 65 + 30)) << "a row without id goes to the list view";
    ry::test::runPasses(app);
    ASSERT_EQ(calls.size(), 1u);
    // One call for two releases: the row without an id posted nothing. The state is false because
    // the device was on.
    EXPECT_EQ(calls[0], std::make_pair(std::string("off"), false));

    // With the scroll bar the switch moves 14 px left: x = 235 is on it
    // only then ([227, 267) against [241, 281)).
    calls.clear();
    EXPECT_FALSE(releaseOnEndpoints(view, 235, 5 + 30));
    // 20 rows need 1200 pixels and bring up the scroll bar in a view of 400. The release at the
    // same x = 235 now lands on the switch.
    fillEndpoints(model, 20);
    ASSERT_TRUE(view->verticalScrollBar()->getVisible());
    EXPECT_TRUE(releaseOnEndpoints(view, 235, 5 + 30));
    ry::test::runPasses(app);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "dev0");

    // A posted call finds the view gone and does nothing.
    calls.clear();
    EXPECT_TRUE(releaseOnEndpoints(view, 235, 5 + 30));
    // The handler is a member of the view and goes with it. The call posted by the accepted
    // release must notice this when the loop reaches it, or it would use a deleted object.
    delete view;
    ry::test::runPasses(app);
    EXPECT_TRUE(calls.empty());
}

TEST(VpnEndpointListTest, WithoutApplicationOrHandler)
{
    // An application left over from another test would make the view post its call, and the direct
    // call below would not be tested.
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    FakeGuiPlatform platform;
    VpnEndpointListModel model;
    fillEndpoints(model, 1);
    VpnEndpointListView view;
    view.resize(300, 400);
    view.setModel(&model);
    // x = 265 is 295 - 30 and y = 35 is 5 + 30, the middle of the first row's switch. The release
    // is accepted even with nobody to tell.
    EXPECT_TRUE(releaseOnEndpoints(&view, 265, 35)) << "swallowed without a handler";
    std::vector<std::pair<std::string, bool>> calls;
    view.endpointToggleHandler = [&calls](const RyString& id, bool on) { calls.emplace_back(id.toStdString(), on); };
    // Without an application there is no loop to post to, so the handler runs inside the release
    // itself and no passes are needed.
    EXPECT_TRUE(releaseOnEndpoints(&view, 265, 35));
    ASSERT_EQ(calls.size(), 1u) << "called at once";
    EXPECT_EQ(calls[0], std::make_pair(std::string("dev0"), false));
}

TEST(VpnEndpointListTest, ToggleSwitchCalls)
{
    // A rectangle away from the origin shows that the drawing adds the offset. The track fills it
    // with a radius of half its height, 11. The knob is 22 - 2 x 2 = 18 wide and keeps 2 pixels
    // from the edge: x = 10 + 2 = 12 when off and 10 + 44 - 2 - 18 = 34 when on.
    const RyRect r(10, 20, 44, 22);
    const struct {
        const char* name;
        bool on;
        bool enabled;
        std::vector<std::string> lines;
    } cases[] = {
        {"on", true, true,
         {"fillRoundedRect 10 20 44 22 11 4c9ae6 4c9ae6 1", "fillRoundedRect 34 22 18 18 9 ffffff ffffff 0"}},
        {"off", false, true,
         {"fillRoundedRect 10 20 44 22 11 46525a 505c64 1", "fillRoundedRect 12 22 18 18 9 ffffff ffffff 0"}},
        {"on, not enabled", true, false,
         {"fillRoundedRect 10 20 44 22 11 232d34 2d373e 1", "fillRoundedRect 34 22 18 18 9 5a646c 5a646c 0"}},
        {"off, not enabled", false, false,
         {"fillRoundedRect 10 20 44 22 11 232d34 2d373e 1", "fillRoundedRect 12 22 18 18 9 5a646c 5a646c 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPainter painter;
        drawToggleSwitch(&painter, r, c.on, c.enabled);
        EXPECT_EQ(painter.lines(), c.lines);
    }
    // A null painter must be accepted without a crash; there is nothing to compare.
    drawToggleSwitch(nullptr, r, true, true);
}

TEST(VpnEndpointListTest, NarrowRowsDrawNoTexts)
{
    VpnEndpointListModel model;
    fillEndpoints(model, 1);
    VpnEndpointItemDelegate delegate;
    const struct {
        int width;
        int texts;
    } cases[] = {{76, 0}, {50, 0}, {77, 2}, {300, 2}};
    // The title gets width - 76 pixels, 54 from the switch's left edge to the row's right and 22
    // more for the gaps. At 76 nothing is left and both texts are dropped; at 77 a single pixel
    // remains and both are drawn.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::vector<std::string> lines = recordEndpointRow(delegate, model, 0, c.width);
        EXPECT_EQ(countEndpointTexts(lines), c.texts);
        // The card, the track and the knob are drawn at any of these widths, in this order, so
        // lines[1] is the track. Its left edge is always width - 54, even at 50, where it starts
        // at -4.
        ASSERT_GE(lines.size(), 3u) << "card, track and knob";
        EXPECT_EQ(lines[1], "fillRoundedRect " + std::to_string(c.width - 54) + " 19 40 22 11 4c9ae6 4c9ae6 1");
    }
    // Width 0 leaves the width to the view; only the height of 60 is asked for.
    const RySize hint = delegate.sizeHint(RyItemPaintOption(), model.index(0, 0));
    EXPECT_EQ(hint.width, 0);
    EXPECT_EQ(hint.height, 60);
    RecordingPainter painter;
    // An invalid index draws nothing at all, not even the card.
    delegate.paint(&painter, RyItemPaintOption(), RyModelIndex());
    EXPECT_TRUE(painter.lines().empty());
}

namespace {

// Row `row` of `model` painted at {0, 0, width, 60} on a black surface.
std::unique_ptr<ry::test::RelationCanvas> paintEndpointRow(VpnEndpointItemDelegate& delegate,
                                                           const VpnEndpointListModel& model, int row, int width)
{
    auto canvas = std::make_unique<ry::test::RelationCanvas>(width, 60);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(canvas->valid());
    canvas->paint([&](RyPainter& painter) {
        RyItemPaintOption option;
        option.rect = RyRect(0, 0, width, 60);
        delegate.paint(&painter, option, model.index(row, 0));
    });
    return canvas;
}

// The card's fill as the delegate paints it. The ink measurements below count what differs from
// this colour, so it has to change together with the delegate.
constexpr RyPaintColor kEndpointTestCard(16, 31, 40);

}  // namespace

TEST(VpnEndpointListTest, TrackAndKnobByState)
{
    // Real painting needs the pinned fonts; without them the test is skipped instead of failing.
    // They must be started before the first row is painted.
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnEndpointItemDelegate delegate;
    VpnEndpointListModel model;
    // The four combinations of the two flags. The VPN flag decides the knob's side and the online
    // flag the colours, so an offline device still shows whether it is on.
    model.fillEndpointModel(endpointItems(R"([)"
                                          R"({"id":"a","vpnEnabled":true,"controlOnline":true},)"
                                          R"({"id":"b","vpnEnabled":false,"controlOnline":true},)"
                                          R"({"id":"c","vpnEnabled":true,"controlOnline":false},)"
                                          R"({"id":"d","vpnEnabled":false,"controlOnline":false}])"));
    const int w = 300;
    // The track starts at x = 246 and is 22 high from y = 19, which puts its middle line at 30.
    const int trackX = w - 54, midY = 19 + 11;
    const struct {
        int row;
        RyPaintColor track;
        RyPaintColor knob;
        // The knob has a radius of 9 and keeps 2 pixels from the edge: 2 + 9 = 11 when off and 40
        // - 2 - 9 = 29 when on.
        int knobCentre;  // from the track's left edge
    } cases[] = {
        {0, RyPaintColor(76, 154, 230), RyPaintColor(255, 255, 255), 29},
        {1, RyPaintColor(70, 82, 90), RyPaintColor(255, 255, 255), 11},
        {2, RyPaintColor(35, 45, 52), RyPaintColor(90, 100, 108), 29},
        {3, RyPaintColor(35, 45, 52), RyPaintColor(90, 100, 108), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const auto canvas = paintEndpointRow(delegate, model, c.row, w);
        EXPECT_TRUE(canvas->near(3, 30, kEndpointTestCard, 2)) << "card fill inside its left edge";
        EXPECT_TRUE(canvas->near(150, 7, kEndpointTestCard, 2)) << "card fill inside its top edge";
        // The track's fill at its middle, on the side away from the knob.
        const int freeSide = c.knobCentre > 20 ? 8 : 32;
        EXPECT_TRUE(canvas->near(trackX + freeSide, midY, c.track, 2));
        EXPECT_TRUE(canvas->near(trackX + 20, 19 + 2, c.track, 8)) << "above the knob";
        // The knob: its colour at its centre, and the centre of its run of
        // knob-coloured pixels along the middle line.
        EXPECT_TRUE(canvas->near(trackX + c.knobCentre, midY, c.knob, 2));
        int first = -1, last = -1;
        for (int x = trackX; x < trackX + 40; ++x) {
            // The tolerance of 30 also takes in pixels at the knob's edge that are nearly its
            // colour. A knob on pixels 266 to 283 has its middle at 274.5, within 1 of the
            // expected 275.
            if (canvas->near(x, midY, c.knob, 30)) {
                first = first < 0 ? x : first;
                last = x;
            }
        }
        // Without a single knob pixel both ends would still be -1 and the middle below would mean
        // nothing.
        ASSERT_GE(first, 0);
        EXPECT_NEAR((first + last) / 2.0, trackX + c.knobCentre, 1.0);
    }
}

TEST(VpnEndpointListTest, TitleColourFollowsTheOnlineState)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnEndpointItemDelegate delegate;
    VpnEndpointListModel model;
    // Equal names make the online flag the sole difference between the rows. No platform, address
    // or user is given, so the detail is empty and the title is the only ink left of the switch.
    model.fillEndpointModel(endpointItems(R"([)"
                                          R"({"id":"a","machineName":"Workstation","controlOnline":true},)"
                                          R"({"id":"b","machineName":"Workstation","controlOnline":false}])"));
    const int w = 300;
    // 300 - 54 - 22 leaves 224 pixels for the title.
    const RyRect title(12, 12, w - 54 - 22, 22);
    const struct {
        int row;
        RyPaintColor text;
    } cases[] = {{0, RyPaintColor(241, 245, 246)}, {1, RyPaintColor(130, 145, 150)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const auto canvas = paintEndpointRow(delegate, model, c.row, w);
        // Clear of the card's antialiased corners and border.
        const RyRect ink = canvas->inkBox(RyRect(4, 8, w - 54 - 5, 44), kEndpointTestCard, 40);
        ASSERT_GT(ink.width, 0);
        EXPECT_GE(ink.x, title.x);
        EXPECT_GE(ink.y, title.y);
        EXPECT_LE(ink.y + ink.height, title.y + title.height);
        // Mostly covered pixels: at least 80 % of the way from the card.
        const int full = std::max({c.text.red - 16, c.text.green - 31, c.text.blue - 40});
        int count = 0;
        const ry::test::RelationCanvas::Colour mean = canvas->meanInk(title, kEndpointTestCard, full * 8 / 10, &count);
        // A mean over a handful of pixels would prove little, so enough of them must pass the
        // threshold first.
        ASSERT_GT(count, 10);
        EXPECT_NEAR(mean.red, c.text.red, 10);
        EXPECT_NEAR(mean.green, c.text.green, 10);
        EXPECT_NEAR(mean.blue, c.text.blue, 10);
    }
    // A 76 px row: card and switch only.
    const auto narrow = paintEndpointRow(delegate, model, 0, 76);
    // The area is 76 - 54 - 5 = 17 wide and ends at x = 21, before the track at 22. Any ink in it
    // would be text.
    EXPECT_EQ(narrow->inkBox(RyRect(4, 8, 76 - 54 - 5, 44), kEndpointTestCard, 40).width, 0);
}
