/*
 * Builds a message dialog from an icon, two labels and a row of buttons, and sizes it by
 * estimating text lines from byte counts. The text setters store the full text, let adjustHeight
 * choose the dialog's height and then place the labels with layoutMessage; a resize repeats the
 * placing but not the height estimate. Both estimates use 7 pixels per byte and 22 per main line,
 * so they have to change together. Buttons are rebuilt from a bit mask and must be laid out
 * afterwards, and a click records its id before the dialog ends.
 */
#include "core/gui/widgets/RyMessageBox.h"

#include "core/gui/app/RyGuiApplication.h"
#include "core/gui/events/PaintEvent.h"
#include "core/gui/events/ResizeEvent.h"
#include "core/gui/painting/RyGeneratedIcons.h"
#include "core/gui/painting/RyPainter.h"
#include "core/gui/platform/RyPlatformIntegration.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyPushButton.h"

#include <algorithm>
#include <string>

namespace {

// The icon and both labels have transparent backgrounds, so the dialog's own background shows
// behind them.
constexpr const char* kIconSheet = "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }";
constexpr const char* kTextSheet =
    "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(24, 28, 36); font-size: 14px; }";
constexpr const char* kInformativeSheet =
    "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(71, 85, 105); font-size: 13px; }";
constexpr const char* kPrimaryButtonSheet =
    "RyPushButton { background-color: rgb(59, 130, 246); color: #FFFFFF; border-radius: 8px; border-width: 0px; "
    "font-size: 13px; }";
constexpr const char* kSecondaryButtonSheet =
    "RyPushButton { background-color: rgb(241, 245, 249); color: rgb(51, 65, 85); border-radius: 8px; "
    "border-color: rgb(203, 213, 225); border-width: 1px; font-size: 13px; }";
// An array and not a pointer, because adjustHeight takes its size: sizeof gives 4, the three UTF-8
// bytes and the terminator.
constexpr const char kEllipsis[] = "\xe2\x80\xa6";

// The one test for whether the icon takes room beside the text. Visibility, label indent and
// height estimate all use it, so they cannot disagree.
bool iconShownInContent(int kind)
{
    return kind >= 1 && kind <= 3;
}

const char* buttonText(int id)
{
    switch (id) {
    case RyMessageBox::kYes:
        return "Yes";
    case RyMessageBox::kNo:
        return "No";
    case RyMessageBox::kCancel:
        return "Cancel";
    default:
        return "OK";
    }
}

// Division rounded up: 100 bytes at 49 per line give (100 + 48) / 49 = 3 lines. No bytes give 0,
// which callers raise to 1. The divisor must be positive, and callers keep it at 1 or more.
std::int64_t linesFor(std::size_t bytes, int charsPerLine)
{
    return static_cast<std::int64_t>((bytes + static_cast<std::size_t>(charsPerLine) - 1) /
                                     static_cast<std::size_t>(charsPerLine));
}

// The longest prefix of at most `bytes` bytes that ends on a character
// boundary.
std::string utf8Prefix(const std::string& text, std::size_t bytes)
{
    if (bytes >= text.size()) {
        return text;
    }
    std::size_t end = bytes;
    // The byte at `end` is the first one dropped. If it is a continuation byte, the cut lies
    // inside a character, so it moves back to that character's lead byte. Cutting "a…" (4 bytes)
    // at 3 steps back to 1 and keeps only "a".
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

}  // namespace

// ---- IconWidget ------------------------------------------------------------------

RyMessageBox::IconWidget::IconWidget(RyWidget* parent) : RyWidget(parent)
{
    setStyleSheet(RyString(kIconSheet));
}

RyMessageBox::IconWidget::~IconWidget() = default;

void RyMessageBox::IconWidget::setIcon(int kind)
{
    iconKind_ = kind;
    update();
}

void RyMessageBox::IconWidget::paintEvent(PaintEvent* event)
{
    if (event == nullptr || event->painter() == nullptr || iconKind_ == 0) {
        return;
    }
    RyPainter* painter = event->painter();
    const int side = std::min(width(), height());
    // The largest centred square keeps the disc round when the widget is not square.
    const RyRect square(width() / 2 - side / 2, height() / 2 - side / 2, side, side);
    RyPaintColor colour(59, 130, 246);
    const char* glyph = "?";
    int percent = 55;
    RyRect textRect = square;
    switch (iconKind_) {
    case 1:
        glyph = "i";
        // Starts the letter's rectangle a tenth lower, 4 pixels at side 40, while the disc keeps
        // the full square.
        textRect = RyRect(square.x, square.y + side / 10, side, side - side / 10);
        break;
    case 2:
        colour = RyPaintColor(245, 158, 11);
        glyph = "!";
        break;
    case 3:
        colour = RyPaintColor(239, 68, 68);
        glyph = "\xe2\x9c\x95";
        percent = 45;
        break;
    // Other nonzero kinds keep the blue disc and the question mark set above.
    default:
        break;
    }
    painter->fillEllipse(square, colour, colour, 0);
    // The size follows the disc: at side 40, 55 percent gives 22 and 45 percent gives 18. It never
    // drops below 8.
    RyFont font(RyString("Segoe UI"), std::max(8, side * percent / 100), 700);
    painter->drawText(textRect, RyString(glyph), 37, RyPaintColor(255, 255, 255), font);
}

// ---- RyMessageBox ----------------------------------------------------------------

RyMessageBox::RyMessageBox(RyWidget* parent) : RyDialog(parent)
{
    resize(380, 140);
    RyWidget* content = contentArea();
    iconWidget_ = new IconWidget(content);
    iconWidget_->resize(40, 40);
    iconWidget_->setVisible(false);
    textLabel_ = new RyLabel(content);
    textLabel_->setText(RyString());
    textLabel_->setStyleSheet(RyString(kTextSheet));
    // Vertically centred and wrapped at words, so a long main text takes the
    // lines adjustHeight gives it.
    textLabel_->setAlignment(DrawTextFormats::fromBits(20));
    informativeLabel_ = new RyLabel(content);
    informativeLabel_->setText(RyString());
    informativeLabel_->setStyleSheet(RyString(kInformativeSheet));
    informativeLabel_->setAlignment(DrawTextFormats::fromBits(16));
    informativeLabel_->setVisible(false);
    layoutMessage();
    standardButtons_ = kOk;
    // The buttons must exist before layoutButtons can place them; with an empty list it returns at
    // once.
    rebuildButtons();
    layoutButtons();
    setWindowIcon(RyGeneratedIcons::envelopeIcon());
    // Each run starts without a clicked button, so a reused box ended by
    // Escape does not report the previous run's button.
    RyObject::connectWithContext(this, &RyDialog::shown, this, [this] { clickedButton_ = 0; });
}

RyMessageBox::~RyMessageBox() = default;

void RyMessageBox::resizeEvent(ResizeEvent* event)
{
    // The base class handles the resize first; the two layouts then read the sizes of the content
    // area and the button bar.
    RyDialog::resizeEvent(event);
    layoutMessage();
    layoutButtons();
}

void RyMessageBox::setText(const RyString& text)
{
    text_ = text;
    if (textLabel_ != nullptr) {
        textLabel_->setText(text_);
        textLabel_->update();
    }
    adjustHeight();
    // Needed besides adjustHeight: the height may stay the same, for example at the minimum of
    // 120, and then no resize would place the labels for the new text.
    layoutMessage();
    update();
}

void RyMessageBox::setInformativeText(const RyString& text)
{
    informativeText_ = text;
    if (informativeLabel_ != nullptr) {
        // The label first gets the whole text; adjustHeight may then replace it with a cut
        // version. The member keeps the whole text, so informativeText() never returns the cut
        // one.
        informativeLabel_->setText(informativeText_);
        informativeLabel_->setVisible(!informativeText_.isEmpty());
        informativeLabel_->update();
    }
    adjustHeight();
    layoutMessage();
    update();
}

void RyMessageBox::setIcon(int kind)
{
    iconType_ = kind;
    if (iconWidget_ != nullptr) {
        iconWidget_->setIcon(kind);
        iconWidget_->setVisible(iconShownInContent(kind));
    }
    switch (kind) {
    case 1:
        setWindowIcon(RyGeneratedIcons::informationBadge());
        break;
    case 2:
        setWindowIcon(RyGeneratedIcons::warningBadge());
        break;
    case 3:
        setWindowIcon(RyGeneratedIcons::errorBadge());
        break;
    case 4:
        setWindowIcon(RyGeneratedIcons::badgeIcon("?", 0x3b82f6));
        break;
    default:
        setWindowIcon(RyGeneratedIcons::envelopeIcon());
        break;
    }
    // Showing or hiding the icon changes the labels' left edge by 54 pixels, so they are placed
    // again.
    layoutMessage();
    update();
}

void RyMessageBox::setStandardButtons(int bits)
{
    standardButtons_ = bits;
    rebuildButtons();
    layoutButtons();
}

void RyMessageBox::rebuildButtons()
{
    RyWidget* bar = buttonBarWidget();
    if (bar == nullptr) {
        return;
    }
    // The clicked button may be the one running this (a slot on finished):
    // old buttons leave the bar now and are deleted once its signal is over.
    for (RyPushButton* old : buttons_) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    // buttons_ and buttonIds_ run in parallel: the same index gives a button and its id, so they
    // are cleared and filled together.
    buttons_.clear();
    buttonIds_.clear();
    clickedButton_ = 0;
    // The order here is the order from left to right in the bar. Bits outside these four are
    // ignored, and a mask of 0 leaves the bar empty. For example 12 (4 + 8) gives Yes and No.
    for (const int id : {kYes, kNo, kOk, kCancel}) {
        if ((standardButtons_ & id) == 0) {
            continue;
        }
        auto* button = new RyPushButton(RyString(buttonText(id)), bar);
        button->resize(90, 34);
        button->setStyleSheet(RyString(id == kOk || id == kYes ? kPrimaryButtonSheet : kSecondaryButtonSheet));
        RyObject::connectWithContext(button, &RyPushButton::clicked, this, [this, id] { onButtonClicked_(id); });
        buttons_.push_back(button);
        buttonIds_.push_back(id);
    }
}

void RyMessageBox::onButtonClicked_(int id)
{
    // Stored before done, so code that runs while the dialog ends can already read which button
    // was clicked.
    clickedButton_ = id;
    done(1);
}

void RyMessageBox::layoutButtons()
{
    RyWidget* bar = buttonBarWidget();
    if (bar == nullptr || buttons_.empty()) {
        return;
    }
    // Places from the right, last button first. In a bar 380 wide with OK and Cancel, Cancel goes
    // to 376 - 90 = 286 and OK to 286 - 8 - 90 = 188.
    int x = bar->width() - 4;
    for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
        x -= (*it)->width();
        (*it)->move(x, 4);
        x -= 8;
    }
}

