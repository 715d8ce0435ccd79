// The dialog over a fake window layer: its sections, the results of a modal
// run outside a fiber and on one, the owner's enabled state, the overlay
// presentation and the focus given back.
#include "core/gui/widgets/RyDialog.h"

#include "core/gui/RyMainWindow.h"
#include "core/gui/events/KeyEvent.h"
#include "core/gui/events/MouseEvent.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/runtime/RyCoreApplication.h"
#include "support/gui/FakeWindowIntegration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using ry::test::FakeWindowApp;

// A widget that counts the presses reaching it and takes focus.
class PressProbe : public RyWidget {
public:
    using RyWidget::RyWidget;
    int presses = 0;

protected:
    // Accepting ends the press here, so a count of 0 means that the press was stopped before it
    // got to this widget.
    void mousePressEvent(MouseEvent* event) override
    {
        ++presses;
        event->accept();
    }
};

// Records the dialog's signals in order.
struct DialogSignals {
    // The slots capture this, so the object must stay where it was built: a copy would leave them
    // writing to the first one. It must be made before the run starts, or "shown" is missed.
    explicit DialogSignals(RyDialog* dialog)
    {
        RyObject::connectWithContext(dialog, &RyDialog::finished, &context,
                                     [this](const int& code) { seen.push_back("finished " + std::to_string(code)); });
        RyObject::connectWithContext(dialog, &RyDialog::accepted, &context, [this] { seen.push_back("accepted"); });
        RyObject::connectWithContext(dialog, &RyDialog::rejected, &context, [this] { seen.push_back("rejected"); });
        RyObject::connectWithContext(dialog, &RyDialog::shown, &context, [this] { seen.push_back("shown"); });
    }
    RyObject context;
    std::vector<std::string> seen;
};

// Silences the main windows' deletion lines for one test.
struct QuietStdout {
    // Declared first in a test, so that it is destroyed last and still catches what the main
    // windows print on destruction. googletest allows one stdout capture at a time, so these must
    // not be nested.
    QuietStdout() { testing::internal::CaptureStdout(); }
    ~QuietStdout() { (void)testing::internal::GetCapturedStdout(); }
};

// Schedules what should happen inside a modal run. It has to be called before exec(), which blocks
// until something ends the dialog. It needs an existing application, and whatever the action
// captures by reference must live until it has run.
void afterAMillisecond(std::function<void()> action)
{
    RyCoreApplication::instance()->addTimer(std::move(action), 1000, true, 1);
}

