// The VPN catalogue list: the fill from the agent's JSON, the click
// geometry and its posted handlers, the spinner tick and the painted card,
// badge and texts on image surfaces under the pinned test fonts (compared by
// relations, never as whole pictures).
#include "client/console/VpnHotspotList.h"

#include "core/gui/events/MouseEvent.h"
#include "core/runtime/RyCoreApplication.h"
#include "core/runtime/RyTimer.h"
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
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Yields the top-level array of the text, ready to hand to fillHotspotModel, so a case can be
// written as plain JSON.
RyJsonArray hotspotItems(const char* json)
{
    return RyJsonDocument::fromJson(json).array();
}

// What one row must answer through the model's roles. The flags are checked separately because
// they can combine: a row can be selected and active at once, as the row with an empty id shows.
struct HotspotExpect {
    std::string id;
    std::string name;
    std::string detail;
    bool selected;
    bool active;
    bool connecting;
};

// One fill and the rows it must leave. pending goes into the model's pendingHotspotId before the
// fill, while selectedId and activeId are arguments of the fill itself.
struct HotspotFillCase {
    const char* name;
    const char* json;
    const char* selectedId;
    const char* activeId;
    const char* pending;
    std::vector<HotspotExpect> rows;
};

// Compares the model with the expected rows through data(), as a view would read it. A failed
// ASSERT leaves this helper but not the calling test, so the caller goes on with its next case.
void expectHotspotRows(const VpnHotspotListModel& model, const std::vector<HotspotExpect>& rows)
{
    // The count is settled first, so that the loop below asks for neither missing rows nor ones
    // past the end.
    ASSERT_EQ(model.rowCount(), static_cast<int>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const RyModelIndex index = model.index(static_cast<int>(i), 0);
        // The role numbers checked here are 101 for the id, 0 for the name, 100 for the detail,
        // 103 for selected, 102 for active and 104 for connecting. They are written as plain
        // numbers, so renumbering a role in the model fails here.
        EXPECT_EQ(model.data(index, 101).toString().toStdString(), rows[i].id);
        EXPECT_EQ(model.data(index, 0).toString().toStdString(), rows[i].name);
        EXPECT_EQ(model.data(index, 100).toString().toStdString(), rows[i].detail);
        EXPECT_EQ(model.data(index, 103).get<bool>(), rows[i].selected);
        EXPECT_EQ(model.data(index, 102).get<bool>(), rows[i].active);
        EXPECT_EQ(model.data(index, 104).get<bool>(), rows[i].connecting);
        // The direct row access must agree with the roles. The pointer is asserted first because
        // the next line reads through it.
        const HotspotRow* row = model.hotspotAt(static_cast<int>(i));
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->id.toStdString(), rows[i].id);
    }
}

// A model of `count` VPNs "vpn0".."vpn<count-1>", the second one active.
void fillNumberedHotspots(VpnHotspotListModel& model, int count, const RyString& activeId = "vpn1")
{
    // The objects carry no subnet and no owner, so these rows have an empty detail. The selected
    // id passed below is empty too and matches none of the ids, which leaves all rows unselected.
    RyJsonArray items;
    for (int i = 0; i < count; ++i) {
        RyJsonObject object;
        object.insert("id", RyString("vpn" + std::to_string(i)));
        object.insert("name", RyString("VPN " + std::to_string(i)));
        items.append(RyJsonValue(object));
    }
    model.fillHotspotModel(items, RyString(), activeId);
}

// Sends a lone left-button release, without a press before it, straight to the view. The result is
// the event's accepted flag: true when the view took the click for itself, false when it was left
// to the list view's own handling.
bool releaseOnHotspots(RyWidget* view, int x, int y)
{
    MouseEvent event(Event::MouseButtonRelease, x, y, RyMouseButton::Left, false, false, false);
    (void)RyObject::sendEvent(view, &event);
    return event.isAccepted();
}

// Collects the handler calls in order. A toggle entry holds the id and the state asked for, not
// the state the row has now.
struct HotspotCalls {
    std::vector<std::string> activated;
    std::vector<std::pair<std::string, bool>> toggled;
};

// Both handlers write into calls by reference, so calls has to live for as long as a handler can
// still run, including one that is waiting in the loop.
void recordHotspotCalls(VpnHotspotListView& view, HotspotCalls& calls)
{
    view.hotspotActivatedHandler = [&calls](const RyString& id) { calls.activated.push_back(id.toStdString()); };
    view.hotspotToggleHandler = [&calls](const RyString& id, bool on) {
        calls.toggled.emplace_back(id.toStdString(), on);
    };
}

