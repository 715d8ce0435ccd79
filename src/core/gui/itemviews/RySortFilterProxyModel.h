// RySortFilterProxyModel: shows a source model with rows left out by a text
// filter and, optionally, ordered by one column.
//
// The proxy owns no data: every value is read from the source. What it keeps
// is derived and built lazily: an index cache from each source cell's
// internal pointer to its source index (on the first mapping call after an
// invalidation) and one RyProxyMapping per source parent (when that parent
// is first asked for). A proxy index is {proxy row, column, the source
// cell's internal pointer, this proxy}.
//
// Sources without internal pointers. A top-level source cell whose pointer is
// null gets a tag in its place: bit 63 set (never a user-space address on
// x86-64 Linux), the proxy's 31-bit mapping generation in bits 32-62 and the
// source row + 1 in bits 0-31. A tag of the current generation maps to that
// source row; any older tag maps to the invalid index, so a stale proxy index
// never reaches another row. invalidate() and invalidateMapping() raise the
// generation. Sources must not use pointers with bit 63 set themselves.
//
// Columns map one to one: a cached source index gives the row and parent,
// the proxy index the column, so a source that uses one pointer for a whole
// row still maps every column to its own cell.
//
// Filter: fixed text (RyString::contains with the filter case sensitivity)
// or a RyRegularExpression (bounded PCRE2 search); an empty filter or an
// invalid expression accepts every row, as does a key column at or beyond
// the column count; key column -1 tests every column and the first match
// accepts. Only a row's own texts count: a rejected parent hides its
// subtree. Sort: stable, by RyString::compare of the sort-role texts at the
// sort column, read afresh for every comparison; -1 keeps source order.
//
// Signals. Every configuration change, every source "modelReset" and every
// structural doubt ends in "modelReset". A source "dataChanged" (and a
// successful setData through the proxy) rebuilds the top-level mapping at
// once: when the accepted rows and their order are unchanged and no child
// mapping holds rows, the proxy keeps its generation and emits "dataChanged"
// (first proxy row of the changed rows, column 0 .. last such row, last
// column) instead, so open editors survive an edit; otherwise it resets.
//
// Ownership: the source is not owned and may be deleted first (the proxy then
// reads as empty). Connections to the source have the proxy as receiver, so
// setSourceModel drops them from the old source and a deleted proxy is never
// called. GUI thread only. Nothing throws out of a model call.
#pragma once

