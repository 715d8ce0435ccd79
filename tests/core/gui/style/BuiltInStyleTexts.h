// The style texts the widget classes give themselves, as those classes
// write them: the suites check that each parses without a warning and the
// fuzz target starts from them. Texts a class publishes are taken from it;
// the others are copies, and a class that changes such a text updates it
// here too.
#pragma once

#include "core/gui/widgets/RyFrame.h"
#include "core/gui/widgets/RyPushButton.h"

#include <array>
#include <string_view>

struct BuiltInStyleText {
    std::string_view owner;
    std::string_view text;
};

inline constexpr std::array<BuiltInStyleText, 8> kBuiltInStyleTexts{{
    {"RyFrame", RyFrame::kDefaultStyleSheet},
    {"RyPushButton", RyPushButton::kDefaultStyleSheet},
    {"RyDialog title",
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(24, 28, 36); font-size: 16px; }"},
    {"RyDialog sections", "RyWidget { background-color: rgba(0,0,0,0); border-width: 0px; }"},
    {"RyMessageBox text",
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(24, 28, 36); font-size: 14px; }"},
    {"RyMessageBox informative text",
     "RyLabel { background-color: rgba(0,0,0,0); border-width: 0px; color: rgb(71, 85, 105); font-size: 13px; }"},
    {"RyDialog modal overlay", "RyWidget { background-color: rgb(241, 245, 249); border-width: 0px; }"},
    {"RyCompleter popup",
     "\n            RyListView {\n                background-color: rgb(255, 255, 255);\n"
     "                border-color: rgb(210, 214, 224);\n                border-width: 1px;\n"
     "                border-radius: 8px;\n                color: rgb(24, 28, 36);\n            }\n        "},
}};