// One row of the model painted by the delegate into a {0, 0, width, 60}
// cell, recorded.
std::vector<std::string> recordHotspotRow(VpnHotspotItemDelegate& delegate, const VpnHotspotListModel& model,
                                          int row, int width)
{
    // No surface or font is needed here: the painter keeps a line of text per drawing call, and
    // the tests search those lines for call names and texts.
    RecordingPainter painter;
    RyItemPaintOption option;
    option.rect = RyRect(0, 0, width, 60);
    delegate.paint(&painter, option, model.index(row, 0));
    return painter.lines();
}

// Counts the lines that begin with "drawText". rfind with position 0 can match at the start alone,
// so the word further along in a line does not count.
int countHotspotTexts(const std::vector<std::string>& lines)
{
    int n = 0;
    for (const std::string& line : lines)
        n += line.rfind("drawText", 0) == 0 ? 1 : 0;
    return n;
}

bool hotspotLinesContain(const std::vector<std::string>& lines, const std::string& part)
{
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos)
            return true;
    return false;
}

// Counts its repaint requests.
class RepaintCountingHotspotView : public VpnHotspotListView {
public:
    // Counts first and then forwards to the base class, so the view still repaints as usual while
    // the test looks on.
    void update() override
    {
        ++updates;
        VpnHotspotListView::update();
    }
    int updates = 0;
};

// The ten spinner frames in order. The frame shown for a count is the count modulo 10, so count 10
// shows entry 0 again.
const char* const kHotspotBrailleFrames[10] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

}  // namespace

TEST(VpnHotspotListTest, FillReadsTheCatalogueLeniently)
{
    // The rules behind the cases: ownerLabel wins over owner, and subnet and user are joined by "
    // |  " only when both exist. A missing name falls back to the id and a missing id to the name.
    // With neither, the id stays empty and equals an empty selectedId and activeId, so that row
    // counts as both selected and active. Numbers and null become text, so 1.5 turns into
    // "1.500000". Being active beats being pending: with both ids "a" the row is active and not
    // connecting.
    const HotspotFillCase cases[] = {
        {"id, name, subnet and both owners",
         R"([{"id":"v1","name":"Office","subnet":"10.44.0.0/24","ownerLabel":"Ann","owner":"ann@x"}])", "", "v9",
         "",
         {{"v1", "Office", "10.44.0.0/24  |  User Ann", false, false, false}}},
        {"the name stands in for the id", R"([{"name":"Lab"}])", "Lab", "", "", {{"Lab", "Lab", "", true, false, false}}},
        {"neither id nor name, both ids empty", R"([{"subnet":"10.1.0.0/16"}])", "", "", "",
         {{"", "Unnamed VPN", "10.1.0.0/16", true, true, false}}},
        {"numeric, null and double ids", R"([{"id":42},{"id":null},{"id":1.5}])", "x", "x", "",
         {{"42", "42", "", false, false, false},
          {"null", "null", "", false, false, false},
          {"1.500000", "1.500000", "", false, false, false}}},
        {"owner alone", R"([{"id":"a","owner":" Bob\t"}])", "", "", "", {{"a", "a", "User Bob", false, false, false}}},
        {"texts trimmed, other types as text", " [{\"id\":\" a \\r\\n\",\"name\":true,\"subnet\":{}}]", "", "a", "",
         {{"a", "true", "", false, true, false}}},
        {"elements that are not objects are skipped", R"([1,"x",[{"id":"in"}],null,{"id":"b"}])", "b", "", "",
         {{"b", "b", "", true, false, false}}},
        {"the pending VPN connects", R"([{"id":"a"},{"id":"b"}])", "", "b", "a",
         {{"a", "a", "", false, false, true}, {"b", "b", "", false, true, false}}},
        {"a pending VPN that is active shows ON", R"([{"id":"a"}])", "", "a", "a",
         {{"a", "a", "", false, true, false}}},
    };
    for (const HotspotFillCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so no row or pending id carries over from the case before.
        VpnHotspotListModel model;
        model.pendingHotspotId = c.pending;
        int resets = 0;
        // Connected before the fill, so that its reset is counted. A fill must announce itself by
        // exactly one modelReset, however many rows it brings.
        RyObject::connectLambda(&model, &RyAbstractItemModel::modelReset, [&resets] { ++resets; });
        model.fillHotspotModel(hotspotItems(c.json), c.selectedId, c.activeId);
        EXPECT_EQ(resets, 1);
        expectHotspotRows(model, c.rows);
    }
}

