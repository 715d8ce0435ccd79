// RyAbstractItemModel: the interface through which views, delegates, the
// selection model and proxies read a tree of rows and columns.
//
// A model answers through RyModelIndex values it makes itself. Rules every
// model keeps: index() of a negative or out-of-range row or column is the
// invalid index; parent() of a top-level index is invalid; the counts with
// the invalid parent answer for the top level; data() and headerData()
// answer an empty RyAny for anything they do not serve; setData() answers
// true only when it stored the value and then announces it. Nothing throws
// out of a model call.
//
// Signals (by name, then by key): "dataChanged"(topLeft, bottomRight) when
// the cells of that rectangle changed with no row added or removed, and
// "modelReset"() for every other change. There are no row signals: whoever
// derives state from a model rebuilds it on "modelReset".
//
// Used on the thread that made it, like every object. Derived models override
// the nine operations below, whose order is kept as declared.
#pragma once

#include "core/gui/itemviews/RyItemEnums.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/object/RyObject.h"
#include "core/types/RyAny.h"

class RyAbstractItemModel : public RyObject {
public:
    RY_OBJECT_CLASS(RyAbstractItemModel, RyObject)

    explicit RyAbstractItemModel(RyObject* parent = nullptr);
    ~RyAbstractItemModel() override;

    virtual RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const = 0;
    virtual RyModelIndex parent(const RyModelIndex& index) const = 0;
    virtual int rowCount(const RyModelIndex& parent = RyModelIndex()) const = 0;
    virtual int columnCount(const RyModelIndex& parent = RyModelIndex()) const = 0;
    virtual RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const = 0;
    // False here, and nothing is emitted.
    virtual bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit);
    // An empty value here, for every section.
    virtual RyAny headerData(int section, int orientation, int role = RyItemRole::Display) const;
    // Nothing here.
    virtual void sort(int column, int order = RySortOrder::Ascending);
    // Valid + Enabled (5) for a valid index, 0 otherwise.
    virtual int flags(const RyModelIndex& index) const;

    // ---- signals ------------------------------------------------------------
    void dataChanged(const RyModelIndex& topLeft, const RyModelIndex& bottomRight);
    void modelReset();
};
