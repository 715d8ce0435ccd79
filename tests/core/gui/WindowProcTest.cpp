// The window procedure's table over injected records: what each posts or
// calls, and what it answers.
#include "core/gui/platform/RyWindowProc.h"

#include "core/gui/platform/RyPlatformWindowTable.h"
#include "core/gui/routing/RyWindowCallbackPosting.h"
#include "core/platform/gui/ClickTracker.h"
#include "core/platform/gui/WindowMessage.h"
#include "core/runtime/RyCoreApplication.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace msg = ry::plat::gui::msg;

// Host stub with fixed answers, so the expected log lines can be written out in advance: a 40 by
// 30 client area, the cursor at 7,9, and only the shift key adjustable.
class FakeHost : public RyWindowProcHost {
public:
    void destroyWindow(std::uint32_t handle) override { destroyedWindows.push_back(handle); }
    RyPlatformSize clientSize(std::uint32_t) override { return {40, 30}; }
    std::weak_ptr<void> aliveToken(std::uint32_t) override { return token; }
    // Only virtual key 0x10 follows shiftHeld; any other key reads as up. The system key row sets
    // the flag and expects shift=1 in its log line.
    bool keyDown(int vk) override { return vk == 0x10 ? shiftHeld : false; }
    // The scroll bar rows send an lParam of 0, so the 7,9 in their expected lines can only come
    // from here.
    std::pair<int, int> cursorInClient(std::uint32_t) override { return {7, 9}; }

    // The host keeps the one strong reference and hands out weak ones, so resetting this member
    // makes every token already given out expire, as if the window had been destroyed.
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::vector<std::uint32_t> destroyedWindows;
    bool shiftHeld = false;
};

constexpr std::uint32_t kWindow = 0x4242;

// Registers one window whose callbacks append a text line to log, so a test can compare what
// arrived, and in what order, with a list of strings.
class WindowProc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The serial is kept because TearDown has to pass the same one to remove this entry again.
        serial_ = RyPlatformWindowTable::instance().nextOwnerSerial();
        auto c = std::make_shared<RyWin32WindowCallbacks>();
        // The character is logged as a number, so 'a' shows as text=97 and a key without text as
        // text=0. The unnamed flags are ignored and never reach the log.
        c->keyPress = [this](int key, bool, bool shift, bool, char16_t text, bool separate) {
            log.push_back("press key=" + std::to_string(key) + " text=" + std::to_string(int(text)) +
                          " sep=" + std::to_string(separate) + " shift=" + std::to_string(shift));
        };
        c->keyRelease = [this](int key, bool, bool, bool, char16_t text, bool separate) {
            log.push_back("release key=" + std::to_string(key) + " text=" + std::to_string(int(text)) +
                          " sep=" + std::to_string(separate));
        };
        c->wheel = [this](int x, int y, int delta, bool, bool shift, bool) {
            log.push_back("wheel " + std::to_string(x) + "," + std::to_string(y) + " delta=" + std::to_string(delta) +
                          " shift=" + std::to_string(shift));
        };
        c->mouseMove = [this](int x, int y, bool, bool, bool) {
            log.push_back("move " + std::to_string(x) + "," + std::to_string(y));
        };
        // Reads the member at call time, so a test can change minimum after SetUp has already
        // registered the callbacks.
        c->minimumSize = [this] { return minimum; };
        RyPlatformWindowTable::instance().insert(kWindow, serial_, c);
    }
    // The callbacks capture this, so the entry has to leave the table before the fixture is
    // destroyed.
    void TearDown() override { (void)RyPlatformWindowTable::instance().forget(kWindow, serial_); }

    // Runs what the procedure posted.
    void drain()
    {
        while (app.processEvents(false) == 0) {
        }
    }
    RyWindowProc::Result send(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam = 0)
    {
        // The answer is taken before the queue is drained. Callers get what dispatch itself
        // returned, while log already holds the effects of the posted closures.
        const RyWindowProc::Result result = proc.dispatch(kWindow, message, wParam, lParam);
        drain();
        return result;
    }

    // Declaration order matters here: members are destroyed in reverse, so the application
    // outlives the rest, and host exists before proc takes its address.
    RyCoreApplication app;
    FakeHost host;
    RyWindowProc proc{&host};
    std::vector<std::string> log;
    RyPlatformSize minimum{0, 0};
    std::uint64_t serial_ = 0;
};

