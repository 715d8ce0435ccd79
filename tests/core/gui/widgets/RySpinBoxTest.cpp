// The spin box, headless: typing, committing, stepping (the full int range
// included), the arrow buttons' clicks, the keys, the wheel and the layout.
#include "core/gui/widgets/RySpinBox.h"

#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/WheelEvent.h"
#include "core/gui/routing/RyInputRouting.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/runtime/RyCoreApplication.h"

#include "../../../support/gui/FakeGuiPlatform.h"
#include "../../../support/gui/RecordingPainter.h"
#include "../../../support/gui/SignalRecorder.h"

#include <gtest/gtest.h>

#include <any>
#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

// The thread's application for the field's caret timer, made here and
// freed at the end when the thread has none (one made on demand would
// outlive the test).
struct SpinCoreApp {
    // Stays null when the thread already has an application, so the harness frees just the one it
    // made itself.
    std::unique_ptr<RyCoreApplication> app;
    SpinCoreApp()
    {
        if (RyCoreApplication::instance() == nullptr)
            app = std::make_unique<RyCoreApplication>();
    }
};

// A spin box inside a 400x200 parent, with its valueChanged recorded. The members are destroyed in
// reverse: the recorder goes first, then the widgets, the platform, and last the application that
// the field's caret timer needs.
struct SpinHarness {
    SpinHarness()
    {
        top.resize(400, 200);
        // Created with top as its parent and not deleted by the harness.
        spin = new RySpinBox(&top);
        recorder.record(spin, "valueChanged", &RySpinBox::valueChanged);
    }
    // record() stores an emission twice, by name and by key. Keeping the by-name entries gives one
    // number per change of value.
    std::vector<int> values() const
    {
        std::vector<int> out;
        for (const SignalRecorder::Entry& e : recorder.entries()) {
            if (e.path == SignalRecorder::Path::ByName)
                out.push_back(std::any_cast<int>(e.args[0]));
        }
        return out;
    }
    // Reads what the field shows, which can differ from value() while typed text hasn't been
    // committed.
    std::string text() const { return spin->lineEdit()->getText().toStdString(); }
    // Typing: a text change made in the field itself.
    void type(const char* text) { spin->lineEdit()->setText(RyString(text)); }
    // leaveField() commits through the loss of focus, so a test has to call this first for there
    // to be a focus to lose.
    void focusField() { spin->lineEdit()->setFocus(true); }
    void leaveField() { spin->lineEdit()->clearFocus(); }
    // Presses at 5,5 and releases where the caller says, so a release off the button can be tried.
    // The result tells whether the release was accepted, not whether the value moved: at the
    // minimum the down button returns true and changes nothing.
    bool click(RySpinBox::ArrowButton* button, int releaseX = 5, int releaseY = 5)
    {
        MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
        button->event(&press);
        MouseEvent release(Event::MouseButtonRelease, releaseX, releaseY, RyMouseButton::Left, false, false, false);
        button->event(&release);
        return release.isAccepted();
    }

    SpinCoreApp app;
    FakeGuiPlatform platform;
    RyWidget top;
    RySpinBox* spin = nullptr;
    SignalRecorder recorder;
};

// The position is relative to the widget's parent, so for the field and buttons it is in the spin
// box's coordinates.
std::string geometryText(const RyWidget* w)
{
    const RyRect r = w->geometry();
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

}  // namespace

TEST(RySpinBoxTest, ConstructionDefaults)
{
    SpinHarness h;
    EXPECT_EQ(h.text(), "0");
    EXPECT_EQ(h.spin->minimum(), 0);
    EXPECT_EQ(h.spin->maximum(), 99);
    EXPECT_EQ(h.spin->value(), 0);
    EXPECT_EQ(h.spin->size(), (RySize{160, 34}));
    EXPECT_EQ(h.spin->getCursor(), CursorType::IBeam);
    EXPECT_EQ(h.spin->getFocusPolicy(), FocusPolicyEnum::NoFocus);
    EXPECT_EQ(h.spin->frameShape(), 1);
    EXPECT_EQ(h.spin->lineEdit()->frameShape(), 0);
    EXPECT_EQ(h.spin->font().pixelSize(), 14);
    EXPECT_EQ(h.spin->upButton()->direction(), 0);
    EXPECT_EQ(h.spin->downButton()->direction(), 1);
    EXPECT_EQ(h.spin->upButton()->spinBox(), h.spin);
    EXPECT_EQ(h.spin->upButton()->getFocusPolicy(), FocusPolicyEnum::NoFocus);
    // The class name is qualified with the outer class, unlike the plain names in the hierarchy
    // list below.
    EXPECT_EQ(std::string(h.spin->upButton()->className()), "RySpinBox::ArrowButton");
    EXPECT_EQ(h.spin->classHierarchy(), (RyList<RyString>{"RySpinBox", "RyFrame", "RyWidget", "RyObject"}));
    EXPECT_TRUE(h.values().empty());
}

