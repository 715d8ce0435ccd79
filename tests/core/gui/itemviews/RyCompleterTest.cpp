// The completer: construction, the literal case-sensitive prefix filter,
// pop-up placement under a nested widget, key navigation and its signals,
// refreshForWidget, and a pop-up outliving its completer.
#include "core/gui/itemviews/RyCompleter.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/gui/widgets/RyLineEdit.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/SignalRecorder.h"
#include "../../../support/loop/LoopFixture.h"
#include "../../../support/net/SocketTestLoop.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

namespace {

// A window root holding a panel holding the edit: the edit sits two levels
// below the top-level widget.
struct CompleterFixture {
    // Panel and edit belong to their parents, so top takes them along when it is destroyed. The
    // offsets add up: 20 + 10 = 30 across and 30 + 40 = 70 down place the edit in top.
    CompleterFixture()
    {
        top.resize(500, 400);
        panel = new RyWidget(&top);
        panel->setGeometry(20, 30, 300, 200);
        edit = new RyLineEdit(panel);
        edit->setGeometry(10, 40, 120, 28);
        completer.setWidget(edit);
        recorder.record(&completer, "activated", &RyCompleter::activated);
        recorder.record(&completer, "highlighted", &RyCompleter::highlighted);
    }
    // Returns the first argument of each recorded emission of that signal, in order; any_cast
    // throws if that argument is not a RyString.
    std::vector<std::string> texts(const char* name) const
    {
        std::vector<std::string> out;
        const int n = recorder.count(name);
        for (int i = 0; i < n; ++i)
            out.push_back(std::any_cast<RyString>(recorder.argsOf(name, i)[0]).toStdString());
        return out;
    }
    // Hands the key straight to the completer, with no focus or window routing between, and checks
    // that the returned value and the event's accepted flag agree.
    bool key(std::int32_t code)
    {
        KeyEvent event(code, false, false, false, 0, false, Event::KeyPress);
        const bool handled = completer.handleKeyPress(&event);
        EXPECT_EQ(handled, event.isAccepted());
        return handled;
    }
    int currentRow() const { return completer.popupCurrentIndex().row(); }

    FakeGuiPlatform platform;
    // Made before the window and so destroyed after it: the window takes
    // the pop-up with it, and the completer has nothing left to defer.
    RyCompleter completer;
    RyWidget top;
    RyWidget* panel = nullptr;
    RyLineEdit* edit = nullptr;
    SignalRecorder recorder;
};

RyList<RyString> listOf(std::initializer_list<const char*> texts)
{
    RyList<RyString> out;
    for (const char* text : texts)
        out.append(RyString(text));
    return out;
}

}  // namespace

TEST(RyCompleterTest, Construction)
{
    FakeGuiPlatform platform;
    RyCompleter completer;
    EXPECT_EQ(completer.classHierarchy(), (RyList<RyString>{"RyCompleter", "RyObject"}));
    EXPECT_EQ(completer.widget(), nullptr);
    EXPECT_EQ(completer.model(), completer.defaultModel());
    EXPECT_EQ(completer.defaultModel()->columnCount(), 1);
    // The cast reaches RyObject::parent(), which the model's own parent(index) hides.
    EXPECT_EQ(static_cast<RyObject*>(completer.defaultModel())->parent(), &completer);
    EXPECT_EQ(static_cast<RyObject*>(completer.proxy())->parent(), &completer);
    EXPECT_EQ(completer.proxy()->sourceModel(), completer.defaultModel());
    EXPECT_EQ(completer.proxy()->filterKeyColumn(), 0);
    EXPECT_EQ(completer.proxy()->filterRole(), 0);
    EXPECT_EQ(completer.activeModel(), completer.proxy());
    EXPECT_FALSE(completer.isPopupVisible());
    EXPECT_EQ(completer.maxVisibleItems(), 8);
    // Values below 1 are stored as 1, so 0 and -3 both give 1 while 5 stays 5.
    for (const auto& [given, stored] : std::vector<std::pair<int, int>>{{0, 1}, {-3, 1}, {1, 1}, {5, 5}}) {
        completer.setMaxVisibleItems(given);
        EXPECT_EQ(completer.maxVisibleItems(), stored) << given;
    }
    // An equal sensitivity leaves the proxy alone.
    SignalRecorder proxySignals;
    proxySignals.recordByName(completer.proxy(), "modelReset");
    completer.setCaseSensitivity(completer.caseSensitivity());
    EXPECT_EQ(proxySignals.count("modelReset"), 0);
}

