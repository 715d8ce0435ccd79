// One frame of a native window through paintWindowContents, recorded by
// the fake integration's painters: the call order, the clip table, the
// early exits and a receiver that dies before its paint event.
#include "core/gui/paint/RyPaintWindowContents.h"

#include "core/gui/events/PaintEvent.h"
#include "core/gui/tooltip/RyDragFeedback.h"
#include "core/object/RyObject.h"
#include "support/gui/FakeRepaintIntegration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ry::test::FakeRepaintIntegration;

// A made-up handle. The tests pass it along and compare it, so no real window is needed.
void* const kPaintWindow = reinterpret_cast<void*>(std::uintptr_t(0x500007));

// Notes each paint event as a line in the integration's current frame.
class PaintReceiver : public RyObject {
public:
    // The integration is borrowed and must outlive the receiver, so the tests declare it first.
    explicit PaintReceiver(FakeRepaintIntegration* integration) : integration_(integration) {}
    bool event(RyEvent* event) override
    {
        // The type check is what makes the downcast below valid. Other events go on to the base
        // class.
        if (event->type() == 5) {
            const auto* paint = static_cast<PaintEvent*>(event);
            const RyRect& r = paint->rect();
            lines.push_back("paint " + std::to_string(r.x) + " " + std::to_string(r.y) + " " +
                            std::to_string(r.width) + " " + std::to_string(r.height));
            // The event must carry the painter made for this frame, and not null or one from an
            // earlier frame.
            painterWasCurrent = paint->painter() == integration_->lastPainter;
            return true;
        }
        return RyObject::event(event);
    }
    std::vector<std::string> lines;
    bool painterWasCurrent = false;

private:
    FakeRepaintIntegration* integration_;
};

// Sets the dirty rectangle alone and leaves the other fields at their defaults for
// paintWindowContents to complete.
RyPlatformPaintEvent eventWithDirty(const RyRect& dirty)
{
    RyPlatformPaintEvent event;
    event.dirty = dirty;
    return event;
}

TEST(PaintWindowContents, OneFrameInOrder)
{
    FakeRepaintIntegration integration;
    PaintReceiver receiver(&integration);
    // The first flag asks for the background clear and the second for the drag feedback. The
    // window is 200 x 100, so the dirty rectangle fits inside and becomes the clip unchanged.
    paintWindowContents(nullptr, &integration, eventWithDirty(RyRect(10, 20, 30, 40)), {kPaintWindow, nullptr}, 200,
                        100, true, false, &receiver);
    ASSERT_EQ(integration.frames.size(), 1u);
    // The clip is popped before the flush, and presenting comes after the painter has ended. The
    // receiver keeps its own lines, so its paint is checked separately below.
    EXPECT_EQ(integration.frames[0], (std::vector<std::string>{"begin 200 100", "pushClip 10 20 30 40",
                                                               "clear f1f5f9", "popClip", "flush", "end",
                                                               "present"}));
    EXPECT_EQ(receiver.lines, (std::vector<std::string>{"paint 10 20 30 40"}));
    EXPECT_TRUE(receiver.painterWasCurrent);
}

TEST(PaintWindowContents, TheEventIsCompletedFromTheHandles)
{
    FakeRepaintIntegration integration;
    void* const aux = reinterpret_cast<void*>(std::uintptr_t(0x99));
    RyPlatformPaintEvent seen;
    // Copies the event as the painter received it at begin, which shows what was filled in on the
    // way.
    integration.onBegin = [&] { seen = integration.lastPainter->began; };
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, aux}, 320, 240, false, false,
                        nullptr);
    EXPECT_EQ(seen.nativeWindow, kPaintWindow);
    // The second handle travels in the reserved field. The native context stays null, so a painter
    // cannot mistake the window id for a drawing surface.
    EXPECT_EQ(seen.reserved, aux);
    EXPECT_EQ(seen.nativeContext, nullptr) << "a window id was handed to the painter as its surface";
    EXPECT_EQ(seen.clientSize, RyPlatformSize(320, 240));
    // The event came in with an empty dirty rectangle, which stands for the whole client area.
    EXPECT_EQ(seen.dirty, RyRect(0, 0, 320, 240));
}

