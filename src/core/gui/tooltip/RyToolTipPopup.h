// RyToolTip::Popup: the widget a tool tip is drawn in, a child of the
// window root it shows in.
//
// No focus, arrow cursor, and a transparent style sheet of its own so only
// its own painting shows. Its size follows its text: lines at line feeds,
// each measured in the popup's window (RyTextWidthSeam; 7 pixels per
// character when that fails), wrapped at 520 pixels into ceil(width / 520)
// rows; width = min(widest, 520) + 20, at least 40; height = rows x 18 +
// 12, at least 24 (120 x 32 before the first text). The text is plain: it
// reaches drawText unchanged (word-break only), never read as markup.
//
// Threads: the GUI thread.
#pragma once

#include "core/gui/events/RyPlatformRecords.h"
#include "core/gui/painting/RyFont.h"
#include "core/gui/tooltip/RyToolTip.h"
#include "core/gui/base/RyWidget.h"
#include "core/types/RyEnums.h"

class RyToolTip::Popup : public RyWidget {
public:
    static constexpr const char* kStyleSheet = "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }";

    explicit Popup(RyWidget* parent);
    ~Popup() override;

    RyString className() const override;
    RyList<RyString> classHierarchy() const override;

    const RyString& text() const noexcept { return text_; }
    // A different text is stored, the size recomputed and the popup
    // repainted; the same text changes nothing.
    void setText(const RyString& text);
    void updateSize();
    RySize sizeHint() const override { return RySize{popupWidth_, popupHeight_}; }
    int popupWidth() const noexcept { return popupWidth_; }
    int popupHeight() const noexcept { return popupHeight_; }
    // Kept as given until a style engine reads it.
    const RyString& styleSheet() const noexcept { return styleSheet_; }
    CursorType cursorShape() const noexcept { return CursorType::Arrow; }
    // Adds the popup's rectangle to its window's pending repaints.
    void repaint();

protected:
    void paintEvent(PaintEvent* event) override;

private:
    RyString text_;
    int popupWidth_ = 120;
    int popupHeight_ = 32;
    RyString styleSheet_;
    RyFont font_{RyString("Segoe UI"), 9, 400};
};
