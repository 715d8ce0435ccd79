/*
 * Holds the console's look: style texts for each kind of widget, a few paint colours, and small
 * factories that create widgets already styled. Style functions pass selectors and declarations to
 * themeText, or label values to themeLabelLine, and the result reaches a widget through
 * applyStyleSheet. Colours are written out as literals in each place, so a change of shade has to
 * be repeated wherever the same numbers appear, in the style texts as well as in the RyPaintColor
 * values.
 */
#include "client/console/ConsoleTheme.h"

#include "core/gui/layout/RyVerticalLayout.h"
#include "core/gui/widgets/RyLabel.h"
#include "core/gui/widgets/RyLineEdit.h"
#include "core/gui/widgets/RySpinBox.h"
#include "core/gui/base/RyWidget.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// The initializer_list does not own its strings' array, which is a temporary of the expression
// that writes the rule. Rules are therefore written directly in the themeText call and used up
// there; one stored for later would refer to a dead array.
struct ThemeRule {
    const char* selector;
    std::initializer_list<const char*> declarations;
};

// The shared layout of the console's style texts (see the header).
RyString themeText(std::initializer_list<ThemeRule> rules)
{
    // The indentation is part of the result: 8 spaces before a selector and its closing brace, 12
    // before a declaration, 4 at the very end. applyStyleSheet compares whole texts, so even a
    // change of spacing here makes a style count as different.
    std::string text = "\n";
    for (const ThemeRule& rule : rules) {
        text += "        ";
        text += rule.selector;
        text += " {\n";
        for (const char* declaration : rule.declarations) {
            text += "            ";
            text += declaration;
            text += '\n';
        }
        text += "        }\n";
    }
    text += "    ";
    return RyString(text);
}

RyString themeLabelLine(const char* weight, int red, int green, int blue, int pixelSize)
{
    char line[256];
    // The weight is a ready declaration with its own leading space, or an empty text for the
    // normal weight: " font-weight: 600;" with size 12 ends the line in "font-size: 12px;
    // font-weight: 600; }". snprintf keeps to the buffer and would cut a longer line short, so a
    // much longer weight text needs a larger buffer.
    std::snprintf(line, sizeof line,
                  "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(%d, %d, %d); "
                  "font-size: %dpx;%s }",
                  red, green, blue, pixelSize, weight);
    return RyString(line);
}

void themeFixHeight(RyWidget* widget, int height)
{
    // The width limits are read back and passed through, so only the height is pinned. With height
    // 34 both limits become 34, and a widget that is still 30 or 40 high is then resized at its
    // present width.
    widget->setMinimumSize(widget->minimumSize().width, height);
    widget->setMaximumSize(widget->maximumSize().width, height);
    if (widget->height() < height || widget->height() > height) {
        widget->resize(widget->width(), height);
    }
}

void themeMinimumHeight(RyWidget* widget, int height)
{
    // Unlike themeFixHeight this resets the minimum width to 0 and leaves the maximum alone, so
    // the widget may still grow; one that is already high enough is not resized.
    widget->setMinimumSize(0, height);
    if (widget->height() < height) {
        widget->resize(widget->width(), height);
    }
}

}  // namespace

RyString windowBackgroundStyle()
{
    return themeText({{"RyMainWindow", {"background-color: rgb(8, 18, 24);"}}});
}

RyString panelStyle()
{
    return themeText({{"RyWidget", {"background-color: rgb(10, 22, 30);", "border-width: 0px;"}}});
}

RyString cardStyle()
{
    return themeText({{"RyWidget",
                       {"background-color: rgb(16, 31, 40);", "border-color: rgb(47, 72, 82);",
                        "border-width: 1px;", "border-radius: 12px;"}}});
}

RyString transparentContainerStyle()
{
    return themeText({{"RyWidget", {"background-color: rgba(0, 0, 0, 0);", "border-width: 0px;"}}});
}

RyString listViewStyle()
{
    return themeText({{"RyListView", {"background-color: rgba(0,0,0,0);", "border-width: 0px;"}}});
}

RyString darkLineEditStyle()
{
    return themeText({{"RyLineEdit",
                       {"background-color: rgb(11, 24, 31);", "border-color: rgb(47, 72, 82);",
                        "border-width: 1px;", "border-radius: 9px;", "padding: 7px 10px;",
                        "color: rgb(224, 231, 233);", "font-size: 12px;"}},
                      {"RyLineEdit:disabled",
                       {"background-color: rgb(17, 28, 35);", "border-color: rgb(38, 56, 63);",
                        "color: rgb(101, 119, 125);"}}});
}

