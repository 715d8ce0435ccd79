// The console's look in one place: every style-sheet text, colour and label
// helper its three windows use.
//
// The text functions return fixed texts. All but the one-line label formats
// (labelStyleSheet, labelStyle, statusLabelStyleSheet) share one layout: a
// line break first, each selector on a line indented by 8 spaces and
// followed by " {", each declaration on a line of its own indented by 12,
// each rule closed by 8 spaces and "}", and a line break and 4 spaces last.
//
// The widget helpers create children of `parent` (which owns them) and set
// a style sheet only when it differs from the widget's current one.
//
// Threads: the GUI thread only (the text functions on any thread).
#pragma once

#include "core/gui/painting/RyPaintColor.h"
#include "core/gui/text/RyCodeEditorTypes.h"
#include "core/types/RyString.h"

class RyLabel;
class RySpinBox;
class RyWidget;

// ---- Palette -------------------------------------------------------------

// RyMainWindow: background (8, 18, 24).
RyString windowBackgroundStyle();
// RyWidget: background (10, 22, 30), border width 0. The page style.
RyString panelStyle();
// RyWidget: background (16, 31, 40), border (47, 72, 82), 1 px, radius 12.
RyString cardStyle();
// RyWidget: fully transparent background, border width 0.
RyString transparentContainerStyle();
// RyListView: transparent background, border width 0.
RyString listViewStyle();
// RyLineEdit with its ":disabled" block.
RyString darkLineEditStyle();
// RyComboBox with its pop-up colours.
RyString comboBoxStyleSheet();
// RySpinBox (frame and divider).
RyString darkSpinBoxStyle();
// The spin box's inner RyLineEdit: transparent, no border.
RyString spinBoxInnerEditStyle();
// RyCheckBox with the "-checked" / "-unchecked" colours.
RyString darkCheckBoxStyle();
// RyPushButton, the secondary button, with ":hover", ":pressed",
// ":disabled".
RyString secondaryButtonStyle();
// RyPushButton in the danger colours, with ":hover", ":pressed",
// ":disabled".
RyString dangerButtonStyleSheet();
// RyLabel in the accent colour, 12 px, weight 600.
RyString sectionLabelStyleSheet();
// RyTabWidget of the main window.
RyString darkTabWidgetStyle();

// ---- Main window chrome ----------------------------------------------------

// RyMenuBar: background (12, 24, 31), border (33, 52, 61), width 0.
RyString menuBarStyle();
// RyStatusBar: background (243, 246, 247), border (214, 221, 224).
RyString statusBarStyle();

// ---- Sign-in and connecting windows ---------------------------------------

// RyMainWindow: background (8, 16, 22), border width 0.
RyString signInWindowStyle();
// RyMainWindow: background rgba(8, 16, 22, 0.96), border width 0.
RyString connectingWindowStyle();
// RyWidget: background rgba(8, 16, 22, 0.96), border width 0 (the panel
// host of the connecting window).
RyString connectingPanelStyle();
// RyWidget: the sign-in header bar, background (12, 24, 32).
RyString signInHeaderStyle();
// RyWidget: the divider under the header, background (26, 46, 56).
RyString signInDividerStyle();
// RyWidget: the sign-in card, background (20, 37, 46), border (52, 81, 92).
RyString signInCardStyle();
// RyWidget: the orange holder of the "Sign In" button.
RyString signInButtonHolderStyle();
// RyPushButton: the "Sign In" button's default style sheet.
RyString signInButtonStyle();
// The e-mail completer's pop-up list.
RyString emailCompleterPopupStyle();

// ---- Label formats (one line each) ----------------------------------------

// "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color:
// rgb(r, g, b); font-size: <size>px; }" (no weight).
RyString labelStyleSheet(int red, int green, int blue, int pixelSize);
// As labelStyleSheet with "font-weight: 600;"; the size comes first here.
RyString labelStyle(int pixelSize, int red, int green, int blue);
// The monitor's tone colours at `pixelSize`, weight 600: tone 1 (249, 220,
// 185), 2 (207, 241, 228), 3 (248, 214, 214), 4 (214, 235, 248), 5 (245,
// 229, 200), any other (201, 216, 220).
RyString statusLabelStyleSheet(int tone, int pixelSize);

// ---- Colours ----------------------------------------------------------------

// (220, 154, 84).
RyPaintColor accentColor();
// (203, 102, 102).
RyPaintColor dangerColor();

// The log view's theme: the framework default with all 18 colours and the
// corner radius (12) replaced.
RyCodeEditorTheme logViewTheme();

// ---- Widget helpers ---------------------------------------------------------

// Sets `styleSheet` on `widget` unless it already holds exactly that text;
// nothing for a null widget.
void applyStyleSheet(RyWidget* widget, const RyString& styleSheet);

// Accent caption: (220, 154, 84), 12 px, weight 600, minimum height 18.
RyLabel* makeSectionCaption(const RyString& text, RyWidget* parent);
// Title: (241, 245, 246), `pixelSize`, weight 600, minimum height size + 8.
RyLabel* makeTitleLabel(const RyString& text, int pixelSize, RyWidget* parent);
// Muted: (147, 167, 174), 11 px.
RyLabel* makeMutedLabel(const RyString& text, RyWidget* parent);
// A transparent container without focus holding a caption in (160, 182,
// 188), 11 px, above `field` (re-parented into it, fixed height 34);
// vertical layout, margins 0, spacing 4.
RyWidget* makeCaptionedField(const RyString& caption, RyWidget* field, RyWidget* parent);
// The spin box style on the box and the inner edit's style on its edit.
void styleSpinBox(RySpinBox* spinBox);