TEST(RyDialogTest, Sections)
{
    FakeWindowApp fake;
    RyDialog dialog;
    EXPECT_EQ(dialog.width(), 520);
    EXPECT_EQ(dialog.height(), 260);
    EXPECT_EQ(dialog.className(), RyString("RyDialog"));
    dialog.titleLabel()->setVisible(true);
    dialog.layoutSections();
    // The sections are 18 in from either side, 520 - 36 = 484 wide. The button bar is 46 high and
    // ends 10 above the bottom, so its top is at 260 - 56 = 204. The content fills the space from
    // 44 to there, 160.
    EXPECT_EQ(dialog.titleLabel()->windowRect(), RyRect(18, 10, 484, 44));
    EXPECT_EQ(dialog.contentArea()->geometry(), RyRect(18, 44, 484, 160));
    EXPECT_EQ(dialog.buttonBarWidget()->geometry(), RyRect(18, 204, 484, 46));
    dialog.titleLabel()->setVisible(false);
    dialog.layoutSections();
    // Without the title the content moves up to 18 and grows to 204 - 18 = 186; the button bar
    // does not move.
    EXPECT_EQ(dialog.contentArea()->geometry(), RyRect(18, 18, 484, 186));

    struct Case {
        const char* name;
        int width;
        int height;
        bool title;
        RyRect content;
    };
    // Sizes stop at 0 and do not go negative. A width of 36 is used up by the margins. At 100 high
    // the bar's top is 44, just where the content starts; at 60 high it is 4, and 4 - 18 would be
    // -14.
    const Case cases[] = {
        {"36 wide", 36, 260, true, RyRect(18, 44, 0, 160)},
        {"100 high with a title", 300, 100, true, RyRect(18, 44, 264, 0)},
        {"60 high without", 300, 60, false, RyRect(18, 18, 264, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.titleLabel()->setVisible(c.title);
        dialog.resize(c.width, c.height);  // the resize lays the sections out
        EXPECT_EQ(dialog.contentArea()->geometry(), c.content);
        EXPECT_EQ(dialog.buttonBarWidget()->width(), c.content.width);
    }
}

// Result 1 counts as accepted and the others tried here as rejected, with "finished" sent before
// either. A new application for each case makes the window list start empty.
TEST(RyDialogTest, ResultsOutsideAFiber)
{
    struct Case {
        const char* name;
        int code;  // -1: Escape through the dialog's own window
        int expected;
        std::vector<std::string> signals;
    };
    const Case cases[] = {
        {"done(1)", 1, 1, {"shown", "finished 1", "accepted"}},
        {"done(2)", 2, 2, {"shown", "finished 2", "rejected"}},
        {"Escape", -1, 0, {"shown", "finished 0", "rejected"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindowApp fake;
        RyDialog dialog;
        DialogSignals signals(&dialog);
        // An empty title makes the window fall back to "Dialog", which is checked after the run.
        dialog.setWindowTitle("");
        afterAMillisecond([&] {
            if (c.code >= 0) {
                dialog.done(c.code);
                return;
            }
            // Sent through the callbacks of the dialog's window, so the key takes the way of real
            // input rather than calling the dialog directly.
            RyKeyEvent escape;
            escape.key = 27;
            fake.integration->windows.back()->callbacks.keyPress(escape);
        });
        EXPECT_EQ(dialog.exec(), c.expected);
        EXPECT_EQ(signals.seen, c.signals);
        EXPECT_EQ(dialog.result(), c.expected);
        // The record outlives the window it describes, so title, flags and the destroyed mark can
        // still be read after the run.
        ASSERT_EQ(fake.integration->windows.size(), 1u);
        EXPECT_EQ(fake.integration->windows[0]->title, RyString("Dialog"));
        EXPECT_EQ(fake.integration->windows[0]->flags.type, 1);
        EXPECT_TRUE(fake.integration->windows[0]->destroyed);
        EXPECT_EQ(dialog.presentationMode(), 0);
    }
}

TEST(RyDialogTest, ResultOnAFiberAndAClosedWindowRejects)
{
    FakeWindowApp fake;
    bool ran = false;
    // On a pooled fiber of the application's own loop (a lane-2 work item).
    fake.app->postEvent([&] {
        RyDialog dialog;
        afterAMillisecond([&] { dialog.done(1); });
        EXPECT_EQ(dialog.exec(), 1);
        RyDialog closed;
        DialogSignals signals(&closed);
        // The window disappears without done() being called. The run must still end, with result 0
        // and the signals of a rejection.
        afterAMillisecond([&] { fake.integration->windows.back()->callbacks.destroyed(); });
        EXPECT_EQ(closed.exec(), 0);
        EXPECT_EQ(signals.seen, (std::vector<std::string>{"shown", "finished 0", "rejected"}));
        ran = true;
        fake.app->quit();
    });
    // If a run on the fiber never ended, exec() below would hang; this timer turns that into a
    // failure. It is removed afterwards because it refers to locals of this test.
    const int deadline = fake.app->addTimer(
        [&] {
            ADD_FAILURE() << "the dialogs' runs on the fiber never ended";
            fake.app->quit();
        },
        20'000'000, true, 0);
    fake.app->exec();
    fake.app->removeTimer(deadline);
    EXPECT_TRUE(ran);
}

TEST(RyDialogTest, OwnerDisabledDuringTheRunAndEnabledAfter)
{
    QuietStdout quiet;
    FakeWindowApp fake;
    RyMainWindow owner("Owner", 800, 600);
    // The reference is to the record itself, not to the vector's element, so it stays valid when
    // the dialog adds a second window to the list.
    auto& ownerRecord = *fake.integration->windows[0];
    auto* dialog = new RyDialog(&owner);
    bool disabledDuring = false;
    afterAMillisecond([&] {
        // Read during the run, as the owner is enabled again by the time exec() returns.
        disabledDuring = !ownerRecord.enabled;
        dialog->accept();
    });
    EXPECT_EQ(dialog->exec(), 1);
    EXPECT_TRUE(disabledDuring);
    EXPECT_TRUE(ownerRecord.enabled);
    const auto& dialogRecord = *fake.integration->windows[1];
    EXPECT_EQ(dialogRecord.flags.parent, ownerRecord.handle);
    EXPECT_FALSE(dialogRecord.flags.showInTaskbar);
    EXPECT_FALSE(dialogRecord.flags.resizable);
    EXPECT_EQ(dialog->parentWidget(), &owner) << "the parent comes back";

    // The run puts back the state it found instead of simply enabling the owner. An owner disabled
    // for another reason must not be switched on by a dialog closing.
    ownerRecord.enabled = false;
    afterAMillisecond([&] { dialog->done(0); });
    EXPECT_EQ(dialog->exec(), 0);
    EXPECT_FALSE(ownerRecord.enabled) << "a disabled owner stays disabled";
    ownerRecord.enabled = true;

    // Deletes the dialog from inside its own exec(), which then has to return 0 without touching
    // its members. The pointer must not be used after this run.
    afterAMillisecond([&] { delete dialog; });
    EXPECT_EQ(dialog->exec(), 0);
    EXPECT_TRUE(ownerRecord.enabled) << "a dialog deleted mid-run gives the owner back";
}

TEST(RyDialogTest, OverlaySwallowsPressesFollowsTheAnchorAndGivesBackTheParent)
{
    QuietStdout quiet;
    FakeWindowApp fake;
    RyMainWindow top("Top", 600, 400);
    top.show();
    auto* probe = new PressProbe(&top);
    probe->setGeometry(0, 0, 100, 100);
    auto* holder = new RyWidget(&top);
    holder->setGeometry(300, 200, 300, 200);
    auto* dialog = new RyDialog(holder);
    // Makes the dialog appear inside the main window on a covering overlay, instead of in a window
    // of its own.
    dialog->useNativeWindow = false;
    dialog->setGeometry(10, 20, 200, 100);
    RyMouseEvent press;
    press.x = 5;
    press.y = 5;
    press.button = RyMouseButton::Left;
    afterAMillisecond([&] {
        EXPECT_EQ(dialog->presentationMode(), 1);
        ASSERT_NE(dialog->overlay(), nullptr);
        EXPECT_TRUE(dialog->overlay()->getVisible());
        EXPECT_EQ(dialog->overlay()->windowRect(), RyRect(0, 0, 600, 400));
        // Centred in the whole window and not in its parent widget: (600 - 200) / 2 = 200 and (400
        // - 100) / 2 = 150. After the resize to 800 by 500 the same sum gives 300 and 200.
        EXPECT_EQ(dialog->pos().x, 200);
        EXPECT_EQ(dialog->pos().y, 150);
        // The point (5, 5) lies on the probe and outside the dialog, so the overlay alone keeps
        // the press from the probe.
        fake.integration->windows[0]->callbacks.mousePress(press);
        fake.integration->windows[0]->callbacks.resize(RyPlatformSize(800, 500));
        EXPECT_EQ(dialog->overlay()->windowRect(), RyRect(0, 0, 800, 500));
        EXPECT_EQ(dialog->pos().x, 300);
        EXPECT_EQ(dialog->pos().y, 200);
        dialog->done(1);
    });
    EXPECT_EQ(dialog->exec(), 1);
    EXPECT_EQ(probe->presses, 0) << "the press outside the dialog reached the window's widgets";
    EXPECT_FALSE(dialog->overlay()->getVisible());
    // For the run the dialog is moved into the overlay; afterwards both its parent and the
    // geometry relative to that parent are as before.
    EXPECT_EQ(dialog->parentWidget(), holder);
    EXPECT_EQ(dialog->geometry(), RyRect(10, 20, 200, 100));
    // The same press now arrives, which shows that the earlier count of 0 was due to the overlay
    // and not to a badly chosen point.
    fake.integration->windows[0]->callbacks.mousePress(press);
    EXPECT_EQ(probe->presses, 1);
}

TEST(RyDialogTest, FocusComesBackOrGoesToTheTopLevel)
{
    QuietStdout quiet;
    FakeWindowApp fake;
    RyMainWindow top("Top", 600, 400);
    top.show();
    auto* edit = new PressProbe(&top);
    edit->setFocusPolicy(FocusPolicyEnum::Strong);
    edit->setFocus(true);
    auto* dialog = new RyDialog(&top);
    dialog->useNativeWindow = false;
    afterAMillisecond([&] { dialog->done(1); });
    dialog->exec();
    EXPECT_TRUE(edit->hasFocus());

    // The widget that had the focus is hidden while the dialog is up, so it cannot take the focus
    // back when the run ends.
    afterAMillisecond([&] {
        edit->hide();
        dialog->done(1);
    });
    dialog->exec();
    EXPECT_FALSE(edit->hasFocus());
    EXPECT_TRUE(top.hasFocus()) << "a hidden focus widget gives way to the top level";
}

TEST(RyDialogTest, ReentrantRunIsRefused)
{
    FakeWindowApp fake;
    RyDialog dialog;
    // Starts at -1, so that the 0 checked below shows that the inner call did return, and with a
    // refusal.
    int inner = -1;
    afterAMillisecond([&] {
        // A dialog already running refuses a second exec() and an open() at once. Neither may end
        // the outer run or make another window; done(3) still reaches the outer exec().
        inner = dialog.exec();
        dialog.open();
        dialog.done(3);
    });
    EXPECT_EQ(dialog.exec(), 3);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(fake.integration->windows.size(), 1u);
}

TEST(RyDialogTest, WindowIconGoesToTheOwnWindow)
{
    FakeWindowApp fake;
    RyDialog dialog;
    // Set before there is a window: the icon is kept and handed over when the run creates one.
    dialog.setWindowIcon(RyIcon::applicationIcon());
    afterAMillisecond([&] {
        EXPECT_EQ(fake.integration->windows[0]->icons.size(), 2u);
        dialog.setWindowIcon(RyIcon());
        EXPECT_EQ(fake.integration->windows[0]->iconCalls, 1) << "an empty icon sends nothing";
        dialog.done(0);
    });
    dialog.exec();
}

}  // namespace
