// RyRecordingPainter: a painter that keeps a list of the operations it was
// given, for code that paints before a drawing back end exists and for
// tests. Unbalanced popClip calls are ignored.
#pragma once

#include "core/gui/platform/RyPlatformPainter.h"

#include <string>
#include <vector>

class RyRecordingPainter : public RyPlatformPainter {
public:
    void fillRect(const RyRect& rect, std::uint32_t argb) override;
    void pushClip(const RyRect& rect) override;
    void popClip() override;

    // One line per operation, e.g. "fill 0 0 10 10 ff000000".
    const std::vector<std::string>& operations() const noexcept { return operations_; }
    int clipDepth() const noexcept { return clipDepth_; }

private:
    std::vector<std::string> operations_;
    int clipDepth_ = 0;
};
