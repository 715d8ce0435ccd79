// RyMessageBox: a dialog with one message: an optional round icon, a main
// text, an optional informative text and a row of standard buttons. Any
// button ends it with result 1 and records its bit (clickedButton); Escape
// or closing the window ends it with 0 and clickedButton 0 (each showing
// starts at 0).
//
// Construction: 380 x 140; icon 40 x 40 hidden; main label (14 px, wraps
// at words, vertically centred) and informative label (13 px, wraps,
// hidden) in the content area; standard buttons 1 (OK); window icon the
// envelope.
//
// Buttons, built in the order Yes (4), No (8), OK (1), Cancel (2), 90 x 34,
// right-aligned in the button bar 8 px apart and 4 px from its right edge
// and top; OK and Yes blue, No and Cancel light. Rebuilding hides and
// detaches the old buttons and deletes them later (a slot on finished may
// rebuild inside the clicked button's own signal), and resets
// clickedButton.
//
// Height (adjustHeight, run by the text setters): 86, plus 22 per main
// line (30 without a main text), plus 20 per informative line + 8 with an
// informative text, at least 120, lines counted at 7 px per byte over the
// width less 36 (and 54 with an icon, at least 100). It never passes the
// work area's height less 80 (600 without a known work area): the shown
// informative text is then cut to what fits and ends with "…".
//
// Texts are drawn as plain text (invalid UTF-8 shows as U+FFFD); nothing
// in them is read as markup.
//
// Threads: the GUI thread only.
#pragma once

#include "core/gui/widgets/RyDialog.h"

#include <vector>

class RyLabel;
class RyPushButton;

class RyMessageBox : public RyDialog {
public:
    RY_OBJECT_CLASS(RyMessageBox, RyDialog)

    class IconWidget : public RyWidget {
    public:
        RY_OBJECT_CLASS(IconWidget, RyWidget)
        explicit IconWidget(RyWidget* parent);
        ~IconWidget() override;
        // Stores the kind and repaints, also when unchanged.
        void setIcon(int kind);
        int iconKind() const noexcept { return iconKind_; }

    protected:
        void paintEvent(PaintEvent* event) override;

    private:
        int iconKind_ = 0;
    };

    static constexpr int kOk = 1;
    static constexpr int kCancel = 2;
    static constexpr int kYes = 4;
    static constexpr int kNo = 8;
    static constexpr int kDefaultHeightCap = 600;

    explicit RyMessageBox(RyWidget* parent = nullptr);
    ~RyMessageBox() override;

    void setText(const RyString& text);
    void setInformativeText(const RyString& text);
    const RyString& text() const noexcept { return text_; }
    const RyString& informativeText() const noexcept { return informativeText_; }
    // 0 none, 1 information, 2 warning, 3 critical, 4 question (window
    // icon only).
    void setIcon(int kind);
    int iconType() const noexcept { return iconType_; }
    void setStandardButtons(int bits);
    int standardButtons() const noexcept { return standardButtons_; }
    int clickedButton() const noexcept { return clickedButton_; }

    const std::vector<RyPushButton*>& buttons() const noexcept { return buttons_; }
    const std::vector<int>& buttonIds() const noexcept { return buttonIds_; }
    IconWidget* iconWidget() const noexcept { return iconWidget_; }
    RyLabel* textLabel() const noexcept { return textLabel_; }
    RyLabel* informativeLabel() const noexcept { return informativeLabel_; }

    void rebuildButtons();
    void layoutButtons();
    void layoutMessage();
    void adjustHeight();

    // The tallest the box grows: the work area's height less 80, or 600.
    int heightCap() const;

protected:
    void resizeEvent(ResizeEvent* event) override;

private:
    void onButtonClicked_(int id);

    int iconType_ = 0;
    RyString text_;
    RyString informativeText_;
    int standardButtons_ = kOk;
    int clickedButton_ = 0;
    IconWidget* iconWidget_ = nullptr;
    RyLabel* textLabel_ = nullptr;
    RyLabel* informativeLabel_ = nullptr;
    std::vector<RyPushButton*> buttons_;
    std::vector<int> buttonIds_;
};