RyString comboBoxStyleSheet()
{
    // The popup is styled by properties of the combo box itself, not by a rule of its own; its
    // background and border use the same colours as cardStyle.
    return themeText({{"RyComboBox",
                       {"background-color: rgb(11, 24, 31);", "border-color: rgb(47, 72, 82);",
                        "border-width: 1px;", "border-radius: 9px;", "color: rgb(224, 231, 233);",
                        "font-size: 12px;", "padding: 7px 10px;", "popup-background-color: rgb(16, 31, 40);",
                        "popup-border-color: rgb(47, 72, 82);", "popup-border-width: 1px;"}}});
}

RyString darkSpinBoxStyle()
{
    return themeText({{"RySpinBox",
                       {"background-color: rgb(11, 24, 31);", "border-color: rgb(47, 72, 82);",
                        "border-width: 1px;", "border-radius: 9px;", "color: rgb(224, 231, 233);",
                        "font-size: 12px;", "divider-color: rgb(47, 72, 82);"}}});
}

RyString spinBoxInnerEditStyle()
{
    // Transparent and without a border, so the background and frame drawn by the spin box around
    // it show through. The padding and font size match darkLineEditStyle, which lines the text up
    // with plain edits.
    return themeText({{"RyLineEdit",
                       {"background-color: rgba(0,0,0,0);", "border-width: 0px;", "padding: 7px 10px;",
                        "color: rgb(224, 231, 233);", "font-size: 12px;"}}});
}

RyString darkCheckBoxStyle()
{
    return themeText({{"RyCheckBox",
                       {"background-color: rgba(0,0,0,0);", "border-width: 0px;", "color: rgb(216, 225, 228);",
                        "font-size: 12px;", "font-weight: 600;", "background-color-checked: rgb(220, 154, 84);",
                        "border-color-checked: rgb(220, 154, 84);",
                        "background-color-unchecked: rgb(19, 34, 43);",
                        "border-color-unchecked: rgb(61, 87, 95);", "indicator-color-checked: rgb(11, 18, 22);"}}});
}

RyString secondaryButtonStyle()
{
    // The hover and pressed rules change the background alone, one lighter and one darker than the
    // base; the disabled rule also dims the text and the border.
    return themeText({{"RyPushButton",
                       {"background-color: rgb(22, 40, 49);", "border-color: rgb(56, 84, 94);",
                        "border-width: 1px;", "border-radius: 9px;", "color: rgb(216, 225, 228);",
                        "font-size: 12px;", "font-weight: 600;", "padding: 6px 12px;"}},
                      {"RyPushButton:hover", {"background-color: rgb(30, 52, 62);"}},
                      {"RyPushButton:pressed", {"background-color: rgb(18, 34, 42);"}},
                      {"RyPushButton:disabled",
                       {"background-color: rgb(16, 26, 33);", "color: rgb(103, 116, 121);",
                        "border-color: rgb(34, 50, 57);"}}});
}

RyString dangerButtonStyleSheet()
{
    return themeText({{"RyPushButton",
                       {"background-color: rgb(124, 57, 57);", "border-color: rgb(146, 73, 73);",
                        "border-width: 1px;", "border-radius: 9px;", "color: rgb(255, 255, 255);",
                        "font-size: 12px;", "font-weight: 600;", "padding: 6px 12px;"}},
                      {"RyPushButton:hover", {"background-color: rgb(144, 69, 69);"}},
                      {"RyPushButton:pressed", {"background-color: rgb(109, 48, 48);"}},
                      {"RyPushButton:disabled",
                       {"background-color: rgb(56, 35, 35);", "border-color: rgb(77, 47, 47);",
                        "color: rgb(161, 138, 138);"}}});
}

RyString sectionLabelStyleSheet()
{
    return themeText({{"RyLabel",
                       {"background-color: rgba(0,0,0,0);", "border-width: 0px;", "color: rgb(220, 154, 84);",
                        "font-size: 12px;", "font-weight: 600;"}}});
}

RyString darkTabWidgetStyle()
{
    // Surface, border and both shadows share the background colour of panelStyle, so no edge
    // stands out between the tabs and a panel; a new panel colour has to be set here too. The tab
    // items are 24px high in a 28px bar.
    return themeText({{"RyTabWidget",
                       {"background-color: rgba(0, 0, 0, 0);", "border-width: 0px;",
                        "surface-color: rgb(10, 22, 30);", "border-color: rgb(10, 22, 30);",
                        "tab-bar-color: rgb(16, 31, 40);", "accent-color: rgb(220, 154, 84);",
                        "text-color: rgb(229, 235, 237);", "muted-text-color: rgb(143, 160, 167);",
                        "shadow-color-1: rgb(10, 22, 30);", "shadow-color-2: rgb(10, 22, 30);",
                        "outer-padding: 0px;", "page-padding: 0px;", "tab-content-gap: 0px;",
                        "corner-radius: 0px;", "tab-bar-radius: 0px;", "tab-item-radius: 16px;",
                        "tab-bar-height: 28px;", "bar-padding: 0px;", "tab-padding-x: 8px;",
                        "tab-spacing: 4px;", "tab-item-height: 24px;", "min-tab-width: 68px;",
                        "indicator-thickness: 2px;", "indicator-padding: 10px;", "tab-bar-full-bleed: true;",
                        "tabs-fill-space: false;"}}});
}

