// RyCompleter: completions for a text field. Candidates sit in a model (by
// default the completer's own one-column standard model, filled with
// setCandidates), a sort-filter proxy keeps the rows starting with the
// completion prefix, and a pop-up RyListView under the served widget shows
// them. The completer reads no events itself: its users drive it
// (setCandidates, refreshForWidget, complete, handleKeyPress).
//
// The prefix match is always case-sensitive and literal: the proxy gets the
// expression "^" + the prefix with the characters $ ( ) * + . ? [ \ ] ^ { | }
// escaped, whatever caseSensitivity says (that setting only reaches the
// proxy's fixed-text filtering, used with the empty prefix).
//
// The pop-up is made on first use as a child of the served widget's
// top-level widget (clipped to that window; no window of its own, no grab)
// and survives hiding. It belongs to that widget, which may delete it: the
// completer holds it through RyPointer (null: not made or gone). Its
// connections have the completer as receiver, so a completer deleted while
// its pop-up lives leaves a pop-up that reaches nobody; the destructor
// hides the pop-up and deletes it on the next loop turn. The pop-up never
// takes keyboard focus, so the edit it serves keeps it.
//
// Signals (by name, then by member key): "activated"(text) when a
// non-empty completion is accepted (a click or a double click on a row of
// the pop-up, Tab or Return), after the pop-up was hidden;
// "highlighted"(text) when the pop-up's current row changes while it is
// visible, and when complete or handleKeyPress moves it (so a real move
// gives it twice).
//
// Threads: the GUI thread, with its widget.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/itemviews/RyModelIndex.h"
#include "core/object/RyObject.h"
#include "core/object/RyPointer.h"
#include "core/types/RyList.h"
#include "core/types/RyString.h"

class KeyEvent;
class RyAbstractItemModel;
class RyLineEdit;
class RyListView;
class RySortFilterProxyModel;
class RyStandardItemModel;
class RyWidget;

class RyCompleter : public RyObject {
public:
    RY_OBJECT_CLASS(RyCompleter, RyObject)

    // The pop-up's own look.
    static const char* const kPopupStyleSheet;

    explicit RyCompleter(RyObject* parent = nullptr);
    ~RyCompleter() override;

    // ---- set-up -----------------------------------------------------------------
    // A line edit given here has its keys go through handleKeyPress first
    // (an event filter), so Down, Up, Return, Tab and Escape work on the
    // list while the edit keeps the focus; the code editor asks itself.
    void setWidget(RyWidget* widget);
    bool eventFilter(RyObject* watched, RyEvent* event) override;
    RyWidget* widget() const noexcept { return widget_.data(); }
    // Not owned unless it is the default model; nothing when unchanged.
    void setModel(RyAbstractItemModel* model);
    RyAbstractItemModel* model() const noexcept { return model_.data(); }
    RyStandardItemModel* defaultModel() const noexcept { return defaultModel_; }
    RySortFilterProxyModel* proxy() const noexcept { return proxy_; }
    // Refills the default model (also while another model is set).
    void setCandidates(const RyList<RyString>& texts);
    void setCompletionPrefix(const RyString& prefix);
    const RyString& completionPrefix() const noexcept { return prefix_; }
    void setCaseSensitivity(int sensitivity);
    int caseSensitivity() const noexcept { return caseSensitivity_; }
    // Below 2 stores 1.
    void setMaxVisibleItems(int count);
    int maxVisibleItems() const noexcept { return maxVisibleItems_; }
    void setWrapAround(bool wrap) noexcept { wrapAround_ = wrap; }
    bool wrapAround() const noexcept { return wrapAround_; }
    int completionMode() const noexcept { return completionMode_; }
    int completionRole() const noexcept { return completionRole_; }
    int completionColumn() const noexcept { return completionColumn_; }

    // ---- state ------------------------------------------------------------------
    // The model in completion mode 2, else the proxy.
    RyAbstractItemModel* activeModel() const;
    int completionCount() const;
    // The completion role's text at the pop-up's current index; empty when
    // there is none or it belongs to another model.
    RyString currentCompletion() const;
    RyModelIndex popupCurrentIndex() const;
    // Makes the pop-up when needed.
    RyListView* popup();
    bool isPopupVisible() const;

    // ---- operations -------------------------------------------------------------
    void hidePopup();
    void hidePopupInternal() { hidePopup(); }
    // Hides the pop-up, then "activated" with a non-empty completion.
    void acceptCurrent();
    // Shows the pop-up under `anchor` (widget coordinates; width 0: the
    // whole widget) with row 0 current; hides it when nothing matches.
    void complete(const RyRect& anchor = RyRect());
    // Escape hides, Tab and Return accept, Down and Up move (wrapping when
    // asked); true and accepted for those four while the pop-up shows.
    bool handleKeyPress(KeyEvent* event);
    // With a focused edit and a non-empty list: the trimmed edit text
    // becomes the prefix and complete runs under the whole edit; otherwise
    // the pop-up hides. The candidates themselves come from setCandidates.
    void refreshForWidget(RyLineEdit* edit, const RyList<RyString>& texts);
    int wrapRow(int current, int delta, int count) const;
    int nextRow(int current, int delta, int count) const { return wrapRow(current, delta, count); }
    void updateFilter();

    void ensurePopupView();
    void configurePopup();
    void setupPopup() { configurePopup(); }
    void ensurePopupParent();
    void rebindPopupModel();

    // `text` with a backslash before each of $ ( ) * + . ? [ \ ] ^ { | }.
    static RyString escapeForRegularExpression(const RyString& text);

    // ---- signals ----------------------------------------------------------------
    void activated(const RyString& text);
    void highlighted(const RyString& text);

private:
    // Makes row `row` of the active model current (clear and select) and
    // emits "highlighted"; false when the completer died.
    bool moveTo_(int row);

    RyPointer<RyWidget> widget_;
    // The line edit whose keys pass this completer first (see setWidget).
    RyPointer<RyObject> filtered_;
    RyPointer<RyAbstractItemModel> model_;
    RySortFilterProxyModel* proxy_ = nullptr;
    RyStandardItemModel* defaultModel_ = nullptr;
    RyPointer<RyListView> popup_;
    RyString prefix_;
    int completionMode_ = 0;
    int caseSensitivity_ = 0;
    int completionRole_ = 0;
    int completionColumn_ = 0;
    int maxVisibleItems_ = 8;
    bool wrapAround_ = true;
};
