// A text measurer for headless tests: every ASCII character advances
// `asciiAdvance` pixels and every other character `otherAdvance`, with no
// kerning, so prefix widths add up exactly and rows are predictable. The
// font is ignored; the font-free forms let tests measure without one.
#pragma once

#include "core/gui/text/RyTextMeasurer.h"
#include "core/gui/text/RyUtf8Boundaries.h"

#include <string_view>
#include <vector>

class FixedAdvanceTextMeasurer : public RyTextMeasurer {
public:
    FixedAdvanceTextMeasurer(int asciiAdvance, int otherAdvance, int rowHeight)
        : asciiAdvance_(asciiAdvance), otherAdvance_(otherAdvance), rowHeight_(rowHeight)
    {
    }

    using RyTextMeasurer::boundaryPositions;
    using RyTextMeasurer::width;
    int lineHeight(const RyFont&) const override { return rowHeight_; }

    int width(std::string_view text, std::size_t nBytes) const
    {
        return positions(text)[ry::utf8::floorBoundary(text, nBytes)];
    }

    std::vector<int> positions(std::string_view line) const
    {
        std::vector<int> out(line.size() + 1, 0);
        int x = 0;
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t next = ry::utf8::nextBoundary(line, at);
            for (std::size_t i = at; i < next; ++i)
                out[i] = x;
            x += static_cast<unsigned char>(line[at]) < 0x80 ? asciiAdvance_ : otherAdvance_;
            at = next;
        }
        out[line.size()] = x;
        return out;
    }

protected:
    int validTextWidth(const RyFont&, std::string_view validText) const override { return positions(validText).back(); }
    std::vector<int> validBoundaryPositions(const RyFont&, std::string_view validText) const override
    {
        return positions(validText);
    }

private:
    int asciiAdvance_;
    int otherAdvance_;
    int rowHeight_;
};
