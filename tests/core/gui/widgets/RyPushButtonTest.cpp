// RyPushButton: construction and its class look, the press/release signal
// order, checking, a slot deleting the button, the recorded paint calls per
// state and theme, the box shadow and the size hint by relation.
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/widgets/RyPushButton.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

namespace {

using ButtonLines = std::vector<std::string>;

// Paints the widget once into a recording painter and returns the calls as text lines, in the
// order they were made.
ButtonLines buttonPaintLines(RyWidget& widget)
{
    RecordingPainter painter;
    PaintEvent event(&painter, widget.rect());
    (void)RyObject::sendEvent(&widget, &event);
    return painter.lines();
}

// Sends one mouse event; answers whether the button accepted it.
bool sendButtonMouse(RyWidget* widget, std::int32_t type, int x, int y)
{
    MouseEvent event(type, x, y, RyMouseButton::Left, false, false, false);
    // Clears the accepted flag first, so it can be true afterwards only if the handling of the
    // event set it.
    event.ignore();
    (void)RyObject::sendEvent(widget, &event);
    return event.accepted();
}

// Records the four signals into one recorder, so their order relative to each other can be checked
// and not just that each was emitted.
void recordButton(SignalRecorder& recorder, RyPushButton* button)
{
    recorder.record(button, "PressedChanged", &RyPushButton::PressedChanged);
    recorder.record(button, "clicked", &RyPushButton::clicked);
    recorder.record(button, "toggled", &RyPushButton::toggled);
    recorder.record(button, "CheckableChanged", &RyPushButton::CheckableChanged);
}

TEST(RyPushButtonTest, Construction)
{
    FakeGuiPlatform platform;
    RyPushButton button(RyString("OK"));
    EXPECT_EQ(button.classHierarchy(), (RyList<RyString>{"RyPushButton", "RyWidget", "RyObject"}));
    EXPECT_EQ(button.getText(), RyString("OK"));
    // The other tests build on this size: x = 149 is the last column inside the button, and 150 is
    // already outside.
    EXPECT_EQ(button.size(), (RySize{150, 50}));
    EXPECT_FALSE(button.getPressed());
    EXPECT_FALSE(button.getCheckable());
    EXPECT_FALSE(button.isChecked());
    // The same number appears again in the recorded drawText lines, so a change of the default
    // alignment also changes the paint tests.
    EXPECT_EQ(button.getAlignment().toInt(), 37);
    EXPECT_EQ(button.property("Alignment").get<DrawTextFormats>().toInt(), 37);
    EXPECT_EQ(button.property("Text").get<RyString>(), RyString("OK"));
    EXPECT_EQ(button.defaultStyleSheetText().toStdString(), std::string(RyPushButton::kDefaultStyleSheet));
    EXPECT_TRUE(button.getStyleSheet().isEmpty()) << "the class look is not the button's own sheet";
    // Class look and own sheet are kept apart: the default text is there while the button's own
    // sheet is empty.
    RyPushButton plain;
    EXPECT_EQ(plain.getText(), RyString("PushButton"));
}

TEST(RyPushButtonTest, SignalOrderTable)
{
    // One mouse event and whether the button is expected to accept it.
    struct Step {
        std::int32_t type;
        int x, y;
        bool accepted;
    };
    struct Case {
        const char* name;
        bool checkable;
        std::vector<Step> steps;
        std::vector<RyString> signals;
        bool checkedAfter;
    };
    constexpr std::int32_t press = Event::MouseButtonPress;
    constexpr std::int32_t release = Event::MouseButtonRelease;
    // A click comes while the button is still pressed, so clicked, and then toggled for a
    // checkable button, lie between the two PressedChanged signals. A release outside, at x = 200,
    // ends the press without a click and is not accepted.
    const Case cases[] = {
        {"press inside, release outside", false, {{press, 10, 10, true}, {release, 200, 10, false}},
         {"PressedChanged", "PressedChanged"}, false},
        {"release inside", false, {{press, 10, 10, true}, {release, 149, 49, true}},
         {"PressedChanged", "clicked", "PressedChanged"}, false},
        {"release inside while checkable", true, {{press, 10, 10, true}, {release, 20, 20, true}},
         {"PressedChanged", "clicked", "toggled", "PressedChanged"}, true},
        {"a second press while pressed is accepted and silent", false,
         {{press, 10, 10, true}, {press, 12, 12, true}, {release, 12, 12, true}},
         {"PressedChanged", "clicked", "PressedChanged"}, false},
        {"a press outside is not taken; its release does nothing", true,
         {{press, 150, 10, false}, {release, 10, 10, false}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyPushButton button(RyString("Go"));
        // Set before the recorder is connected, otherwise CheckableChanged would lead the list for
        // the checkable rows.
        button.setCheckable(c.checkable);
        SignalRecorder recorder;
        recordButton(recorder, &button);
        for (const Step& step : c.steps) {
            EXPECT_EQ(sendButtonMouse(&button, step.type, step.x, step.y), step.accepted) << step.type;
        }
        // The recorder keeps two views of the signals, by name and by key, and both must show the
        // same sequence.
        EXPECT_EQ(recorder.names(SignalRecorder::Path::ByName), c.signals);
        EXPECT_EQ(recorder.names(SignalRecorder::Path::ByKey), c.signals);
        EXPECT_EQ(button.isChecked(), c.checkedAfter);
        EXPECT_FALSE(button.getPressed());
        if (!c.signals.empty()) {
            // The last argument picks the occurrence: the first PressedChanged carries true and
            // the second false. A row without signals has no arguments to read.
            EXPECT_TRUE(std::any_cast<bool>(recorder.argsOf("PressedChanged", 0)[0]));
            EXPECT_FALSE(std::any_cast<bool>(recorder.argsOf("PressedChanged", 1)[0]));
        }
    }
}

TEST(RyPushButtonTest, ClickedSlotSeesThePressAndTheOldCheck)
{
    FakeGuiPlatform platform;
    RyPushButton button(RyString("Go"));
    button.setCheckable(true);
    SignalRecorder context;
    // Both flags start with the opposite of what is expected, so the test also fails if the slot
    // never runs.
    bool pressedInSlot = false;
    bool checkedInSlot = true;
    // The slot looks at the button in the middle of the release. The press must still be on and
    // the check not yet flipped, so a slot on clicked sees the old state and only toggled
    // announces the new one.
    RyObject::connectWithContext(&button, &RyPushButton::clicked, &context, [&] {
        pressedInSlot = button.getPressed();
        checkedInSlot = button.isChecked();
    });
    (void)sendButtonMouse(&button, Event::MouseButtonPress, 5, 5);
    (void)sendButtonMouse(&button, Event::MouseButtonRelease, 5, 5);
    EXPECT_TRUE(pressedInSlot);
    EXPECT_FALSE(checkedInSlot);
    EXPECT_TRUE(button.isChecked());
}

TEST(RyPushButtonTest, CheckingRules)
{
    FakeGuiPlatform platform;
    RyPushButton button(RyString("Go"));
    SignalRecorder recorder;
    recordButton(recorder, &button);
    button.setChecked(true);
    EXPECT_FALSE(button.isChecked()) << "a button that is not checkable was checked";
    EXPECT_TRUE(recorder.entries().empty());

    button.setCheckable(true);
    button.setChecked(true);
    // Repeating the call must leave the button checked: setChecked sets the state and doesn't flip
    // it.
    button.setChecked(true);
    EXPECT_TRUE(button.isChecked());
    // Drops the signals of the setup, so the list below holds only what setCheckable(false) emits.
    recorder.clear();
    // Taking away the checkable state also unchecks the button. toggled(false) comes first and
    // CheckableChanged(false) after it, and a button that can't be checked is never left checked.
    button.setCheckable(false);
    EXPECT_FALSE(button.isChecked());
    EXPECT_EQ(recorder.names(), (std::vector<RyString>{"toggled", "CheckableChanged"}));
    EXPECT_FALSE(std::any_cast<bool>(recorder.argsOf("toggled")[0]));
    EXPECT_FALSE(std::any_cast<bool>(recorder.argsOf("CheckableChanged")[0]));
}

// After each signal of a release the button may be gone, so its handler must not touch its own
// members without making sure that it still exists. The rows delete it from clicked, with and
// without a check to follow, and from toggled.
TEST(RyPushButtonTest, SlotDeletingTheButton)
{
    struct Case {
        const char* name;
        bool checkable;
        bool onToggled;
    };
    const Case cases[] = {
        {"clicked deletes", false, false},
        {"clicked deletes a checkable button", true, false},
        {"toggled deletes", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        SignalRecorder context;
        // Created with new because the slot deletes it. The context object and the flag live
        // outside the button and outlast it.
        auto* button = new RyPushButton(RyString("Bye"));
        button->setCheckable(c.checkable);
        bool deleted = false;
        // The pointer is captured by value and the flag by reference. The flag is set before the
        // delete, so a repeated call can't delete the button twice.
        const auto destroy = [&deleted, button] {
            if (!deleted) {
                deleted = true;
                delete button;
            }
        };
        if (c.onToggled) {
            RyObject::connectWithContext(button, &RyPushButton::toggled, &context, [destroy](bool) { destroy(); });
        } else {
            RyObject::connectWithContext(button, &RyPushButton::clicked, &context, destroy);
        }
        (void)sendButtonMouse(button, Event::MouseButtonPress, 5, 5);
        // The event is the test's own object, so its accepted flag can still be read after the
        // button is gone. The button's event() is called directly, which leaves only its own
        // handling to be tested.
        MouseEvent up(Event::MouseButtonRelease, 5, 5, RyMouseButton::Left, false, false, false);
        up.ignore();
        button->event(&up);
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(up.accepted());
    }
}

TEST(RyPushButtonTest, PaintPerState)
{
    // The box text holds the fill and then the border colour in hex, as the recording painter
    // writes them: f3f3f3 is 243 in each channel.
    struct Case {
        const char* name;
        bool hover, pressed, checked, disabled, focus;
        const char* box;
        const char* textColour;
    };
    // The rows with several states set fix the precedence: pressed wins over hover, and disabled
    // wins over both.
    const Case cases[] = {
        {"rest", false, false, false, false, false, "f3f3f3 adadad", "121212"},
        {"hover", true, false, false, false, false, "e5f1fb 0078d7", "121212"},
        {"pressed", true, true, false, false, false, "cce4f7 005499", "121212"},
        {"checked", false, false, true, false, false, "d6e7f8 0078d7", "121212"},
        {"disabled wins", true, true, false, true, false, "f4f4f4 cdcdcd", "7a7a7a"},
        {"focus has no look of its own", false, false, false, false, true, "f3f3f3 adadad", "121212"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyPushButton button(RyString("OK"));
        button.setHover(c.hover);
        button.setPressed(c.pressed);
        if (c.checked) {
            // Must come before setChecked, which does nothing on a button that is not checkable.
            button.setCheckable(true);
            button.setChecked(true);
        }
        button.setEnable(!c.disabled);
        if (c.focus) {
            button.setFocus(true);
        }
        // The numbers after fillRoundedRect are x, y, width, height and radius, then the two
        // colours and the border width. The text rectangle is the box without border and padding:
        // 150 - 2 * 15 = 120 by 50 - 2 * 9 = 32.
        EXPECT_EQ(buttonPaintLines(button),
                  (ButtonLines{std::string("fillRoundedRect 0 0 150 50 4 ") + c.box + " 1",
                               std::string("drawText 15 9 120 32 37 ") + c.textColour + " OK", "flush"}));
    }
}

TEST(RyPushButtonTest, ThemedButtons)
{
    struct Case {
        const char* name;
        const char* sheet;
        bool hover;
        bool pressed;
        ButtonLines lines;
    };
    // This sheet has no rule for hover or pressed, so those shades are derived from its
    // background. Hover adds 20 to each channel, with 246 capped at 255: 3b82f6 becomes 4f96ff.
    // Pressed takes away 30 and gives 1d64d8. The border colour stays as it was, at width 0.
    const char* primary =
        "background-color: rgb(59, 130, 246); color: #FFFFFF; border-radius: 8px; border: none; font-size: 13px;";
    // Here the theme has its own hover rule, and 40, 50, 60 is drawn exactly as 28323c without
    // lightening. The border isn't set by the sheet, so it still follows the class look, adadad at
    // rest and 0078d7 under the mouse.
    const char* ownStates = "RyPushButton { background-color: rgb(10, 20, 30); }\n"
                            "RyPushButton:hover { background-color: rgb(40, 50, 60); }";
    // The shadow is drawn before the box and so lies under it. Offsets 2 and 3 with a spread of 1
    // give 2 - 1 = 1 and 3 - 1 = 2, the size 152 by 52 and the radius 4 + 1 = 5, while the blur of
    // 4 changes none of these. The colour is scaled by its alpha: 100 * 0.5 = 50, which is 32 in
    // hex.
    const Case cases[] = {
        {"a primary button at rest shows its own colour", primary, false, false,
         {"fillRoundedRect 0 0 150 50 8 3b82f6 3b82f6 0", "drawText 14 8 122 34 37 ffffff OK", "flush"}},
        {"hovered it shows a lighter shade of it", primary, true, false,
         {"fillRoundedRect 0 0 150 50 8 4f96ff 3b82f6 0", "drawText 14 8 122 34 37 ffffff OK", "flush"}},
        {"pressed a darker one", primary, true, true,
         {"fillRoundedRect 0 0 150 50 8 1d64d8 3b82f6 0", "drawText 14 8 122 34 37 ffffff OK", "flush"}},
        {"a theme's own hover rule stands", ownStates, true, false,
         {"fillRoundedRect 0 0 150 50 4 28323c 0078d7 1", "drawText 15 9 120 32 37 121212 OK", "flush"}},
        {"a theme's plain colour at rest", ownStates, false, false,
         {"fillRoundedRect 0 0 150 50 4 0a141e adadad 1", "drawText 15 9 120 32 37 121212 OK", "flush"}},
        {"a readable shadow under the box", "box-shadow: 2px 3px 4px 1px rgba(100, 100, 100, 0.5);", false, false,
         {"fillRoundedRect 1 2 152 52 5 323232 323232 0", "fillRoundedRect 0 0 150 50 4 f3f3f3 adadad 1",
          "drawText 15 9 120 32 37 121212 OK", "flush"}},
        {"a shadow whose colour does not read is left out", "box-shadow: 2px 3px rgb(1, x, 3);", false, false,
         {"fillRoundedRect 0 0 150 50 4 f3f3f3 adadad 1", "drawText 15 9 120 32 37 121212 OK", "flush"}},
        {"a NaN alpha reads as opaque, as everywhere in the style", "box-shadow: 2px 3px rgba(1, 2, 3, nan);",
         false, false,
         {"fillRoundedRect 2 3 150 50 4 010203 010203 0", "fillRoundedRect 0 0 150 50 4 f3f3f3 adadad 1", "drawText 15 9 120 32 37 121212 OK", "flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyPushButton button(RyString("OK"));
        button.setStyleSheet(RyString(c.sheet));
        button.setHover(c.hover);
        button.setPressed(c.pressed);
        EXPECT_EQ(buttonPaintLines(button), c.lines);
    }
}

TEST(RyPushButtonTest, SizeHintByRelation)
{
    FakeGuiPlatform platform;
    RyPushButton button(RyString("OK"));
    const RySize shortHint = button.sizeHint();
    button.setText(RyString("A much longer caption"));
    const RySize longHint = button.sizeHint();
    // Only relations are checked, as the widths depend on the font. A longer caption on one line
    // changes the width but not the height.
    EXPECT_GT(longHint.width, shortHint.width);
    EXPECT_EQ(longHint.height, shortHint.height);
    EXPECT_EQ(button.minimumSizeHint(), longHint);

    button.setStyleSheet(RyString("padding: 5px 7px; border-width: 3px;"));
    // Taken after the sheet is set, so the test measures with the same font as the button. Padding
    // and border count on both sides, which adds 2 * (7 + 3) = 20 to the width and 2 * (5 + 3) =
    // 16 to the height.
    const RyFont font = button.resolvedStyle().font;
    const RyString text = button.getText();
    EXPECT_EQ(button.sizeHint(), (RySize{fontTextWidth(font, text) + 2 * (7 + 3), fontLineHeight(font) + 2 * (5 + 3)}));

    // Without "border-width" anywhere the button counts a 1 px border.
    button.setStyleSheet(RyString());
    button.setDefaultStyleSheet(RyString("padding: 0px;"));
    EXPECT_EQ(button.sizeHint().width, fontTextWidth(button.resolvedStyle().font, text) + 2);

    // A style maximum gets padding and border; the widget's maximum is
    // applied last.
    button.setStyleSheet(RyString("max-width: 40px; padding: 0px 5px; border-width: 2px;"));
    // The caption is wider than 40, so the style maximum applies to the text and 2 * 5 of padding
    // and 2 * 2 of border come on top, 54 in all. The widget's own maximum of 30 then cuts this
    // total.
    EXPECT_EQ(button.sizeHint().width, 40 + 10 + 4);
    button.setMaximumSize(30, 1000);
    EXPECT_EQ(button.sizeHint().width, 30);
}

TEST(RyPushButtonTest, HugeStyleBoundsSaturate)
{
    FakeGuiPlatform platform;
    RyPushButton button(RyString("OK"));
    // The padding of both sides alone is 4294966000, more than a 32-bit int can hold, even before
    // the minimum width is added. The hint must stop at 2147483647, since a wrapped sum could turn
    // negative or small.
    button.setStyleSheet(RyString("min-width: 2147483600px; max-width: 2147483640px; padding: 0px 2147483000px;"));
    const RySize hint = button.sizeHint();
    EXPECT_EQ(hint.width, 2147483647);
}

}  // namespace