RyString menuBarStyle()
{
    return themeText({{"RyMenuBar",
                       {"background-color: rgb(12, 24, 31);", "border-color: rgb(33, 52, 61);",
                        "border-width: 0px;", "color: rgb(221, 229, 231);", "font-size: 12px;"}}});
}

RyString statusBarStyle()
{
    return themeText({{"RyStatusBar",
                       {"background-color: rgb(243, 246, 247);", "border-color: rgb(214, 221, 224);",
                        "border-width: 0px;", "border-radius: 0px;"}}});
}

RyString signInWindowStyle()
{
    return themeText({{"RyMainWindow", {"background-color: rgb(8, 16, 22);", "border-width: 0px;"}}});
}

RyString connectingWindowStyle()
{
    // The alpha of 0.96 leaves the window slightly see-through. connectingPanelStyle repeats the
    // same value for its widget, so the two belong together when the shade changes.
    return themeText({{"RyMainWindow", {"background-color: rgba(8, 16, 22, 0.96);", "border-width: 0px;"}}});
}

RyString connectingPanelStyle()
{
    return themeText({{"RyWidget", {"background-color: rgba(8, 16, 22, 0.96);", "border-width: 0px;"}}});
}

RyString signInHeaderStyle()
{
    return themeText({{"RyWidget", {"background-color: rgb(12, 24, 32);", "border-width: 0px;"}}});
}

RyString signInDividerStyle()
{
    return themeText({{"RyWidget", {"background-color: rgb(26, 46, 56);", "border-width: 0px;"}}});
}

RyString signInCardStyle()
{
    return themeText({{"RyWidget",
                       {"background-color: rgb(20, 37, 46);", "border-color: rgb(52, 81, 92);",
                        "border-width: 1px;", "border-radius: 12px;"}}});
}

RyString signInButtonHolderStyle()
{
    // The sign-in button's accent fill and border are painted by this holder, because
    // signInButtonStyle has a transparent background; the two styles have to be used together.
    return themeText({{"RyWidget",
                       {"background-color: rgb(220, 154, 84);", "border-color: rgb(194, 134, 70);",
                        "border-width: 1px;", "border-radius: 10px;"}}});
}

RyString signInButtonStyle()
{
    return themeText({{"RyPushButton",
                       {"background-color: rgba(0,0,0,0);", "border-width: 0px;", "color: rgb(10, 14, 18);",
                        "font-size: 13px;", "font-weight: 700;", "padding: 8px 16px;"}},
                      {"RyPushButton:hover", {"background-color: rgba(255, 255, 255, 0.10);"}},
                      {"RyPushButton:pressed", {"background-color: rgba(0, 0, 0, 0.12);"}},
                      {"RyPushButton:disabled", {"background-color: rgba(0,0,0,0);", "color: rgb(100, 112, 118);"}}});
}

RyString emailCompleterPopupStyle()
{
    return themeText({{"RyListView",
                       {"background-color: rgb(16, 31, 40);", "border-color: rgb(47, 72, 82);",
                        "border-width: 1px;", "border-radius: 10px;", "color: rgb(224, 231, 233);"}}});
}

// Takes the colour first and the size last, while labelStyle takes the size first. All the
// arguments are int, so the compiler does not notice a call that mixes the two orders.
RyString labelStyleSheet(int red, int green, int blue, int pixelSize)
{
    return themeLabelLine("", red, green, blue, pixelSize);
}

RyString labelStyle(int pixelSize, int red, int green, int blue)
{
    return themeLabelLine(" font-weight: 600;", red, green, blue, pixelSize);
}

RyString statusLabelStyleSheet(int tone, int pixelSize)
{
    // kToneSuccess arrives here as 2 and kToneError as 3; kToneNeutral has no case and takes the
    // default, as does any unknown number. The other cases can be reached only by passing a plain
    // number.
    switch (tone) {
    case 1: return labelStyle(pixelSize, 249, 220, 185);
    case 2: return labelStyle(pixelSize, 207, 241, 228);
    case 3: return labelStyle(pixelSize, 248, 214, 214);
    case 4: return labelStyle(pixelSize, 214, 235, 248);
    case 5: return labelStyle(pixelSize, 245, 229, 200);
    default: return labelStyle(pixelSize, 201, 216, 220);
    }
}

