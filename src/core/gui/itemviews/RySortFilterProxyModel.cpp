/*
 * Turns proxy positions into source positions and back through two lazily built structures: a
 * pointer cache that leads to the source and a row list per source parent that gives the proxy
 * order. index() picks a source row from a list and stores the cell's pointer or a tag in the
 * proxy index; mapToSource() reads that back, and data(), setData(), flags() and parent() go
 * through it. The cache has to be current before a row list is taken, because rebuilding it
 * discards the lists. A changed setting drops both, while a source edit may keep them if the
 * accepted rows stay the same.
 */
#include "core/gui/itemviews/RySortFilterProxyModel.h"

#include <algorithm>

namespace {

constexpr std::uintptr_t kProxyTagBit = std::uintptr_t{1} << 63;
constexpr std::uint32_t kProxyGenerationMask = 0x7FFFFFFFu;

// Generation 1 and source row 4 give 0x8000000100000005: the top bit, 1 in the upper half and 4 +
// 1 in the lower. The row is cast to 32 bits before the addition, so a row of -1 wraps to 0
// instead of spilling into the generation bits.
void* makeProxyTag(std::uint32_t generation, int sourceRow) noexcept
{
    const std::uintptr_t value = kProxyTagBit | (static_cast<std::uintptr_t>(generation & kProxyGenerationMask) << 32) |
                                 static_cast<std::uintptr_t>(static_cast<std::uint32_t>(sourceRow) + 1u);
    return reinterpret_cast<void*>(value);
}

bool isProxyTag(const void* pointer) noexcept
{
    return (reinterpret_cast<std::uintptr_t>(pointer) & kProxyTagBit) != 0;
}

std::uint32_t proxyTagGeneration(const void* pointer) noexcept
{
    return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(pointer) >> 32) & kProxyGenerationMask);
}

// The cast to 32 bits drops the generation and the top bit, leaving row + 1; a lower half of 5
// gives row 4.
int proxyTagRow(const void* pointer) noexcept
{
    return static_cast<int>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)) - 1u);
}

}  // namespace

RySortFilterProxyModel::RySortFilterProxyModel(RyObject* parent) : RyAbstractItemModel(parent) {}

RySortFilterProxyModel::~RySortFilterProxyModel() = default;

// ---- configuration -----------------------------------------------------------

void RySortFilterProxyModel::setSourceModel(RyAbstractItemModel* model)
{
    if (model == source_.get())
        return;
    // Without the disconnect, the old source's signals would go on resetting a proxy that no
    // longer shows it.
    if (RyAbstractItemModel* old = source_.get())
        RyObject::disconnect(old, this);
    source_ = model;
    indexCacheValid_ = false;
    indexCache_.clear();
    if (model != nullptr) {
        RyObject::connectWithContext(model, &RyAbstractItemModel::modelReset, this, [this] {
            // Resets are counted as well as data changes, so a source that answers setData() with
            // a reset is not handled a second time there.
            ++sourceSignalsSeen_;
            invalidate();
        });
        RyObject::connectWithContext(model, &RyAbstractItemModel::dataChanged, this,
                                     [this](const RyModelIndex& topLeft, const RyModelIndex& bottomRight) {
                                         ++sourceSignalsSeen_;
                                         onSourceDataChanged_(topLeft, bottomRight);
                                     });
    }
    invalidate();
}

void RySortFilterProxyModel::setFilterText(const RyString& text)
{
    // The mode is part of the test: setting the same text while an expression is active must still
    // switch back and filter again.
    if (!expressionMode_ && text == filterText_)
        return;
    expressionMode_ = false;
    filterText_ = text;
    invalidate();
}

void RySortFilterProxyModel::setFilterRegularExpression(const RyRegularExpression& expression)
{
    if (expressionMode_ && expression.pattern() == filterExpression_.pattern() &&
        expression.isValid() == filterExpression_.isValid())
        return;
    expressionMode_ = true;
    filterExpression_ = expression;
    invalidate();
}

// Each generated setter stores the value before it resets, so a receiver of "modelReset" that
// reads rows already gets them under the new setting. An equal value changes nothing and leaves
// existing tags current.
#define RY_PROXY_SETTER(Name, field)                 \
    void RySortFilterProxyModel::Name(int value)     \
    {                                                \
        if (value == field)                          \
            return;                                  \
        field = value;                               \
        invalidate();                                \
    }

