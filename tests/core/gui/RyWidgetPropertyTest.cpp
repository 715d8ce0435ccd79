// The widget's built-in properties: set order (hook before listeners), both
// connection kinds, equal values ignored, reads by name and the owner table.
#include "core/gui/base/RyWidget.h"

#include "core/types/RyAny.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Outside the anonymous namespace, so its class name reads plainly.
class WidgetPropertyLabel : public RyWidget {
public:
    RY_OBJECT_CLASS(WidgetPropertyLabel, RyWidget)
    using RyWidget::RyWidget;
};

namespace {

class HookLog : public RyWidget {
public:
    using RyWidget::RyWidget;
    // Not owned, and null until the test sets it, so a hook that runs without a log writes
    // nothing.
    std::vector<std::string>* log = nullptr;

protected:
    void onVisibleChanged(const bool& visible) override
    {
        if (log != nullptr) {
            log->push_back(std::string("hook ") + (visible ? "true" : "false"));
        }
        RyWidget::onVisibleChanged(visible);
    }
};

TEST(RyWidgetPropertyTest, HookRunsBeforeTheListeners)
{
    FakeGuiPlatform platform;
    std::vector<std::string> log;
    HookLog widget;
    // The log is declared before the widget and so destroyed after it; the pointer stays valid for
    // the widget's whole life.
    widget.log = &log;
    // The slot also reads the getter, which shows that the new value is already stored when the
    // listeners run.
    connectToFunctionSlot<bool>(&widget, "VisibleChanged", [&log, &widget](const bool& value) {
        log.push_back(std::string("slot ") + (value ? "true" : "false") +
                      (widget.getVisible() ? " stored true" : " stored false"));
    });
    // Setting by name must take the same path as the setter, with the hook first and then the
    // slot.
    EXPECT_TRUE(widget.setProperty("Visible", RyAny(false)));
    EXPECT_EQ(log, (std::vector<std::string>{"hook false", "slot false stored false"}));
}

TEST(RyWidgetPropertyTest, BothConnectionKindsOnceEachByNameFirst)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    SignalRecorder recorder;
    // One call connects both by name and by key, so a single change has to produce two entries.
    recorder.record(&widget, "CursorChanged", &RyWidget::CursorChanged);
    widget.setCursor(CursorType::IBeam);
    // Asserted, because the lines below index both entries.
    ASSERT_EQ(recorder.entries().size(), 2u);
    EXPECT_EQ(recorder.entries()[0].path, SignalRecorder::Path::ByName);
    EXPECT_EQ(recorder.entries()[1].path, SignalRecorder::Path::ByKey);
    EXPECT_EQ(std::any_cast<CursorType>(recorder.entries()[0].args.at(0)), CursorType::IBeam);
}

TEST(RyWidgetPropertyTest, EqualValuesRunNothing)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    widget.setToolTips(RyString("same text"));
    SignalRecorder recorder;
    recorder.recordByName<bool>(&widget, "EnableChanged");
    recorder.recordByName<RyString>(&widget, "ToolTipsChanged");
    recorder.recordByName<CursorType>(&widget, "CursorChanged");
    // A new widget is enabled and shows the arrow, so this call and the arrow below set what is
    // already there.
    widget.setEnable(true);
    // Built separately from the first text, so the two are equal by content and not because they
    // are one object.
    widget.setToolTips(RyString(std::string("same text")));
    widget.setCursor(CursorType::Arrow);
    EXPECT_TRUE(widget.setProperty("Enable", RyAny(true)));
    EXPECT_TRUE(recorder.entries().empty());
    widget.setToolTips(RyString("same text "));
    EXPECT_EQ(recorder.count("ToolTipsChanged"), 1) << "a longer text is another text";
}

TEST(RyWidgetPropertyTest, ReadsByNameAndOwners)
{
    FakeGuiPlatform platform;
    WidgetPropertyLabel widget;
    const RyAny cursor = widget.property("Cursor");
    // The value is held as the enum's own type and not as a plain integer.
    EXPECT_EQ(cursor.typeName(), ry::plat::typeNameOf<CursorType>());
    EXPECT_EQ(cursor.get<CursorType>(), CursorType::Arrow);
    EXPECT_TRUE(widget.hasProperty("Cursor"));
    EXPECT_FALSE(widget.hasProperty("Font")) << "the font is not a property";
    // An unknown name reads as an empty value and is no error.
    EXPECT_TRUE(widget.property("Font").isEmpty());
    // The owner is the class that declares the property, even though the object is of a derived
    // class.
    EXPECT_EQ(widget.propertyOwners().at("Visible"), "RyWidget");
    EXPECT_EQ(widget.className(), "WidgetPropertyLabel");
    for (const char* name : {"FocusPolicy", "ToolTips", "Enable", "Focus", "Hover", "Visible", "Cursor", "StyleSheet"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(widget.hasProperty(name));
    }
    // A wrong-typed value never reaches a setter; a text converts.
    EXPECT_FALSE(widget.setProperty("Cursor", RyAny(std::vector<std::uint8_t>{9})));
    // The refused write must leave the old value in place.
    EXPECT_EQ(widget.getCursor(), CursorType::Arrow);
    // The text is converted to the enum value before the setter sees it.
    EXPECT_TRUE(widget.setProperty("Cursor", RyAny(RyString("Hand"))));
    EXPECT_EQ(widget.getCursor(), CursorType::Hand);
    // A value that already has the property's type goes through as it is.
    EXPECT_TRUE(widget.setProperty("FocusPolicy", RyAny(FocusPolicyEnum::NoFocus)));
    EXPECT_EQ(widget.getFocusPolicy(), FocusPolicyEnum::NoFocus);
}

TEST(RyWidgetPropertyTest, FontChangesOnlyWhenItDiffers)
{
    FakeGuiPlatform platform;
    RyWidget widget;
    EXPECT_EQ(widget.font(), RyFont(RyString("Segoe UI"), 9, 400));
    int changes = 0;
    RyObject::connectLambda(&widget, &RyWidget::FontChanged, [&changes](const RyFont&) { ++changes; });
    // A different object with equal family, size and weight counts as the same font, so no signal
    // is sent.
    widget.setFont(RyFont(RyString("Segoe UI"), 9, 400));
    EXPECT_EQ(changes, 0);
    // A difference in one field, here the size, is enough to count as a change.
    widget.setFont(RyFont(RyString("Segoe UI"), 10, 400));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(widget.font().pointSize(), 10);
}

}  // namespace
