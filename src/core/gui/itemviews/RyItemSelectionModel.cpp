#include "core/gui/itemviews/RyItemSelectionModel.h"

#include "core/gui/itemviews/RyAbstractItemModel.h"

RyItemSelectionModel::RyItemSelectionModel(RyAbstractItemModel* model, RyObject* parent)
    : RyObject(parent), model_(model)
{
}

RyItemSelectionModel::~RyItemSelectionModel() = default;

int RyItemSelectionModel::find_(const RyModelIndex& index) const
{
    for (std::size_t i = 0; i < selection_.size(); ++i) {
        if (selection_.at(i) == index)
            return static_cast<int>(i);
    }
    return -1;
}

bool RyItemSelectionModel::isSelected(const RyModelIndex& index) const
{
    return index.isValid() && find_(index) >= 0;
}

void RyItemSelectionModel::setSelectedIndexes(const RyList<RyModelIndex>& indexes)
{
    selection_ = indexes;
    selectionChanged();
}

void RyItemSelectionModel::select(const RyModelIndex& index, bool select)
{
    if (!index.isValid())
        return;
    const int at = find_(index);
    if (select) {
        if (at >= 0)
            return;
        selection_.append(index);
    } else {
        if (at < 0)
            return;
        selection_.removeAt(static_cast<std::size_t>(at));
    }
    selectionChanged();
}

void RyItemSelectionModel::toggle(const RyModelIndex& index)
{
    if (index.isValid())
        select(index, !isSelected(index));
}

void RyItemSelectionModel::setCurrentIndex(const RyModelIndex& index, bool clearAndSelect, bool updateAnchor)
{
    if (index == current_ && (!clearAndSelect || (selection_.size() == 1 && selection_.at(0) == index)))
        return;
    const RyModelIndex previous = current_;
    current_ = index;
    // A slot may delete this model (with the view owning it): stop then.
    const std::uint64_t self = serial();
    currentChanged(current_, previous);
    if (!RyObject::isAlive(this, self))
        return;
    bool changed = false;
    if (clearAndSelect) {
        if (!selection_.isEmpty()) {
            selection_.clear();
            changed = true;
        }
        if (index.isValid()) {
            selection_.append(index);
            changed = true;
        }
    }
    if (updateAnchor)
        anchor_ = index;
    if (changed)
        selectionChanged();
}

void RyItemSelectionModel::clear()
{
    const bool hadCurrent = current_.isValid();
    const bool hadSelection = !selection_.isEmpty();
    const RyModelIndex previous = current_;
    current_ = RyModelIndex();
    anchor_ = RyModelIndex();
    selection_.clear();
    const std::uint64_t self = serial();
    if (hadCurrent)
        currentChanged(current_, previous);
    if (hadSelection && RyObject::isAlive(this, self))
        selectionChanged();
}

void RyItemSelectionModel::setModel(RyAbstractItemModel* model)
{
    if (model == model_)
        return;
    model_ = model;
    const std::uint64_t self = serial();
    clear();
    if (RyObject::isAlive(this, self))
        modelChanged();
}

void RyItemSelectionModel::currentChanged(const RyModelIndex& current, const RyModelIndex& previous)
{
    emitSignalByNameAndKey("currentChanged", RySignalKey::of(&RyItemSelectionModel::currentChanged), current,
                           previous);
}

void RyItemSelectionModel::selectionChanged()
{
    emitSignalByNameAndKey("selectionChanged", RySignalKey::of(&RyItemSelectionModel::selectionChanged));
}

void RyItemSelectionModel::modelChanged()
{
    emitSignalByNameAndKey("modelChanged", RySignalKey::of(&RyItemSelectionModel::modelChanged));
}
