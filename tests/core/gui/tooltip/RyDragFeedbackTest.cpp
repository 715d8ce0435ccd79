// The drag box: its geometry against the client area and the label's
// measured width, and what it draws through the recording painter.
#include "core/gui/tooltip/RyDragFeedback.h"

#include "core/gui/platform/RyRecordingPainter.h"
#include "core/gui/tooltip/RyTextWidthSeam.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Only a value to carry around: the size query injected by feedbackIn ignores the handle it is
// given, so no real window has to exist.
void* const kDragWindow = reinterpret_cast<void*>(std::uintptr_t(0x600003));

// Widths injected through the measurement seam for one test.
class InjectedWidth {
public:
    // setMeasure hands back the measure it replaces, which is kept for the destructor. An empty
    // width makes each measurement fail, which leads the box to its fallback of 7 per character.
    explicit InjectedWidth(std::optional<int> width)
    {
        previous_ = RyTextWidthSeam::setMeasure(
            [width](const RyFont&, const RyString&, void*) -> std::optional<int> { return width; });
    }
    // Puts the earlier measure back even when an ASSERT leaves the test early, so the width does
    // not reach the next test.
    ~InjectedWidth() { RyTextWidthSeam::setMeasure(std::move(previous_)); }

private:
    RyTextWidthSeam::Measure previous_;
};

// Builds a box over a client area of fixed size; an empty client stands for a size that cannot be
// read. The text, the mark and the active flag are left for the caller to set.
RyDragFeedback feedbackIn(std::optional<RyPlatformSize> client)
{
    RyDragFeedback feedback;
    feedback.window.handle = kDragWindow;
    // The size is captured by value because the query is called after this function has returned.
    feedback.TEST_setClientSizeQuery([client](void*) { return client; });
    return feedback;
}

TEST(RyDragFeedback, GeometryTable)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<int> measured;  // nothing: the measurement fails
        bool mark;
        std::optional<RyPlatformSize> client;
        int px;
        int py;
        RyRect expected;
    };
    // The box sits 18 right of and below the pointer and is 26 high. Its width is the label plus
    // 30, and 14 more with the mark: 60 + 44 = 104. Near the far corner it moves back to 800 - 104
    // = 696 and 600 - 26 = 574. In a client of 10 x 12 the width stops at 1 and the height at 12,
    // which puts the left edge at 9.
    const std::vector<Case> cases = {
        {"empty text with the mark", "", 500, true, RyPlatformSize(800, 600), 100, 100, RyRect(118, 118, 44, 26)},
        {"empty text without the mark", "", 500, false, RyPlatformSize(800, 600), 100, 100, RyRect(118, 118, 30, 26)},
        {"measured label", "Item", 60, true, RyPlatformSize(800, 600), 0, 0, RyRect(18, 18, 104, 26)},
        {"failed measurement: 7 per character", "Item", std::nullopt, true, RyPlatformSize(800, 600), 0, 0,
         RyRect(18, 18, 72, 26)},
        {"negative measurement counts 0", "Item", -50, false, RyPlatformSize(800, 600), 0, 0, RyRect(18, 18, 30, 26)},
        {"at most 360", "Item", 2000, true, RyPlatformSize(800, 600), 0, 0, RyRect(18, 18, 360, 26)},
        {"narrow client: width - 16", "Item", 2000, true, RyPlatformSize(200, 600), 0, 0, RyRect(16, 18, 184, 26)},
        {"kept inside the client", "Item", 60, true, RyPlatformSize(800, 600), 780, 590, RyRect(696, 574, 104, 26)},
        {"client smaller than the box", "Item", 60, true, RyPlatformSize(10, 12), 0, 0, RyRect(9, 0, 1, 12)},
        {"unknown client", "Item", 2000, true, std::nullopt, 5000, 5000, RyRect(5018, 5018, 360, 26)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The width must stay in place until geometryAt has run, as the label is measured there.
        InjectedWidth width(c.measured);
        RyDragFeedback feedback = feedbackIn(c.client);
        feedback.text = RyString(c.text);
        feedback.showMark = c.mark;
        EXPECT_EQ(feedback.geometryAt(c.px, c.py), c.expected);
    }
}

