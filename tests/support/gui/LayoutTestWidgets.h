// Widgets and a layout for layout tests: fixed hints that do not follow the
// widget's own size (a plain widget's hint is its current size, which a
// pass changes), and a layout that records the contents of every pass.
#pragma once

#include "core/gui/layout/RyAbstractLayout.h"
#include "core/gui/base/RyWidget.h"
#include "core/types/RyAny.h"

#include <vector>

class LayoutHintWidget : public RyWidget {
public:
    RY_OBJECT_CLASS(LayoutHintWidget, RyWidget)

    explicit LayoutHintWidget(RyWidget* parent = nullptr, RySize hint = {80, 24}, RySize minimum = {50, 10})
        : RyWidget(parent), hint_(hint), minimum_(minimum)
    {
    }
    RySize sizeHint() const override { return hint_; }
    RySize minimumSizeHint() const override { return minimum_; }
    void setHints(RySize hint, RySize minimum)
    {
        hint_ = hint;
        minimum_ = minimum;
    }
    void setPolicies(const char* horizontal, const char* vertical)
    {
        if (horizontal != nullptr) {
            dynamicProperties()["HorizontalPolicy"] = RyAny(RyString(horizontal));
        }
        if (vertical != nullptr) {
            dynamicProperties()["VerticalPolicy"] = RyAny(RyString(vertical));
        }
    }

private:
    RySize hint_;
    RySize minimum_;
};

class RecordingLayout : public RyAbstractLayout {
public:
    RY_OBJECT_CLASS(RecordingLayout, RyAbstractLayout)
    using RyAbstractLayout::RyAbstractLayout;

    std::vector<RyRect> passes;
    std::vector<RyWidget*> widgets;

    void forEachWidget(const std::function<void(RyWidget*)>& callback) const override
    {
        for (RyWidget* w : widgets) {
            callback(w);
        }
    }
    void setGeometry(const RyRect& contents) override { passes.push_back(contents); }
};