RyPaintColor accentColor()
{
    // The same 220, 154, 84 is written out in the section label, check box, tab and sign-in holder
    // styles and as the log view's focus border, so changing it here alone splits the accent.
    return RyPaintColor(220, 154, 84);
}

RyPaintColor dangerColor()
{
    return RyPaintColor(203, 102, 102);
}

RyCodeEditorTheme logViewTheme()
{
    // The editor takes its colours from this structure rather than from a style text. Background,
    // gutter and scroll track share one colour so that they read as one surface, and it is also
    // the background of the line edits; the error colour equals dangerColor.
    RyCodeEditorTheme theme;
    theme.background = RyPaintColor(11, 24, 31);
    theme.border = RyPaintColor(47, 72, 82);
    theme.focusBorder = RyPaintColor(220, 154, 84);
    theme.text = RyPaintColor(223, 231, 233);
    theme.disabledText = RyPaintColor(115, 126, 130);
    theme.gutterBackground = RyPaintColor(11, 24, 31);
    theme.lineNumber = RyPaintColor(124, 141, 147);
    theme.currentLineNumber = RyPaintColor(232, 238, 239);
    theme.gutterSeparator = RyPaintColor(38, 56, 63);
    theme.currentLineBackground = RyPaintColor(17, 33, 42);
    theme.selectionBackground = RyPaintColor(51, 76, 88);
    theme.placeholder = RyPaintColor(114, 132, 138);
    theme.errorColor = RyPaintColor(203, 102, 102);
    theme.warningColor = RyPaintColor(212, 168, 93);
    theme.infoColor = RyPaintColor(94, 156, 194);
    theme.scrollTrack = RyPaintColor(11, 24, 31);
    theme.scrollThumb = RyPaintColor(60, 87, 97);
    theme.scrollThumbHover = RyPaintColor(86, 118, 130);
    theme.cornerRadius = 12;
    return theme;
}

void applyStyleSheet(RyWidget* widget, const RyString& styleSheet)
{
    // A null widget is accepted, so callers can pass optional children unchecked. Setting only a
    // different text means that applying the same style again leaves the widget alone.
    if (widget != nullptr && widget->getStyleSheet() != styleSheet) {
        widget->setStyleSheet(styleSheet);
    }
}

RyLabel* makeSectionCaption(const RyString& text, RyWidget* parent)
{
    auto* label = new RyLabel(text, parent);
    applyStyleSheet(label, sectionLabelStyleSheet());
    themeMinimumHeight(label, 18);
    return label;
}

RyLabel* makeTitleLabel(const RyString& text, int pixelSize, RyWidget* parent)
{
    auto* label = new RyLabel(text, parent);
    applyStyleSheet(label, labelStyle(pixelSize, 241, 245, 246));
    // The minimum height follows the font, with 8 pixels of room added: a 16px title gets at least
    // 24.
    themeMinimumHeight(label, pixelSize + 8);
    return label;
}

RyLabel* makeMutedLabel(const RyString& text, RyWidget* parent)
{
    auto* label = new RyLabel(text, parent);
    applyStyleSheet(label, labelStyleSheet(147, 167, 174, 11));
    return label;
}

RyWidget* makeCaptionedField(const RyString& caption, RyWidget* field, RyWidget* parent)
{
    auto* container = new RyWidget(parent);
    applyStyleSheet(container, transparentContainerStyle());
    container->setFocusPolicy(FocusPolicyEnum::NoFocus);
    auto* layout = new RyVerticalLayout();
    layout->setMargin(0);
    layout->setSpacing(4);
    container->setLayout(layout);
    auto* label = new RyLabel(caption, container);
    applyStyleSheet(label, labelStyleSheet(160, 182, 188, 11));
    layout->addWidget(label);
    // A null field still gives a container with its caption. Otherwise the field is pinned to 34
    // pixels, replacing its own height limits, so that captioned fields placed side by side have
    // equal heights.
    if (field != nullptr) {
        themeFixHeight(field, 34);
        layout->addWidget(field);
    }
    return container;
}

void styleSpinBox(RySpinBox* spinBox)
{
    if (spinBox == nullptr) {
        return;
    }
    // The spin box and its inner edit are separate widgets, each with its own selector, so both
    // need a style; the frame comes from the first and the text from the second.
    applyStyleSheet(spinBox, darkSpinBoxStyle());
    applyStyleSheet(spinBox->lineEdit(), spinBoxInnerEditStyle());
}