TEST_F(WindowProc, InjectedRecords)
{
    struct Case {
        const char* name;
        std::uint32_t message;
        std::uint64_t wParam;
        std::int64_t lParam;
        bool shiftHeld;
        std::vector<std::string> log;
        RyWindowProc::Result result;
    };
    // The delta travels in the upper 16 bits. Narrowing to 16 bits first keeps a negative value
    // from spreading its sign into the higher bits: -240 becomes 0xFF10 and then 0xFF100000.
    const auto wheelParam = [](int delta) { return static_cast<std::uint64_t>(static_cast<std::uint16_t>(delta)) << 16; };
    // x sits in the low word and y in the high word, giving 0x40003 for 3,4.
    const std::int64_t at_3_4 = 3 | (4 << 16);
    // Backspace appears twice on purpose: as a character it posts nothing, as a key down it posts
    // key=8, so one keystroke yields one press. Scroll codes turn into wheel deltas, with a line
    // worth 120 and a page 360. A result of {0, false} means the message is left to the default
    // handling.
    const Case cases[] = {
        {"WM_CHAR backspace posts nothing", msg::Char, 0x08, 0, false, {}, {0, true}},
        {"WM_CHAR return posts nothing", msg::Char, 0x0D, 0, false, {}, {0, true}},
        {"WM_CHAR 'a' posts a character", msg::Char, 'a', 0, false, {"press key=0 text=97 sep=1 shift=0"}, {0, true}},
        {"VK_BACK down", msg::KeyDown, 0x08, 0, false, {"press key=8 text=0 sep=1 shift=0"}, {0, true}},
        {"VK_BACK up", msg::KeyUp, 0x08, 0, false, {"release key=8 text=0 sep=0"}, {0, true}},
        {"a system key is an ordinary key", msg::SysKeyDown, 0x73, 0, true, {"press key=115 text=0 sep=1 shift=1"},
         {0, true}},
        {"WM_MOUSEHWHEEL +120 gives -120 with shift", msg::MouseHWheel, wheelParam(120), at_3_4, false,
         {"wheel 3,4 delta=-120 shift=1"}, {0, true}},
        {"WM_MOUSEWHEEL keeps its sign", msg::MouseWheel, wheelParam(-240), at_3_4, false,
         {"wheel 3,4 delta=-240 shift=0"}, {0, true}},
        {"WM_VSCROLL 3 is a page down", msg::VScroll, 3, 0, false, {"wheel 7,9 delta=-360 shift=0"}, {0, true}},
        {"WM_HSCROLL 0 is a line left with shift", msg::HScroll, 0, 0, false, {"wheel 7,9 delta=120 shift=1"},
         {0, true}},
        {"WM_VSCROLL 5 goes to the default", msg::VScroll, 5, 0, false, {}, {0, false}},
        {"WM_ERASEBKGND answers 1", msg::EraseBackground, 0, 0, false, {}, {1, true}},
        {"WM_POINTERHWHEEL", msg::PointerHWheel, wheelParam(120), at_3_4, false, {"wheel 3,4 delta=-120 shift=1"},
         {0, true}},
        {"an unknown message goes to the default", 0x7777, 0, 0, false, {}, {0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all rows, so the log and the shift state are set anew for each
        // one.
        log.clear();
        host.shiftHeld = c.shiftHeld;
        const RyWindowProc::Result result = send(c.message, c.wParam, c.lParam);
        EXPECT_EQ(log, c.log);
        EXPECT_EQ(result.value, c.result.value);
        EXPECT_EQ(result.handled, c.result.handled);
    }
    // Handle 0x9999 was never inserted. The same kind of message is handled for kWindow, so the
    // refusal here comes from the missing table entry.
    const RyWindowProc::Result unknown = proc.dispatch(0x9999, msg::KeyDown, 0x41, 0);
    EXPECT_FALSE(unknown.handled) << "a window outside the table was handled";
}

TEST_F(WindowProc, MinimumTrackingSize)
{
    struct Case {
        const char* name;
        RyPlatformSize minimum;
        RyWindowProc::MinMaxInfo before;
        RyWindowProc::MinMaxInfo after;
    };
    // Each axis is settled separately and the larger value wins: a minimum of 100 by 50 against
    // 300 by 10 gives 300 by 50. In the row with the negative width, an empty record ends up with
    // a width of 1, not 0.
    const Case cases[] = {
        {"no minimum leaves the record", {0, 0}, {5, 6}, {5, 6}},
        {"a negative width counts as 0", {-5, 200}, {0, 0}, {1, 200}},
        {"a larger value already there stays", {100, 50}, {300, 10}, {300, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        minimum = c.minimum;
        // The procedure edits this record in place through the address passed as lParam. The local
        // outlives the call because send drains before it returns.
        RyWindowProc::MinMaxInfo info = c.before;
        (void)send(msg::GetMinMaxInfo, 0, reinterpret_cast<std::int64_t>(&info));
        EXPECT_EQ(info.minTrackX, c.after.minTrackX);
        EXPECT_EQ(info.minTrackY, c.after.minTrackY);
    }
}

TEST_F(WindowProc, PanSequence)
{
    // Builds a pan record on the stack and passes its address as lParam, the way the procedure
    // expects gesture data in these tests.
    auto pan = [this](int x, int y, int flags) {
        RyWindowProc::GestureInfo info{RyWindowProc::kGidPan, flags, x, y, true};
        return send(msg::Gesture, 0, reinterpret_cast<std::int64_t>(&info));
    };
    EXPECT_TRUE(pan(100, 100, 1).handled);  // the first message only stores the point
    EXPECT_TRUE(log.empty());
    (void)pan(100, 130, 0);  // mostly vertical
    (void)pan(90, 131, 0);   // mostly horizontal
    (void)pan(90, 131, RyWindowProc::kGfEnd);
    (void)pan(50, 50, 0);  // a new gesture starts without delta
    // From 100,100 to 100,130 the vertical change of 30 dominates, so the delta is 30 without
    // shift. From there to 90,131 the change is -10 across and 1 down, so -10 is sent with shift.
    // Had the end record not cleared the stored point, the jump to 50,50 would have added a third
    // line.
    EXPECT_EQ(log, (std::vector<std::string>{"wheel 100,130 delta=30 shift=0", "wheel 90,131 delta=-10 shift=1"}));
    // A gesture with an id other than the pan id is left to the default handling.
    RyWindowProc::GestureInfo zoom{3, 0, 0, 0, true};
    EXPECT_FALSE(send(msg::Gesture, 0, reinterpret_cast<std::int64_t>(&zoom)).handled);
    // The id is right this time; only the last field is false, and that alone makes the message
    // unhandled.
    RyWindowProc::GestureInfo failed{RyWindowProc::kGidPan, 0, 0, 0, false};
    EXPECT_FALSE(send(msg::Gesture, 0, reinterpret_cast<std::int64_t>(&failed)).handled);
}

// Input posted for a window whose owner then destroys it never runs.
TEST_F(WindowProc, PostedInputOutlivingItsWindowIsDropped)
{
    (void)proc.dispatch(kWindow, msg::MouseMove, 0, 5 | (6 << 16));
    // The move went through dispatch, not send, because send would have run the closure before the
    // token could expire.
    host.token.reset();
    drain();
    EXPECT_TRUE(log.empty()) << "a closure ran after its window was destroyed";
    // Leave tracking is set while the message is dispatched, not in the posted closure, so it
    // holds even though the closure was dropped.
    EXPECT_TRUE(proc.tracksLeave(kWindow));
}

TEST_F(WindowProc, CaptureFollowsTheButtons)
{
    // The masks sent with each message name the buttons still down after it. The left release
    // carries the right button's bit, so capture stays; the right release carries 0, which ends
    // it.
    constexpr std::uint64_t kMkLButton = 1;
    constexpr std::uint64_t kMkRButton = 2;
    (void)send(msg::LButtonDown, kMkLButton);
    EXPECT_TRUE(proc.hasCapture(kWindow));
    (void)send(msg::RButtonDown, kMkLButton | kMkRButton);
    (void)send(msg::LButtonUp, kMkRButton);
    EXPECT_TRUE(proc.hasCapture(kWindow)) << "released while the right button was down";
    (void)send(msg::RButtonUp, 0);
    EXPECT_FALSE(proc.hasCapture(kWindow));
}

TEST_F(WindowProc, DoubleClickRule)
{
    struct Press {
        std::uint32_t window;
        int button;
        int x;
        int y;
        std::uint32_t time;
        bool doubled;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
    };
    // A press that completed a double click cannot start another, so the third of three quick
    // presses is plain. Distance is judged per axis: 12,8 is 2 away from 10,10 in both and counts,
    // while 13,10 is 3 away in x. In the wrap row, unsigned subtraction of 0xFFFFFFF0 from 0x10
    // gives 32 ms, well within the limit.
    const Case cases[] = {
        {"100 ms apart: a double click, then a plain press",
         {{1, 1, 10, 10, 1000, false}, {1, 1, 10, 10, 1100, true}, {1, 1, 10, 10, 1200, false}}},
        {"600 ms apart: two presses", {{1, 1, 10, 10, 1000, false}, {1, 1, 10, 10, 1600, false}}},
        {"exactly 500 ms still counts", {{1, 1, 10, 10, 1000, false}, {1, 1, 10, 10, 1500, true}}},
        {"2 px away counts, 3 px does not",
         {{1, 1, 10, 10, 0, false}, {1, 1, 12, 8, 10, true}, {1, 1, 10, 10, 20, false}, {1, 1, 13, 10, 30, false}}},
        {"another button", {{1, 1, 10, 10, 0, false}, {1, 2, 10, 10, 10, false}}},
        {"another window", {{1, 1, 10, 10, 0, false}, {2, 1, 10, 10, 10, false}}},
        {"across the time stamp's wrap", {{1, 1, 0, 0, 0xFFFFFFF0u, false}, {1, 1, 0, 0, 0x10, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The tracker remembers earlier presses, so each row needs its own.
        ry::plat::gui::ClickTracker tracker;
        for (const Press& p : c.presses) {
            EXPECT_EQ(tracker.press(p.window, p.button, p.x, p.y, p.time), p.doubled) << p.time;
        }
    }
}

}  // namespace

// The window system took the pointer in the middle of a drag (another
// client's grab, the window unmapped): one release per held button, at the
// last position the window saw, and the capture is gone.
TEST(WindowProcCaptureLoss, ReleasesTheHeldButtons)
{
    constexpr std::uint32_t kLosingWindow = 0x4343;
    RyCoreApplication app;
    FakeHost host;
    RyWindowProc proc(&host);
    std::vector<std::string> log;
    auto c = std::make_shared<RyWin32WindowCallbacks>();
    // Only releases are logged, so the presses and moves sent below leave no trace. The lambda
    // holds a reference to the local log, which is why the entry is forgotten before the test
    // ends.
    c->mouseRelease = [&log](int x, int y, RyMouseButton button, bool, bool, bool) {
        log.push_back("release " + std::to_string(static_cast<int>(button)) + " at " + std::to_string(x) + "," +
                      std::to_string(y));
    };
    const std::uint64_t serial = RyPlatformWindowTable::instance().nextOwnerSerial();
    RyPlatformWindowTable::instance().insert(kLosingWindow, serial, c);
    const auto drain = [&app] {
        while (app.processEvents(false) == 0) {
        }
    };

    (void)proc.dispatch(kLosingWindow, msg::LButtonDown, 0x01, 3 | (4 << 16));
    (void)proc.dispatch(kLosingWindow, msg::MButtonDown, 0x01 | 0x10, 3 | (4 << 16));
    (void)proc.dispatch(kLosingWindow, msg::MouseMove, 0x01 | 0x10, 30 | (40 << 16));
    (void)proc.dispatch(kLosingWindow, msg::CaptureChanged, 0, 0);
    drain();
    // The position is that of the last move, not the 3,4 of the presses, and cannot come from the
    // capture message, whose lParam is 0. The left button is reported before the middle one.
    EXPECT_EQ(log, (std::vector<std::string>{"release 1 at 30,40", "release 3 at 30,40"}));
    EXPECT_FALSE(proc.hasCapture(kLosingWindow));

    // Released normally first: nothing left to release.
    log.clear();
    (void)proc.dispatch(kLosingWindow, msg::RButtonDown, 0x02, 1 | (1 << 16));
    (void)proc.dispatch(kLosingWindow, msg::RButtonUp, 0, 1 | (1 << 16));
    // Runs the ordinary right button release first, so that clearing the log afterwards leaves
    // only what the capture loss itself might post.
    drain();
    log.clear();
    (void)proc.dispatch(kLosingWindow, msg::CaptureChanged, 0, 0);
    (void)app.processEvents(false);
    EXPECT_TRUE(log.empty());
    (void)RyPlatformWindowTable::instance().forget(kLosingWindow, serial);
}