TEST(VpnHotspotListTest, IndexesRolesAndRowAccess)
{
    VpnHotspotListModel model;
    // Two rows, so 0 and 1 are the valid row numbers and 2 is the first one past the end.
    fillNumberedHotspots(model, 2);
    EXPECT_EQ(model.columnCount(), 1);
    // The list is flat, yet rowCount gives the full 2 even for a valid parent. Code that walks
    // this model like a tree would therefore find rows below rows.
    EXPECT_EQ(model.rowCount(model.index(0, 0)), 2) << "the parent is not looked at";
    EXPECT_FALSE(model.index(2, 0).isValid());
    EXPECT_FALSE(model.index(-1, 0).isValid());
    EXPECT_FALSE(model.index(0, 1).isValid());
    EXPECT_FALSE(model.parent(model.index(0, 0)).isValid());
    const RyModelIndex first = model.index(0, 0);
    EXPECT_EQ(first.internalPointer(), nullptr);
    // Roles 2 and 105 lie just outside the two groups in use, 0 and 100 to 104, and must give an
    // empty value.
    EXPECT_TRUE(model.data(first, 2).isEmpty());
    EXPECT_TRUE(model.data(first, 105).isEmpty());
    // This index is built by hand because index() would refuse row 5. data() has to check the row
    // itself and not rely on where the index came from.
    EXPECT_TRUE(model.data(RyModelIndex(5, 0, nullptr, &model), 0).isEmpty());
    // The rows change through fillHotspotModel; an edit through the model interface is refused.
    EXPECT_FALSE(model.setData(first, RyAny(RyString("x"))));
    EXPECT_EQ(model.hotspotAt(-1), nullptr);
    EXPECT_EQ(model.hotspotAt(2), nullptr);
    ASSERT_NE(model.hotspotAt(1), nullptr);
    EXPECT_TRUE(model.hotspotAt(1)->active);
    const RyList<RyString> classes = model.classHierarchy();
    // Asserted before first() is called, since an empty list has no first element.
    ASSERT_FALSE(classes.isEmpty());
    EXPECT_EQ(classes.first().toStdString(), "VpnHotspotListModel");
}

TEST(VpnHotspotListTest, ViewSettingsAndRowRect)
{
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 20);
    VpnHotspotListView view;
    // These defaults fix the geometry used by the click tests: row i starts at 5 + 60 * i, so rows
    // 0, 1 and 2 start at 5, 65 and 125.
    EXPECT_EQ(view.rowHeight(), 60);
    EXPECT_EQ(view.viewportMargin(), 5);
    EXPECT_EQ(view.spacing(), 0);
    EXPECT_TRUE(view.uniformRowHeights());
    EXPECT_EQ(view.verticalScrollBarPolicy(), RyScrollBarPolicy::ScrollBarAsNeeded);
    // The view is the timer's parent and so deletes it. The timer is idle after construction;
    // whoever needs the spinner has to start it.
    ASSERT_NE(view.animationTimer, nullptr);
    EXPECT_EQ(view.animationTimer->parent(), &view);
    EXPECT_FALSE(view.animationTimer->isActive());
    EXPECT_EQ(view.animationPhase, 0u);

    // The row rectangle of the list's own defaults (margin 6, rows of 34).
    view.resize(300, 200);
    view.setViewportMargin(6);
    view.setRowHeight(34);
    view.setModel(&model);
    // 20 rows of 34 are 680 px and do not fit into a view 200 px high, so the bar shows and can be
    // moved to 50.
    ASSERT_TRUE(view.verticalScrollBar()->getVisible());
    view.verticalScrollBar()->setValue(50);
    // The y of row 3 is 6 + 3 * 34 - 50 = 58: margin, three rows above, less the scroll offset.
    // The width is 300 - 2 * 6 = 288.
    const RyRect r = view.rowRect(model.index(3, 0));
    EXPECT_EQ(r.x, 6);
    EXPECT_EQ(r.y, 58);
    EXPECT_EQ(r.width, 288) << "the scroll bar is not taken off";
    EXPECT_EQ(r.height, 34);
    const RyRect none = view.rowRect(RyModelIndex());
    EXPECT_EQ(none.x + none.y + none.width + none.height, 0);
}