// Splits the content area between the two labels, indenting both by 54 pixels when the icon is
// shown. The child pointers are null until the constructor has set them, hence the checks.
void RyMessageBox::layoutMessage()
{
    RyWidget* content = contentArea();
    if (content == nullptr || textLabel_ == nullptr || informativeLabel_ == nullptr) {
        return;
    }
    int a = content->width();
    const int b = content->height();
    int textX = 0;
    if (iconWidget_ != nullptr && iconShownInContent(iconType_)) {
        iconWidget_->move(0, 0);
        iconWidget_->resize(40, 40);
        textX = 54;
        a = std::max(0, a - 54);
    }
    // The main text takes the lines adjustHeight gave it (at most 60
    // pixels) and the informative text the rest right below: a fixed split
    // left a one-line message's details no height at all.
    const std::string& main = text_.toStdString();
    // A content width of 344 gives 49 bytes per line, so 100 bytes take 3 lines or 66 pixels. That
    // is limited to 60, and the informative text starts at 64.
    const int perLine = std::max(1, std::max(100, a) / 7);
    const std::int64_t mainHeight =
        main.empty() ? 30 : std::max<std::int64_t>(1, linesFor(main.size(), perLine)) * 22;
    const int textHeight = static_cast<int>(std::min<std::int64_t>(mainHeight, 60));
    textLabel_->setGeometry(textX, 0, a, std::min(b, textHeight));
    // In a content area too short for both, the informative label gets height 0 and never a
    // negative one.
    informativeLabel_->setGeometry(textX, textHeight + 4, a, std::max(0, b - textHeight - 4));
}