TEST(RyCompleterTest, FilterTableIsLiteralAndCaseSensitive)
{
    struct Case {
        const char* prefix;
        std::vector<std::string> rows;
    };
    // "a" keeps apple, a.bc and axbc but not banana, which only contains an a. "a.b" leaves out
    // axbc because the dot is literal, "(" matches nothing instead of failing as a pattern, and
    // the bar in "a.b|x" does not split it into two choices.
    const Case cases[] = {
        {"a", {"apple", "a.bc", "axbc"}}, {"A", {}}, {"a.b", {"a.bc"}}, {"(", {}},
        {"", {"apple", "banana", "a.bc", "axbc"}}, {"b", {"banana"}}, {"a.b|x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        CompleterFixture f;
        f.completer.setCandidates(listOf({"apple", "banana", "a.bc", "axbc"}));
        f.completer.setCompletionPrefix(RyString(c.prefix));
        f.completer.complete();
        std::vector<std::string> shown;
        RyAbstractItemModel* model = f.completer.activeModel();
        for (int row = 0; row < model->rowCount(); ++row)
            shown.push_back(model->data(model->index(row, 0)).toString().toStdString());
        EXPECT_EQ(shown, c.rows);
        EXPECT_EQ(f.completer.isPopupVisible(), !c.rows.empty());
    }
    // The pattern characters get a backslash; the letter and the trailing hyphen stay as they are.
    // Each backslash is written twice here because of the C++ literal.
    EXPECT_EQ(RyCompleter::escapeForRegularExpression(RyString("$()*+.?[\\]^{|}a-")).toStdString(),
              "\\$\\(\\)\\*\\+\\.\\?\\[\\\\\\]\\^\\{\\|\\}a-");
}

TEST(RyCompleterTest, PopupGeometryUnderANestedWidget)
{
    CompleterFixture f;
    RyList<RyString> many;
    for (int i = 0; i < 20; ++i)
        many.append(RyString("host" + std::to_string(i)));
    f.completer.setCandidates(many);
    // Eight of the 20 rows fit under the default limit, so the height checked below is 8 * 34 + 6
    // = 278. The top is the edit's lower edge, 70 + 28 = 98.
    f.completer.complete();
    RyListView* popup = f.completer.popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->parent(), &f.top);
    EXPECT_TRUE(popup->getVisible());
    // The edit lies at (30, 70) in the top-level widget.
    EXPECT_EQ(popup->geometry(), RyRect(30, 70 + 28, 168, 278));
    EXPECT_EQ(f.currentRow(), 0);
    EXPECT_EQ(popup->getFocusPolicy(), FocusPolicyEnum::NoFocus);

    f.edit->setGeometry(10, 40, 300, 28);
    f.completer.complete(RyRect(5, 2, 200, 20));
    // The rectangle is in the edit's coordinates: x is 30 + 5 = 35 and y is 70 + 2 + 20 = 92, its
    // lower edge. Its width 200 replaces the edit's 300, giving 200 + 18 = 218.
    EXPECT_EQ(popup->geometry(), RyRect(35, 70 + 22, 218, 278));
    f.completer.setMaxVisibleItems(1);
    f.completer.complete();
    // One row of 34 plus 6 is 40 high; without a rectangle the edit's width counts again, 300 + 18
    // = 318.
    EXPECT_EQ(popup->height(), 34 + 6);
    EXPECT_EQ(popup->width(), 318);
}

TEST(RyCompleterTest, KeysWrapMoveAndSignal)
{
    CompleterFixture f;
    f.completer.setCandidates(listOf({"one", "two", "three"}));
    EXPECT_FALSE(f.key(40)) << "any key while the pop-up was never shown";
    f.completer.complete();
    EXPECT_EQ(f.texts("highlighted"), (std::vector<std::string>{"one", "one"})) << "a real move: twice";
    f.recorder.clear();
    f.completer.complete();
    EXPECT_EQ(f.texts("highlighted"), (std::vector<std::string>{"one"})) << "no move: once";
    f.recorder.clear();

    EXPECT_TRUE(f.key(38));
    EXPECT_EQ(f.currentRow(), 2) << "Up on row 0 wraps to the last";
    EXPECT_TRUE(f.key(40));
    EXPECT_EQ(f.currentRow(), 0) << "Down on the last wraps to 0";
    EXPECT_EQ(f.texts("highlighted"), (std::vector<std::string>{"three", "three", "one", "one"}));
    f.completer.setWrapAround(false);
    // Without wrapping, Up on row 0 is still taken although the row stays.
    EXPECT_TRUE(f.key(38));
    EXPECT_EQ(f.currentRow(), 0);
    // From row 0 the three presses give rows 1, 2 and 2.
    EXPECT_TRUE(f.key(40));
    EXPECT_TRUE(f.key(40));
    EXPECT_TRUE(f.key(40));
    EXPECT_EQ(f.currentRow(), 2) << "stays on the last without wrapping";
    // A key that is not for the list is refused and leaves the pop-up open, so typing can go on
    // while the list shows.
    EXPECT_FALSE(f.key('A'));
    EXPECT_TRUE(f.completer.isPopupVisible());

    f.recorder.clear();
    EXPECT_TRUE(f.key(13));
    EXPECT_FALSE(f.completer.isPopupVisible());
    EXPECT_EQ(f.texts("activated"), (std::vector<std::string>{"three"}));
    EXPECT_FALSE(f.key(27)) << "hidden: not handled";
    f.completer.complete();
    EXPECT_TRUE(f.key(27));
    EXPECT_FALSE(f.completer.isPopupVisible());
}

