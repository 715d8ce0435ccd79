// The style side of RyWidget: its three sheets, the class-name list, the
// resolved record and the queries answered from it. The engine itself
// (parsing, lookup, resolution) lives in core/gui/style; this file keeps
// the widget's caches coherent with the tree, the font, the object name
// and className().
#include "core/gui/style/RyStyleQueries.h"
#include "core/gui/style/RyStyleResolution.h"
#include "core/gui/base/RyWidget.h"

#include <algorithm>
#include <vector>

namespace {

// A bool property that is set and true. Any other type, or no such
// property, is false: this runs on every paint, so nothing may throw and
// nothing may be logged.
bool styleFlagProperty(const RyObject& object, const RyString& name)
{
    if (!object.hasProperty(name)) {
        return false;
    }
    const RyAny value = object.property(name);
    // The exact type is checked before the cast below reads the bytes as a bool; an integer
    // property holding 1 therefore counts as false.
    if (value.typeName() != ry::plat::typeNameOf<bool>()) {
        return false;
    }
    const void* data = value.data();
    return data != nullptr && *static_cast<const bool*>(data);
}

const RyString& pressedPropertyName()
{
    // Built once, since the name is needed on every state query and would otherwise be constructed
    // each time.
    static const RyString name("Pressed");
    return name;
}

const RyString& checkedPropertyName()
{
    static const RyString name("Checked");
    return name;
}

bool isBareStyleText(const RyString& text)
{
    // Text without a brace has no selector of its own and is tied to the class name it gets
    // wrapped for: "color: red" is bare, "X { color: red }" is not.
    return !text.isEmpty() && text.view().find('{') == std::string_view::npos;
}

}  // namespace

int RyWidget::styleStateMask() const
{
    // One bit per state: hover 1, pressed 2, disabled 4, focus 8, checked 16. A hovered widget
    // with the focus gives 9, a disabled checked one 20. The mask is never negative, which leaves
    // negative arguments free to mean the current state.
    int mask = 0;
    if (hover_) {
        mask |= 1;
    }
    if (styleFlagProperty(*this, pressedPropertyName())) {
        mask |= 2;
    }
    if (!enable_) {
        mask |= 4;
    }
    if (focus_) {
        mask |= 8;
    }
    if (styleFlagProperty(*this, checkedPropertyName())) {
        mask |= 16;
    }
    return mask;
}

const RyList<RyString>& RyWidget::styleClassNames() const
{
    // Goes through the check so that a changed class name also refreshes the sheets that depend on
    // it.
    return checkedClassNames_();
}

const RyList<RyString>& RyWidget::checkedClassNames_() const
{
    bool rebuilt = false;
    const RyList<RyString>& names = classNames_.namesFor(*this, &rebuilt);
    // The usual way out: while the cached list still fits the widget, nothing is parsed or marked.
    if (!rebuilt) {
        return names;
    }
    // A bare text set while a base constructor ran was wrapped for the
    // base's class; the subclass's selectors would never see it.
    const RyString name = className();
    bool rewrapped = false;
    // An empty remembered name means the text was not bare, so a new class name does not affect
    // it. Parsing stores the current name, which keeps the next check from parsing again.
    if (!ownSheetWrappedFor_.isEmpty() && ownSheetWrappedFor_ != name) {
        parseOwnSheet_();
        rewrapped = true;
    }
    if (!defaultSheetWrappedFor_.isEmpty() && defaultSheetWrappedFor_ != name) {
        parseDefaultSheet_();
        rewrapped = true;
    }
    if (rewrapped) {
        // A sheet parsed again also feeds the descendants' effective sheets, so the whole subtree
        // is marked. When only the names changed, this widget alone is affected.
        markStyleTreeStale_();
    } else {
        effectiveSheetStale_ = true;
        resolvedStyleStale_ = true;
        ++styleRevision_;
    }
    return names;
}

void RyWidget::parseOwnSheet_() const
{
    // Sheet and remembered name are reset before the empty test, so clearing the text also drops
    // the old rules.
    ownSheet_.clear();
    ownSheetWrappedFor_ = RyString();
    if (styleSheet_.isEmpty()) {
        return;
    }
    const RyString name = className();
    if (isBareStyleText(styleSheet_)) {
        ownSheetWrappedFor_ = name;
    }
    (void)ownSheet_.parse(wrapStyleSheetText(name, styleSheet_).view(), RyStyleOrigin::Program);
}

void RyWidget::parseDefaultSheet_() const
{
    // Same steps as parseOwnSheet_, but with the BuiltIn origin, which keeps these rules distinct
    // from the program's.
    defaultSheet_.clear();
    defaultSheetWrappedFor_ = RyString();
    if (defaultSheetText_.isEmpty()) {
        return;
    }
    const RyString name = className();
    if (isBareStyleText(defaultSheetText_)) {
        defaultSheetWrappedFor_ = name;
    }
    (void)defaultSheet_.parse(wrapStyleSheetText(name, defaultSheetText_).view(), RyStyleOrigin::BuiltIn);
}