RY_PROXY_SETTER(setFilterCaseSensitivity, filterCaseSensitivity_)
RY_PROXY_SETTER(setFilterKeyColumn, filterKeyColumn_)
RY_PROXY_SETTER(setFilterRole, filterRole_)
RY_PROXY_SETTER(setSortRole, sortRole_)
RY_PROXY_SETTER(setSortCaseSensitivity, sortCaseSensitivity_)

#undef RY_PROXY_SETTER

void RySortFilterProxyModel::sort(int column, int order)
{
    sortColumn_ = column;
    sortOrder_ = order;
    // Nothing is sorted here; acceptedRows_() orders each parent's rows when its list is next
    // built.
    invalidate();
}

void RySortFilterProxyModel::raiseGeneration_() noexcept
{
    // The mask keeps the counter within the bits a tag can hold, so mapToSource() can compare the
    // two directly. After 0x7FFFFFFF the masked sum is 0, which is replaced by 1.
    generation_ = (generation_ + 1) & kProxyGenerationMask;
    if (generation_ == 0)
        generation_ = 1;
}

// The signal comes last because receivers may call straight back into the proxy; by then the old
// lists are gone and the old tags are out of date, so they read fresh state.
void RySortFilterProxyModel::invalidate()
{
    indexCacheValid_ = false;
    indexCache_.clear();
    mappings_.clear();
    raiseGeneration_();
    modelReset();
}

void RySortFilterProxyModel::invalidateMapping(bool dropRecords)
{
    indexCacheValid_ = false;
    indexCache_.clear();
    if (dropRecords) {
        mappings_.clear();
    } else {
        // The emptied records last only until the next ensureIndexCache_(), which clears the list
        // because the cache was marked invalid above.
        for (auto& record : mappings_) {
            record->rows.clear();
            record->built = false;
        }
    }
    raiseGeneration_();
}

// ---- derived state -------------------------------------------------------------

void RySortFilterProxyModel::ensureIndexCache_() const
{
    // Callers run this before they take a record from mappingFor_(); a rebuild clears mappings_,
    // which would leave an earlier reference dangling.
    if (indexCacheValid_)
        return;
    indexCache_.clear();
    mappings_.clear();
    if (source_.get() != nullptr)
        buildIndexCache_();
    // Set without a source too, so an empty proxy does not repeat the work before the next
    // invalidation.
    indexCacheValid_ = true;
}

void RySortFilterProxyModel::buildIndexCache_() const
{
    RyAbstractItemModel* source = source_.get();
    // Depth first in the order a recursive walk would take (a parent's cells,
    // then each child subtree in row order), kept on the heap because the
    // source tree may be deeper than a fiber stack allows.
    std::vector<RyModelIndex> pending{RyModelIndex()};
    while (!pending.empty()) {
        const RyModelIndex parent = pending.back();
        pending.pop_back();
        const int rows = source->rowCount(parent);
        const int columns = source->columnCount(parent);
        if (rows <= 0 || columns <= 0)
            continue;
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < columns; ++column) {
                const RyModelIndex cell = source->index(row, column, parent);
                // When the cells of a row share one pointer, the last column's index stays in the
                // cache. That is enough, since mapToSource() takes only the row and parent from
                // it. Rows are stored whether or not the filter accepts them.
                if (cell.isValid() && cell.internalPointer() != nullptr)
                    indexCache_[cell.internalPointer()] = cell;
            }
        }
        // Pushed from the last row to the first, so that the stack hands back row 0's subtree
        // first. Children are looked for under column 0 only.
        for (int row = rows - 1; row >= 0; --row) {
            const RyModelIndex first = source->index(row, 0, parent);
            if (first.isValid() && source->rowCount(first) > 0)
                pending.push_back(first);
        }
    }
}

// Finds the record of a source parent or adds an empty one. Records are held by unique_ptr, so a
// returned reference survives later additions to the vector, but not a clearing of it.
RyProxyMapping& RySortFilterProxyModel::mappingFor_(const RyModelIndex& sourceParent) const
{
    void* key = sourceParent.isValid() ? sourceParent.internalPointer() : nullptr;
    // A parent without a pointer must not share the top level's record, so
    // null keys also compare the parent itself.
    for (auto& record : mappings_) {
        // A non-null pointer decides alone, so parents given in different columns of a row that
        // shares one pointer get the same record.
        if (record->key == key && (key != nullptr || record->parent == sourceParent))
            return *record;
    }
    auto record = std::make_unique<RyProxyMapping>();
    record->key = key;
    record->parent = sourceParent;
    mappings_.push_back(std::move(record));
    return *mappings_.back();
}