TEST(VpnHotspotListTest, BadgeReleaseTogglesAfterTheEventAndElsewhereActivates)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 3);
    VpnHotspotListView view;
    view.resize(300, 400);
    view.setModel(&model);
    // Three rows of 60 and the margins need 190 of the 400 px. Without a bar the badge ends at
    // 295, which the x values below rely on.
    ASSERT_FALSE(view.verticalScrollBar()->getVisible());
    HotspotCalls calls;
    recordHotspotCalls(view, calls);

    // Row 1 (active) starts at 65; its badge ends at 300 - 5.
    EXPECT_TRUE(releaseOnHotspots(&view, 300 - 5 - 10, 65 + 30));
    // The release is already accepted here although no handler has run. A handler may thus refill
    // the model or delete the view without pulling them away from under the event being handled.
    EXPECT_TRUE(calls.toggled.empty()) << "the handler runs from the loop, after the release";
    ry::test::runPasses(app);
    ASSERT_EQ(calls.toggled.size(), 1u);
    // The flag is the opposite of the row's current state: vpn1 is active, so its badge asks for
    // off.
    EXPECT_EQ(calls.toggled[0], std::make_pair(std::string("vpn1"), false));

    // Row 0 is off: its badge asks for on.
    EXPECT_TRUE(releaseOnHotspots(&view, 300 - 5 - 38, 5 + 4));
    ry::test::runPasses(app);
    ASSERT_EQ(calls.toggled.size(), 2u);
    EXPECT_EQ(calls.toggled[1], std::make_pair(std::string("vpn0"), true));

    // Just outside the badge: the row is selected instead.
    const struct {
        int x;
        int y;
    } elsewhere[] = {{300 - 5 - 39, 65 + 30}, {300 - 5 - 10, 65 + 3}, {300 - 5 - 10, 65 + 56}, {40, 125 + 30}};
    // Together with the click above, these points pin the badge's edges. x = 257 is inside and 256
    // outside; 4 px below the row's top is inside, 3 px is not, and 56 px is already past the end.
    // The last point lies in row 2, far from its badge.
    for (const auto& p : elsewhere) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        // Cleared for each point, so the size of 1 below counts this click alone and the last
        // entry belongs to the last point.
        calls.activated.clear();
        EXPECT_TRUE(releaseOnHotspots(&view, p.x, p.y));
        ry::test::runPasses(app);
        EXPECT_EQ(calls.activated.size(), 1u);
    }
    EXPECT_EQ(calls.activated.back(), "vpn2");
    EXPECT_EQ(calls.toggled.size(), 2u);

    // Below the rows: the list view's own handling, no handler.
    calls.activated.clear();
    // The rows end at 5 + 3 * 60 = 185, so y = 300 hits none of them.
    EXPECT_FALSE(releaseOnHotspots(&view, 40, 300));
    ry::test::runPasses(app);
    EXPECT_TRUE(calls.activated.empty());
}

TEST(VpnHotspotListTest, RowsWithoutIdAndMissingHandlers)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    // Row 0 has neither id nor name and keeps an empty id; row 1 has the id "b". A handler could
    // do nothing useful with an empty id.
    model.fillHotspotModel(hotspotItems(R"([{"subnet":"x"},{"id":"b"}])"), "", "");
    VpnHotspotListView view;
    view.resize(300, 400);
    view.setModel(&model);
    HotspotCalls calls;
    recordHotspotCalls(view, calls);

    // Both places in the row are tried, the badge and the text side, because each leads to its own
    // handler.
    EXPECT_FALSE(releaseOnHotspots(&view, 300 - 15, 5 + 30)) << "a row without id goes to the list view";
    EXPECT_FALSE(releaseOnHotspots(&view, 40, 5 + 30));
    ry::test::runPasses(app);
    EXPECT_TRUE(calls.activated.empty());
    EXPECT_TRUE(calls.toggled.empty());

    // From here the clicks go to row 1, which has an id. The view must accept them even with empty
    // handlers, and must not call an empty function.
    view.hotspotToggleHandler = nullptr;
    view.hotspotActivatedHandler = nullptr;
    EXPECT_TRUE(releaseOnHotspots(&view, 300 - 15, 65 + 30)) << "swallowed without a handler";
    EXPECT_TRUE(releaseOnHotspots(&view, 40, 65 + 30));
}

TEST(VpnHotspotListTest, PostedToggleDoesNothingOnceTheViewIsGone)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 2);
    // On the heap, so the test can delete the view while its two posted calls are still waiting.
    // calls outlives the view and would record a call that came too late.
    auto* view = new VpnHotspotListView;
    view->resize(300, 400);
    view->setModel(&model);
    HotspotCalls calls;
    recordHotspotCalls(*view, calls);
    EXPECT_TRUE(releaseOnHotspots(view, 300 - 15, 5 + 30));
    EXPECT_TRUE(releaseOnHotspots(view, 40, 5 + 30));
    // No pass has run since the two releases, so both calls are still pending at this point and
    // must be dropped together with the view.
    delete view;
    ry::test::runPasses(app);
    EXPECT_TRUE(calls.toggled.empty());
    EXPECT_TRUE(calls.activated.empty());
}

