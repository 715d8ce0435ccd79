/*
 * Checks which signals a selection model emits for each operation, in which order, and what
 * current index, anchor and selection remain afterwards. Tests bring the model into a state first
 * and attach a recorder after that, so just the signals of the operation under test are seen. The
 * common order is the current index, then the selection, then the model, and slots of the first
 * signal still see the old selection. The last test deletes the selection model from inside such a
 * slot, which means an operation must not touch its own members after that signal without checking
 * that it still exists.
 */
#include "core/gui/itemviews/RyItemSelectionModel.h"

#include "../../../support/gui/FlatNullPointerModel.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

// Connects the three signals to one recorder, so their order relative to each other is kept. Call
// it after the set-up, or the signals of the set-up are recorded too.
void recordSelection(SignalRecorder& recorder, RyItemSelectionModel& selection)
{
    recorder.record(&selection, "currentChanged", &RyItemSelectionModel::currentChanged);
    recorder.record(&selection, "selectionChanged", &RyItemSelectionModel::selectionChanged);
    recorder.record(&selection, "modelChanged", &RyItemSelectionModel::modelChanged);
}

// Reads an argument of "currentChanged": 0 is the new index, 1 the previous one. The any_cast
// throws if the signal carried another type.
RyModelIndex currentArg(const SignalRecorder& recorder, int which)
{
    return std::any_cast<RyModelIndex>(recorder.argsOf("currentChanged")[static_cast<std::size_t>(which)]);
}