// Works out the list from the source without touching any record, which lets
// onSourceDataChanged_() compare a fresh list with the stored one. With the texts "pear", "fig",
// "plum" and the filter "p", rows 0 and 2 pass; a descending sort on that column then gives {2, 0}
// if "plum" compares after "pear".
std::vector<int> RySortFilterProxyModel::acceptedRows_(const RyModelIndex& sourceParent) const
{
    std::vector<int> rows;
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr)
        return rows;
    const int count = source->rowCount(sourceParent);
    for (int row = 0; row < count; ++row) {
        if (filterAcceptsRow(row, sourceParent))
            rows.push_back(row);
    }
    if (sortColumn_ >= 0 && rows.size() >= 2) {
        // A stable sort keeps rows with equal keys in source order, in both directions.
        std::stable_sort(rows.begin(), rows.end(),
                         [this, &sourceParent](int a, int b) { return sortsBefore(a, b, sourceParent); });
    }
    return rows;
}

void RySortFilterProxyModel::buildMapping_(RyProxyMapping& record) const
{
    // The built flag, not an empty list, marks a finished record, so a parent whose rows were all
    // rejected is not filtered again on every call.
    if (record.built || source_.get() == nullptr)
        return;
    record.rows = acceptedRows_(record.parent);
    record.built = true;
}

// A tag holds a row but no parent, so it can stand only for a top-level cell. A child cell without
// a pointer keeps null, which the cache never holds, so mapToSource() gives the invalid index for
// it.
void* RySortFilterProxyModel::pointerFor_(const RyModelIndex& sourceIndex, bool topLevel) const
{
    if (sourceIndex.internalPointer() != nullptr || !topLevel)
        return sourceIndex.internalPointer();
    return makeProxyTag(generation_, sourceIndex.row());
}

// ---- filter and sort -----------------------------------------------------------

bool RySortFilterProxyModel::filterAcceptsRow(int sourceRow, const RyModelIndex& sourceParent) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr)
        return true;
    if (expressionMode_) {
        if (!filterExpression_.isValid() || filterExpression_.pattern().isEmpty())
            return true;
    } else if (filterText_.isEmpty()) {
        return true;
    }
    const int columns = source->columnCount(sourceParent);
    if (columns <= 0)
        return true;
    // With three columns, key column -1 tests 0 to 2 and key column 1 tests only 1. Any negative
    // value means all columns.
    const int first = filterKeyColumn_ < 0 ? 0 : filterKeyColumn_;
    const int last = filterKeyColumn_ < 0 ? columns - 1 : filterKeyColumn_;
    if (first >= columns)
        return true;
    for (int column = first; column <= last; ++column) {
        const RyModelIndex cell = source->index(sourceRow, column, sourceParent);
        // An invalid cell counts as no match, so a row whose tested cells are all invalid is
        // rejected.
        if (!cell.isValid())
            continue;
        const RyString text = source->data(cell, filterRole_).toString();
        const bool found =
            expressionMode_ ? filterExpression_.match(text) : text.contains(filterText_, filterCaseSensitivity_);
        if (found)
            return true;
    }
    return false;
}

RyString RySortFilterProxyModel::sortKey(int sourceRow, const RyModelIndex& sourceParent) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr || sortColumn_ < 0)
        return RyString();
    const RyModelIndex cell = source->index(sourceRow, sortColumn_, sourceParent);
    if (!cell.isValid())
        return RyString();
    return source->data(cell, sortRole_).toString();
}

bool RySortFilterProxyModel::sortsBefore(int sourceRowA, int sourceRowB, const RyModelIndex& sourceParent) const
{
    const int result = sortKey(sourceRowA, sourceParent).compare(sortKey(sourceRowB, sourceParent), sortCaseSensitivity_);
    if (result == 0)
        return false;
    // Both directions use a strict comparison, so neither of two equal rows goes first, as
    // std::stable_sort requires. Any order value other than Ascending sorts descending.
    return sortOrder_ == RySortOrder::Ascending ? result < 0 : result > 0;
}

// ---- mapping -------------------------------------------------------------------