TEST(VpnHotspotListTest, WithoutApplicationTheHandlerRunsAtOnce)
{
    // An application left over from elsewhere would send the call through its loop and make the
    // test check the wrong path.
    ASSERT_EQ(RyCoreApplication::instance(), nullptr);
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 2);
    VpnHotspotListView view;
    view.resize(300, 400);
    view.setModel(&model);
    HotspotCalls calls;
    recordHotspotCalls(view, calls);
    EXPECT_TRUE(releaseOnHotspots(&view, 300 - 15, 5 + 30));
    // No pass is run before this check: without a loop to post to, the handler has finished by the
    // time sendEvent returns.
    ASSERT_EQ(calls.toggled.size(), 1u);
    EXPECT_EQ(calls.toggled[0], std::make_pair(std::string("vpn0"), true));
}

TEST(VpnHotspotListTest, BadgeHitAreaFollowsTheScrollBar)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 3);
    VpnHotspotListView view;
    view.resize(300, 400);
    view.setModel(&model);
    HotspotCalls calls;
    recordHotspotCalls(view, calls);

    // x = 250 lies in the badge only once the bar takes 14 px: [243, 281).
    ASSERT_FALSE(view.verticalScrollBar()->getVisible());
    // Without the bar the badge covers x from 257 up to 295, so 250 falls on the row and activates
    // it.
    EXPECT_TRUE(releaseOnHotspots(&view, 250, 5 + 30));
    ry::test::runPasses(app);
    EXPECT_EQ(calls.activated.size(), 1u);
    EXPECT_TRUE(calls.toggled.empty());

    // 20 rows of 60 exceed the 400 px and bring up the bar. The same click at x = 250 must now
    // toggle, because the badge has moved left by the bar's 14 px.
    fillNumberedHotspots(model, 20);
    ASSERT_TRUE(view.verticalScrollBar()->getVisible());
    EXPECT_TRUE(releaseOnHotspots(&view, 250, 5 + 30));
    ry::test::runPasses(app);
    ASSERT_EQ(calls.toggled.size(), 1u);
    EXPECT_EQ(calls.toggled[0].first, "vpn0");

    // Scrolled by 50, row 1's badge moves up with it.
    view.verticalScrollBar()->setValue(50);
    // Row 1 now starts at 65 - 50 = 15, so y = 25 is 10 px into the row and within the badge's
    // height.
    EXPECT_TRUE(releaseOnHotspots(&view, 260, 65 - 50 + 10));
    ry::test::runPasses(app);
    ASSERT_EQ(calls.toggled.size(), 2u);
    EXPECT_EQ(calls.toggled[1].first, "vpn1");
    // The plain row rectangle keeps the full width.
    EXPECT_EQ(view.rowRect(model.index(1, 0)).width, 290);
}

TEST(VpnHotspotListTest, SpinnerTicksCountUnsignedAndWrap)
{
    FakeGuiPlatform platform;
    VpnHotspotListModel model;
    // vpn0 is pending and, with the empty active id passed below, nothing is active. Row 0
    // therefore connects and shows the spinner that the loop below looks for.
    model.pendingHotspotId = "vpn0";
    fillNumberedHotspots(model, 2, "");
    RepaintCountingHotspotView view;
    view.resize(300, 400);
    view.setModel(&model);

    // Any other delegate: the count still grows and the view repaints.
    view.updates = 0;
    view.advanceSpinner();
    EXPECT_EQ(view.animationPhase, 1u);
    EXPECT_EQ(view.updates, 1);

    // The view becomes the delegate's parent and deletes it, so the test keeps a plain pointer and
    // must not free it.
    auto* delegate = new VpnHotspotItemDelegate;
    view.setItemDelegate(delegate);
    EXPECT_EQ(delegate->parent(), &view);
    EXPECT_EQ(delegate->animationPhase, 0u) << "the delegate takes the count only on a tick";
    // The frame is the count after the tick modulo 10: 0x80000000 is 2147483648 and gives frame 8,
    // 0xFFFFFFFF is 4294967295 and gives 5. A signed count would turn negative at 0x80000000 and
    // with it the remainder used as an index. At the wrap the sequence jumps from frame 5 to 0.
    const struct {
        std::uint32_t before;
        std::uint32_t after;
        int frame;
    } ticks[] = {{0u, 1u, 1}, {8u, 9u, 9}, {9u, 10u, 0}, {0x7FFFFFFFu, 0x80000000u, 8},
                 {0xFFFFFFFEu, 0xFFFFFFFFu, 5}, {0xFFFFFFFFu, 0u, 0}};
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.before);
        // The count is set directly, so a tick at the far end of the range needs no billions of
        // ticks before it.
        view.animationPhase = t.before;
        view.advanceSpinner();
        EXPECT_EQ(view.animationPhase, t.after);
        EXPECT_EQ(delegate->animationPhase, t.after);
        // Painting the connecting row shows that the count reaches the picture and is not merely
        // stored in the delegate.
        const std::vector<std::string> lines = recordHotspotRow(*delegate, model, 0, 300);
        EXPECT_TRUE(hotspotLinesContain(lines, kHotspotBrailleFrames[t.frame])) << "frame " << t.frame;
    }
    for (int i = 0; i < 10; ++i)
        EXPECT_STREQ(VpnHotspotItemDelegate::spinnerFrameText(static_cast<std::uint32_t>(i)), kHotspotBrailleFrames[i]);
}

