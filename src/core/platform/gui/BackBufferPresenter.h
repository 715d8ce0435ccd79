// BackBufferPresenter: the Presenter of the windows of one X connection,
// over the process's BackBufferTable (MIT-SHM puts with completion, banded
// plain puts without it; BackBufferTable.h says how a frame waits for the
// last one). The connection must outlive the presenter; the owner of both
// (the platform integration) releases the buffers when they go.
//
// Threads: as BackBufferTable (any, one table mutex).
#pragma once

#include "core/platform/gui/Presenter.h"

namespace ry::plat::gui {

class XConnection;

class BackBufferPresenter final : public Presenter {
public:
    explicit BackBufferPresenter(XConnection& connection) noexcept : connection_(connection) {}

    CairoCanvas* acquire(std::uint32_t window, int width, int height, bool* late) override;
    bool present(std::uint32_t window, const CanvasRect& rect) override;

private:
    XConnection& connection_;
};

}  // namespace ry::plat::gui