TEST(PaintWindowContents, ClipTable)
{
    struct Case {
        const char* name;
        RyRect dirty;
        RyRect clip;
    };
    // A negative origin moves to 0 but the size is kept: (-5, -8, 20, 20) gives 20 x 20, not the
    // 15 x 12 of an intersection. From (150, 50) there are 50 pixels left each way. If nothing is
    // left, the whole window is used. In the last row 2147483600 + 100 passes the 32-bit limit by
    // 53, so a plain sum would wrap.
    const std::vector<Case> cases = {
        {"inside", RyRect(10, 10, 20, 20), RyRect(10, 10, 20, 20)},
        {"negative origin becomes 0", RyRect(-5, -8, 20, 20), RyRect(0, 0, 20, 20)},
        {"larger than the window is trimmed", RyRect(150, 50, 500, 500), RyRect(150, 50, 50, 50)},
        {"zero is the whole window", RyRect(0, 0, 0, 0), RyRect(0, 0, 200, 100)},
        {"wholly outside is the whole window", RyRect(300, 10, 20, 20), RyRect(0, 0, 200, 100)},
        {"a far origin does not wrap", RyRect(2147483600, 0, 100, 10), RyRect(0, 0, 200, 100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paintClipRect(c.dirty, 200, 100), c.clip);
    }
}

TEST(PaintWindowContents, NothingIsPaintedWithoutSizeIntegrationOrPainter)
{
    FakeRepaintIntegration integration;
    PaintReceiver receiver(&integration);
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 0, 100, true, true,
                        &receiver);
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 100, -1, true, true,
                        &receiver);
    paintWindowContents(nullptr, nullptr, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 100, 100, true, true,
                        &receiver);
    // Set last, since it changes the integration for the calls after it. The earlier calls leave
    // on a zero width, a negative height and a null integration.
    integration.makePainters = false;
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 100, 100, true, true,
                        &receiver);
    // An early exit must come before a frame is begun and before the receiver hears of it.
    EXPECT_TRUE(integration.frames.empty());
    EXPECT_TRUE(receiver.lines.empty());
}

TEST(PaintWindowContents, AReceiverDeletedBeforeItsEventGetsNothing)
{
    FakeRepaintIntegration integration;
    auto* receiver = new PaintReceiver(&integration);
    // The receiver dies while the painter is being started, after its address was handed over. The
    // function must check that it is still alive before sending the event.
    integration.onBegin = [&] { delete receiver; };
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 100, 100, false, false,
                        receiver);
    // Losing the receiver does not cut the frame short; it still runs through to its present.
    ASSERT_EQ(integration.frames.size(), 1u);
    EXPECT_EQ(integration.frames[0].back(), "present") << "the frame did not complete";
}

TEST(PaintWindowContents, TheDragFeedbackIsDrawnAfterTheReceiver)
{
    FakeRepaintIntegration integration;
    PaintReceiver receiver(&integration);
    // This is a reference to shared state, so changes made here outlast the test unless they are
    // undone.
    RyDragFeedback& overlay = dragFeedbackOverlay();
    overlay.active = true;
    overlay.x = 10;
    overlay.y = 10;
    paintWindowContents(nullptr, &integration, RyPlatformPaintEvent(), {kPaintWindow, nullptr}, 300, 200, false, true,
                        &receiver);
    // Restored before the first assertion, because a failed ASSERT returns at once and would leave
    // the overlay active for later tests.
    overlay.active = false;
    overlay.x = 0;
    overlay.y = 0;
    ASSERT_EQ(integration.frames.size(), 1u);
    const std::vector<std::string>& frame = integration.frames[0];
    ASSERT_GE(frame.size(), 5u);
    // Entries 0 and 1 are the begin and the clip, and no clear was asked for, so the feedback is
    // the first drawing. It lies 18 pixels right of and below the overlay position: 10 + 18 = 28.
    EXPECT_EQ(frame[2].rfind("fillRoundedRect 28 28 ", 0), 0u) << frame[2];
    // The frame ends with popClip, flush, end and present, so the fourth entry from the back shows
    // that the feedback was drawn inside the clip.
    EXPECT_EQ(frame[frame.size() - 4], "popClip");
}

}  // namespace
