/*
 * Supplies the defaults that let a minimal model be read-only, without headers or sorting, and
 * emits the two change signals. A subclass has to call dataChanged or modelReset itself after
 * altering its data.
 */
#include "core/gui/itemviews/RyAbstractItemModel.h"

RyAbstractItemModel::RyAbstractItemModel(RyObject* parent) : RyObject(parent) {}

RyAbstractItemModel::~RyAbstractItemModel() = default;

bool RyAbstractItemModel::setData(const RyModelIndex& /*index*/, const RyAny& /*value*/, int /*role*/)
{
    return false;
}

RyAny RyAbstractItemModel::headerData(int /*section*/, int /*orientation*/, int /*role*/) const
{
    return RyAny();
}

void RyAbstractItemModel::sort(int /*column*/, int /*order*/) {}

int RyAbstractItemModel::flags(const RyModelIndex& index) const
{
    return index.isValid() ? RyItemFlag::Valid | RyItemFlag::Enabled : 0;
}

void RyAbstractItemModel::dataChanged(const RyModelIndex& topLeft, const RyModelIndex& bottomRight)
{
    // The name is a plain string that a rename of the method would not carry along, while the key
    // follows the method pointer.
    emitSignalByNameAndKey("dataChanged", RySignalKey::of(&RyAbstractItemModel::dataChanged), topLeft, bottomRight);
}

void RyAbstractItemModel::modelReset()
{
    emitSignalByNameAndKey("modelReset", RySignalKey::of(&RyAbstractItemModel::modelReset));
}