const RyStyleSheet& RyWidget::effectiveStyleSheet() const
{
    // Every widget of the chain checks its class name first: a re-wrap marks
    // this sheet stale, and it is rebuilt below.
    // The chain is only collected for a rebuild: reads of a fresh sheet
    // allocate nothing.
    for (const RyWidget* w = this; w != nullptr; w = w->parentWidget_) {
        (void)w->checkedClassNames_();
    }
    if (!effectiveSheetStale_) {
        return effectiveSheet_;
    }
    std::vector<const RyWidget*> chain;
    for (const RyWidget* w = this; w != nullptr; w = w->parentWidget_) {
        chain.push_back(w);
    }
    std::vector<RyStyleSheetLayer> layers;
    layers.reserve(chain.size());
    // The chain runs from this widget up to the root and is walked backwards, so a button in a
    // panel in a window gives the layers window, panel, button. Within a layer the default sheet
    // comes before the own one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The layers hold addresses of the widgets' sheets, not copies, so no sheet may be parsed
        // again before the build is done.
        layers.push_back({&(*it)->defaultSheet_, &(*it)->ownSheet_});
    }
    buildEffectiveStyleSheet(effectiveSheet_, layers);
    effectiveSheetStale_ = false;
    return effectiveSheet_;
}

void RyWidget::setDefaultStyleSheet(const RyString& text)
{
    // Setting the same text again neither parses nor repaints.
    if (defaultSheetText_.size() == text.size() && defaultSheetText_ == text) {
        return;
    }
    defaultSheetText_ = text;
    // Parsing reads the stored text, so the assignment comes first; the subtree is invalidated
    // last, when the new rules are in place.
    parseDefaultSheet_();
    invalidateStyleTreeAndUpdate();
}

void RyWidget::markStyleTreeStale_() const
{
    // Goes down the tree because each descendant's effective sheet contains this widget's layers.
    // It requests no repaint, so it can run from const style reads, including those made while
    // painting.
    effectiveSheetStale_ = true;
    resolvedStyleStale_ = true;
    resolvedStyle_.valid = false;
    ++styleRevision_;
    const std::vector<RyWidget*> children = childWidgets();
    for (const RyWidget* child : children) {
        child->markStyleTreeStale_();
    }
}

void RyWidget::invalidateStyleTree()
{
    markStyleTreeStale_();
}

void RyWidget::invalidateStyleTreeAndUpdate()
{
    // The flags are set before update(), so overridden code that asks for the style there gets a
    // fresh one. Children follow their parent.
    effectiveSheetStale_ = true;
    resolvedStyleStale_ = true;
    resolvedStyle_.valid = false;
    ++styleRevision_;
    update();
    // A copy: update() reaches overridable code.
    const std::vector<RyWidget*> children = childWidgets();
    for (RyWidget* child : children) {
        child->invalidateStyleTreeAndUpdate();
    }
}

const RyResolvedStyle& RyWidget::resolvedStyle(int stateMask)
{
    return resolveStyle_(stateMask);
}

const RyResolvedStyle& RyWidget::resolvedStyle(int stateMask) const
{
    return resolveStyle_(stateMask);
}

const RyResolvedStyle& RyWidget::resolveStyle_(int stateMask) const
{
    // A negative mask stands for the widget's present state; 0 asks for the plain state without
    // hover, focus or the others.
    const int mask = stateMask < 0 ? styleStateMask() : stateMask;
    // Sheet and names are fetched before the cache is tested, because either call may find a
    // changed class name and mark the record stale.
    const RyStyleSheet& sheet = effectiveStyleSheet();
    const RyList<RyString>& names = checkedClassNames_();
    // Only one record is kept, so switching between two masks resolves anew each time, and a
    // returned reference changes its contents at the next resolve. Font and object name are
    // compared by value, which catches a change even when no flag was set.
    if (!resolvedStyleStale_ && resolvedStyle_.valid && resolvedStyle_.stateMask == mask &&
        resolvedStyle_.baseFont == font_ && resolvedStyle_.objectName == objectName()) {
        return resolvedStyle_;
    }
    resolvedStyle_ = resolveStyle(&sheet, names, objectName(), mask, font_);
    resolvedStyleStale_ = false;
    ++styleRebuilds_;
    return resolvedStyle_;
}

// ---- the style queries -------------------------------------------------------------

