// Actions: the order of "changed", the property notify signals and
// "triggered", seen by name and by member key; and a sub-menu that dies
// before its action.
#include "core/gui/widgets/RyAction.h"
#include "core/gui/widgets/RyMenu.h"

#include "../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

namespace {

// Connects the recorder to the action's signals. Emissions made before this call are not seen, so
// it runs after a case's preparation and before the calls under test.
void recordActionSignals(SignalRecorder& recorder, RyAction& action)
{
    recorder.record(&action, "triggered", &RyAction::triggered);
    recorder.record(&action, "changed", &RyAction::changed);
    recorder.record(&action, "TextChanged", &RyAction::TextChanged);
    recorder.record(&action, "EnabledChanged", &RyAction::EnabledChanged);
    recorder.record(&action, "CheckableChanged", &RyAction::CheckableChanged);
    recorder.record(&action, "CheckedChanged", &RyAction::CheckedChanged);
    recorder.record(&action, "SeparatorChanged", &RyAction::SeparatorChanged);
}

// "name" or "name(argument)" for each entry of one path.
std::vector<std::string> actionSignalTexts(const SignalRecorder& recorder, SignalRecorder::Path path)
{
    std::vector<std::string> out;
    // Entries of the other path are skipped and the rest keep their order, so the result can be
    // compared directly with an expected sequence.
    for (const SignalRecorder::Entry& e : recorder.entries()) {
        if (e.path != path) {
            continue;
        }
        std::string text = e.name.toStdString();
        if (!e.args.empty()) {
            // The pointer form of any_cast gives null on a type mismatch instead of throwing, so
            // bool is tried first and then RyString. An argument of another type leaves just the
            // signal name, and arguments after the first are not shown.
            if (const bool* b = std::any_cast<bool>(&e.args[0])) {
                text += *b ? "(true)" : "(false)";
            } else if (const RyString* s = std::any_cast<RyString>(&e.args[0])) {
                text += "(" + s->toStdString() + ")";
            }
        }
        out.push_back(text);
    }
    return out;
}

// One row of the order table: setUp runs unrecorded, act runs recorded, and expected lists the
// signals in the order they must arrive.
struct ActionOrderCase {
    const char* name;
    std::function<void(RyAction&)> setUp;
    std::function<void(RyAction&)> act;
    std::vector<std::string> expected;
};

}  // namespace

TEST(RyActionTest, SignalOrderTable)
{
    const ActionOrderCase cases[] = {
        {"same values emit nothing", [](RyAction& a) { a.setText("Open"); },
         [](RyAction& a) {
             // Each value equals the current one: the text comes from the preparation step, the
             // others are the state of a new action.
             a.setText("Open");
             a.setEnabled(true);
             a.setCheckable(false);
             a.setChecked(false);
             a.setSeparator(false);
         },
         {}},
        {"text change", [](RyAction& a) { a.setText("Open"); }, [](RyAction& a) { a.setText("Close"); },
         {"changed", "TextChanged(Close)"}},
        {"disabled trigger", [](RyAction& a) { a.setCheckable(true), a.setEnabled(false); },
         [](RyAction& a) { a.trigger(); }, {}},
        {"checkable trigger twice", [](RyAction& a) { a.setCheckable(true); },
         [](RyAction& a) {
             // The first trigger checks the action and the second unchecks it. Each time
             // "triggered" comes last and carries the new state, so a listener sees the check
             // already changed.
             a.trigger();
             a.trigger();
         },
         {"changed", "CheckedChanged(true)", "triggered(true)", "changed", "CheckedChanged(false)",
          "triggered(false)"}},
        {"plain trigger", [](RyAction&) {}, [](RyAction& a) { a.trigger(); }, {"triggered(false)"}},
    };
    for (const ActionOrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        RyAction action("", nullptr);
        c.setUp(action);
        // Read after the preparation step, so it is the baseline for the disabled row's check
        // below.
        const bool checkedBefore = action.isChecked();
        SignalRecorder recorder;
        recordActionSignals(recorder, action);
        c.act(action);
        // Both paths are held to the same list, so listeners by name and by member key must see
        // one order.
        EXPECT_EQ(actionSignalTexts(recorder, SignalRecorder::Path::ByName), c.expected);
        EXPECT_EQ(actionSignalTexts(recorder, SignalRecorder::Path::ByKey), c.expected);
        // Only the "disabled trigger" row gets here. Its action is checkable, so a trigger that
        // toggled without emitting anything would still be caught.
        if (!action.isEnabled()) {
            EXPECT_EQ(action.isChecked(), checkedBefore);
        }
    }
}

TEST(RyActionTest, TextGivenAtConstructionIsStored)
{
    RyAction action("Open", nullptr);
    EXPECT_EQ(action.text(), RyString("Open"));
    EXPECT_TRUE(action.isEnabled());
    EXPECT_FALSE(action.hasIcon());
    EXPECT_FALSE(action.hasMenu());
}

TEST(RyActionTest, IconAndMenuSettersEmitChanged)
{
    RyAction action("Open", nullptr);
    SignalRecorder recorder;
    recordActionSignals(recorder, action);
    action.setIcon(RyImage(16, 16, 0xff112233));
    // Declared after the action, so it is destroyed first and the action briefly outlives its
    // menu.
    RyMenu menu;
    action.setMenu(&menu);
    // One comes from the icon and one from the menu; the second icon is set only after this count.
    EXPECT_EQ(recorder.count("changed"), 2);
    EXPECT_TRUE(action.hasIcon());
    EXPECT_TRUE(action.hasMenu());
    RyImage shortImage(16, 16);
    // The image keeps its 16 by 16 size but has no pixels. Setting it must replace the earlier
    // icon and read as no icon, so the size alone does not decide.
    shortImage.pixels.clear();
    action.setIcon(shortImage);
    EXPECT_FALSE(action.hasIcon());
}

TEST(RyActionTest, DestroyedSubMenuReadsAsNone)
{
    RyAction action("More", nullptr);
    // Created with new so that it can be deleted while the action is still alive.
    auto* menu = new RyMenu;
    action.setMenu(menu);
    ASSERT_TRUE(action.hasMenu());
    delete menu;
    // The action must notice the deletion by itself, as nothing calls setMenu again; a pointer
    // kept as it was would dangle here.
    EXPECT_FALSE(action.hasMenu());
    EXPECT_EQ(action.menu(), nullptr);
}