RyModelIndex RySortFilterProxyModel::mapToSource(const RyModelIndex& proxyIndex) const
{
    RyAbstractItemModel* source = source_.get();
    // Another model's internal pointer has no meaning here, so the model is checked before the
    // pointer is read.
    if (source == nullptr || !proxyIndex.isValid() || proxyIndex.model() != this)
        return RyModelIndex();
    ensureIndexCache_();
    void* pointer = proxyIndex.internalPointer();
    if (isProxyTag(pointer)) {
        // A tag made in generation 5 is refused once generation_ is 6, even if the same source row
        // still exists.
        if (proxyTagGeneration(pointer) != generation_)
            return RyModelIndex();
        return source->index(proxyTagRow(pointer), proxyIndex.column(), RyModelIndex());
    }
    // A plain pointer carries no generation: an index from before an invalidation still maps if
    // the rebuilt cache holds its pointer. The result does not show that the row passes the
    // filter, as rejected rows are cached too.
    const auto found = indexCache_.find(pointer);
    if (found == indexCache_.end())
        return RyModelIndex();
    const RyModelIndex& cached = found->second;
    // If the cache holds row 4, column 2 for a pointer and the proxy index has column 0, the
    // result is row 4, column 0.
    return source->index(cached.row(), proxyIndex.column(), source->parent(cached));
}

RyModelIndex RySortFilterProxyModel::mapFromSource(const RyModelIndex& sourceIndex) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr || !sourceIndex.isValid() || sourceIndex.model() != source)
        return RyModelIndex();
    ensureIndexCache_();
    return mapFromSourceInternal_(sourceIndex);
}

// Checks a source index level by level from the top, since one rejected ancestor hides everything
// below it. It does not refresh the cache itself, so callers must run ensureIndexCache_() first.
RyModelIndex RySortFilterProxyModel::mapFromSourceInternal_(const RyModelIndex& sourceIndex) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr || !sourceIndex.isValid())
        return RyModelIndex();
    // The index and its ancestors, innermost first; each must be accepted
    // under its own parent, walked from the top without recursion.
    std::vector<RyModelIndex> chain{sourceIndex};
    for (RyModelIndex up = source->parent(sourceIndex); up.isValid(); up = source->parent(up))
        chain.push_back(up);
    RyModelIndex parent;
    int proxyRow = -1;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        RyProxyMapping& record = mappingFor_(parent);
        buildMapping_(record);
        // The position in the list is the proxy row: with rows {2, 0}, source row 0 is found at
        // position 1.
        const auto at = std::find(record.rows.begin(), record.rows.end(), it->row());
        if (at == record.rows.end())
            return RyModelIndex();
        proxyRow = static_cast<int>(at - record.rows.begin());
        parent = *it;
    }
    // A chain of one entry means the index has no ancestors, so it is a top-level cell and may get
    // a tag.
    return RyModelIndex(proxyRow, sourceIndex.column(), pointerFor_(sourceIndex, chain.size() == 1), this);
}

// ---- model interface -------------------------------------------------------------

RyModelIndex RySortFilterProxyModel::index(int row, int column, const RyModelIndex& parent) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr || row < 0 || column < 0)
        return RyModelIndex();
    ensureIndexCache_();
    RyModelIndex sourceParent;
    if (parent.isValid()) {
        sourceParent = mapToSource(parent);
        // Going on with an invalid source parent would list the top-level rows under a parent that
        // no longer maps.
        if (!sourceParent.isValid())
            return RyModelIndex();
    }
    RyProxyMapping& record = mappingFor_(sourceParent);
    buildMapping_(record);
    if (row >= static_cast<int>(record.rows.size()))
        return RyModelIndex();
    // The column has no upper check here; source->index() decides, and an invalid answer is passed
    // on.
    const RyModelIndex cell = source->index(record.rows[static_cast<std::size_t>(row)], column, sourceParent);
    if (!cell.isValid())
        return RyModelIndex();
    return RyModelIndex(row, column, pointerFor_(cell, !sourceParent.isValid()), this);
}

RyModelIndex RySortFilterProxyModel::parent(const RyModelIndex& index) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr || !index.isValid() || index.model() != this)
        return RyModelIndex();
    ensureIndexCache_();
    const RyModelIndex sourceIndex = mapToSource(index);
    if (!sourceIndex.isValid())
        return RyModelIndex();
    const RyModelIndex sourceParent = source->parent(sourceIndex);
    if (!sourceParent.isValid())
        return RyModelIndex();
    // The parent comes straight from the source and the cache is current, so the checks of
    // mapFromSource() are not repeated. The result is invalid if the parent or one of its
    // ancestors is filtered out.
    return mapFromSourceInternal_(sourceParent);
}

int RySortFilterProxyModel::rowCount(const RyModelIndex& parent) const
{
    if (source_.get() == nullptr)
        return 0;
    ensureIndexCache_();
    RyModelIndex sourceParent;
    if (parent.isValid()) {
        sourceParent = mapToSource(parent);
        if (!sourceParent.isValid())
            return 0;
    }
    RyProxyMapping& record = mappingFor_(sourceParent);
    // The first count for a parent filters and sorts its rows; later calls reuse the list until it
    // is dropped.
    buildMapping_(record);
    return static_cast<int>(record.rows.size());
}