bool RyWidget::styleBackground(int stateMask, RyPaintColor& color, float& alpha, bool& drawable)
{
    return styleBackgroundOf(resolvedStyle(stateMask), color, alpha, drawable);
}

bool RyWidget::styleBorder(int stateMask, RyPaintColor& color, int& width, int& radius)
{
    return styleBorderOf(resolvedStyle(stateMask), color, width, radius);
}

void RyWidget::styleCornerRadii(int stateMask, int& topLeft, int& topRight, int& bottomRight, int& bottomLeft)
{
    styleCornerRadiiOf(resolvedStyle(stateMask), topLeft, topRight, bottomRight, bottomLeft);
}

RyPaintColor RyWidget::styleTextColor(int stateMask, const RyPaintColor& defaultColor)
{
    return styleTextColorOf(resolvedStyle(stateMask), defaultColor);
}

RyWidgetInterface::Padding RyWidget::stylePadding(int stateMask)
{
    const RyStyleBox box = stylePaddingOf(resolvedStyle(stateMask));
    return {box.top, box.right, box.bottom, box.left};
}

RyFont RyWidget::styleFont(int stateMask)
{
    // A copy: no native handle, made again on first use.
    return resolvedStyle(stateMask).font;
}

RyString RyWidget::styleBoxShadow(int stateMask)
{
    return resolvedStyle(stateMask).boxShadow;
}

bool RyWidget::hasStyleProperty(int stateMask, const RyString& name)
{
    // Fixed once, so the resolved record and the sheet are asked about the same state.
    const int mask = stateMask < 0 ? styleStateMask() : stateMask;
    // The background is answered from the resolved record and is true only when a state rule
    // supplied it; other properties just need a value in the sheet.
    if (name == "background-color") {
        return resolvedStyle(mask).backgroundFromStateRule;
    }
    const RyStyleSheet& sheet = effectiveStyleSheet();
    return sheet.hasValue(styleClassNames(), objectName(), mask, name);
}

RyStyleBox RyWidget::textPadding()
{
    const int mask = styleStateMask();
    // The reference stays good through the call below, since fetching the sheet and the class
    // names does not resolve the style again.
    const RyResolvedStyle& style = resolvedStyle(mask);
    return styleTextPaddingFrom(&effectiveStyleSheet(), styleClassNames(), objectName(), mask, style);
}

int RyWidget::rightCornerMetrics(int& borderWidth, int& topRight, int& bottomRight)
{
    return styleRightCornerMetricsOf(&resolvedStyle(-1), borderWidth, topRight, bottomRight);
}

// ---- the sheet-taking forms ----------------------------------------------------------

void RyWidget::sheetBackground(const RyStyleSheet* sheet, RyPaintColor& color, float& alpha, bool& visible)
{
    // The sheet only switches the query on: null leaves the outputs untouched, otherwise the
    // values come from the widget's resolved style.
    if (sheet == nullptr) {
        return;
    }
    const RyResolvedStyle& style = resolvedStyle(-1);
    if (!style.hasBackground) {
        return;
    }
    visible = style.backgroundVisible;
    // The colour is written only for a visible background, the alpha in both cases, so callers
    // should set the colour beforehand.
    if (visible) {
        color = style.background;
    }
    alpha = style.backgroundAlpha;
}

void RyWidget::sheetBorder(const RyStyleSheet* sheet, RyPaintColor& color, int& width, int& radius)
{
    if (sheet != nullptr) {
        (void)styleBorder(-1, color, width, radius);
    }
}

void RyWidget::sheetCornerRadii(const RyStyleSheet* sheet, int& topLeft, int& topRight, int& bottomRight,
                                int& bottomLeft)
{
    if (sheet != nullptr) {
        styleCornerRadii(-1, topLeft, topRight, bottomRight, bottomLeft);
    }
}

RyPaintColor RyWidget::sheetTextColor(const RyStyleSheet* sheet, const RyPaintColor& fallback)
{
    return sheet != nullptr ? styleTextColor(-1, fallback) : fallback;
}

RyWidgetInterface::Padding RyWidget::sheetPadding(const RyStyleSheet*, int stateMask)
{
    // The sheet is not looked at, so null gives the widget's padding too.
    return stylePadding(stateMask);
}

RyFont RyWidget::sheetFont(const RyStyleSheet*, int stateMask)
{
    return styleFont(stateMask);
}

RyString RyWidget::sheetStyleValue(const RyStyleSheet* sheet, const RyString& property, int stateMask) const
{
    if (sheet == nullptr) {
        return RyString();
    }
    const int mask = stateMask < 0 ? styleStateMask() : stateMask;
    // Here the given sheet itself is searched, with this widget's class names, object name and
    // state, so the answer can differ from the resolved style.
    return sheet->lookup(styleClassNames(), objectName(), mask, property);
}