#include "core/gui/itemviews/RyAbstractItemModel.h"
#include "core/gui/itemviews/RyProxyMapping.h"
#include "core/gui/itemviews/RyRegularExpression.h"
#include "core/object/RyPointer.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class RySortFilterProxyModel : public RyAbstractItemModel {
public:
    RY_OBJECT_CLASS(RySortFilterProxyModel, RyAbstractItemModel)

    explicit RySortFilterProxyModel(RyObject* parent = nullptr);
    ~RySortFilterProxyModel() override;

    // ---- configuration (each change ends in invalidate) ----------------------
    RyAbstractItemModel* sourceModel() const noexcept { return source_.get(); }
    // Nothing for the current source. Otherwise drops the old source's
    // connections to this proxy, connects the new one's "modelReset" and
    // "dataChanged" and invalidates. Null leaves the proxy empty.
    void setSourceModel(RyAbstractItemModel* model);
    // Nothing in fixed-text mode with an equal text; otherwise fixed-text
    // mode with this text.
    void setFilterText(const RyString& text);
    // Nothing in expression mode with an equal pattern text and valid flag.
    void setFilterRegularExpression(const RyRegularExpression& expression);
    void setFilterCaseSensitivity(int sensitivity);
    void setFilterKeyColumn(int column);
    void setFilterRole(int role);
    void setSortRole(int role);
    void setSortCaseSensitivity(int sensitivity);

    const RyString& filterText() const noexcept { return filterText_; }
    const RyRegularExpression& filterRegularExpression() const noexcept { return filterExpression_; }
    bool isExpressionMode() const noexcept { return expressionMode_; }
    int filterCaseSensitivity() const noexcept { return filterCaseSensitivity_; }
    int filterKeyColumn() const noexcept { return filterKeyColumn_; }
    int filterRole() const noexcept { return filterRole_; }
    int sortColumn() const noexcept { return sortColumn_; }
    int sortOrder() const noexcept { return sortOrder_; }
    int sortRole() const noexcept { return sortRole_; }
    int sortCaseSensitivity() const noexcept { return sortCaseSensitivity_; }

    // Drops everything derived, raises the generation, emits "modelReset".
    void invalidate();
    // Drops the cache and raises the generation; with dropRecords removes the
    // records, otherwise only empties them. Emits nothing.
    void invalidateMapping(bool dropRecords);

    // ---- mapping ---------------------------------------------------------------
    // The source index of a proxy index of this proxy; invalid for anything
    // else, for a stale tag and for a pointer the cache does not hold.
    RyModelIndex mapToSource(const RyModelIndex& proxyIndex) const;
    // The proxy index of a source index of the current source; invalid when
    // the row or one of its ancestors is filtered out.
    RyModelIndex mapFromSource(const RyModelIndex& sourceIndex) const;

    // Whether the source row passes the filter.
    bool filterAcceptsRow(int sourceRow, const RyModelIndex& sourceParent) const;
    // Whether source row a goes before source row b under the sort settings;
    // equal keys never go before each other.
    bool sortsBefore(int sourceRowA, int sourceRowB, const RyModelIndex& sourceParent = RyModelIndex()) const;
    bool lessThan(int sourceRowA, int sourceRowB, const RyModelIndex& sourceParent = RyModelIndex()) const
    {
        return sortsBefore(sourceRowA, sourceRowB, sourceParent);
    }
    // The sort-role text at (row, sort column); empty without a source, for
    // a negative sort column or an invalid cell.
    RyString sortKey(int sourceRow, const RyModelIndex& sourceParent) const;

    // ---- model interface ---------------------------------------------------
    // Model calls bring the derived state up to date, so they are const to
    // callers only; the cache and records are mutable.
    RyModelIndex index(int row, int column, const RyModelIndex& parent = RyModelIndex()) const override;
    RyModelIndex parent(const RyModelIndex& index) const override;
    // A valid parent that does not map (a stale or foreign index) has no rows.
    int rowCount(const RyModelIndex& parent = RyModelIndex()) const override;
    int columnCount(const RyModelIndex& parent = RyModelIndex()) const override;
    RyAny data(const RyModelIndex& index, int role = RyItemRole::Display) const override;
    bool setData(const RyModelIndex& index, const RyAny& value, int role = RyItemRole::Edit) override;
    RyAny headerData(int section, int orientation, int role = RyItemRole::Display) const override;
    // Stores both and invalidates, always.
    void sort(int column, int order = RySortOrder::Ascending) override;
    int flags(const RyModelIndex& index) const override;

private:
    RyModelIndex mapFromSourceInternal_(const RyModelIndex& sourceIndex) const;
    void ensureIndexCache_() const;
    void buildIndexCache_() const;
    RyProxyMapping& mappingFor_(const RyModelIndex& sourceParent) const;
    void buildMapping_(RyProxyMapping& record) const;
    std::vector<int> acceptedRows_(const RyModelIndex& sourceParent) const;
    void* pointerFor_(const RyModelIndex& sourceIndex, bool topLevel) const;
    void onSourceDataChanged_(const RyModelIndex& topLeft, const RyModelIndex& bottomRight);
    void raiseGeneration_() noexcept;

    RyPointer<RyAbstractItemModel> source_;
    bool expressionMode_ = false;
    RyString filterText_;
    RyRegularExpression filterExpression_;
    int filterCaseSensitivity_ = RyCaseSensitivity::Insensitive;
    int filterKeyColumn_ = -1;
    int filterRole_ = RyItemRole::Display;
    int sortColumn_ = -1;
    int sortOrder_ = RySortOrder::Ascending;
    int sortRole_ = RyItemRole::Display;
    int sortCaseSensitivity_ = RyCaseSensitivity::Insensitive;

    mutable bool indexCacheValid_ = false;
    mutable std::unordered_map<void*, RyModelIndex> indexCache_;
    mutable std::vector<std::unique_ptr<RyProxyMapping>> mappings_;
    std::uint32_t generation_ = 1;  // 31 bits, never 0
    // Source signals handled so far; setData compares it to learn whether
    // the source announced its own change.
    std::uint64_t sourceSignalsSeen_ = 0;
};
