// GridTestModel: a flat table for the header and table view tests. Cell
// (r, c) shows "r,c" and has the tool tip "tip r,c"; the internal pointer of
// every cell of a row is that row's own token, which follows the row through
// sort() (descending or ascending by the row's current number), so views
// that re-find cells by pointer can be checked. Horizontal header data is
// set per section; every headerData call is counted.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"

#include <map>
#include <memory>
#include <vector>

class GridTestModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(GridTestModel, RyAbstractItemModel)

    GridTestModel(int rows, int columns);
    ~GridTestModel() override;

    // Emits "modelReset"; the row tokens of kept rows stay.
    void setShape(int rows, int columns);
    void setHeaderText(int section, int role, const RyString& text);
    // flags() answers Valid | Enabled, plus Editable for this column (-1:
    // none).
    void setEditableColumn(int column) { editableColumn_ = column; }
    // The token carried by the indexes of row `row`.
    void* rowToken(int row) const;

    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;
    bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit) override;
    RyAny headerData(int section, int orientation, int role = RyItemRole::Display) const override;
    // Reverses the rows for Descending, restores the original order for
    // Ascending; "modelReset".
    void sort(int column, int order = RySortOrder::Ascending) override;
    int flags(const RyModelIndex& index) const override;

    mutable int headerDataCalls = 0;
    int sortCalls = 0;
    int lastSortColumn = -1;
    int lastSortOrder = -1;
    // Texts written through setData, by (row, column).
    std::map<std::pair<int, int>, RyString> written;

private:
    struct RowToken {
        int original = 0;
    };
    std::vector<std::unique_ptr<RowToken>> rows_;
    int columns_;
    int editableColumn_ = -1;
    std::map<std::pair<int, int>, RyString> header_;
};