TEST(RyItemSelectionModelTest, EdgeCasesEmitInOrder)
{
    FlatNullPointerModel model({{"a"}, {"b"}, {"c"}}, 1);
    FlatNullPointerModel other({{"x"}}, 1);
    const RyModelIndex a = model.index(0, 0);
    const RyModelIndex b = model.index(1, 0);

    struct Case {
        const char* name;
        std::function<void(RyItemSelectionModel&)> setup;
        std::function<void(RyItemSelectionModel&)> act;
        std::vector<RyString> signals;
        RyModelIndex current;
        RyModelIndex anchor;
        RyList<RyModelIndex> selection;
    };
    // The second argument of setCurrentIndex replaces the selection with the index, the third
    // moves the anchor. Repeating a current index that is already the sole selection returns
    // early: no signal, and the anchor stays invalid although the call asked to move it. With two
    // indexes selected the call does its work and emits both signals, even though the current
    // index is unchanged.
    const Case cases[] = {
        {"invalid current clears the selection",
         [&](RyItemSelectionModel& s) {
             s.setCurrentIndex(a, true, true);
             s.select(b, true);
         },
         [&](RyItemSelectionModel& s) { s.setCurrentIndex(RyModelIndex(), true, true); },
         {"currentChanged", "selectionChanged"}, RyModelIndex(), RyModelIndex(), {}},
        {"current already the only selected index",
         [&](RyItemSelectionModel& s) { s.setCurrentIndex(a, true, false); },
         [&](RyItemSelectionModel& s) { s.setCurrentIndex(a, true, true); },
         {}, a, RyModelIndex(), {a}},
        {"current with two selected shrinks to it",
         [&](RyItemSelectionModel& s) {
             // This sets the anchor to a. The tested call passes false for the anchor, so a must
             // still be there afterwards.
             s.setCurrentIndex(a, true, true);
             s.select(b, true);
         },
         [&](RyItemSelectionModel& s) { s.setCurrentIndex(a, true, false); },
         {"currentChanged", "selectionChanged"}, a, a, {a}},
        {"select of a selected index",
         [&](RyItemSelectionModel& s) { s.select(a, true); },
         [&](RyItemSelectionModel& s) {
             // Neither call changes anything, since a is already selected and b is not, so both
             // must be silent. setSelectedIndexes differs: it emits even when an empty list
             // replaces an empty one.
             s.select(a, true);
             s.select(b, false);
         },
         {}, RyModelIndex(), RyModelIndex(), {a}},
        {"clear on a fresh model", [](RyItemSelectionModel&) {}, [](RyItemSelectionModel& s) { s.clear(); }, {},
         RyModelIndex(), RyModelIndex(), {}},
        {"setModel on a fresh model", [](RyItemSelectionModel&) {},
         [&](RyItemSelectionModel& s) { s.setModel(&other); }, {"modelChanged"}, RyModelIndex(), RyModelIndex(), {}},
        {"setSelectedIndexes with nothing still emits", [](RyItemSelectionModel&) {},
         [](RyItemSelectionModel& s) { s.setSelectedIndexes({}); }, {"selectionChanged"}, RyModelIndex(),
         RyModelIndex(), {}},
        {"current without clearAndSelect keeps the selection",
         [&](RyItemSelectionModel& s) { s.select(b, true); },
         [&](RyItemSelectionModel& s) { s.setCurrentIndex(a, false, true); }, {"currentChanged"}, a, a, {b}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh selection model for each row keeps the cases independent, while the indexes stay
        // valid because the item model is shared.
        RyItemSelectionModel selection(&model);
        c.setup(selection);
        SignalRecorder recorder;
        recordSelection(recorder, selection);
        c.act(selection);
        // Both ways of connecting, by name and by key, must deliver the same signals in the same
        // order.
        EXPECT_EQ(recorder.names(SignalRecorder::Path::ByName), c.signals);
        EXPECT_EQ(recorder.names(SignalRecorder::Path::ByKey), c.signals);
        EXPECT_EQ(selection.currentIndex(), c.current);
        EXPECT_EQ(selection.anchorIndex(), c.anchor);
        EXPECT_EQ(selection.selectedIndexes(), c.selection);
    }
}

TEST(RyItemSelectionModelTest, CurrentChangedCarriesBothIndexesAndSeesTheOldSelection)
{
    FlatNullPointerModel model({{"a"}, {"b"}}, 1);
    const RyModelIndex a = model.index(0, 0);
    const RyModelIndex b = model.index(1, 0);
    RyItemSelectionModel selection(&model);
    selection.setCurrentIndex(a, true, true);
    SignalRecorder recorder;
    recordSelection(recorder, selection);
    RyList<RyModelIndex> seen;
    // The slot copies the selection while the signal is being emitted. It finds a, the old
    // selection, because the new one is stored after "currentChanged".
    RyObject::connectWithContext(&selection, &RyItemSelectionModel::currentChanged, &recorder,
                                 [&](const RyModelIndex&, const RyModelIndex&) { seen = selection.selectedIndexes(); });

    selection.setCurrentIndex(b, true, true);
    EXPECT_EQ(currentArg(recorder, 0), b);
    EXPECT_EQ(currentArg(recorder, 1), a);
    EXPECT_EQ(seen, RyList<RyModelIndex>{a});
    EXPECT_EQ(selection.selectedIndexes(), RyList<RyModelIndex>{b});

    recorder.clear();
    // Clearing reports an invalid index as the new current one and b as the previous one.
    selection.clear();
    EXPECT_EQ(recorder.names(), (std::vector<RyString>{"currentChanged", "selectionChanged"}));
    EXPECT_EQ(currentArg(recorder, 0), RyModelIndex());
    EXPECT_EQ(currentArg(recorder, 1), b);
}

TEST(RyItemSelectionModelTest, ToggleTwiceRestoresTheSelection)
{
    FlatNullPointerModel model({{"a"}, {"b"}}, 1);
    RyItemSelectionModel selection(&model);
    selection.select(model.index(0, 0), true);
    // The copy is compared after two toggles of another index: the first adds it, the second
    // removes it, and each emits once. An invalid index is ignored without a signal.
    const RyList<RyModelIndex> before = selection.selectedIndexes();
    SignalRecorder recorder;
    recordSelection(recorder, selection);
    selection.toggle(model.index(1, 0));
    EXPECT_TRUE(selection.isSelected(model.index(1, 0)));
    selection.toggle(model.index(1, 0));
    EXPECT_EQ(recorder.count("selectionChanged"), 2);
    EXPECT_EQ(selection.selectedIndexes(), before);
    selection.toggle(RyModelIndex());
    EXPECT_EQ(recorder.count("selectionChanged"), 2);
}

TEST(RyItemSelectionModelTest, SetSelectedIndexesStoresWhatItIsGiven)
{
    FlatNullPointerModel model({{"a"}}, 1);
    RyItemSelectionModel selection(&model);
    const RyModelIndex a = model.index(0, 0);
    // The list is stored as given, with the invalid index and the duplicate. isSelected still
    // answers false for an invalid index, so being in the list is not enough.
    const RyList<RyModelIndex> given{RyModelIndex(), a, a};
    selection.setSelectedIndexes(given);
    EXPECT_EQ(selection.selectedIndexes(), given);
    EXPECT_FALSE(selection.isSelected(RyModelIndex()));
    EXPECT_TRUE(selection.isSelected(a));
}

TEST(RyItemSelectionModelTest, SetModelClearsThenAnnouncesTheModelLast)
{
    FlatNullPointerModel model({{"a"}}, 1);
    FlatNullPointerModel other({{"x"}}, 1);
    RyItemSelectionModel selection(&model);
    selection.setCurrentIndex(model.index(0, 0), true, true);
    SignalRecorder recorder;
    recordSelection(recorder, selection);
    // Setting the model already in use does nothing, so current index and selection survive.
    // Another model first clears both, since the old indexes belong to the previous model, and is
    // announced last, when the state is already empty.
    selection.setModel(&model);
    EXPECT_TRUE(recorder.entries().empty());
    selection.setModel(&other);
    EXPECT_EQ(recorder.names(), (std::vector<RyString>{"currentChanged", "selectionChanged", "modelChanged"}));
    EXPECT_EQ(selection.model(), &other);
    EXPECT_FALSE(selection.currentIndex().isValid());
    EXPECT_FALSE(selection.anchorIndex().isValid());
}

}  // namespace

// A view deleting itself from "currentChanged" takes its child selection
// model along; the operation in progress stops there (ASan).
TEST(RyItemSelectionModelTest, SlotDeletingTheModelEndsTheOperation)
{
    FlatNullPointerModel model({{"a"}, {"b"}}, 1);
    const std::vector<std::function<void(RyItemSelectionModel&)>> operations = {
        [&](RyItemSelectionModel& s) { s.setCurrentIndex(model.index(1, 0), true, true); },
        [&](RyItemSelectionModel& s) { s.clear(); },
        [&](RyItemSelectionModel& s) { s.setModel(nullptr); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(i);
        RyObject owner;
        auto* selection = new RyItemSelectionModel(&model, &owner);
        // A valid current index is needed, because clear and setModel emit "currentChanged" only
        // if there is one to give up. Without it the slot would never run.
        selection->setCurrentIndex(model.index(0, 0), true, true);
        RyObject receiver;
        int calls = 0;
        RyObject::connectWithContext(selection, &RyItemSelectionModel::currentChanged, &receiver,
                                     [&](const RyModelIndex&, const RyModelIndex&) {
                                         ++calls;
                                         delete selection;
                                     });
        operations[i](*selection);
        // One call shows that the slot ran and that nothing was emitted again after the deletion.
        // The empty child list shows that the deleted object left its owner, which would otherwise
        // delete it a second time.
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(owner.children().isEmpty());
    }
}
