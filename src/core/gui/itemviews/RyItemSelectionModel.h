// RyItemSelectionModel: the current index, the anchor of range selections
// and the selected indexes of one model.
//
// It does not listen to its model: after the model's "modelReset" the views
// find the current index, the anchor and the selection again themselves.
// Indexes compare by all four fields. The selection keeps the order indexes
// were added in; through select and setCurrentIndex it holds only valid,
// distinct indexes, while setSelectedIndexes stores exactly what it is given.
//
// Signals (by name, then by key): "currentChanged"(current, previous) when
// the current index is replaced, "selectionChanged"() when the selection list
// changed (and on every setSelectedIndexes), "modelChanged"() at the end of
// setModel with another model. In setCurrentIndex "currentChanged" comes
// first, so its slots still see the old selection and the old anchor. A slot
// that deletes the selection model (a view deleting itself, and with it its
// child selection model) ends the operation at that emission.
//
// The model is not owned. GUI thread only.
#pragma once

#include "core/gui/itemviews/RyModelIndex.h"
#include "core/object/RyObject.h"
#include "core/types/RyList.h"

class RyAbstractItemModel;

class RyItemSelectionModel : public RyObject {
public:
    RY_OBJECT_CLASS(RyItemSelectionModel, RyObject)

    explicit RyItemSelectionModel(RyAbstractItemModel* model = nullptr, RyObject* parent = nullptr);
    ~RyItemSelectionModel() override;

    RyAbstractItemModel* model() const noexcept { return model_; }
    RyModelIndex currentIndex() const { return current_; }
    RyModelIndex anchorIndex() const { return anchor_; }
    // Stores the anchor; no signal.
    void setAnchorIndex(const RyModelIndex& index) { anchor_ = index; }

    // False for an invalid index; else whether an equal index is selected.
    bool isSelected(const RyModelIndex& index) const;
    RyList<RyModelIndex> selectedIndexes() const { return selection_; }
    // Replaces the list with `indexes` as given and emits "selectionChanged",
    // also when nothing changed.
    void setSelectedIndexes(const RyList<RyModelIndex>& indexes);
    // Adds (select true) or removes the index; "selectionChanged" only when
    // the list changed. Nothing for an invalid index.
    void select(const RyModelIndex& index, bool select);
    // select(index, !isSelected(index)) for a valid index; nothing otherwise.
    void toggle(const RyModelIndex& index);

    // Returns at once when `index` is already current and either
    // clearAndSelect is off or exactly that index is selected (the anchor is
    // left alone then). Otherwise: stores it and emits "currentChanged";
    // with clearAndSelect the selection becomes just `index` (empty for an
    // invalid one); with updateAnchor the anchor becomes `index`; then
    // "selectionChanged" when the selection changed.
    void setCurrentIndex(const RyModelIndex& index, bool clearAndSelect, bool updateAnchor);
    // Invalidates current and anchor and empties the selection;
    // "currentChanged"(invalid, previous) only when the current index was
    // valid, then "selectionChanged" only when the list was not empty.
    void clear();
    // Nothing for the same model; otherwise stores it, clears as above and
    // emits "modelChanged" last.
    void setModel(RyAbstractItemModel* model);

    // ---- signals ------------------------------------------------------------
    void currentChanged(const RyModelIndex& current, const RyModelIndex& previous);
    void selectionChanged();
    void modelChanged();

private:
    int find_(const RyModelIndex& index) const;

    RyAbstractItemModel* model_;
    RyModelIndex current_;
    RyModelIndex anchor_;
    RyList<RyModelIndex> selection_;
};