TEST(RySpinBoxTest, EdgeCaseTable)
{
    // act runs on a fresh harness with range 0..99 and value 0. text and value are checked apart
    // because typing changes the first and leaves the second until a commit.
    struct Case {
        const char* name;
        std::function<void(SpinHarness&)> act;
        int value;
        std::string text;
        std::vector<int> signals;
    };
    // Typed text is filtered at once, but the value waits for a commit. On commit a number outside
    // the range is clamped, so 250 becomes 99, while text that gives no int, such as a lone sign
    // or 99999999999, brings back the old value. A minus sign survives only in front and only if
    // the minimum is negative.
    const Case cases[] = {
        {"typing 1a2b3 leaves 123, the value waits", [](SpinHarness& h) { h.type("1a2b3"); }, 0, "123", {}},
        {"the typed value is taken when the field loses focus",
         [](SpinHarness& h) {
             // The field needs the focus before typing, or clearing it later would end nothing. On
             // leaving, 123 is clamped to 99 and reported once.
             h.focusField();
             h.type("1a2b3");
             h.leaveField();
         },
         99, "99", {99}},
        {"minimum 0: a minus sign goes at once", [](SpinHarness& h) { h.type("-5"); }, 0, "5", {}},
        {"minimum -10: -5 stays as typed",
         [](SpinHarness& h) {
             // Widening the range keeps 0 as the value, so no signal is recorded for the setup.
             h.spin->setRange(-10, 10);
             h.type("-5");
         },
         0, "-5", {}},
        {"minimum -10: 5- becomes 5",
         [](SpinHarness& h) {
             h.spin->setRange(-10, 10);
             h.type("5-");
         },
         0, "5", {}},
        {"committing 250 with maximum 99",
         [](SpinHarness& h) {
             h.type("250");
             h.spin->commitEditText();
         },
         99, "99", {99}},
        {"committing an empty field restores the value",
         [](SpinHarness& h) {
             h.spin->setValue(7);
             // Setting 7 emitted a signal of its own. With that removed, the empty list shows that
             // restoring the text isn't reported as a change.
             h.recorder.clear();
             h.type("");
             h.spin->commitEditText();
         },
         7, "7", {}},
        {"a lone sign restores",
         [](SpinHarness& h) {
             h.spin->setRange(-10, 10);
             h.type("-");
             h.spin->commitEditText();
         },
         0, "0", {}},
        {"a number past the int range restores",
         [](SpinHarness& h) {
             // The range covers all ints, so the refusal of 99999999999 comes from the number not
             // fitting an int and not from the limits.
             h.spin->setRange(INT_MIN, INT_MAX);
             h.type("99999999999");
             h.spin->commitEditText();
         },
         0, "0", {}},
        {"blanks are trimmed and 007 shows as 7",
         [](SpinHarness& h) {
             h.spin->setValue(7);
             h.recorder.clear();
             // The text stands for the value already held, so the commit rewrites the field to "7"
             // and emits nothing.
             h.spin->lineEdit()->setText(" 007 ");
             h.spin->commitEditText();
         },
         7, "7", {}},
        {"setRange(50, 10) moves 0 to 10", [](SpinHarness& h) { h.spin->setRange(50, 10); }, 10, "10", {10}},
        {"Up at the maximum emits nothing",
         [](SpinHarness& h) {
             h.spin->setValue(99);
             h.recorder.clear();
             h.spin->stepUp();
         },
         99, "99", {}},
        {"a click steps once, on the release inside",
         [](SpinHarness& h) { EXPECT_TRUE(h.click(h.spin->upButton())); }, 1, "1", {1}},
        {"a release outside steps nothing",
         [](SpinHarness& h) { EXPECT_FALSE(h.click(h.spin->upButton(), 500, 5)); }, 0, "0", {}},
        {"the down button at the minimum",
         [](SpinHarness& h) { EXPECT_TRUE(h.click(h.spin->downButton())); }, 0, "0", {}},
        {"the wheel changes nothing",
         [](SpinHarness& h) {
             // Tries the wheel on the box and on a button, in opposite directions. Value 0 could
             // go up, so the first event shows that the wheel is ignored and not merely stopped at
             // the minimum.
             WheelEvent wheel(10, 10, 120, false, false, false);
             h.spin->event(&wheel);
             WheelEvent onButton(3, 3, -120, false, false, false);
             h.spin->upButton()->event(&onButton);
         },
         0, "0", {}},
        {"Enter, Up and Down typed in the field do nothing",
         [](SpinHarness& h) {
             h.focusField();
             h.type("42");
             // 13, 38 and 40 are the codes for Enter, Up and Down. With the focus in the field
             // they are accepted there and don't reach the spin box's own handling, so 42 stays
             // uncommitted and the value stays 0.
             for (int key : {13, 38, 40}) {
                 const KeyEvent e(key, false, false, false, 0, false, Event::KeyPress);
                 EXPECT_TRUE(ry::gui::dispatchKeyEvent(&h.top, e)) << "the field takes it";
             }
         },
         0, "42", {}},
        {"keys delivered to the spin box itself",
         [](SpinHarness& h) {
             // Up, Up, Down takes the value through 1, 2 and back to 1, the first three signals of
             // the case.
             for (int key : {38, 38, 40}) {
                 KeyEvent e(key, false, false, false, 0, false, Event::KeyPress);
                 h.spin->event(&e);
                 EXPECT_TRUE(e.isAccepted());
             }
             h.type("12");
             // Escape drops the typed 12 and shows the current value again, without a signal.
             // Enter, sent after typing 12 once more, commits it.
             KeyEvent escape(27, false, false, false, 0, false, Event::KeyPress);
             h.spin->event(&escape);
             EXPECT_EQ(h.text(), "1");
             h.type("12");
             KeyEvent enter(13, false, false, false, 0, false, Event::KeyPress);
             h.spin->event(&enter);
             // A key the spin box has no use for is left unaccepted, so it can go on to other
             // handlers.
             KeyEvent other(65, false, false, false, 0, false, Event::KeyPress);
             h.spin->event(&other);
             EXPECT_FALSE(other.isAccepted());
         },
         12, "12", {1, 2, 1, 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpinHarness h;
        c.act(h);
        EXPECT_EQ(h.spin->value(), c.value);
        EXPECT_EQ(h.text(), c.text);
        EXPECT_EQ(h.values(), c.signals);
    }
}

TEST(RySpinBoxTest, StepsAtTheEndsOfTheIntRange)
{
    SpinHarness h;
    h.spin->setRange(INT_MIN, INT_MAX);
    h.spin->setValue(INT_MAX);
    h.recorder.clear();
    // The step is limited before it is stored. INT_MAX + 1 computed in an int would overflow.
    h.spin->stepUp();
    EXPECT_EQ(h.spin->value(), INT_MAX) << "one past the maximum does not wrap";
    EXPECT_EQ(h.text(), "2147483647");
    h.spin->stepDown();
    EXPECT_EQ(h.spin->value(), INT_MAX - 1);
    h.spin->setValue(INT_MIN);
    // Clears the signals of the earlier steps, so the check below covers only the step at the
    // minimum.
    h.recorder.clear();
    h.spin->stepDown();
    EXPECT_EQ(h.spin->value(), INT_MIN);
    EXPECT_EQ(h.text(), "-2147483648");
    EXPECT_TRUE(h.values().empty());
    h.type("-2147483648");
    // Moves the value and the text off INT_MIN, so that the next typing is a real change and the
    // commit has a new value to set.
    h.spin->setValue(5);
    h.type("-2147483648");
    // The digits 2147483648 alone don't fit an int, so the sign has to be taken into account when
    // the text is parsed; otherwise this number would count as too large and 5 would come back.
    h.spin->commitEditText();
    EXPECT_EQ(h.spin->value(), INT_MIN);
}

TEST(RySpinBoxTest, StepSelectsTheFocusedField)
{
    SpinHarness h;
    h.spin->setValue(99);
    h.focusField();
    ASSERT_TRUE(h.spin->lineEdit()->hasFocus());
    // Puts the caret in the middle, so that the check for position 0 shows that the step moved it.
    h.spin->lineEdit()->setCursorPosition(1);
    // The value is already 99 and can't rise, yet the step still selects the whole text. The
    // anchor is 0, the end is 2, and the caret goes to the start.
    h.spin->stepUp();
    EXPECT_EQ(h.spin->lineEdit()->selectionAnchor(), 0u);
    EXPECT_EQ(h.spin->lineEdit()->selectionEnd(), 2u);
    EXPECT_EQ(h.spin->lineEdit()->cursorPosition(), 0u);

    // A press on a button focuses the field and selects its text.
    SpinHarness other;
    other.spin->setValue(42);
    MouseEvent press(Event::MouseButtonPress, 5, 5, RyMouseButton::Left, false, false, false);
    other.spin->downButton()->event(&press);
    EXPECT_TRUE(press.isAccepted());
    EXPECT_TRUE(other.spin->lineEdit()->hasFocus());
    EXPECT_TRUE(other.spin->lineEdit()->hasSelection());
    // The press alone focuses, selects and marks the button as pressed. The value changes on the
    // release, from 42 to 41.
    EXPECT_TRUE(other.spin->downButton()->getPressed());
    MouseEvent release(Event::MouseButtonRelease, 5, 5, RyMouseButton::Left, false, false, false);
    other.spin->downButton()->event(&release);
    EXPECT_EQ(other.spin->value(), 41);
    EXPECT_FALSE(other.spin->downButton()->getPressed());
}

namespace {

// Lets the layout test choose a button width, which RySpinBox keeps in a member that derived
// classes can reach.
class WideButtonSpinBox : public RySpinBox {
public:
    explicit WideButtonSpinBox(int buttonWidth)
    {
        buttonWidth_ = buttonWidth;
        // The base constructor ran before the width was changed, so the children have to be laid
        // out again.
        layoutChildren();
    }
};

}  // namespace

TEST(RySpinBoxTest, Layout)
{
    struct Case {
        const char* name;
        int buttonWidth, width, height;
        std::string edit, up, down;
    };
    // At 120x30 the 1 px border leaves 118x28. The buttons take 28 at the right, from x 91, and
    // the field gets 118 - 28 + 1 = 91, one pixel into their column. The button width is held
    // between 18 and 34. On a box of width 10 the buttons keep their 28 and start at x 1 instead
    // of going negative. An inner height of 29 splits into 14 and 15, with the odd pixel going to
    // the lower button.
    const Case cases[] = {
        {"120 x 30", 28, 120, 30, "1,1 91x28", "91,1 28x14", "91,15 28x14"},
        // The layout asks for width 0; the field keeps its own minimum of 2.
        {"width 10", 28, 10, 30, "1,1 2x28", "1,1 28x14", "1,15 28x14"},
        {"button width 50 is 34", 50, 120, 30, "1,1 85x28", "85,1 34x14", "85,15 34x14"},
        {"button width 10 is 18", 10, 120, 30, "1,1 101x28", "101,1 18x14", "101,15 18x14"},
        {"odd inner height", 28, 120, 31, "1,1 91x29", "91,1 28x14", "91,15 28x15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGuiPlatform platform;
        WideButtonSpinBox spin(c.buttonWidth);
        spin.resize(c.width, c.height);
        EXPECT_EQ(geometryText(spin.lineEdit()), c.edit);
        EXPECT_EQ(geometryText(spin.upButton()), c.up);
        EXPECT_EQ(geometryText(spin.downButton()), c.down);
    }

    FakeGuiPlatform platform;
    RySpinBox noBorder;
    // Without a border the inner area is the whole 120x30: the field gets 120 - 28 + 1 = 93 and
    // the buttons start at 92, 15 px high.
    noBorder.setStyleSheet("RySpinBox { border-style: none; }");
    noBorder.resize(120, 30);
    EXPECT_EQ(geometryText(noBorder.lineEdit()), "0,0 93x30");
    EXPECT_EQ(geometryText(noBorder.upButton()), "92,0 28x15");
}

TEST(RySpinBoxTest, PaintCalls)
{
    FakeGuiPlatform platform;
    RySpinBox spin;
    spin.resize(120, 30);
    // The divider and the arrows get colours of their own, so their lines can be picked out of the
    // recorded calls.
    spin.setStyleSheet("RySpinBox { background-color: #ffffff; border-color: #dce0e8; border-width: 1px; "
                       "border-radius: 12px; divider-color: #ff0000; arrow-color: #010203; }");
    RecordingPainter painter;
    PaintEvent event(&painter, spin.rect());
    spin.event(&event);
    std::vector<std::string> own;
    // The list holds more calls than this test is about. The ones kept are the box's background,
    // the lines starting at x 91 or 92, which are the dividers, and whatever is drawn in the arrow
    // colour.
    for (const std::string& line : painter.lines()) {
        if (line.rfind("fillRoundedRect 0 0", 0) == 0 || line.rfind("drawLine 91", 0) == 0 ||
            line.rfind("drawLine 92", 0) == 0 || line.find(" 010203 ") != std::string::npos)
            own.push_back(line);
    }
    // The dividers follow the layout: x 91 is where the buttons start and y 15 is where the lower
    // one begins. Both chevrons are centred at 105, which is 91 + 14; the upper one has its tip at
    // y 4 above its ends at 10, the lower one its tip at 26 below its ends at 20.
    EXPECT_EQ(own, (std::vector<std::string>{
                       "fillRoundedRect 0 0 120 30 12 ffffff dce0e8 1",
                       "drawLine 91 4 91 26 ff0000 1",
                       "drawLine 92 15 118 15 ff0000 1",
                       // The buttons' chevrons, in the spin box's coordinates.
                       "drawLine 101 10 105 4 010203 2",
                       "drawLine 105 4 109 10 010203 2",
                       "drawLine 101 20 105 26 010203 2",
                       "drawLine 105 26 109 20 010203 2",
                   }));
}