TEST(RyCompleterTest, TabOnAnEmptyCompletionHidesAndEmitsNothing)
{
    CompleterFixture f;
    // The empty prefix lets both rows through and row 0, with the empty text, is current. Tab
    // therefore takes an empty completion: the key is handled, but there is no text to emit.
    f.completer.setCandidates(listOf({"", "x"}));
    f.completer.complete();
    ASSERT_TRUE(f.completer.isPopupVisible());
    f.recorder.clear();
    EXPECT_TRUE(f.key(9));
    EXPECT_FALSE(f.completer.isPopupVisible());
    EXPECT_EQ(f.recorder.count("activated"), 0);
}

TEST(RyCompleterTest, PopupActivationAccepts)
{
    CompleterFixture f;
    f.completer.setCandidates(listOf({"alpha", "beta"}));
    f.completer.complete();
    RyListView* popup = f.completer.popup();
    ASSERT_NE(popup, nullptr);
    // Row 1 of the pop-up: margin 6, rows of 34.
    MouseEvent click(Event::MouseButtonDblClick, 20, 6 + 34 + 10, RyMouseButton::Left, false, false, false);
    (void)RyObject::sendEvent(popup, &click);
    // The click at y = 50 lies 10 inside row 1, which spans 40 to 74, so "beta" is accepted and
    // not the current row 0.
    EXPECT_FALSE(f.completer.isPopupVisible());
    EXPECT_EQ(f.texts("activated"), (std::vector<std::string>{"beta"}));
}

TEST(RyCompleterTest, RefreshForWidgetNeedsFocusAndCandidates)
{
    // A focused edit runs its caret timer: on a loop of its own.
    ry::test::runInLoop([] {
        CompleterFixture f;
        f.completer.setCandidates(listOf({"alpha", "beta"}));
        // The blanks and the tab around the text must be trimmed: the prefix checked below is
        // "al", which leaves only "alpha" of the two.
        f.edit->setText(RyString("  al\t"));
        f.completer.complete();
        ASSERT_TRUE(f.completer.isPopupVisible());
        ASSERT_FALSE(f.edit->hasFocus());
        // The list is open at this point, so this shows that a refresh for an unfocused edit
        // closes it and does not just fail to open it.
        f.completer.refreshForWidget(f.edit, listOf({"alpha", "beta"}));
        EXPECT_FALSE(f.completer.isPopupVisible()) << "no focus";

        f.edit->setFocus(true);
        ASSERT_TRUE(f.edit->hasFocus());
        f.completer.refreshForWidget(f.edit, listOf({"alpha", "beta"}));
        EXPECT_TRUE(f.completer.isPopupVisible());
        EXPECT_EQ(f.completer.completionPrefix().toStdString(), "al");
        EXPECT_EQ(f.completer.completionCount(), 1);
        EXPECT_TRUE(f.edit->hasFocus()) << "showing the pop-up leaves the focus in the edit";

        f.completer.refreshForWidget(f.edit, RyList<RyString>());
        EXPECT_FALSE(f.completer.isPopupVisible()) << "an empty list";
        // The pop-up is closed already, so this shows only that a null widget is accepted and
        // opens nothing.
        f.completer.refreshForWidget(nullptr, listOf({"alpha"}));
        EXPECT_FALSE(f.completer.isPopupVisible());
        // Stops the caret timer before this loop goes.
        f.edit->clearFocus();
    });
}

