/*
 * Offers completions for a text field by filtering candidate rows and showing the matches in a
 * pop-up list placed under the served widget. Text enters as a prefix, becomes an anchored
 * expression on the proxy, and the rows that remain feed the list; a click, Tab or Return turns
 * the current row back into text and emits it. The list, its selection model and the row counts
 * must agree on one model, the one activeModel gives, so changes of model go through
 * rebindPopupModel. Showing, hiding and emitting can run handlers that destroy the completer or
 * the list, hence the guards checked between steps.
 */
#include "core/gui/itemviews/RyCompleter.h"

#include "core/gui/events/KeyCodes.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/itemviews/RyItemSelectionModel.h"
#include "core/gui/itemviews/RyListView.h"
#include "core/gui/itemviews/RyRegularExpression.h"
#include "core/gui/itemviews/RySortFilterProxyModel.h"
#include "core/gui/itemviews/RyStandardItem.h"
#include "core/gui/itemviews/RyStandardItemModel.h"
#include "core/gui/widgets/RyAliveGuard.h"
#include "core/gui/widgets/RyLineEdit.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

// Rows reporting a smaller height are counted at this one when the pop-up is sized, so a list
// without a usable row height still gets room.
constexpr int kCompleterMinRowHeight = 18;
constexpr int kCompleterFrameExtra = 6;
constexpr int kCompleterMinWidth = 168;
constexpr int kCompleterWidthExtra = 18;
// In this mode activeModel bypasses the proxy, so the prefix has no effect and updateFilter
// returns at once.
constexpr int kCompleterModeUnfiltered = 2;
constexpr std::int32_t kCompleterKeyTab = 9;

}  // namespace

const char* const RyCompleter::kPopupStyleSheet = "\n"
                                                  "            RyListView {\n"
                                                  "                background-color: rgb(255, 255, 255);\n"
                                                  "                border-color: rgb(210, 214, 224);\n"
                                                  "                border-width: 1px;\n"
                                                  "                border-radius: 8px;\n"
                                                  "                color: rgb(24, 28, 36);\n"
                                                  "            }\n"
                                                  "        ";

RyCompleter::RyCompleter(RyObject* parent) : RyObject(parent)
{
    proxy_ = new RySortFilterProxyModel(this);
    defaultModel_ = new RyStandardItemModel(0, 1, this);
    proxy_->setFilterCaseSensitivity(caseSensitivity_);
    proxy_->setFilterRole(completionRole_);
    proxy_->setFilterKeyColumn(completionColumn_);
    // The proxy is set up before this call because setModel gives it its source. model_ is still
    // null here, so the early return for an unchanged model is not taken.
    setModel(defaultModel_);
}

RyCompleter::~RyCompleter()
{
    // The edit may be the parent being destroyed (only its object part is
    // left): its filter list is the object's, so no cast is asked of it.
    if (RyObject* edit = filtered_.data())
        edit->removeEventFilter(this);
    // The pop-up belongs to its window, but without its completer it would
    // only show stale rows: it goes too, after this turn.
    if (RyListView* popup = popup_.data()) {
        // Hiding can run handlers that delete the list, so its pointer is checked again before
        // deleteLater.
        const RyPointer<RyListView> watch(popup);
        popup->hide();
        if (!watch.isNull())
            popup->deleteLater();
    }
}

// ---- signals ---------------------------------------------------------------------------

void RyCompleter::activated(const RyString& text)
{
    emitSignalByNameAndKey("activated", RySignalKey::of(&RyCompleter::activated), text);
}

void RyCompleter::highlighted(const RyString& text)
{
    emitSignalByNameAndKey("highlighted", RySignalKey::of(&RyCompleter::highlighted), text);
}

// ---- set-up ----------------------------------------------------------------------------

void RyCompleter::setWidget(RyWidget* widget)
{
    if (widget == widget_.data())
        return;
    // The old filter must go first, otherwise keys of the former edit would keep arriving here.
    // filtered_ is then cleared because the new widget may not be a line edit, in which case
    // nothing is installed and there is nothing to remove later.
    if (RyObject* old = filtered_.data())
        old->removeEventFilter(this);
    filtered_ = nullptr;
    widget_ = widget;
    if (auto* edit = dynamic_cast<RyLineEdit*>(widget)) {
        edit->installEventFilter(this);
        filtered_ = edit;
    }
    // An existing pop-up is moved to the new widget's window; one not made yet finds its parent in
    // ensurePopupView.
    if (!popup_.isNull())
        ensurePopupParent();
}