TEST(VpnHotspotListTest, AnimationTimerDrivesTheTick)
{
    RyCoreApplication app;
    FakeGuiPlatform platform;
    VpnHotspotListView view;
    auto* delegate = new VpnHotspotItemDelegate;
    view.setItemDelegate(delegate);
    // Started by hand, because a new view leaves its timer idle. The delegate is already
    // installed, so it receives the count from the first tick on.
    view.animationTimer->start();
    // Only a hang reaches the limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (view.animationPhase < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "never happened: two spinner ticks";
        app.processEvents(true);
    }
    // Stopped before the comparison, so that the last tick has set both counts and no new one is
    // due.
    view.animationTimer->stop();
    EXPECT_EQ(delegate->animationPhase, view.animationPhase);
}

TEST(VpnHotspotListTest, NarrowRowsDrawNoTexts)
{
    VpnHotspotListModel model;
    fillNumberedHotspots(model, 1);
    VpnHotspotItemDelegate delegate;
    // The limit is a cell width of 60. Below it the badge text is the one text left; from 60 on
    // the name and the detail join it. The detail counts as a drawing call here although it is
    // empty for these rows.
    const struct {
        int width;
        int texts;
    } cases[] = {{59, 1}, {40, 1}, {60, 3}, {300, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::vector<std::string> lines = recordHotspotRow(delegate, model, 0, c.width);
        EXPECT_EQ(countHotspotTexts(lines), c.texts);
        EXPECT_TRUE(hotspotLinesContain(lines, "fillRoundedRect ")) << "the card is drawn";
        EXPECT_TRUE(hotspotLinesContain(lines, "fillRoundedRectCorners ")) << "the badge is drawn";
    }
    // A fresh recorder, so that anything it holds comes from the two calls below. An invalid index
    // and a null painter must both end the painting before the first drawing call.
    RecordingPainter painter;
    RyItemPaintOption option;
    option.rect = RyRect(0, 0, 300, 60);
    delegate.paint(&painter, option, RyModelIndex());
    delegate.paint(nullptr, option, model.index(0, 0));
    EXPECT_TRUE(painter.lines().empty());
    // The hint fixes the height alone, at the view's row height of 60. A width of 0 makes no
    // demand, and rows take their width from the view.
    const RySize hint = delegate.sizeHint(option, model.index(0, 0));
    EXPECT_EQ(hint.width, 0);
    EXPECT_EQ(hint.height, 60);
}

namespace {

// Row `row` of `model` painted at {0, 0, width, 60} on a black surface.
std::unique_ptr<ry::test::RelationCanvas> paintHotspotRow(VpnHotspotItemDelegate& delegate,
                                                          const VpnHotspotListModel& model, int row, int width,
                                                          std::uint32_t frame = 0)
{
    auto canvas = std::make_unique<ry::test::RelationCanvas>(width, 60);
    EXPECT_TRUE(canvas->valid());
    // Set on each call, because one delegate paints several canvases in a test and would otherwise
    // keep the frame of the call before.
    delegate.setSpinnerFrame(frame);
    canvas->paint([&](RyPainter& painter) {
        RyItemPaintOption option;
        // The cell starts at the canvas's origin, so coordinates inside the row can be used
        // directly as pixel positions.
        option.rect = RyRect(0, 0, width, 60);
        delegate.paint(&painter, option, model.index(row, 0));
    });
    return canvas;
}

// The expected colours are written out here and not taken from the delegate, so a changed colour
// there fails the comparisons. They are matched with a tolerance.
constexpr RyPaintColor kHotspotTestCard(16, 31, 40);
constexpr RyPaintColor kHotspotTestSelected(33, 57, 68);
constexpr RyPaintColor kHotspotTestAccent(220, 154, 84);
constexpr RyPaintColor kHotspotTestBorder(40, 63, 73);
constexpr RyPaintColor kHotspotTestOn(46, 120, 78);
constexpr RyPaintColor kHotspotTestOff(124, 57, 57);
constexpr RyPaintColor kHotspotTestAmber(140, 110, 40);

}  // namespace

TEST(VpnHotspotListTest, CardFillBorderAndBadgeColours)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    // Declared before the delegate and the model and therefore destroyed after them, so the pinned
    // fonts stay in place for all the painting in the test.
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnHotspotItemDelegate delegate;
    VpnHotspotListModel model;
    model.pendingHotspotId = "c";
    // Row 0 is active, row 1 is selected and off, row 2 is pending. Selection decides the card's
    // fill and border, the VPN's state decides the badge, so the three rows keep the two apart.
    model.fillHotspotModel(hotspotItems(R"([{"id":"on"},{"id":"off"},{"id":"c"}])"), "off", "on");
    const int w = 300;
    const struct {
        int row;
        RyPaintColor fill;
        RyPaintColor border;
        RyPaintColor badge;
    } cases[] = {{0, kHotspotTestCard, kHotspotTestBorder, kHotspotTestOn}, {1, kHotspotTestSelected, kHotspotTestAccent, kHotspotTestOff},
                 {2, kHotspotTestCard, kHotspotTestBorder, kHotspotTestAmber}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const auto canvas = paintHotspotRow(delegate, model, c.row, w);
        // The card's fill 3 px inside its left, top and bottom edges.
        EXPECT_TRUE(canvas->near(3, 30, c.fill, 2));
        EXPECT_TRUE(canvas->near(150, 4 + 3, c.fill, 2));
        EXPECT_TRUE(canvas->near(150, 56 - 1 - 3, c.fill, 2));
        // The 1 px border lies inside the card's top and left edges.
        EXPECT_TRUE(canvas->near(150, 4, c.border, 8));
        EXPECT_TRUE(canvas->near(0, 30, c.border, 8));
        // Outside the card: the background.
        EXPECT_TRUE(canvas->near(150, 2, RyPaintColor(0, 0, 0), 2));
        // The badge above its text and right of it: (w - 20, 30) itself lies
        // on the ink of "OFF".
        EXPECT_TRUE(canvas->near(w - 20, 10, c.badge, 2));
        EXPECT_TRUE(canvas->near(w - 5, 30, c.badge, 2));
        // Its left edge at w - 39 (±1) on a line clear of the text.
        int left = -1;
        // Walks right from the middle of the row to the first pixel in the badge's colour. If
        // there is none, left stays -1 and the comparison with 261 fails.
        for (int x = w / 2; x < w; ++x) {
            if (canvas->near(x, 10, c.badge, 20)) {
                left = x;
                break;
            }
        }
        EXPECT_NEAR(left, w - 39, 1);
    }
}

