// RyLabel: both constructors, the text property and its signals, the
// recorded paint (no box, plain text, flush every time), a styled box, a
// subclass whose Alignment is a text, and the size hint without a border.
#include "core/gui/events/PaintEvent.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyPushButton.h"
#include "support/gui/FakeGuiPlatform.h"
#include "support/gui/RecordingPainter.h"
#include "support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using LabelLines = std::vector<std::string>;

// Paints the label once over its own rect with a new painter and returns the recorded calls in
// order, which lets the tests check that the flush comes last.
LabelLines labelPaintLines(RyWidget& widget)
{
    RecordingPainter painter;
    PaintEvent event(&painter, widget.rect());
    (void)RyObject::sendEvent(&widget, &event);
    return painter.lines();
}

TEST(RyLabelTest, ConstructionTable)
{
    FakeGuiPlatform platform;
    RyWidget parent;
    // Unlike the 200 by 30 expected below, so a label that took its size from the parent would
    // fail.
    parent.resize(400, 300);
    RyLabel bare(&parent);
    RyLabel titled(RyString("Name"), &parent);
    struct Case {
        const char* name;
        RyLabel* label;
        const char* text;
    };
    const Case cases[] = {{"without a text", &bare, "Label"}, {"with a text", &titled, "Name"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.label->getText(), RyString(c.text));
        EXPECT_EQ(c.label->size(), (RySize{200, 30}));
        EXPECT_EQ(c.label->getFocusPolicy(), FocusPolicyEnum::NoFocus);
        // The same number comes back as the alignment in PaintTable's drawText lines.
        EXPECT_EQ(c.label->getAlignment().toInt(), 36);
        EXPECT_EQ(c.label->parentWidget(), &parent);
        // The NoFocus policy holds even against a direct call, not just against clicks.
        c.label->setFocus(true);
        EXPECT_FALSE(c.label->getFocus()) << "a label took focus";
    }
    EXPECT_EQ(bare.classHierarchy(), (RyList<RyString>{"RyLabel", "RyWidget", "RyObject"}));
}

TEST(RyLabelTest, TextSetRule)
{
    FakeGuiPlatform platform;
    RyLabel label(RyString("a"));
    SignalRecorder recorder;
    // The recorder notes an emission by name and by key, so a single change has to show up once on
    // each path.
    recorder.record(&label, "TextChanged", &RyLabel::TextChanged);
    label.setText(RyString("a"));
    EXPECT_TRUE(recorder.entries().empty()) << "an equal text was announced";
    // Leaves out the wake-ups from construction and from the first setText.
    platform.wakeUps = 0;
    label.setText(RyString("b"));
    EXPECT_EQ(recorder.count("TextChanged", SignalRecorder::Path::ByName), 1);
    EXPECT_EQ(recorder.count("TextChanged", SignalRecorder::Path::ByKey), 1);
    // Only a lower bound: more than one wake-up for a change is accepted.
    EXPECT_GE(platform.wakeUps, 1) << "the hook did not repaint";
    // Setting by name has to reach the same value that getText() reads.
    EXPECT_TRUE(label.setProperty("Text", RyAny(RyString("c"))));
    EXPECT_EQ(label.getText(), RyString("c"));
}