void RyCompleter::setModel(RyAbstractItemModel* model)
{
    if (model == model_.data())
        return;
    model_ = model;
    // The proxy gets its source even in unfiltered mode; the list is rebound afterwards, so it
    // sees a proxy that already has the new model.
    proxy_->setSourceModel(model);
    if (!popup_.isNull())
        rebindPopupModel();
}

void RyCompleter::setCandidates(const RyList<RyString>& texts)
{
    // Rows are replaced, not merged: the order given is kept and duplicates stay as separate rows.
    // The proxy is invalidated only while it reads this model.
    defaultModel_->clear();
    for (const RyString& text : texts)
        defaultModel_->appendRow(new RyStandardItem(text));
    if (model_.data() == defaultModel_)
        proxy_->invalidate();
}

void RyCompleter::setCompletionPrefix(const RyString& prefix)
{
    if (prefix == prefix_)
        return;
    prefix_ = prefix;
    updateFilter();
}

void RyCompleter::setCaseSensitivity(int sensitivity)
{
    if (sensitivity == caseSensitivity_)
        return;
    caseSensitivity_ = sensitivity;
    proxy_->setFilterCaseSensitivity(sensitivity);
}

void RyCompleter::setMaxVisibleItems(int count)
{
    // 0 and negative counts give 1, so complete has at least one row to size the list for.
    maxVisibleItems_ = count < 2 ? 1 : count;
}

// ---- state -----------------------------------------------------------------------------

RyAbstractItemModel* RyCompleter::activeModel() const
{
    if (completionMode_ == kCompleterModeUnfiltered)
        return model_.data();
    return proxy_;
}

int RyCompleter::completionCount() const
{
    const RyAbstractItemModel* model = activeModel();
    return model != nullptr ? std::max(model->rowCount(RyModelIndex()), 0) : 0;
}

RyModelIndex RyCompleter::popupCurrentIndex() const
{
    const RyListView* popup = popup_.data();
    if (popup == nullptr || popup->selectionModel() == nullptr)
        return {};
    return popup->selectionModel()->currentIndex();
}

RyString RyCompleter::currentCompletion() const
{
    const RyModelIndex current = popupCurrentIndex();
    const RyAbstractItemModel* model = activeModel();
    // An index left over from another model must not be passed to this one's data, so it counts as
    // no completion.
    if (!current.isValid() || model == nullptr || current.model() != model)
        return {};
    return model->data(current, completionRole_).toString();
}

RyListView* RyCompleter::popup()
{
    ensurePopupView();
    return popup_.data();
}

bool RyCompleter::isPopupVisible() const
{
    const RyListView* popup = popup_.data();
    return popup != nullptr && popup->getVisible();
}

// ---- pop-up management -----------------------------------------------------------------

void RyCompleter::ensurePopupView()
{
    if (!popup_.isNull())
        return;
    RyWidget* widget = widget_.data();
    // Without a widget the list starts with no parent; ensurePopupParent attaches it once a widget
    // is known.
    popup_ = new RyListView(widget != nullptr ? widget->topLevelWidget() : nullptr);
    configurePopup();
}

void RyCompleter::configurePopup()
{
    RyListView* popup = popup_.data();
    if (popup == nullptr)
        return;
    const RyAliveGuard self(this);
    const RyPointer<RyListView> watch(popup);
    // Tested after the calls below that may run handlers, since either the completer or the list
    // may be gone by then.
    const auto stopped = [&] { return self.gone() || watch.isNull(); };
    popup->hide();
    if (stopped())
        return;
    if (popup->getStyleSheet() != RyString(kPopupStyleSheet))
        popup->setStyleSheet(RyString(kPopupStyleSheet));
    // The edit keeps the keyboard: a click on the list must not move it.
    popup->setFocusPolicy(FocusPolicyEnum::NoFocus);
    if (stopped())
        return;
    popup->setModel(activeModel());
    if (stopped())
        return;
    // One click picks a completion: the press has made its row current
    // before "clicked", so the row accepted is the one under the pointer.
    RyObject::connectWithContext(popup, &RyListView::clicked, this, [this](const RyModelIndex&) { acceptCurrent(); });
    RyObject::connectWithContext(popup, &RyListView::activated, this, [this](const RyModelIndex&) { acceptCurrent(); });
    // Read after setModel, so the connection is made to the selection model the list has once its
    // model is in place.
    if (RyItemSelectionModel* selection = popup->selectionModel()) {
        RyObject::connectWithContext(selection, &RyItemSelectionModel::currentChanged, this,
                                     [this](const RyModelIndex&, const RyModelIndex&) {
                                         // Moves made while the list is hidden are not reported.
                                         if (isPopupVisible())
                                             highlighted(currentCompletion());
                                     });
    }
}