TEST(VpnHotspotListTest, BadgeTextIsWhiteAndCentred)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnHotspotItemDelegate delegate;
    VpnHotspotListModel model;
    model.fillHotspotModel(hotspotItems(R"([{"id":"on"},{"id":"off"}])"), "", "on");
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(row);
        const RyPaintColor badge = row == 0 ? kHotspotTestOn : kHotspotTestOff;
        const auto canvas = paintHotspotRow(delegate, model, row, 300);
        // Inside the badge's rounded corners.
        const RyRect inner(264, 10, 32, 40);
        // Ink is whatever differs clearly from the badge's colour, so the box encloses the text.
        // Its centre must be the badge's own: 261 + 19 = 280 across and 30 down.
        const RyRect ink = canvas->inkBox(inner, badge, 60);
        // An empty box would have a centre too, and comparing it would say nothing about the text.
        ASSERT_GT(ink.width, 0);
        EXPECT_NEAR(ink.x + ink.width / 2.0, 261 + 19, 2.0);
        EXPECT_NEAR(ink.y + ink.height / 2.0, 30, 2.0);
        int count = 0;
        // Mostly covered pixels: at least 80 % of the way from the badge.
        const int full = std::max({255 - badge.red, 255 - badge.green, 255 - badge.blue});
        const ry::test::RelationCanvas::Colour mean = canvas->meanInk(inner, badge, full * 8 / 10, &count);
        ASSERT_GT(count, 0);
        EXPECT_NEAR(mean.red, 255, 10);
        EXPECT_NEAR(mean.green, 255, 10);
        EXPECT_NEAR(mean.blue, 255, 10);
    }
}