int RySortFilterProxyModel::columnCount(const RyModelIndex& parent) const
{
    RyAbstractItemModel* source = source_.get();
    if (source == nullptr)
        return 0;
    const RyModelIndex sourceParent = parent.isValid() ? mapToSource(parent) : RyModelIndex();
    return std::max(0, source->columnCount(sourceParent));
}

RyAny RySortFilterProxyModel::data(const RyModelIndex& index, int role) const
{
    const RyModelIndex sourceIndex = mapToSource(index);
    if (!sourceIndex.isValid())
        return RyAny();
    // mapToSource() gives a valid index only when there is a source, so the pointer needs no null
    // check here.
    return source_.get()->data(sourceIndex, role);
}

bool RySortFilterProxyModel::setData(const RyModelIndex& index, const RyAny& value, int role)
{
    const RyModelIndex sourceIndex = mapToSource(index);
    if (!sourceIndex.isValid())
        return false;
    // Read before the write, because the source may announce the change from inside its own
    // setData().
    const std::uint64_t seenBefore = sourceSignalsSeen_;
    if (!source_.get()->setData(sourceIndex, value, role))
        return false;
    // A source that announced its change has been handled already; one that
    // stored silently is treated as if it had announced the cell.
    if (sourceSignalsSeen_ == seenBefore && source_.get() != nullptr)
        onSourceDataChanged_(sourceIndex, sourceIndex);
    return true;
}

RyAny RySortFilterProxyModel::headerData(int section, int orientation, int role) const
{
    RyAbstractItemModel* source = source_.get();
    return source ? source->headerData(section, orientation, role) : RyAny();
}

int RySortFilterProxyModel::flags(const RyModelIndex& index) const
{
    const RyModelIndex sourceIndex = mapToSource(index);
    if (!sourceIndex.isValid())
        return 0;
    return source_.get()->flags(sourceIndex);
}

void RySortFilterProxyModel::onSourceDataChanged_(const RyModelIndex& topLeft, const RyModelIndex& bottomRight)
{
    RyAbstractItemModel* source = source_.get();
    // Only a top-level edit of a flat mapping that is already built can keep
    // the proxy indexes views hold; anything else starts over.
    RyProxyMapping* top = nullptr;
    // The comparison further down covers top-level rows only, so a child record that holds rows
    // forces a reset. Empty child records do not count: merely asking a leaf for its rowCount()
    // creates one.
    bool childRows = false;
    for (auto& record : mappings_) {
        if (!record->parent.isValid())
            top = record.get();
        else if (!record->rows.empty())
            childRows = true;
    }
    // With an outdated cache or an unbuilt top-level list there is no earlier order to compare
    // with, so the proxy cannot tell whether positions have moved.
    if (source == nullptr || !indexCacheValid_ || top == nullptr || !top->built || childRows ||
        !topLeft.isValid() || !bottomRight.isValid() || source->parent(topLeft).isValid()) {
        invalidate();
        return;
    }
    const std::vector<int> rows = acceptedRows_(RyModelIndex());
    // Order counts as well as content: {2, 0} turning into {0, 2} moves both rows and needs a
    // reset.
    if (rows != top->rows) {
        invalidate();
        return;
    }
    // The corners may arrive in either order, so the row range is sorted out first.
    const int firstSourceRow = std::min(topLeft.row(), bottomRight.row());
    const int lastSourceRow = std::max(topLeft.row(), bottomRight.row());
    int first = -1;
    int last = -1;
    // Neighbouring source rows can lie apart in the proxy. With rows {5, 2, 7, 3} and an edit of
    // source rows 2 to 3, the matches are at positions 1 and 3, so the signal covers 1 to 3,
    // including the unchanged row 7.
    for (std::size_t position = 0; position < rows.size(); ++position) {
        if (rows[position] < firstSourceRow || rows[position] > lastSourceRow)
            continue;
        const int proxyRow = static_cast<int>(position);
        first = first < 0 ? proxyRow : std::min(first, proxyRow);
        last = std::max(last, proxyRow);
    }
    // Only rejected rows were edited, so nothing visible changed and no signal is sent.
    if (first < 0)
        return;
    const int lastColumn = std::max(0, columnCount() - 1);
    dataChanged(index(first, 0), index(last, lastColumn));
}
