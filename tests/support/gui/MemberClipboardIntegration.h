#pragma once

// A repaint integration whose clipboard is a member: tests set and read it
// directly and see the size cap a paste asked for.
#include "support/gui/FakeRepaintIntegration.h"

#include <cstddef>
#include <optional>

namespace ry::test {

class MemberClipboardIntegration : public FakeRepaintIntegration {
public:
    RyString clipboardText(std::size_t maxBytes, bool* tooLarge) override
    {
        requestedCap = maxBytes;
        const RyString text = clipboard.value_or(RyString());
        if (text.size() > maxBytes) {
            if (tooLarge != nullptr) {
                *tooLarge = true;
            }
            return RyString();
        }
        return text;
    }
    void setClipboardText(const RyString& text) override { clipboard = text; }

    std::size_t requestedCap = 0;
    std::optional<RyString> clipboard;
};

}  // namespace ry::test