TEST(RyCompleterTest, PopupOutlivingItsCompleterReachesNobody)
{
    // The pop-up is deleted later by the event loop, so the test needs a running loop to see it
    // go.
    ry::test::runInLoop([] {
        FakeGuiPlatform platform;
        RyWidget top;
        top.resize(400, 300);
        auto* edit = new RyLineEdit(&top);
        edit->setGeometry(10, 10, 120, 28);
        auto completer = std::make_unique<RyCompleter>();
        completer->setWidget(edit);
        completer->setCandidates(listOf({"alpha", "beta"}));
        completer->complete();
        // The guarded pointer turns null when the pop-up is destroyed, so the checks can follow
        // its life without touching a deleted object.
        RyPointer<RyListView> popup(completer->popup());
        ASSERT_FALSE(popup.isNull());
        // The completer goes while top and the edit live on: the pop-up is hidden at once and its
        // deletion is left to the loop.
        completer.reset();
        ASSERT_FALSE(popup.isNull()) << "deleted later, not under the caller";
        EXPECT_FALSE(popup->getVisible());
        // Row 0 spans 6 to 40, so y = 16 would activate "alpha" were the completer still there.
        // Neither this click nor the Return below may reach the destroyed completer.
        MouseEvent click(Event::MouseButtonDblClick, 20, 16, RyMouseButton::Left, false, false, false);
        (void)RyObject::sendEvent(popup.data(), &click);
        KeyEvent enter(13, false, false, false, 0, false, Event::KeyPress);
        (void)RyObject::sendEvent(popup.data(), &enter);
        // Waits while top is alive, so that the deferred deletion and not the parent's destructor
        // removes the pop-up.
        ry::test::loopUntil([&] { return popup.isNull(); }, "the pop-up's deferred deletion");
    });
}

TEST(RyCompleterTest, TopLevelDeletingThePopupLeavesItUnmade)
{
    FakeGuiPlatform platform;
    RyCompleter completer;
    {
        RyWidget top;
        auto* edit = new RyLineEdit(&top);
        completer.setWidget(edit);
        completer.setCandidates(listOf({"alpha"}));
        completer.complete();
        ASSERT_TRUE(completer.isPopupVisible());
        // The edit dies with top at the end of the block while the completer lives on, so it is
        // released first.
        completer.setWidget(nullptr);
    }
    // The window deleted the pop-up as its child; both queries must answer without one.
    EXPECT_FALSE(completer.isPopupVisible());
    EXPECT_FALSE(completer.popupCurrentIndex().isValid());
    RyWidget other;
    auto* edit = new RyLineEdit(&other);
    completer.setWidget(edit);
    // The candidates set before still hold; only the widget is new.
    completer.complete();
    ASSERT_NE(completer.popup(), nullptr);
    EXPECT_EQ(completer.popup()->parent(), &other) << "made again for the new window";
}

// Keys the window routes to the line edit reach the list first: Down then
// Return fills the edit's text through "activated" (the sign-in window's
// address field), and a key the list does not take reaches the edit.
TEST(RyCompleterTest, KeysRoutedToTheLineEditDriveTheList)
{
    CompleterFixture f;
    f.completer.setCandidates(listOf({"ada@x", "bob@x"}));
    RyObject::connectLambda(&f.completer, &RyCompleter::activated,
                            [&f](const RyString& text) { f.edit->setText(text); });
    f.completer.complete();
    ASSERT_TRUE(f.completer.isPopupVisible());
    // True only if a filter took the event and it was also marked accepted; the edit's own key
    // handler is not called here.
    const auto route = [&f](std::int32_t code) {
        KeyEvent event(code, false, false, false, 0, false, Event::KeyPress);
        // As the window's routing hands it over: the filters first.
        return RyObject::applyEventFilters(f.edit, &event) && event.isAccepted();
    };
    EXPECT_TRUE(route(40));
    EXPECT_EQ(f.currentRow(), 1);
    EXPECT_TRUE(route(13));
    EXPECT_FALSE(f.completer.isPopupVisible());
    EXPECT_EQ(f.texts("activated"), (std::vector<std::string>{"bob@x"}));
    EXPECT_EQ(f.edit->getText().toStdString(), "bob@x");

    // Another widget: the edit's keys no longer pass the list.
    ASSERT_EQ(f.edit->eventFilters().size(), 1u);
    // setWidget put one filter on the edit; moving to the panel has to take it off again, or the
    // edit's keys would still go to the list.
    f.completer.setWidget(f.panel);
    EXPECT_TRUE(f.edit->eventFilters().isEmpty());
}
