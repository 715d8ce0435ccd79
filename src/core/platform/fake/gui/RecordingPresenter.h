// RecordingPresenter: a Presenter for tests without a display. Each window
// gets an image canvas of the asked size (remade on a size change), and
// every present is recorded with its window and rectangle. `refuseBuffers`
// makes acquire answer null, as a window without a back buffer would.
//
// Threads: the test's.
#pragma once

#include "core/platform/gui/Presenter.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace ry::plat::gui {

class RecordingPresenter final : public Presenter {
public:
    struct Put {
        std::uint32_t window = 0;
        CanvasRect rect;
    };

    CairoCanvas* acquire(std::uint32_t window, int width, int height, bool* late) override
    {
        ++acquires;
        if (late != nullptr) {
            *late = reportLate;
        }
        if (refuseBuffers) {
            return nullptr;
        }
        std::unique_ptr<CairoCanvas>& canvas = buffers[window];
        if (canvas == nullptr || canvas->width() != width || canvas->height() != height) {
            canvas = CairoCanvas::createImage(width, height);
        }
        return canvas.get();
    }
    bool present(std::uint32_t window, const CanvasRect& rect) override
    {
        puts.push_back(Put{window, rect});
        return true;
    }

    CairoCanvas* buffer(std::uint32_t window) const
    {
        const auto it = buffers.find(window);
        return it != buffers.end() ? it->second.get() : nullptr;
    }

    bool refuseBuffers = false;
    bool reportLate = false;
    int acquires = 0;
    std::vector<Put> puts;
    std::map<std::uint32_t, std::unique_ptr<CairoCanvas>> buffers;
};

}  // namespace ry::plat::gui