TEST(RyLabelTest, PaintTable)
{
    struct Case {
        const char* name;
        const char* text;
        const char* sheet;
        bool hover;
        LabelLines lines;
    };
    // A drawText entry holds the rect, the alignment, the colour and the text. Hovering adds 20 to
    // each channel of the background, so 010203 becomes 151617, while the border colour stays. A
    // background that comes from a hover rule is taken as written. A border of 2 moves the text in
    // on every side: 200 - 4 = 196 and 30 - 4 = 26.
    const Case cases[] = {
        {"plain text, no box", "<b>&amp;", "", false, {"drawText 0 0 200 30 36 202020 <b>&amp;", "flush"}},
        {"an empty text still flushes", "", "", false, {"flush"}},
        {"a style colour", "x", "color: rgb(1, 2, 3);", false, {"drawText 0 0 200 30 36 010203 x", "flush"}},
        {"a drawn background gives a box", "x", "background-color: rgb(1, 2, 3);", false,
         {"fillRect 0 0 200 30 010203 010203 0", "drawText 0 0 200 30 36 202020 x", "flush"}},
        {"hovered, the background is lighter", "x", "background-color: rgb(1, 2, 3);", true,
         {"fillRect 0 0 200 30 151617 010203 0", "drawText 0 0 200 30 36 202020 x", "flush"}},
        {"a hover rule stands", "x", "RyLabel:hover { background-color: rgb(1, 2, 3); }", true,
         {"fillRect 0 0 200 30 010203 010203 0", "drawText 0 0 200 30 36 202020 x", "flush"}},
        {"a border width alone outlines", "x", "border-width: 2px; border-color: rgb(9, 9, 9);", false,
         {"drawRect 0 0 200 30 090909 2", "drawText 2 2 196 26 36 202020 x", "flush"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        RyLabel label(RyString(c.text));
        label.setStyleSheet(RyString(c.sheet));
        // Sets the state directly, so no mouse event is needed.
        label.setHover(c.hover);
        EXPECT_EQ(labelPaintLines(label), c.lines);
    }
}

// A label whose subclass declares Alignment as a text.
class TextAlignedLabel : public RyLabel {
public:
    RY_OBJECT_CLASS(TextAlignedLabel, RyLabel)
    using RyLabel::RyLabel;

protected:
    // The label's own hook stays visible beside the text one.
    using RyLabel::onAlignmentChanged;
    // Takes the name Alignment with another type, so looking the property up by name on this class
    // yields a text instead of the label's own alignment.
    RY_PROPERTY(RyString, Alignment, RyString("right"))
};

TEST(RyLabelTest, AlignmentOfAnotherTypeFallsBackToFour)
{
    FakeGuiPlatform platform;
    TextAlignedLabel label(RyString("x"));
    // An assertion, because the paint below proves nothing unless the lookup by name really finds
    // the text.
    ASSERT_EQ(label.property("Alignment").typeName(), RyAny(RyString()).typeName());
    // The text "right" is not interpreted: the alignment painted is 4, neither the usual 36 nor
    // anything read from the word.
    EXPECT_EQ(labelPaintLines(label), (LabelLines{"drawText 0 0 200 30 4 202020 x", "flush"}));
}

TEST(RyLabelTest, NoBorderCountedWithoutAStyleWidth)
{
    FakeGuiPlatform platform;
    RyLabel label(RyString("Some text"));
    // The expected sizes are measured with the label's own font, so the test does not depend on
    // particular metrics.
    const RyFont font = label.resolvedStyle().font;
    EXPECT_EQ(label.sizeHint(), (RySize{fontTextWidth(font, label.getText()), fontLineHeight(font)}));
    EXPECT_EQ(label.minimumSizeHint(), label.sizeHint());
    label.setStyleSheet(RyString("padding: 1px 2px; border-width: 4px;"));
    // Padding and border count on both sides. The first padding value is vertical, the second
    // horizontal: 2 * (2 + 4) = 12 is added to the width and 2 * (1 + 4) = 10 to the height.
    EXPECT_EQ(label.sizeHint(), (RySize{fontTextWidth(font, label.getText()) + 2 * (2 + 4), fontLineHeight(font) + 2 * (1 + 4)}));

    // A push button of the same text counts one more pixel a side.
    RyPushButton button(RyString("Some text"));
    // Without padding, the 2 left over in the button's width can only be the pixel on each side.
    button.setDefaultStyleSheet(RyString("padding: 0px;"));
    EXPECT_EQ(button.sizeHint().width, fontTextWidth(button.resolvedStyle().font, button.getText()) + 2);
}

}  // namespace