void RyCompleter::ensurePopupParent()
{
    RyListView* popup = popup_.data();
    RyWidget* widget = widget_.data();
    if (popup == nullptr || widget == nullptr)
        return;
    RyWidget* top = widget->topLevelWidget();
    // The served widget may have moved to another window since the list was made. The parent is
    // set only when it differs.
    if (popup->parent() != top)
        popup->setParent(top);
}

void RyCompleter::rebindPopupModel()
{
    if (RyListView* popup = popup_.data())
        popup->setModel(activeModel());
}

// ---- filtering -------------------------------------------------------------------------

RyString RyCompleter::escapeForRegularExpression(const RyString& text)
{
    static constexpr std::string_view kSpecial = "$()*+.?[\\]^{|}";
    std::string escaped;
    // Worst case, where each character needs a backslash. For example "a.b" becomes "a\.b", and
    // "c++" becomes "c\+\+".
    escaped.reserve(text.size() * 2);
    for (const char c : text.view()) {
        if (kSpecial.find(c) != std::string_view::npos)
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return RyString(escaped);
}

void RyCompleter::updateFilter()
{
    if (completionMode_ == kCompleterModeUnfiltered)
        return;
    if (!prefix_.isEmpty()) {
        RyString pattern("^");
        pattern += escapeForRegularExpression(prefix_);
        // With prefix "a.b" the pattern is "^a\.b": the anchor makes it a starts-with match, and
        // the escaped dot matches only a dot.
        proxy_->setFilterRegularExpression(RyRegularExpression(pattern));
        return;
    }
    // An empty prefix lets the rows through again. The proxy is touched only if it still holds an
    // expression or a text, which spares a needless refilter on each call of complete.
    if (proxy_->isExpressionMode() || !proxy_->filterText().isEmpty())
        proxy_->setFilterText(RyString());
}

// ---- operations ------------------------------------------------------------------------

void RyCompleter::hidePopup()
{
    RyListView* popup = popup_.data();
    if (popup != nullptr && popup->getVisible())
        popup->setVisible(false);
}

void RyCompleter::acceptCurrent()
{
    // The text is copied before hiding, because handlers run by the hide may change the current
    // row or destroy the completer. An empty text still hides the list but emits nothing.
    const RyString text = currentCompletion();
    const RyAliveGuard self(this);
    hidePopup();
    if (self.gone() || text.isEmpty())
        return;
    activated(text);
}

bool RyCompleter::moveTo_(int row)
{
    const RyAliveGuard self(this);
    RyListView* popup = popup_.data();
    RyAbstractItemModel* model = activeModel();
    if (popup == nullptr || model == nullptr || popup->selectionModel() == nullptr)
        return true;
    popup->selectionModel()->setCurrentIndex(model->index(row, 0, RyModelIndex()), true, true);
    if (self.gone())
        return false;
    // Emitted even when the row was already current, so a caller hears of the row after each move.
    highlighted(currentCompletion());
    return self.alive();
}

void RyCompleter::complete(const RyRect& anchor)
{
    RyWidget* widget = widget_.data();
    if (widget == nullptr)
        return;
    const RyAliveGuard self(this);
    // The list must exist and show the active model before filtering; the rows are counted only
    // after the filter is up to date, so a list with no match is never shown.
    ensurePopupView();
    rebindPopupModel();
    if (self.gone())
        return;
    updateFilter();
    RyAbstractItemModel* model = activeModel();
    if (model == nullptr || model->rowCount(RyModelIndex()) <= 0) {
        hidePopup();
        return;
    }
    ensurePopupParent();
    RyListView* popup = popup_.data();
    // Read again because the calls above may have destroyed the widget.
    widget = widget_.data();
    if (self.gone() || popup == nullptr || widget == nullptr)
        return;
    const RyRect area = anchor.width > 0 ? anchor : RyRect(0, 0, widget->width(), widget->height());
    // Both widgets share one window, so their window positions compare
    // directly (their window screen origins are the same).
    const RyWidget* top = widget->topLevelWidget();
    // The list is a child of the top-level widget, so its position is relative to that. A widget
    // 100 below the window's top with a height of 24 puts the list at y 124. The sums use 64 bits
    // and are clamped to int only at the move.
    const std::int64_t x = std::int64_t(widget->windowX()) - top->windowX() + area.x;
    const std::int64_t y = std::int64_t(widget->windowY()) - top->windowY() + area.y + area.height;
    const std::int64_t rows = std::min(completionCount(), maxVisibleItems_);
    const std::int64_t rowHeight = std::max(popup->rowHeight(), kCompleterMinRowHeight);
    // With 20 matches, 8 visible rows and a row height of 22 this is 8 * 22 + 6 = 182. An area 200
    // wide gives a width of 218, one 100 wide gives the minimum of 168.
    const std::int64_t height = std::max(rowHeight, rows * rowHeight) + kCompleterFrameExtra;
    const std::int64_t width = std::max<std::int64_t>(kCompleterMinWidth, std::int64_t(area.width) + kCompleterWidthExtra);
    const RyPointer<RyListView> watch(popup);
    const auto stopped = [&] { return self.gone() || watch.isNull(); };
    popup->move(static_cast<int>(std::clamp<std::int64_t>(x, INT32_MIN, INT32_MAX)),
                static_cast<int>(std::clamp<std::int64_t>(y, INT32_MIN, INT32_MAX)));
    if (stopped())
        return;
    popup->resize(static_cast<int>(std::min<std::int64_t>(width, INT32_MAX)),
                  static_cast<int>(std::min<std::int64_t>(height, INT32_MAX)));
    if (stopped())
        return;
    popup->setVisible(true);
    if (stopped())
        return;
    // Over the window's other children, painted and hit first.
    popup->raise();
    popup->update();
    // Row 0 is made current last, when the list is visible.
    if (popup->selectionModel() != nullptr && completionCount() > 0)
        (void)moveTo_(0);
}

int RyCompleter::wrapRow(int current, int delta, int count) const
{
    // With 5 rows, Down from row 4 gives 0 and Up from row 0 gives 4 when wrapping; otherwise they
    // stay at 4 and 0. A longer step does not carry its remainder over: 3 + 4 wraps to 0, not 2.
    if (count <= 0)
        return 0;
    const std::int64_t next = std::int64_t(current) + delta;
    if (wrapAround_) {
        if (next < 0)
            return count - 1;
        if (next >= count)
            return 0;
        return static_cast<int>(next);
    }
    return static_cast<int>(std::clamp<std::int64_t>(next, 0, count - 1));
}

bool RyCompleter::eventFilter(RyObject* watched, RyEvent* event)
{
    // The type test is what makes the cast below valid. Returning false lets the event go on to
    // the edit.
    if (event == nullptr || watched != widget_.data() || event->type() != Event::KeyPress)
        return false;
    return handleKeyPress(static_cast<KeyEvent*>(event));
}

bool RyCompleter::handleKeyPress(KeyEvent* event)
{
    namespace keys = ry::gui::keys;
    RyListView* popup = popup_.data();
    if (event == nullptr || popup == nullptr || !popup->getVisible() || popup->selectionModel() == nullptr)
        return false;
    const RyAliveGuard self(this);
    RyAbstractItemModel* model = activeModel();
    // Nothing is left to choose from, so the list closes and the key goes on to the edit.
    if (model == nullptr || model->rowCount(RyModelIndex()) <= 0) {
        hidePopup();
        return false;
    }
    const RyModelIndex current = popupCurrentIndex();
    // With no current row the step counts from row 0, so Down leads to row 1.
    const int row = current.isValid() ? current.row() : 0;
    const int count = completionCount();
    switch (event->key()) {
    case keys::kEscape:
        // In each case the event is accepted before the call that can run handlers, and no member
        // is touched afterwards, so the completer may be destroyed during that call.
        event->accept();
        hidePopup();
        return true;
    case kCompleterKeyTab:
    case keys::kReturn:
        event->accept();
        acceptCurrent();
        return true;
    case keys::kDown:
        event->accept();
        (void)moveTo_(wrapRow(row, 1, count));
        return true;
    case keys::kUp:
        event->accept();
        (void)moveTo_(wrapRow(row, -1, count));
        return true;
    default:
        return false;
    }
}

void RyCompleter::refreshForWidget(RyLineEdit* edit, const RyList<RyString>& texts)
{
    if (edit == nullptr || !edit->hasFocus() || texts.isEmpty()) {
        hidePopup();
        return;
    }
    const RyString prefix = edit->getText().trimmed();
    // The prefix is stored directly and the filter refreshed only on a change. `texts` serves just
    // as a test for emptiness; its entries are not read here.
    if (prefix != prefix_) {
        prefix_ = prefix;
        updateFilter();
    }
    complete(RyRect(0, 0, edit->width(), edit->height()));
}