// Paints into a fresh recorder and returns its operations as text, so two calls on the same box do
// not add up.
std::vector<std::string> paintedBy(RyDragFeedback& feedback)
{
    RyRecordingPainter painter;
    feedback.paint(&painter);
    return painter.operations();
}

// The mark is a 16 x 16 square that ends 10 short of the box: 18 + 79 - 10 - 16 = 71, and 18 + (26
// - 16) / 2 = 23 from the top. Its centre is (79, 31), and both strokes of the plus reach 4 to
// each side of it.
TEST(RyDragFeedback, AcceptDrawsABluePlus)
{
    InjectedWidth width(std::nullopt);
    RyDragFeedback feedback = feedbackIn(RyPlatformSize(800, 600));
    feedback.text = RyString("Row 1");
    feedback.active = true;
    // Box (18, 18, 79, 26): 5 characters x 7 + 44.
    EXPECT_EQ(paintedBy(feedback), (std::vector<std::string>{
                                       "fillRoundedRect 18 18 79 26 10 ffffff 3b82f6 1",
                                       "drawText 28 18 35 26 36 0f172a Row 1",
                                       "fillRect 71 23 16 16 3b82f6 3b82f6 0",
                                       "drawLine 75 31 83 31 ffffff 2",
                                       "drawLine 79 27 79 35 ffffff 2",
                                   }));
}

TEST(RyDragFeedback, RefuseDrawsARedSlash)
{
    InjectedWidth width(std::nullopt);
    RyDragFeedback feedback = feedbackIn(RyPlatformSize(800, 600));
    feedback.text = RyString("Row 1");
    feedback.active = true;
    feedback.acceptDrop = false;
    // The box, label and square keep the places they have for an accepted drop. Only the colour
    // changes, and one diagonal through the same centre (79, 31) replaces the two strokes.
    EXPECT_EQ(paintedBy(feedback), (std::vector<std::string>{
                                       "fillRoundedRect 18 18 79 26 10 ffffff ef4444 1",
                                       "drawText 28 18 35 26 36 0f172a Row 1",
                                       "fillRect 71 23 16 16 ef4444 ef4444 0",
                                       "drawLine 75 35 83 27 ffffff 2",
                                   }));
}

TEST(RyDragFeedback, TheLabelReachesThePainterAsPlainText)
{
    InjectedWidth width(100);
    RyDragFeedback feedback = feedbackIn(RyPlatformSize(800, 600));
    feedback.text = RyString("<b>&x");
    feedback.showMark = false;
    feedback.active = true;
    const std::vector<std::string> ops = paintedBy(feedback);
    // Without the mark only the box and its label are drawn. This has to be an ASSERT, since the
    // next line reads ops[1].
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[1], "drawText 28 18 100 26 36 0f172a <b>&x");
}

TEST(RyDragFeedback, NothingIsDrawnWhenInactiveOrWithoutRoom)
{
    RyDragFeedback feedback = feedbackIn(RyPlatformSize(800, 600));
    EXPECT_TRUE(paintedBy(feedback).empty()) << "an inactive box was drawn";
    feedback.active = true;
    // There is nothing to compare here: the step passes when a null painter is survived.
    feedback.paint(nullptr);
    // Without a label the text step is skipped, the box and mark remain.
    const std::vector<std::string> ops = paintedBy(feedback);
    // The four are the box, the square of the mark and the two strokes of its plus.
    ASSERT_EQ(ops.size(), 4u);
    // rfind from position 0 works as a prefix test, so the corner radius and the colours are left
    // out. The width of 44 is the box with a mark and no label.
    EXPECT_EQ(ops[0].rfind("fillRoundedRect 18 18 44 26", 0), 0u);
}

}  // namespace