int RyMessageBox::heightCap() const
{
    RyPlatformIntegration* integration = currentPlatformIntegration();
    const int workArea = integration != nullptr ? integration->workAreaHeight() : 0;
    // A work area of 80 or less is treated like an unknown one, so the cap stays positive.
    return workArea > 80 ? workArea - 80 : kDefaultHeightCap;
}

// Example at width 380 without an icon: 344 / 7 = 49 bytes per line. A main text of 100 bytes
// gives 86 + 3 * 22 = 152, and an informative text of 200 bytes adds 5 * 20 + 8, for 260 in all.
void RyMessageBox::adjustHeight()
{
    const bool icon = iconShownInContent(iconType_);
    const int available = std::max(100, width() - 36 - (icon ? 54 : 0));
    const int perLine = std::max(1, available / 7);
    const std::string& main = text_.toStdString();
    const std::string& informative = informativeText_.toStdString();
    // Summed in 64 bits, so a very long text cannot overflow before the height is limited below.
    std::int64_t height = 86;
    height += main.empty() ? 30 : std::max<std::int64_t>(1, linesFor(main.size(), perLine)) * 22;
    // Never below the minimum height of 120, so the final limits cannot contradict each other.
    const int cap = std::max(120, heightCap());
    if (!informative.empty()) {
        std::int64_t lines = std::max<std::int64_t>(1, linesFor(informative.size(), perLine));
        // A report of any length must stay on the screen (and within what a
        // window can be): the shown text is cut to the lines that fit.
        const std::int64_t fitting = std::max<std::int64_t>(1, (cap - height - 8) / 20);
        std::string shown = informative;
        if (lines > fitting) {
            lines = fitting;
            const std::size_t keep = static_cast<std::size_t>(fitting * perLine);
            // The ellipsis counts toward the kept bytes: 22 lines of 49 make 1078, so 1075 are
            // left for the text itself.
            shown = utf8Prefix(informative, keep > sizeof kEllipsis - 1 ? keep - (sizeof kEllipsis - 1) : 0) +
                    kEllipsis;
        }
        // Compares with the text on show, so the label is set only on a real change. The cut
        // always starts from the full text, so a later run with more room shows more again.
        if (informativeLabel_ != nullptr && informativeLabel_->getText().toStdString() != shown) {
            informativeLabel_->setText(RyString(shown));
        }
        height += lines * 20 + 8;
    }
    // Raised to the minimum first and then limited by the cap, after which the value fits an int.
    height = std::min<std::int64_t>(std::max<std::int64_t>(height, 120), cap);
    resize(width(), static_cast<int>(height));
}