TEST(VpnHotspotListTest, NameAndDetailStayInTheirRectangles)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnHotspotItemDelegate delegate;
    VpnHotspotListModel model;
    // Row 0 tests the name's clipping with a text too long for the card, row 1 does the same for
    // the detail.
    model.fillHotspotModel(
        hotspotItems(R"([{"id":"a","name":"A very long VPN name that cannot fit into the card at all"},)"
                     R"({"id":"b","name":" ","subnet":"10.44.0.0/24 and a detail line long enough to be clipped"}])"),
        "", "");
    const int w = 300;
    const int badgeX = w - 39;
    // Starts inside the card's 1 px border and ends where the badge begins at 261, so neither of
    // them counts as ink.
    const RyRect textArea(1, 5, badgeX - 1, 50);

    const auto named = paintHotspotRow(delegate, model, 0, w);
    const RyRect name = named->inkBox(textArea, kHotspotTestCard, 40);
    ASSERT_GT(name.width, 0) << "the name leaves ink";
    EXPECT_GE(name.x, 12);
    EXPECT_GE(name.y, 12);
    EXPECT_LE(name.y + name.height, 12 + 22);
    // The upper bound of 253 alone would also pass for a short text. The lower bound after it,
    // 231, shows that the name really runs up to the clip.
    EXPECT_LE(name.x + name.width, badgeX - 8) << "clipped before the badge";
    EXPECT_GT(name.x + name.width, badgeX - 30) << "the long name reaches the clip";
    int count = 0;
    // The name's colour is up to 225 away from the card's, so a threshold of 180 keeps the
    // well-covered pixels and leaves out the soft edges of the glyphs.
    const ry::test::RelationCanvas::Colour mean = named->meanInk(textArea, kHotspotTestCard, 180, &count);
    ASSERT_GT(count, 0);
    EXPECT_NEAR(mean.red, 241, 10);
    EXPECT_NEAR(mean.green, 245, 10);
    EXPECT_NEAR(mean.blue, 246, 10);

    // The name "VPN b" is the id; its detail sits below it.
    const auto detailed = paintHotspotRow(delegate, model, 1, w);
    // The search starts at y = 34, where the name's rectangle of 12 + 22 ends, so ink of the name
    // is not taken for the detail.
    const RyRect detail = detailed->inkBox(RyRect(1, 34, badgeX - 1, 20), kHotspotTestCard, 40);
    ASSERT_GT(detail.width, 0);
    EXPECT_GE(detail.x, 12);
    EXPECT_GE(detail.y, 34);
    EXPECT_LE(detail.y + detail.height, 34 + 14);
    EXPECT_LE(detail.x + detail.width, badgeX - 8);

    // A 59 px row: card and badge, no text left of the badge.
    const auto narrow = paintHotspotRow(delegate, model, 0, 59);
    // In a 59 px row the badge begins at 59 - 39 = 20. The area covers x from 2 up to 20, between
    // the card's border and the badge, and must show nothing but the card.
    const RyRect none = narrow->inkBox(RyRect(2, 6, 59 - 39 - 2, 48), kHotspotTestCard, 40);
    EXPECT_EQ(none.width, 0);
}

TEST(VpnHotspotListTest, SpinnerFramesDifferAndCycle)
{
    const std::string missing = ry::test::missingFontPackage();
    if (!missing.empty())
        GTEST_SKIP() << "font not installed: " << missing;
    ry::test::PinnedFonts pinned(RY_TEST_FONTS_CONF);
    ASSERT_TRUE(pinned.started()) << pinned.error();
    VpnHotspotItemDelegate delegate;
    VpnHotspotListModel model;
    model.pendingHotspotId = "c";
    model.fillHotspotModel(hotspotItems(R"([{"id":"c"}])"), "", "");
    const int w = 200;
    const RyRect badge(w - 39, 5, 38, 50);
    std::vector<std::vector<bool>> masks;
    // Eleven frames for ten pictures: frame 10 is there to be compared with frame 0.
    for (std::uint32_t frame = 0; frame <= 10; ++frame) {
        const auto canvas = paintHotspotRow(delegate, model, 0, w, frame);
        EXPECT_TRUE(canvas->near(w - 20, 8, kHotspotTestAmber, 2)) << "amber while connecting";
        // The mask notes for each pixel whether it is ink, which lets two frames be compared by
        // shape without regard to small colour differences.
        masks.push_back(canvas->inkMask(badge, kHotspotTestAmber, 60));
        bool any = false;
        for (bool ink : masks.back())
            any = any || ink;
        // A frame that drew nothing could still differ from the other nine, so the comparison
        // below would not notice it.
        EXPECT_TRUE(any) << "frame " << frame << " leaves ink";
    }
    // Compares each pair once. Two equal frames would look like a pause in the turning spinner.
    for (int a = 0; a < 10; ++a)
        for (int b = a + 1; b < 10; ++b)
            EXPECT_NE(masks[a], masks[b]) << "frames " << a << " and " << b;
    // The frame number wraps after ten, and painting the same frame twice gives the same shape.
    EXPECT_EQ(masks[10], masks[0]);
}
